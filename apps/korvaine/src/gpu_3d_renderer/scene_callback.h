// The 3D view's paint callbacks. Each frame the view painter calls paint_3d_scene, which works
// out what depends only on the view (light directions, the up-axis orientation, both shadow
// cameras, the ground base height, the projection offsets) and adds one SceneCallback3d over
// the view's rectangle. The GUI shell then runs its prepare step before the window pass (the
// per-frame uploads, the target budget, every GPU pass of the frame into the frame's encoder)
// and its paint step inside the window pass (the resolved image as one full-screen triangle
// clipped to the view). While the scene cannot be drawn afresh the painter adds a
// SecondaryCallback3d, which only shows the last resolved image.
//
// A SceneCallback3d lives for one frame and is never changed by its steps; everything that
// persists (targets, pipelines, keys, the settled image) lives in Renderer3dResources, which
// prepare holds for writing and paint for reading under the callback resources' lock. All steps
// run on the GUI thread; the status cells are atomics read by the settings panel, and the
// GPU-work flag is cleared by a completion callback that runs inside Device::poll.
#pragma once

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/pass_timer.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/lighting_services.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "apps/korvaine/src/gpu_3d_renderer/target_budget.h"
#include "apps/korvaine/src/gpu_3d_renderer/view_settings.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/paint_callback.h"

namespace korvaine::shell {
class Context;
}

namespace korvaine::gpu_3d_renderer {

namespace path_tracing {
class PathTracingState;
}

struct Renderer3dResources;

// The cells the rendering settings panel reads (SsaoStatus, BloomStatus, the warm-up cell set
// to 2 once the warm-up variant is ready, and the accumulation progress 0 to 32), and the
// GPU-work-in-flight flag of an accumulation step. Shared by the view and its callbacks.
struct SceneStatusCells {
  std::atomic<std::uint8_t> ssao_status{0};
  std::atomic<std::uint8_t> bloom_status{0};
  std::atomic<std::uint8_t> warmup{0};
  std::atomic<std::uint32_t> progress{0};
  std::atomic<bool> gpu_work_pending{false};
};

// Clears the GPU-work flag (sequentially consistent) and asks for a repaint; runs as the
// completion callback of a submitted accumulation step.
void request_repaint_on_gpu_callback(SceneStatusCells& cells, shell::Context* context);

// What one prepare step did, for tools that report frames (null in the application).
struct FrameStats3d {
  std::vector<std::string> passes;  // labels of the passes and copies recorded, in order
  std::uint32_t sample_count = 0;
  TargetSize target_size;
  bool supersampled = false;
  bool encoded = false;  // the frame was drawn afresh (its inputs changed)
  bool settled_shown = false;
  bool pipelines_pending = false;
  bool over_budget = false;
  std::string upload_path = "none";  // "preloaded", "in_frame" or "none" (nothing changed)
  // Display mode 4: the accumulated samples after this frame, whether it sent `reset`, whether
  // the view is settled, whether the library was called, whether a path-traced image landed in
  // the HDR target, its frame-transfer path and the wall time of the call.
  struct PathTracing {
    std::uint32_t samples = 0;
    bool reset = false;
    bool settled = false;
    bool rendered = false;
    bool delivered = false;
    std::string transfer;
    double library_ms = 0;
  };
  std::optional<PathTracing> path_tracing;
};

// Everything one frame of the 3D view is drawn from.
struct SceneCallback3d : shell::PaintCallback {
  bool about = false;  // the About scene: the resources are AboutRenderResources
  RendererScene scene;
  FrameView3d view;  // settings, orbit, the two shadow frames, ground, offsets, lights
  ShadowCamera key_shadow;
  ShadowCamera fill_shadow;
  float width_pt = 0, height_pt = 0;
  float aspect = 1;
  bool has_surfaces = false;
  bool ssao_wanted = false;
  bool still_aa = false;    // still-view anti-aliasing (already false in wireframe)
  bool view_still = false;  // no drag, animation or other change this frame
  ShadowQuality3d effective_shadow_quality = ShadowQuality3d::off;  // off in wireframe
  std::optional<ShadowQuality3d> warmup_shadow_quality;
  std::optional<HdrSelection> hdr_selection;
  std::shared_ptr<HdrCaptureState> capture;
  std::shared_ptr<SceneStatusCells> cells = std::make_shared<SceneStatusCells>();
  std::shared_ptr<shell::Context> context;  // repaint requests; may be null (tools)
  std::shared_ptr<FrameStats3d> stats;  // filled by prepare when present
  std::shared_ptr<PassTimer> pass_timer;  // a tool's GPU timer of the frame's passes, or none
  // Test hook: the render-target budget (the program uses 1 GiB).
  std::uint64_t budget_bytes = render_target_budget_bytes;
  // Test hooks of the path-tracing mode: its state (none: the published one) and its clock.
  std::shared_ptr<path_tracing::PathTracingState> path_tracing_state;
  std::function<std::chrono::steady_clock::time_point()> path_tracing_clock;

