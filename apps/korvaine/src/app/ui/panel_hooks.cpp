/*
 * Binds the panel functions to the callbacks that the per-frame update calls; installing them
 * draws nothing. The lambdas capture nothing and reach the state through the UpdateContext of each
 * call, so the hooks hold no pointer to a particular frame. The fallback asks the path tracing
 * predicate through the context's own hooks, so a replaced predicate also steers the fallback.
 */
#include "apps/korvaine/src/app/ui/panel_hooks.h"

#include <algorithm>

#include "apps/korvaine/src/app/ui/display_bar_3d.h"
#include "apps/korvaine/src/app/ui/navigation_bar.h"
#include "apps/korvaine/src/app/ui/rendering_panel.h"
#include "apps/korvaine/src/app/ui/rendering_rules.h"
#include "apps/korvaine/src/app/ui/tools_2d_bar.h"
#include "apps/korvaine/src/app/update/update_context.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"
#include "platform/desktop/file_dialog.h"

namespace korvaine::app::ui {

void install_panel_hooks(UpdateHooks& hooks) {
  hooks.toolbar = [](UpdateContext& u) { navigation_bar_contents(u); };
  hooks.tools_2d_bar_contents = [](UpdateContext& u) { tools_2d_bar_contents(u); };
  hooks.display_mode_3d_bar_contents = [](UpdateContext& u) {
    // The bar's content is as wide as the central view less 20 points at most.
    const float max_width = u.window.central_view
                                ? std::max(0.0f, u.window.central_view->max_x - u.window.central_view->min_x - 20)
                                : 0.0f;
    // A central view 800 points wide gives 780; one narrower than 20 points, or none at all, gives
    // 0.
    apply_display_bar_outputs(u, display_mode_3d_contents(u, max_width));
    if (settle_pending_shadow_change(u.state, u.window.scene_cells.get(), true)) u.context.request_repaint_after(16);
  };
  hooks.rendering_panel = [](UpdateContext& u) {
    rendering_panel_window(u, [] { return desktop::show_open_file_dialog(hdri_dialog_options()); });
  };
  // Filled only when empty, so a predicate set before the installation is kept.
  if (!hooks.path_tracing_possible) {
    hooks.path_tracing_possible = [](const UpdateContext&) { return gpu_3d_renderer::path_tracing::path_tracing_possible(
        gpu_3d_renderer::path_tracing::published_path_tracing_state().get()); };
  }
  hooks.path_tracing_fallback = [](UpdateContext& u) {
    ViewerState& state = u.state;
    if (state.display_mode != DisplayMode3d::path_tracing) return;
    // A missing predicate counts as "not possible" and leads to the fallback.
    if (u.hooks.path_tracing_possible && u.hooks.path_tracing_possible(u)) return;
    const bool surfaces = state.atlases && state.atlases->has_geometry;
    const bool texture = state.atlases && state.atlases->has_textures;
    state.display_mode = path_tracing_fallback(surfaces, texture);
    // The chosen mode is overwritten too, so both fields agree on the replacement.
    state.chosen_display_mode = state.display_mode;
    u.context.request_repaint();
  };
}

}  // namespace korvaine::app::ui
