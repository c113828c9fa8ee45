/*
 * Checks the low-level SVG value parsers: number lists, single numbers, lengths, transform lists
 * and path data. Each test passes raw text and compares either the parsed value or the exact error
 * message, whose positions count from 1. Transform results are compared as matrices and by
 * applying them to points. Path data is read one command at a time through PathDataReader, and a
 * helper renders the sequence as text so that one string covers both the commands and the error
 * that ended them.
 */
#include "formats/svg/svg_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace korvaine::svg {
namespace {

TEST(SvgValuesTest, NumbersFollowTheSvgGrammarAndOverflowToInfinity) {
  // Numbers may touch wherever the grammar leaves no doubt: ".5.5" is two values because a second
  // point cannot belong to the first. Overflow gives a signed infinity and underflow gives zero
  // instead of an error, so callers that need finite values have to check for them.
  auto numbers = parse_numbers(" 1,2 -3.5e1 .5.5 +4 1e400 -1e400 1e-400 ");
  ASSERT_TRUE(numbers.ok()) << numbers.error();
  ASSERT_EQ(numbers->size(), 9u);
  EXPECT_EQ((*numbers)[0], 1.0);
  EXPECT_EQ((*numbers)[1], 2.0);
  EXPECT_EQ((*numbers)[2], -35.0);
  EXPECT_EQ((*numbers)[3], 0.5);
  EXPECT_EQ((*numbers)[4], 0.5);
  EXPECT_EQ((*numbers)[5], 4.0);
  EXPECT_EQ((*numbers)[6], INFINITY);
  EXPECT_EQ((*numbers)[7], -INFINITY);
  EXPECT_EQ((*numbers)[8], 0.0);
  // Many digits that overflow only through their count; a long fraction that underflows.
  EXPECT_EQ(parse_numbers(std::string(400, '9'))->at(0), INFINITY);
  // The value is 1e-401, below the smallest positive double of about 4.9e-324, so it reads as
  // zero.
  EXPECT_EQ(parse_numbers("0." + std::string(400, '0') + "1")->at(0), 0.0);
}

TEST(SvgValuesTest, NumberListErrorsCarryTheirPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  // One comma may separate two numbers, and after it a number must follow: in "1,,2" the second
  // comma at position 3 is the error. If the text ends there instead, the message has no position.
  // The non-ASCII rows check that such bytes are reported like any other bad character.
  for (const Case& c : {Case{"1 2 x", "invalid number at position 5"}, Case{"1,,2", "invalid number at position 3"},
                        Case{"1,", "unexpected end of stream"}, Case{"é 1", "invalid number at position 1"},
                        Case{"1 é", "invalid number at position 3"}}) {
    auto result = parse_numbers(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
  // An empty text is a valid list without numbers, unlike a text that ends after a comma.
  EXPECT_TRUE(parse_numbers("")->empty());
}

TEST(SvgValuesTest, PlainNumbersAreWholeDecimalTexts) {
  EXPECT_EQ(parse_plain_number("+2.5e1"), 25.0);
  EXPECT_EQ(parse_plain_number("-0"), 0.0);
  // Infinity and NaN are accepted as written, so a result with a value is not necessarily finite.
  EXPECT_TRUE(std::isinf(*parse_plain_number("inf")));
  EXPECT_TRUE(std::isnan(*parse_plain_number("NaN")));
  // Unlike the list parser, this one takes no surrounding space, unit or second sign; the number
  // must fill the whole text.
  EXPECT_FALSE(parse_plain_number(" 1").has_value());
  EXPECT_FALSE(parse_plain_number("1px").has_value());
  EXPECT_FALSE(parse_plain_number("").has_value());
  EXPECT_FALSE(parse_plain_number("+-1").has_value());
}

TEST(SvgValuesTest, LengthsReadTheirUnits) {
  struct Case {
    const char* text;
    double number;
    LengthUnit unit;
  };
  // An e after the digits is an exponent only when digits follow it: "1e1in" is 10 inches, while
  // "1.5em" and "2ex" keep the e as part of the unit. The unit is stored as read, without
  // conversion.
  for (const Case& c : {Case{"210mm", 210, LengthUnit::Mm}, Case{" 10 ", 10, LengthUnit::None},
                        Case{"1.5em", 1.5, LengthUnit::Em}, Case{"2ex", 2, LengthUnit::Ex},
                        Case{"50%", 50, LengthUnit::Percent}, Case{"3pc", 3, LengthUnit::Pc},
                        Case{"1e1in", 10, LengthUnit::In}}) {
    auto length = parse_length(c.text);
    ASSERT_TRUE(length.ok()) << c.text << ": " << length.error();
    EXPECT_EQ(length->number, c.number) << c.text;
    EXPECT_EQ(length->unit, c.unit) << c.text;
  }
  // The position points to the first character that does not fit. In "10qq" that is right after
  // the number, in "10mmx" it is after the valid unit.
  EXPECT_EQ(parse_length("10qq").error(), "unexpected data at position 3");
  EXPECT_EQ(parse_length("10mmx").error(), "unexpected data at position 5");
  EXPECT_EQ(parse_length("mm").error(), "invalid number at position 1");
  EXPECT_EQ(parse_length("  ").error(), "unexpected end of stream");
}

TEST(SvgValuesTest, UserLengthsConvertAbsoluteUnitsAt96PerInch) {
  EXPECT_EQ(parse_user_length("10px"), 10.0);
  EXPECT_EQ(parse_user_length(" 10 "), 10.0);
  EXPECT_DOUBLE_EQ(*parse_user_length("1in"), 96.0);
  // An inch is 25.4 mm or 96 user units, so 2mm is about 7.56. The rows below express one inch in
  // centimetres, points and picas, and must therefore reach 96 too.
  EXPECT_DOUBLE_EQ(*parse_user_length("2mm"), 2 * 96 / 25.4);
  EXPECT_DOUBLE_EQ(*parse_user_length("2.54cm"), 96.0);
  EXPECT_DOUBLE_EQ(*parse_user_length("72pt"), 96.0);
  EXPECT_DOUBLE_EQ(*parse_user_length("6pc"), 96.0);
  // Percentages and em depend on a context this function is not given, so they return no value,
  // just like text that is no length.
  EXPECT_FALSE(parse_user_length("5%").has_value());
  EXPECT_FALSE(parse_user_length("1em").has_value());
  EXPECT_FALSE(parse_user_length("abc").has_value());
}

TEST(SvgValuesTest, TransformListsComposeLeftmostLast) {
  struct Case {
    const char* text;
    Affine expected;
  };
  const double s = std::sin(M_PI / 6), c = std::cos(M_PI / 6);
  // The rightmost function acts on a point first. In "translate(10,20) scale(2)" the offset stays
  // (10, 20), but in the reverse order it is scaled to (20, 40). A missing second argument means 0
  // for translate and the same factor for scale. An empty list is the identity.
  for (const Case& t : {Case{"", {}}, Case{"translate(10,20) scale(2)", {2, 0, 0, 2, 10, 20}},
                        Case{"scale(2) translate(10,20)", {2, 0, 0, 2, 20, 40}},
                        Case{"translate(5)", {1, 0, 0, 1, 5, 0}}, Case{"scale(2 3)", {2, 0, 0, 3, 0, 0}},
                        Case{"matrix(1 2 3 4 5 6)", {1, 2, 3, 4, 5, 6}},
                        Case{"rotate(30)", {c, s, -s, c, 0, 0}},
                        Case{"skewX(45)", {1, 0, std::tan(M_PI / 4), 1, 0, 0}},
                        Case{"skewY(45)", {1, std::tan(M_PI / 4), 0, 1, 0, 0}},
                        Case{" translate( 1 , 2 ) , scale(1)\n", {1, 0, 0, 1, 1, 2}}}) {
    auto result = parse_transform_list(t.text);
    ASSERT_TRUE(result.ok()) << t.text << ": " << result.error();
    const Affine& a = *result;
    // The first entry fixes the pair type for the braced ones after it. A tolerance is needed
    // because the expected sines and tangents are themselves rounded.
    for (auto [got, want] : {std::pair{a.a, t.expected.a}, {a.b, t.expected.b}, {a.c, t.expected.c},
                             {a.d, t.expected.d}, {a.e, t.expected.e}, {a.f, t.expected.f}}) {
      EXPECT_NEAR(got, want, 1e-12) << t.text;
    }
  }
  // rotate about a centre keeps the centre fixed.
  const Affine r = *parse_transform_list("rotate(90 5 5)");
  EXPECT_NEAR(r.apply({5, 5}).x, 5, 1e-12);
  EXPECT_NEAR(r.apply({5, 5}).y, 5, 1e-12);
  // A positive angle turns the x axis towards the y axis: (6, 5), one unit to the right of the
  // centre, moves to (5, 6).
  EXPECT_NEAR(r.apply({6, 5}).x, 5, 1e-12);
  EXPECT_NEAR(r.apply({6, 5}).y, 6, 1e-12);
  // (1, 1) is first scaled to (2, 2) and then moved to (12, 22).
  const geometry2d::Point p = parse_transform_list("translate(10,20) scale(2)")->apply({1, 1});
  EXPECT_EQ(p, (geometry2d::Point{12, 22}));
}

TEST(SvgValuesTest, TransformListErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An unknown function name gives "invalid ident" and a wrong number of arguments "invalid
  // value", both without a position; rotate takes one or three numbers, so two are refused. Errors
  // in the punctuation or in a number name the place, such as the closing bracket at position 9 in
  // "scale(1,)".
  for (const Case& c : {Case{"foo(1)", "invalid ident"}, Case{"translate()", "invalid value"},
                        Case{"rotate(1 2)", "invalid value"}, Case{"matrix(1 2 3)", "invalid value"},
                        Case{"scale(1 2 3)", "invalid value"}, Case{"translate 1", "expected '(' not '1' at position 11"},
                        Case{"translate(1", "unexpected end of stream"}, Case{"(1)", "unexpected data at position 1"},
                        Case{"scale(x)", "invalid number at position 7"}, Case{"scale(1,)", "unexpected data at position 9"}}) {
    auto result = parse_transform_list(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

// Renders commands as "letter values;" and appends an error after "!", so commands read before the
// error remain visible in the comparison. The loop ends at the first error or at the empty
// optional that marks the end of the data.
std::string commands(std::string_view data) {
  PathDataReader reader(data);
  std::string out;
  while (true) {
    auto next = reader.next();
    if (!next.ok()) return out + "!" + next.error();
    if (!next->has_value()) return out;
    const PathCommand& c = **next;
    out += c.letter;
    // The count for the letter decides how many entries of values belong to this command.
    for (int i = 0; i < path_argument_count(c.letter); ++i) {
      char buffer[32];
      // %g writes at most 13 characters for a double, as in -1.23457e+308, so 32 bytes hold it
      // with the space and the terminator.
      std::snprintf(buffer, sizeof buffer, " %g", c.values[i]);
      out += buffer;
    }
    out += ";";
  }
}

TEST(SvgValuesTest, PathDataRepeatsCommandsAndReadsCompactArcFlags) {
  struct Case {
    const char* data;
    const char* commands;
  };
  // Further coordinate pairs after M repeat as L, and after m as l. Arc flags are single digits:
  // in "0 00 5 5" the rotation is 0, "00" is both flags, and the end point is (5, 5). In
  // "L1-1.5.5" the pair (1, -1.5) is complete and .5 starts another one that lacks its y. A
  // command with incomplete arguments is not emitted, and numbers directly after Z are an error.
  for (const Case& c : {
           Case{"M0 0 1 1 2 2", "M 0 0;L 1 1;L 2 2;"},
           Case{"m0 0 1 1", "m 0 0;l 1 1;"},
           Case{"M0,0L1-1.5.5", "M 0 0;L 1 -1.5;!unexpected end of stream"},
           Case{"M0 0a1 1 0 00 5 5", "M 0 0;a 1 1 0 0 0 5 5;"},
           Case{"M0 0A1 1 0 1,1 5 5 2 2 0 0 1 3 3", "M 0 0;A 1 1 0 1 1 5 5;A 2 2 0 0 1 3 3;"},
           Case{"M0 0 h5 v5 H0 V0 z", "M 0 0;h 5;v 5;H 0;V 0;z;"},
           Case{"M0 0 C1 1 2 2 3 3 S4 4 5 5 Q6 6 7 7 T8 8", "M 0 0;C 1 1 2 2 3 3;S 4 4 5 5;Q 6 6 7 7;T 8 8;"},
           Case{"M0 0 L1", "M 0 0;!unexpected end of stream"},
           Case{"L0 0", "!expected 'M', 'm' not 'L' at position 1"},
           Case{"5 5", "!expected 'M', 'm' not '5' at position 1"},
           Case{"M0 0 Z 1 1", "M 0 0;Z;!unexpected data at position 8"},
           Case{"M0 0 X", "M 0 0;!unexpected data at position 6"},
           Case{"M0 0 L1 x", "M 0 0;!invalid number at position 9"},
           Case{"M0 0 A1 1 0 2 0 1 1", "M 0 0;!expected '0', '1' not '2' at position 13"},
           Case{"M0 0 Lé", "M 0 0;!invalid number at position 7"},
       }) {
    EXPECT_EQ(commands(c.data), c.commands) << c.data;
  }
}

TEST(SvgValuesTest, PathReaderStaysAtItsFirstError) {
  PathDataReader reader("M0 0 Q");
  ASSERT_TRUE(reader.next().ok());
  // Q has no arguments, so this call fails. Calling again must repeat the same error rather than
  // report the end of the data or go on reading behind it.
  auto first = reader.next();
  ASSERT_FALSE(first.ok());
  auto second = reader.next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error(), second.error());
}

}  // namespace
}  // namespace korvaine::svg
