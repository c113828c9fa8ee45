#include "apps/korvaine/src/document/dispatch/model_dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

ImportedContent one_line_drawing(std::string layer = "0") {
  ImportedContent content;
  content.items.push_back(zm::new_drawing_item(layer, {zm::Line{{0, 0}, {2, 1}}}, {}));
  return content;
}

// Records which importer ran; each returns a one-line drawing unless told to fail.
struct RecordingImporters {
  std::vector<std::string> calls;
  ModelImporters importers;

  explicit RecordingImporters(const DrawingReaders* readers = nullptr) {
    auto entry = [this](std::string name) {
      return [this, name](const fs::path&) {
        calls.push_back(name);
        return one_line_drawing();
      };
    };
    auto progress_entry = [this](std::string name) {
      return [this, name](const fs::path&, const SharedProgress& progress) {
        calls.push_back(name + (progress ? "+progress" : ""));
        return one_line_drawing();
      };
    };
    importers.load_3mf = entry("3mf");
    importers.load_dae = entry("dae");
    importers.load_fbx = entry("fbx");
    importers.load_gltf = entry("gltf");
    importers.load_obj = progress_entry("obj");
    importers.load_step_or_iges = progress_entry("step");
    importers.load_stl = entry("stl");
    importers.load_svg = entry("svg");
    importers.load_svgz = entry("svgz");
    importers.load_usd = entry("usd");
    importers.drawing_readers = readers;
  }
};

TEST(ModelDispatch, extension_picks_the_importer) {
  struct Case {
    const char* path;
    const char* importer;  // nullptr: unsupported
  };
  const Case cases[] = {
      {"Model.GLTF", "gltf"},     {"a/b.glb", "gltf"},
      {"model.gltf2", nullptr},   {"notes.txt", nullptr},
      {"no_extension", nullptr},  {"trailing.", nullptr},
      {"x.3MF", "3mf"},           {"x.dae", "dae"},
      {"x.fbx", "fbx"},           {"x.obj", "obj+progress"},
      {"x.STP", "step+progress"}, {"x.step", "step+progress"},
      {"x.igs", "step+progress"}, {"x.Iges", "step+progress"},
      {"x.stl", "stl"},           {"x.svg", "svg"},
      {"x.svgz", "svgz"},         {"x.usd", "usd"},
      {"x.usda", "usd"},          {"x.usdc", "usd"},
      {"x.USDZ", "usd"},          {"x.\xff\xfe", nullptr},
      {"dir.stl/file", nullptr},
  };
  for (const Case& c : cases) {
    RecordingImporters fake;
    const LoadedModel model =
        load_model_file(c.path, LoadProgress::create(), false, fake.importers);
    if (c.importer) {
      EXPECT_FALSE(model.failed()) << c.path << ": " << model.error;
      EXPECT_EQ(fake.calls, std::vector<std::string>{c.importer}) << c.path;
    } else {
      EXPECT_EQ(model.error, unsupported_extension_message) << c.path;
      EXPECT_TRUE(fake.calls.empty()) << c.path;
    }
  }
}

TEST(ModelDispatch, view_extent_rule) {
  struct Case {
    const char* name;
    Extents2d geometry;
    std::optional<Extents2d> declared;
    bool trusted;
    Extents2d expected;
    bool kept;
  };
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
    EXPECT_NEAR(choice.view_extents.min_x, c.expected.min_x, 1e-12) << c.name;
    EXPECT_NEAR(choice.view_extents.min_y, c.expected.min_y, 1e-12) << c.name;
    EXPECT_NEAR(choice.view_extents.max_x, c.expected.max_x, 1e-12) << c.name;
    EXPECT_NEAR(choice.view_extents.max_y, c.expected.max_y, 1e-12) << c.name;
  }
}

