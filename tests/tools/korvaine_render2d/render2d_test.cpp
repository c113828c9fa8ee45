// CPU renderings against reference PNGs beside this test, and GPU renderings (lavapipe with
// validation on) against the CPU ones, compared through tests/support/golden_image.h: at most
// 0.5 % of the pixels may differ by more than 2 % fuzz. On failure the renderings and a
// difference strip are left in the temporary folder.
// To regenerate after reviewing a change: KORVAINE_UPDATE_REFERENCES=1 ctest -R Render2d
#include "tools/korvaine_render2d/render2d.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"
#include "formats/dxf/dxf_reader.h"
#include "tests/apps/korvaine/src/document/dwg_dxf/dwg_documents.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/support/golden_image.h"

namespace korvaine::render2d {
namespace {

namespace zm = geometry2d;

zm::NativeGeometry square(double x, double y, double side) {
  return zm::Polyline{{{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}}, {}, true};
}

std::vector<zm::DrawingItem> gradient_items() {
  auto linear = std::make_shared<zm::GradientPaint>();
  linear->geometry = {0, 0, 100, 0, 0};
  linear->stops = {{0, 1, {255, 40, 0}}, {0.5, 0.6, {20, 200, 60}}, {1, 1, {0, 60, 255}}};
  auto radial = std::make_shared<zm::GradientPaint>();
  radial->kind = zm::GradientKind::Radial;
  radial->geometry = {70, 30, 25, 60, 40};
  radial->stops = {{0, 1, {255, 255, 255}}, {1, 0, {255, 0, 128}}};
  radial->spread = zm::GradientSpread::Reflect;
  zm::PaintStyle a;
  a.fill = zm::Paint{std::shared_ptr<const zm::GradientPaint>(linear)};
  zm::PaintStyle b;
  b.fill = zm::Paint{std::shared_ptr<const zm::GradientPaint>(radial)};
  b.fill_opacity = 0.8f;
  return {zm::new_drawing_item("bar", {square(0, 0, 100)}, a),
          zm::new_drawing_item("glow", {zm::Arc{{70, 30}, 25, 0, 360}}, b)};
}

std::vector<zm::DrawingItem> clip_items() {
  auto clip = std::make_shared<const std::vector<zm::SvgClipPath>>(std::vector<zm::SvgClipPath>{
      {{zm::Arc{{50, 50}, 40, 0, 360}}, false}, {{square(20, 0, 80)}, false}});
  zm::PaintStyle style;
  style.fill = zm::SolidPaint{zm::rgba_word(0, 160, 255, 255)};
  style.stroke = zm::SolidPaint{zm::rgba_word(255, 255, 0, 255)};
  style.stroke_width = 4.0f;
  zm::DrawingItem clipped = zm::new_drawing_item("clipped", {square(0, 0, 100)}, style);
  clipped.clip = clip;
  zm::PaintStyle outline;
  outline.stroke = zm::SolidPaint{zm::rgba_word(255, 255, 255, 255)};
  return {clipped, zm::new_drawing_item("outline", {zm::Arc{{50, 50}, 40, 0, 360}}, outline)};
}

std::vector<zm::DrawingItem> stroke_items() {
  std::vector<zm::DrawingItem> items;
  const float widths[] = {0.5f, 2.0f, 6.0f};
  for (int i = 0; i < 3; ++i) {
    zm::PaintStyle style;
    style.stroke = zm::SolidPaint{zm::rgba_word(255, static_cast<std::uint8_t>(80 * i), 0, 255)};
    style.stroke_width = widths[i];
    style.stroke_opacity = 0.75f;
    items.push_back(zm::new_drawing_item(
        "zigzag", {zm::Polyline{{{0, 20.0 + 30 * i}, {30, 40.0 + 30 * i}, {60, 20.0 + 30 * i}, {100, 30.0 + 30 * i}}, {}, false}},
        style));
  }
  zm::PaintStyle hairline;
  hairline.stroke = zm::SolidPaint{zm::rgba_word(255, 255, 255, 255)};
  items.push_back(zm::new_drawing_item(
      "curve", {zm::Path{{zm::CubicTo{{30, 100}, {70, -10}, {100, 90}}}, {0, 0}, false}}, hairline));
  return items;
}

// A small text DXF written by the test: lines, a bulged closed polyline, a circle and an arc on
// two layers with entity colours.
std::string small_dxf() {
  std::string out;
  auto pair = [&](int code, const std::string& value) {
    out += std::to_string(code) + "\n" + value + "\n";
  };
  pair(0, "SECTION");
  pair(2, "ENTITIES");
  auto entity = [&](const char* kind, const char* layer, int colour) {
    pair(0, kind);
    pair(8, layer);
    pair(62, std::to_string(colour));
  };
  entity("LINE", "Walls", 1);
  pair(10, "0"), pair(20, "0"), pair(11, "100"), pair(21, "60");
  entity("LINE", "Walls", 3);
  pair(10, "0"), pair(20, "60"), pair(11, "100"), pair(21, "0");
  entity("LWPOLYLINE", "Outline", 5);
  pair(90, "4"), pair(70, "1");
  pair(10, "10"), pair(20, "10"), pair(42, "0.5");
  pair(10, "90"), pair(20, "10");
  pair(10, "90"), pair(20, "50"), pair(42, "-0.3");
  pair(10, "10"), pair(20, "50");
  entity("CIRCLE", "Outline", 2);
  pair(10, "50"), pair(20, "30"), pair(40, "18");
  entity("ARC", "Walls", 6);
  pair(10, "30"), pair(20, "30"), pair(40, "25"), pair(50, "20"), pair(51, "200");
  pair(0, "ENDSEC");
  pair(0, "EOF");
  return out;
}

// Returns the number of differing pixels, or -1 when compare could not run.
// A blurred group of two shapes and an inner-glow shape with a stroke, beside plain items.
std::vector<zm::DrawingItem> blur_items() {
  zm::SvgEffects effects;
  effects.blur = zm::SvgGaussianBlur{{}, 11, 0.9, 3, 1.5};
  auto shared = std::make_shared<const zm::SvgEffects>(effects);
  zm::PaintStyle a;
  a.fill = zm::SolidPaint{zm::rgba_word(255, 120, 0, 255)};
  zm::PaintStyle b;
  b.stroke = zm::SolidPaint{zm::rgba_word(0, 200, 255, 255)};
  b.stroke_width = 4.0f;
  zm::DrawingItem first = zm::new_drawing_item("blurred", {square(10, 10, 40)}, a);
  zm::DrawingItem second = zm::new_drawing_item("blurred", {zm::Arc{{65, 60}, 22, 0, 360}}, b);
  first.effects = second.effects = shared;
  zm::PaintStyle plain;
  plain.fill = zm::SolidPaint{zm::rgba_word(240, 240, 240, 255)};
  return {zm::new_drawing_item("plain", {square(0, 70, 25)}, plain), first, second,
          zm::new_drawing_item("plain", {square(75, 0, 25)}, plain)};
}

std::vector<zm::DrawingItem> glow_items() {
  zm::SvgEffects effects;
  effects.inner_glow = zm::SvgInnerGlow{{}, 12, 4, 4, {255, 230, 0}};
  zm::PaintStyle style;
  style.fill = zm::SolidPaint{zm::rgba_word(30, 60, 200, 255)};
  style.stroke = zm::SolidPaint{zm::rgba_word(255, 255, 255, 255)};
  style.stroke_width = 1.5f;
  zm::DrawingItem glowing = zm::new_drawing_item("glow", {zm::Arc{{50, 50}, 35, 0, 360}}, style);
  glowing.effects = std::make_shared<const zm::SvgEffects>(effects);
  zm::PaintStyle plain;
  plain.stroke = zm::SolidPaint{zm::rgba_word(0, 255, 90, 255)};
  return {glowing, zm::new_drawing_item("line", {zm::Line{{0, 0}, {100, 100}}}, plain)};
}

// TEXT and MTEXT drawn with the DejaVu faces of fonts-dejavu-core: an underlined word, a
// degree sign, a red run and a stacked fraction, turned by 10°.
std::vector<zm::DrawingItem> text_items() {
  const std::string text =
      "0\nSECTION\n2\nENTITIES\n"
      "0\nTEXT\n62\n2\n10\n4\n20\n70\n40\n18\n1\n%%uAg%%u 9%%d\n"
      "0\nMTEXT\n10\n4\n20\n50\n40\n14\n50\n10\n1\n{\\C1;Red}\\S1/2;\\PBold \\fArial|b1;Text\n"
      "0\nENDSEC\n0\nEOF\n";
  auto drawing = dxf::read_dxf(text);
  EXPECT_TRUE(drawing.ok());
  document::DxfConversionOptions options;
  options.font_roots = std::vector<std::filesystem::path>{"/usr/share/fonts/truetype/dejavu"};
  auto content = document::convert_dxf_drawing("text.dxf", *drawing, std::nullopt, false, options);
  EXPECT_FALSE(content.items.empty());
  return std::move(content.items);
}

// A hand-built DWG document of the content only DWG carries, through the DWG route: a pattern
// hatch with a hole, a gradient hatch, a multileader with its arrowhead and an OLE picture in a
// block inserted at twice its size.
std::vector<zm::DrawingItem> dwg_only_items() {
  using document::test::DwgBuilder;
  DwgBuilder b;
  b.doc.header.stylesheet.clear();
  auto rectangle = [](double x0, double y0, double x1, double y1) {
    dwg::HatchPath p;
    p.flags = 2;
    p.closed = true;
    p.vertices = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    return p;
  };
  auto add = [&b](std::uint64_t handle, std::uint16_t type, const char* name, auto detail,
                  std::uint64_t owner = document::test::model_space_handle) -> dwg::DwgObject& {
    dwg::DwgObject& o = b.add(handle, type, name, dxf::OtherEntity{}, owner);
    o.detail = dxf::Boxed<decltype(detail)>(std::move(detail));
    return o;
  };
  dwg::DwgHatch pattern;
  pattern.pattern_name = "ANSI31";
  pattern.paths = {rectangle(0, 0, 45, 45), rectangle(15, 15, 30, 30)};
  pattern.pattern_lines = {{0.7853981633974483, {0, 0}, {-2.5, 2.5}, {}}, {0, {0, 0}, {0, 5}, {3, -1.5}}};
  add(0x100, 78, "HATCH", pattern).entity.colour = {.method = dwg::DwgColour::Method::indexed, .index = 4};
  dwg::DwgHatch gradient;
  gradient.solid_fill = true;
  gradient.paths = {rectangle(55, 0, 100, 45)};
  gradient.gradient = {.enabled = true, .angle = 0.5, .name = "INVSPHERICAL",
                       .colours = {{0, {.method = dwg::DwgColour::Method::true_colour, .red = 250, .green = 120}},
                                   {1, {.method = dwg::DwgColour::Method::indexed, .index = 5}}}};
  add(0x101, 78, "HATCH", gradient);
  dwg::DwgMultiLeader leader;
  dwg::MultiLeaderRoot root;
  root.lines = {{.vertices = {{20, 60, 0}, {35, 80, 0}, {50, 85, 0}}, .type = 2,
                 .colour = {.method = dwg::DwgColour::Method::indexed, .index = 2}, .arrow_size = 12}};
  leader.roots = {root};
  add(0x102, 600, "MULTILEADER", leader);
  // A 2 × 2 bitmap (red, green / blue, white) framed from (0, 10) to (10, 0) in block "Logo".
  b.doc.block_records.push_back({.handle = 0x40, .name = "Logo"});
  dwg::DwgOleFrame frame;
  frame.has_corners = true;  // as the reader finds them at the head of the OLE data
  frame.upper_left = {0, 10, 0};
  frame.lower_right = {10, 0, 0};
  std::vector<std::uint8_t> dib(40, 0);
  dib[0] = 40, dib[4] = 2, dib[8] = 2, dib[12] = 1, dib[14] = 24;
  dib.insert(dib.end(), {255, 0, 0, 255, 255, 255, 0, 0});  // bottom row: blue, white
  dib.insert(dib.end(), {0, 0, 255, 0, 255, 0, 0, 0});      // top row: red, green
  frame.presentation = {dwg::OlePresentation::Kind::dib, dib};
  add(0x103, 74, "OLE2FRAME", frame, 0x40);
  dxf::Insert insert{.block_name = b.doc.block_names.intern("Logo"), .insertion = {70, 60, 0}, .scale = {2, 2, 1}};
  b.add(0x104, 7, "INSERT", dxf::Boxed<dxf::Insert>(insert));
  const auto content = document::import_dwg_document(b.doc, "dwg-only.dwg");
  EXPECT_FALSE(content.failed()) << content.error;
  return content.items;
}

struct Case {
  const char* name;
  bool dxf;  // the small DXF above, or the items below
  std::vector<zm::DrawingItem> (*items)();
  double zoom;
  bool referenced;  // has a checked-in CPU reference
  const char* fixture = nullptr;  // a DXF fixture (or a DWG sample, by its extension) in place of the small DXF
};

const Case cases[] = {
    {"small_dxf", true, nullptr, 1, true},
    {"small_dxf_zoomed", true, nullptr, 2.5, true},
    {"gradients", false, gradient_items, 1, true},
    {"clips", false, clip_items, 1, true},
    {"strokes", false, stroke_items, 1, true},
    {"blur", false, blur_items, 1, false},
    {"glow", false, glow_items, 1.5, false},
    {"text", false, text_items, 1, true},
    {"dwg_only_content", false, dwg_only_items, 1, true},
    // 3D faces loaded drawing-only: the outlines of their triangles in plan view.
    {"faces3d_dxf", true, nullptr, 1, true, "faces3d_r2018.dxf"},
    // The DWG samples through the DWG route (3D content as plan-view outlines).
    {"dwg_line", true, nullptr, 1, true, "2018/Line.dwg"},
    {"dwg_arc", true, nullptr, 1, true, "2018/Arc.dwg"},
    {"dwg_circle", true, nullptr, 1, true, "2018/circle.dwg"},
    {"dwg_ellipse", true, nullptr, 1, true, "2018/Ellipse.dwg"},
    {"dwg_polyline", true, nullptr, 1, true, "2018/Polyline.dwg"},
    {"dwg_text", true, nullptr, 1, true, "2018/Text.dwg"},
    {"dwg_hatch_gradient", true, nullptr, 1, true, "2004/HatchG.dwg"},
    {"dwg_entities_2000", true, nullptr, 1, true, "2000/entities-2d.dwg"},
    {"dwg_example_r13", true, nullptr, 1, true, "example_r13.dwg"},
    {"dwg_example_r14", true, nullptr, 1, true, "example_r14.dwg"},
    {"dwg_example_2004", true, nullptr, 1, true, "example_2004.dwg"},
    {"dwg_example_2010", true, nullptr, 1, true, "example_2010.dwg"},
    {"dwg_example_2013", true, nullptr, 1, true, "example_2013.dwg"},
    {"dwg_example_2018", true, nullptr, 1, true, "example_2018.dwg"},
};

class Render2d : public ::testing::Test {
 protected:
  void SetUp() override {
    // The GPU path creates and drops Vulkan instances; keeping the driver mapped keeps the
    // leak suppressions (which name its module) able to match what it keeps past exit.
    gpu::testing::keep_driver_modules_loaded();
    // One file per test: CTest runs the tests of this suite at the same time.
    dxf_path_ = temp_ + "render2d-small-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".dxf";
    std::ofstream(dxf_path_, std::ios::binary) << small_dxf();
  }
  void TearDown() override {
    std::remove(dxf_path_.c_str());
    ::rmdir(temp_.c_str());  // only when empty: files of a failure stay
  }

