// What the 3D frame asks of the lighting side (environment selection, capture, path tracing):
// the entry points the prepare and paint steps call. The selection's readers read the user's
// HDR environment choice (environment/hdr_selection.h); applying it runs the GPU environment
// step (environment/environment_apply.h), whose path-tracing panorama and flat background
// colours the path-tracing driver reads too. Display mode 4 and the release of the path
// tracer's scene are stand-ins that answer as a build without path tracing does: the first
// draws nothing, the second does nothing.
//
// The capture state is an interface: the application owns one per window and the frame only
// asks it whether a capture should start, hands it the export to render, or stores an error.
// All calls run on the GUI thread, inside the 3D paint callback's prepare step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/korvaine/src/environment/hdr_selection.h"
#include "apps/korvaine/src/gpu_3d_renderer/environment/environment_apply.h"
#include "apps/korvaine/src/gpu_3d_renderer/target_budget.h"
#include "apps/korvaine/src/gpu_3d_renderer/view_settings.h"
#include "platform/gpu/device.h"
#include "platform/shell/paint_callback.h"

namespace korvaine::shell {
class Context;
}

namespace korvaine::gpu_3d_renderer {

struct Renderer3dResources;

// The user's custom HDR environment choice, shared with the loader thread.
using HdrSelection = environment::HdrSelection;

// The generation of the selected custom environment, none without a selection or when no
// custom environment is selected.
std::optional<std::uint64_t> hdr_selection_generation(const HdrSelection* selection);
// The light directions estimated from the selected image, none without a selection (both
// entries absent until an import succeeds).
std::optional<LightEstimate> custom_hdr_light_estimate(const HdrSelection* selection);

// Makes the renderer's environment match the choice: a newly loaded custom environment, else
// the built-in panorama of the settings' lighting scene. True when the environment changed;
// then the cached frame hashes, the accumulation and the settled image are dropped, the scene
// bind group is marked stale and the HDR resolve bind group is rebuilt on the new textures.
bool apply_hdr_selection(const ViewSettings3d& settings, const HdrSelection* selection,
                         const gpu::Device& device, const gpu::Queue& queue,
                         Renderer3dResources& resources);

// Whether display mode 4 can be drawn: the path-tracing library is loading or loaded.
bool path_tracing_available();
// Draws the whole frame in display mode 4. Stand-in: draws nothing (the view stays empty).
void path_tracing_frame(const gpu::Device& device, const shell::ScreenDescriptor& screen,
                        gpu::CommandEncoder& encoder, Renderer3dResources& resources);
// Lets the path tracer drop its scene; never blocks. Stand-in: nothing to release.
void release_path_tracing_scene();

// What an export of the 3D view is rendered from.
struct HdrExportRequest {
  const gpu::Device* device = nullptr;
  gpu::CommandEncoder* encoder = nullptr;
  const Renderer3dResources* resources = nullptr;
  const gpu::BindGroup* display_source = nullptr;  // the current resolve bind group
  TargetSize size;
  std::shared_ptr<shell::Context> context;  // for the repaint once the readback arrives
};

// A capture of the 3D view as an image, requested by the export dialog. The frame calls
// begin_hdr_capture once per frame that could serve one; the result arrives through
// store_hdr_capture_result (an error text) or after render_hdr_export's readback.
class HdrCaptureState {
 public:
  virtual ~HdrCaptureState() = default;
  // True, marking the capture in progress, when one was requested and none runs.
  virtual bool begin_hdr_capture() = 0;
  // True while a started capture waits for its readback.
  virtual bool capture_in_progress() const = 0;
  // Ends the capture with an error text and clears the in-progress mark.
  virtual void store_hdr_capture_result(const std::string& error) = 0;
  // Records the export render and its readback into the request's encoder.
  virtual void render_hdr_export(const HdrExportRequest& request) = 0;
};

}  // namespace korvaine::gpu_3d_renderer
