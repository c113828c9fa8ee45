/*
 * Runs one frame of the central area: it claims the space as an invisible button, reads the input
 * once, applies it to the viewer state and then paints from the changed state. The wheel comes
 * first because the zoom sets the scale at which snap segments are cut, and the measurement input
 * then snaps to those segments. Drags follow, so painting builds its mapping anew with the final
 * pan. Drawings use zoom, pan and rulers, while scenes use the camera, its smoothing and the
 * flight keys. Both share `view_change_time`, which is cleared once the view has rested.
 */
#include "apps/korvaine/src/app/update/central_view.h"

#include <SDL2/SDL_scancode.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "apps/korvaine/src/app/measure/rulers.h"
#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/app/update/view_steps.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/preload.h"
#include "apps/korvaine/src/gpu_renderer/imgui_vector_painter.h"
#include "platform/shell/fonts.h"

namespace korvaine::app {

namespace {

using namespace std::chrono_literals;
using geometry::ScreenPoint;

constexpr auto view_change_window = 300ms;
// Segments cut at scale 10 serve scales from about 6.7 to 15, so small zoom steps do not cut them
// again.
constexpr double snap_band = 1.5;

// `text` centred on the view's centre in the regular face of `size_pt`.
void paint_centered_text(const geometry::ViewRect& view, std::string_view text, float size_pt, ImU32 color) {
  ImFont* font = shell::ui_font(shell::UiFontWeight::regular, size_pt);
  if (!font) font = ImGui::GetFont();
  // Leaves 12 points free on either side. The lower bound matters because ImGui takes a wrap width
  // of 0 as no wrapping.
  const float wrap = std::max(view.max_x - view.min_x - 24.0f, 1.0f);
  // Measured with the same font, size and wrap width as the drawing below, otherwise the block
  // would sit off centre.
  const ImVec2 extent = font->CalcTextSizeA(size_pt, 1e9f, wrap, text.data(), text.data() + text.size());
  const ImVec2 at{(view.min_x + view.max_x - extent.x) * 0.5f, (view.min_y + view.max_y - extent.y) * 0.5f};
  ImGui::GetWindowDrawList()->AddText(font, size_pt, at, color, text.data(), text.data() + text.size(), wrap);
}

// The input of one frame over the view, read from ImGui.
struct ViewInput {
  bool hovered = false;
  bool dragged = false;              // a press that began on the view is held past the drag threshold
  bool active = false;               // a press that began on the view is held
  bool primary_pressed = false;      // on the view, this frame
  bool primary_clicked = false;      // pressed and released on the view without a drag
  bool secondary_clicked = false;
  bool primary_down = false, secondary_down = false;
  std::optional<ScreenPoint> pointer;  // none off the window or with a non-finite coordinate
  float dx = 0, dy = 0;
  bool shift = false, alt = false, command = false;
  float wheel_points = 0;
  float dt_s = 0;
};

// Must run directly after the view's button, because the hovered and active queries refer to the
// last item submitted. `pressed` is that button's return value.
ViewInput read_input(bool pressed) {
  const ImGuiIO& io = ImGui::GetIO();
  ViewInput in;
  in.hovered = ImGui::IsItemHovered();
  in.active = ImGui::IsItemActive();
  in.primary_down = io.MouseDown[0];
  in.secondary_down = io.MouseDown[1];
  in.dragged = in.active && (ImGui::IsMouseDragging(ImGuiMouseButton_Left) || ImGui::IsMouseDragging(ImGuiMouseButton_Right));
  in.primary_pressed = in.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  // The button reports a press for either mouse button, so the release query tells which one it
  // was. A release after a drag is no click, so panning or moving a ruler end does not also place
  // a point.
  in.primary_clicked = pressed && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
                       !ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left);
  in.secondary_clicked = pressed && ImGui::IsMouseReleased(ImGuiMouseButton_Right) &&
                         !ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Right);
  if (ImGui::IsMousePosValid(&io.MousePos) && std::isfinite(io.MousePos.x) && std::isfinite(io.MousePos.y)) {
    in.pointer = ScreenPoint{io.MousePos.x, io.MousePos.y};
  }
  // Without a usable pointer the movement stays zero, so no NaN or infinity reaches the pan or the
  // camera.
  if (std::isfinite(io.MouseDelta.x) && std::isfinite(io.MouseDelta.y) && in.pointer) {
    in.dx = io.MouseDelta.x;
    in.dy = io.MouseDelta.y;
  }
  in.shift = io.KeyShift;
  in.alt = io.KeyAlt;
  in.command = io.KeyCtrl;
  // SDL reports notches (and touchpad scrolls) in lines.
  in.wheel_points = std::isfinite(io.MouseWheel) ? io.MouseWheel * wheel_line_points : 0.0f;
  in.dt_s = io.DeltaTime;
  return in;
}

