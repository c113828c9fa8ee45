/*
 * Turns the text of SVG attributes into numbers, lengths, transforms and path commands. The
 * readers share scan_number, which finds how far a number reaches by the SVG grammar and hands
 * exactly that slice to convert; each reader then deals with its own separators, units or command
 * letters. Scanning works on byte offsets, and these become character positions only when an error
 * is built. The free functions keep no state, while PathDataReader carries its offset, the last
 * command letter and the first error from one call to the next.
 */
#include "formats/svg/svg_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include "libs/base/text.h"

namespace korvaine::svg {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Makes a byte fit for an error message: control bytes and bytes from 0x80 up are shown as U+FFFD,
// whose UTF-8 form is the three bytes EF BF BD.
std::string printable(char c) {
  // A lone byte of a multi-byte character would print as invalid UTF-8.
  if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) return "\xEF\xBF\xBD";
  return std::string(1, c);
}

// Takes a byte offset, so callers can pass their raw scan position; the conversion to a character
// position happens here.
base::Error unexpected_data(std::string_view text, std::size_t offset) {
  return base::make_error("unexpected data at position " + std::to_string(character_position(text, offset)));
}
base::Error invalid_number(std::string_view text, std::size_t offset) {
  return base::make_error("invalid number at position " + std::to_string(character_position(text, offset)));
}
base::Error end_of_stream() { return base::make_error("unexpected end of stream"); }

