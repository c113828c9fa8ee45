/*
 * Checks how a path is turned into a loaded model: which importer row runs, which view extents are
 * chosen, and what the dispatcher adds to or reports about the imported content. The tests pass
 * their own table of format rows to the loaders, and its importers log each call and return
 * content built in memory, so the paths are mere names and the fakes never open them. A test that
 * needs other content replaces the importer of one row and leaves that row's other settings alone.
 * The view extent rule is tested directly, without a table.
 */
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;
namespace zm = geometry2d;
using Bytes = std::vector<std::uint8_t>;

using test_support::TempFolder;

// One finite segment is enough for a load to succeed, since content without drawable geometry or
// finite bounds is reported as an error.
ImportedContent one_line_drawing(std::string layer = "0") {
  ImportedContent content;
  content.items.push_back(zm::new_drawing_item(layer, {zm::Line{{0, 0}, {2, 1}}}, {}));
  return content;
}

// A table shaped like the production one whose importers record which row ran (with "+progress"
// when they got a progress) and return a one-line drawing.
struct RecordingImporters {
  // One entry per importer run, in call order; it stays empty when no row matched.
  std::vector<std::string> calls;
  std::vector<ModelFormatRow> rows;

  // The importers capture `this`, so a copy of this object would still log into the original's
  // `calls`. Keep it in place while its rows are in use.
  RecordingImporters() {
    auto row = [this](std::string_view name, std::vector<std::string_view> extensions, bool progress = false) {
      // The stages value decides whether a caller's progress reaches the importer: the dispatcher
      // passes it on for per_phase and withholds it for none.
      ModelFormatRow r{name, std::move(extensions), nullptr, progress ? LoadStages::per_phase : LoadStages::none};
      r.importer = [this](const ImportRequest& request) {
        // The logged extension is the one in the request, lower case and without the dot:
        // "Model.GLTF" logs "gltf".
        calls.push_back(std::string(request.extension) + (request.progress ? "+progress" : "") +
                        (request.drawing_only ? "+drawing" : ""));
        return one_line_drawing();
      };
      return r;
    };
    rows = {row("3MF", {"3mf"}), row("COLLADA/DAE", {"dae"}), row("FBX", {"fbx"}), row("glTF/GLB", {"gltf", "glb"}),
            row("OBJ", {"obj"}, true), row("STEP/STP", {"stp", "step"}, true), row("IGES/IGS", {"igs", "iges"}, true),
            row("STL", {"stl"}), row("SVG/SVGZ", {"svg", "svgz"}), row("USD/USDZ", {"usd", "usda", "usdc", "usdz"})};
    // Index 8, counted from zero, is the SVG/SVGZ row, so reordering the table means changing this
    // too. The other rows keep their default background.
    rows[8].background = white_background;
  }
  // The name must match a row exactly, for example "USD/USDZ", because the search result is
  // dereferenced without a check for the end.
  ModelFormatRow& row(std::string_view name) {
    return *std::find_if(rows.begin(), rows.end(), [&](const ModelFormatRow& r) { return r.name == name; });
  }
};

TEST(ModelDispatch, extension_picks_the_importer) {
  struct Case {
    const char* path;
    const char* importer;  // nullptr: unsupported
  };
  // Besides plain matches, the cases cover mixed case, a longer extension that merely starts with
  // a known one, a trailing dot, bytes that are not UTF-8, and a dot that belongs to the folder
  // and not to the file name.
  const Case cases[] = {
      {"Model.GLTF", "gltf"},     {"a/b.glb", "glb"},
      {"model.gltf2", nullptr},   {"notes.txt", nullptr},
      {"no_extension", nullptr},  {"trailing.", nullptr},
      {"x.3MF", "3mf"},           {"x.dae", "dae"},
      {"x.fbx", "fbx"},           {"x.obj", "obj+progress"},
      {"x.STP", "stp+progress"},  {"x.step", "step+progress"},
      {"x.igs", "igs+progress"},  {"x.Iges", "iges+progress"},
      {"x.stl", "stl"},           {"x.svg", "svg"},
      {"x.svgz", "svgz"},         {"x.usd", "usd"},
      {"x.usda", "usda"},         {"x.usdc", "usdc"},
      {"x.USDZ", "usdz"},         {"x.\xff\xfe", nullptr},
      {"dir.stl/file", nullptr},
  };
  for (const Case& c : cases) {
    // A fresh table per case keeps the log down to this case's call.
    RecordingImporters fake;
    const LoadedModel model =
        load_model_file(c.path, LoadProgress::create(), false, fake.rows);
    if (c.importer) {
      EXPECT_FALSE(model.failed()) << c.path << ": " << model.error;
      EXPECT_EQ(fake.calls, std::vector<std::string>{c.importer}) << c.path;
    } else {
      // This loader returns the bare message; load_model_with_progress puts the file name in front
      // of it.
      EXPECT_EQ(model.error, unsupported_extension_message(fake.rows)) << c.path;
      EXPECT_TRUE(fake.calls.empty()) << c.path;
    }
  }
}

