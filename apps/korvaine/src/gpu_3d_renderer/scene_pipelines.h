// The 3D scene's pipelines: the PBR shader, specialised for the shadow quality, the one
// group-0 bind group layout all its entry points share (23 entries) and the refractive group-1
// layout, the surface, line and shadow vertex layouts, and every pipeline drawn with them:
// opaque, alpha-to-coverage and transparent sets per cull mode, refractive, dithered ground,
// wire and indexed wire, the depth prepasses and the shadow-map pipelines. Every pipeline goes
// through the persistent pipeline cache; build_scene_pipelines saves it once at the end.
//
// Entry points are modules of one GLSL source selected by a define; the GPU layer keeps the
// SPIR-V of each, so every text is compiled once per process. A set is built slot by slot: only
// the pipelines a frame draws with. Pipelines are immutable and usable from any thread; building
// runs on any thread (the scene-shader thread builds a variant or the slots a frame lacks while
// the GUI thread draws with what it has).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "apps/korvaine/src/gpu_3d_renderer/render_settings.h"
#include "apps/korvaine/src/gpu_3d_renderer/draw_encoding.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

inline constexpr std::uint32_t scene_group0_entry_count = 23;
inline constexpr std::uint32_t shadow_map_size_px = 2048;

// The blocker and filter sample counts a quality compiles with.
struct ShadowSampleCounts {
  int blocker;
  int filter;
};
ShadowSampleCounts shadow_sample_counts(ShadowQuality3d quality);

// Paths of the PBR shader that a variant compiles, known before a frame draws: from its camera
// record the material channel and ambient-occlusion views and image lighting (the ambient from
// the environment maps rather than the hemisphere), from its scene the material texture reads.
// The default compiles all; a variant without a path draws only frames that do not take it.
struct ScenePipelinePaths {
  bool debug_views = true;
  bool image_lighting = true;
  bool material_textures = true;
  auto operator<=>(const ScenePipelinePaths&) const = default;
};
// Only the paths a frame drawn with `camera` over a scene whose materials read textures or not
// (`material_textures`) takes.
ScenePipelinePaths scene_pipeline_paths(const Camera& camera, bool material_textures);
// Whether any of `materials` has the base-colour texture flag or `grid_rects` has a rectangle (a
// vertex then may read the grid atlases). Without records, true: the buffer holds older ones.
bool materials_read_textures(const std::vector<MaterialRecord>* materials,
                             std::size_t grid_rects);

// The PBR shader's specialization constants for a variant: 0 simple shading only, 1 and 2 the
// blocker and filter sample counts of `quality` (off, hard and soft_high: 8 and 16), 3 shadows
// off (the off quality: no shadow-map filtering compiled), 4 debug views, 5 image lighting and
// 6 material texture reads compiled.
std::vector<gpu::SpecializationConstant> scene_pipeline_constants(ShadowQuality3d quality,
                                                                  bool simple_shading,
                                                                  ScenePipelinePaths paths = {});

gpu::VertexBufferLayout surface_vertex_layout();       // SurfaceInput, stride 56
gpu::VertexBufferLayout line_vertex_layout();          // LineInput, stride 16
gpu::VertexBufferLayout indexed_line_vertex_layout();  // SurfaceInput read as lines
gpu::VertexBufferLayout shadow_vertex_layout();        // SurfaceInput positions only

base::Result<gpu::BindGroupLayout> create_scene_bind_group_layout(const gpu::Device& device);
base::Result<gpu::BindGroupLayout> create_opaque_snapshot_layout(const gpu::Device& device);

struct PbrPipelineSet {
  gpu::RenderPipeline opaque;
  gpu::RenderPipeline alpha_to_coverage;
  gpu::RenderPipeline transparent;
};

