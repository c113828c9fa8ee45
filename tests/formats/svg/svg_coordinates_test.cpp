/*
 * Pins down how SVG user space is mapped to page space in millimetres with y pointing up, and how
 * a symbol is fitted into its viewport with y still pointing down. Most tests are tables:
 * attributes go in, and the resulting transform, page, unit and notes, or the exact error text,
 * are compared with values worked out by hand. Results are unwrapped only as far as a case expects
 * them to succeed, so a success check usually stands before the values are read. The last tests
 * cover a caller-chosen unit that replaces the document's own size, and points that overflow.
 */
#include "formats/svg/svg_coordinates.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/formats/svg/svg_test_attributes.h"

namespace korvaine::svg {
namespace {

// Compares entry by entry with a small absolute tolerance, because scales such as 254 / 1000 come
// out of divisions and need not equal the literal bit for bit. The label names the failing case,
// since the tables run many cases through this one line.
void expect_affine(const Affine& got, const Affine& want, const std::string& label) {
  // Only the first entry spells out std::pair. It fixes the element type of the list, and the
  // remaining braces are converted to it.
  for (auto [g, w] : {std::pair{got.a, want.a}, {got.b, want.b}, {got.c, want.c}, {got.d, want.d}, {got.e, want.e},
                      {got.f, want.f}}) {
    EXPECT_NEAR(g, w, 1e-12) << label;
  }
}

TEST(SvgCoordinatesTest, RootCases) {
  // An empty optional is an expectation of its own: the root must then report no page, unit or
  // page size. Of the notes only the number is compared, not the wording.
  struct Case {
    const char* attributes;
    Affine transform;
    std::optional<PageRect> page;
    std::optional<DisplayUnit> unit;
    std::optional<Size> page_size;
    std::size_t notes;
  };
  // For 10in by 5in over 1000 by 500 units, 254 mm / 1000 gives 0.254 mm per unit, and the height
  // of 127 mm becomes the y offset. For the box "10 20 100 50" without a size the scale is 1, x
  // moves by -10, and y maps to 70 - y, so the box's bottom edge at 20 + 50 lands on 0. Commas and
  // the lower-case spelling of viewBox are accepted.
  const Case cases[] = {
      {R"(width="210mm" height="297mm" viewBox="0 0 210 297")", {1, 0, 0, -1, 0, 297}, PageRect{0, 0, 210, 297},
       DisplayUnit{"mm", 1}, Size{210, 297}, 0},
      {R"(width="10in" height="5in" viewBox="0 0 1000 500")", {0.254, 0, 0, -0.254, 0, 127}, PageRect{0, 0, 254, 127},
       DisplayUnit{"in", 25.4}, Size{1000, 500}, 0},
      {R"(width="100mm" height="2in" viewBox="0 0 100 50.8")", {1, 0, 0, -1, 0, 50.8}, PageRect{0, 0, 100, 50.8},
       DisplayUnit{"mm", 1}, Size{100, 50.8}, 0},
      {R"(width="800" height="600")", {1, 0, 0, -1, 0, 600}, PageRect{0, 0, 800, 600}, DisplayUnit{"px", 1},
       Size{800, 600}, 1},
      {R"(width="800" height="600" viewBox="0 0 400 300")", {2, 0, 0, -2, 0, 600}, PageRect{0, 0, 800, 600},
       std::nullopt, Size{400, 300}, 1},
      {R"(viewBox="0 0 100 50")", {1, 0, 0, -1, 0, 50}, PageRect{0, 0, 100, 50}, std::nullopt, Size{100, 50}, 1},
      {R"(viewBox="0,0,100,50")", {1, 0, 0, -1, 0, 50}, PageRect{0, 0, 100, 50}, std::nullopt, Size{100, 50}, 1},
      {R"(viewbox="10 20 100 50")", {1, 0, 0, -1, -10, 70}, PageRect{0, 0, 100, 50}, std::nullopt, Size{100, 50}, 1},
      // Without a viewBox the height flips y; an absolute negative width gives no page.
      {R"(width="-5mm" height="10mm")", {1, 0, 0, -1, 0, 10}, std::nullopt, DisplayUnit{"px", 1}, std::nullopt, 1},
      // An unreadable width without a viewBox does not count.
      {R"(width="10qq" height="20")", {1, 0, 0, -1, 0, 20}, std::nullopt, DisplayUnit{"px", 1}, std::nullopt, 1},
      // Neither a viewBox nor a usable height: y stays down.
      {R"(width="50%")", {1, 0, 0, 1, 0, 0}, std::nullopt, DisplayUnit{"px", 1}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    auto root = svg_root(attributes(c.attributes));
    // Stops the test on failure, because the lines below read through root and have no value to
    // look at otherwise.
    ASSERT_TRUE(root.ok()) << c.attributes << ": " << root.error();
    expect_affine(root->transform, c.transform, c.attributes);
    // Corners are compared when both pages exist. Otherwise the else branch requires both to be
    // missing, so a page that is present on one side only still fails.
    if (c.page && root->page) {
      EXPECT_NEAR(root->page->min_x, c.page->min_x, 1e-12) << c.attributes;
      EXPECT_NEAR(root->page->min_y, c.page->min_y, 1e-12) << c.attributes;
      EXPECT_NEAR(root->page->max_x, c.page->max_x, 1e-12) << c.attributes;
      EXPECT_NEAR(root->page->max_y, c.page->max_y, 1e-12) << c.attributes;
    } else {
      EXPECT_EQ(root->page.has_value(), c.page.has_value()) << c.attributes;
    }
    // Unit and page size are compared exactly, unlike the page corners, so these values have to
    // come through without rounding.
    EXPECT_EQ(root->display_unit, c.unit) << c.attributes;
    EXPECT_EQ(root->page_size, c.page_size) << c.attributes;
    EXPECT_EQ(root->notes.size(), c.notes) << c.attributes;
  }
}

TEST(SvgCoordinatesTest, RootErrors) {
  struct Case {
    const char* attributes;
    const char* error;
  };
  // The cases hold raw pointers into this string, so it has to stay a named variable that outlives
  // the loop over them.
  const std::string view_box = "viewBox must contain x, y, positive width, and positive height";
  for (const Case& c : {
           // Too few numbers and a zero height share one message. Positions in messages count from
           // 1: in "0 0 x 1" the x is the fifth character, and in "10qq" the unit starts at the
           // third. With a viewBox an unreadable width is an error, whereas RootCases shows that
           // without one it merely adds a note.
           Case{R"(viewBox="0 0 100")", view_box.c_str()},
           Case{R"(viewBox="0 0 100 0")", view_box.c_str()},
           Case{R"(viewBox="0 0 x 1")", "invalid number list: invalid number at position 5"},
           Case{R"(width="-5mm" height="10mm" viewBox="0 0 1 1")", "SVG width and height must be positive"},
           Case{R"(width="10qq" height="5" viewBox="0 0 1 1")", "invalid SVG width: unexpected data at position 3"},
           Case{R"(width="10" height="5qq" viewBox="0 0 1 1")", "invalid SVG height: unexpected data at position 2"},
       }) {
    auto root = svg_root(attributes(c.attributes));
    ASSERT_FALSE(root.ok()) << c.attributes;
    EXPECT_EQ(root.error(), c.error) << c.attributes;
  }
}

TEST(SvgCoordinatesTest, PreserveAspectRatioTokens) {
  // A square box in a 200 by 100 area gives candidate scales 2 and 1. With meet the smaller wins
  // and leaves 100 units of free width, so xMid shifts by 50 and xMax by 100. With slice the
  // larger wins, the box becomes 200 high, and YMax gives ty = 100 - 200 = -100. With none both
  // scales are used, one per axis.
  const ViewBox box{0, 0, 100, 100};
  struct Case {
    const char* value;
    // Empty for the rows that must fail, and error is read only for those. Alignment names are
    // case-sensitive, so xmidymid is rejected, while a leading defer is accepted.
    std::optional<Affine> expected;
    const char* error;
  };
  for (const Case& c : {
           Case{"defer xMinYMin meet", Affine{1, 0, 0, -1, 0, 100}, ""},
           Case{"xMidYMid", Affine{1, 0, 0, -1, 50, 100}, ""},
           Case{"xMaxYMid meet", Affine{1, 0, 0, -1, 100, 100}, ""},
           Case{"xMinYMax slice", Affine{2, 0, 0, -2, 0, 200}, ""},
           Case{"none", Affine{2, 0, 0, -1, 0, 100}, ""},
           Case{"xMidYMid meet extra", std::nullopt, "preserveAspectRatio has too many values"},
           Case{"xmidymid", std::nullopt, "unsupported preserveAspectRatio alignment xmidymid"},
           Case{"xMidYMid stretch", std::nullopt, "unsupported preserveAspectRatio mode stretch"},
       }) {
    const SvgAttributes root{{"preserveAspectRatio", c.value}};
    auto fitted = fit_view_box(box, 200, 100, root);
    if (c.expected) {
      ASSERT_TRUE(fitted.ok()) << c.value << ": " << fitted.error();
      expect_affine(*fitted, *c.expected, c.value);
    } else {
      ASSERT_FALSE(fitted.ok()) << c.value;
      EXPECT_EQ(fitted.error(), c.error);
    }
  }
  // xMinYMax slice: the top-left corner of the view box lands at (tx, H - ty) = (0, 200).
  const SvgAttributes slice{{"preserveaspectratio", "xMinYMax slice"}};
  // The attribute name in lower case is honoured as well. If it were ignored, the box would be
  // fitted at scale 1 instead of 2 and the corner would land elsewhere.
  EXPECT_EQ(fit_view_box(box, 200, 100, slice)->apply({0, 0}), (Point{0, 200}));
}

TEST(SvgCoordinatesTest, SymbolViewports) {
  const SvgAttributes symbol{{"viewBox", "0 0 10 10"}};
  // The 10 by 10 box could grow by 2 across and by 4 down. The smaller factor is used, which
  // leaves 40 - 20 = 20 units of height, and centring moves the content down by 10.
  auto viewport = symbol_viewport("symbol", symbol, {{"width", "20"}, {"height", "40"}}, std::nullopt);
  ASSERT_TRUE(viewport.ok()) << viewport.error();
  // There are two layers to unwrap: the outer one tells an error from a result, the inner one
  // tells whether there is anything to draw. Hence the double dereference below.
  ASSERT_TRUE(viewport->has_value());
  expect_affine(**viewport, {2, 0, 0, 2, 0, 10}, "symbol 20 x 40");

  auto defaulted = symbol_viewport("symbol", symbol, {}, std::nullopt);
  expect_affine(**defaulted, {1, 0, 0, 1, 0, 0}, "symbol without size or viewport");
  // A missing size is 100 % of the viewport; percentages count against it.
  const Size page{200, 100};
  // The full page offers factors 20 and 10. At 10 the symbol is 100 wide, and half of the
  // remaining 100 gives the x offset of 50.
  expect_affine(**symbol_viewport("symbol", symbol, {}, page), {10, 0, 0, 10, 50, 0}, "symbol in a 200 x 100 page");
  expect_affine(**symbol_viewport("symbol", symbol, {{"width", "10%"}, {"height", "40"}}, page), {2, 0, 0, 2, 0, 10},
                "width 10 %");
  EXPECT_EQ(symbol_viewport("symbol", symbol, {{"width", "10%"}}, std::nullopt).error(),
            "width percentage requires an SVG viewport size");
  EXPECT_EQ(symbol_viewport("symbol", symbol, {{"height", "x%"}}, page).error(), "invalid height percentage");
  // A zero width is no error but yields an empty inner value. Without a viewBox, as in the next
  // line, the width is not looked at and the default transform comes back.
  EXPECT_FALSE(symbol_viewport("symbol", symbol, {{"width", "0"}}, std::nullopt)->has_value());
  expect_affine(**symbol_viewport("symbol", {}, {{"width", "0"}}, std::nullopt), {}, "symbol without viewBox");
  expect_affine(**symbol_viewport("g", symbol, {}, std::nullopt), {}, "not a symbol");

  // Each axis is scaled on its own, by 2 and by 4, and the box origin (1, 2) is moved to zero
  // after scaling: -1 * 2 = -2 and -2 * 4 = -8.
  const SvgAttributes stretched{{"viewBox", "1 2 10 10"}, {"preserveAspectRatio", "none"}};
  expect_affine(**symbol_viewport("symbol", stretched, {{"width", "20"}, {"height", "40"}}, std::nullopt), {2, 0, 0, 4, -2, -8},
                "none");
  // Messages for symbols carry the word symbol, which tells them apart from the otherwise equal
  // ones for the root element.
  EXPECT_EQ(symbol_viewport("symbol", {{"viewBox", "0 0 0 1"}}, {}, std::nullopt).error(),
            "symbol viewBox must contain x, y, positive width, and positive height");
  EXPECT_EQ(symbol_viewport("symbol", {{"viewBox", "0 0 1 1"}, {"preserveAspectRatio", "xMidYMid meet x"}}, {}, std::nullopt).error(),
            "symbol preserveAspectRatio has too many values");
  EXPECT_EQ(symbol_viewport("symbol", {{"viewBox", "0 0 1 1"}, {"preserveAspectRatio", "center"}}, {}, std::nullopt).error(),
            "unsupported symbol preserveAspectRatio alignment center");
  EXPECT_EQ(symbol_viewport("symbol", {{"viewBox", "0 0 1 1"}, {"preserveAspectRatio", "xMinYMin cut"}}, {}, std::nullopt).error(),
            "unsupported symbol preserveAspectRatio mode cut");
}

TEST(SvgCoordinatesTest, UnitOverrideScalesUserUnits) {
  // Each code stands for a number of millimetres per user unit. An empty result for 255 is what
  // lets svg_root fall back to the document's own size.
  EXPECT_EQ(unit_override_millimetres(0), 1.0);
  EXPECT_EQ(unit_override_millimetres(2), 10.0);
  EXPECT_EQ(unit_override_millimetres(3), 1000.0);
  EXPECT_EQ(unit_override_millimetres(4), 25.4);
  EXPECT_EQ(unit_override_millimetres(5), 304.8);
  EXPECT_FALSE(unit_override_millimetres(255).has_value());

  // Code 2 makes one user unit 10 mm, so the 300 units of box height become the y offset 3000, and
  // width and height no longer set the scale. The note that the same attributes cause in RootCases
  // is gone.
  auto with_box = svg_root(attributes(R"(width="800" height="600" viewBox="0 0 400 300")"), 2);
  ASSERT_TRUE(with_box.ok());
  expect_affine(with_box->transform, {10, 0, 0, -10, 0, 3000}, "override with viewBox");
  EXPECT_TRUE(with_box->notes.empty());
  // The plain page size does not give the page under an override: the mapped viewBox does.
  EXPECT_EQ(with_box->page, (PageRect{0, 0, 4000, 3000}));

  auto without_box = svg_root(attributes(R"(width="80" height="60")"), 4);
  ASSERT_TRUE(without_box.ok());
  // With no box to map, the height attribute still flips y, now counted in the chosen unit, but no
  // page is reported.
  expect_affine(without_box->transform, {25.4, 0, 0, -25.4, 0, 60 * 25.4}, "override without viewBox");
  EXPECT_FALSE(without_box->page.has_value());
  // 255 means no override.
  EXPECT_EQ(svg_root(attributes(R"(width="80" height="60")"), 255)->notes.size(), 1u);
}

TEST(SvgCoordinatesTest, MappingANonFinitePointFails) {
  // Both factors are finite, but 1e308 * 10 exceeds the range of a double and becomes infinite.
  // The check therefore has to look at the mapped point and not at the matrix.
  EXPECT_EQ(map_point({1e308, 0, 0, 1, 1e308, 0}, {10, 0}).error(), "non-finite coordinates");
  EXPECT_EQ(*map_point(Affine::translate(1, 2), {1, 1}), (Point{2, 3}));
}

}  // namespace
}  // namespace korvaine::svg