  void prepare(const gpu::Device& device, const shell::ScreenDescriptor& screen,
               gpu::CommandEncoder& encoder, shell::ResourceMap& resources) override;
  void paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
             const shell::ResourceMap& resources) override;
};

// Shows the last resolved image of the installed 3D resources; draws nothing without them.
struct SecondaryCallback3d : shell::PaintCallback {
  void prepare(const gpu::Device&, const shell::ScreenDescriptor&, gpu::CommandEncoder&,
               shell::ResourceMap&) override {}
  void paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
             const shell::ResourceMap& resources) override;
};

// Where callbacks go: the ImGui renderer, the draw list and its clip rectangle (points).
struct Painter3d {
  shell::ImGuiRenderer* renderer = nullptr;
  ImDrawList* list = nullptr;
  ImVec2 clip_min{0, 0}, clip_max{0, 0};
};

// The view painter's plain values for one frame.
struct Paint3dSceneInputs {
  ImVec2 rect_min{0, 0}, rect_max{0, 0};  // the view rectangle in points
  float yaw = 0, pitch = 0;
  float model_rotation = 0;
  float zoom = 1;
  Vec2 offset_pt{0, 0};  // projection offset in points
  std::optional<Vec3> camera_offset;  // Flight mode: the eye at target + R × offset
  ViewSettings3d settings;
  bool fixed_light = false;  // the About box
  bool about = false;
  bool ssao_wanted = false;
  bool still_aa = false;
  bool view_still = false;
  std::optional<ShadowQuality3d> warmup_shadow_quality;
  RendererScene scene;
  std::span<const document::SceneLight> lights;
  std::optional<HdrSelection> hdr_selection;
  std::shared_ptr<HdrCaptureState> capture;
  std::shared_ptr<SceneStatusCells> cells;
  std::shared_ptr<shell::Context> context;
};

// The key and fill light directions (towards the light) of a frame: the preset's (or the
// custom environment's) base directions rotated by the environment angle, the custom image's
// estimate where it has one, and the fixed About key light.
struct LightDirections {
  Vec3 key{};
  Vec3 fill{};
};
LightDirections frame_light_directions(const ViewSettings3d& settings, bool fixed_light,
                                       const HdrSelection* selection);

// The callback paint_3d_scene adds, built from the inputs (exposed for tools and tests).
std::shared_ptr<SceneCallback3d> build_scene_callback(const Paint3dSceneInputs& inputs);

// Builds the frame's SceneCallback3d and adds it to the painter over the view rectangle.
void paint_3d_scene(const Painter3d& painter, const Paint3dSceneInputs& inputs);

// Adds a SecondaryCallback3d over the painter's clip rectangle.
void add_secondary_3d_callback(const Painter3d& painter);

// Draws the display binding into the pass: nothing when it is absent or the viewport or clip
// rectangle is empty; the viewport is set, and nothing is drawn for a negative clip
// coordinate or extent.
void draw_resolved_image(const shell::PaintInfo& info, gpu::RenderPass& pass,
                         const Renderer3dResources& resources);

// Serves a requested capture of the 3D view: nothing without a capture state or when none
// starts; "The 3D viewport has no visible area" for an empty size; "The 3D viewport is not
// ready for HDR capture" without HDR targets; else the export render and a repaint after
// 16 ms.
void run_pending_hdr_capture(const SceneCallback3d& view, const gpu::Device& device,
                             gpu::CommandEncoder& encoder, Renderer3dResources& resources,
                             TargetSize size);

}  // namespace korvaine::gpu_3d_renderer
