#include "platform/shell/fonts.h"

#include <sys/stat.h>

namespace korvaine::shell {

namespace {

// Debian's fonts-dejavu-core and fonts-noto-core.
constexpr const char* kCandidates[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
};

}  // namespace

const ImWchar* ui_glyph_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x00FF,  // Basic Latin, Latin-1
      0x2026, 0x2026,  // …
      0x2190, 0x2193,  // ← ↑ → ↓
      0x25B2, 0x25C0,  // ▲ ▶ ▼ ◀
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
  if (!path) return std::move(path).take_error();
  ImFontConfig config;
  config.OversampleH = 2;
  config.OversampleV = 1;
  ImFont* font = atlas.AddFontFromFileTTF(path->c_str(), kUiFontSizePt * pixels_per_point, &config,
                                          ui_glyph_ranges());
  if (!font) return base::make_error("The UI font \"" + *path + "\" could not be read");
  return font;
}

}  // namespace korvaine::shell
