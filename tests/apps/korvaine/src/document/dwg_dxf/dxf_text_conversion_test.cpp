#include <gtest/gtest.h>

#include "apps/korvaine/src/document/drawing_bounds.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion_internal.h"
#include "formats/dxf/dxf_reader.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;

// A drawing with a text style, a block of MTEXT on layer 0 and `entities` (group pairs).
dxf::Drawing drawing_with(const std::string& entities) {
  const std::string text =
      "0\nSECTION\n2\nTABLES\n0\nTABLE\n2\nLAYER\n0\nLAYER\n2\nRoof\n70\n0\n62\n5\n0\nENDTAB\n"
      "0\nTABLE\n2\nSTYLE\n0\nSTYLE\n2\nMono\n70\n0\n41\n0.5\n3\nDejaVuSansMono.ttf\n0\nENDTAB\n0\nENDSEC\n"
      "0\nSECTION\n2\nBLOCKS\n0\nBLOCK\n2\nNote\n70\n0\n10\n0\n20\n0\n"
      "0\nMTEXT\n8\n0\n62\n3\n40\n1\n1\n{\\C0;A}{\\C256;B}{\\fArial|b1;C}\n0\nENDBLK\n0\nENDSEC\n"
      "0\nSECTION\n2\nENTITIES\n" + entities + "0\nENDSEC\n0\nEOF\n";
  auto drawing = dxf::read_dxf(text);
  EXPECT_TRUE(drawing.ok()) << drawing.error();
  return drawing.ok() ? std::move(*drawing) : dxf::Drawing{};
}

const std::string line = "0\nLINE\n10\n0\n20\n0\n11\n1\n21\n0\n";
const std::string text = "0\nTEXT\n10\n0\n20\n0\n40\n1\n1\nHi\n";
const std::string insert_red_on_roof = "0\nINSERT\n8\nRoof\n62\n1\n2\nNote\n10\n0\n20\n0\n";

ImportedContent convert_with_fonts(const dxf::Drawing& d, std::vector<std::filesystem::path> roots) {
  DxfConversionOptions options;
  options.font_roots = std::move(roots);
  return convert_dxf_drawing("text.dxf", d, std::nullopt, false, options);
}

std::uint32_t fill_colour(const zm::DrawingItem& item) { return std::get<zm::SolidPaint>(*item.style.fill).color; }

TEST(DxfText, fonts_are_searched_only_for_text) {
  dxf::Drawing d = drawing_with(line + text);
  DxfConversionContext context = build_conversion_context(d, false);
  DxfWalk walk;
  std::vector<dxf::Entity> lines(d.entities.begin(), d.entities.begin() + 1);
  convert_dxf_entities(context, lines, DrawingTransform{}, 0, {}, walk);
  EXPECT_EQ(walk.items.size(), 1u);
  EXPECT_FALSE(walk.text);
  std::vector<dxf::Entity> texts(d.entities.begin() + 1, d.entities.end());
  const std::vector<std::filesystem::path> roots{KORVAINE_DEJAVU_DIR};
  walk.font_roots = &roots;
  convert_dxf_entities(context, texts, DrawingTransform{}, 0, {}, walk);
  ASSERT_TRUE(walk.text);
  EXPECT_TRUE(walk.text->fonts.regular_fallback);
  EXPECT_EQ(walk.items.size(), 2u);
}

TEST(DxfText, without_fonts_text_draws_nothing_and_the_rest_converts) {
  test_support::TempFolder empty;
  ImportedContent content = convert_with_fonts(drawing_with(line + text + insert_red_on_roof), {empty.path()});
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<zm::Line>(content.items[0].geometry.at(0)));
}

