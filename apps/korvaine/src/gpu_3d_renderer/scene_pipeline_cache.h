// Scene pipeline variants: the PBR pipelines are compiled per (sample count, shadow blocker
// samples, shadow filter samples). The renderer keeps the current set in
// Renderer3dResources::scene_pipelines and up to 8 others in its variant cache; a missing
// variant is compiled on the "korvaine-scene-shaders" worker, which returns the set through a
// one-shot channel, while the frame keeps drawing with the current set. Also the scene bind
// group ("korvaine 3D bind group", 23 bindings) over the renderer's buffers, the installed
// upload's textures, the shadow maps, the image-lighting maps and the SSAO result.
//
// Everything here runs on the GUI thread under the callback resources' write lock; the worker
// gets shared handles of the device and the scene layout and never touches the renderer. At most
// one compile runs per renderer. A failed build (the GPU layer reports pipeline errors as
// results) ends that compile like a closed channel: the frame keeps the current set, and the
// text goes to the crash log.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "apps/korvaine/src/gpu_3d_renderer/render_settings.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipelines.h"
#include "libs/base/channel.h"
#include "libs/base/result.h"
#include "libs/base/worker.h"
#include "platform/gpu/device.h"

namespace korvaine::shell {
class Context;
struct CallbackResources;
}

