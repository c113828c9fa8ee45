/*
 * Finds font files by name below a set of root folders and picks the face for a text style or run.
 * The roots are walked once into folder listings, and every lookup by name then goes through those
 * listings in walk order. Loaded files fill one table keyed by family and weight or by style name,
 * beside a regular and a bold fallback. Choosing a face goes from the run's family to its style
 * and then to the fallbacks, so the tables must be filled before a face is asked for.
 */
#include "apps/korvaine/src/document/dxf_text/text_fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "libs/base/files.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;

// A walk below the font roots stops at these, so that a deep or looping tree cannot hold up
// the first text of a drawing.
constexpr int max_folder_depth = 32;
constexpr std::size_t max_folder_count = 10'000;

struct NamePair {
  std::string_view name;
  std::string_view other;
};

// A second spelling of the same file, tried in each folder right after the requested name.
constexpr NamePair font_file_aliases[] = {
    {"verdana.ttf", "Verdana.ttf"},        {"verdanab.ttf", "Verdana Bold.ttf"},
    {"arial.ttf", "Arial.ttf"},            {"arialbd.ttf", "Arial Bold.ttf"},
    {"times.ttf", "Times New Roman.ttf"},  {"timesbd.ttf", "Times New Roman Bold.ttf"},
};

// The metric-compatible faces that Debian packages (fonts-liberation, fonts-crosextra-carlito)
// in place of fonts that only other systems ship.
constexpr NamePair debian_counterparts[] = {
    {"arial.ttf", "LiberationSans-Regular.ttf"},  {"arialbd.ttf", "LiberationSans-Bold.ttf"},
    {"times.ttf", "LiberationSerif-Regular.ttf"}, {"timesbd.ttf", "LiberationSerif-Bold.ttf"},
    {"calibri.ttf", "Carlito-Regular.ttf"},       {"calibrib.ttf", "Carlito-Bold.ttf"},
};

struct FontFamily {
  std::string_view family;
  std::string_view regular;
  std::string_view bold;
};

// Families are looked up in the request exactly as spelled here, so the request must hold them in
// lower case.
constexpr FontFamily font_family_table[] = {
    {"times new roman", "times.ttf", "timesbd.ttf"},
    {"calibri", "calibri.ttf", "calibrib.ttf"},
    {"garamond", "gara.ttf", "garabd.ttf"},
    {"arial", "arial.ttf", "arialbd.ttf"},
};

// The first name that yields a file wins. Each goes through the full candidate search, so
// "arial.ttf" can be met by its Liberation counterpart before DejaVu is tried.
constexpr std::string_view regular_fallbacks[] = {"verdana.ttf", "arial.ttf", "DejaVuSans.ttf"};
constexpr std::string_view bold_fallbacks[] = {"verdanab.ttf", "arialbd.ttf", "DejaVuSans-Bold.ttf"};

// An empty result means that no row matches; callers test for it.
std::string_view paired_name(std::span<const NamePair> table, std::string_view name) {
  for (const NamePair& row : table) {
    if (row.name.size() == name.size() && base::ascii_iequals(row.name, name)) return row.other;
  }
  return {};
}

