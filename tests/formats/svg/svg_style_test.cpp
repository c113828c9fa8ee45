/*
 * Checks how an element's SVG style is built from its parent's state, class rules, its own
 * attributes and its style text, in rising order of precedence. Most tests send attribute text
 * through element_style, starting from root_style or from a state made earlier, and read fields of
 * the returned state. Others call the parsers for paints, weights, opacities and fill rules
 * directly. The last test takes a finished state through final_paint, which folds in the transform
 * and the opacity carried by a blur.
 */
#include "formats/svg/svg_style.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/formats/svg/svg_test_attributes.h"

namespace korvaine::svg {
namespace {

SvgStyleState style(std::string_view text, const SvgStyleState& parent = root_style(), const SvgClassRules& rules = {}) {
  return element_style(attributes(text), parent, rules);
}

TEST(SvgStyleTest, RootStyle) {
  const SvgStyleState root = root_style();
  EXPECT_EQ(root.name, "svg");
  EXPECT_EQ(root.fill, SvgPaint(SvgColor{0, 0, 0}));
  // A default-constructed paint means no paint; parse_paint returns the same value for "none".
  EXPECT_EQ(root.stroke, SvgPaint());
  EXPECT_EQ(root.stroke_width, 1.0);
  EXPECT_EQ(root.font_size, 16.0);
  EXPECT_TRUE(root.visible);
  EXPECT_FALSE(root.bold);
}

TEST(SvgStyleTest, ClassRulesThenAttributesThenStyle) {
  const SvgClassRules rules{{"a", "fill: red; stroke: blue"}, {"b", "fill: #00ff00"}};
  // The order of names in the class attribute decides, not the order of the rules: "a b" ends
  // green through b, while "b a" ends red through a. Extra spaces between names do not matter.
  EXPECT_EQ(style(R"(class=" a  b ")", root_style(), rules).fill, SvgPaint(SvgColor{0, 255, 0}));
  EXPECT_EQ(style(R"(class="b a")", root_style(), rules).fill, SvgPaint(SvgColor{255, 0, 0}));
  // The fill attribute replaces the fill from the classes, but the blue stroke from rule a stays,
  // because precedence works on each property separately.
  const SvgStyleState attribute_wins = style(R"(class="a b" fill="white")", root_style(), rules);
  EXPECT_EQ(attribute_wins.fill, SvgPaint(SvgColor{255, 255, 255}));
  EXPECT_EQ(attribute_wins.stroke, SvgPaint(SvgColor{0, 0, 255}));
  // Style text wins over the attribute, and property names match in any case and with spaces
  // around them. An empty declaration, one without a colon and one without a name are skipped
  // without dropping the valid fill.
  EXPECT_EQ(style(R"(class="a" FILL="white" style="FILL : black;;garbage;:x")", root_style(), rules).fill,
            SvgPaint(SvgColor{0, 0, 0}));
  // Class names match exactly.
  EXPECT_EQ(style(R"(class="A")", root_style(), rules).fill, SvgPaint(SvgColor{0, 0, 0}));
  // With two spellings of one attribute name, the first written counts.
  EXPECT_EQ(style(R"(fill="white" FILL="red")").fill, SvgPaint(SvgColor{255, 255, 255}));
  EXPECT_EQ(style(R"(Fill="red" fill="white" stroke-Width="3" stroke-width="2")").fill, SvgPaint(SvgColor{255, 0, 0}));
  EXPECT_EQ(style(R"(Fill="red" fill="white" stroke-Width="3" stroke-width="2")").stroke_width, 3.0);
}

TEST(SvgStyleTest, ClassPatchesStyleAsTheirRulesDo) {
  // Repeated and overriding properties, invalid values that leave the inherited one, and
  // every property a rule can set.
  const SvgClassRules rules{
      {"a", "fill: red; fill: url(#g); stroke: blue; stroke-width: 3; stroke-width: -1"},
      {"b", "font: bold 12px serif; font-size: 0; font-weight: 700; FILL-RULE: evenodd; clip-rule: evenodd"},
      {"c", "opacity: 0.5; fill-opacity: 20%; stroke-opacity: x; display: inline; visibility: hidden"},
      {"d", "display: none; opacity: 0.3; opacity: 2; font-size: 9; font: 1in x"},
      {"e", "garbage; : x; stroke:; font-size: 5mm"}};
  // Patches are built once from the rule text and must give the same state as reading the rules
  // anew for each element, including where a value is invalid.
  const SvgClassPatches patches = class_patches(rules);
  SvgStyleState parent = root_style();
  // Values that differ from the root defaults, so that a patch which falls back to a default
  // instead of the inherited value shows up as a difference.
  parent.stroke_width = 7.0;
  parent.opacity = 0.5;
  // Single classes check each rule alone. The full list forwards and backwards checks that patches
  // apply in the order of the names, since several rules set the same property.
  for (const char* classes : {"a", "b", "c", "d", "e", "a b c d e", "e d c b a", "c a"}) {
    const SvgAttributes element = attributes(std::string("class=\"") + classes + "\" fill-opacity='0.7'");
    EXPECT_EQ(element_style(element, parent, patches), element_style(element, parent, rules)) << classes;
  }
  // Within a rule the later declaration wins: font-size: 9 is replaced by the 1in of the font
  // shorthand, which is 96 user units.
  EXPECT_EQ(element_style(attributes(R"(class="d")"), parent, patches).font_size, 96.0);
  EXPECT_FALSE(element_style(attributes(R"(class="d")"), parent, patches).visible);
}

TEST(SvgStyleTest, OpacityAccumulatesAndVisibilityStaysHidden) {
  const SvgStyleState group = style(R"(opacity="0.5" fill-opacity="0.5" visibility="hidden" id="g1")");
  const SvgStyleState child = style(R"(opacity="0.5" visibility="visible")", group);
  // Opacity is multiplied down the tree, 0.5 * 0.5 = 0.25, while the fill opacity the child does
  // not set is taken over unchanged.
  EXPECT_EQ(child.opacity, 0.25);
  EXPECT_EQ(child.fill_opacity, 0.5);
  // A hidden group cannot be undone from below, even by an explicit visibility="visible" on the
  // child.
  EXPECT_FALSE(child.visible);
  EXPECT_EQ(child.name, "g1");
  EXPECT_FALSE(style(R"(display="NONE" visibility="visible")").visible);
  EXPECT_FALSE(style(R"(style="display:none")").visible);
  // Inside one element the style value replaces the attribute. Multiplying the two would give 0.1
  // instead of 0.2.
  EXPECT_EQ(style(R"(opacity="0.5" style="opacity: 0.2")").opacity, 0.2);
  // A label wins over an id.
  EXPECT_EQ(style(R"(inkscape:label="Layer" id="x")").name, "Layer");
  // An empty id counts as no id, so the inherited name stays.
  EXPECT_EQ(style(R"(id="")").name, "svg");
}

TEST(SvgStyleTest, Paints) {
  struct Case {
    const char* text;
    SvgPaint paint;
  };
  // An empty paint is expected for whatever is not understood, such as quoted references or four
  // hex digits. Short hex doubles each digit, so 8 becomes 0x88 = 136, and the alpha of eight
  // digits is dropped. Components are clamped to 0..255 and rounded: 300 gives 255, -5 gives 0,
  // and both 50% and 127.5 give 128. A fallback colour after url() is ignored.
  for (const Case& c : {
           Case{"url(#g) red", SvgPaintReference{"g"}}, Case{"url( #g )", SvgPaintReference{"g"}},
           Case{"url('#g')", {}}, Case{"URL(#g)", {}}, Case{"none", {}}, Case{"currentColor", {}},
           Case{"inherit", {}}, Case{"transparent", {}}, Case{"#F80", SvgColor{255, 136, 0}},
           Case{"#ff800080", SvgColor{255, 128, 0}}, Case{"#ff80", {}}, Case{"#ggg", {}},
           Case{"rgb(100%, 50%, 0)", SvgColor{255, 128, 0}}, Case{"rgb(255 0 0)", SvgColor{255, 0, 0}},
           Case{"RGB( 300 , -5 , 127.5 )", SvgColor{255, 0, 128}}, Case{"rgb(255,0)", {}},
           Case{"rgba(0,0,0,1)", {}}, Case{"rgb(1,2,x)", {}}, Case{"orange", SvgColor{255, 165, 0}},
           Case{"RebeccaPurple", SvgColor{102, 51, 153}}, Case{"green", SvgColor{0, 128, 0}},
           Case{"grey", SvgColor{128, 128, 128}}, Case{"aqua", SvgColor{0, 255, 255}}, Case{"notacolor", {}},
       }) {
    EXPECT_EQ(parse_paint(c.text), c.paint) << c.text;
  }
}

TEST(SvgStyleTest, StrokeWidthsFontSizesAndWeights) {
  struct Width {
    const char* text;
    double width;
  };
  // A width that cannot be used leaves the inherited 1, which is what -1, 5% and abc show.
  // Negative zero passes as 0. 2mm comes to 2 * 96 / 25.4, about 7.56.
  for (const Width& w : {Width{"2px", 2}, Width{" 3 ", 3}, Width{"-1", 1}, Width{"-0", 0}, Width{"5%", 1},
                         Width{"2mm", 2 * 96 / 25.4}, Width{"1in", 96}, Width{"abc", 1}}) {
    const SvgStyleState s = style(std::string("stroke-width=\"") + w.text + "\"");
    EXPECT_DOUBLE_EQ(s.stroke_width, w.width) << w.text;
    // The same text has to give the same width as a style declaration.
    EXPECT_DOUBLE_EQ(style(std::string("style=\"stroke-width:") + w.text + "\"").stroke_width, w.width) << w.text;
  }
  EXPECT_EQ(style(R"(font-size="12px")").font_size, 12);
  // A font size of zero is rejected like an invalid one and leaves the root's 16.
  EXPECT_EQ(style(R"(font-size="0")").font_size, 16);
  // The shorthand finds its size behind other keywords and converts it: 9pt * 96 / 72 = 12.
  EXPECT_DOUBLE_EQ(style(R"(style="font: italic bold 9pt serif")").font_size, 12);
  EXPECT_EQ(style(R"(style="font: italic 9px serif")").font_size, 9);
  struct Weight {
    const char* text;
    bool bold;
  };
  // Numeric weights must be whole numbers, though a plus sign is allowed: 600 is bold and 550 is
  // not, while 600.0 and 70000 are refused. Of the keywords, "Bold" matches in any case, and
  // "bolder" does not count.
  for (const Weight& w : {Weight{"600", true}, Weight{"Bold", true}, Weight{"+700", true}, Weight{"bolder", false},
                          Weight{"550", false}, Weight{"600.0", false}, Weight{"70000", false}, Weight{"", false}}) {
    EXPECT_EQ(parse_font_weight(w.text), w.bold) << w.text;
  }
}

TEST(SvgStyleTest, OpacitiesAndFillRules) {
  // Text that is no number, including "nan", reads as fully opaque; real numbers are clamped to
  // 0..1.
  EXPECT_EQ(parse_opacity("abc"), 1.0);
  EXPECT_EQ(parse_opacity("150%"), 1.0);
  EXPECT_EQ(parse_opacity("50%"), 0.5);
  EXPECT_EQ(parse_opacity("-2"), 0.0);
  EXPECT_EQ(parse_opacity(" 0.25 "), 0.25);
  EXPECT_EQ(parse_opacity("nan"), 1.0);
  EXPECT_EQ(style(R"(opacity="abc")").opacity, 1.0);
  EXPECT_EQ(parse_fill_rule("EvenOdd"), SvgFillRule::EvenOdd);
  EXPECT_EQ(parse_fill_rule("bogus"), SvgFillRule::NonZero);
  EXPECT_EQ(style(R"(style="clip-rule: evenodd")").clip_rule, SvgFillRule::EvenOdd);
}

TEST(SvgStyleTest, FinalPaintScalesStrokesAndSplitsOpacityWithABlur) {
  SvgStyleState s = style(R"(stroke-width="2" opacity="0.5" fill-opacity="0.5" stroke-opacity="0.8" fill-rule="evenodd" id="s")");
  const SvgFinalPaint plain = final_paint(s, {3, 0, 0, -3, 1, 1}, std::nullopt, SvgColor{1, 2, 3}, {});
  // The stroke scale is the root of half the sum of squares of the linear part: sqrt((9 + 9) / 2)
  // = 3, so width 2 becomes 6. The mirrored y axis and the translation have no effect. For the
  // skew at the end the same formula gives sqrt((1 + 1 + 1) / 2).
  EXPECT_DOUBLE_EQ(plain.stroke_width, 6);
  EXPECT_DOUBLE_EQ(plain.fill_opacity, 0.25);
  EXPECT_DOUBLE_EQ(plain.stroke_opacity, 0.4);
  EXPECT_EQ(plain.fill_rule, SvgFillRule::EvenOdd);
  EXPECT_EQ(plain.name, "s");
  EXPECT_EQ(plain.stroke, SvgResolvedPaint(SvgColor{1, 2, 3}));
  // The blur carries the group's 0.5 itself.
  EXPECT_DOUBLE_EQ(final_paint(s, {}, 0.5, {}, {}).fill_opacity, 0.5);
  // A blur opacity below the group's 0.5 must not push the fill above its own 0.5.
  EXPECT_DOUBLE_EQ(final_paint(s, {}, 0.25, {}, {}).fill_opacity, 0.5);
  // A blur opacity of zero has to give zero, not the NaN or infinity that dividing by it would
  // produce.
  EXPECT_DOUBLE_EQ(final_paint(s, {}, 0.0, {}, {}).fill_opacity, 0.0);
  // A skew scales by the root mean square of the linear part.
  EXPECT_DOUBLE_EQ(stroke_width_scale({1, 0, 1, 1, 0, 0}), std::sqrt(1.5));
}

}  // namespace
}  // namespace korvaine::svg
