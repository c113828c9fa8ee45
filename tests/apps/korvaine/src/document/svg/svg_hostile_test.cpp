// Hostile SVG documents: every truncation and a few corruptions of a small document using every
// feature, deep nesting, a huge path, invalid UTF-8 and reference cycles. Each gives items or an
// error text; none crashes or hangs.
#include <gtest/gtest.h>

#include <string>

#include "apps/korvaine/src/document/svg/svg_import.h"
#include "formats/svg/svg_document.h"
#include "tests/support/drawing_invariants.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"

namespace korvaine::document {
namespace {


// Eight elements of this document are drawn: the five shapes in the group, the path, the `use` of
// the symbol and the text. The content of `defs` is reached by reference alone, and some
// references chain: gradient `r` takes its stops from `g`, and clip `c` draws the symbol `s`.
const char* feature_document =
    "<?xml version='1.0'?><svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
    "width='100mm' height='50mm' viewBox='0 0 200 100' preserveAspectRatio='xMidYMid meet'>"
    "<style>.a { fill: #f80; stroke: rgb(0, 0, 255) } text { font-size: 12px }</style>"
    "<defs><linearGradient id='g' x2='100%'><stop offset='0' stop-color='red'/><stop offset='1' style='stop-color: blue'/>"
    "</linearGradient><radialGradient id='r' href='#g' r='0.7'/>"
    "<clipPath id='c'><rect width='50' height='50' rx='4'/><use href='#s'/></clipPath>"
    "<mask id='m'><circle r='30' fill='white'/></mask><symbol id='s' viewBox='0 0 10 10'><path d='M0 0 L10 10 Z'/></symbol>"
    "<filter id='b'><feGaussianBlur stdDeviation='2'/></filter>"
    "<filter id='glow'><feGaussianBlur stdDeviation='1'/><feFlood flood-color='yellow'/></filter></defs>"
    "<g transform='translate(10 10) rotate(15)' clip-path='url(#c)' filter='url(#b)' opacity='0.8'>"
    "<rect class='a' width='40' height='20' fill='url(#g)'/><ellipse cx='5' cy='5' rx='4' ry='2' fill='url(#r)'/>"
    "<polyline points='0,0 10,10 20,0' stroke='black'/><polygon points='1 1 2 2 3 1' style='fill-rule: evenodd'/>"
    "<line x1='0' y1='0' x2='5' y2='5' stroke='green'/></g>"
    "<path d='M10 10 C20 0 30 0 40 10 S60 20 70 10 Q80 0 90 10 T110 10 A10 5 30 1 0 130 10 z' mask='url(#m)'/>"
    "<use xlink:href='#s' x='5' y='5' width='20' height='20' filter='url(#glow)'/>"
    "<text x='10' y='90'>Hi &amp; bye</text></svg>";

// Gives a view of the text without copying it, so the string must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs parsing and conversion, and folds a parser error into a failed ImportedContent, so that a
// test can compare one `error` string whichever stage refused the input. The name given here
// reappears in the parse errors expected below.
ImportedContent import(std::span<const std::uint8_t> bytes) {
  auto result = svg::import_display_bytes({}, "hostile.svg", bytes);
  if (auto* error = std::get_if<svg::SvgIoError>(&result)) return ImportedContent::failure(svg::display_text(*error));
  return svg_to_drawing(std::move(std::get<svg::SvgDisplayDocument>(result)));
}

TEST(SvgHostileTest, FeatureDocumentImports) {
  const ImportedContent content = import(bytes_of(feature_document));
  ASSERT_FALSE(content.failed()) << content.error;
  test_support::expect_valid_drawing(content, "valid");
  EXPECT_EQ(content.items.size(), 8u);
}

TEST(SvgHostileTest, TruncationsAndCorruptions) {
  // Counts the variants for which the check returns false. Requiring at least one afterwards keeps
  // the test from passing when the loop runs no variants at all.
  int failures = 0;
  test_support::for_each_hostile_variant(bytes_of(feature_document), [&](const test_support::HostileVariant& v) {
    if (!test_support::expect_refused_or_valid(import(v.bytes), v.label, test_support::Accepted::any)) ++failures;
  });
  EXPECT_GT(failures, 0);
}

TEST(SvgHostileTest, HostileDocuments) {
  struct Case {
    std::string label;
    std::string document;
    std::string error;
  };
  // The groups are never closed, yet the expected error is the nesting limit, so that limit has to
  // be reported ahead of the unclosed tags.
  std::string nested = "<svg>";
  for (int i = 0; i < 100'000; ++i) nested += "<g>";
  std::string huge_path = "<svg><path d='M0 0";
  huge_path.reserve(50'000'100);
  std::size_t pairs = 0;
  // Each round appends 9 characters holding two coordinate pairs, the second an implicit line.
  // From the 18 characters of the opening, 5,555,554 rounds give 50,000,004 characters and
  // 11,111,108 pairs, which the reserve covers together with the closing tags.
  for (; huge_path.size() < 50'000'000; pairs += 2) huge_path += " L1 2 3 4";
  huge_path += "'/></svg>";
  // The byte 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot complete; 36 characters precede
  // it, hence column 37. The mask refers to itself directly, while in the last case the inner
  // `use` is clipped by `c`, which draws the group again. Both end at the same depth limit, with
  // the clip-path wording for the mask too.
  const Case cases[] = {
      {"nesting", nested, "unsupported SVG geometry: element nesting exceeds the limit of 1024 levels"},
      {"unknown entity in text", "<!DOCTYPE svg [<!ENTITY a 'aaaaaaaaaa'>]><svg><text>&a;&a;</text></svg>",
       "failed to parse hostile.svg: unknown XML entity: &a;"},
      {"invalid UTF-8", "<svg><rect width='1' height='1' id='\xC3\x28'/></svg>",
       "failed to parse hostile.svg: not well-formed (invalid token) at line 1, column 37"},
      {"mask cycle", "<svg><mask id='m'><rect width='1' height='1' fill='white'/><use href='#m'/></mask>"
                     "<rect width='1' height='1' mask='url(#m)'/></svg>",
       "unsupported SVG geometry: SVG clip-path reference depth exceeds the configured limit of 32"},
      {"use through clip", "<svg><clipPath id='c'><use href='#u'/></clipPath><g id='u'><rect width='1' height='1'/>"
                           "<use href='#u' clip-path='url(#c)'/></g></svg>",
       "unsupported SVG geometry: SVG clip-path reference depth exceeds the configured limit of 32"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(import(bytes_of(c.document)).error, c.error) << c.label;
  }
  const ImportedContent path = import(bytes_of(huge_path));
  ASSERT_FALSE(path.failed()) << path.error;
  // The starting `M0 0` is not a segment, so the number of segments equals the pairs counted after
  // it.
  EXPECT_EQ(std::get<geometry2d::Path>(path.items.at(0).geometry.at(0)).segments.size(), pairs);
}

}  // namespace
}  // namespace korvaine::document