std::optional<FontBytes> read_font(const fs::path& path) {
  auto file = base::RegularFile::open(path, font_file_limit_bytes);
  if (!file) return std::nullopt;
  auto bytes = file->read_all();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The search for one name and its alias through all folders.
std::optional<FontBytes> search_folders(const FontFolders& folders, std::string_view name, std::string_view alias) {
  // Folder order outranks match quality: an inexact match in an early folder beats an exact one
  // later. For "ARIAL.TTF" each folder is asked for that name, then "Arial.ttf", then a listed
  // entry equal to the alias apart from case, such as "arial.TTF".
  for (const FontFolder& folder : folders) {
    if (auto bytes = read_font(folder.path / name)) return bytes;
    if (auto bytes = read_font(folder.path / alias)) return bytes;
    for (const std::string& entry : folder.entry_names) {
      if (entry.size() == alias.size() && base::ascii_iequals(entry, alias)) {
        if (auto bytes = read_font(folder.path / entry)) return bytes;
        break;  // a read failure ends this folder's scan
      }
    }
  }
  return std::nullopt;
}

void walk_folder(const fs::path& path, int depth, std::unordered_set<std::string>& seen, FontFolders& out) {
  if (depth > max_folder_depth || out.size() >= max_folder_count) return;
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // The canonical path resolves symbolic links, so a folder reached twice, through a link or from
  // two roots, is listed once and a link loop ends here.
  if (ec || !seen.insert(canonical.native()).second) return;
  fs::directory_iterator it(path, ec);
  if (ec) return;
  std::vector<std::string> names;
  // An error part way through ends the loop but keeps the names read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  // Directory order is unspecified. Sorting makes the walk repeatable, and with it the choice
  // among entries that differ only in case.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> children;
  for (const std::string& name : names) {
    fs::path child = path / name;
    if (fs::is_directory(child, ec)) children.push_back(std::move(child));
  }
  // `names` is moved away here, so the children are collected before. The parent goes in ahead of
  // them and is therefore searched first.
  out.push_back({path, std::move(names)});
  for (const fs::path& child : children) walk_folder(child, depth + 1, seen, out);
}

// Arial in bold gives "@arial:true". The "@" keeps family entries apart from style names, which
// share the table and are stored without it.
std::string family_key(std::string_view family, bool bold) {
  std::string key = "@";
  key += base::ascii_lowercase(family);
  key += bold ? ":true" : ":false";
  return key;
}

// Unset and empty variables look the same to the caller; a null pointer must not reach the string
// constructor.
std::string getenv_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

FontFolders font_folders_below(std::span<const fs::path> roots) {
  FontFolders folders;
  std::unordered_set<std::string> seen;
  for (const fs::path& root : roots) walk_folder(root, 0, seen, folders);
  return folders;
}

std::vector<fs::path> system_font_roots() {
  std::vector<fs::path> roots;
  // Loads the configuration without scanning any fonts, as only the folder names are needed. The
  // names are copied into `roots` before the list and the configuration that own them are
  // released.
  if (FcConfig* config = FcInitLoadConfig()) {
    if (FcStrList* dirs = FcConfigGetFontDirs(config)) {
      while (FcChar8* dir = FcStrListNext(dirs)) roots.emplace_back(reinterpret_cast<const char*>(dir));
      FcStrListDone(dirs);
    }
    FcConfigDestroy(config);
  }
  // The fixed folders below serve only when fontconfig names none.
  if (!roots.empty()) return roots;
  const std::string home = getenv_text("HOME");
  const std::string data_home = getenv_text("XDG_DATA_HOME");
  if (!data_home.empty()) roots.push_back(fs::path(data_home) / "fonts");
  else if (!home.empty()) roots.push_back(fs::path(home) / ".local/share/fonts");
  roots.emplace_back("/usr/local/share/fonts");
  roots.emplace_back("/usr/share/fonts");
  if (!home.empty()) roots.push_back(fs::path(home) / ".fonts");
  return roots;
}

FontFolders system_font_dirs() {
  const std::vector<fs::path> roots = system_font_roots();
  return font_folders_below(roots);
}

std::optional<FontBytes> font_file_candidates(const FontFolders& folders, std::string_view name) {
  // A bare file name only: nothing read may lie outside the font folders.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view alias = paired_name(font_file_aliases, name);
  if (alias.empty()) alias = name;
  // The counterpart is considered only after every folder has failed for the name and its alias,
  // so a real "calibri.ttf" in the last folder still beats Carlito in the first.
  if (auto bytes = search_folders(folders, name, alias)) return bytes;
  std::string_view counterpart = paired_name(debian_counterparts, name);
  if (counterpart.empty()) return std::nullopt;
  return search_folders(folders, counterpart, counterpart);
}

SharedFontBytes load_font_file(FontFileCache& cache, const FontFolders& folders, FontFaces& faces,
                               std::string_view name) {
  std::string key = base::ascii_lowercase(name);
  // Keys are lower-cased, so "Arial.ttf" and "ARIAL.TTF" share one set of bytes. Failures are not
  // stored, and a missing file is searched for again at the next request.
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto bytes = font_file_candidates(folders, name);
  if (!bytes) return nullptr;
  auto shared = std::make_shared<const FontBytes>(std::move(*bytes));
  // Bytes that yield no face are refused here, before they can enter the cache or the caller's
  // table.
  if (!faces.face(shared)) return nullptr;
  cache.emplace(std::move(key), shared);
  return shared;
}

TextFonts fallback_fonts(const FontFolders& folders) {
  TextFonts fonts;
  auto first_found = [&](std::span<const std::string_view> names) -> SharedFontBytes {
    for (std::string_view name : names) {
      if (auto bytes = font_file_candidates(folders, name)) return std::make_shared<const FontBytes>(std::move(*bytes));
    }
    return nullptr;
  };
  fonts.regular_fallback = first_found(regular_fallbacks);
  fonts.bold_fallback = first_found(bold_fallbacks);
  return fonts;
}

const TextFonts& system_fallback_fonts() {
  // The folders are walked at the first call only, and the result lives until the program ends.
  // Fonts installed later are not seen.
  static const TextFonts fonts = fallback_fonts(system_font_dirs());
  return fonts;
}

TextFonts fill_text_fonts(const FontFolders& folders, FontFaces& faces, const TextFontRequest& request) {
  TextFonts fonts = fallback_fonts(folders);
  FontFileCache cache;
  for (const FontFamily& row : font_family_table) {
    if (!request.families.contains(std::string(row.family))) continue;
    if (auto bytes = load_font_file(cache, folders, faces, row.regular)) {
      fonts.face_table[family_key(row.family, false)] = bytes;
    }
    // A missing bold file leaves no entry, so a bold run of that family goes on to the fallbacks.
    if (auto bytes = load_font_file(cache, folders, faces, row.bold)) fonts.face_table[family_key(row.family, true)] = bytes;
  }
  for (const TextStyleFont& style : request.styles) {
    std::string key = base::ascii_lowercase(style.name);
    if (style.width_factor > 0 && std::isfinite(style.width_factor)) fonts.style_width_factors[key] = style.width_factor;
    std::string_view file = style.font_file;
    // Style fonts may carry a path with either separator: "C:\Fonts\arial.ttf" becomes
    // "arial.ttf". The lookup refuses any name that contains "/".
    std::size_t cut = file.find_last_of("/\\");
    if (cut != std::string_view::npos) file.remove_prefix(cut + 1);
    if (!base::ascii_iends_with(file, ".ttf")) continue;
    // Styles whose names differ only in case share a key, and the last one that loads wins.
    if (auto bytes = load_font_file(cache, folders, faces, file)) fonts.face_table[key] = bytes;
  }
  return fonts;
}

FontFace* font_face_for_style(const TextFonts& fonts, FontFaces& faces, std::string_view style, bool bold) {
  // The table holds one face per style with no weight, so bold text skips it and takes the bold
  // fallback.
  if (!bold && !fonts.face_table.empty()) {
    if (auto it = fonts.face_table.find(base::ascii_lowercase(style)); it != fonts.face_table.end()) {
      return faces.face(it->second);
    }
  }
  // Each fallback stands in for the other, so text still gets a font when just one was found.
  const SharedFontBytes& first = bold ? fonts.bold_fallback : fonts.regular_fallback;
  const SharedFontBytes& second = bold ? fonts.regular_fallback : fonts.bold_fallback;
  return faces.face(first ? first : second);
}

FontFace* font_face_for_run(const TextFonts& fonts, FontFaces& faces, std::string_view style,
                            std::string_view family, bool bold) {
  if (!fonts.face_table.empty()) {
    if (auto it = fonts.face_table.find(family_key(family, bold)); it != fonts.face_table.end()) {
      // A table entry that yields no face falls through to the style. So does a run without a
      // family, whose key "@:false" or "@:true" matches no row.
      if (FontFace* face = faces.face(it->second)) return face;
    }
  }
  return font_face_for_style(fonts, faces, style, bold);
}

}  // namespace korvaine::document