// One variant's pipelines. A set holds the slots in `built`; the others are empty until a frame
// that draws with them asks for them (a frame's scene needs one or two of the eight PBR
// surface pipelines, and each costs a full compile of the shader on the CPU device).
struct ScenePipelines {
  gpu::BindGroupLayout opaque_snapshot_layout;
  gpu::Sampler opaque_snapshot_sampler;
  gpu::RenderPipeline refractive_double_sided;
  gpu::RenderPipeline refractive_culled;
  PbrPipelineSet double_sided;
  PbrPipelineSet culled;
  gpu::RenderPipeline ground;
  gpu::RenderPipeline wire;          // LineInput lines
  gpu::RenderPipeline indexed_wire;  // the edges of indexed meshes, from their surface vertices
  ShadowQuality3d shadow_quality = ShadowQuality3d::soft_high;
  std::uint32_t sample_count = 1;
  // Built for simple shading only (the lit loop compiled out); such a set draws nothing else.
  bool simple_shading = false;
  ScenePipelinePaths paths;
  ScenePipelineSlots built;

  gpu::RenderPipeline& pipeline(ScenePipelineSlot slot);
  const gpu::RenderPipeline& pipeline(ScenePipelineSlot slot) const;
};

// The cheap slots (ground and both wire pipelines, a few milliseconds each) that every set
// builds, so that a pitch change or a switch to a wire mode never waits for a compile.
inline constexpr ScenePipelineSlots base_scene_pipeline_slots{
    ScenePipelineSlot::ground, ScenePipelineSlot::wire, ScenePipelineSlot::indexed_wire};

// Builds the set of `slots` for one shadow quality and sample count, then saves the pipeline
// cache (unless `save_cache` is false: the renderer's constructor leaves saving to its
// installer). The snapshot layout is `snapshot_layout` when given (a share of another set's of
// the same variant, so that a part built apart can join it), else a new one. With
// `simple_shading` the set draws only simple shading, and only frames taking `paths`.
base::Result<ScenePipelines> build_scene_pipelines(
    const gpu::Device& device, const gpu::BindGroupLayout& scene_layout,
    gpu::TextureFormat color_format, std::uint32_t sample_count,
    ShadowQuality3d shadow_quality, ScenePipelineSlots slots = ScenePipelineSlots::all(),
    bool save_cache = true, const gpu::BindGroupLayout* snapshot_layout = nullptr,
    bool simple_shading = false, ScenePipelinePaths paths = {});
// Builds the slots of `slots` that `set` lacks into it, with its sample count, shadow quality
// and snapshot layout; on failure the slots built before the failing one stay.
base::Result<void> add_scene_pipelines(const gpu::Device& device,
                                       const gpu::BindGroupLayout& scene_layout,
                                       gpu::TextureFormat color_format, ScenePipelines& set,
                                       ScenePipelineSlots slots, bool save_cache = true);
// Moves the slots of `part` that `into` lacks into it (both of one variant).
void merge_scene_pipelines(ScenePipelines& into, ScenePipelines&& part);

struct DepthPrepasses {
  gpu::RenderPipeline opaque_double_sided, opaque_culled;
  gpu::RenderPipeline masked_double_sided, masked_culled;
};
base::Result<DepthPrepasses> create_depth_prepasses(const gpu::Device& device,
                                                    const gpu::BindGroupLayout& scene_layout);

// One light's shadow map with what renders it.
struct ShadowResources {
  gpu::Buffer camera_buffer;  // one ShadowCamera
  gpu::BindGroupLayout layout;
  gpu::RenderPipeline pipeline;
  gpu::Texture map;
  gpu::TextureView map_view;
  gpu::Sampler sampler;       // comparison, less-equal
  gpu::BindGroup bind_group;  // the camera and the mesh transforms; rebuilt with the buffer
};
base::Result<ShadowResources> create_shadow_resources(const gpu::Device& device,
                                                      const gpu::Buffer& transform_buffer);
// The light's "korvaine 3D shadow bind group" over its camera and `transform_buffer` (again
// whenever the transform buffer is replaced).
base::Result<void> rebuild_shadow_bind_group(const gpu::Device& device, ShadowResources& shadow,
                                             const gpu::Buffer& transform_buffer);

}  // namespace korvaine::gpu_3d_renderer
