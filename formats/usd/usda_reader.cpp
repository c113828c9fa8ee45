#include "formats/usd/usda_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "libs/base/text.h"

namespace korvaine::usd {
namespace {

// Thrown inside the parser only; read_usda turns it into an error text.
struct ParseFailure {
  std::size_t offset;
  std::string message;
  bool positioned = true;
};

bool is_name_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::optional<ListOpKind> list_op_keyword(std::string_view word) {
  if (word == "prepend") return ListOpKind::prepended;
  if (word == "append") return ListOpKind::appended;
  if (word == "add") return ListOpKind::added;
  if (word == "delete") return ListOpKind::deleted;
  if (word == "reorder") return ListOpKind::ordered;
  return std::nullopt;
}

enum class MetadataOwner { layer, prim, attribute, relationship, variant };

class Parser {
 public:
  Parser(std::string_view text, const UsdaOptions& options) : text_(text), options_(options) {}

  Layer run() {
    layer_.identifier = options_.identifier;
    parse_header();
    skip_space();
    if (peek() == '(') parse_metadata(MetadataOwner::layer, 0);
    while (true) {
      skip_space();
      if (at_end()) break;
      if (peek() == ';') {
        ++pos_;
        continue;
      }
      const std::size_t start = pos_;
      const std::string_view word = peek_word();
      if (word == "def" || word == "over" || word == "class") {
        parse_prim(std::nullopt);
      } else if (word == "reorder") {
        pos_ += word.size();
        skip_space();
        expect_word("rootPrims", "after reorder");
        expect('=', "after reorder rootPrims");
        layer_.root_order = parse_name_list();
      } else {
        fail(start, "expected def, over or class");
      }
    }
    layer_.set_index(std::move(index_));
    return std::move(layer_);
  }

 private:
  // ----- cursor -----
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  [[noreturn]] void fail(std::size_t offset, std::string message) const { throw ParseFailure{offset, std::move(message)}; }
  [[noreturn]] void fail(std::string message) const { fail(pos_, std::move(message)); }

  struct DepthGuard {
    Parser& parser;
    explicit DepthGuard(Parser& p) : parser(p) {
      if (++parser.depth_ > parser.options_.max_nesting_levels) {
        throw ParseFailure{parser.pos_,
                           "USDA nesting exceeds the limit of " + std::to_string(parser.options_.max_nesting_levels) +
                               " levels",
                           false};
      }
    }
    ~DepthGuard() { --parser.depth_; }
  };

  void skip_comment_or_space(bool newlines) {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
        ++pos_;
      } else if ((c == '\n' || c == '\r') && newlines) {
        ++pos_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (!at_end() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        const std::size_t close = text_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) fail("unterminated comment");
        if (!newlines && text_.substr(pos_, close - pos_).find('\n') != std::string_view::npos) return;
        pos_ = close + 2;
      } else {
        return;
      }
    }
  }
  void skip_space() { skip_comment_or_space(true); }
  void skip_inline_space() { skip_comment_or_space(false); }
  // After a statement's last token: the statement ends here (line end, ';', '}' or end).
  bool at_statement_end() {
    skip_inline_space();
    const char c = peek();
    return at_end() || c == '\n' || c == '\r' || c == ';' || c == '}';
  }