TEST(ModelDispatch, view_extent_rule) {
  struct Case {
    const char* name;
    Extents2d geometry;
    std::optional<Extents2d> declared;
    // A trusted page skips the size test, so it is kept even when much smaller than the geometry.
    bool trusted;
    Extents2d expected;
    bool kept;
  };
  // The margin is 5 percent of the longer side, applied on both axes: geometry 2 by 1 grows by 0.1
  // all round, giving 9.9 to 12.1 and 9.9 to 11.1. An untrusted page is dropped when the geometry
  // is more than 1.5 times its size: 30 / 20 is exactly 1.5 and stays, 30 / 19.9 is above and
  // goes. After a drop the view is the geometry itself, without a margin.
  const Case cases[] = {
      {"no declared extents", {1, 1, 3, 2}, std::nullopt, false, {1, 1, 3, 2}, false},
      {"small geometry on a big page grows 5 percent",
       {10, 10, 12, 11},
       Extents2d{0, 0, 100, 100},
       false,
       {9.9, 9.9, 12.1, 11.1},
       true},
      {"growth clamped to the page",
       {0, 0, 2, 2},
       Extents2d{0, 0, 100, 100},
       false,
       {0, 0, 2.1, 2.1},
       true},
      {"untrusted page narrower than geometry is dropped",
       {0, 0, 30, 10},
       Extents2d{0, 0, 19.9, 100},
       false,
       {0, 0, 30, 10},
       false},
      {"1.5 times exactly is kept",
       {0, 0, 30, 10},
       Extents2d{0, 0, 20, 20},
       false,
       {0, 0, 20, 20},
       true},
      {"trusted page kept even when small",
       {0, 0, 30, 10},
       Extents2d{0, 0, 10, 10},
       true,
       {0, 0, 10, 10},
       true},
      {"page not containing geometry is used as is",
       {-5, 0, 1, 1},
       Extents2d{0, 0, 100, 100},
       false,
       {0, 0, 100, 100},
       true},
  };
  for (const Case& c : cases) {
    const ViewExtentChoice choice = choose_view_extents(c.geometry, c.declared, c.trusted);
    EXPECT_EQ(choice.declared_kept, c.kept) << c.name;
    // The grown extents are not exact in binary floating point, hence a tolerance instead of
    // equality.
    EXPECT_NEAR(choice.view_extents.min_x, c.expected.min_x, 1e-12) << c.name;
    EXPECT_NEAR(choice.view_extents.min_y, c.expected.min_y, 1e-12) << c.name;
    EXPECT_NEAR(choice.view_extents.max_x, c.expected.max_x, 1e-12) << c.name;
    EXPECT_NEAR(choice.view_extents.max_y, c.expected.max_y, 1e-12) << c.name;
  }
}

