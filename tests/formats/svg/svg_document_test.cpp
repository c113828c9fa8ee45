/*
 * Feeds complete SVG documents, built as strings, through the importer and checks the display
 * elements or the exact error text that come out. Small helpers wrap a body in a root element,
 * hand its bytes over and unpack the result, which holds either a document or an error. Elements
 * are addressed by index in drawing order, so adding a shape to a test body shifts the indices
 * after it. Later tests cover references between elements, including ones that point to a later
 * definition, and look directly at the definitions collected from a document.
 */
#include "formats/svg/svg_document.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/svg/svg_definitions.h"

namespace korvaine::svg {
namespace {

using geometry2d::Polyline;

// Only a view of the text is returned, so the string has to outlive every use of the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The options default to the importer's own limits. Tests that need another limit pass just that
// field, as in {.max_elements = 2}.
SvgImportResult import(const std::string& text, const SvgDocumentImporter& options = {}) {
  return import_display_bytes(options, "doc.svg", bytes_of(text));
}

// An import that succeeded gives an empty string, so comparing with an expected message fails
// visibly instead of throwing.
std::string error_of(const SvgImportResult& result) {
  if (const auto* error = std::get_if<SvgIoError>(&result)) return display_text(*error);
  return "";
}

// The returned reference points into the result, which must therefore stay alive: callers keep it
// in a named variable or finish with it in the same expression. If the import failed, the failure
// is recorded here together with its message and the test carries on with an empty document.
const SvgDisplayDocument& document_of(const SvgImportResult& result) {
  // Static, because a reference to it leaves the function.
  static const SvgDisplayDocument empty;
  const auto* document = std::get_if<SvgDisplayDocument>(&result);
  EXPECT_NE(document, nullptr) << error_of(result);
  return document ? *document : empty;
}

// The default root maps user y to 100 - y, which is the arithmetic behind most coordinates below.
// Passing an empty root leaves the document without a size. The column in the undefined entity
// case of Errors counts through this prefix, so changing the text here moves it.
std::string svg(const std::string& body, const std::string& root = R"(viewBox="0 0 100 100")") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" " + root + ">" + body +
         "</svg>";
}

std::string shapes(int count) {
  std::string body;
  // One rectangle takes 28 characters, so 30 for each leaves room and the string does not grow
  // step by step through 250000 appends.
  body.reserve(static_cast<std::size_t>(count) * 30);
  for (int i = 0; i < count; ++i) body += "<rect width=\"1\" height=\"1\"/>";
  return svg(body);
}

TEST(SvgDocumentTest, Errors) {
  // Documents are strings of their own here because most of them are put together at run time by
  // svg().
  struct Case {
    std::string document;
    std::string error;
  };
  // Invalid transforms are reported even on a hidden group and on a gradient that no shape uses.
  // An entity declared in the DOCTYPE is not expanded but rejected. Elements that refer to
  // themselves are not detected as cycles: they run until the reference depth reaches 32, with
  // separate messages for use and clip paths.
  const Case cases[] = {
      {"<html><p/></html>", "failed to parse doc.svg: missing <svg> root element"},
      {"<svg><rect", "failed to parse doc.svg: unclosed token at line 1, column 6"},
      {svg("<g visibility='hidden' transform='spin(1)'/>"), "unsupported SVG geometry: invalid transform: invalid ident"},
      {svg("<rect width='50%' height='1'/>", ""), "unsupported SVG geometry: width percentage requires an SVG viewport size"},
      {svg("<rect width='x%' height='1'/>"), "unsupported SVG geometry: invalid width percentage"},
      {svg("<text>a&nbsp;b</text>"), "failed to parse doc.svg: undefined entity at line 1, column 113"},
      {"<!DOCTYPE svg [<!ENTITY e 'x'>]>" + svg("<text>a&e;</text>"), "failed to parse doc.svg: unknown XML entity: &e;"},
      {svg("<g id='a'><use href='#a'/><rect width='1' height='1'/></g>"),
       "unsupported SVG geometry: SVG reference depth exceeds the configured limit of 32"},
      {svg("<clipPath id='c'><use href='#c'/></clipPath><rect clip-path='url(#c)' width='1' height='1'/>"),
       "unsupported SVG geometry: SVG clip-path reference depth exceeds the configured limit of 32"},
      {svg("<linearGradient id='g' gradientTransform='skew(1)'/>"),
       "unsupported SVG geometry: invalid transform: invalid ident"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(import(c.document)), c.error) << c.document;
  // A limit of zero is refused outright, even though the document holds a single small shape; it
  // does not mean unlimited.
  EXPECT_EQ(error_of(import(svg("<rect width='1' height='1'/>"), {.max_elements = 0})),
            "unsupported SVG geometry: the entity limit must be greater than zero");
}

// Nothing to draw is no import error (the dispatch reports it as for every format), and marker
// content, like symbol content, is never drawn where it stands.
TEST(SvgDocumentTest, DocumentsThatDrawNothing) {
  // A use whose target does not exist is skipped without an error. The last document reaches its
  // marker through a use, so marker content has to be left out when a template is drawn too.
  for (const std::string& document :
       {std::string("<svg xmlns='http://www.w3.org/2000/svg'/>"), svg("<g/>"),
        svg("<defs><rect width='1' height='1'/></defs><use href='#nothing'/>"),
        svg("<marker id='m'><rect width='1' height='1'/></marker>"),
        svg("<defs><g id='g'><marker><circle r='1'/></marker></g></defs><use href='#g'/>")}) {
    // An import error would also give an empty list here, but document_of records that failure
    // itself, so the two cannot be mixed up.
    EXPECT_TRUE(document_of(import(document)).elements.empty()) << document;
  }
}

TEST(SvgDocumentTest, ElementLimitCountsDocumentAndTemplates) {
  // Exactly at the default limit the import succeeds, and one more shape makes the whole import
  // fail; the list is not cut short.
  EXPECT_EQ(document_of(import(shapes(250'000))).elements.size(), 250'000u);
  EXPECT_EQ(error_of(import(shapes(250'001))),
            "unsupported SVG geometry: geometry element count exceeds the configured limit of 250000");
  // Two elements are drawn: the plain rectangle and the copy made by use. The rectangle inside
  // defs draws nothing where it stands, so a limit of 2 is just enough and 1 is not.
  const std::string with_template =
      svg("<defs><rect id='r' width='1' height='1'/></defs><rect width='1' height='1'/><use href='#r'/>");
  EXPECT_EQ(document_of(import(with_template, {.max_elements = 2})).elements.size(), 2u);
  EXPECT_EQ(error_of(import(with_template, {.max_elements = 1})),
            "unsupported SVG geometry: geometry element count exceeds the configured limit of 1");
}

// The groups are never closed, so the text is also malformed. Getting the nesting message shows
// that the depth is checked while reading, before the mismatched end tag is reached.
TEST(SvgDocumentTest, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<g>";
  EXPECT_EQ(error_of(import(svg(deep))), "unsupported SVG geometry: element nesting exceeds the limit of 1024 levels");
}

TEST(SvgDocumentTest, RootPageAndUse) {
  // The root gives 1 mm per unit and a height of 100. The 4 by 2 rectangle moved to (10, 5)
  // therefore spans y from 100 - 5 = 95 down to 100 - 7 = 93.
  const auto result = import(svg("<defs><rect id='r' width='4' height='2'/></defs>"
                                 "<use xlink:href='#r' x='10' y='5'/>",
                                 R"(width="200mm" height="100mm" viewBox="0 0 200 100")"));
  const SvgDisplayDocument& document = document_of(result);
  ASSERT_EQ(document.elements.size(), 1u);
  EXPECT_EQ(document.page_bounds, (PageRect{0, 0, 200, 100}));
  EXPECT_EQ(document.display_unit, (DisplayUnit{"mm", 1}));
  EXPECT_TRUE(document.has_view_box);
  // The use's (10, 5) in user space, y turned up about the height.
  EXPECT_EQ(document.elements[0].geometry[0],
            geometry2d::NativeGeometry(Polyline{{{10, 95}, {14, 95}, {14, 93}, {10, 93}}, {}, true}));
  // A later plain href wins over an earlier prefixed one.
  const auto both = import(svg("<defs><rect id='a' width='1' height='1'/><circle id='b' r='1'/></defs>"
                               "<use xlink:href='#a' href='#b'/>"));
  // Of the two targets only the circle becomes an elliptical arc, so the kind of geometry alone
  // tells which href was followed.
  EXPECT_TRUE(std::holds_alternative<geometry2d::EllipticalArc>(document_of(both).elements.at(0).geometry.at(0)));
}

TEST(SvgDocumentTest, PercentagesTextAndNestedRoots) {
  // The second text holds only blanks and must leave no element, which is why three are expected
  // below: the rectangle, the first text and the rectangle of the inner svg.
  const auto result = import(svg("<rect width='50%' height='10'/>"
                                 "<text x='1' y='2'>  word &lt; <tspan>more</tspan> </text><text>   </text>"
                                 "<svg viewBox='0 0 1 1' width='5' height='5'><rect width='3' height='3'/></svg>",
                                 R"(viewBox="0 0 200 100")"));
  const SvgDisplayDocument& document = document_of(result);
  ASSERT_EQ(document.elements.size(), 3u);
  // Half of the viewBox width of 200 is 100. Point 1 is the corner at the end of the top edge, and
  // user y = 0 turns into 100.
  EXPECT_EQ(std::get<Polyline>(document.elements[0].geometry[0]).points[1], (Point{100, 100}));
  ASSERT_TRUE(document.elements[1].text.has_value());
  // Blanks at both ends are dropped, the entity is decoded, and the tspan's words join the text of
  // their parent.
  EXPECT_EQ(document.elements[1].text->content, "word < more");
  EXPECT_EQ(document.elements[1].text->origin, (Point{1, 98}));
  // The axes stay upright: the flip of y moves the origin from 2 to 98 but does not mirror the
  // letters.
  EXPECT_EQ(document.elements[1].text->x_axis, (Point{1, 0}));
  EXPECT_EQ(document.elements[1].text->y_axis, (Point{0, 1}));
  // The inner svg is a plain group: its viewBox does not scale the rectangle.
  EXPECT_EQ(std::get<Polyline>(document.elements[2].geometry[0]).points[2], (Point{3, 97}));
}

TEST(SvgDocumentTest, ClipsAndMasks) {
  // Each mask but the first departs from a plain opaque white fill in one respect: colour, stroke,
  // opacity or gradient. The clip paths vary the fill rule, the visibility and whether there is
  // any content.
  const std::string defs =
      "<defs>"
      "<clipPath id='eo'><rect width='5' height='5' clip-rule='evenodd'/></clipPath>"
      "<clipPath id='mixed'><rect width='5' height='5' clip-rule='evenodd'/><circle r='1'/></clipPath>"
      "<clipPath id='hidden'><g visibility='hidden'><rect width='5' height='5'/></g></clipPath>"
      "<clipPath id='empty'/>"
      "<mask id='white'><rect width='5' height='5' fill='white'/></mask>"
      "<mask id='grey'><rect width='5' height='5' fill='grey'/></mask>"
      "<mask id='stroked'><rect width='5' height='5' fill='white' stroke='black'/></mask>"
      "<mask id='faint'><rect width='5' height='5' fill='white' opacity='0.9'/></mask>"
      "<linearGradient id='g'><stop offset='0' stop-color='white'/></linearGradient>"
      "<mask id='gradient'><rect width='5' height='5' fill='url(#g)'/></mask>"
      "</defs>";
  // The fill rule is checked only for rows that expect a clip, so even_odd has no effect where
  // clips is 0.
  struct Case {
    const char* attribute;
    std::size_t clips;
    bool even_odd;
  };
  // A clip path counts as even-odd only if its shapes agree: the mixed one falls back to false.
  // Hidden content still leaves one clip, while a clip path without content leaves none. Of the
  // masks only the plain white one turns into a clip; the others are dropped and the rectangle is
  // drawn unclipped.
  for (const Case& c : {Case{"clip-path='url(#eo)'", 1, true}, Case{"clip-path='url(#mixed)'", 1, false},
                        Case{"clip-path='url(#hidden)'", 1, false}, Case{"clip-path='url(#empty)'", 0, false},
                        Case{"mask='url(#white)'", 1, false}, Case{"mask='url(#grey)'", 0, false},
                        Case{"mask='url(#stroked)'", 0, false}, Case{"mask='url(#faint)'", 0, false},
                        Case{"mask='url(#gradient)'", 0, false}}) {
    const auto result = import(svg(defs + "<rect width='1' height='1' " + c.attribute + "/>"));
    const SvgDisplayDocument& document = document_of(result);
    ASSERT_EQ(document.elements.size(), 1u) << c.attribute;
    // The list is dereferenced even where no clip is expected, so an unclipped element has to
    // carry an empty list and not a null pointer.
    ASSERT_EQ(document.elements[0].clip->size(), c.clips) << c.attribute;
    if (c.clips) {
      EXPECT_EQ((*document.elements[0].clip)[0].even_odd, c.even_odd) << c.attribute;
    }
  }
  // A group's clip comes before its child's.
  const auto nested = import(svg(defs + "<g clip-path='url(#eo)'><rect width='1' height='1' clip-path='url(#mixed)'/>"
                                        "<rect width='1' height='1'/></g>"));
  const SvgDisplayDocument& document = document_of(nested);
  // The second rectangle shows that the clip of its sibling ends with that sibling: it keeps the
  // group's clip alone.
  ASSERT_EQ(document.elements.size(), 2u);
  ASSERT_EQ(document.elements[0].clip->size(), 2u);
  EXPECT_TRUE((*document.elements[0].clip)[0].even_odd);
  EXPECT_FALSE((*document.elements[0].clip)[1].even_odd);
  EXPECT_EQ(document.elements[1].clip->size(), 1u);
}

TEST(SvgDocumentTest, GradientsAndFilters) {
  // The first rectangle uses its gradient before the definition, and the linear gradient takes its
  // stops from the radial one. The three groups wear a plain blur, a blur with a nested glow, and
  // a filter with a negative deviation. The style sheet comes after the filters but before the two
  // rectangles that use its classes.
  const auto result = import(svg(
      "<rect width='10' height='10' fill='url(#r)'/>"
      "<radialGradient id='r' r='-5'><stop offset='0.8' stop-color='red'/><stop offset='0.2' stop-color='orange'/>"
      "<stop offset='0.2' stop-color='#00f'/></radialGradient>"
      "<linearGradient id='l' href='#r' spreadMethod='reflect' x2='150%'/>"
      "<rect width='10' height='10' fill='url(#l)'/>"
      "<filter id='b'><feGaussianBlur stdDeviation='3'/></filter>"
      "<filter id='glow'><feGaussianBlur stdDeviation='2 1'/><feFlood flood-color='red'/></filter>"
      "<filter id='bad'><feGaussianBlur stdDeviation='-1'/></filter>"
      "<g filter='url(#b)' opacity='0.5'><rect width='1' height='1' opacity='0.5'/></g>"
      "<g filter='url(#b)'><rect width='1' height='1' style='filter: url(#glow)'/></g>"
      "<g filter='url(#bad)'><rect width='1' height='1'/></g>"
      "<style>.a, .b { fill: red } .a { stroke: blue } rect.a { fill: white } text { font-size: 30px }</style>"
      "<rect class='b' width='1' height='1'/><rect class='a' width='1' height='1'/>"));
  const SvgDisplayDocument& document = document_of(result);
  // By index: 0 and 1 are the gradient fills, 2 to 4 the rectangles in the filter groups, 5 the
  // one of class b and 6 the one of class a.
  ASSERT_EQ(document.elements.size(), 7u);
  const auto& radial = std::get<geometry2d::GradientPaint>(document.elements[0].fill);
  EXPECT_EQ(radial.kind, geometry2d::GradientKind::Radial);
  // The third number is the radius: -5 comes out as 5. The other four are the default centre and
  // focus at 0.5.
  EXPECT_EQ(radial.geometry, (std::array<double, 5>{0.5, 0.5, 5, 0.5, 0.5}));
  ASSERT_EQ(radial.stops.size(), 3u);
  // Stops are ordered by offset, so the 0.8 written first ends up last. Orange and blue share 0.2
  // and keep their order in the document, which is what makes the colour change abruptly there.
  EXPECT_EQ(radial.stops[0].offset, 0.2);
  EXPECT_EQ(radial.stops[0].color, (std::array<std::uint8_t, 3>{255, 165, 0}));  // orange is a named colour
  EXPECT_EQ(radial.stops[1].color, (std::array<std::uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(radial.stops[2].offset, 0.8);
  // Bounding-box units: the unit square maps onto the shape's box, then y turns up.
  EXPECT_EQ(radial.transform, (Affine{10, 0, 0, -10, 0, 100}));
  const auto& linear = std::get<geometry2d::GradientPaint>(document.elements[1].fill);
  // x2 is given as 150% and stays 1.5; it is not limited to the unit square.
  EXPECT_EQ(linear.geometry[2], 1.5);
  EXPECT_EQ(linear.spread, geometry2d::GradientSpread::Reflect);
  EXPECT_EQ(linear.stops.size(), 3u);  // taken over the href

  const SvgDisplayElement& blurred = document.elements[2];
  ASSERT_TRUE(blurred.blur.has_value());
  // Ids are counted per application and not per filter: the next group uses the same filter and
  // gets 2, and the glow inside it gets 3 from the same count.
  EXPECT_EQ(blurred.blur->id, 1u);
  // The group's opacity travels with the blur and the rectangle's own stays on its fill.
  // Multiplying the group's into the fill as well would give 0.25 below and fade the shape twice.
  EXPECT_EQ(blurred.blur->opacity, 0.5);
  EXPECT_EQ(blurred.blur->std_dev_x, 3);
  EXPECT_EQ(blurred.fill_opacity, 0.5);
  const SvgDisplayElement& glowing = document.elements[3];
  EXPECT_EQ(glowing.blur->id, 2u);
  // A filter with a flood next to its blur is read as a glow, and the enclosing group's blur is
  // kept beside it. The two numbers of stdDeviation are the x and y deviations in that order.
  ASSERT_TRUE(glowing.inner_glow.has_value());
  EXPECT_EQ(glowing.inner_glow->id, 3u);
  EXPECT_EQ(glowing.inner_glow->std_dev_x, 2);
  EXPECT_EQ(glowing.inner_glow->std_dev_y, 1);
  EXPECT_EQ(glowing.inner_glow->color, (std::array<std::uint8_t, 3>{255, 0, 0}));
  // The negative deviation disables the blur only; the rectangle is still drawn.
  EXPECT_FALSE(document.elements[4].blur.has_value());
  EXPECT_EQ(document.elements[5].fill, SvgResolvedPaint(SvgColor{255, 0, 0}));
  EXPECT_EQ(document.elements[5].stroke, SvgResolvedPaint{});
  // Red and not white: the compound selector rect.a is not applied. The two rules that name .a
  // alone both take effect, one for the fill and one for the stroke.
  EXPECT_EQ(document.elements[6].fill, SvgResolvedPaint(SvgColor{255, 0, 0}));
  EXPECT_EQ(document.elements[6].stroke, SvgResolvedPaint(SvgColor{0, 0, 255}));
}

// What an element draws, as far as definitions decide it.
bool same_drawing(const SvgDisplayElement& a, const SvgDisplayElement& b) {
  // The clip lists are compared by content, since two imports have lists of their own. Font sizes
  // are read only after both sides are known to agree on having text.
  return a.geometry == b.geometry && a.fill == b.fill && a.stroke == b.stroke && *a.clip == *b.clip &&
         a.blur == b.blur && a.text.has_value() == b.text.has_value() &&
         (!a.text || a.text->font_size == b.text->font_size);
}

TEST(SvgDocumentTest, ReferencesMayPointForwards) {
  // Each row is imported three times: with the uses first, with the definitions first, and with
  // the uses alone.
  struct Case {
    const char* uses;
    const char* defines;
  };
  for (const Case& c : {
           Case{"<use href='#r' x='3'/>", "<defs><g id='r'><rect width='4' height='2'/></g></defs>"},
           Case{"<rect width='9' height='9' clip-path='url(#c)'/>", "<clipPath id='c'><circle r='2'/></clipPath>"},
           Case{"<rect width='9' height='9' mask='url(#m)'/>",
                "<mask id='m'><rect width='5' height='5' fill='white'/></mask>"},
           Case{"<g filter='url(#f)'><rect width='1' height='1'/></g>",
                "<filter id='f'><feGaussianBlur stdDeviation='2'/></filter>"},
           Case{"<rect class='k' width='1' height='1'/>", "<style>.k { fill: red; stroke: blue }</style>"},
           Case{"<linearGradient id='a' href='#b' x2='0.5'/><rect width='2' height='2' fill='url(#a)'/>",
                "<linearGradient id='b'><stop offset='1' stop-color='blue'/><stop offset='0' stop-color='red'/>"
                "</linearGradient>"},
           Case{"<text>word</text>", "<style>text { font-size: 30px }</style>"},
       }) {
    // One operand has to be made a string first, as two character pointers cannot be added.
    const auto forwards = import(svg(std::string(c.uses) + c.defines));
    const auto backwards = import(svg(std::string(c.defines) + c.uses));
    const auto undefined = import(svg(c.uses));
    const auto& f = document_of(forwards).elements;
    const auto& b = document_of(backwards).elements;
    ASSERT_EQ(f.size(), 1u) << c.uses;
    ASSERT_EQ(b.size(), 1u) << c.uses;
    EXPECT_TRUE(same_drawing(f[0], b[0])) << c.uses;
    // The definition changes what is drawn.
    const auto& u = document_of(undefined).elements;
    // The third import keeps the test honest: if a reference were ignored in both orders, the
    // first two would still agree. A use without its target draws nothing, so the list may be
    // empty and has to be checked before its first element is read.
    EXPECT_TRUE(u.empty() || !same_drawing(f[0], u[0])) << c.uses;
  }
}

TEST(SvgDocumentTest, DefinitionsKeepOnlyReferencedTemplatesAndJoinClassRules) {
  // The groups are referenced in four ways: by use, fill, clip-path and mask, the last with blanks
  // around and inside url(). The style sheet mixes class, element, compound and id selectors.
  const std::string text =
      svg("<style>.a, .b { fill: red } .a { stroke: blue } rect.a { x: 1 } #i { y: 2 } text { font-size: 3 }</style>"
          "<g id='used'><rect width='1' height='1'/></g><g id='filled'/><g id='clipper'/><g id='masker'/>"
          "<use href='#used'/><rect fill='url(#filled)' clip-path='url(#clipper)' mask=' url( #masker ) '/>");
  const auto definitions = collect_definitions(bytes_of(text), "doc.svg");
  const auto& d = std::get<SvgDefinitions>(definitions);
  // Both rules naming .a are joined with a semicolon in document order, and the blanks inside the
  // braces are kept as written.
  EXPECT_EQ(d.class_rules.at("a"), " fill: red ; stroke: blue ");
  EXPECT_EQ(d.class_rules.at("b"), " fill: red ");
  EXPECT_EQ(d.class_rules.at("element:text"), " font-size: 3 ");
  // Two classes and one element name, so the rules for rect.a and #i have left no entry.
  EXPECT_EQ(d.class_rules.size(), 3u);
  EXPECT_EQ(d.templates.count("used"), 1u);
  EXPECT_EQ(d.templates.at("used")->children.size(), 1u);
  // A reference from fill does not make a group a template, whereas use, clip-path and mask do.
  EXPECT_EQ(d.templates.count("filled"), 0u);
  EXPECT_EQ(d.templates.count("clipper"), 1u);
  EXPECT_EQ(d.templates.count("masker"), 1u);
}

TEST(SvgDocumentTest, GradientChainsEndAfter32Steps) {
  // Builds gradients g0 to gN, where only g0 has a stop and each later one points to the one
  // before. The shape uses gN, so finding the stop takes N steps.
  auto chain = [](int length) {
    std::string body = "<linearGradient id='g0'><stop offset='0' stop-color='red'/></linearGradient>";
    for (int i = 1; i <= length; ++i) {
      body += "<linearGradient id='g" + std::to_string(i) + "' href='#g" + std::to_string(i - 1) + "'/>";
    }
    return import(svg(body + "<rect width='1' height='1' fill='url(#g" + std::to_string(length) + ")'/>"));
  };
  EXPECT_TRUE(std::holds_alternative<geometry2d::GradientPaint>(document_of(chain(32)).elements.at(0).fill));
  // One step more and the stop is out of reach. This is no import error, unlike references that
  // nest too deeply: the shape remains and just has no paint.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(document_of(chain(33)).elements.at(0).fill));
}

}  // namespace
}  // namespace korvaine::svg
