// The per-frame path-tracing driver: in the path-tracing display mode it runs inside the 3D
// renderer's prepare step instead of the rasteriser. It keeps the library's scene in step with
// the document (activating a preloaded scene, sending transforms, updating materials or
// geometry, or uploading), sends the environment, builds the library's Frame from the
// rasteriser's camera of this frame, decides whether another sample is needed, renders into the
// HDR scene target and feeds the resolve, bloom, the settled display cache and HDR captures.
//
// GUI thread only. The path-tracing state is only try-locked (busy: another try in 16 ms) and
// held for the whole step. Any failure ends path tracing for the process: the state becomes
// failed with the error's text and the display mode falls back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_callback.h"
#include "apps/korvaine/src/gpu_3d_renderer/target_budget.h"
#include "native/korvaine_pt/api.h"

namespace korvaine::gpu_3d_renderer::path_tracing {

// The library's frame size for a viewport of width_pt x height_pt points: physical pixels
// (at least 1), scaled down to at most 3840 x 2160 pixels in area, each side at least 32.
TargetSize path_tracing_frame_size(float width_pt, float height_pt, float pixels_per_point);

// The library's culling code for the view's setting: by material 1, cull back 2, none 0.
std::uint32_t path_tracing_culling(CullingMode3d culling);

// What a Frame is built from besides the rasteriser's camera of this frame.
struct FrameSource {
  const FrameView3d* view = nullptr;
  const Camera* camera = nullptr;
  TargetSize size;
  bool environment_image = false;  // an HDR image lights the scene
  bool custom_applied = false;     // that image is the user's own file
  float environment_scale = 1.0f;
  float ground_roughness = 0.5f;
};
korvaine::pt::Frame build_path_tracing_frame(const FrameSource& source);

// The hash of everything in a frame that changes the lighting (not the camera): a change sends
// `reset`. Hidden ground counts its opacity setting as 0.
std::uint64_t path_tracing_lighting_hash(const korvaine::pt::Frame& frame, const ViewSettings3d& settings);

// The identity of an accumulating view: camera, size, lighting, scene and environment.
struct AccumulationKey {
  std::uint64_t lighting_hash = 0;
  std::uint64_t scene_key = 0;
  std::uint64_t atlas_identity = 0;
  std::uint64_t transforms_hash = 0;
  std::uint8_t panorama_index = 255;  // 255: none
  bool custom_applied = false;
  std::uint64_t custom_generation = 0;
};
std::uint64_t path_tracing_accumulation_identity(const korvaine::pt::Frame& frame, const AccumulationKey& key);

// Hash of the oriented transforms list (length and bytes).
std::uint64_t path_tracing_transforms_hash(std::span<const float> transforms);

// The accumulation's bookkeeping on the driver cache. `restart` clears it (no target of the
// frame's size, or the rasteriser's progressive history exists); a new identity starts the
// accumulation again.
// Returns true when this frame is the one that settles the view.
struct AccumulationStep {
  std::uint64_t identity = 0;
  bool restart = false;
  Clock::time_point now;
};
bool update_accumulation(DriverCache& driver, const AccumulationStep& step);
// A frame that was submitted: counts it (saturating), starts the clock, settles when asked.
void record_accumulated_frame(DriverCache& driver, Clock::time_point now, bool settles);

// Test hooks of the driver.
struct DriverOptions {
  std::function<Clock::time_point()> clock;  // empty: the steady clock
  std::shared_ptr<PathTracingState> state;   // empty: the published state
};

// One frame of the path-tracing display mode for `view`.
void path_tracing_frame(const SceneCallback3d& view, const gpu::Device& device, const shell::ScreenDescriptor& screen,
                        gpu::CommandEncoder& encoder, Renderer3dResources& resources,
                        const DriverOptions& options = {});

}  // namespace korvaine::gpu_3d_renderer::path_tracing
