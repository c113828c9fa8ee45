/*
 * Drives the argument parser and the run function inside the test process, catches both output
 * streams as strings and compares them with exact text, expected pieces or parsed JSON. The first
 * tests replace one importer by a fixed scene, so that every printed count can be worked out from
 * the code. The later ones send files through the production importers, taken from the DXF fixture
 * folder or written on the spot. JSON output is read line by line and compared recursively, with a
 * small tolerance for numbers.
 */
#include "tools/korvaine_inspect/inspect.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "tests/formats/gltf/gltf_writer.h"

namespace korvaine::inspect {
namespace {

namespace fs = std::filesystem;
using document::ImportedContent;

TEST(Inspect, arguments) {
  // A bare "--" ends the options, so "--b.obj" after it is taken as a file although it looks like
  // an option.
  auto parsed = parse_arguments({"--json", "a.stl", "--", "--b.obj"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->json);
  EXPECT_EQ(parsed->files, (std::vector<fs::path>{"a.stl", "--b.obj"}));
  EXPECT_FALSE(parse_arguments({}).ok());
  // Options alone are not enough: without a file to inspect the arguments are refused.
  EXPECT_FALSE(parse_arguments({"--json"}).ok());
  auto unknown = parse_arguments({"--items2", "a.stl"});
  ASSERT_FALSE(unknown.ok());
  // Calling rfind with position 0 can only match at the start, so this tests the beginning of the
  // message and leaves the rest open.
  EXPECT_EQ(unknown.error().rfind("Unknown option \"--items2\"", 0), 0u);
}

// Takes the production table and replaces only the STL row's importer. The list of supported
// formats in error messages therefore stays the real one, while an STL path gives the scene below.
std::vector<document::ModelFormatRow> fake_importers() {
  std::vector<document::ModelFormatRow> importers = app::loader::model_importers();
  // The row is used without a check, so the table must contain one named "STL".
  auto stl = std::find_if(importers.begin(), importers.end(), [](const auto& row) { return row.name == "STL"; });
  // The request is ignored, so part.stl does not have to exist.
  stl->importer = [](const document::ImportRequest&) {
    ImportedContent content;
    content.scene.emplace();
    document::Scene3d& scene = *content.scene;
    document::Mesh3d mesh;
    // Four corners of a unit square, cut into two triangles that share the edge between vertices 1
    // and 2.
    mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    mesh.indices = {0, 1, 2, 1, 3, 2};
    mesh.material = document::default_surface_material();
    document::Mesh3d twin = mesh;  // shares the authored material: one material
    scene.meshes = {mesh, twin};
    // Loose geometry beside the meshes, where only the sizes matter to the summary. Two meshes of
    // 4 vertices and 2 triangles make 8 vertices and 4 triangles, and this loose one brings the
    // triangles to 5.
    scene.triangles.resize(1);
    scene.triangle_materials.resize(1);
    scene.segments.resize(3);
    scene.lights.resize(2);
    // The printed view extents are the x and y of this box: 0 0 1 1.
    scene.bounds = {{0, 0, 0}, {1, 1, 0}};
    return content;
  };
  return importers;
}

TEST(Inspect, prints_errors_with_status_1_and_summaries) {
  std::ostringstream out, err;
  EXPECT_EQ(run({false, {"notes.txt"}}, out, err, fake_importers()), 1);
  EXPECT_EQ(err.str(),
            "notes.txt: only 3MF, COLLADA/DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, STEP/STP, "
            "STL, SVG/SVGZ, and USD/USDZ files are supported\n");
  EXPECT_EQ(out.str(), "");

  std::ostringstream text, none;
  EXPECT_EQ(run({false, {"part.stl"}}, text, none, fake_importers()), 0);
  EXPECT_EQ(text.str(),
            "part.stl: 3D\n  view extents: 0 0 1 1\n  layers: (none)\n  background: 0xFF1D1A18\n"
            "  meshes: 2\n  vertices: 8\n  triangles: 5\n  line segments: 3\n"
            "  drawing items: 0\n  materials: 1\n  textures: 0\n  lights: 2\n");

  std::ostringstream json, json_err;
  // One bad file among several makes the status 1, yet the good one is still reported and each
  // file gets its own line, in the order given.
  EXPECT_EQ(run({true, {"part.stl", "x.gltf2"}}, json, json_err, fake_importers()), 1);
  std::istringstream lines(json.str());
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first,
            "{\"path\":\"part.stl\",\"kind\":\"3D\",\"view_extents\":[0.0,0.0,1.0,1.0],"
            "\"layers\":[],\"background\":\"0xFF1D1A18\",\"units\":null,\"counts\":{\"meshes\":2,\"vertices\":8,"
            "\"triangles\":5,\"line_segments\":3,\"drawing_items\":0,\"materials\":1,"
            "\"textures\":0,\"lights\":2}}");
  // In JSON mode the error is part of the output, on the line of its file, and the error stream
  // stays empty.
  EXPECT_EQ(second.rfind("{\"path\":\"x.gltf2\",\"error\":\"x.gltf2: only 3MF", 0), 0u);
  EXPECT_EQ(json_err.str(), "");
}

}  // namespace
}  // namespace korvaine::inspect

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/temp_folder.h"