// The value of a decimal number whose conversion was out of range: an infinity when its
// decimal magnitude is above 1, else zero (an underflow). `digits` has no sign.
double out_of_range_value(std::string_view digits, bool negative) {
  // The power of ten that bounds the digits from above: "123.4" gives 3 and "0.001" gives -2, as
  // 0.001 is 0.1 times ten to the -2. Leading zeros before the point do not count.
  std::int64_t magnitude = 0;
  std::size_t i = 0;
  bool seen_nonzero = false;
  for (; i < digits.size() && is_digit(digits[i]); ++i) {
    if (digits[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (i < digits.size() && digits[i] == '.') {
    ++i;
    for (; i < digits.size() && is_digit(digits[i]); ++i) {
      // Once a nonzero digit has been met the fraction cannot change the magnitude, but the loop
      // must still run on so that `i` reaches the exponent.
      if (seen_nonzero) continue;
      if (digits[i] != '0') seen_nonzero = true;
      else --magnitude;
    }
  }
  std::int64_t exponent = 0;
  if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) exponent_negative = digits[i++] == '-';
    for (; i < digits.size() && is_digit(digits[i]); ++i) {
      // The cap keeps the value below ten thousand million however many digits follow, so the
      // 64-bit sum below cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (digits[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  // The sign of the sum is enough, because only numbers already found out of range come here:
  // "1e400" gives 1 + 400 and becomes infinity, "0.001e-400" gives -2 - 400 and becomes zero.
  const double value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

// Converts the complete decimal text (a sign allowed, '+' included).
std::optional<double> convert(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars accepts a minus sign by itself, so without this test "+-5" would read as -5.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // This test comes before the range test because from_chars reports the end of the matched text
  // for out-of-range numbers too; trailing characters are thus refused in both cases.
  if (end != body.data() + body.size()) return std::nullopt;
  // from_chars leaves `value` untouched when the number is out of range, so the result has to be
  // worked out from the digits.
  if (ec == std::errc::result_out_of_range) return out_of_range_value(body, negative);
  if (ec != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

// A number together with the byte offset just past it, where the caller goes on reading.
struct Scanned {
  double value = 0.0;
  std::size_t end = 0;
};

// An SVG number at `pos`: sign? (digits ("." digits?)? | "." digits) exponent?. An "e" that is
// not followed by digits is not part of the number (so "1em" is 1 and a unit).
std::optional<Scanned> scan_number(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  // The point belongs to the number when there is a digit on at least one side, so "5." and ".5"
  // are both taken whole. A second point ends the number: "1.5.5" reads as 1.5 and then .5.
  if (i < s.size() && s[i] == '.' && i + 1 <= s.size()) {
    std::size_t j = i + 1;
    std::size_t fraction = 0;
    while (j < s.size() && is_digit(s[j])) ++j, ++fraction;
    if (digits + fraction > 0) {
      i = j;
      digits += fraction;
    }
  }
  if (digits == 0) return std::nullopt;
  // Looks ahead with `j` and moves `i` only once a digit is found after the optional sign; until
  // then the "e" may be the start of a unit.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && is_digit(s[j])) {
      while (j < s.size() && is_digit(s[j])) ++j;
      i = j;
    }
  }
  const auto value = convert(s.substr(pos, i - pos));
  if (!value) return std::nullopt;
  return Scanned{*value, i};
}

// Tells only that a number may begin here; scan_number still decides, and a lone "-" passes this
// test but fails there.
bool starts_number(char c) { return is_digit(c) || c == '+' || c == '-' || c == '.'; }

std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_svg_space(s[pos])) ++pos;
  return pos;
}

// White space, at most one comma, white space.
std::size_t skip_comma_space(std::string_view s, std::size_t pos) {
  pos = skip_space(s, pos);
  // A second comma is left in place, so the number scan that follows stops on it with an error.
  if (pos < s.size() && s[pos] == ',') pos = skip_space(s, pos + 1);
  return pos;
}

constexpr double degrees_to_radians = std::numbers::pi / 180.0;

}  // namespace

bool is_svg_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_svg_space(std::string_view text) {
  while (!text.empty() && is_svg_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_svg_space(text.back())) text.remove_suffix(1);
  return text;
}

// Counts the bytes before `offset` that are not UTF-8 continuation bytes (binary 10xxxxxx). In
// "é1" the digit is at byte offset 2 but at character 2, since the second byte of "é" adds
// nothing. An offset past the end counts as the end.
std::size_t character_position(std::string_view text, std::size_t offset) {
  std::size_t count = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::optional<double> parse_plain_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The words a decimal conversion accepts besides numbers; from_chars would also take "nan(...)".
  for (std::string_view word : {"inf", "infinity"}) {
    if (base::ascii_iequals(body, word)) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A sign before the word is accepted but has no effect on the result.
  if (base::ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Scans `text` and not `body`, since scan_number reads the sign itself; `body` serves only the
  // comparison with the words.
  const auto scanned = scan_number(text, 0);
  // The scan has to reach the end of the text, which is what refuses "1em" and "5 ".
  if (!scanned || scanned->end != text.size()) return std::nullopt;
  return scanned->value;
}

// Separators are optional wherever the grammar itself ends a number, so "1-2" gives 1 and -2.
// Empty or blank text gives an empty list, not an error.
base::Result<std::vector<double>> parse_numbers(std::string_view text) {
  std::vector<double> numbers;
  std::size_t pos = skip_space(text, 0);
  while (pos < text.size()) {
    const auto scanned = scan_number(text, pos);
    if (!scanned) return invalid_number(text, pos);
    numbers.push_back(scanned->value);
    pos = skip_space(text, scanned->end);
    // A comma promises another number: "1,2," is an unexpected end, and "1,,2" is an invalid
    // number at position 3.
    if (pos < text.size() && text[pos] == ',') {
      pos = skip_space(text, pos + 1);
      if (pos == text.size()) return end_of_stream();
    }
  }
  return numbers;
}

base::Result<Length> parse_length(std::string_view text) {
  const std::size_t begin = skip_space(text, 0);
  std::size_t end = text.size();
  while (end > begin && is_svg_space(text[end - 1])) --end;
  if (begin == end) return end_of_stream();
  // Only the tail is cut off, so an offset into `body` is also an offset into `text` and error
  // positions need no shift.
  const std::string_view body = text.substr(0, end);
  const auto scanned = scan_number(body, begin);
  if (!scanned) return invalid_number(text, begin);
  const std::string_view rest = body.substr(scanned->end);
  Length length{scanned->value, LengthUnit::None};
  if (rest.empty()) return length;
  // The rest must equal a name exactly, in lower case, so "10PX" and "10 px" are both errors.
  static constexpr std::pair<std::string_view, LengthUnit> units[] = {
      {"em", LengthUnit::Em}, {"ex", LengthUnit::Ex}, {"px", LengthUnit::Px}, {"in", LengthUnit::In},
      {"cm", LengthUnit::Cm}, {"mm", LengthUnit::Mm}, {"pt", LengthUnit::Pt}, {"pc", LengthUnit::Pc},
      {"%", LengthUnit::Percent}};
  for (const auto& [name, unit] : units) {
    if (rest == name) {
      length.unit = unit;
      return length;
    }
  }
  // Points the error past a known unit when one starts the rest: "10pxx" fails at position 5, the
  // second x, whereas "10qq" fails at position 3, right after the number.
  std::size_t bad = scanned->end;
  if (rest.size() > 2 && (rest.substr(0, 2) == "em" || rest.substr(0, 2) == "ex" || rest.substr(0, 2) == "px" ||
                          rest.substr(0, 2) == "in" || rest.substr(0, 2) == "cm" || rest.substr(0, 2) == "mm" ||
                          rest.substr(0, 2) == "pt" || rest.substr(0, 2) == "pc")) {
    bad += 2;
  } else if (rest.size() > 1 && rest.front() == '%') {
    bad += 1;
  }
  return unexpected_data(text, bad);
}

std::string_view unit_name(LengthUnit unit) {
  switch (unit) {
    case LengthUnit::None: return "";
    case LengthUnit::Em: return "em";
    case LengthUnit::Ex: return "ex";
    case LengthUnit::Px: return "px";
    case LengthUnit::In: return "in";
    case LengthUnit::Cm: return "cm";
    case LengthUnit::Mm: return "mm";
    case LengthUnit::Pt: return "pt";
    case LengthUnit::Pc: return "pc";
    case LengthUnit::Percent: return "%";
  }
  return "";
}

// Built on 96 px, 72 pt or 6 pc to an inch of 25.4 mm. The font-relative units, the percentage and
// the bare number have no fixed size, so they give nothing.
std::optional<double> unit_millimetres(LengthUnit unit) {
  switch (unit) {
    case LengthUnit::Px: return 25.4 / 96.0;
    case LengthUnit::In: return 25.4;
    case LengthUnit::Cm: return 10.0;
    case LengthUnit::Mm: return 1.0;
    case LengthUnit::Pt: return 25.4 / 72.0;
    case LengthUnit::Pc: return 25.4 / 6.0;
    default: return std::nullopt;
  }
}

// Follows the table above, so px counts as absolute and a number without a unit does not.
bool is_absolute(LengthUnit unit) { return unit_millimetres(unit).has_value(); }

// Drops the error text of parse_length: unreadable text and relative units look the same to the
// caller. As an example, "12pt" gives 12 * 96 / 72 = 16.
std::optional<double> parse_user_length(std::string_view text) {
  const auto length = parse_length(text);
  if (!length) return std::nullopt;
  // 96 user units per inch; px is exactly one.
  switch (length->unit) {
    case LengthUnit::None: case LengthUnit::Px: return length->number;
    case LengthUnit::In: return length->number * 96.0;
    case LengthUnit::Cm: return length->number * (96.0 / 2.54);
    case LengthUnit::Mm: return length->number * (96.0 / 25.4);
    case LengthUnit::Pt: return length->number * (96.0 / 72.0);
    case LengthUnit::Pc: return length->number * 16.0;
    default: return std::nullopt;
  }
}

base::Result<Affine> parse_transform_list(std::string_view text) {
  Affine result;
  std::size_t pos = skip_space(text, 0);
  while (pos < text.size()) {
    const std::size_t name_begin = pos;
    while (pos < text.size() && is_letter(text[pos])) ++pos;
    const std::string_view name = text.substr(name_begin, pos - name_begin);
    if (name.empty()) return unexpected_data(text, name_begin);
    // The allowed counts are settled from the name before any argument is read; a maximum of six
    // also keeps writes inside `v`.
    int min_count = 0;
    int max_count = 0;
    if (name == "matrix") min_count = max_count = 6;
    else if (name == "translate" || name == "scale") min_count = 1, max_count = 2;
    else if (name == "rotate") min_count = 1, max_count = 3;
    else if (name == "skewX" || name == "skewY") min_count = max_count = 1;
    else return base::make_error("invalid ident");
    pos = skip_space(text, pos);
    if (pos == text.size()) return end_of_stream();
    if (text[pos] != '(') {
      return base::make_error("expected '(' not '" + printable(text[pos]) + "' at position " +
                              std::to_string(character_position(text, pos)));
    }
    pos = skip_space(text, pos + 1);
    std::array<double, 6> v{};
    int count = 0;
    while (true) {
      if (pos == text.size()) return end_of_stream();
      if (text[pos] == ')') break;
      const auto scanned = scan_number(text, pos);
      if (!scanned) return invalid_number(text, pos);
      // Tested after the scan, so a malformed extra argument is reported as an invalid number and
      // a readable one as a wrong count.
      if (count == max_count) return base::make_error("invalid value");
      v[count++] = scanned->value;
      pos = skip_space(text, scanned->end);
      if (pos < text.size() && text[pos] == ',') {
        pos = skip_space(text, pos + 1);
        // A comma must be followed by another argument, so "scale(2,)" fails at the closing
        // bracket.
        if (pos < text.size() && text[pos] == ')') return unexpected_data(text, pos);
      }
    }
    ++pos;  // ')'
    if (count < min_count) return base::make_error("invalid value");
    Affine t;
    if (name == "matrix") {
      t = {v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (name == "translate") {
      t = Affine::translate(v[0], count == 2 ? v[1] : 0.0);
    } else if (name == "scale") {
      // A single factor scales both axes.
      t = {v[0], 0.0, 0.0, count == 2 ? v[1] : v[0], 0.0, 0.0};
    } else if (name == "rotate") {
      // One to three arguments pass the range test, but a rotation takes either the angle alone or
      // the angle with both centre coordinates.
      if (count == 2) return base::make_error("invalid value");
      const double angle = v[0] * degrees_to_radians;
      const Affine rotation{std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0.0, 0.0};
      // The rightmost factor applies first: the centre moves to the origin, the turn is made, and
      // the centre moves back. "rotate(90 10 0)" takes (0, 0) to (-10, 0), then about (0, -10),
      // then about (10, -10).
      t = count == 3 ? Affine::translate(v[1], v[2]) * rotation * Affine::translate(-v[1], -v[2]) : rotation;
    } else if (name == "skewX") {
      t = {1.0, 0.0, std::tan(v[0] * degrees_to_radians), 1.0, 0.0, 0.0};
    } else {
      t = {1.0, std::tan(v[0] * degrees_to_radians), 0.0, 1.0, 0.0, 0.0};
    }
    // The leftmost transform applies last.
    result = result * t;
    pos = skip_comma_space(text, pos);
  }
  return result;
}

// Also serves as the test for a command letter, so 0 for a close-path must stay distinct from -1.
// The largest count, 7 for an arc, is the size of PathCommand::values.
int path_argument_count(char letter) {
  switch (letter) {
    case 'M': case 'm': case 'L': case 'l': case 'T': case 't': return 2;
    case 'H': case 'h': case 'V': case 'v': return 1;
    case 'C': case 'c': return 6;
    case 'S': case 's': case 'Q': case 'q': return 4;
    case 'A': case 'a': return 7;
    case 'Z': case 'z': return 0;
    default: return -1;
  }
}

base::Result<std::optional<PathCommand>> PathDataReader::next() {
  if (error_) return base::make_error(*error_);
  // Keeps the message of the first failure, so that later calls repeat it instead of reading on
  // from the middle of a broken command.
  auto fail = [this](base::Error error) -> base::Result<std::optional<PathCommand>> {
    error_ = error.message;
    return error;
  };
  pos_ = skip_space(data_, pos_);
  // The empty optional means a regular end; data that is empty or blank gives it on the first
  // call.
  if (pos_ == data_.size()) return std::optional<PathCommand>{};
  const char c = data_[pos_];
  PathCommand command;
  if (path_argument_count(c) >= 0) {
    // `previous_` is still 0 only before the first command, which has to be a move-to.
    if (previous_ == 0 && c != 'M' && c != 'm') {
      return fail(base::make_error("expected 'M', 'm' not '" + printable(c) + "' at position " +
                                   std::to_string(character_position(data_, pos_))));
    }
    command.letter = c;
    ++pos_;
  } else if (previous_ == 0) {
    return fail(base::make_error("expected 'M', 'm' not '" + printable(c) + "' at position " +
                                 std::to_string(character_position(data_, pos_))));
  } else if (starts_number(c) && previous_ != 'Z' && previous_ != 'z') {
    // Implicit repetition: pairs after a move-to are line-tos.
    command.letter = previous_ == 'M' ? 'L' : previous_ == 'm' ? 'l' : previous_;
  } else {
    // Reached by characters that start neither a command nor a number, and by a number after a
    // close-path, which has no arguments to repeat.
    return fail(unexpected_data(data_, pos_));
  }
  const int count = path_argument_count(command.letter);
  const bool arc = command.letter == 'A' || command.letter == 'a';
  for (int i = 0; i < count; ++i) {
    // No comma may stand between the letter and its first argument; between arguments one is
    // allowed but not needed, so "L10-5" reads as 10 and -5.
    pos_ = i == 0 ? skip_space(data_, pos_) : skip_comma_space(data_, pos_);
    if (pos_ == data_.size()) return fail(end_of_stream());
    if (arc && (i == 3 || i == 4)) {
      // Flags are one character each and need no separator ("a1 1 0 00 5 5").
      const char flag = data_[pos_];
      if (flag != '0' && flag != '1') {
        return fail(base::make_error("expected '0', '1' not '" + printable(flag) + "' at position " +
                                     std::to_string(character_position(data_, pos_))));
      }
      command.values[i] = flag == '1' ? 1.0 : 0.0;
      ++pos_;
      continue;
    }
    const auto scanned = scan_number(data_, pos_);
    if (!scanned) return fail(invalid_number(data_, pos_));
    command.values[i] = scanned->value;
    pos_ = scanned->end;
  }
  // Takes the separator before a possible repetition, so that in "L1 2,3 4" the next call starts
  // at the 3.
  pos_ = skip_comma_space(data_, pos_);
  // Stores the resolved letter: after "M1 2 3 4" it is 'L', and further pairs go on as line-tos.
  previous_ = command.letter;
  return std::optional<PathCommand>{command};
}

}  // namespace korvaine::svg