bool shows_scene(const ViewerState& state) { return state.model && state.model->scene; }

// Built from the view as it is at the call, so a mapping made before a zoom or pan must not be
// used after it.
geometry::ViewMapping2d mapping_for(const ViewerState& state, const geometry::ViewRect& view,
                                    const document::LoadedModel& drawing) {
  return {.view = view,
          .extents = drawing.view_extents,
          .zoom = state.view.zoom_factor,
          .pan = {state.view.pan_x, state.view.pan_y}};
}

// Step 2.
void apply_wheel(UpdateContext& u, const ViewInput& in, const geometry::ViewRect& view) {
  if (!in.hovered || in.wheel_points == 0.0f) return;
  ViewerState& state = u.state;
  if (state.preferences.scroll_wheel_action == ScrollWheelAction::zoom) {
    state.view_change_time = u.now;
    bump_document_generation(state);
    state.pending_refinement = false;
    std::optional<ScreenPoint> relative;
    if (in.pointer) {
      // The zoom takes the pointer relative to the view's centre: in a view from x = 100 to 500, a
      // pointer at 350 becomes 50. Without a pointer the optional stays empty.
      relative = ScreenPoint{(*in.pointer)[0] - (view.min_x + view.max_x) / 2,
                             (*in.pointer)[1] - (view.min_y + view.max_y) / 2};
    }
    zoom_view_about(state.view, in.wheel_points, relative);
    return;
  }
  // Outside zoom mode the wheel steps through the folder's files, and an empty result means no
  // step.
  if (const auto step = wheel_folder_step(in.wheel_points, state.folder_files.size())) folder_step(state, *step, u.now);
}

// Step 3: the chords are cut again only when the scale leaves the band around the cached one.
void refresh_segment_cache(MeasurementState& m, const document::LoadedModel& drawing, double scale) {
  if (m.segment_cache && m.segment_cache->scale >= scale / snap_band && m.segment_cache->scale <= scale * snap_band) {
    return;
  }
  SnapSegmentCache cache;
  cache.segments = geometry::build_snap_segments(drawing.items, scale);
  cache.tree = measure::build_segment_tree(cache.segments);
  cache.scale = scale;
  m.segment_cache = std::move(cache);
  ++m.segment_cache_builds;
}

// The cache is passed as a pointer into the state, null before the first cut, so the context must
// not be kept past a rebuild or a reset of the measurement.
measure::SnapContext snap_context(const ViewerState& state, const geometry::ViewMapping2d& mapping) {
  const MeasurementState& m = state.measurement;
  return {.mapping = mapping,
          .rulers = m.rulers,
          .vertices = m.snap_vertices,
          .cache = m.segment_cache ? &*m.segment_cache : nullptr};
}

// The ruler from the pending start to the target under `pointer` (the ruler end rule).
MeasurementRuler ruler_to(const ViewerState& state, const measure::SnapContext& context, ScreenPoint pointer,
                          const ViewInput& in) {
  // `pending_start` must be set, as it is dereferenced below. The live preview and the second
  // click both come through here, so for the same input the ruler placed is the one previewed.
  const MeasurementState& m = state.measurement;
  const double s = measure::snap_scale(context);
  const measure::SnapTarget target = measure::find_snap_target(context, pointer, m.pending_start, true);
  const geometry::Point world = geometry::screen_to_world_2d(pointer, context.mapping);
  // The tolerance is in screen points and is divided by the scale to get world units, so it covers
  // the same distance on screen at every zoom: 8 points at scale 4 would be 2 units.
  const MeasurementRuler placed =
      measure::place_ruler_end(*m.pending_start, target, world, measure::ruler_lock_tolerance_points / s,
                               m.start_edge ? &*m.start_edge : nullptr, in.shift, in.alt);
  return measure::mark_perpendicular_ends(placed, context.cache, s);
}