namespace korvaine::inspect {
namespace {

// Equal JSON values, numbers within 1e-9.
void expect_near_json(const nlohmann::json& got, const nlohmann::json& want, const std::string& where) {
  // Numbers are handled before the types are compared, because the JSON library keeps integers and
  // floating-point numbers as different types: 1 and 1.0 would otherwise count as unequal.
  if (want.is_number() && got.is_number()) {
    EXPECT_NEAR(got.get<double>(), want.get<double>(), 1e-9) << where;
    return;
  }
  // A fatal check leaves only the current call, so after a mismatch deep inside, the callers go on
  // with the remaining members and can report more differences.
  ASSERT_EQ(got.type(), want.type()) << where << ": " << got.dump() << " vs " << want.dump();
  if (want.is_object()) {
    // Equal sizes together with every wanted key being present mean that the key sets are the
    // same, so an extra key in the output fails too.
    ASSERT_EQ(got.size(), want.size()) << where;
    for (auto it = want.begin(); it != want.end(); ++it) {
      ASSERT_TRUE(got.contains(it.key())) << where << "." << it.key();
      expect_near_json(got[it.key()], it.value(), where + "." + it.key());
    }
  } else if (want.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    // The path grows with each level, for example "geometry[1].Path", so a failure tells where in
    // the item it lies.
    for (std::size_t i = 0; i < want.size(); ++i) expect_near_json(got[i], want[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(got, want) << where;
  }
}

// The drawing-conversion fixtures written by make_fixtures.py: each drawing as text and binary
// DXF, its expected items, and the display unit its $INSUNITS gives (empty for none).
struct ItemsFixture {
  const char* stem;
  const char* units;
  // Loads as a 3D scene (its tilted circles have a z extent); its items are those of the
  // drawing-only load.
  bool three_d = false;
};

// Reads one JSON value per line until the stream ends. A blank line would make the parser throw;
// the line break after the last value does not produce one.
std::vector<nlohmann::json> read_json_lines(std::istream& in) {
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(Inspect, dxf_3d_fixtures_print_their_scene_or_their_error) {
  const std::string folder = KORVAINE_DXF_FIXTURES;
  Options options;
  options.meshes = true;
  options.files = {folder + "/faces3d_r2018.dxf"};
  std::ostringstream out, err;
  ASSERT_EQ(run(options, out, err), 0) << err.str();
  const std::string text = out.str();
  // Each piece is searched for by itself, so their order is not tested. The loose materials
  // account for all four triangles, 3 and 1.
  for (const char* line : {"faces3d_r2018.dxf: 3D\n", "  triangles: 4\n", "  line segments: 11\n",
                           "  bounds: min (0, -2, 0), max (20, 18, 5)\n", "  segments: 11\n",
                           "  loose material 0: triangles 3, base colour (255, 0, 0, 255), roughness 0.72, default no\n",
                           "  loose material 1: triangles 1, base colour (0, 0, 255, 255), roughness 0.72, default no\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }

  Options bad;
  bad.files = {folder + "/badmesh.dxf"};
  std::ostringstream bad_out, bad_err;
  EXPECT_EQ(run(bad, bad_out, bad_err), 1);
  // The folder given in the path does not appear in the message, only the file name.
  EXPECT_EQ(bad_err.str(), "badmesh.dxf: DXF MESH declares 5 vertices but contains 4\n");
}

TEST(Inspect, items_of_dxf_fixtures_match_the_expected_files) {
  const std::string folder = KORVAINE_DXF_FIXTURES;
  const std::vector<ItemsFixture> fixtures = {
      {"conversion_r2018", "m"},      {"blocks_r2018", "m"},           {"ocs_r2018", "m", true},
      {"linetypes_r2018", "m"},       {"colours_r2018", "m"},          {"monochrome_r2018", "m"},
      {"stylesheet_bak_r2018", "\xC2\xB5m"}, {"stylesheet_mono_r2018", ""}, {"space_paper_r2018", ""},
      {"space_model_r2018", ""},
  };
  for (const ItemsFixture& fixture : fixtures) {
    std::ifstream expected_file(folder + "/" + fixture.stem + ".items.jsonl");
    ASSERT_TRUE(expected_file) << fixture.stem;
    const std::vector<nlohmann::json> expected = read_json_lines(expected_file);
    // Two empty lists would compare as equal, so an empty file of expectations must not pass.
    ASSERT_FALSE(expected.empty()) << fixture.stem;
    // Both encodings share one file of expectations, so the ten fixtures stand for twenty
    // drawings.
    for (const std::string suffix : {".dxf", "_bin.dxf"}) {
      const std::string name = fixture.stem + suffix;
      Options options;
      options.items = true;
      options.files = {folder + "/" + name};
      std::ostringstream out, err;
      ASSERT_EQ(run(options, out, err), 0) << name << ": " << err.str();
      // A file that loads as a scene prints nothing with --items. Its items are fetched through
      // the drawing loader instead and put in place of the empty output, so the comparison below
      // is the same for both kinds.
      if (fixture.three_d) {
        EXPECT_TRUE(out.str().empty()) << name << ": a scene has no items";
        out.str(items_lines(document::load_drawing_file(folder + "/" + name, app::loader::model_importers())));
      }
      std::istringstream lines(out.str());
      const std::vector<nlohmann::json> got = read_json_lines(lines);
      ASSERT_EQ(got.size(), expected.size()) << name;
      for (std::size_t i = 0; i < got.size(); ++i) {
        expect_near_json(got[i], expected[i], name + " item " + std::to_string(i));
      }

      // The same file once more as a JSON summary. With a single file the output is one JSON value
      // and can be parsed whole.
      options.items = false;
      options.json = true;
      std::ostringstream summary, summary_err;
      ASSERT_EQ(run(options, summary, summary_err), 0) << name;
      const nlohmann::json units = nlohmann::json::parse(summary.str())["units"];
      // A fixture without a unit must give a JSON null, not an empty string.
      EXPECT_EQ(units, *fixture.units ? nlohmann::json(fixture.units) : nlohmann::json(nullptr)) << name;
    }
  }
}

// The box of every point of an item's paths and polylines; every geometry must be closed.
std::vector<double> closed_geometry_bounds(const nlohmann::json& item, const std::string& where) {
  // The box starts inside out, so the first point sets all four sides. With no points at all it
  // stays that way and cannot match a real box.
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  auto add = [&](const nlohmann::json& p) {
    x0 = std::min(x0, p[0].get<double>()), y0 = std::min(y0, p[1].get<double>());
    x1 = std::max(x1, p[0].get<double>()), y1 = std::max(y1, p[1].get<double>());
  };
  for (const auto& g : item["geometry"]) {
    if (g.contains("Path")) {
      EXPECT_TRUE(g["Path"]["closed"].get<bool>()) << where;
      add(g["Path"]["start"]);
      for (const auto& segment : g["Path"]["segments"]) {
        // A segment maps its kind to named points, and all of them are added. Control points of
        // curves count as well, so the box can be larger than the drawn outline.
        for (const auto& [kind, fields] : segment.items()) {
          for (const auto& [name, point] : fields.items()) add(point);
        }
      }
    } else {
      EXPECT_TRUE(g.contains("Polyline")) << where << ": " << g.dump();
      // After the failed check the element is skipped, since looking up a missing key in a
      // constant JSON value is undefined.
      if (!g.contains("Polyline")) continue;
      EXPECT_TRUE(g["Polyline"]["closed"].get<bool>()) << where;
      for (const auto& point : g["Polyline"]["points"]) add(point);
    }
  }
  // Lowest corner first, then the highest, the same order as the "bounds" arrays in the file of
  // expectations.
  return {x0, y0, x1, y1};
}

// TEXT and MTEXT written by text_fixtures.py, drawn with the DejaVu faces (FONTCONFIG_FILE).
TEST(Inspect, text_items_are_closed_paths_with_the_expected_bounds) {
  const std::string folder = KORVAINE_DXF_FIXTURES;
  std::ifstream expected_file(folder + "/text_r2018.text.jsonl");
  ASSERT_TRUE(expected_file);
  const std::vector<nlohmann::json> expected = read_json_lines(expected_file);
  // As with the other drawings, the text and the binary file are held to the same expectations.
  for (const std::string name : {"text_r2018.dxf", "text_r2018_bin.dxf"}) {
    Options options;
    options.items = true;
    options.files = {folder + "/" + name};
    std::ostringstream out, err;
    ASSERT_EQ(run(options, out, err), 0) << name << ": " << err.str();
    std::istringstream lines(out.str());
    const std::vector<nlohmann::json> got = read_json_lines(lines);
    ASSERT_EQ(got.size(), expected.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string where = name + " item " + std::to_string(i);
      EXPECT_EQ(got[i]["name"], expected[i]["name"]) << where;
      EXPECT_EQ(got[i]["style"]["fill"]["Solid"], expected[i]["fill"]) << where;
      EXPECT_EQ(got[i]["style"]["fill_rule"], expected[i]["fill_rule"]) << where;
      EXPECT_EQ(got[i]["geometry"].size(), expected[i]["geometry_count"].get<std::size_t>()) << where;
      // Outlines are compared by number of geometries and bounding box rather than point by point,
      // with the tolerance of 1e-9 for each side.
      expect_near_json(closed_geometry_bounds(got[i], where), expected[i]["bounds"], where + " bounds");
    }
  }
}

// The file is well formed, with one point at (1, 2), so the failure comes from there being nothing
// to draw and not from reading it.
TEST(Inspect, point_only_dxf_has_no_drawable_geometry) {
  test_support::TempFolder folder;
  Options options;
  options.files = {
      folder.text_file("points.dxf", "0\nSECTION\n2\nENTITIES\n0\nPOINT\n10\n1\n20\n2\n0\nENDSEC\n0\nEOF\n")};
  std::ostringstream out, err;
  EXPECT_EQ(run(options, out, err), 1);
  EXPECT_EQ(err.str(), "points.dxf: contains no supported drawable geometry\n");
  EXPECT_EQ(out.str(), "");
}

TEST(Inspect, svg_drawings_print_page_unit_clips_and_effects) {
  test_support::TempFolder folder;
  Options options;
  options.json = true;
  // Two shapes share one clip path and only the first has the blur. The page of 100 mm over a view
  // box 100 wide makes one drawing unit one millimetre.
  options.files = {folder.text_file(
      "drawing.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' width='100mm' height='50mm' viewBox='0 0 100 50'>"
      "<clipPath id='c'><rect width='10' height='10' clip-rule='evenodd'/></clipPath>"
      "<filter id='b'><feGaussianBlur stdDeviation='2'/></filter>"
      "<rect width='5' height='5' clip-path='url(#c)' filter='url(#b)'/><circle r='5' clip-path='url(#c)'/></svg>")};
  std::ostringstream summary, summary_err;
  ASSERT_EQ(run(options, summary, summary_err), 0) << summary_err.str();
  const nlohmann::json json = nlohmann::json::parse(summary.str());
  EXPECT_EQ(json["units"], "mm");
  // The rectangle and the circle count; the rectangle inside the clip path only limits them and is
  // no item.
  EXPECT_EQ(json["counts"]["drawing_items"], 2);

  options.json = false;
  options.items = true;
  std::ostringstream out, err;
  ASSERT_EQ(run(options, out, err), 0) << err.str();
  std::istringstream lines(out.str());
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  const nlohmann::json a = nlohmann::json::parse(first), b = nlohmann::json::parse(second);
  // Both items name clip list 0: shapes with the same clip share one list instead of each having
  // its own.
  EXPECT_EQ(a["clip_list"], 0);
  EXPECT_EQ(b["clip_list"], 0);
  EXPECT_EQ(a["clip"][0]["even_odd"], true);
  EXPECT_EQ(a["blur"]["id"], 1);
  // The deviation stays 2, as one unit of the view box is one unit of the page.
  EXPECT_EQ(a["blur"]["std_dev_x"], 2.0);
  // Without a filter the key is left out altogether.
  EXPECT_FALSE(b.contains("blur"));
}

// The file is valid and even has an element, but a group without shapes gives nothing to draw and
// ends like the drawing with only a point.
TEST(Inspect, svg_with_only_an_empty_group_has_no_drawable_geometry) {
  test_support::TempFolder folder;
  Options options;
  options.files = {folder.text_file("group.svg", "<svg xmlns='http://www.w3.org/2000/svg'><g/></svg>")};
  std::ostringstream out, err;
  EXPECT_EQ(run(options, out, err), 1);
  EXPECT_EQ(err.str(), "group.svg: contains no supported drawable geometry\n");
}

}  // namespace
}  // namespace korvaine::inspect

namespace korvaine::inspect {
namespace {

// A glTF file through the production importers: one instanced, double-sided mesh with normals.
TEST(Inspect, meshes_lists_instances_sides_and_attributes) {
  gltf::testing::GltfWriter w;
  w.add_triangle_scene({0, 0, 0, 1, 0, 0, 0, 1, 0});
  // One normal for each of the three vertices, all along +Z, which is what turns the report's
  // "normals" to yes.
  w.root["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] =
      w.add_data(std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1}, 5126, "VEC3", 3);
  w.root["meshes"][0]["primitives"][0]["material"] = 0;
  w.root["materials"] = {{{"doubleSided", true}}};
  // Three translations, at x = 0, 2 and 4, make three instances. The report still counts the mesh
  // once, with 3 vertices and 1 triangle, and gives the instances separately.
  std::uint32_t t = w.add_data(std::vector<float>{0, 0, 0, 2, 0, 0, 4, 0, 0}, 5126, "VEC3", 3);
  w.root["nodes"][0]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"]["TRANSLATION"] = t;
  auto bytes = w.glb();
  // The process id in the name keeps test processes running at the same time from writing the same
  // file.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("korvaine-inspect-" + std::to_string(::getpid()) + ".glb");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto options = parse_arguments({"--meshes", path.string()});
  ASSERT_TRUE(options.ok());
  std::ostringstream out, err;
  EXPECT_EQ(run(*options, out, err), 0) << err.str();
  // The report is already held in `out`, so the file can go before the check, which may fail.
  std::filesystem::remove(path);
  EXPECT_NE(out.str().find("  mesh 0: vertices 3, triangles 1, instances 3, double-sided yes, "
                           "normals yes, uv0 no, uv1 no, tangents no\n"),
            std::string::npos)
      << out.str();
}

TEST(Inspect, prepare_arguments) {
  // Without a size the option takes the default one; "=" adds a width and a height joined by "x".
  EXPECT_EQ(parse_arguments({"--prepare", "a.dxf"})->prepare, PrepareSize{});
  EXPECT_EQ(parse_arguments({"--prepare=640x480", "a.dxf"})->prepare, (PrepareSize{640, 480}));
  // A width of zero is refused, and so is anything left over after the height, as in the next
  // line.
  EXPECT_FALSE(parse_arguments({"--prepare=0x480", "a.dxf"}).ok());
  EXPECT_FALSE(parse_arguments({"--prepare=640x480px", "a.dxf"}).ok());
}

TEST(Inspect, prepare_prints_what_the_preparation_made) {
  // mkdtemp writes the chosen letters over the X's, so the pattern has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/kvi-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  std::ofstream(folder / "part.mtl") << "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n";
  // Red is in use for the first two faces and blue for the third, which gives the two usages of 2
  // and 1 triangles expected below.
  std::ofstream(folder / "part.obj") << "mtllib part.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"
                                        "usemtl red\nf 1 2 3\nf 1 3 4\nusemtl blue\nf 2 4 3\n";
  const fs::path dxf = fs::path(KORVAINE_DXF_FIXTURES) / "colours_r2018.dxf";
  Options options;
  options.prepare = PrepareSize{1100, 760};
  // One mesh file and one drawing in a single run, because the report for each kind has lines of
  // its own.
  options.files = {folder / "part.obj", dxf};
  std::ostringstream out, err;
  EXPECT_EQ(run(options, out, err, app::loader::model_importers()), 0) << err.str();
  const std::string text = out.str();
  EXPECT_NE(text.find("part.obj:\n  prepared for 1100 x 760\n  material usage: 2\n"
                      "    usage 0: \"red\" triangles 2 meshes 1\n    usage 1: \"blue\" triangles 1 meshes 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("geometry released: yes"), std::string::npos) << text;
  EXPECT_NE(text.find("texture bytes released: yes"), std::string::npos) << text;
  // The searches below start from this position, so the lines of the OBJ file before it cannot
  // satisfy them.
  const std::size_t drawing = text.find("colours_r2018.dxf:");
  ASSERT_NE(drawing, std::string::npos) << text;
  EXPECT_NE(text.find("view prepared: 1", drawing), std::string::npos) << text;
  EXPECT_NE(text.find("effect scale: ", drawing), std::string::npos) << text;
  // No slot may be filled for this drawing; how many there are is left open.
  EXPECT_NE(text.find("effect slots filled: 0 of ", drawing), std::string::npos) << text;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace korvaine::inspect