TEST(ModelDispatch, document_fields_background_words_and_errors) {
  TempFolder temp;
  RecordingImporters fake;
  fake.importers.load_svg = [](const fs::path&) {
    ImportedContent content = one_line_drawing("b");
    content.items.push_back(zm::new_drawing_item("a", {zm::Line{{0, 0}, {1, 1}}}, {}));
    content.items.push_back(zm::new_drawing_item("b", {zm::Line{{0, 0}, {1, 1}}}, {}));
    content.outcome = ImportOutcome::LoadedWithExtents;
    content.declared_extents = {0, 0, 100, 100};
    content.units_label = "mm";
    return content;
  };
  const LoadedModel svg = load_model_file("drawing.svg", nullptr, false, fake.importers);
  EXPECT_EQ(svg.adapted_background, white_background);
  EXPECT_EQ(svg.layer_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(svg.outcome, ImportOutcome::LoadedWithExtents);
  EXPECT_TRUE(svg.declared_extents_trusted);
  EXPECT_EQ(svg.units_label, "mm");
  EXPECT_EQ(svg.path, fs::path("drawing.svg"));
  EXPECT_EQ(load_model_file("d.SVGZ", nullptr, false, fake.importers).adapted_background,
            white_background);
  EXPECT_EQ(load_model_file("d.usd", nullptr, false, fake.importers).adapted_background,
            dark_canvas_background);

  struct Case {
    const char* name;
    fs::path path;
    ImportedContent content;
    std::string error;
  };
  ImportedContent non_finite;
  non_finite.items.push_back(zm::new_drawing_item("", {zm::Line{{NAN, 0}, {INFINITY, 1}}}, {}));
  std::vector<Case> cases;
  cases.push_back({"importer text with the file name", "/a/b/part.stl",
                   ImportedContent::failure("STL file is truncated"),
                   "part.stl: STL file is truncated"});
  cases.push_back({"non-UTF-8 name",
                   fs::path("/a/\xff"
                            ".stl"),
                   ImportedContent::failure("bad"), "\xEF\xBF\xBD.stl: bad"});
  cases.push_back({"nothing drawable", "empty.stl", ImportedContent{},
                   "empty.stl: contains no supported drawable geometry"});
  cases.push_back({"no finite point", "nan.stl", std::move(non_finite),
                   "nan.stl: the drawing has invalid bounds"});
  for (Case& c : cases) {
    fake.importers.load_stl = [&c](const fs::path&) { return c.content; };
    EXPECT_EQ(load_model_with_progress(c.path, nullptr, fake.importers).error, c.error) << c.name;
    EXPECT_EQ(load_drawing_file(c.path, fake.importers).error, c.error) << c.name;
  }
  EXPECT_EQ(load_model_with_progress("notes.txt", nullptr, fake.importers).error,
            "notes.txt: " + std::string(unsupported_extension_message));

  // A scene gives the geometry extents from its bounds even without drawing items.
  fake.importers.load_stl = [](const fs::path&) {
    ImportedContent content;
    content.scene.emplace();
    content.scene->bounds = {{1, 2, 3}, {4, 5, 6}};
    return content;
  };
  const LoadedModel stl = load_model_with_progress("part.stl", nullptr, fake.importers);
  EXPECT_EQ(stl.view_extents, (Extents2d{1, 2, 4, 5}));
  EXPECT_TRUE(stl.scene.has_value());
}

// DXF and DWG readers that record what the dispatch asked of them.
struct FakeDrawing : DxfDrawingData {
  std::string source;
  bool mesh = false;
  bool radians = false;
};
struct FakeDwg : DwgDocumentData {
  bool restored = false;
};

struct FakeReaders : DrawingReaders {
  std::string file_error;   // read_dxf_file fails with this when set
  std::string bytes_error;  // read_dxf_bytes fails with this when set
  std::string dwg_error;
  std::map<DxfEncoding, std::string> write_errors;
  bool grips = false;
  bool binary_ok = true;
  bool mesh = false;
  mutable std::vector<std::string> log;
  mutable std::optional<Bytes> converted_text;
  mutable Bytes bytes_read;

  base::Result<std::unique_ptr<DxfDrawingData>> read_dxf_file(
      const fs::path&, std::string_view code_page) const override {
    log.push_back("read file " + std::string(code_page));
    if (!file_error.empty()) return base::make_error(file_error);
    auto drawing = std::make_unique<FakeDrawing>();
    drawing->source = "file";
    return std::unique_ptr<DxfDrawingData>(std::move(drawing));
  }
  base::Result<std::unique_ptr<DxfDrawingData>> read_dxf_bytes(std::span<const std::uint8_t> bytes,
                                                               std::string_view) const override {
    log.push_back("read bytes");
    bytes_read.assign(bytes.begin(), bytes.end());
    if (!bytes_error.empty()) return base::make_error(bytes_error);
    auto drawing = std::make_unique<FakeDrawing>();
    drawing->source = "bytes";
    drawing->mesh = mesh;
    return std::unique_ptr<DxfDrawingData>(std::move(drawing));
  }
  bool dxf_has_mesh_entities(const DxfDrawingData& d) const override {
    return static_cast<const FakeDrawing&>(d).mesh;
  }
  void convert_mtext_rotations_to_radians(DxfDrawingData& d) const override {
    static_cast<FakeDrawing&>(d).radians = true;
  }
  base::Result<std::unique_ptr<DwgDocumentData>> read_dwg_file(const fs::path&) const override {
    if (!dwg_error.empty()) return base::make_error(dwg_error);
    return std::unique_ptr<DwgDocumentData>(std::make_unique<FakeDwg>());
  }
  void restore_dwg_roundtrip_data(DwgDocumentData& d) const override {
    static_cast<FakeDwg&>(d).restored = true;
  }
  bool has_alignment_grip_objects(const DwgDocumentData&) const override { return grips; }
  base::Result<Bytes> write_dxf(const DwgDocumentData& d, DxfEncoding encoding,
                                std::string_view version) const override {
    EXPECT_TRUE(static_cast<const FakeDwg&>(d).restored);
    const std::string name = encoding == DxfEncoding::Binary ? "binary" : "ascii";
    log.push_back("write " + name + " " + std::string(version));
    if (auto e = write_errors.find(encoding); e != write_errors.end()) {
      return base::make_error(e->second);
    }
    return Bytes(name.begin(), name.end());
  }
  void repair_alignment_grip_codes(Bytes& dxf) const override {
    log.push_back("repair grips");
    dxf.push_back('!');
  }
  bool is_binary_dxf(std::span<const std::uint8_t>) const override { return binary_ok; }
  ImportedContent convert_dxf_drawing(const fs::path&, const DxfDrawingData& d,
                                      std::optional<std::span<const std::uint8_t>> text,
                                      const DwgDocumentData* dwg,
                                      bool drawing_only) const override {
    const auto& drawing = static_cast<const FakeDrawing&>(d);
    log.push_back("convert " + drawing.source + (drawing.radians ? " radians" : "") +
                  (dwg ? " dwg" : "") + (drawing_only ? " drawing-only" : ""));
    if (text) converted_text = Bytes(text->begin(), text->end());
    return one_line_drawing();
  }
};

std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

TEST(ModelDispatch, dxf_route_repairs_cr_only_files_and_passes_other_errors_through) {
  TempFolder temp;
  struct Case {
    const char* name;
    std::string file;
    std::string bytes_error;
    std::string expected_error;  // empty: converted
    std::string expected_text;   // the DXF text the converter got
  };
  const Case cases[] = {
      {"CR-only file is re-read with LF", "0\rSECTION\r0\rEOF\r", "", "", "0\nSECTION\n0\nEOF\n"},
      {"re-read failure reports the second error", "0\rEOF\r", "still bad", "still bad", ""},
      {"binary DXF keeps the first error", std::string("AutoCAD Binary DXF\r\n\x1a\0\r", 23), "",
       "reader says no", ""},
      {"file with line feeds keeps the first error", "0\r\nEOF\r\n", "", "reader says no", ""},
      {"empty file keeps the first error", "", "", "reader says no", ""},
  };
  for (const Case& c : cases) {
    FakeReaders readers;
    readers.file_error = "reader says no";
    readers.bytes_error = c.bytes_error;
    RecordingImporters fake(&readers);
    const fs::path file = temp.text_file("plan.dxf", c.file);
    const LoadedModel model = load_model_file(file, nullptr, true, fake.importers);
    if (c.expected_error.empty()) {
      EXPECT_FALSE(model.failed()) << c.name << ": " << model.error;
      EXPECT_EQ(text_of(readers.converted_text), c.expected_text) << c.name;
      EXPECT_EQ(readers.log.back(), "convert bytes drawing-only") << c.name;
    } else {
      EXPECT_EQ(model.error, c.expected_error) << c.name;
      EXPECT_FALSE(readers.converted_text) << c.name;
    }
    const bool repaired = c.expected_error.empty() || !c.bytes_error.empty();
    EXPECT_EQ(readers.log.size() > 1 && readers.log[1] == "read bytes", repaired) << c.name;
  }

  // A file the reader accepts is converted with no text; the code page is the default one.
  FakeReaders readers;
  RecordingImporters fake(&readers);
  const fs::path file = temp.text_file("ok.dxf", "0\nEOF\n");
  EXPECT_FALSE(load_model_file(file, nullptr, false, fake.importers).failed());
  EXPECT_EQ(readers.log, (std::vector<std::string>{"read file Windows-1252", "convert file"}));
  EXPECT_FALSE(readers.converted_text);

  // The whole-file read for the repair is bounded by the file limit, and a missing file
  // reports the read error's own text.
  FakeReaders refusing;
  refusing.file_error = "reader says no";
  RecordingImporters limited(&refusing);
  limited.importers.dxf_file_limit_bytes = 4;
  const fs::path big = temp.text_file("big.dxf", "0\r0123456789");
  EXPECT_EQ(load_model_file(big, nullptr, false, limited.importers).error,
            "DXF file of 12 bytes exceeds the safety limit of 4");
  EXPECT_TRUE(refusing.bytes_read.empty());
  EXPECT_FALSE(
      load_model_file(temp.text_file("x", "") / "missing.dxf", nullptr, false, limited.importers)
          .error.empty());
}

TEST(ModelDispatch, dwg_route_steps_and_error_texts) {
  struct Case {
    const char* name;
    bool binary_ok;
    bool grips;
    bool mesh;
    std::string dwg_error;
    std::map<DxfEncoding, std::string> write_errors;
    std::string bytes_error;
    std::string expected;  // error text, or the text the converter got ("(none)" for no text)
    std::string bytes;     // what the DXF reader read
  };
  const Case cases[] = {
      {"binary without mesh", true, false, false, "", {}, "", "(none)", "binary"},
      {"binary with grips and mesh content", true, true, true, "", {}, "", "ascii", "binary!"},
      {"not binary falls back to ASCII, grips repaired",
       false,
       true,
       false,
       "",
       {},
       "",
       "ascii!",
       "ascii!"},
      {"read failure",
       true,
       false,
       false,
       "bad header",
       {},
       "",
       "could not read DWG: bad header",
       ""},
      {"binary write failure",
       true,
       false,
       false,
       "",
       {{DxfEncoding::Binary, "w1"}},
       "",
       "could not decode DWG geometry: w1",
       ""},
      {"ASCII write failure",
       false,
       false,
       false,
       "",
       {{DxfEncoding::Ascii, "w2"}},
       "",
       "could not decode DWG text: w2",
       ""},
      {"decoded DXF unreadable",
       true,
       false,
       false,
       "",
       {},
       "r1",
       "could not load decoded DWG geometry: r1",
       "binary"},
      {"mesh text failure",
       true,
       false,
       true,
       "",
       {{DxfEncoding::Ascii, "w3"}},
       "",
       "could not decode DWG mesh geometry: w3",
       "binary"},
  };
  for (const Case& c : cases) {
    FakeReaders readers;
    readers.binary_ok = c.binary_ok;
    readers.grips = c.grips;
    readers.mesh = c.mesh;
    readers.dwg_error = c.dwg_error;
    readers.write_errors = c.write_errors;
    readers.bytes_error = c.bytes_error;
    RecordingImporters fake(&readers);
    const LoadedModel model = load_model_file("drawing.DWG", nullptr, false, fake.importers);
    if (c.expected.starts_with("could not")) {
      EXPECT_EQ(model.error, c.expected) << c.name;
    } else {
      ASSERT_FALSE(model.failed()) << c.name << ": " << model.error;
      EXPECT_EQ(text_of(readers.converted_text), c.expected) << c.name;
      EXPECT_EQ(readers.log.back(), "convert bytes radians dwg") << c.name;
      EXPECT_EQ(readers.log.front(), "write binary AC1032") << c.name;
    }
    EXPECT_EQ(std::string(readers.bytes_read.begin(), readers.bytes_read.end()), c.bytes) << c.name;
  }
}

TEST(ModelDispatch, production_dxf_entry_converts_and_dwg_entry_is_unavailable) {
  TempFolder temp;
  const fs::path empty = temp.text_file("plan.dxf", "0\nEOF\n");
  EXPECT_EQ(load_model_with_progress(empty, nullptr).error, "plan.dxf: contains no supported drawable geometry");
  const fs::path line = temp.text_file("line.dxf",
                                       "0\nSECTION\n2\nENTITIES\n0\nLINE\n8\nWalls\n10\n1\n20\n2\n11\n4\n21\n6\n"
                                       "0\nENDSEC\n0\nEOF\n");
  LoadedModel model = load_model_with_progress(line, nullptr);
  ASSERT_FALSE(model.failed()) << model.error;
  ASSERT_EQ(model.items.size(), 1u);
  EXPECT_EQ(model.layer_names, std::vector<std::string>{"Walls"});
  EXPECT_EQ(load_drawing_file(temp.text_file("plan.dwg", "AC1032")).error,
            "plan.dwg: could not read DWG: DWG import is not available in this build");
}

}  // namespace
}  // namespace korvaine::document
