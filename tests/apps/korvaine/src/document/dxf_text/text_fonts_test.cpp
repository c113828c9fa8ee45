/*
 * Checks how fonts are found on disk and chosen for text: folder listing, search by file name,
 * fallbacks, the table of fonts per style and family, and the faces opened from their bytes. Most
 * tests build a temporary tree of font files, list its folders and look at which file's content
 * comes back. The file names in the tree need not match their content, since three different fonts
 * serve as recognisable markers. One test changes environment variables, which apply to the whole
 * process.
 */
#include "apps/korvaine/src/document/dxf_text/text_fonts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "apps/korvaine/src/document/dxf_text/text_layout.h"
#include "tests/apps/korvaine/src/document/dxf_text/text_test_fonts.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;
using text_test::dejavu;
using text_test::file_bytes;

// Three distinguishable font files.
const FontBytes& sans() {
  // Read once on first use and kept until the program ends, so the case table can hold pointers to
  // these bytes.
  static const FontBytes bytes = file_bytes(dejavu("DejaVuSans.ttf"));
  return bytes;
}
const FontBytes& bold() {
  static const FontBytes bytes = file_bytes(dejavu("DejaVuSans-Bold.ttf"));
  return bytes;
}
const FontBytes& mono() {
  static const FontBytes bytes = file_bytes(dejavu("DejaVuSansMono.ttf"));
  return bytes;
}

// A temporary tree of font files: put("a/b/name.ttf", bytes).
class FontTree {
 public:
  // Creates the folders in between first, so a test can name a deep path directly.
  fs::path put(const std::string& relative, const FontBytes& bytes) {
    fs::path target = folder_.path() / relative;
    fs::create_directories(target.parent_path());
    return folder_.file(fs::relative(target, folder_.path()).string(), bytes);
  }
  fs::path root(const std::string& relative = "") const { return folder_.path() / relative; }
  // Lists the tree as it is at the time of the call, so folders have to be created beforehand. The
  // order of the roots is the order of the search.
  FontFolders folders(std::initializer_list<std::string> roots) const {
    std::vector<fs::path> paths;
    for (const std::string& r : roots) paths.push_back(root(r));
    return font_folders_below(paths);
  }

 private:
  test_support::TempFolder folder_;
};

struct SearchCase {
  const char* name;
  // Path below the tree and the content to write there; the path alone decides what the search can
  // match.
  std::vector<std::pair<std::string, const FontBytes*>> files;
  std::vector<std::string> roots;
  std::string request;
  const FontBytes* expected;  // null: nothing found
};

class FontFileSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(FontFileSearch, finds_the_expected_file) {
  const SearchCase& c = GetParam();
  FontTree tree;
  for (const auto& [path, bytes] : c.files) tree.put(path, *bytes);
  FontFolders folders;
  // Each root is listed by itself and appended, which keeps all folders of an earlier root ahead
  // of those of a later one.
  for (const std::string& r : c.roots) {
    auto below = tree.folders({r});
    folders.insert(folders.end(), below.begin(), below.end());
  }
  auto got = font_file_candidates(folders, c.request);
  if (!c.expected) {
    EXPECT_FALSE(got);
  } else {
    ASSERT_TRUE(got);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole font files.
    EXPECT_TRUE(*got == *c.expected);
  }
}

