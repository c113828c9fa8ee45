/*
 * Checks the parser that splits MTEXT into paragraphs of runs, each run carrying the format in
 * force where its text stands. Most codes are covered by a table of short inputs with the complete
 * expected result. Separate tests cover what the table cannot show: restoring a format that
 * differs from the defaults, the limit on saved groups, and very large or malformed input.
 */
#include "apps/korvaine/src/document/dxf_text/mtext/mtext.h"

#include <gtest/gtest.h>

namespace korvaine::document {
namespace {

// One expected run: text, family, colour, height, width factor, bold, underline, denominator.
struct ExpectedRun {
  // The defaults below equal the initial format of the table tests, so a case spells out just the
  // fields up to the last one that differs.
  std::string text;
  std::string family = "";
  std::optional<MtextColor> color = std::nullopt;
  double height = 1.0;
  double width_factor = 1.0;
  bool bold = false;
  bool underline = false;
  std::optional<std::string> denominator = std::nullopt;
};

// Expected paragraphs are listed outermost, then their runs; an empty inner list is an empty
// paragraph. Leading empty paragraphs are kept and trailing ones dropped. A value out of range,
// such as height 0 or colour index 257, leaves the format unchanged. An argument without its
// closing semicolon consumes the rest of the text, which is why "C:\Temp" ends as "C:".
struct Case {
  const char* name;
  std::string input;
  std::vector<std::vector<ExpectedRun>> paragraphs;
};

// These name the two colour forms for the table. The true-colour code is written in decimal:
// 16711680 is 255 × 65536, or 0xFF0000.
constexpr MtextColor aci(std::uint32_t v) { return {MtextColor::Kind::aci, v}; }
constexpr MtextColor rgb(std::uint32_t v) { return {MtextColor::Kind::rgb, v}; }

// Initial height 1 and width factor 1 throughout.
const Case cases[] = {
    {"diameter", "%%c12", {{{"\xC3\x98" "12"}}}},
    {"degree", "10%%d", {{{"10\xC2\xB0"}}}},
    {"plus_minus", "%%p0.1", {{{"\xC2\xB1" "0.1"}}}},
    {"lone_percent_at_end", "100%", {{{"100%"}}}},
    {"triple_percent", "%%%", {{{"%"}}}},
    {"unknown_percent_code", "%%x", {{{"%%x"}}}},
    {"double_percent_at_end", "%%", {{{"%%"}}}},
    {"underline_toggle", "a%%ub%%uc", {{{"a"}, {"b", "", {}, 1, 1, false, true}, {"c"}}}},
    {"group_scopes_colour", "{\\C1;red} black", {{{"red", "", aci(1)}, {" black"}}}},
    {"colour_index_past_256", "\\C257;x", {{{"x"}}}},
    {"colour_index_by_block", "\\C0;x", {{{"x", "", aci(0)}}}},
    {"true_colour", "\\c16711680;x", {{{"x", "", rgb(0xFF0000)}}}},
    {"height_and_relative_height", "\\H2.5;a\\H2x;b", {{{"a", "", {}, 2.5}, {"b", "", {}, 5.0}}}},
    {"height_zero", "\\H0;c", {{{"c"}}}},
    {"height_negative", "\\H-1;c", {{{"c"}}}},
    {"height_upper_case_x", "\\H2X;d", {{{"d"}}}},
    {"width_factor", "\\W0.8;abc", {{{"abc", "", {}, 1, 0.8}}}},
    {"width_factor_relative_form", "\\W0.8x;abc", {{{"abc"}}}},
    {"font_family", "\\fArial;x", {{{"x", "Arial"}}}},
    {"font_family_with_options", "\\fArial|b1|i0|c0|p34;Bold", {{{"Bold", "Arial", {}, 1, 1, true}}}},
    {"stacked_slash", "\\S1/2;", {{{"1", "", {}, 1, 1, false, false, "2"}}}},
    {"stacked_hash", "\\S1#2;", {{{"1", "", {}, 1, 1, false, false, "2"}}}},
    {"stacked_caret", "\\S1^2;", {{{"1", "", {}, 1, 1, false, false, "2"}}}},
    {"stacked_without_separator", "\\S12;", {{{"12"}}}},
    {"trailing_empty_paragraphs", "Line1\\PLine2\\P\\P", {{{"Line1"}}, {{"Line2"}}}},
    {"leading_empty_paragraphs", "\\P\\PText", {{}, {}, {{"Text"}}}},
    {"non_breaking_space", "\\~", {{{" "}}}},
    {"column_break", "entity\\Nnext", {{{"entity"}}, {{"next"}}}},
    {"unlisted_codes_skipped", "a\\Xb\\jc\\@d", {{{"abc@d"}}}},
    {"trailing_backslash", "a\\", {{{"a"}}}},
    {"alignment_ignored", "\\A1;x", {{{"x"}}}},
    {"paragraph_settings_ignored", "\\pxqc;x", {{{"x"}}}},
    {"unmatched_close", "}x", {{{"x"}}}},
    {"escaped_braces", "\\{a\\}\\\\", {{{"{a}\\"}}}},
    {"windows_path_tracking_code", "C:\\Temp", {{{"C:"}}}},
    {"unterminated_argument", "ab\\H3", {{{"ab"}}}},
    {"underline_codes", "\\La\\lb", {{{"a", "", {}, 1, 1, false, true}, {"b"}}}},
};

class ParseMtext : public testing::TestWithParam<Case> {};

TEST_P(ParseMtext, gives_the_expected_runs) {
  const Case& c = GetParam();
  auto got = parse_mtext(c.input, 1.0, 1.0);
  // Asserted rather than expected, because the loops index both lists with the same counter; the
  // check on the run count does the same for the inner loop.
  ASSERT_EQ(got.size(), c.paragraphs.size());
  for (std::size_t p = 0; p < got.size(); ++p) {
    ASSERT_EQ(got[p].size(), c.paragraphs[p].size()) << "paragraph " << p;
    for (std::size_t r = 0; r < got[p].size(); ++r) {
      const MtextRun& g = got[p][r];
      const ExpectedRun& w = c.paragraphs[p][r];
      SCOPED_TRACE("paragraph " + std::to_string(p) + " run " + std::to_string(r));
      EXPECT_EQ(g.text, w.text);
      EXPECT_EQ(g.font_family, w.family);
      EXPECT_EQ(g.color, w.color);
      EXPECT_EQ(g.height, w.height);
      EXPECT_EQ(g.width_factor, w.width_factor);
      EXPECT_EQ(g.bold, w.bold);
      EXPECT_EQ(g.underline, w.underline);
      EXPECT_EQ(g.stacked_denominator, w.denominator);
    }
  }
}

// The case names become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Codes, ParseMtext, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ParseMtext, closing_brace_restores_the_whole_format) {
  // The starting values 1.5 and 0.9 differ from 1, which shows that the brace brings back the
  // caller's values and not built-in defaults. The group changes all six properties compared
  // below.
  auto got = parse_mtext("{\\fArial|b1;\\H3;\\W2;\\L\\C5;a}b", 1.5, 0.9);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 2u);
  const MtextRun& b = got[0][1];
  EXPECT_EQ(b.text, "b");
  EXPECT_EQ(b.font_family, "");
  EXPECT_FALSE(b.color);
  EXPECT_EQ(b.height, 1.5);
  EXPECT_EQ(b.width_factor, 0.9);
  EXPECT_FALSE(b.bold);
  EXPECT_FALSE(b.underline);
}

