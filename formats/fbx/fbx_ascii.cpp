/*
 * Parses the text form of FBX into a Document, a tree of named elements with values and children.
 * scan cuts the text into tokens, with one token of lookahead held by peek. parse_list reads
 * elements and gives each to parse_body, which collects its values and calls parse_list again for
 * a nested '{'; array_value reads the counted '*' arrays. ReadContext carries the limits and
 * running totals through the recursion, and the first error ends the parse with its line.
 * parse_ascii starts it and then settles the version.
 */
#include <charconv>
#include <cstring>
#include <string>

#include "formats/fbx/fbx_elements_internal.h"

namespace korvaine::fbx::detail {
namespace {

// A Name is a word with a colon after it on the same line; other words are Word. Newline is a
// token of its own because a line break can end an element's values.
enum class Tok : std::uint8_t { End, Newline, Name, Colon, Comma, Open, Close, Number, String, Star, Word };

struct Token {
  Tok kind = Tok::End;
  // A view into the input, empty for punctuation, line breaks and the end. Strings come without
  // their quotes.
  std::string_view text;
};

// pos and line belong to the scanner, so while a token is held in `peeked` they already stand
// behind it. Code that reads them directly has to allow for that.
struct AsciiParser {
  std::string_view text;
  ReadContext& context;
  std::size_t pos = 0;
  std::uint64_t line = 1;
  Token peeked;
  bool has_peeked = false;