  bool try_char(char c) {
    skip_space();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // The context parts are joined into the message only on failure: this runs per element.
  void expect(char c, std::string_view context, std::string_view more = {}, std::string_view end = {}) {
    skip_space();
    if (peek() != c) {
      fail(std::string("expected '") + c + "' " + std::string(context) + std::string(more) + std::string(end));
    }
    ++pos_;
  }
  // In a block closed by `close` whose entries may be separated by any of `separators`: skips
  // the separators and says whether the block ends here (its `close` read).
  bool block_closed(char close, std::string_view separators) {
    while (true) {
      skip_space();
      if (peek() == close) {
        ++pos_;
        return true;
      }
      if (separators.find(peek()) == std::string_view::npos) return false;
      ++pos_;
    }
  }
  // The items of a list whose opening bracket has been read, through `close`: `read_item`
  // reads each one. A trailing comma is allowed.
  template <class ReadItem>
  void parse_list_items(char close, std::string_view close_context, ReadItem read_item) {
    if (try_char(close)) return;
    do {
      if (try_char(close)) return;
      read_item();
    } while (try_char(','));
    expect(close, close_context);
  }
  // None (no items), one item read by `read_one`, or a bracketed list of items each read by
  // `read_listed`.
  template <class T, class ReadOne, class ReadListed>
  std::vector<T> parse_one_or_list(ReadOne read_one, ReadListed read_listed) {
    skip_space();
    if (try_word("None")) return {};
    if (peek() != '[') return {read_one()};
    DepthGuard guard(*this);
    ++pos_;
    std::vector<T> out;
    parse_list_items(']', "to close a list", [&] { out.push_back(read_listed()); });
    return out;
  }

  std::string_view peek_word() const {
    std::size_t end = pos_;
    if (end < text_.size() && is_name_start(static_cast<unsigned char>(text_[end]))) {
      while (end < text_.size() && is_name_char(static_cast<unsigned char>(text_[end]))) ++end;
    }
    return text_.substr(pos_, end - pos_);
  }
  void expect_word(std::string_view word, std::string_view context) {
    skip_space();
    if (peek_word() != word) fail("expected " + std::string(word) + " " + std::string(context));
    pos_ += word.size();
  }
  bool try_word(std::string_view word) {
    skip_space();
    if (peek_word() != word) return false;
    pos_ += word.size();
    return true;
  }

  // An identifier, with ':' namespaces when `namespaced`. Empty when none starts here.
  std::string_view read_name(bool namespaced) {
    skip_space();
    const std::size_t start = pos_;
    if (at_end() || !is_name_start(static_cast<unsigned char>(text_[pos_]))) return {};
    while (!at_end()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (is_name_char(c)) {
        ++pos_;
      } else if (namespaced && c == ':' && pos_ + 1 < text_.size() &&
                 is_name_start(static_cast<unsigned char>(text_[pos_ + 1]))) {
        ++pos_;
      } else {
        break;
      }
    }
    const std::string_view name = text_.substr(start, pos_ - start);
    if (!base::is_valid_utf8(name)) fail(start, "invalid UTF-8 in a name");
    return name;
  }

  // ----- header -----
  void parse_header() {
    static constexpr std::string_view magic = "#usda ";
    if (text_.substr(0, magic.size()) != magic) fail(0, "expected the header #usda 1.0");
    std::size_t end = text_.find_first_of("\r\n");
    if (end == std::string_view::npos) end = text_.size();
    const std::string_view version = base::trim_ascii(text_.substr(magic.size(), end - magic.size()));
    if (version.empty() || version[0] < '0' || version[0] > '9') fail(magic.size(), "expected a version after #usda");
    pos_ = end;
  }

  // ----- literals -----
  std::string parse_string() {
    skip_space();
    const std::size_t start = pos_;
    const char quote = peek();
    if (quote != '"' && quote != '\'') fail("expected a string");
    const bool triple = peek(1) == quote && peek(2) == quote;
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (at_end()) fail(start, "unterminated string");
      const char c = text_[pos_];
      if (c == quote) {
        if (!triple) {
          ++pos_;
          break;
        }
        if (peek(1) == quote && peek(2) == quote) {
          pos_ += 3;
          break;
        }
      }
      if (!triple && (c == '\n' || c == '\r')) fail(start, "unterminated string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) fail(start, "unterminated string");
        const char e = text_[pos_++];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case 'a': out.push_back('\a'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'v': out.push_back('\v'); break;
          case 'x': {
            int value = 0, digits = 0;
            while (digits < 2 && !at_end() && std::isxdigit(static_cast<unsigned char>(text_[pos_]))) {
              const char h = text_[pos_++];
              value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
              ++digits;
            }
            if (digits == 0) fail(pos_, "expected hexadecimal digits after \\x");
            out.push_back(static_cast<char>(value));
            break;
          }
          default:
            if (e >= '0' && e <= '7') {
              int value = e - '0', digits = 1;
              while (digits < 3 && !at_end() && text_[pos_] >= '0' && text_[pos_] <= '7') {
                value = value * 8 + (text_[pos_++] - '0');
                ++digits;
              }
              out.push_back(static_cast<char>(value & 0xFF));
            } else {
              out.push_back(e);  // \\, \", \' and any other character stand for themselves
            }
        }
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
    if (!base::is_valid_utf8(out)) fail(start, "invalid UTF-8 in a string");
    return out;
  }

  std::string parse_asset() {
    skip_space();
    const std::size_t start = pos_;
    if (peek() != '@') fail("expected an asset path");
    std::string out;
    if (peek(1) == '@' && peek(2) == '@') {
      pos_ += 3;
      while (true) {
        if (at_end()) fail(start, "unterminated asset path");
        if (text_.compare(pos_, 4, "\\@@@") == 0) {
          out += "@@@";
          pos_ += 4;
          continue;
        }
        if (text_.compare(pos_, 3, "@@@") == 0) {
          pos_ += 3;
          break;
        }
        out.push_back(text_[pos_++]);
      }
    } else {
      ++pos_;
      const std::size_t close = text_.find_first_of("@\n\r", pos_);
      if (close == std::string_view::npos || text_[close] != '@') fail(start, "unterminated asset path");
      out.assign(text_.substr(pos_, close - pos_));
      pos_ = close + 1;
    }
    if (!base::is_valid_utf8(out)) fail(start, "invalid UTF-8 in an asset path");
    return out;
  }

  // "<path>", made absolute against `anchor` (an absolute prim path).
  Path parse_path(const Path& anchor) {
    skip_space();
    const std::size_t start = pos_;
    if (peek() != '<') fail("expected a path");
    const std::size_t close = text_.find_first_of(">\n\r", pos_ + 1);
    if (close == std::string_view::npos || text_[close] != '>') fail(start, "unterminated path");
    const std::string_view inner = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (inner.empty()) return Path();
    if (!base::is_valid_utf8(inner)) fail(start, "invalid UTF-8 in a path");
    auto path = Path::parse(inner);
    if (!path.ok()) fail(start, path.error());
    auto absolute = path->make_absolute(anchor);
    if (!absolute.ok()) fail(start, absolute.error());
    return std::move(absolute).value();
  }

  double parse_double() {
    skip_space();
    const std::size_t start = pos_;
    std::size_t at = pos_;
    if (at < text_.size() && text_[at] == '+') ++at;
    double value = 0.0;
    const char* first = text_.data() + at;
    const char* last = text_.data() + text_.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      // Overflow becomes infinity, underflow zero, as in C's strtod.
      const char* e = first;
      while (e < last && (std::isalnum(static_cast<unsigned char>(*e)) || *e == '.' || *e == '-' || *e == '+')) ++e;
      value = std::strtod(std::string(first, e).c_str(), nullptr);
      pos_ = static_cast<std::size_t>(e - text_.data());
      return value;
    }
    if (ec != std::errc() || end == first) fail(start, "expected a number");
    pos_ = static_cast<std::size_t>(end - text_.data());
    if (pos_ < text_.size() && is_name_char(static_cast<unsigned char>(text_[pos_]))) fail(start, "malformed number");
    return value;
  }

  template <class Int>
  Int parse_integer(std::string_view type_name) {
    skip_space();
    const std::size_t start = pos_;
    std::size_t at = pos_;
    if (at < text_.size() && text_[at] == '+') ++at;
    Int value{};
    const char* first = text_.data() + at;
    const auto [end, ec] = std::from_chars(first, text_.data() + text_.size(), value);
    if (ec == std::errc::result_out_of_range) fail(start, "integer out of range for " + std::string(type_name));
    if (ec != std::errc() || end == first) fail(start, "expected an integer");
    pos_ = static_cast<std::size_t>(end - text_.data());
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E' || is_name_char(static_cast<unsigned char>(next))) {
      fail(start, "expected an integer for " + std::string(type_name));
    }
    return value;
  }

