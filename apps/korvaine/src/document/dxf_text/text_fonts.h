// Font files of drawing text and the face each run of text gets. The folders come from the
// user's fontconfig configuration (its font directories, each walked with its sub-folders);
// one file is found there by name (with an alias table, a case-insensitive scan, and the
// metric-compatible Debian face of a common Windows font when neither the name nor its alias
// exists anywhere). `TextFonts` holds one conversion's fallback faces, the files of MTEXT
// font families and text styles, and the styles' width factors.
//
// Nothing here reports an error: a file that is missing, unreadable, not a regular file, over
// 64 MiB or not a font is simply not there. Everything is owned by one conversion and used on
// its thread, but for the system's fallback fonts, found once per process; the font bytes are
// shared and immutable.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/dxf_text/font_faces.h"

namespace korvaine::document {

// Font files larger than this are skipped as unreadable.
inline constexpr std::uint64_t font_file_limit_bytes = 64ull << 20;

// One folder of the search, with the names of its entries as listed when the list was made.
struct FontFolder {
  std::filesystem::path path;
  std::vector<std::string> entry_names;
};
using FontFolders = std::vector<FontFolder>;

// The folders to search below `roots`: each root and its sub-folders, depth first, the entries
// of a folder in byte order; a folder reached twice (through a link) is listed once. Roots that
// cannot be listed add nothing.
FontFolders font_folders_below(std::span<const std::filesystem::path> roots);

// The font directories of the user's fontconfig configuration, in its order (configuration
// only, no font scan); without a configuration, $XDG_DATA_HOME/fonts (~/.local/share/fonts),
// /usr/local/share/fonts, /usr/share/fonts and ~/.fonts.
std::vector<std::filesystem::path> system_font_roots();

// `font_folders_below(system_font_roots())`.
FontFolders system_font_dirs();

// The whole contents of the first file found for `name` (a bare file name): in each folder in
// order, "folder/name", then "folder/alias", then the first listed entry equal to the alias
// ignoring ASCII case (a read failure there moves on to the next folder). When neither is
// anywhere and the name has a Debian counterpart (arial.ttf → LiberationSans-Regular.ttf, ...),
// the same search for the counterpart.
std::optional<FontBytes> font_file_candidates(const FontFolders& folders, std::string_view name);

// Font files of one conversion by ASCII-lowercased requested name; only files that parse as a
// font are stored, and a miss is not remembered.
using FontFileCache = std::unordered_map<std::string, SharedFontBytes>;

// The cached bytes of `name`, or the file found by `font_file_candidates` when its first face
// opens in `faces`; null otherwise.
SharedFontBytes load_font_file(FontFileCache& cache, const FontFolders& folders, FontFaces& faces,
                               std::string_view name);

struct TextFonts {
  SharedFontBytes regular_fallback;  // first of verdana.ttf, arial.ttf, DejaVuSans.ttf found
  SharedFontBytes bold_fallback;     // first of verdanab.ttf, arialbd.ttf, DejaVuSans-Bold.ttf
  // Under "@<family>:true" / "@<family>:false" (bold or regular file of a recognised MTEXT
  // family) and under a text style's lowercased name.
  std::unordered_map<std::string, SharedFontBytes> face_table;
  std::unordered_map<std::string, double> style_width_factors;  // by lowercased style name
};

// A `TextFonts` with only the two fallbacks (each list tried in order, every name in all
// folders before the next).
TextFonts fallback_fonts(const FontFolders& folders);

// `fallback_fonts(system_font_dirs())`, found on the first call in the process and shared,
// read-only, by every later call on any thread: a font installed afterwards is seen by the next
// process.
const TextFonts& system_fallback_fonts();

// A text style as the font filling reads it.
struct TextStyleFont {
  std::string_view name;
  double width_factor = 1.0;
  std::string_view font_file;  // the primary font file as stored, possibly a Windows path
};

// What a drawing asks of the fonts: the lowercased MTEXT family names its runs use, and its
// text styles in table order.
struct TextFontRequest {
  std::set<std::string> families;
  std::vector<TextStyleFont> styles;
};

// The recognised MTEXT families (times new roman, calibri, garamond, arial) that the request
// names, and every style's positive finite width factor and ".ttf" font, over the fallbacks.
TextFonts fill_text_fonts(const FontFolders& folders, FontFaces& faces, const TextFontRequest& request);

// The face of a style's text: the style's own font for regular text, else the fallback of the
// weight (the other fallback when that one is missing). Bold text never takes the style's font.
FontFace* font_face_for_style(const TextFonts& fonts, FontFaces& faces, std::string_view style, bool bold);

// The face of an MTEXT run: its family's file of the weight when stored, else the style's face.
FontFace* font_face_for_run(const TextFonts& fonts, FontFaces& faces, std::string_view style,
                            std::string_view family, bool bold);

}  // namespace korvaine::document
