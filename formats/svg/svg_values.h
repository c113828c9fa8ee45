// Readers of the SVG attribute micro-syntaxes: plain numbers, number lists, lengths with their
// units, transform lists and path data (the SVG 1.1 grammar).
//
// Every reader makes one pass over its text without recursion. Errors are one of the texts
// "unexpected end of stream", "invalid value", "invalid ident", "unexpected data at position N",
// "expected 'A', 'B' not 'C' at position N" and "invalid number at position N", positions
// counting characters (not bytes) from 1. Numbers that overflow read as infinities; the callers
// refuse non-finite values with their own texts. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::svg {

using geometry2d::Affine;

// SVG white space: space, tab, carriage return, line feed.
bool is_svg_space(char c);
std::string_view trim_svg_space(std::string_view text);

// The whole text as a decimal number (optional sign, digits with an optional fraction, optional
// exponent; also the words for infinity and NaN): no white space, no unit. The value may be
// non-finite.
std::optional<double> parse_plain_number(std::string_view text);

// White-space and/or comma separated SVG numbers.
base::Result<std::vector<double>> parse_numbers(std::string_view text);

enum class LengthUnit : std::uint8_t { None, Em, Ex, Px, In, Cm, Mm, Pt, Pc, Percent };

struct Length {
  double number = 0.0;
  LengthUnit unit = LengthUnit::None;
  bool operator==(const Length&) const = default;
};

// One SVG length with optional white space around it; text after the unit is an error.
base::Result<Length> parse_length(std::string_view text);

// The unit's name as written ("px", "%"), empty for none.
std::string_view unit_name(LengthUnit unit);
// Millimetres of one px, in, cm, mm, pt or pc; nothing for none, em, ex and %.
std::optional<double> unit_millimetres(LengthUnit unit);
bool is_absolute(LengthUnit unit);

// A length in user units: a plain number, or px, in, cm, mm, pt or pc at 96 user units per inch
// (1 px is one user unit). Nothing for em, ex, % and unreadable text; the value may be
// non-finite.
std::optional<double> parse_user_length(std::string_view text);

// A transform list (matrix, translate, scale, rotate, skewX, skewY) composed so that the
// leftmost entry applies last; empty text is the identity. Non-finite arguments are kept.
base::Result<Affine> parse_transform_list(std::string_view text);

// One path-data command after implicit repetition has been resolved: the letter is the one in
// force (a pair after a move-to reads as a line-to: 'L' or 'l'), `values` its arguments in
// order (arc flags as 0 or 1).
struct PathCommand {
  char letter = 'M';
  std::array<double, 7> values{};

  bool relative() const { return letter >= 'a' && letter <= 'z'; }
  char absolute_letter() const { return relative() ? static_cast<char>(letter - 'a' + 'A') : letter; }
};

// Number of arguments of a command letter (either case); -1 when it is no command.
int path_argument_count(char letter);

// Pull reader over path data: next() gives the following command, nothing at the end, or the
// first error (after which it stays at that error).
class PathDataReader {
 public:
  explicit PathDataReader(std::string_view data) : data_(data) {}
  base::Result<std::optional<PathCommand>> next();

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  char previous_ = 0;  // letter of the last command, 0 before the first
  std::optional<std::string> error_;
};

// 1-based character position of byte offset `offset` in UTF-8 `text`.
std::size_t character_position(std::string_view text, std::size_t offset);

}  // namespace korvaine::svg
