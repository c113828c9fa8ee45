// The viewer background colour (the central panel's fill, the window's clear colour, and what
// 2D and 3D exports are composited over) and the exit hook that frees the large scene data off
// the GUI thread. GUI thread only.
#pragma once

#include <array>
#include <cstdint>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/document/document.h"

namespace korvaine::app {

struct BackgroundColor {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const BackgroundColor&) const = default;
};

inline constexpr BackgroundColor default_viewer_background{24, 26, 29};

// The background of one lighting scene.
BackgroundColor lighting_scene_background(LightingScene3d scene);

// By the displayed document: none gives (24, 26, 29); a 3D scene its lighting scene's colour; a
// 2D drawing white or (24, 26, 29) by `white_background_svg` (SVG and SVGZ) or
// `white_background_cad` (every other drawing), or the drawing's own background hint when the
// setting is unset. A failed model counts as none.
BackgroundColor viewer_background_color(const document::LoadedModel* displayed,
                                        const Preferences& preferences, LightingScene3d lighting_scene);

// The clear colour: the bytes over 255; on a half-float (HDR) target the colour channels are
// decoded from sRGB to linear light and scaled by `brightness_scale`. Alpha is 1.
std::array<float, 4> viewer_clear_color(BackgroundColor color, bool half_float_target,
                                        float brightness_scale);

// The exit hook: moves the displayed model and every cached document out of the state and,
// when any of them holds a 3D scene, drops them on the detached thread
// "korvaine-scene-cleanup" (on the calling thread when it cannot start). Returns whether the
// thread started; nothing to drop starts none.
bool scene_cleanup_worker(ViewerState& state);

}  // namespace korvaine::app