  // The component's bytes at `out`, which may be unaligned.
  template <class T>
  static void store_component(unsigned char* out, T value) {
    std::memcpy(out, &value, sizeof(T));
  }

  // One scalar component of `kind` written at `out`.
  void parse_component(ScalarKind kind, unsigned char* out, std::string_view type_name) {
    switch (kind) {
      case ScalarKind::boolean: {
        skip_space();
        unsigned char v;
        if (try_word("true")) {
          v = 1;
        } else if (try_word("false")) {
          v = 0;
        } else {
          const std::size_t start = pos_;
          const auto i = parse_integer<std::int64_t>(type_name);
          if (i != 0 && i != 1) fail(start, "expected true, false, 0 or 1");
          v = static_cast<unsigned char>(i);
        }
        *out = v;
        return;
      }
      case ScalarKind::uchar: {
        const std::size_t start = pos_;
        const auto v = parse_integer<std::int64_t>(type_name);
        if (v < 0 || v > 255) fail(start, "integer out of range for uchar");
        *out = static_cast<unsigned char>(v);
        return;
      }
      case ScalarKind::int32: return store_component(out, parse_integer<std::int32_t>(type_name));
      case ScalarKind::uint32: return store_component(out, parse_integer<std::uint32_t>(type_name));
      case ScalarKind::int64: return store_component(out, parse_integer<std::int64_t>(type_name));
      case ScalarKind::uint64: return store_component(out, parse_integer<std::uint64_t>(type_name));
      case ScalarKind::half: return store_component(out, float_to_half(static_cast<float>(parse_double())));
      case ScalarKind::float32: return store_component(out, static_cast<float>(parse_double()));
      case ScalarKind::float64: return store_component(out, parse_double());
      default: return;
    }
  }

  // One element of a numeric type: a number, a tuple, or a tuple of row tuples.
  void parse_element(const ValueType& type, unsigned char* out) {
    const std::size_t scalar = type.element_size() / type.component_count;
    if (type.shape == ValueShape::scalar) {
      parse_component(type.kind, out, type.name);
      return;
    }
    if (type.shape == ValueShape::matrix) {
      const std::size_t n = type.component_count == 16 ? 4 : type.component_count == 9 ? 3 : 2;
      expect('(', "in a ", type.name, " value");
      for (std::size_t r = 0; r < n; ++r) {
        if (r > 0) expect(',', "in a ", type.name, " value");
        expect('(', "in a ", type.name, " value");
        for (std::size_t c = 0; c < n; ++c) {
          if (c > 0) expect(',', "in a ", type.name, " value");
          parse_component(type.kind, out + (r * n + c) * scalar, type.name);
        }
        expect(')', "in a ", type.name, " value");
      }
      expect(')', "in a ", type.name, " value");
      return;
    }
    expect('(', "in a ", type.name, " value");
    for (std::size_t c = 0; c < type.component_count; ++c) {
      if (c > 0) expect(',', "in a ", type.name, " value");
      parse_component(type.kind, out + c * scalar, type.name);
    }
    expect(')', "in a ", type.name, " value");
  }

  std::string parse_text_element(const ValueType& type) {
    skip_space();
    if (type.kind == ScalarKind::asset) return parse_asset();
    return parse_string();
  }

  // A value of a declared type; None gives a block.
  Value parse_typed_value(const ValueType& type, bool is_array) {
    skip_space();
    if (try_word("None")) return Value::block();
    if (!is_array) {
      if (type.is_text()) return Value::text(type, parse_text_element(type));
      alignas(8) unsigned char element[128];
      parse_element(type, element);
      return Value::numeric(type, element);
    }
    DepthGuard guard(*this);
    expect('[', "to open an array of ", type.name);
    if (type.is_text()) {
      std::vector<std::string> items;
      parse_list_items(']', "to close an array", [&] { items.push_back(parse_text_element(type)); });
      return Value::text_array(type, std::move(items));
    }
    const std::size_t size = type.element_size();
    std::vector<unsigned char> bytes;
    parse_list_items(']', "to close an array", [&] {
      const std::size_t at = bytes.size();
      if (bytes.capacity() < at + size) bytes.reserve(std::max<std::size_t>(64 * size, bytes.capacity() * 2));
      bytes.resize(at + size);
      parse_element(type, bytes.data() + at);
    });
    return Value::numeric_array(type, std::move(bytes));
  }