TEST(ModelDispatch, document_fields_background_words_and_errors) {
  TempFolder temp;
  RecordingImporters fake;
  // Only the importer is replaced, so the row's white background still applies. The items arrive
  // as b, a, b to show that layer names are both sorted and merged.
  fake.row("SVG/SVGZ").importer = [](const ImportRequest&) {
    ImportedContent content = one_line_drawing("b");
    content.items.push_back(zm::new_drawing_item("a", {zm::Line{{0, 0}, {1, 1}}}, {}));
    content.items.push_back(zm::new_drawing_item("b", {zm::Line{{0, 0}, {1, 1}}}, {}));
    content.outcome = ImportOutcome::LoadedWithExtents;
    content.declared_extents = {0, 0, 100, 100};
    content.units_label = "mm";
    return content;
  };
  const LoadedModel svg = load_model_file("drawing.svg", nullptr, false, fake.rows);
  EXPECT_EQ(svg.adapted_background, white_background);
  EXPECT_EQ(svg.layer_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(svg.outcome, ImportOutcome::LoadedWithExtents);
  // The importer sets only the outcome and the extents; the trust follows from LoadedWithExtents.
  EXPECT_TRUE(svg.declared_extents_trusted);
  EXPECT_EQ(svg.units_label, "mm");
  EXPECT_EQ(svg.path, fs::path("drawing.svg"));
  EXPECT_EQ(load_model_file("d.SVGZ", nullptr, false, fake.rows).adapted_background,
            white_background);
  EXPECT_EQ(load_model_file("d.usd", nullptr, false, fake.rows).adapted_background,
            dark_canvas_background);

  struct Case {
    const char* name;
    fs::path path;
    ImportedContent content;
    std::string error;
  };
  // These items do hold points, but no x is finite, so the error concerns the bounds and not
  // missing geometry.
  ImportedContent non_finite;
  non_finite.items.push_back(zm::new_drawing_item("", {zm::Line{{NAN, 0}, {INFINITY, 1}}}, {}));
  std::vector<Case> cases;
  cases.push_back({"importer text with the file name", "/a/b/part.stl",
                   ImportedContent::failure("STL file is truncated"),
                   "part.stl: STL file is truncated"});
  // The byte 0xFF cannot stand in UTF-8 text, so the message shows U+FFFD, encoded as EF BF BD, in
  // its place.
  cases.push_back({"non-UTF-8 name",
                   fs::path("/a/\xff"
                            ".stl"),
                   ImportedContent::failure("bad"), "\xEF\xBF\xBD.stl: bad"});
  cases.push_back({"nothing drawable", "empty.stl", ImportedContent{},
                   "empty.stl: contains no supported drawable geometry"});
  cases.push_back({"no finite point", "nan.stl", std::move(non_finite),
                   "nan.stl: the drawing has invalid bounds"});
  ImportedContent pointless;  // items whose geometry holds no point: a spline of fit points only
  pointless.items.push_back(zm::new_drawing_item("", {zm::Spline{.degree = 3}, zm::Polyline{}}, {}));
  cases.push_back({"items that draw nothing", "fit.stl", std::move(pointless),
                   "fit.stl: contains no supported drawable geometry"});
  for (Case& c : cases) {
    // The importer returns a copy of the case's content, so both loaders below start from the same
    // input. It refers to the loop variable and must be replaced before any STL load after the
    // loop.
    fake.row("STL").importer = [&c](const ImportRequest&) { return c.content; };
    EXPECT_EQ(load_model_with_progress(c.path, nullptr, fake.rows).error, c.error) << c.name;
    EXPECT_EQ(load_drawing_file(c.path, fake.rows).error, c.error) << c.name;
  }
  // Running out of memory has a message of its own, without the exception's text.
  fake.row("STL").importer = [](const ImportRequest&) -> ImportedContent { throw std::bad_alloc(); };
  EXPECT_EQ(load_model_with_progress("part.stl", nullptr, fake.rows).error,
            "part.stl: STL import ran out of memory");
  // Any other std::exception ends the import under the format's first name.
  fake.row("USD/USDZ").importer = [](const ImportRequest&) -> ImportedContent {
    throw std::out_of_range("unordered_map::at");
  };
  EXPECT_EQ(load_model_with_progress("scene.usdz", nullptr, fake.rows).error,
            "scene.usdz: USD import failed: unordered_map::at");
  EXPECT_EQ(load_model_with_progress("notes.txt", nullptr, fake.rows).error,
            "notes.txt: " + unsupported_extension_message(fake.rows));

  // A scene gives the geometry extents from its bounds even without drawing items.
  fake.row("STL").importer = [](const ImportRequest&) {
    ImportedContent content;
    content.scene.emplace();
    // The view takes x and y of the bounds and drops z: (1, 2, 3) to (4, 5, 6) becomes 1, 2, 4, 5.
    content.scene->bounds = {{1, 2, 3}, {4, 5, 6}};
    return content;
  };
  const LoadedModel stl = load_model_with_progress("part.stl", nullptr, fake.rows);
  EXPECT_EQ(stl.view_extents, (Extents2d{1, 2, 4, 5}));
  EXPECT_TRUE(stl.scene.has_value());
}

// The layer list names every distinct item name once, sorted by bytes, whatever the order and
// the repetition of the items' names, and holds room for those names only: a drawing of many
// items on few layers does not keep a slot per item.
TEST(ModelDispatch, layer_names_are_the_distinct_item_names_sorted_without_room_per_item) {
  RecordingImporters fake;
  // Seven entries with "walls" twice give six names. Byte order puts the empty name first,
  // capitals before small letters, and the accented name last because its first byte, C3, is above
  // ASCII.
  const std::vector<std::string> cycle = {"walls", "", "Doors", "walls", "\xc3\xa9tage", "doors", "A"};
  fake.row("SVG/SVGZ").importer = [&](const ImportRequest&) {
    ImportedContent content;
    for (int i = 0; i < 5000; ++i) {
      content.items.push_back(zm::new_drawing_item(cycle[i % cycle.size()], {zm::Line{{0, 0}, {1.0 + i, 1}}}, {}));
    }
    return content;
  };
  const LoadedModel model = load_model_file("plan.svg", nullptr, false, fake.rows);
  ASSERT_FALSE(model.failed()) << model.error;
  EXPECT_EQ(model.layer_names, (std::vector<std::string>{"", "A", "Doors", "doors", "walls", "\xc3\xa9tage"}));
  // A vector grown by push_back or shrunk by erasing duplicates usually keeps spare capacity, so
  // this fails unless the list is sized to its final count.
  EXPECT_EQ(model.layer_names.capacity(), model.layer_names.size());
  EXPECT_EQ(model.items.size(), 5000u);
}

TEST(ModelDispatch, drawing_loader_asks_for_drawing_only_and_progress_goes_to_rows_that_take_it) {
  RecordingImporters fake;
  // The drawing loader takes no progress argument, so even a per_phase row logs "+drawing" alone.
  EXPECT_FALSE(load_drawing_file("plan.obj", fake.rows).failed());
  // A progress is supplied here, yet the STL row has no stages, so its entry must lack
  // "+progress".
  EXPECT_FALSE(load_model_with_progress("part.stl", LoadProgress::create(), fake.rows).failed());
  EXPECT_FALSE(load_model_with_progress("part.obj", nullptr, fake.rows).failed());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"obj+drawing", "stl", "obj"}));
}

}  // namespace
}  // namespace korvaine::document