  Token scan() {
    while (pos < text.size()) {
      char c = text[pos];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos;
      } else if (c == ';') {
        while (pos < text.size() && text[pos] != '\n') ++pos;
      } else {
        break;
      }
    }
    if (pos >= text.size()) return {Tok::End, {}};
    std::size_t start = pos;
    char c = text[pos];
    switch (c) {
      case '\n': ++pos; ++line; return {Tok::Newline, {}};
      case ':': ++pos; return {Tok::Colon, {}};
      case ',': ++pos; return {Tok::Comma, {}};
      case '{': ++pos; return {Tok::Open, {}};
      case '}': ++pos; return {Tok::Close, {}};
      case '*': ++pos; return {Tok::Star, {}};
      case '"': {
        ++pos;
        // A string may span lines, which still have to be counted for error messages. There is no
        // backslash escape: the next quote ends it, and &quot; is left for parse_body to replace.
        while (pos < text.size() && text[pos] != '"') {
          if (text[pos] == '\n') ++line;
          ++pos;
        }
        if (pos >= text.size()) return {Tok::End, {}};
        ++pos;
        // pos is past the closing quote: for "ab" at offset 0 it is 4, so two characters are taken
        // from offset 1.
        return {Tok::String, text.substr(start + 1, pos - start - 2)};
      }
      default: break;
    }
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
      // Takes any run of number characters without checking their order. "1.5e-3" is one token,
      // and so is "1-2", which number_value rejects.
      ++pos;
      while (pos < text.size()) {
        char d = text[pos];
        if ((d >= '0' && d <= '9') || d == '.' || d == 'e' || d == 'E' || d == '-' || d == '+') {
          ++pos;
        } else {
          break;
        }
      }
      return {Tok::Number, text.substr(start, pos - start)};
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
      ++pos;
      while (pos < text.size()) {
        char d = text[pos];
        if ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z') || (d >= '0' && d <= '9') || d == '_' ||
            d == '|' || d == '-') {
          ++pos;
        } else {
          break;
        }
      }
      // The colon is looked for without consuming it or the blanks before it; the parser reads it
      // as the next token. In "Shading: Y" the first word is a Name and Y is a Word.
      std::size_t after = pos;
      while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
      if (after < text.size() && text[after] == ':') return {Tok::Name, text.substr(start, pos - start)};
      return {Tok::Word, text.substr(start, pos - start)};
    }
    // Any other character becomes a one-character Word, so each scan short of the end moves
    // forward.
    ++pos;
    return {Tok::Word, text.substr(start, 1)};
  }

  Token next() {
    if (has_peeked) {
      has_peeked = false;
      return peeked;
    }
    return scan();
  }
  // The reference is to the `peeked` member, so its contents change when a later peek scans again.
  // Callers peek afresh in each pass of their loops.
  const Token& peek() {
    if (!has_peeked) {
      peeked = scan();
      has_peeked = true;
    }
    return peeked;
  }
  void skip_newlines() {
    while (peek().kind == Tok::Newline) next();
  }

  base::Error fail(std::string_view what) const { return context.fail(what, line); }

  // Whether the next line that is not blank starts with a comma, a number or a string: never the
  // start of an element, so the current element's values go on there.
  bool next_line_continues_values() const {
    // Starts at pos, so it must be called while a Newline is peeked and pos stands just behind
    // that break. It moves nothing.
    std::size_t at = pos;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    if (at >= text.size()) return false;
    char c = text[at];
    return c == ',' || c == '"' || c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9');
  }

  base::Result<Value> number_value(std::string_view token) {
    Value value;
    bool is_float = token.find_first_of(".eE") != std::string_view::npos;
    const char* first = token.data();
    // std::from_chars does not accept a leading plus sign.
    if (*first == '+') ++first;
    std::from_chars_result result;
    if (is_float) {
      value.type = ValueType::Float;
      result = std::from_chars(first, token.data() + token.size(), value.f);
    } else {
      result = std::from_chars(first, token.data() + token.size(), value.i);
      // An integer too large for value.i is kept as a double, at the cost of its low digits.
      if (result.ec == std::errc::result_out_of_range) {
        value.type = ValueType::Float;
        result = std::from_chars(first, token.data() + token.size(), value.f);
      }
    }
    // The whole token must have been used: for "1-2" parsing stops at the minus sign, which makes
    // it an error.
    if (result.ec != std::errc() || result.ptr != token.data() + token.size()) {
      return fail("malformed number");
    }
    return value;
  }

  base::Result<Value> array_value() {
    // Kept so that a wrong element count is reported where the array starts, not where it ends.
    const std::uint64_t start_line = line;
    Token count_token = next();
    if (count_token.kind != Tok::Number) return fail("array count expected after '*'");
    auto count = number_value(count_token.text);
    if (!count || count->type != ValueType::Int || count->i < 0) return fail("malformed array count");
    std::uint64_t declared = static_cast<std::uint64_t>(count->i);
    // The declared count is checked and charged, at eight bytes an element, before any storage is
    // reserved, so a huge count in a short file fails here.
    if (declared > context.options.max_array_elements) {
      return fail("array of " + std::to_string(declared) + " elements exceeds the limit of " +
                  std::to_string(context.options.max_array_elements));
    }
    if (auto charged = context.charge(declared * 8, line); !charged) return std::move(charged).take_error();
    skip_newlines();
    if (next().kind != Tok::Open) return fail("'{' expected after an array count");
    skip_newlines();
    Value value;
    value.type = ValueType::ArrayI64;
    Token token = next();
    // The body may lack the "a:" entry: "*0 { }" goes straight to the closing brace and passes the
    // count check with nothing held.
    if (token.kind == Tok::Name && token.text == "a") {
      if (next().kind != Tok::Colon) return fail("':' expected");
      // Numbers and commas must alternate, while line breaks may fall anywhere. '}' is accepted in
      // either state, so a trailing comma does no harm.
      bool expect_value = true;
      for (;;) {
        const Token& ahead = peek();
        if (ahead.kind == Tok::Close) break;
        if (ahead.kind == Tok::Newline) {
          next();
          continue;
        }
        Token item = next();
        if (expect_value) {
          if (item.kind != Tok::Number) return fail("number expected in an array");
          // One of the two vectors is always empty, so the sum is the number held. Testing before
          // the push keeps it within the reserved size.
          if (value.af64.size() + value.ai64.size() >= declared) {
            return fail("array holds more elements than its declared " + std::to_string(declared));
          }
          auto number = number_value(item.text);
          if (!number) return std::move(number).take_error();
          // Arrays begin as integers and change once, at the first float: 1, 2, 2.5 becomes 1.0,
          // 2.0, 2.5. Later integers are then stored as doubles, and integers beyond 2^53 may be
          // rounded.
          if (number->type == ValueType::Float && value.type == ValueType::ArrayI64) {
            value.type = ValueType::ArrayF64;
            value.af64.reserve(declared);
            for (std::int64_t v : value.ai64) value.af64.push_back(static_cast<double>(v));
            value.ai64 = {};
          }
          if (value.type == ValueType::ArrayF64) {
            value.af64.push_back(number->number());
          } else {
            // Reserved only when an integer is stored, so an array that opens with a float does
            // not set aside both vectors.
            if (value.ai64.empty()) value.ai64.reserve(declared);
            value.ai64.push_back(number->i);
          }
          expect_value = false;
        } else {
          if (item.kind != Tok::Comma) return fail("',' expected between array elements");
          expect_value = true;
        }
      }
      token = next();
    }
    if (token.kind != Tok::Close) return fail("'}' expected after array elements");
    std::size_t held = value.af64.size() + value.ai64.size();
    if (held != declared) {
      return context.fail("array declares " + std::to_string(declared) + " elements but holds " +
                              std::to_string(held),
                          start_line);
    }
    value.count = static_cast<std::uint32_t>(declared);
    return value;
  }

  base::Result<void> parse_body(Element& element, std::uint32_t depth);

  // Elements until '}' (inside) or the end of the text (top level).
  base::Result<void> parse_list(std::vector<Element>& out, std::uint32_t depth, bool top) {
    // Depth is 0 for the top level and grows by one with each '{'. The limit also bounds the
    // recursion between parse_list and parse_body, and so the stack.
    if (depth > context.options.max_nesting_depth) {
      return fail("nesting exceeds the limit of " +
                  std::to_string(context.options.max_nesting_depth) + " levels");
    }
    for (;;) {
      skip_newlines();
      Token token = next();
      if (token.kind == Tok::End) {
        if (top) return {};
        return fail("unexpected end of file inside '{'");
      }
      if (token.kind == Tok::Close) {
        if (top) return fail("unmatched '}'");
        return {};
      }
      if (token.kind != Tok::Name) return fail("element name expected");
      if (next().kind != Tok::Colon) return fail("':' expected after an element name");
      // Counted in the shared context, so the limit covers elements at all depths together.
      if (++context.records > context.options.max_records) {
        return fail("record count exceeds the limit of " + std::to_string(context.options.max_records));
      }
      if (auto charged = context.charge(sizeof(Element) + token.text.size(), line); !charged) {
        return charged;
      }
      Element element;
      // Only the name and its colon have been read and nothing is peeked, so this is still the
      // line of the name.
      element.where = line;
      element.name.assign(token.text);
      if (auto parsed = parse_body(element, depth); !parsed) return parsed;
      out.push_back(std::move(element));
    }
  }
};