  // A value type name with an optional "[]"; fails for unknown types.
  std::pair<const ValueType*, bool> parse_type_name() {
    skip_space();
    const std::size_t start = pos_;
    const std::string_view name = read_name(false);
    if (name.empty()) fail("expected a value type");
    const ValueType* type = find_value_type(name);
    if (type == nullptr) fail(start, "unknown value type " + std::string(name));
    bool is_array = false;
    if (peek() == '[' && peek(1) == ']') {
      pos_ += 2;
      is_array = true;
    }
    return {type, is_array};
  }

  // "{ type name = value ... }" with nested "dictionary name = { ... }".
  Dictionary parse_dictionary() {
    DepthGuard guard(*this);
    expect('{', "to open a dictionary");
    Dictionary entries;
    while (!block_closed('}', ";")) {
      if (at_end()) fail("expected '}' to close a dictionary");
      Value value;
      std::string key;
      if (try_word("dictionary")) {
        key = parse_dictionary_key();
        expect('=', "after dictionary key ", key);
        value = Value::dictionary(parse_dictionary());
      } else {
        const auto [type, is_array] = parse_type_name();
        key = parse_dictionary_key();
        expect('=', "after dictionary key ", key);
        value = parse_typed_value(*type, is_array);
      }
      auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
      if (it != entries.end()) {
        it->second = std::move(value);
      } else {
        entries.emplace_back(std::move(key), std::move(value));
      }
    }
    return entries;
  }

  std::string parse_dictionary_key() {
    skip_space();
    if (peek() == '"' || peek() == '\'') return parse_string();
    const std::string_view name = read_name(true);
    if (name.empty()) fail("expected a dictionary key");
    return std::string(name);
  }

  // The value of metadata nobody declares a type for: its literal form decides.
  Value parse_untyped_value() {
    skip_space();
    const char c = peek();
    if (c == '"' || c == '\'') return Value::of_string(parse_string());
    if (c == '@') return Value::text(*find_value_type("asset"), parse_asset());
    if (c == '<') return Value::path(parse_path(Path::absolute_root()).text());
    if (c == '{') {
      const std::size_t saved = pos_;
      ++pos_;
      skip_space();
      const bool path_map = peek() == '<';
      pos_ = saved;
      return path_map ? parse_path_map() : Value::dictionary(parse_dictionary());
    }
    if (c == '[' || c == '(') {
      DepthGuard guard(*this);
      const char close = c == '[' ? ']' : ')';
      ++pos_;
      std::vector<Value> items;
      parse_list_items(close, "to close a list", [&] { items.push_back(parse_untyped_value()); });
      return Value::list(std::move(items));
    }
    if (is_name_start(static_cast<unsigned char>(c))) {
      const std::string_view word = read_name(true);
      if (word == "None") return Value::block();
      if (word == "true") return Value::of_bool(true);
      if (word == "false") return Value::of_bool(false);
      if (word == "inf" || word == "nan") return Value::of_double(word == "inf" ? INFINITY : NAN);
      return Value::of_token(std::string(word));
    }
    // A number: an integer when the integer reading covers the same characters.
    const std::size_t start = pos_;
    const double d = parse_double();
    const std::size_t double_end = pos_;
    pos_ = start;
    std::int64_t i = 0;
    const char* first = text_.data() + start + (peek() == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, text_.data() + text_.size(), i);
    if (ec == std::errc() && static_cast<std::size_t>(end - text_.data()) == double_end) {
      pos_ = double_end;
      return Value::of_int64(i);
    }
    pos_ = double_end;
    return Value::of_double(d);
  }

  // "{ <source>: <target>, ... }" (relocates): a list of two-path lists, kept as read.
  Value parse_path_map() {
    DepthGuard guard(*this);
    expect('{', "to open a path map");
    std::vector<Value> pairs;
    while (!block_closed('}', ",;")) {
      if (at_end()) fail("expected '}' to close a path map");
      Value source = Value::path(parse_path(Path::absolute_root()).text());
      expect(':', "after a path in a path map");
      Value target = Value::path(parse_path(Path::absolute_root()).text());
      pairs.push_back(Value::list({std::move(source), std::move(target)}));
    }
    return Value::list(std::move(pairs));
  }

  double parse_number_value(std::string_view key) {
    skip_space();
    const std::size_t start = pos_;
    const double v = parse_double();
    if (!std::isfinite(v)) fail(start, key.empty() ? "expected a finite number" : std::string(key) + " must be finite");
    return v;
  }

  bool parse_bool_value() {
    if (try_word("true")) return true;
    if (try_word("false")) return false;
    const std::size_t start = pos_;
    const auto v = parse_integer<std::int64_t>("bool");
    if (v != 0 && v != 1) fail(start, "expected true or false");
    return v == 1;
  }