TEST(DxfText, mtext_in_a_block_takes_by_block_and_by_layer_colours) {
  ImportedContent content = convert_with_fonts(drawing_with(insert_red_on_roof), {KORVAINE_DEJAVU_DIR});
  ASSERT_FALSE(content.failed()) << content.error;
  // A by block (red), B by layer (the effective layer Roof: blue), C in the entity's colour 3.
  ASSERT_EQ(content.items.size(), 3u);
  EXPECT_EQ(fill_colour(content.items[0]), zm::rgba_word(255, 0, 0, 255));
  EXPECT_EQ(fill_colour(content.items[1]), zm::rgba_word(0, 0, 255, 255));
  EXPECT_EQ(fill_colour(content.items[2]), zm::rgba_word(0, 255, 0, 255));
  for (const auto& item : content.items) {
    EXPECT_EQ(item.name, "Roof");
    EXPECT_EQ(item.style.fill_rule, zm::FillRule::EvenOdd);
    EXPECT_FALSE(item.style.stroke);
  }
}

// The bounds of one MTEXT line drawn inside a block inserted at (5, 5), given the MTEXT's
// rotation groups (an x-axis direction, a stored angle in degrees, or none).
Extents2d drawn_note(const std::string& rotation_groups) {
  const std::string text =
      "0\nSECTION\n2\nBLOCKS\n0\nBLOCK\n2\nLabel\n70\n0\n10\n0\n20\n0\n"
      "0\nMTEXT\n8\n0\n10\n0\n20\n0\n40\n1\n1\nA long label\n" + rotation_groups +
      "0\nENDBLK\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nINSERT\n2\nLabel\n10\n5\n20\n5\n0\nENDSEC\n0\nEOF\n";
  auto drawing = dxf::read_dxf(text);
  EXPECT_TRUE(drawing.ok()) << drawing.error();
  if (!drawing.ok()) return {};
  ImportedContent content = convert_with_fonts(*drawing, {KORVAINE_DEJAVU_DIR});
  EXPECT_FALSE(content.failed()) << content.error;
  return compute_drawing_bounds(content.items).value_or(Extents2d{});
}

TEST(DxfText, mtext_turns_by_its_x_axis_direction_over_its_stored_angle) {
  const Extents2d flat = drawn_note("");
  ASSERT_GT(flat.width(), 3 * flat.height());
  struct Case {
    const char* name;
    std::string groups;
    bool upright;  // the long side runs along y
  };
  const Case cases[] = {
      {"x axis along y", "11\n0\n21\n1\n31\n0\n", true},
      {"x axis along y wins over the angle", "50\n0\n11\n0\n21\n2\n31\n0\n", true},
      {"a zero x axis leaves the angle", "50\n90\n11\n0\n21\n0\n31\n0\n", true},
      {"x axis along x", "50\n90\n11\n1\n21\n0\n31\n0\n", false},
  };
  for (const Case& c : cases) {
    const Extents2d drawn = drawn_note(c.groups);
    if (c.upright) {
      EXPECT_NEAR(drawn.height(), flat.width(), 1e-6 * flat.width()) << c.name;
      EXPECT_NEAR(drawn.width(), flat.height(), 1e-6 * flat.width()) << c.name;
    } else {
      EXPECT_NEAR(drawn.width(), flat.width(), 1e-6 * flat.width()) << c.name;
    }
  }
}

TEST(DxfText, font_request_reads_families_of_blocks_and_styles) {
  const dxf::Drawing d = drawing_with("0\nMTEXT\n1\n{\\fTimes New Roman;x}\\fcalibri|b1;y\n");
  TextFontRequest request = text_font_request(d);  // its styles refer to the drawing
  EXPECT_EQ(request.families, (std::set<std::string>{"arial", "times new roman", "calibri"}));
  ASSERT_EQ(request.styles.size(), 1u);
  EXPECT_EQ(request.styles.back().name, "Mono");
  EXPECT_EQ(request.styles.back().width_factor, 0.5);
  EXPECT_EQ(request.styles.back().font_file, "DejaVuSansMono.ttf");
}

}  // namespace
}  // namespace korvaine::document
