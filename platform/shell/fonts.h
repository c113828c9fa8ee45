// The UI fonts: a sans-serif face from the system's font packages, rasterised by ImGui at the
// display scale with the glyphs the interface uses beyond Latin-1 (arrows ◀ ▶ →, ellipsis,
// degree sign): the default face at 15 points with its bold and italic (DejaVu Sans Oblique)
// companions for strong and emphasised body text; regular faces (DejaVu Sans) at 11, 12, 13, 16
// and 18 points and bold ones (DejaVu Sans Bold) at 11, 13, 16, 18 and 28 points for the
// overlays, bars and window titles; and a 7-point monospace face (DejaVu Sans Mono) for the
// letters inside tool-bar icons. GUI thread only.
#pragma once

#include <cstdint>

#include <imgui.h>

#include <string>

#include "libs/base/result.h"

namespace korvaine::shell {

inline constexpr float kUiFontSizePt = 15.0f;

// The first installed face of the candidates (DejaVu Sans, Noto Sans), or an error naming them.
base::Result<std::string> find_ui_font_file();

// Adds the UI fonts to `atlas` (the default face first, so it is ImGui's default) at their
// sizes × pixels_per_point pixels and returns the default font; the caller sets
// io.FontGlobalScale = 1 / pixels_per_point so layout stays in points. A missing bold face
// falls back to the regular one.
base::Result<ImFont*> load_ui_font(ImFontAtlas& atlas, float pixels_per_point);

enum class UiFontWeight : std::uint8_t { regular, bold };

enum class UiBodyStyle : std::uint8_t { strong, italic };

// The body-size (15 point) companion face of that style; the default font when it is not
// installed or before the fonts are loaded. Valid until the atlas is cleared.
ImFont* ui_body_font(UiBodyStyle style);

// The loaded face of that weight nearest to `size_pt` (regular 11, 12, 13, 16 or 18; bold 11, 13,
// 16, 18 or 28; the smaller size on a tie), or the default font when only that one could be
// loaded. Valid until the atlas is cleared (after load_ui_font).
ImFont* ui_font(UiFontWeight weight, float size_pt);

inline constexpr float kUiMonoFontSizePt = 7.0f;

// The 7-point monospace face (DejaVu Sans Mono, else Noto Sans Mono); the default font when
// neither is installed or before the fonts are loaded. Valid until the atlas is cleared.
ImFont* ui_mono_font();

// Forgets the loaded faces before their atlas is destroyed: ui_font, ui_body_font and
// ui_mono_font return null until the next load_ui_font.
void release_ui_fonts();

// The glyph ranges the UI font covers (zero-terminated pairs).
const ImWchar* ui_glyph_ranges();

}  // namespace korvaine::shell
