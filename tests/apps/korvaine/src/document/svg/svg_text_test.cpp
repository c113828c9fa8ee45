// SVG text becomes filled glyph outlines of the fallback fonts, placed along the text's axes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "apps/korvaine/src/document/dxf_text/font_faces.h"
#include "apps/korvaine/src/document/dxf_text/text_fonts.h"
#include "apps/korvaine/src/document/svg/svg_import.h"
#include "formats/svg/svg_document.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;

struct Box {
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  void add(geometry2d::Point p) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
};

// The control box of an item made of closed paths; fails the test on any other geometry.
Box path_box(const geometry2d::GeometryList& geometry) {
  Box box;
  for (const auto& g : geometry) {
    const auto* path = std::get_if<geometry2d::Path>(&g);
    EXPECT_TRUE(path && path->closed);
    if (!path) continue;
    box.add(path->start);
    for (const auto& segment : path->segments) {
      std::visit(
          [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, geometry2d::QuadraticTo>) box.add(s.control);
            if constexpr (std::is_same_v<S, geometry2d::CubicTo>) box.add(s.control1), box.add(s.control2);
            box.add(s.end);
          },
          segment);
    }
  }
  return box;
}

svg::SvgDisplayDocument display(std::string_view body) {
  const std::string text = "<svg xmlns='http://www.w3.org/2000/svg'>" + std::string(body) + "</svg>";
  auto result = svg::import_display_bytes({}, "text.svg", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(std::holds_alternative<svg::SvgDisplayDocument>(result));
  return std::get<svg::SvgDisplayDocument>(std::move(result));
}

// A font folder holding `files` (name in the folder, source file).
struct Fonts {
  test_support::TempFolder folder;
  FontFolders folders;
  explicit Fonts(std::initializer_list<std::pair<const char*, fs::path>> files) {
    for (const auto& [name, source] : files) fs::copy_file(source, folder.path() / name);
    const std::array roots{folder.path()};
    folders = font_folders_below(roots);
  }
};

const fs::path dejavu_dir = "/usr/share/fonts/truetype/dejavu";
const fs::path subset_ab = fs::path(KORVAINE_FONT_FIXTURES) / "DejaVuSans-AB.ttf";

ImportedContent convert(std::string_view body, const Fonts& fonts) {
  return svg_to_drawing(display(body), &fonts.folders);
}

TEST(SvgTextTest, GlyphsRunAlongTheBaselineFromTheOrigin) {
  const Fonts fonts{{"DejaVuSans.ttf", dejavu_dir / "DejaVuSans.ttf"}};
  // 2048 user units is one em of DejaVu Sans, so one font unit is one user unit.
  const auto document = display("<text x='100' y='3000' font-size='2048'>AB</text>");
  ASSERT_EQ(document.elements.size(), 1u);
  ASSERT_TRUE(document.elements[0].text);
  const svg::SvgText text = *document.elements[0].text;
  const ImportedContent content = svg_to_drawing(document, &fonts.folders);
  ASSERT_EQ(content.items.size(), 1u) << content.error;

  std::ifstream in(dejavu_dir / "DejaVuSans.ttf", std::ios::binary);
  const auto bytes = std::make_shared<const FontBytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  FontFaces faces;
  FontFace& face = *faces.face(bytes);
  const auto a = *face.glyph_for(U'A')->box;
  const auto b = *face.glyph_for(U'B')->box;
  const double advance_a = face.glyph_for(U'A')->advance;
  EXPECT_EQ(content.items[0].geometry.size(), face.glyph_for(U'A')->contour_count + face.glyph_for(U'B')->contour_count);

  // In font units, A starts at its own box and B one advance of A further on.
  const Box box = path_box(content.items[0].geometry);
  const double font_min_x = std::min<double>(a[0], advance_a + b[0]);
  const double font_max_x = std::max<double>(a[2], advance_a + b[2]);
  const double font_min_y = std::min(a[1], b[1]), font_max_y = std::max(a[3], b[3]);
  auto at = [&](double x, double y) {
    return geometry2d::Point{text.origin.x + x * text.x_axis.x + y * text.y_axis.x,
                             text.origin.y + x * text.x_axis.y + y * text.y_axis.y};
  };
  Box expected;
  expected.add(at(font_min_x, font_min_y));
  expected.add(at(font_max_x, font_max_y));
  EXPECT_NEAR(box.min_x, expected.min_x, 1e-9);
  EXPECT_NEAR(box.max_x, expected.max_x, 1e-9);
  EXPECT_NEAR(box.min_y, expected.min_y, 1e-9);
  EXPECT_NEAR(box.max_y, expected.max_y, 1e-9);
}

TEST(SvgTextTest, TransformsScaleTheOutlines) {
  const Fonts fonts{{"DejaVuSans.ttf", dejavu_dir / "DejaVuSans.ttf"}};
  const Box plain = path_box(convert("<text font-size='10'>AB</text>", fonts).items.at(0).geometry);
  const Box scaled = path_box(convert("<g transform='scale(3)'><text font-size='10'>AB</text></g>", fonts).items.at(0).geometry);
  EXPECT_NEAR(scaled.max_x - scaled.min_x, 3 * (plain.max_x - plain.min_x), 1e-9);
  EXPECT_NEAR(scaled.max_y - scaled.min_y, 3 * (plain.max_y - plain.min_y), 1e-9);
}

TEST(SvgTextTest, CharactersWithoutGlyphsAreSkippedWithoutMovingThePen) {
  // The subset has only A and B.
  const Fonts fonts{{"DejaVuSans.ttf", subset_ab}};
  const ImportedContent with_gap = convert("<text font-size='10'>AHB</text>", fonts);
  const ImportedContent without = convert("<text font-size='10'>AB</text>", fonts);
  ASSERT_FALSE(with_gap.items.at(0).geometry.empty());
  EXPECT_EQ(with_gap.items[0].geometry, without.items.at(0).geometry);
}

TEST(SvgTextTest, FaceChoice) {
  const auto regular = dejavu_dir / "DejaVuSans.ttf";
  const auto bold = dejavu_dir / "DejaVuSans-Bold.ttf";
  const Fonts both{{"DejaVuSans.ttf", regular}, {"DejaVuSans-Bold.ttf", bold}};
  const Fonts regular_only{{"DejaVuSans.ttf", regular}};
  const Fonts bold_only{{"DejaVuSans-Bold.ttf", bold}};
  const Fonts none{};
  const std::string_view bold_text = "<text font-size='10' font-weight='bold'>A</text>";
  const std::string_view plain_text = "<text font-size='10'>A</text>";

  const auto outlines = [](std::string_view body, const Fonts& fonts) { return convert(body, fonts).items.at(0).geometry; };
  // Bold text takes the bold face, which differs from the regular one.
  EXPECT_NE(outlines(bold_text, both), outlines(plain_text, both));
  EXPECT_EQ(outlines(plain_text, both), outlines(plain_text, regular_only));
  // A missing face falls back on the other one.
  EXPECT_EQ(outlines(bold_text, regular_only), outlines(plain_text, regular_only));
  EXPECT_EQ(outlines(plain_text, bold_only), outlines(bold_text, both));
  // Without fonts the item stays, with no geometry.
  const ImportedContent bare = convert(plain_text, none);
  ASSERT_EQ(bare.items.size(), 1u);
  EXPECT_TRUE(bare.items[0].geometry.empty());
}

TEST(SvgTextTest, AFallbackFileThatIsNotAFontLeavesTheTextEmpty) {
  test_support::TempFolder folder;
  folder.text_file("DejaVuSans.ttf", "not a font");
  const std::array roots{folder.path()};
  const FontFolders folders = font_folders_below(roots);
  const ImportedContent content = svg_to_drawing(display("<text>A</text><rect width='1' height='1'/>"), &folders);
  ASSERT_EQ(content.items.size(), 2u) << content.error;
  EXPECT_TRUE(content.items[0].geometry.empty());
  EXPECT_FALSE(content.items[1].geometry.empty());
}

// Without folders of its own a conversion takes the system's fallback fonts, found once per
// process, and faces its thread keeps: every later conversion, on the same thread or another,
// draws what a fresh search of the system's folders draws.
TEST(SvgTextTest, SystemFontsKeptAcrossConversionsDrawWhatAFreshSearchDraws) {
  const std::string_view body = "<text x='3' y='40' font-size='12'>Mode</text><text font-size='9' font-weight='bold'>Ring 2</text>";
  const FontFolders system = system_font_dirs();
  const ImportedContent fresh = svg_to_drawing(display(body), &system);
  ASSERT_EQ(fresh.items.size(), 2u);
  ASSERT_FALSE(fresh.items[0].geometry.empty());
  ASSERT_NE(fresh.items[0].geometry, fresh.items[1].geometry);
  std::vector<ImportedContent> kept;
  kept.push_back(svg_to_drawing(display(body), nullptr));
  kept.push_back(svg_to_drawing(display(body), nullptr));
  std::thread([&] { kept.push_back(svg_to_drawing(display(body), nullptr)); }).join();
  for (const ImportedContent& content : kept) {
    ASSERT_EQ(content.items.size(), 2u);
    EXPECT_EQ(content.items[0].geometry, fresh.items[0].geometry);
    EXPECT_EQ(content.items[1].geometry, fresh.items[1].geometry);
  }
}

}  // namespace
}  // namespace korvaine::document