  Image render(const Case& c, bool cpu) {
    Options options;
    options.width = 200;
    options.height = 150;
    options.zoom = c.zoom;
    options.cpu = cpu;
    options.gpu_validation = true;
    base::Result<Image> image = base::make_error("not rendered");
    if (c.dxf) {
      const bool dwg = c.fixture && std::string_view(c.fixture).ends_with(".dwg");
      const std::string path = c.fixture ? std::string(dwg ? KORVAINE_DWG_FIXTURES : KORVAINE_DXF_FIXTURES) + "/" +
                                               c.fixture
                                         : dxf_path_;
      const auto model = document::load_drawing_file(path, app::loader::model_importers());
      EXPECT_FALSE(model.failed()) << model.error;
      image = render_items(model.items, model.view_extents, model.adapted_background, options);
    } else {
      image = render_items(c.items(), document::Extents2d{0, 0, 100, 100}, 0xff1e1e1eu, options);
    }
    EXPECT_TRUE(image) << c.name << ": " << image.error();
    return image ? *image : Image{};
  }

  // At most 0.5 % of the pixels may differ by more than 2 %.
  static constexpr test_support::ImageTolerance tolerance{.fuzz_percent = 2, .max_fraction = 0.005};

  // Writes `actual` into the temporary folder and compares it with the committed `reference`
  // (rewritten with KORVAINE_UPDATE_REFERENCES=1); the image stays there with the difference
  // strip on failure.
  void expect_matches_reference(const Image& actual, const std::string& reference, const std::string& name) {
    const std::string actual_path = temp_ + "render2d-" + name + ".png";
    ASSERT_TRUE(write_png(actual, actual_path).ok());
    const std::string failure = test_support::compare_with_reference(actual_path, reference, tolerance);
    EXPECT_EQ(failure, "") << name;
    if (failure.empty()) std::remove(actual_path.c_str());
  }