// Step 4.
void apply_measurement_input(UpdateContext& u, const ViewInput& in, const geometry::ViewRect& view,
                             const document::LoadedModel* drawing) {
  ViewerState& state = u.state;
  MeasurementState& m = state.measurement;
  // A right click drops the ruler in progress, even when there is no drawing. A right drag is not
  // a click, so the user can pan between the two points.
  if (in.secondary_clicked) {
    m.pending_start.reset();
    m.start_edge.reset();
  }
  if (drawing) {
    const measure::SnapContext context = snap_context(state, mapping_for(state, view, *drawing));
    const double s = measure::snap_scale(context);
    // The end is chosen once, at the press, and then held, so a drag that passes near another
    // ruler's end does not switch to it.
    if (in.hovered && in.primary_pressed && in.pointer) {
      m.grabbed_end.reset();
      if (const auto hit = measure::nearest_snap_point(context.mapping, m.rulers, *in.pointer)) {
        m.grabbed_end = GrabbedRulerEnd{hit->ruler, hit->end};
      }
    }
    // The grabbed end is stored as an index, so it is checked against the list before use.
    if (in.dragged && in.primary_down && m.grabbed_end && in.pointer && m.grabbed_end->ruler < m.rulers.size()) {
      const MeasurementRuler moved = measure::snap_ruler_point(context, m.rulers[m.grabbed_end->ruler],
                                                               m.grabbed_end->end, *in.pointer, in.shift, in.alt);
      m.rulers[m.grabbed_end->ruler] = measure::mark_perpendicular_ends(moved, context.cache, s);
      u.context.set_cursor(shell::Cursor::grabbing);
    } else if (in.primary_clicked && in.pointer) {
      // The first click sets the start and the second completes the ruler. A click on an existing
      // end without a drag arrives here too, since the branch above needs a drag.
      if (!m.pending_start) {
        m.pending_start = measure::find_snap_target(context, *in.pointer, std::nullopt, true).point;
        m.start_edge.reset();
        // Remembers the edge near the start for the second click, which hands it to the end
        // placement. The radius turns from points into world units and is passed squared.
        if (context.cache && !context.cache->tree.nodes.empty()) {
          const double radius = measure::start_edge_radius_points / s;
          m.start_edge = measure::find_start_edge(
              context.cache, geometry::screen_to_world_2d(*in.pointer, context.mapping), radius * radius);
        }
      } else {
        // Must be computed before the resets, as it reads both the pending start and its edge.
        const MeasurementRuler ruler = ruler_to(state, context, *in.pointer, in);
        m.start_edge.reset();
        m.rulers.push_back(ruler);
        m.pending_start.reset();
      }
    }
  }
  // Runs without a drawing too, so no grabbed end outlives the button being released.
  if (!in.primary_down) m.grabbed_end.reset();
  if (in.hovered) u.context.set_cursor(shell::Cursor::crosshair);
}

// Step 6.
void apply_drags(UpdateContext& u, const ViewInput& in, bool scene) {
  ViewerState& state = u.state;
  DocumentView& v = state.view;
  // Turning the camera needs no drag threshold, so it answers to the first movement. The frame of
  // the press is left out because its movement may have happened before the button went down.
  const bool primary_move = in.active && in.primary_down && !in.primary_pressed && (in.dx != 0 || in.dy != 0);
  const bool secondary_drag = in.dragged && in.secondary_down;
  // Pans one to one: 5 points of pointer movement add 5 to the pan.
  const auto pan = [&] {
    state.view_change_time = u.now;
    v.pan_x += in.dx;
    v.pan_y += in.dy;
    u.context.set_cursor(shell::Cursor::grabbing);
  };
  if (scene) {
    if (primary_move) {
      state.view_change_time = u.now;
      const Drag3d drag = primary_drag_3d(in.command, in.shift, v.camera_mode, state.drag_mode_3d);
      apply_drag_3d(v, state.preferences.environment_rotation_degrees_3d, drag, in.dx, in.dy);
      u.context.set_cursor(shell::Cursor::grabbing);
    } else if (secondary_drag) {
      pan();
    }
    if (in.active && in.primary_down) u.context.set_cursor(shell::Cursor::grabbing);
    return;
  }
  if (secondary_drag) {
    // At zoom 1 or below the pan is held at zero, so there is nothing to drag. In measure mode the
    // left button belongs to the rulers and only the right one pans.
    if (v.zoom_factor > 1.0f) pan();
  } else if (in.dragged && in.primary_down && v.zoom_factor > 1.0f && !state.measure_mode) {
    pan();
  }
}