// The requested font is looked for in all folders, ignoring case and including known aliases such
// as ARIALBD.TTF for "Arial Bold.ttf", before a substitute is considered. That is why Arial in the
// second folder beats Liberation Sans in the first. Substitutes belong to particular fonts: Arial
// and Calibri have one, Verdana does not and finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Folders, FontFileSearch,
    testing::Values(
        SearchCase{"alias_ignoring_case", {{"fonts/Arial Bold.ttf", &bold()}}, {"fonts"}, "ARIALBD.TTF", &bold()},
        SearchCase{"case_insensitive_scan", {{"fonts/arial.TTF", &sans()}}, {"fonts"}, "arial.ttf", &sans()},
        SearchCase{"first_folder_wins",
                   {{"first/verdana.ttf", &sans()}, {"second/verdana.ttf", &mono()}},
                   {"first", "second"},
                   "verdana.ttf",
                   &sans()},
        SearchCase{"sub_folder", {{"fonts/truetype/deep/gara.ttf", &mono()}}, {"fonts"}, "gara.ttf", &mono()},
        SearchCase{"debian_counterpart",
                   {{"fonts/liberation/LiberationSans-Regular.ttf", &mono()}},
                   {"fonts"},
                   "arial.ttf",
                   &mono()},
        SearchCase{"real_arial_in_a_later_folder_wins",
                   {{"first/LiberationSans-Regular.ttf", &mono()}, {"second/Arial.ttf", &sans()}},
                   {"first", "second"},
                   "arial.ttf",
                   &sans()},
        SearchCase{"carlito_for_calibri_bold", {{"fonts/Carlito-Bold.ttf", &bold()}}, {"fonts"}, "calibrib.ttf", &bold()},
        SearchCase{"no_counterpart_for_verdana",
                   {{"fonts/LiberationSans-Regular.ttf", &mono()}},
                   {"fonts"},
                   "verdana.ttf",
                   nullptr},
        SearchCase{"no_path_outside_the_folders", {{"secret.ttf", &sans()}}, {"fonts"}, "../secret.ttf", nullptr}),
    [](const testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

TEST(FontFolders, walk_is_depth_first_in_byte_order) {
  FontTree tree;
  tree.put("r/b/x.ttf", sans());
  tree.put("r/a/z/x.ttf", sans());
  tree.put("r/a/y.ttf", sans());
  tree.put("r/B/x.ttf", sans());
  std::vector<std::string> got;
  for (const FontFolder& f : tree.folders({"r"})) got.push_back(fs::relative(f.path, tree.root()).string());
  // Byte order puts the capital "B" (0x42) before "a" (0x61), and "r/a/z" comes before "r/b"
  // because a folder's children follow it directly. The files were created in another order, so
  // creation order cannot produce this result.
  EXPECT_EQ(got, (std::vector<std::string>{"r", "r/B", "r/a", "r/a/z", "r/b"}));
}

TEST(FontFolders, system_roots_come_from_the_fontconfig_configuration) {
  test_support::TempFolder folder;
  const fs::path conf = folder.text_file(
      "fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + (folder.path() / "b").string() + "</dir><dir>" +
                        (folder.path() / "a").string() + "</dir></fontconfig>\n");
  ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  // "b" is configured ahead of "a", so the roots keep the order of the configuration and are not
  // sorted.
  EXPECT_EQ(system_font_roots(), (std::vector<fs::path>{folder.path() / "b", folder.path() / "a"}));
  // A configuration without font folders falls back to the usual ones.
  folder.text_file("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
  ::setenv("HOME", (folder.path() / "home").c_str(), 1);
  // The configuration was rewritten under the same name, so the function has to read it again on
  // each call. The folders under "data" and "home" are listed although the test does not create
  // them.
  EXPECT_EQ(system_font_roots(), (std::vector<fs::path>{folder.path() / "data/fonts", "/usr/local/share/fonts",
                                                         "/usr/share/fonts", folder.path() / "home/.fonts"}));
}

TEST(FontFolders, fifo_and_oversized_files_are_skipped) {
  FontTree tree;
  fs::create_directories(tree.root("first"));
  // Opening a FIFO for reading waits until something opens it for writing, so a search that tried
  // to read this one would hang the test.
  ASSERT_EQ(::mkfifo(tree.root("first/arial.ttf").c_str(), 0600), 0);
  {
    // Creates an empty file; the inner scope closes the stream before the file is resized.
    std::ofstream big(tree.root("first/Arial Bold.ttf"), std::ios::binary);
  }
  fs::resize_file(tree.root("first/Arial Bold.ttf"), 100u << 20);  // sparse: 100 MB named as a font
  tree.put("second/arial.ttf", sans());
  auto folders = tree.folders({"first", "second"});
  // The name matches in the first folder too, but what stands there is no regular file, so the
  // search has to go on to the second.
  auto regular = font_file_candidates(folders, "arial.ttf");
  ASSERT_TRUE(regular);
  EXPECT_TRUE(*regular == sans());
  // The oversized file is the sole match for the bold font, so skipping it leaves nothing to
  // return.
  EXPECT_FALSE(font_file_candidates(folders, "arialbd.ttf"));
}

// The tree holds just the two DejaVu files, so both fallbacks must come from them. No style or
// family was requested, hence the empty table.
TEST(TextFonts, fallbacks_end_in_dejavu) {
  FontTree tree;
  tree.put("fonts/DejaVuSans.ttf", sans());
  tree.put("fonts/DejaVuSans-Bold.ttf", bold());
  TextFonts fonts = fallback_fonts(tree.folders({"fonts"}));
  ASSERT_TRUE(fonts.regular_fallback && fonts.bold_fallback);
  EXPECT_TRUE(*fonts.regular_fallback == sans());
  EXPECT_TRUE(*fonts.bold_fallback == bold());
  EXPECT_TRUE(fonts.face_table.empty());
}

TextStyleFont style(std::string_view name, double width, std::string_view file) { return {name, width, file}; }

TEST(TextFonts, styles_store_ttf_fonts_and_positive_width_factors) {
  FontTree tree;
  tree.put("fonts/Arial.ttf", mono());
  tree.put("fonts/DejaVuSans.ttf", sans());
  TextFontRequest request;
  // The Windows path is reduced to its file name and matched without regard to case. "txt" is not
  // a .ttf file and gets no table entry. Widths of 0 and -1 are not stored, while 5e-324, the
  // smallest positive double, is: the condition is above zero, without a margin.
  request.styles = {style("Windows", 0.8, "C:\\Windows\\Fonts\\ARIAL.TTF"), style("Shape", 0, "txt"),
                    style("Negative", -1, "txt"), style("Tiny", 5e-324, "")};
  FontFaces faces;
  TextFonts fonts = fill_text_fonts(tree.folders({"fonts"}), faces, request);
  ASSERT_EQ(fonts.face_table.size(), 1u);
  // Style names are stored in lower case, and the lookup of "SHAPE" below shows that the request
  // may use any case.
  ASSERT_TRUE(fonts.face_table.contains("windows"));
  EXPECT_TRUE(*fonts.face_table.at("windows") == mono());
  EXPECT_EQ(fonts.style_width_factors, (std::unordered_map<std::string, double>{{"windows", 0.8}, {"tiny", 5e-324}}));
  // The style without a font takes the regular fallback.
  EXPECT_EQ(font_face_for_style(fonts, faces, "SHAPE", false), faces.face(fonts.regular_fallback));
}

TEST(TextFonts, families_and_bold_runs_choose_their_faces) {
  FontTree tree;
  tree.put("fonts/Arial.ttf", mono());
  tree.put("fonts/Arial Bold.ttf", bold());
  tree.put("fonts/DejaVuSans.ttf", sans());
  tree.put("fonts/DejaVuSans-Bold.ttf", bold());
  tree.put("fonts/styled.ttf", sans());
  TextFontRequest request;
  request.families = {"arial", "arial black"};
  request.styles = {style("Own", 1, "styled.ttf")};
  FontFaces faces;
  TextFonts fonts = fill_text_fonts(tree.folders({"fonts"}), faces, request);
  // A family has one entry for regular and one for bold. The leading "@" keeps these keys apart
  // from style names, which are stored without a prefix, so a style called "arial" would not
  // collide with the family.
  EXPECT_TRUE(*fonts.face_table.at("@arial:true") == bold());
  EXPECT_TRUE(*fonts.face_table.at("@arial:false") == mono());
  // "\fArial|b1" takes the family's bold entry.
  EXPECT_EQ(font_face_for_run(fonts, faces, "Own", "Arial", true), faces.face(fonts.face_table.at("@arial:true")));
  // Arial Black is no recognised family: the style's own font, or the bold fallback when bold.
  EXPECT_EQ(font_face_for_run(fonts, faces, "Own", "Arial Black", false), faces.face(fonts.face_table.at("own")));
  // Bold outranks the style's own font here: "styled.ttf" is available, but the run still takes
  // the bold fallback.
  EXPECT_EQ(font_face_for_run(fonts, faces, "Own", "Arial Black", true), faces.face(fonts.bold_fallback));
  // A bold run of a style with its own font takes the bold fallback.
  EXPECT_EQ(font_face_for_style(fonts, faces, "own", true), faces.face(fonts.bold_fallback));
}

TEST(TextFonts, no_font_anywhere_gives_no_text) {
  FontTree tree;
  // The folder exists and is empty, so the listing works and the search in it finds nothing.
  fs::create_directories(tree.root("empty"));
  FontFaces faces;
  TextFonts fonts = fill_text_fonts(tree.folders({"empty"}), faces, {});
  EXPECT_FALSE(font_face_for_style(fonts, faces, "standard", false));
  // Both layouts report missing fonts by returning nothing, so a caller has to check the result
  // before using it.
  EXPECT_FALSE(layout_dxf_text(fonts, faces, {.text = "abc", .style = "standard", .height = 1}, {}));
  EXPECT_FALSE(layout_cad_text(fonts, faces, {.text = "abc", .style = "standard", .height = 1}, {}, {}));
}

TEST(FontFaces, bytes_that_are_no_font_open_no_face) {
  FontFaces faces;
  // Unreadable content, an empty buffer and a null pointer all lead to a null face, so callers
  // need a single check.
  EXPECT_FALSE(faces.face(std::make_shared<const FontBytes>(FontBytes{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'})));
  EXPECT_FALSE(faces.face(std::make_shared<const FontBytes>()));
  EXPECT_FALSE(faces.face(nullptr));
  // Copies the first 2000 bytes, so the font's table directory can refer to data beyond the end of
  // this buffer.
  auto truncated = std::make_shared<const FontBytes>(sans().begin(), sans().begin() + 2000);
  // Whether a cut-off file opens is FreeType's call; outlining from it must stay in the buffer.
  if (FontFace* face = faces.face(truncated)) face->glyph_for(U'H');
}

}  // namespace
}  // namespace korvaine::document