  // A string, or a list of strings; None gives an empty list.
  std::vector<std::string> parse_string_list() {
    auto read = [&] { return parse_string(); };
    return parse_one_or_list<std::string>(read, read);
  }

  std::vector<std::string> parse_name_list() {
    const std::size_t start = pos_;
    std::vector<std::string> names = parse_string_list();
    for (const std::string& name : names) {
      if (!is_identifier(name)) fail(start, "invalid prim name \"" + name + "\"");
    }
    return names;
  }

  // A listed path may not be empty; a single one may.
  std::vector<Path> parse_path_list(const Path& anchor) {
    return parse_one_or_list<Path>([&] { return parse_path(anchor); },
                                   [&] {
                                     const std::size_t start = pos_;
                                     Path path = parse_path(anchor);
                                     if (path.is_empty()) fail(start, "empty path");
                                     return path;
                                   });
  }

  // "( offset = 1; scale = 2 )" after a sublayer or a reference.
  void parse_offset_block(LayerOffset& offset, Dictionary* custom_data) {
    DepthGuard guard(*this);
    expect('(', "");
    while (!block_closed(')', ";")) {
      const std::size_t start = pos_;
      const std::string_view key = read_name(false);
      expect('=', "after ", key);
      if (key == "offset") {
        offset.offset = parse_number_value("offset");
      } else if (key == "scale") {
        offset.scale = parse_number_value("scale");
      } else if (key == "customData" && custom_data != nullptr) {
        *custom_data = parse_dictionary();
      } else {
        fail(start, key.empty() ? "expected offset or scale" : "unknown layer offset field " + std::string(key));
      }
    }
  }

  Reference parse_reference(const Path& anchor) {
    skip_space();
    Reference ref;
    if (peek() == '@') {
      ref.asset_path = parse_asset();
      skip_inline_space();
      if (peek() == '<') ref.prim_path = parse_path(Path::absolute_root());
    } else if (peek() == '<') {
      ref.prim_path = parse_path(anchor);
    } else {
      fail("expected an asset path or a prim path");
    }
    skip_inline_space();
    if (peek() == '(') parse_offset_block(ref.offset, &ref.custom_data);
    return ref;
  }

  std::vector<Reference> parse_reference_list(const Path& anchor) {
    auto read = [&] { return parse_reference(anchor); };
    return parse_one_or_list<Reference>(read, read);
  }

  std::vector<SubLayer> parse_sub_layers() {
    DepthGuard guard(*this);
    expect('[', "to open subLayers");
    std::vector<SubLayer> out;
    parse_list_items(']', "to close subLayers", [&] {
      SubLayer sub;
      sub.asset_path = parse_asset();
      skip_inline_space();
      if (peek() == '(') parse_offset_block(sub.offset, nullptr);
      out.push_back(std::move(sub));
    });
    return out;
  }

  // ----- metadata -----
  PrimSpec& prim(std::uint32_t index) { return layer_.prims[index]; }

  void parse_metadata(MetadataOwner owner, std::uint32_t index, AttributeSpec* attribute = nullptr,
                      RelationshipSpec* relationship = nullptr) {
    DepthGuard guard(*this);
    expect('(', "to open metadata");
    while (!block_closed(')', ";")) {
      if (at_end()) fail("expected ')' to close metadata");
      if (peek() == '"' || peek() == '\'') {
        std::string doc = parse_string();
        set_doc(owner, index, attribute, relationship, std::move(doc));
        continue;
      }
      const std::size_t start = pos_;
      std::optional<ListOpKind> op;
      std::string_view key = read_name(true);
      if (auto kind = list_op_keyword(key)) {
        op = kind;
        key = read_name(true);
      }
      if (key.empty()) fail("expected a metadata key");
      expect('=', "after metadata ", key);
      parse_metadata_entry(owner, index, attribute, relationship, std::string(key), op, start);
    }
  }

  void set_doc(MetadataOwner owner, std::uint32_t index, AttributeSpec* attribute, RelationshipSpec* relationship,
               std::string doc) {
    switch (owner) {
      case MetadataOwner::layer: layer_.metadata.doc = std::move(doc); break;
      case MetadataOwner::prim:
      case MetadataOwner::variant: prim(index).doc = std::move(doc); break;
      case MetadataOwner::attribute: attribute->doc = std::move(doc); break;
      case MetadataOwner::relationship: relationship->doc = std::move(doc); break;
    }
  }