// Step 7.
void smooth_and_fly(UpdateContext& u, const ViewInput& in, bool flight_keys_allowed) {
  ViewerState& state = u.state;
  // While the camera is still moving, each frame asks for the next, so the motion goes on without
  // new input.
  if (smooth_view(state.view, in.dt_s)) {
    state.view_change_time = u.now;
    u.context.request_repaint();
  }
  if (!flight_keys_allowed || state.view.camera_mode != CameraMode3d::flight || !in.hovered) return;
  // SDL scancodes stand for key positions, not letters, so the four keys stay together on other
  // keyboard layouts.
  const FlightKeys keys{.w = ImGui::IsKeyDown(SDL_SCANCODE_W),
                        .a = ImGui::IsKeyDown(SDL_SCANCODE_A),
                        .s = ImGui::IsKeyDown(SDL_SCANCODE_S),
                        .d = ImGui::IsKeyDown(SDL_SCANCODE_D)};
  if (fly(state.view, keys, in.dt_s)) {
    state.view_change_time = u.now;
    u.context.request_repaint();
  }
}

std::uint32_t ms_until(std::chrono::steady_clock::duration d) {
  // Rounded up, because a wait cut short would wake the window before the deadline: 0.4 ms would
  // become 0 and ask for a frame at once.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0u : std::uint32_t(ms);
}

void paint_scene(UpdateContext& u, CentralViewFrame& view) {
  ViewerState& state = u.state;
  // The status goes into the decision as a local copy, and whatever the decision leaves in it is
  // written back to the view below.
  Scene3dStatus status{view.path_tracing_status, view.model_preparing, view.model_shaders_compiling};
  const gpu_3d_renderer::RendererScene* scene = state.atlases ? &*state.atlases : nullptr;
  const Scene3dDecision decision = decide_3d_painting(
      view.renderer, state.display_mode, scene != nullptr,
      [&] {
        return gpu_3d_renderer::path_tracing::poll_path_tracing_preparation(
            gpu_3d_renderer::path_tracing::published_path_tracing_state().get(),
            scene != nullptr ? scene->gpu_data.get() : nullptr);
      },
      status);
  view.path_tracing_status = std::move(status.path_tracing_status);
  view.model_preparing = status.model_preparing;
  view.model_shaders_compiling = status.model_shaders_compiling;
  if (decision.repaint_soon) u.context.request_repaint_after(16);
  switch (decision.paint) {
    case Scene3dPaint::nothing: break;
    case Scene3dPaint::secondary_callback: run_hook(u.hooks.add_secondary_3d_callback, u); break;
    case Scene3dPaint::scene: {
      if (!u.hooks.paint_3d_scene) break;
      // With export options open, the frame's parameters are computed with them; otherwise the
      // pointer is null.
      const ImageExportOptions* pending = u.window.export_options ? &*u.window.export_options : nullptr;
      u.hooks.paint_3d_scene(u, Scene3dPaintRequest{view.view, frame_3d_parameters(state, pending)});
      break;
    }
  }
}

void paint_measurement(UpdateContext& u, const CentralViewFrame& view, const ViewInput& in,
                       const document::LoadedModel& drawing) {
  const ViewerState& state = u.state;
  const MeasurementState& m = state.measurement;
  ImDrawList& list = *ImGui::GetWindowDrawList();
  // Built again rather than taken from the input step, because a drag may have panned since then
  // and the rulers would lag behind the drawing.
  const measure::SnapContext context = snap_context(state, mapping_for(state, view.view, drawing));
  const auto unit = measure::display_unit(drawing.units_label, drawing.unit_scale);
  std::optional<MeasurementRuler> live;
  if (m.pending_start && in.hovered && in.pointer) live = ruler_to(state, context, *in.pointer, in);
  for (const MeasurementRuler& ruler : m.rulers) measure::paint_measurement_ruler(list, context.mapping, ruler, unit, false);
  if (live) measure::paint_measurement_ruler(list, context.mapping, *live, unit, true);
  // The marker shows where a click would snap. It is hidden while Shift is held for the second
  // point, but still shown for the first.
  if (in.hovered && in.pointer && (!in.shift || !m.pending_start)) {
    const measure::SnapTarget t = measure::find_snap_target(context, *in.pointer, m.pending_start, true);
    if (t.kind != measure::SnapKind::none) {
      const ScreenPoint at = geometry::world_to_screen_2d(t.point, context.mapping);
      // A snap point that maps to infinity or NaN has no place on screen, so its marker is left
      // out.
      if (std::isfinite(at[0]) && std::isfinite(at[1])) {
        measure::paint_snap_marker(list, t.kind, view.panel_color == BackgroundColor{255, 255, 255}, at[0], at[1]);
      }
    }
  }
}

