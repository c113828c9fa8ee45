// The work of the graphics start-up thread ("korvaine-graphics-startup"), run once per start
// with its own copies of the render state and of the preferences, before the GUI thread gets
// the preferences back: open the persistent pipeline cache, probe the GPU and write the
// quality report (which may adjust the 3D quality preferences) while a second thread
// ("korvaine-renderer-setup") builds the 3D renderer's resources and a third
// ("korvaine-vector-setup") the 2D vector renderer, both for the window's 4-sample pass (neither
// depends on the choice), and, when the probe's first
// measurements already settle the choice, the scene pipelines an untextured opaque model's
// first frame draws with under it, after which the GUI thread gets the preferences while the
// build of a textured model's first-frame pipelines goes on, and the probe's remaining
// measurements (which only fill the report then) wait until the GUI has drawn its first view,
// and are left out once the GUI is gone (the window closed); then save the pipeline cache
// so that the pipelines compiled here are on disk for the next start. A renderer that cannot be
// built is reported on standard error; start-up goes on without it.
#pragma once

#include <functional>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/app/graphics_startup/quality_report.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "platform/shell/render_state.h"

namespace korvaine::app {

struct GraphicsStartupOptions {
  QualityReportOptions report;  // test hooks of the quality report
  // Hooks of the 3D renderer's install (the path tracer's availability probe).
  gpu_3d_renderer::InstallOptions renderer_3d;
  // Receives the preferences as the settled choice leaves them once the renderers and the
  // untextured first frame's scene pipelines are built, while the probe still runs (on the
  // renderer set-up thread, which builds the textured first frame's variant next); not called
  // when only the probe's end settles the choice or without that thread.
  std::function<void(const Preferences&)> ready_early;
  // Waits until the GUI thread has drawn its first view with the preferences `ready_early` sent:
  // true then, false when the GUI is gone instead (the window closed before it drew one). Called
  // again, it answers at once whether the GUI is still there. The probe's measurements after an
  // early choice only fill the report: they wait for the view, so that they do not hold the GPU
  // queue (and their render targets) while it is drawn, and they are left out once the GUI is
  // gone, so that a closing window does not wait for them. Not called when the renderer set-up
  // ends without handing the choice on.
  std::function<bool()> wait_for_first_view;
};

// The body of GraphicsStartupWork (app_creator.h), whose early send goes in `ready_early`.
void run_graphics_startup(const shell::RenderState& render_state, Preferences& preferences,
                          const GraphicsStartupOptions& options = {});

}  // namespace korvaine::app