  void parse_metadata_entry(MetadataOwner owner, std::uint32_t index, AttributeSpec* attribute,
                            RelationshipSpec* relationship, const std::string& key, std::optional<ListOpKind> op,
                            std::size_t start) {
    const ListOpKind kind = op.value_or(ListOpKind::explicit_items);
    auto not_a_list = [&] {
      if (op) fail(start, "metadata " + key + " is not a list");
    };
    if (key == "doc") {
      not_a_list();
      set_doc(owner, index, attribute, relationship, parse_string());
      return;
    }
    if (owner == MetadataOwner::layer) {
      LayerMetadata& meta = layer_.metadata;
      if (key == "defaultPrim" || key == "upAxis") {
        not_a_list();
        skip_space();
        std::string text = peek() == '@' ? parse_asset() : parse_string();
        (key == "defaultPrim" ? meta.default_prim : meta.up_axis) = std::move(text);
        return;
      }
      if (key == "startTimeCode" || key == "endTimeCode" || key == "timeCodesPerSecond" ||
          key == "framesPerSecond" || key == "metersPerUnit") {
        not_a_list();
        const double v = parse_number_value(key);
        if (key == "startTimeCode") meta.start_time_code = v;
        if (key == "endTimeCode") meta.end_time_code = v;
        if (key == "timeCodesPerSecond") meta.time_codes_per_second = v;
        if (key == "framesPerSecond") meta.frames_per_second = v;
        if (key == "metersPerUnit") meta.meters_per_unit = v;
        return;
      }
      if (key == "subLayers") {
        not_a_list();
        meta.sub_layers = parse_sub_layers();
        return;
      }
    }
    if (owner == MetadataOwner::prim || owner == MetadataOwner::variant) {
      PrimSpec& spec = prim(index);
      const Path anchor = spec.path;
      if (key == "active" || key == "instanceable") {
        not_a_list();
        const bool v = parse_bool_value();
        (key == "active" ? prim(index).active : prim(index).instanceable) = v;
        return;
      }
      if (key == "kind") {
        not_a_list();
        std::string v = parse_string();
        prim(index).kind = std::move(v);
        return;
      }
      if (key == "apiSchemas" || key == "variantSets") {
        const std::size_t value_start = pos_;
        std::vector<std::string> names = parse_string_list();
        for (const std::string& name : names) {
          const bool valid = key == "variantSets" ? is_identifier(name) : is_property_name(name);
          if (!valid) fail(value_start, "invalid " + key + " entry \"" + name + "\"");
        }
        (key == "apiSchemas" ? prim(index).api_schemas : prim(index).variant_set_names).set(kind, std::move(names));
        return;
      }
      if (key == "references" || key == "payload") {
        std::vector<Reference> refs = parse_reference_list(anchor);
        (key == "references" ? prim(index).references : prim(index).payload).set(kind, std::move(refs));
        return;
      }
      if (key == "inherits" || key == "specializes") {
        std::vector<Path> paths = parse_path_list(anchor);
        (key == "inherits" ? prim(index).inherits : prim(index).specializes).set(kind, std::move(paths));
        return;
      }
      if (key == "variants") {
        not_a_list();
        const std::size_t value_start = pos_;
        Dictionary selections = parse_dictionary();
        auto& out = prim(index).variant_selections;
        for (auto& [set, value] : selections) {
          auto text = value.as_text();
          if (!text.ok() || !is_identifier(set)) fail(value_start, "variant selection " + set + " is not a string");
          out.emplace_back(set, std::string(*text));
        }
        return;
      }
    }
    if (owner == MetadataOwner::attribute) {
      if (key == "interpolation") {
        not_a_list();
        attribute->interpolation = parse_string();
        return;
      }
      if (key == "elementSize") {
        not_a_list();
        attribute->element_size = parse_integer<std::int32_t>("elementSize");
        return;
      }
    }
    MetadataEntry entry{key, parse_untyped_value(), op};
    Metadata* list = nullptr;
    switch (owner) {
      case MetadataOwner::layer: list = &layer_.metadata.other; break;
      case MetadataOwner::prim:
      case MetadataOwner::variant: list = &prim(index).other; break;
      case MetadataOwner::attribute: list = &attribute->other; break;
      case MetadataOwner::relationship: list = &relationship->other; break;
    }
    list->push_back(std::move(entry));
  }

  // ----- prims -----
  std::uint32_t new_prim(Path path, std::string name, Specifier specifier, std::size_t at) {
    const auto index = static_cast<std::uint32_t>(layer_.prims.size());
    if (!index_.emplace(path.text(), index).second) fail(at, "duplicate prim " + path.text());
    PrimSpec spec;
    spec.path = std::move(path);
    spec.name = std::move(name);
    spec.specifier = specifier;
    layer_.prims.push_back(std::move(spec));
    return index;
  }

  void parse_prim(std::optional<std::uint32_t> parent) {
    DepthGuard guard(*this);
    skip_space();
    const std::string_view word = read_name(false);
    const Specifier specifier = word == "def" ? Specifier::def : word == "class" ? Specifier::class_ : Specifier::over;
    skip_space();
    std::string type_name;
    if (peek() != '"' && peek() != '\'') {
      const std::size_t start = pos_;
      type_name = std::string(read_name(false));
      if (type_name.empty()) fail(start, "expected a prim type or name after " + std::string(word));
    }
    skip_space();
    const std::size_t name_at = pos_;
    std::string name = parse_string();
    if (!is_identifier(name)) fail(name_at, "invalid prim name \"" + name + "\"");
    Path path = parent ? prim(*parent).path.append_child(name) : Path::absolute_root().append_child(name);
    const std::uint32_t index = new_prim(std::move(path), std::move(name), specifier, name_at);
    prim(index).type_name = std::move(type_name);
    if (parent) {
      prim(*parent).children.push_back(index);
    } else {
      layer_.root_prims.push_back(index);
    }
    skip_space();
    if (peek() == '(') parse_metadata(MetadataOwner::prim, index);
    expect('{', "to open prim ", prim(index).path.text());
    parse_prim_body(index);
  }