void paint_drawing(UpdateContext& u, CentralViewFrame& view, const ViewInput& in, const document::LoadedModel& drawing) {
  // Without a frame the vector meshes are skipped, but the rulers below are still painted.
  if (u.frame) {
    const DocumentView& v = u.state.view;
    const view_2d::ScreenRect clip{view.view.min_x, view.view.min_y, view.view.max_x, view.view.max_y};
    gpu_renderer::ImGuiVectorPainter painter(ImGui::GetWindowDrawList(), u.frame->renderer, u.frame->render_state,
                                             clip);
    view_2d::prepare_vector_meshes(painter, drawing, u.state.vector_view,
                                  {.view = view.view, .zoom = v.zoom_factor, .pan_x = v.pan_x, .pan_y = v.pan_y});
  }
  // Added to the draw list after the drawing, so the rulers lie on top of it.
  if (u.state.measure_mode) paint_measurement(u, view, in, drawing);
}

}  // namespace

// Gives null without a model and for 3D scenes. The drawing on display comes before the loaded
// model. The state keeps ownership, so the pointer holds only until one of the two is replaced.
const document::LoadedModel* measured_drawing(const ViewerState& state) {
  if (!state.model || state.model->scene) return nullptr;
  return state.shown_drawing ? state.shown_drawing.get() : state.model.get();
}

void set_measure_mode(ViewerState& state, bool on) {
  state.measure_mode = on;
  // Turning the mode on or off clears everything: rulers, pending start, grabbed end and segment
  // cache. Turning it on while already on therefore starts afresh as well.
  state.measurement = {};
  if (!on) return;
  if (const document::LoadedModel* drawing = measured_drawing(state)) {
    state.measurement.snap_vertices = geometry::collect_snap_geometry(drawing->items);
  }
}

void paint_central_view(UpdateContext& u, CentralViewFrame& view) {
  // Step 1: all remaining space of the panel, sensing clicks and drags.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImVec2 size = ImGui::GetContentRegionAvail();
  // ImGui asserts that an invisible button has a size other than zero, which a collapsed panel
  // could otherwise give it.
  size.x = std::max(size.x, 1.0f);
  size.y = std::max(size.y, 1.0f);
  const bool pressed = ImGui::InvisibleButton(
      "central_view", size, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  view.view = {at.x, at.y, at.x + size.x, at.y + size.y};
  const ViewInput in = read_input(pressed);

  ViewerState& state = u.state;
  const bool scene = shows_scene(state);
  apply_wheel(u, in, view.view);

  // Steps 3 to 5: the measurement of a drawing.
  const document::LoadedModel* drawing = measured_drawing(state);
  // The input step runs with a null drawing too, so that cancelling and letting go still work.
  if (!scene && state.measure_mode) {
    if (drawing) {
      const double s = geometry::world_to_view_scale(view.view, drawing->view_extents, state.view.zoom_factor);
      refresh_segment_cache(state.measurement, *drawing, s);
    }
    apply_measurement_input(u, in, view.view, drawing);
  }
  // Drops the pan left from a closer zoom, so a drawing zoomed back out is centred again. Scenes
  // keep theirs, as they can be panned at any zoom.
  if (!scene && state.view.zoom_factor <= 1.0f) {
    state.view.pan_x = 0.0f;
    state.view.pan_y = 0.0f;
  }

  // Steps 6 and 7.
  apply_drags(u, in, scene);
  if (scene) smooth_and_fly(u, in, view.flight_keys_allowed);

  // Step 8.
  if (!state.model) {
    // Loading comes before an old error, and the placeholder shows only when there is neither.
    if (state.loading_path) {
      run_hook(u.hooks.add_secondary_3d_callback, u);
    } else if (state.error_text) {
      paint_centered_text(view.view, *state.error_text, 16, IM_COL32(235, 110, 100, 255));
    } else {
      paint_centered_text(view.view, placeholder_text, 18, IM_COL32(160, 160, 160, 255));
    }
    return;
  }
  // 120 ms after the last change this asks for a frame in 180 ms. Without that request an idle
  // window might not draw again, and the time would stay set.
  if (state.view_change_time) {
    const auto age = u.now - *state.view_change_time;
    if (age < view_change_window) {
      u.context.request_repaint_after(ms_until(view_change_window - age));
    } else {
      state.view_change_time.reset();
    }
  }
  if (scene) {
    paint_scene(u, view);
  } else if (drawing) {
    paint_drawing(u, view, in, *drawing);
  }
}

}  // namespace korvaine::app
