/*
 * Turns key presses into display settings, rulers and the window title into plain values, and an
 * Escape press into a decision. digit_shortcut_code picks a code from the frame's presses and
 * apply_digit_shortcut carries that code out on the viewer state. escape_outcome changes nothing
 * itself: it works on a snapshot of flags, and the caller acts on the outcome.
 */
#include "apps/korvaine/src/app/update/keys.h"

#include <SDL2/SDL_scancode.h>

#include <algorithm>

#include "libs/base/text.h"

namespace korvaine::app {

namespace {

struct DigitKey {
  SDL_Scancode top_row;
  SDL_Scancode keypad;
  int code;
};

// In the order the keys are tested.
constexpr DigitKey digit_keys[] = {
    {SDL_SCANCODE_1, SDL_SCANCODE_KP_1, 0}, {SDL_SCANCODE_2, SDL_SCANCODE_KP_2, 1},
    {SDL_SCANCODE_3, SDL_SCANCODE_KP_3, 2}, {SDL_SCANCODE_4, SDL_SCANCODE_KP_4, 3},
    {SDL_SCANCODE_5, SDL_SCANCODE_KP_5, 4}, {SDL_SCANCODE_6, SDL_SCANCODE_KP_6, 5},
    {SDL_SCANCODE_7, SDL_SCANCODE_KP_7, 6}, {SDL_SCANCODE_9, SDL_SCANCODE_KP_9, 7},
    {SDL_SCANCODE_0, SDL_SCANCODE_KP_0, 8},
};

}  // namespace

bool key_pressed(const std::vector<shell::KeyPress>& presses, int32_t scancode) {
  return std::any_of(presses.begin(), presses.end(),
                     [&](const shell::KeyPress& p) { return p.scancode == scancode; });
}

int digit_shortcut_code(const std::vector<shell::KeyPress>& presses, const shell::HeldModifiers& held) {
  // Modifiers are tested twice, here as the held state and below as stored with each press, so a
  // digit typed with Ctrl is skipped even if Ctrl is no longer held.
  if (held.alt || held.ctrl || held.shift || held.super) return -1;
  // The table is the outer loop, so its order decides and not the order of typing: 5 followed by 2
  // in one frame returns 1, the code of key 2.
  for (const DigitKey& key : digit_keys) {
    for (const shell::KeyPress& p : presses) {
      if (p.alt || p.ctrl || p.shift || p.super) continue;
      if (p.scancode == key.top_row || p.scancode == key.keypad) return key.code;
    }
  }
  return -1;
}

bool apply_digit_shortcut(int code, ViewerState& state, const SceneShortcutLimits& limits) {
  using gpu_3d_renderer::Projection3d;
  // A refused mode leaves both fields as they were, so code 3 on a scene without textures does
  // nothing.
  const auto choose = [&](DisplayMode3d mode, bool allowed) {
    if (!allowed) return;
    state.display_mode = mode;
    state.chosen_display_mode = mode;
  };
  // Must equal the number of lighting scenes, numbered from 0 without gaps, because the wrapped
  // number is cast straight back to the enum.
  constexpr int scene_count = 11;
  const int scene = int(state.lighting_scene);
  switch (code) {
    case 0: choose(DisplayMode3d::wireframe, true); break;
    case 1: choose(DisplayMode3d::shaded_wire, limits.has_surfaces); break;
    case 2: choose(DisplayMode3d::shaded_fill, limits.has_surfaces); break;
    case 3: choose(DisplayMode3d::textured_fill, limits.has_surfaces && limits.has_textures); break;
    case 4: choose(DisplayMode3d::path_tracing, limits.has_surfaces && limits.path_tracing_possible); break;
    case 5:
      state.projection =
          state.projection == Projection3d::perspective ? Projection3d::orthographic : Projection3d::perspective;
      break;
    case 6:
      state.drag_mode_3d =
          state.drag_mode_3d == DragMode3d::orbit_view ? DragMode3d::rotate_model : DragMode3d::orbit_view;
      break;
    // Adding 10 instead of subtracting 1 keeps the left side of % from going negative: scene 0
    // gives 10 % 11 = 10, whereas -1 % 11 would stay -1.
    case 7: state.lighting_scene = LightingScene3d((scene + scene_count - 1) % scene_count); return true;
    case 8: state.lighting_scene = LightingScene3d((scene + 1) % scene_count); return true;
    default: break;
  }
  return false;
}

bool has_rulers(const MeasurementState& measurement) {
  return measurement.pending_start.has_value() || !measurement.rulers.empty();
}

void clear_rulers(MeasurementState& measurement) {
  // The ruler in progress goes together with the completed ones, so has_rulers is false
  // afterwards.
  measurement.rulers.clear();
  measurement.pending_start.reset();
  measurement.start_edge.reset();
  measurement.grabbed_end.reset();
}

EscapeOutcome escape_outcome(const EscapeInputs& in) {
  EscapeOutcome out;
  if (in.popup_open) {
    out.action = EscapeAction::close_popup;
  } else if (in.default_material_window_open) {
    out.action = EscapeAction::close_default_material_window;
  } else if (in.window_open) {
    out.action = EscapeAction::close_window;
  } else if (in.cad_panel_open && in.cad_scene_slot_filled) {
    out.action = EscapeAction::close_cad_panel;
  } else if (!in.trash_prompt_open && in.rendering_panel_open) {
    out.action = EscapeAction::close_rendering_panel;
  }
  // Clearing the rulers can accompany another action: closing the CAD panel, the Rendering panel
  // or the default-material window in measure mode also drops them with the same press.
  out.clear_rulers = in.measure_mode && in.has_rulers && out.action != EscapeAction::close_window &&
                     out.action != EscapeAction::close_popup;
  // The CAD panel is tested again because one with an unfilled scene slot yields no action above,
  // yet must still keep the application window open.
  out.close_application_window =
      out.action == EscapeAction::none && !out.clear_rulers && !in.cad_panel_open && !in.blocked;
  return out;
}

std::string window_title(const std::optional<std::filesystem::path>& displayed,
                         const std::optional<std::filesystem::path>& loading) {
  // The displayed file takes precedence, so the title keeps its name while another one loads.
  const std::optional<std::filesystem::path>& path = displayed ? displayed : loading;
  if (!path) return "Korvaine";
  return base::utf8_lossy(path->filename().native()) + " \xE2\x80\x94 Korvaine";
}

}  // namespace korvaine::app