  // Statements up to and including the closing '}'.
  void parse_prim_body(std::uint32_t index) {
    while (true) {
      skip_space();
      if (at_end()) fail("expected '}' to close prim " + prim(index).path.text());
      const char c = peek();
      if (c == '}') {
        ++pos_;
        return;
      }
      if (c == ';') {
        ++pos_;
        continue;
      }
      const std::string_view word = peek_word();
      if (word == "def" || word == "over" || word == "class") {
        parse_prim(index);
      } else if (word == "variantSet") {
        pos_ += word.size();
        parse_variant_set(index);
      } else if (word == "reorder" && is_reorder_statement()) {
        pos_ += word.size();
        const std::string_view what = read_name(false);
        expect('=', "after reorder ", what);
        if (what == "nameChildren") {
          prim(index).child_order = parse_name_list();
        } else {
          const std::size_t start = pos_;
          std::vector<std::string> names = parse_string_list();
          for (const std::string& name : names) {
            if (!is_property_name(name)) fail(start, "invalid property name \"" + name + "\"");
          }
          prim(index).property_order = std::move(names);
        }
      } else {
        parse_property(index);
      }
    }
  }

  bool is_reorder_statement() {
    const std::size_t saved = pos_;
    pos_ += 7;
    const std::string_view what = read_name(false);
    pos_ = saved;
    return what == "nameChildren" || what == "properties";
  }

  void parse_variant_set(std::uint32_t owner) {
    DepthGuard guard(*this);
    skip_space();
    const std::size_t name_at = pos_;
    std::string set_name = parse_string();
    if (!is_identifier(set_name)) fail(name_at, "invalid variant set name \"" + set_name + "\"");
    for (const VariantSetSpec& existing : prim(owner).variant_sets) {
      if (existing.name == set_name) fail(name_at, "duplicate variant set " + set_name);
    }
    expect('=', "after variantSet \"", set_name, "\"");
    expect('{', "to open variant set ", set_name);
    VariantSetSpec set{set_name, {}};
    while (!block_closed('}', "")) {
      if (at_end()) fail("expected '}' to close variant set " + set_name);
      const std::size_t variant_at = pos_;
      std::string variant = parse_string();
      auto selection = Path::parse(prim(owner).path.append_variant_selection(set_name, variant).text());
      if (!selection.ok() || variant.empty()) fail(variant_at, "invalid variant name \"" + variant + "\"");
      const std::uint32_t index = new_prim(std::move(selection).value(), variant, Specifier::over, variant_at);
      set.variants.push_back({std::move(variant), index});
      skip_space();
      if (peek() == '(') parse_metadata(MetadataOwner::variant, index);
      DepthGuard inner(*this);
      expect('{', "to open a variant");
      parse_prim_body(index);
    }
    prim(owner).variant_sets.push_back(std::move(set));
  }

  AttributeSpec& attribute_for(std::uint32_t index, std::string_view name, const ValueType* type, bool is_array,
                               std::size_t at) {
    PrimSpec& spec = prim(index);
    if (spec.find_relationship(name) != nullptr) fail(at, "property " + std::string(name) + " is declared twice");
    for (AttributeSpec& existing : spec.attributes) {
      if (existing.name != name) continue;
      if (existing.type != type || existing.is_array != is_array) {
        fail(at, "attribute " + std::string(name) + " is declared as " + existing.type_name() + " and as " +
                     std::string(type->name) + (is_array ? "[]" : ""));
      }
      return existing;
    }
    AttributeSpec& created = spec.attributes.emplace_back();
    created.name = std::string(name);
    created.type = type;
    created.is_array = is_array;
    return created;
  }

  void parse_property(std::uint32_t index) {
    const std::size_t start = pos_;
    std::optional<ListOpKind> op;
    if (auto kind = list_op_keyword(peek_word())) {
      op = kind;
      pos_ += peek_word().size();
    }
    bool custom = false;
    Variability variability = Variability::varying;
    if (try_word("custom")) custom = true;
    if (try_word("uniform")) {
      variability = Variability::uniform;
    } else if (try_word("varying")) {
      variability = Variability::varying;
    }
    skip_space();
    if (peek_word() == "rel") {
      pos_ += 3;
      parse_relationship(index, op, custom, variability, start);
      return;
    }
    const std::size_t type_at = pos_;
    if (peek_word().empty()) fail("expected a property, a prim or '}'");
    const auto [type, is_array] = parse_type_name();
    skip_space();
    const std::size_t name_at = pos_;
    const std::string_view name = read_name(true);
    if (name.empty()) fail("expected a property name after type " + std::string(type->name) + (is_array ? "[]" : ""));
    std::string_view suffix;
    if (peek() == '.') {
      ++pos_;
      suffix = read_name(false);
      if (suffix != "connect" && suffix != "timeSamples") {
        if (suffix == "spline") fail(name_at, "attribute splines are not supported");
        fail(name_at, "unknown attribute field ." + std::string(suffix));
      }
    }
    if (op && suffix != "connect") fail(start, "list edits apply only to connections and relationships");
    AttributeSpec& attr = attribute_for(index, name, type, is_array, name_at);
    if (custom) attr.custom = true;
    if (variability == Variability::uniform) attr.variability = Variability::uniform;
    (void)type_at;
    const std::string attribute_name(name);
    if (suffix == "connect") {
      const Path anchor = prim(index).path;
      expect('=', "after ", attribute_name, ".connect");
      std::vector<Path> targets = parse_path_list(anchor);
      for (const Path& target : targets) {
        if (!target.is_property()) fail(name_at, "connection target " + target.text() + " is not a property path");
      }
      find_attribute(index, attribute_name).connections.set(op.value_or(ListOpKind::explicit_items), std::move(targets));
      return;
    }
    if (suffix == "timeSamples") {
      expect('=', "after ", attribute_name, ".timeSamples");
      std::vector<TimeSample> samples = parse_time_samples(*type, is_array);
      AttributeSpec& target = find_attribute(index, attribute_name);
      target.time_samples = std::move(samples);
      target.has_time_samples = true;
      return;
    }
    skip_inline_space();
    if (peek() == '=') {
      ++pos_;
      skip_space();
      const std::size_t value_at = pos_;
      Value value = parse_typed_value(*type, is_array);
      AttributeSpec& target = find_attribute(index, attribute_name);
      if (target.default_value) fail(value_at, "attribute " + attribute_name + " has two default values");
      target.default_value = std::move(value);
      skip_space();
      if (peek() == '(') parse_metadata(MetadataOwner::attribute, index, &find_attribute(index, attribute_name));
      return;
    }
    if (peek() == '(') {
      parse_metadata(MetadataOwner::attribute, index, &find_attribute(index, attribute_name));
      return;
    }
    if (!at_statement_end()) fail("expected '=' or '(' after attribute " + attribute_name);
  }

