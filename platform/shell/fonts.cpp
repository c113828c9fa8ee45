/*
 * Finds installed TrueType fonts at fixed Debian paths and loads them into an ImGui atlas at the
 * scale of the display, then hands out the face that suits a weight, size or style. load_ui_font
 * fills the file-level pointers that the getters read, so it has to run first; until then, and
 * after release_ui_fonts, the getters return null. Only the UI font is required: a missing bold,
 * italic or monospaced file leads to a fallback face. The pointers refer to fonts the atlas owns,
 * and nothing here locks them.
 */
#include "platform/shell/fonts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace korvaine::shell {

namespace {

// Debian's fonts-dejavu-core and fonts-noto-core.
constexpr const char* kCandidates[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
};

constexpr const char* kBoldCandidates[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf",
};

// Debian's fonts-dejavu-extra and fonts-noto-core.
constexpr const char* kItalicCandidates[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Italic.ttf",
};

// Debian's fonts-dejavu-core and fonts-noto-core.
constexpr const char* kMonoCandidates[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf",
};

// The sized faces, one row per (weight, size); the atlas holds only these.
struct SizedFace {
  UiFontWeight weight;
  float size_pt;
};
// Row i describes sized_fonts[i], and both the array size and the load loop follow this table.
// Keep sizes ascending within a weight, since ui_font settles ties by row order.
constexpr SizedFace kSizedFaces[] = {
    {UiFontWeight::regular, 11.0f}, {UiFontWeight::regular, 12.0f}, {UiFontWeight::regular, 13.0f},
    {UiFontWeight::regular, 16.0f}, {UiFontWeight::regular, 18.0f}, {UiFontWeight::bold, 11.0f},
    {UiFontWeight::bold, 13.0f},    {UiFontWeight::bold, 16.0f},    {UiFontWeight::bold, 18.0f},
    {UiFontWeight::bold, 28.0f},
};

// The faces of the current atlas, by row of kSizedFaces; null until loaded.
ImFont* sized_fonts[std::size(kSizedFaces)] = {};
ImFont* default_font = nullptr;
ImFont* body_fonts[2] = {};  // strong, italic
ImFont* mono_font = nullptr;

// Returns the first candidate that exists, so array order is preference. stat follows symbolic
// links, so a link to a regular file counts. Null tells the loader to do without that face.
const char* first_regular_file(const char* const* candidates, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    struct stat info;
    if (stat(candidates[i], &info) == 0 && S_ISREG(info.st_mode)) return candidates[i];
  }
  return nullptr;
}

}  // namespace

ImFont* ui_font(UiFontWeight weight, float size_pt) {
  ImFont* best = nullptr;
  float best_distance = 0.0f;
  for (std::size_t i = 0; i < std::size(kSizedFaces); ++i) {
    if (kSizedFaces[i].weight != weight || !sized_fonts[i]) continue;
    // Rows go up in size, so a tie keeps the smaller face.
    const float distance = std::abs(kSizedFaces[i].size_pt - size_pt);
    if (!best || distance < best_distance) {
      best = sized_fonts[i];
      best_distance = distance;
    }
  }
  return best ? best : default_font;
}

ImFont* ui_mono_font() { return mono_font ? mono_font : default_font; }

// Only forgets the pointers; the atlas still owns the fonts. Once it destroys them, this keeps the
// getters from returning dangling pointers.
void release_ui_fonts() {
  std::fill(std::begin(sized_fonts), std::end(sized_fonts), nullptr);
  std::fill(std::begin(body_fonts), std::end(body_fonts), nullptr);
  default_font = nullptr;
  mono_font = nullptr;
}

ImFont* ui_body_font(UiBodyStyle style) {
  ImFont* font = body_fonts[style == UiBodyStyle::italic ? 1 : 0];
  return font ? font : default_font;
}

const ImWchar* ui_glyph_ranges() {
  // Inclusive first and last pairs ended by a zero. Static because ImGui keeps the pointer, not a
  // copy, and reads it when the atlas is built.
  static const ImWchar ranges[] = {
      0x0020, 0x00FF,  // Basic Latin, Latin-1 (° included)
      0x2013, 0x2014,  // – —
      0x2018, 0x201D,  // ‘ ’ ‚ ‛ “ ”
      0x2026, 0x2026,  // …
      0x2190, 0x2193,  // ← ↑ → ↓
      0x2212, 0x2212,  // − (minus)
      0x25B2, 0x25C0,  // ▲ ▶ ▼ ◀
      0xFFFD, 0xFFFD,  // replacement character
      0,
  };
  return ranges;
}

base::Result<std::string> find_ui_font_file() {
  for (const char* path : kCandidates) {
    struct stat info;
    if (stat(path, &info) == 0 && S_ISREG(info.st_mode)) return std::string(path);
  }
  return base::make_error(
      "No UI font is installed: install fonts-dejavu-core (DejaVu Sans) or fonts-noto-core");
}

base::Result<ImFont*> load_ui_font(ImFontAtlas& atlas, float pixels_per_point) {
  auto path = find_ui_font_file();
  // This early return leaves the pointers as they were; a failure after the reset below leaves
  // them null.
  if (!path) return std::move(path).take_error();
  ImFontConfig config;
  config.OversampleH = 2;
  config.OversampleV = 1;
  std::fill(std::begin(sized_fonts), std::end(sized_fonts), nullptr);
  default_font = nullptr;
  std::fill(std::begin(body_fonts), std::end(body_fonts), nullptr);
  mono_font = nullptr;
  ImFont* font = atlas.AddFontFromFileTTF(path->c_str(), kUiFontSizePt * pixels_per_point, &config,
                                          ui_glyph_ranges());
  if (!font) return base::make_error("The UI font \"" + *path + "\" could not be read");
  default_font = font;
  // Each style is looked up independently, so a Noto bold may accompany a DejaVu regular.
  const char* bold = first_regular_file(kBoldCandidates, std::size(kBoldCandidates));
  const char* italic = first_regular_file(kItalicCandidates, std::size(kItalicCandidates));
  const char* mono = first_regular_file(kMonoCandidates, std::size(kMonoCandidates));
  const float body_px = kUiFontSizePt * pixels_per_point;
  if (bold) body_fonts[0] = atlas.AddFontFromFileTTF(bold, body_px, &config, ui_glyph_ranges());
  if (italic) body_fonts[1] = atlas.AddFontFromFileTTF(italic, body_px, &config, ui_glyph_ranges());
  for (std::size_t i = 0; i < std::size(kSizedFaces); ++i) {
    // Callers ask in points, but glyphs are rasterised in pixels: 13 pt at 2 pixels per point
    // loads at 26.
    const float px = kSizedFaces[i].size_pt * pixels_per_point;
    // Without a bold file the bold rows load the regular one, so a bold request still gets its
    // nearest size.
    const char* file = kSizedFaces[i].weight == UiFontWeight::bold && bold ? bold : path->c_str();
    sized_fonts[i] = atlas.AddFontFromFileTTF(file, px, &config, ui_glyph_ranges());
  }
  // Only Basic Latin: the face draws single letters and digits inside icons.
  static const ImWchar mono_ranges[] = {0x0020, 0x007E, 0};
  if (mono) mono_font = atlas.AddFontFromFileTTF(mono, kUiMonoFontSizePt * pixels_per_point, &config, mono_ranges);
  return font;
}

}  // namespace korvaine::shell
