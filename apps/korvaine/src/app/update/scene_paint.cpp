/*
 * Connects the central view's paint hooks to the 3D renderer. scene_paint_inputs translates the
 * viewer state and the frame's camera into the renderer's inputs; the paint hook then adds the
 * status cells, context and capture state, which the viewer state does not supply, and issues the
 * paint call. The hooks do nothing when the update has no frame.
 */
#include "apps/korvaine/src/app/update/scene_paint.h"

#include <imgui.h>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"

namespace korvaine::app {

gpu_3d_renderer::Paint3dSceneInputs scene_paint_inputs(const ViewerState& state, const Scene3dPaintRequest& request) {
  const Frame3dParameters& f = request.parameters;
  const Camera3dFrame& camera = f.camera;
  gpu_3d_renderer::Paint3dSceneInputs in;
  in.rect_min = {request.view.min_x, request.view.min_y};
  in.rect_max = {request.view.max_x, request.view.max_y};
  in.yaw = camera.yaw_rad;
  in.pitch = camera.pitch_rad;
  in.model_rotation = camera.model_yaw_rad;
  in.zoom = camera.zoom;
  in.offset_pt = camera.pan;
  in.camera_offset = camera.flight_position;
  in.settings = f.settings;
  in.ssao_wanted = state.preferences.ssao_depth_diagnostic_3d;
  in.still_aa = state.preferences.still_view_aa_3d;
  // Filled only while a shadow change is pending; otherwise the field keeps its default.
  if (state.pending_shadow_change) in.warmup_shadow_quality = state.preferences.shadow_quality_3d;
  in.view_still = f.still_view;
  // Atlases and lights are tested separately, so a model with a scene but no atlases still passes
  // on its lights.
  if (state.atlases) in.scene = *state.atlases;
  if (state.model && state.model->scene) in.lights = state.model->scene->lights;
  in.hdr_selection = state.environment;
  return in;
}

void fill_3d_paint_hooks(UpdateHooks& hooks, std::shared_ptr<shell::Context> context,
                         std::shared_ptr<gpu_3d_renderer::SceneStatusCells> cells,
                         std::function<std::shared_ptr<gpu_3d_renderer::HdrCaptureState>()> capture) {
  // Captured by value, so the hook shares ownership of the context and cells for as long as it is
  // installed.
  hooks.paint_3d_scene = [context, cells, capture](UpdateContext& u, const Scene3dPaintRequest& request) {
    if (!u.frame) return;
    gpu_3d_renderer::Paint3dSceneInputs inputs = scene_paint_inputs(u.state, request);
    inputs.cells = cells;
    inputs.context = context;
    // Asked on each paint, so the renderer gets the capture state of this moment and not the one
    // from when the hooks were filled.
    if (capture) inputs.capture = capture();
    // ImGui returns the current window's list, so the hook must run while the central panel's
    // window is being built.
    ImDrawList* list = ImGui::GetWindowDrawList();
    gpu_3d_renderer::paint_3d_scene({.renderer = &u.frame->renderer, .list = list, .clip_min = inputs.rect_min,
                                     .clip_max = inputs.rect_max},
                                    inputs);
  };
  // Called inside the central panel, whose clip rectangle is the view.
  hooks.add_secondary_3d_callback = [](UpdateContext& u) {
    if (!u.frame) return;
    ImDrawList* list = ImGui::GetWindowDrawList();
    gpu_3d_renderer::add_secondary_3d_callback(
        {.renderer = &u.frame->renderer, .list = list, .clip_min = list->GetClipRectMin(), .clip_max = list->GetClipRectMax()});
  };
  hooks.release_3d_gpu_targets = [](UpdateContext& u) {
    // Nothing is drawn here, so the render state is enough and no draw list is needed.
    if (u.frame) gpu_3d_renderer::release_3d_gpu_targets(u.frame->render_state);
  };
}

}  // namespace korvaine::app