  // The attribute again by name: parsing metadata may grow the prim list, never this prim's
  // attribute list, but references into vectors are not kept across parse calls.
  AttributeSpec& find_attribute(std::uint32_t index, const std::string& name) {
    for (AttributeSpec& spec : prim(index).attributes) {
      if (spec.name == name) return spec;
    }
    fail("internal: attribute lost");
  }

  std::vector<TimeSample> parse_time_samples(const ValueType& type, bool is_array) {
    DepthGuard guard(*this);
    expect('{', "to open time samples");
    std::vector<TimeSample> samples;
    while (!block_closed('}', ",")) {
      if (at_end()) fail("expected '}' to close time samples");
      const std::size_t time_at = pos_;
      const double time = parse_double();
      if (!std::isfinite(time)) fail(time_at, "time sample at a non-finite time");
      expect(':', "after a time sample's time");
      samples.push_back({time, parse_typed_value(type, is_array)});
    }
    std::stable_sort(samples.begin(), samples.end(),
                     [](const TimeSample& a, const TimeSample& b) { return a.time < b.time; });
    // A later sample at the same time replaces an earlier one.
    std::vector<TimeSample> unique;
    unique.reserve(samples.size());
    for (TimeSample& sample : samples) {
      if (!unique.empty() && unique.back().time == sample.time) {
        unique.back() = std::move(sample);
      } else {
        unique.push_back(std::move(sample));
      }
    }
    return unique;
  }

  void parse_relationship(std::uint32_t index, std::optional<ListOpKind> op, bool custom, Variability variability,
                          std::size_t start) {
    skip_space();
    const std::size_t name_at = pos_;
    const std::string name(read_name(true));
    if (name.empty()) fail("expected a relationship name after rel");
    if (peek() == '.') fail("unknown relationship field");
    PrimSpec& spec = prim(index);
    if (spec.find_attribute(name) != nullptr) fail(name_at, "property " + name + " is declared twice");
    RelationshipSpec* rel = nullptr;
    for (RelationshipSpec& existing : spec.relationships) {
      if (existing.name == name) rel = &existing;
    }
    if (rel == nullptr) {
      rel = &spec.relationships.emplace_back();
      rel->name = name;
    }
    if (custom) rel->custom = true;
    if (variability == Variability::uniform) rel->variability = Variability::uniform;
    skip_inline_space();
    if (peek() == '=') {
      ++pos_;
      const Path anchor = prim(index).path;
      std::vector<Path> targets = parse_path_list(anchor);
      find_relationship(index, name).targets.set(op.value_or(ListOpKind::explicit_items), std::move(targets));
    } else if (op) {
      fail(start, "expected '=' after " + name);
    }
    skip_space();
    if (peek() == '(') parse_metadata(MetadataOwner::relationship, index, nullptr, &find_relationship(index, name));
  }

  RelationshipSpec& find_relationship(std::uint32_t index, const std::string& name) {
    for (RelationshipSpec& spec : prim(index).relationships) {
      if (spec.name == name) return spec;
    }
    fail("internal: relationship lost");
  }

  std::string_view text_;
  const UsdaOptions& options_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
  Layer layer_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

std::string positioned_message(std::string_view text, const ParseFailure& failure) {
  if (!failure.positioned) return failure.message;
  const std::size_t offset = std::min(failure.offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "USDA line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1) + ": " +
         failure.message;
}

}  // namespace

bool looks_like_usda(std::span<const std::uint8_t> bytes) {
  static constexpr char magic[] = "#usda";
  return bytes.size() >= 5 && std::memcmp(bytes.data(), magic, 5) == 0;
}

base::Result<Layer> read_usda(std::span<const std::uint8_t> bytes, const UsdaOptions& options) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  try {
    Parser parser(text, options);
    return parser.run();
  } catch (const ParseFailure& failure) {
    return base::make_error(positioned_message(text, failure));
  } catch (const std::bad_alloc&) {
    return base::make_error("USDA layer does not fit in memory");
  }
}

}  // namespace korvaine::usd
