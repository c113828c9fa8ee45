// The steps of the per-frame update that other parts of the application fill in: the panels and
// windows, the export stages, the animation clock and the About music, and the renderer's
// per-frame calls. Each hook gets the frame's UpdateContext; an empty hook does nothing, so the
// update runs with any subset filled. Hooks run on the GUI thread, inside the frame.
#pragma once

#include <functional>

namespace korvaine::app {

struct UpdateContext;
struct Scene3dPaintRequest;

using UpdateHook = std::function<void(UpdateContext&)>;
using Paint3dSceneHook = std::function<void(UpdateContext&, const Scene3dPaintRequest&)>;

struct UpdateHooks {
  // Renderer calls at the start and the end of the frame.
  UpdateHook release_path_tracing_scene;  // not path tracing, or nothing 3D on screen or loading
  UpdateHook release_about_gpu_targets;   // About closed while its targets are held
  UpdateHook start_gpu_preload;           // the scene preload of the current and next file
  UpdateHook start_path_tracing_preload;  // the same in path-tracing mode
  UpdateHook release_3d_gpu_targets;      // no 3D scene on screen (and none loading)
  UpdateHook path_tracing_fallback;       // path tracing chosen but not possible

  // Worker results and stages.
  UpdateHook export_stages;  // capture results and the encoder thread
  UpdateHook export_dialog;  // the dialog and the capture request

  // Panels, bars and windows.
  UpdateHook toolbar;
  UpdateHook default_material_window;
  UpdateHook tools_2d_bar_contents;
  UpdateHook display_mode_3d_bar_contents;
  UpdateHook cad_panel;
  UpdateHook rendering_panel;
  UpdateHook trash_confirmation;
  UpdateHook windows;  // the window named by open_window and the About music fade

  // Input owned elsewhere.
  UpdateHook cad_keys;
  UpdateHook start_about_music;

  // The central view's 3D side: the scene's paint callbacks with the frame's camera and
  // parameters, and the secondary 3D callback painted while a file loads or a scene is prepared.
  Paint3dSceneHook paint_3d_scene;
  UpdateHook add_secondary_3d_callback;

  // Whether path tracing can run for the displayed scene; empty: it cannot.
  std::function<bool(const UpdateContext&)> path_tracing_possible;

  // The Open dialog; empty uses the GTK file chooser.
  UpdateHook show_open_dialog;
};

inline void run_hook(const UpdateHook& hook, UpdateContext& context) {
  if (hook) hook(context);
}

}  // namespace korvaine::app