namespace korvaine::gpu_3d_renderer {

struct Renderer3dResources;

// One variant: equal triples are one variant (hard and soft_high share theirs). Simple shading
// has variants of its own, whose pipelines leave the lit shading out, and so have shadows off,
// whose pipelines leave the shadow-map filtering out, and each choice of compiled paths.
struct ScenePipelineKey {
  std::uint32_t sample_count = 1;
  std::uint32_t blocker_samples = 8;
  std::uint32_t filter_samples = 16;
  bool simple_shading = false;
  bool shadows_off = false;
  ScenePipelinePaths paths;
  auto operator<=>(const ScenePipelineKey&) const = default;
};
ScenePipelineKey scene_pipeline_key(std::uint32_t sample_count, ShadowQuality3d quality,
                                    bool simple_shading = false, ScenePipelinePaths paths = {});

// The cache is cleared whole when a new entry would make it hold more than this.
inline constexpr std::size_t scene_pipeline_cache_capacity = 8;

// What one build needs; the handles are shares of the renderer's. A build makes the slots
// `slots` of one variant: a whole new variant, or the slots an existing one lacks (then
// `snapshot_layout` shares that set's layout, and the result joins it).
struct ScenePipelineBuildInput {
  gpu::Device device;
  gpu::BindGroupLayout scene_layout;
  gpu::TextureFormat color_format = gpu::TextureFormat::rgba16f;
  std::uint32_t sample_count = 1;
  ShadowQuality3d shadow_quality = ShadowQuality3d::soft_high;
  bool simple_shading = false;
  ScenePipelinePaths paths;
  ScenePipelineSlots slots = ScenePipelineSlots::all();
  gpu::BindGroupLayout snapshot_layout;  // empty: a new one
};
// Builds one set; may run on any thread. The default is build_scene_pipelines (which saves the
// pipeline cache); tests inject their own.
using ScenePipelineBuilder =
    std::function<base::Result<ScenePipelines>(const ScenePipelineBuildInput&)>;

struct PendingSceneCompile {
  ScenePipelineKey key;
  ScenePipelineSlots slots;
  base::Receiver<ScenePipelines> receiver;
  base::Worker worker;
};

// The variant cache of one renderer (inside Renderer3dResources). Never holds the current set.
struct ScenePipelineCache {
  std::map<ScenePipelineKey, ScenePipelines> variants;
  std::optional<PendingSceneCompile> pending;
  // Variants build_scene_variant_ahead is building now; a frame waits for them instead of
  // compiling them a second time.
  std::set<ScenePipelineKey> building_ahead;
  ScenePipelineBuilder builder;                          // empty: build_scene_pipelines
  std::function<void(const std::string&)> report_error;  // empty: the crash log
};

// The key of the set the renderer draws with now.
ScenePipelineKey current_scene_pipeline_key(const Renderer3dResources& r);

// Builds the slots `slots` (and the base slots) of a variant ahead of the frames that will ask
// for it, into the installed renderer's variant cache, or into the variant's set when it has
// one; a frame that asks for them then starts no compile. For the graphics start-up, which
// knows the first frame's variant once the quality choice is settled. Any thread; holds the
// resources' lock to read the layout and to store the set, not while building. Nothing happens
// without an installed renderer, nor for a variant that exists, is being built ahead or is the
// pending compile's.
base::Result<void> build_scene_variant_ahead(shell::CallbackResources& resources,
                                             const gpu::Device& device, std::uint32_t sample_count,
                                             ShadowQuality3d quality, ScenePipelineSlots slots,
                                             bool simple_shading, ScenePipelinePaths paths = {});

// True when the variant for (sample count, quality) is current or cached and holds `slots`.
// First takes a finished compile (a part of an existing variant joins it; a new variant enters
// the cache, cleared when it holds more than 7 sets) or notices one that ended without a set.
// Otherwise asks `context` (when given) for a repaint after 16 ms, starts a compile unless one
// is pending or the variant is being built ahead (of the slots the variant lacks, or of a new
// variant with `slots` and the base slots), keeps `scene_shaders_compiling` set while one is
// pending or this frame waits for the variant built ahead, and returns false. Never waits for
// the worker.
bool poll_scene_pipeline_compile(Renderer3dResources& r, const gpu::Device& device,
                                 std::uint32_t sample_count, ShadowQuality3d quality,
                                 const std::shared_ptr<shell::Context>& context,
                                 ScenePipelineSlots slots = {}, bool simple_shading = false,
                                 ScenePipelinePaths paths = {});

// Makes the variant current: records the quality; when the key differs from the current one,
// takes the set from the cache (or builds it now, on this thread), parks the current set in the
// cache (cleared first when it holds more than 7), installs the new set and sample count, then
// drops the HDR target set when the sample count changed (the frame reallocates it) or else only
// its frozen opaque colour, and rebuilds the scene bind group when it is marked stale. Slots of
// `slots` the set lacks are built now too. A failed synchronous build leaves everything as it
// was.
base::Result<void> ensure_scene_pipelines(Renderer3dResources& r, const gpu::Device& device,
                                          std::uint32_t sample_count,
                                          ShadowQuality3d quality,
                                          ScenePipelineSlots slots = {},
                                          bool simple_shading = false,
                                          ScenePipelinePaths paths = {});

// The "korvaine 3D bind group": 0 camera, 1 diffuse atlas (2D array), 2 diffuse sampler, 3 key
// shadow map, 4 shadow comparison sampler, 5 bump atlas, 6 blue noise, 7 fill shadow map, 8 and
// 9 the specular and diffuse image-lighting maps (the environment placeholder until the
// lighting side binds its maps), 10 image-lighting sampler, 11 mesh transforms, 12 specular
// atlas, 13 material records, 14 occlusion and clearcoat atlas, 15 clearcoat normal atlas, 16
// emissive atlas, 17 ambient occlusion (the filtered SSAO target when the HDR set has its pair,
// else the neutral texel), 18 diffuse transmission colour, 19 iridescence, 20 anisotropy and 21
// sheen atlases, 22 the sheen and GGX albedo table. The installed upload's textures must exist:
// a missing one is a programming error that stops the program ("uploaded bump atlas", ...).
base::Result<gpu::BindGroup> build_scene_bind_group(const gpu::Device& device,
                                                    const Renderer3dResources& r);
// What binding 17 binds now.
const gpu::TextureView& scene_ambient_occlusion_view(const Renderer3dResources& r);
// Builds the group, stores it in the renderer (releasing the previous one) and clears the stale
// mark.
base::Result<void> rebuild_scene_bind_group(Renderer3dResources& r, const gpu::Device& device);

}  // namespace korvaine::gpu_3d_renderer
