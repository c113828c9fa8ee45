#include "apps/korvaine/src/app/update/update.h"

#include <SDL2/SDL_scancode.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <stdexcept>

#include "apps/korvaine/src/app/animation_clock/animation_clock.h"
#include "apps/korvaine/src/app/navigation/folder_files.h"
#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/app/navigation/preloading.h"
#include "apps/korvaine/src/app/navigation/worker_results.h"
#include "apps/korvaine/src/app/overlays/status_overlays.h"
#include "apps/korvaine/src/app/update/installed_renderer_3d.h"
#include "apps/korvaine/src/app/update/keys.h"
#include "apps/korvaine/src/app/update/refinement_request.h"
#include "apps/korvaine/src/app/update/requests.h"
#include "libs/base/text.h"
#include "platform/desktop/system_theme.h"
#include "platform/shell/work_area.h"

namespace korvaine::app {

namespace {

using namespace std::chrono_literals;
using Kind = OpenWindow::Kind;

std::uint32_t ms_until(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0u : std::uint32_t(ms);
}

bool shows_3d_scene(const ViewerState& state) { return state.model && state.model->scene; }
bool shows_drawing(const ViewerState& state) { return state.model && !state.model->scene; }

// Steps 4 and 5: true once graphics are ready; until then the start-up screen is the frame.
bool take_graphics_startup(UpdateContext& u, UpdateChannels& channels) {
  WindowState& w = u.window;
  if (channels.graphics_ready) {
    auto received = channels.graphics_ready->try_recv();
    if (received.status == base::RecvStatus::value) {
      u.state.preferences = std::move(*received.value);
      channels.graphics_ready.reset();
      w.graphics_ready = true;
    } else if (received.status == base::RecvStatus::disconnected) {
      channels.graphics_ready.reset();
      w.graphics_failure = "Graphics initialization failed.";
    }
  }
  if (!channels.graphics_ready && !w.graphics_failure) return true;
  // An empty central panel under the card or the failure label.
  if (w.graphics_failure) {
    overlays::show_graphics_failure_status(*w.graphics_failure);
  } else {
    overlays::show_startup_graphics_status("PREPARING GRAPHICS", "Compiling shaders\xE2\x80\xA6");
  }
  u.context.request_repaint_after(16);
  return false;
}

// Step 17: the desktop's theme while a drawing or nothing is shown, dark under a 3D scene.
void apply_theme(UpdateContext& u) {
  const bool follow = !shows_3d_scene(u.state);
  if (u.window.style_follows_system == follow) return;
  u.window.style_follows_system = follow;
  const bool dark = !follow || desktop::system_prefers_dark();
  if (dark) {
    ImGui::StyleColorsDark();
  } else {
    ImGui::StyleColorsLight();
  }
  // Light frames are as white as the windows and popups they sit in: an outline keeps check
  // boxes, fields and combo boxes visible.
  ImGui::GetStyle().FrameBorderSize = dark ? 0.0f : 1.0f;
}

struct KeyState {
  bool keyboard_free = false;
  bool blocked = false;
};

KeyState key_state(const UpdateContext& u) {
  const WindowState& w = u.window;
  return {.keyboard_free = !ImGui::GetIO().WantCaptureKeyboard || w.open_window.is(Kind::layers) || w.cad_panel_open,
          .blocked = w.trash_prompt.has_value() || !(w.open_window.none() || w.open_window.is(Kind::layers))};
}

bool no_modifiers(const shell::HeldModifiers& m) { return !m.alt && !m.ctrl && !m.shift && !m.super; }

// The level of the lowest popup above the topmost modal dialog (a menu of the menu bar, a
// drop-down list, a context menu); none when no such popup is open. The toolkit itself closes
// none of them on Escape.
std::optional<int> open_popup_level() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  int level = g.OpenPopupStack.Size;
  while (level > 0) {
    const ImGuiWindow* window = g.OpenPopupStack[level - 1].Window;
    if (window && (window->Flags & ImGuiWindowFlags_Modal)) break;
    --level;
  }
  if (level == g.OpenPopupStack.Size) return std::nullopt;
  return level;
}

// Step 18; false when Escape closed the window and the frame ends.
bool handle_keys(UpdateContext& u) {
  shell::Frame& frame = *u.frame;
  ViewerState& state = u.state;
  WindowState& w = u.window;
  const auto& keys = frame.key_presses;
  const KeyState k = key_state(u);
  if (k.keyboard_free && key_pressed(keys, SDL_SCANCODE_ESCAPE)) {
    const std::optional<int> popup = open_popup_level();
    const EscapeOutcome out = escape_outcome({.popup_open = popup.has_value(),
                                              .default_material_window_open = w.default_material_window_open,
                                              .window_open = !w.open_window.none(),
                                              .cad_panel_open = w.cad_panel_open,
                                              .cad_scene_slot_filled = state.cad_scene_slot.has_value(),
                                              .trash_prompt_open = w.trash_prompt.has_value(),
                                              .rendering_panel_open = w.rendering_panel_open,
                                              .measure_mode = state.measure_mode,
                                              .has_rulers = has_rulers(state.measurement),
                                              .blocked = k.blocked});
    switch (out.action) {
      case EscapeAction::close_popup: ImGui::ClosePopupToLevel(*popup, true); break;
      case EscapeAction::close_default_material_window: w.default_material_window_open = false; break;
      case EscapeAction::close_window: w.open_window = {}; break;
      case EscapeAction::close_cad_panel: w.cad_panel_open = false; break;
      case EscapeAction::close_rendering_panel: w.rendering_panel_open = false; break;
      case EscapeAction::none: break;
    }
    if (out.clear_rulers) clear_rulers(state.measurement);
    if (out.close_application_window) {
      u.context.close();
      return false;
    }
  }
  const bool plain = no_modifiers(frame.modifiers);
  if (plain && k.keyboard_free && !k.blocked && w.open_window.none() && !w.cad_panel_open &&
      key_pressed(keys, SDL_SCANCODE_SPACE)) {
    toggle_animation_playback(state, u.now);
  }
  if (advance_animation_clock(state, u.now)) u.context.request_repaint_after(16);
  if (k.keyboard_free && !k.blocked && shows_3d_scene(state)) {
    const int code = digit_shortcut_code(keys, frame.modifiers);
    const SceneShortcutLimits limits{
        .has_surfaces = state.atlases && state.atlases->has_geometry,
        .has_textures = state.atlases && state.atlases->has_textures,
        .path_tracing_possible = u.hooks.path_tracing_possible && u.hooks.path_tracing_possible(u)};
    if (code >= 0 && apply_digit_shortcut(code, state, limits)) forget_custom_environment(state);
  }
  if (k.blocked) return true;
  if (frame.primary_double_clicks > 0 && w.view_hovered && !state.measure_mode) {
    u.state.fullscreen = !u.state.fullscreen;
    u.context.set_fullscreen(u.state.fullscreen);
  }
  if (!frame.dropped_files.empty()) open_path(state, frame.dropped_files.front());
  if (k.keyboard_free && !w.cad_panel_open && !w.open_window.is(Kind::layers)) {
    const bool back = key_pressed(keys, SDL_SCANCODE_LEFT) || key_pressed(keys, SDL_SCANCODE_UP);
    const bool forward = key_pressed(keys, SDL_SCANCODE_RIGHT) || key_pressed(keys, SDL_SCANCODE_DOWN);
    if (back) folder_step(state, -1, u.now);
    if (forward) folder_step(state, 1, u.now);
  }
  if (k.keyboard_free && key_pressed(keys, SDL_SCANCODE_DELETE)) open_trash_prompt(state, w);
  return true;
}

// The window title, sent when it changes.
void send_title(UpdateContext& u) {
  const ViewerState& state = u.state;
  const std::string title = window_title(state.model ? state.current_path : std::nullopt, state.loading_path);
  if (u.window.last_title != title) {
    u.context.set_title(title);
    u.window.last_title = title;
  }
}

// Step 19.
void send_title_and_menu_state(UpdateContext& u, UpdateChannels& channels) {
  const ViewerState& state = u.state;
  send_title(u);
  const instance::MenuState menu = menu_state_for(state, u.window);
  auto sent = channels.menu_state.send_if_changed(menu);
  if (sent) {
    u.window.last_menu_state = menu;
  } else {
    // Tried again on a later frame, which is asked for since nothing else may wake the loop.
    u.context.request_repaint_after(250);
  }
}

// Step 23.
void show_status_overlays(UpdateContext& u, const CentralViewFrame& view) {
  if (view.path_tracing_status) {
    overlays::show_path_tracing_preparation_status("STARTING PATH TRACING", *view.path_tracing_status);
    u.context.request_repaint_after(16);
  } else if (view.model_preparing) {
    overlays::show_gpu_scene_preparing_status(
        "PREPARING MODEL",
        view.model_shaders_compiling ? "Compiling model shaders\xE2\x80\xA6" : "Preparing model graphics\xE2\x80\xA6",
        view.model_shaders_compiling);
  }
  const ViewerState& state = u.state;
  if (state.loading_path) {
    const std::string name = base::utf8_lossy(state.loading_path->filename().native());
    if (state.load_progress) {
      const double v = state.load_progress->counter() / 1000.0;
      overlays::show_file_loading_status("OPENING MODEL", name, overlays::load_stage(*state.loading_path, v));
    } else {
      overlays::show_file_loading_status("OPENING FILE", name, std::nullopt);
    }
    u.context.request_repaint_after(16);
  }
}

// Steps 24 and 25: the bars over the view.
void show_view_bars(UpdateContext& u, const CentralViewFrame& view, const loader::SharedGuiContext& gui) {
  const ImGuiIO& io = ImGui::GetIO();
  if (shows_drawing(u.state) && u.frame->pointer_in_window && ImGui::IsMousePosValid(&io.MousePos) &&
      io.MousePos.y <= view.view.min_y + 80) {
    const bool white = view.panel_color == BackgroundColor{255, 255, 255};
    overlays::show_tools_2d_bar(white, view.view.min_y, [&] { run_hook(u.hooks.tools_2d_bar_contents, u); });
  }
  if (shows_3d_scene(u.state)) {
    run_hook(u.hooks.path_tracing_fallback, u);
    ImVec2 last{u.window.display_bar_width, u.window.display_bar_height};
    const bool changed = overlays::show_display_mode_3d_bar(
        view.view.min_y, view.view.max_x - view.view.min_x, last,
        [&](float) { run_hook(u.hooks.display_mode_3d_bar_contents, u); });
    u.window.display_bar_width = last.x;
    u.window.display_bar_height = last.y;
    if (changed) u.context.request_repaint();
    if (std::exchange(u.window.show_2d_view_requested, false)) {
      // A thread that cannot start is an application error.
      if (auto started = start_2d_view(u.state, gui); !started) throw std::runtime_error(started.error());
    }
  }
}

// Step 28: the refinement of the shown drawing for this view, and the neighbours of the shown
// file prepared ahead for it.
void request_refinement_and_preloads(UpdateContext& u, const CentralViewFrame& view,
                                     const loader::SharedGuiContext& gui) {
  request_refinement(u.state, view.view, gui);
  if (!gui) return;
  const bool drawings_only = u.state.preferences.shading_mode_3d == ShadingMode3d::simple;
  request_preloads(u.state, drawings_only, gui, view.view);
}

// Step 29.
void show_notices(UpdateContext& u) {
  WindowState& w = u.window;
  if (w.export_feedback && w.export_feedback_time) {
    const overlays::NoticeFrame f = overlays::export_feedback_frame(u.now, *w.export_feedback_time);
    if (f.expired) {
      w.export_feedback.reset();
      w.export_feedback_time.reset();
    } else {
      overlays::show_image_export_feedback(*w.export_feedback);
      u.context.request_repaint_after(ms_until(*f.repaint_after));
    }
  }
  ViewerState& state = u.state;
  if (state.wrap_notice_time) {
    const overlays::NoticeFrame f = overlays::wrap_notice_frame(u.now, *state.wrap_notice_time);
    if (f.expired) {
      state.wrap_notice_time.reset();
    } else {
      overlays::show_folder_wrap_notice(overlays::wrap_notice_text(std::uint8_t(state.wrap_kind)));
      u.context.request_repaint_after(ms_until(*f.repaint_after));
    }
  }
}

// Step 33.
void update_cursor(UpdateContext& u) {
  WindowState& w = u.window;
  if (w.trash_prompt || !w.open_window.none() || !u.state.fullscreen) {
    w.pointer_idle_since = u.now;
    if (w.trash_prompt || !w.open_window.none()) u.context.set_cursor(shell::Cursor::standard);
    return;
  }
  const ImGuiIO& io = ImGui::GetIO();
  const bool over_panel = io.WantCaptureMouse && !w.view_hovered;
  const bool near_top_of_drawing = shows_drawing(u.state) && ImGui::IsMousePosValid(&io.MousePos) &&
                                   io.MousePos.y <= ImGui::GetMainViewport()->Pos.y + 110;
  if (near_top_of_drawing || over_panel) {
    w.pointer_idle_since = u.now;
    u.context.set_cursor(shell::Cursor::standard);
    return;
  }
  if (u.frame->pointer_moved) w.pointer_idle_since = u.now;
  const auto idle = u.now - w.pointer_idle_since;
  if (idle >= 500ms) {
    u.context.set_cursor(shell::Cursor::hidden);
  } else {
    u.context.set_cursor(shell::Cursor::standard);
    u.context.request_repaint_after(ms_until(500ms - idle));
  }
}

// Step 34.
void release_3d_targets(UpdateContext& u) {
  WindowState& w = u.window;
  if (shows_3d_scene(u.state)) {
    w.targets_3d_in_use = true;
    return;
  }
  if (u.state.loading_path && w.targets_3d_in_use) return;
  if (w.targets_3d_in_use) {
    run_hook(u.hooks.release_3d_gpu_targets, u);
    w.targets_3d_in_use = false;
  }
}

// The window's central panel, filled with the viewer background.
void central_panel(UpdateContext& u, CentralViewFrame& view) {
  // What the menu bar and the top toolbar, begun before it in this frame, leave: the view has
  // its final size in the first frame of a bar too, so a document fitted to it does not move
  // in the next.
  const shell::WorkArea area = shell::current_work_area();
  ImGui::SetNextWindowPos(area.pos);
  ImGui::SetNextWindowSize(area.size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(view.panel_color.r, view.panel_color.g, view.panel_color.b, 255));
  ImGui::Begin("central_panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  // Behind every other window, whichever was created first: the tool bars float over the view.
  ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
  paint_central_view(u, view);
  u.window.view_hovered = ImGui::IsItemHovered();
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

}  // namespace

instance::MenuState menu_state_for(const ViewerState& state, const WindowState& window) {
  instance::MenuState menu{
      .available = !window.trash_prompt && window.open_window.none() && !window.default_material_window_open,
      .document = state.model != nullptr,
      .files = state.folder_files.size(),
      .fullscreen = state.fullscreen};
  // The menu travels as JSON: a path that is not UTF-8 cannot be listed.
  for (const std::filesystem::path& path : state.preferences.recent_files) {
    if (base::is_valid_utf8(path.native())) menu.recent_files.push_back(path.native());
  }
  return menu;
}

std::array<float, 4> app_clear_color(const UpdateContext& u, bool half_float_target) {
  const BackgroundColor color =
      viewer_background_color(u.state.model.get(), u.state.preferences, u.state.lighting_scene);
  return viewer_clear_color(color, half_float_target, u.window.output_brightness_scale);
}

bool watch_bloom(BloomWatch& bloom) {
  if (bloom.watching == BloomWatch::not_watching) return false;
  if (bloom.status->load(std::memory_order_acquire) != BloomWatch::unavailable) return true;
  bloom.watching = BloomWatch::not_watching;
  bloom.status->store(0, std::memory_order_release);
  return false;
}

void drop_stale_export(const ViewerState& state, WindowState& window) {
  if (!window.pending_export) return;
  if (!state.current_path || !same_file_path(window.pending_export->source, *state.current_path)) {
    window.pending_export.reset();
  }
}

void app_idle(UpdateContext& u, UpdateChannels& channels) {
  if (!u.window.graphics_ready || !channels.requests) return;
  drain_requests(*channels.requests, u, channels.record_request);
}

bool view_settled(const ViewerState& state, const CentralViewFrame& view) {
  return !state.loading_path && !state.startup_load && !view.model_preparing &&
         !view.path_tracing_status;
}

void app_update(UpdateContext& u, UpdateChannels& channels) {
  ViewerState& state = u.state;
  WindowState& w = u.window;
  u.context.set_cursor(shell::Cursor::standard);

  // Steps 1 to 5: before graphics are ready every frame is the start-up screen.
  if (state.display_mode != DisplayMode3d::path_tracing || (!shows_3d_scene(state) && !state.loading_path)) {
    run_hook(u.hooks.release_path_tracing_scene, u);
  }
  take_drawing_loader_result(state);
  if (!w.open_window.is(Kind::about) && w.about_targets_held) {
    run_hook(u.hooks.release_about_gpu_targets, u);
    w.about_targets_held = false;
  }
  // The start-up file's load runs while graphics start: its name is in the title at once.
  send_title(u);
  if (!take_graphics_startup(u, channels)) return;

  // Steps 6 to 16: worker results and requests.
  if (watch_bloom(w.bloom)) u.context.request_repaint_after(16);
  take_startup_load(state);
  take_startup_folder_scan(state);
  if (channels.requests) drain_requests(*channels.requests, u, channels.record_request);
  take_loader_results(state);
  drop_stale_export(state, w);
  poll_preloader_results(state);
  if (state.display_mode == DisplayMode3d::path_tracing) {
    run_hook(u.hooks.start_path_tracing_preload, u);
  } else if (u.frame) {
    run_hook(u.hooks.start_gpu_preload, u);
  }
  take_animation_results(state);
  take_refinement_results(state);
  run_hook(u.hooks.export_stages, u);

  // Steps 17 to 19.
  apply_theme(u);
  if (!handle_keys(u)) return;
  run_hook(u.hooks.cad_keys, u);
  send_title_and_menu_state(u, channels);

  // Steps 20 to 22.
  if (!u.state.fullscreen && u.hooks.toolbar) {
    // Padded like a menu bar: the row of frame-high controls fits the panel's height.
    const float height = ImGui::GetFrameHeightWithSpacing();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                        {ImGui::GetStyle().WindowPadding.x, (height - ImGui::GetFrameHeight()) / 2});
    if (ImGui::BeginViewportSideBar("toolbar", ImGui::GetMainViewport(), ImGuiDir_Up, height,
                                    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings)) {
      u.hooks.toolbar(u);
    }
    ImGui::End();
    ImGui::PopStyleVar();
  }
  if (w.default_material_window_open) run_hook(u.hooks.default_material_window, u);
  CentralViewFrame view;
  view.panel_color = viewer_background_color(state.model.get(), u.state.preferences, state.lighting_scene);
  view.flight_keys_allowed = key_state(u).keyboard_free;
  std::optional<InstalledRenderer3d> renderer_3d;
  if (u.frame && state.atlases && InstalledRenderer3d::installed(u.frame->render_state)) {
    view.renderer = &renderer_3d.emplace(u.frame->render_state, *state.atlases, state.display_mode);
  }
  central_panel(u, view);
  w.central_view = view.view;

  // Steps 23 to 34.
  show_status_overlays(u, view);
  if (channels.first_view_drawn && !channels.first_view_told && view_settled(state, view)) {
    (void)channels.first_view_drawn->send(true);
    channels.first_view_told = true;
  }
  show_view_bars(u, view, channels.gui);
  if (w.cad_panel_open) run_hook(u.hooks.cad_panel, u);
  if (w.rendering_panel_open) run_hook(u.hooks.rendering_panel, u);
  request_refinement_and_preloads(u, view, channels.gui);
  show_notices(u);
  if (w.trash_prompt) run_hook(u.hooks.trash_confirmation, u);
  run_hook(u.hooks.windows, u);
  run_hook(u.hooks.export_dialog, u);
  update_cursor(u);
  release_3d_targets(u);
}

}  // namespace korvaine::app