  // Writes both images and compares them; both stay with the difference strip on failure.
  void expect_matches(const Image& expected, const Image& actual, const std::string& name) {
    const std::string expected_path = temp_ + "render2d-" + name + "-expected.png";
    const std::string actual_path = temp_ + "render2d-" + name + ".png";
    ASSERT_TRUE(write_png(expected, expected_path).ok());
    ASSERT_TRUE(write_png(actual, actual_path).ok());
    const std::string failure = test_support::compare_images(expected_path, actual_path, tolerance);
    EXPECT_EQ(failure, "") << name;
    if (failure.empty()) {
      std::remove(actual_path.c_str());
      std::remove(expected_path.c_str());
    }
  }

  // A folder of this process: test runs side by side (other tests, other checkouts) never share
  // file names. Left in place on failure with the images and the diff.
  const std::string temp_ = [] {
    const std::string folder = testing::TempDir() + "korvaine-render2d-" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(folder);
    return folder;
  }();
  std::string dxf_path_;
};

TEST_F(Render2d, cpu_renderings_match_their_references) {
  for (const Case& c : cases) {
    if (!c.referenced) continue;
    const Image image = render(c, true);
    const std::string reference = std::string(KORVAINE_RENDER2D_REFERENCES) + "/" + c.name + ".png";
    expect_matches_reference(image, reference, std::string("cpu-") + c.name);
  }
}

TEST_F(Render2d, gpu_renderings_match_the_cpu) {
  for (const Case& c : cases) {
    const Image cpu = render(c, true);
    const Image gpu = render(c, false);
    ASSERT_EQ(gpu.width, cpu.width) << c.name;
    ASSERT_EQ(gpu.rgba.size(), cpu.rgba.size()) << c.name;
    expect_matches(cpu, gpu, std::string("gpu-") + c.name);
  }
}

TEST_F(Render2d, effect_fixtures_show_their_effects) {
  // The blur spreads the orange square past its edge; the glow tints the disc's rim.
  const Image blur = render(cases[5], true);
  const Image glow = render(cases[6], true);
  auto pixel = [](const Image& image, std::uint32_t x, std::uint32_t y) { return &image.rgba[(y * image.width + x) * 4]; };
  // The square (10..50 units) lies at x 59..100, y 75..116 (scale 1.02 about the view centre).
  EXPECT_GT(pixel(blur, 56, 95)[0], 0x1e + 20);  // just left of the square, within 3σ
  EXPECT_LT(pixel(blur, 80, 95)[0], 255);        // the blurred square's inside, at opacity 0.9
  EXPECT_GT(pixel(glow, 100, 75)[2], pixel(glow, 100, 75)[0]);  // the disc's blue centre
}

TEST(Render2dCpu, rasteriser_covers_shared_edges_once) {
  // Two half-transparent triangles sharing a diagonal: every pixel is blended exactly once.
  view_2d::VectorMesh mesh;
  mesh.compact_vertices = {{{0, 0}}, {{8, 0}}, {{8, 8}}, {{0, 8}}};
  view_2d::append_colour_run(mesh.colours.runs, 0, zm::rgba_word(128, 0, 0, 128));
  view_2d::index_colour_runs(mesh.colours, 4);
  mesh.indices = {0, 1, 2, 0, 2, 3};
  const Image image = rasterise_vector_mesh(mesh, 8, 8, zm::rgba_word(0, 0, 255, 255));
  for (std::size_t i = 0; i < 64; ++i) {
    // Blended on the encoded values, as the window's UNORM target: red stays 128; blue keeps
    // 1 − 128/255 of 255, 127 (in linear light it would be 187).
    EXPECT_EQ(image.rgba[i * 4 + 0], 128) << i;
    EXPECT_EQ(image.rgba[i * 4 + 2], 127) << i;
    EXPECT_EQ(image.rgba[i * 4 + 3], 255) << i;
  }
}

TEST(Render2dArguments, options_and_errors) {
  auto ok = parse_arguments({"a.dxf", "out.png", "--size", "320x200", "--zoom", "2.5", "--pan", "10,-4", "--cpu"});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->width, 320u);
  EXPECT_EQ(ok->height, 200u);
  EXPECT_EQ(ok->zoom, 2.5);
  EXPECT_EQ(ok->pan_y, -4);
  EXPECT_TRUE(ok->cpu);
  auto gpu = parse_arguments({"a.dxf", "out.png"});
  ASSERT_TRUE(gpu.ok()) << gpu.error();
  EXPECT_FALSE(gpu->cpu);
  const std::vector<std::vector<std::string>> bad = {
      {"a.dxf", "--cpu"},                            // no output
      {"a.dxf", "out.png", "--cpu", "--size", "0x5"},
      {"a.dxf", "out.png", "--cpu", "--zoom", "-1"},
      {"a.dxf", "out.png", "--cpu", "--pan", "1"},
      {"a.dxf", "out.png", "--cpu", "--shade"},
  };
  for (const auto& arguments : bad) EXPECT_FALSE(parse_arguments(arguments).ok()) << arguments.back();
}

}  // namespace
}  // namespace korvaine::render2d
