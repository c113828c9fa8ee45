// The UI font: a sans-serif face from the system's font packages, rasterised by ImGui at the
// display scale with the glyphs the interface uses beyond Latin-1 (arrows ◀ ▶ →, ellipsis).
#pragma once

#include <imgui.h>

#include <string>

#include "libs/base/result.h"

namespace korvaine::shell {

inline constexpr float kUiFontSizePt = 15.0f;

// The first installed face of the candidates (DejaVu Sans, Noto Sans), or an error naming them.
base::Result<std::string> find_ui_font_file();

// Adds the UI font to `atlas` at kUiFontSizePt × pixels_per_point pixels and returns the font;
// the caller sets io.FontGlobalScale = 1 / pixels_per_point so layout stays in points.
base::Result<ImFont*> load_ui_font(ImFontAtlas& atlas, float pixels_per_point);

// The glyph ranges the UI font covers (zero-terminated pairs).
const ImWchar* ui_glyph_ranges();

}  // namespace korvaine::shell