// Values run on over line breaks where the list plainly goes on: after a trailing comma, before
// a line that starts with a comma or a value (writers break long lists either way, and some put
// the first value on the line after the name), and after a comma that opens the list
// ("Content: ," then the data).
base::Result<void> AsciiParser::parse_body(Element& element, std::uint32_t depth) {
  // Each value needs a comma before it except the first; after_comma only records whether a line
  // break may be passed over.
  bool expect_value = true;
  bool after_comma = false;
  for (;;) {
    const Token& ahead = peek();
    if (ahead.kind == Tok::Newline) {
      // A line that starts with a value continues the list but does not replace the comma: "1"
      // followed by "2" on the next line fails, while "1," then "2", or "1" then ",2", gives two
      // values.
      if (!after_comma && !next_line_continues_values()) return {};
      next();
      continue;
    }
    // The token stays peeked, because parse_list has to see it to close its list or start the next
    // element. A Name thus ends the values even without a line break.
    if (ahead.kind == Tok::End || ahead.kind == Tok::Close || ahead.kind == Tok::Name) return {};
    if (ahead.kind == Tok::Open) {
      next();
      // The nested parse_list consumes the matching '}'. The element ends with its children, and
      // values read before the brace are kept.
      return parse_list(element.children, depth + 1, false);
    }
    Token token = next();
    if (token.kind == Tok::Comma) {
      // A comma before the first value, or a doubled one, stands for no value.
      expect_value = true;
      after_comma = true;
      continue;
    }
    after_comma = false;
    if (!expect_value) return fail("',' expected between values");
    switch (token.kind) {
      case Tok::Number: {
        auto value = number_value(token.text);
        if (!value) return std::move(value).take_error();
        element.values.push_back(std::move(*value));
        break;
      }
      case Tok::String: {
        // Charged by the raw length, which the decoded text cannot exceed since replacing &quot;
        // only shortens it.
        if (auto charged = context.charge(token.text.size(), line); !charged) return charged;
        Value value;
        value.type = ValueType::String;
        value.s.reserve(token.text.size());
        for (std::size_t k = 0; k < token.text.size(); ++k) {
          if (token.text.compare(k, 6, "&quot;") == 0) {
            value.s.push_back('"');
            // Five here and one from the loop step over the six characters of &quot;. Near the end
            // of the string compare sees fewer characters and does not match.
            k += 5;
          } else {
            value.s.push_back(token.text[k]);
          }
        }
        element.values.push_back(std::move(value));
        break;
      }
      case Tok::Star: {
        auto value = array_value();
        if (!value) return std::move(value).take_error();
        element.values.push_back(std::move(*value));
        break;
      }
      case Tok::Word: {
        Value value;
        value.type = ValueType::String;
        value.s.assign(token.text);
        element.values.push_back(std::move(value));
        break;
      }
      default:
        return fail("value expected");
    }
    expect_value = false;
  }
}