TEST(ParseMtext, nesting_past_the_limit_saves_and_restores_nothing) {
  // 1,025 groups: the innermost saves nothing, so its "}" leaves the colour of index 2 in force
  // and the next "}" restores the format the 1,024th group saved (colour index 1).
  std::string text = "\\C1;";
  for (std::size_t i = 0; i < mtext_max_saved_formats; ++i) text += "{";
  // Index 2 is set at the deepest level that still saves, index 3 in the group beyond it. The
  // parser has to count that extra group: otherwise its "}" would use up the saved format of the
  // group around it, and "b" would have index 1 instead of keeping 3.
  text += "\\C2;{\\C3;a}b}c";
  auto got = parse_mtext(text, 1.0, 1.0);
  ASSERT_EQ(got[0].size(), 3u);
  EXPECT_EQ(got[0][1].text, "b");
  EXPECT_EQ(got[0][1].color, aci(3));
  EXPECT_EQ(got[0][2].color, aci(1));
}

TEST(ParseMtext, hostile_texts_end_without_exhausting_memory) {
  std::string braces(1'000'000, '{');
  // One brace per byte is the deepest nesting a text of this length can have; it contains no text
  // and no break, hence a single paragraph.
  EXPECT_EQ(parse_mtext(braces, 1.0, 1.0).size(), 1u);
  std::string big;
  while (big.size() < 10'000'000) big += "word \\H1.5x;{\\C1;\\S1/2;}%%d\\P";
  // One repetition is 29 bytes and ends in a paragraph break, so 10 MB hold about 345,000
  // paragraphs. The relative height stands outside the group and adds up over them: 1.5 to the
  // power of 1,751 is already beyond the range of a double, unless the parser bounds it.
  EXPECT_GT(parse_mtext(big, 1.0, 1.0).size(), 100'000u);
  const std::string invalid = "\xFF\xFE\\\xC3{\xE2\x82}%%\xF0\\";
  auto got = parse_mtext(invalid, 1.0, 1.0);
  ASSERT_EQ(got[0].size(), 3u);
  // Bytes that are not valid UTF-8 pass through unchanged. The backslash before \xC3 is dropped
  // and the byte kept, and the lone backslash at the end disappears.
  EXPECT_EQ(got[0][0].text, "\xFF\xFE\xC3");
  EXPECT_EQ(got[0][1].text, "\xE2\x82");
  EXPECT_EQ(got[0][2].text, "%%\xF0");
}

}  // namespace
}  // namespace korvaine::document