std::uint32_t version_from_comment(std::string_view text) {
  // "; FBX 7.4.0 project file"
  std::size_t at = text.find("FBX ");
  if (at == std::string_view::npos || at > 64) return 0;
  at += 4;
  std::uint32_t parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // Missing later parts count as zero: "FBX 6.1" gives 6100. Without a first digit there is no
    // version.
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return k == 0 ? 0 : parts[0] * 1000 + parts[1] * 100 + parts[2] * 10;
    parts[k] = static_cast<std::uint32_t>(text[at] - '0');
    ++at;
    if (at < text.size() && text[at] == '.') ++at;
  }
  // Each part is one digit, so 7.4.0 gives 7000 + 400 + 0 = 7400 and 7.3.5 gives 7350, the same
  // scale as the FBXVersion element.
  return parts[0] * 1000 + parts[1] * 100 + parts[2] * 10;
}

}  // namespace

// Names and strings are copied into the tree, so the Document does not depend on `bytes` after the
// return.
base::Result<Document> parse_ascii(std::span<const std::byte> bytes, ReadContext& context) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find('\0') != std::string_view::npos) return context.fail("ASCII file contains a NUL byte", 1);
  AsciiParser parser{text, context};
  Document document;
  document.ascii = true;
  if (auto parsed = parser.parse_list(document.roots, 0, true); !parsed) {
    return std::move(parsed).take_error();
  }
  for (const Element& root : document.roots) {
    if (root.name != "FBXHeaderExtension") continue;
    if (const Element* version = root.child("FBXVersion");
        version && !version->values.empty() && version->values[0].is_number()) {
      document.version = static_cast<std::uint32_t>(version->values[0].integer());
    }
  }
  // The FBXVersion element takes precedence; the opening comment is searched only when that gave
  // nothing.
  if (document.version == 0) document.version = version_from_comment(text);
  if (document.version == 0) return context.fail("no FBX version found", 1);
  // Two ranges are accepted: 6000 to 6199 and 7100 to 7999. Versions between them, such as 7000,
  // are refused.
  const bool legacy = document.version >= 6000 && document.version < 6200;
  if (!legacy && (document.version < 7100 || document.version >= 8000)) {
    return base::make_error("FBX version " + std::to_string(document.version) + " is not supported");
  }
  return document;
}

}  // namespace korvaine::fbx::detail
