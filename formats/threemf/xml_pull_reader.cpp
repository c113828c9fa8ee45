/*
 * A pull parser for UTF-8 XML that hands out views into the caller's document instead of building
 * a tree. Each call to next() advances one cursor, skips comments and processing instructions, and
 * returns a text run or passes a tag to read_tag(), which keeps the stack of open elements and the
 * current attribute list. Values stay raw until decode() or decode_text() is called, and both
 * share one scratch buffer, so a decoded view should be used or copied before the next decode. The
 * document must outlive the reader and the views taken from it.
 */
#include "formats/threemf/xml_pull_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace korvaine::threemf {

namespace {

// Byte classes, looked up once per byte in the scanning loops.
enum : std::uint8_t { space_class = 1, name_start_class = 2, name_class = 4, special_text_class = 8, special_value_class = 16 };

// Built at compile time. Bytes from 0x80 up count as name characters, which lets non-ASCII names
// through without decoding them; next() has checked the document's UTF-8 by then. Tab and line
// feed are special in attribute values alone, where they turn into spaces, while carriage return
// is special in text too because line ends are normalised.
constexpr std::array<std::uint8_t, 256> byte_classes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    if (start) t[c] |= name_start_class | name_class;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= name_class;
  }
  for (int c : {' ', '\t', '\n', '\r'}) t[c] |= space_class;
  t['&'] |= special_text_class | special_value_class;
  t['\r'] |= special_text_class | special_value_class;
  t['\t'] |= special_value_class;
  t['\n'] |= special_value_class;
  return t;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
bool is_space(char c) { return (byte_classes[static_cast<unsigned char>(c)] & space_class) != 0; }
bool is_name_start(unsigned char c) { return (byte_classes[c] & name_start_class) != 0; }
bool is_name_char(unsigned char c) { return (byte_classes[c] & name_class) != 0; }

// Expects a code that is_xml_char has accepted, as there is no range check here. For example,
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | code >> 6));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | code >> 12));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | code >> 18));
    out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Names are short; a byte loop beats a library compare call here.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The characters XML 1.0 allows. Surrogates, 0xFFFE, 0xFFFF and control codes other than tab, line
// feed and carriage return are refused, so a reference such as "&#0;" cannot put a NUL into
// decoded text.
bool is_xml_char(std::uint32_t code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: model parts are almost all ASCII.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      // memcpy reads the word without needing alignment. The mask tests the top bit of all eight
      // bytes, so byte order does not matter.
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and nothing above 0xF4 starts a
    // valid character, so these leads are refused here.
    if (c >= 0xC2 && c <= 0xDF)
      length = 2, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      length = 3, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      length = 4, code = c & 0x07;
    else
      return false;
    // Has to come before the loop below, which reads length - 1 further bytes.
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (p[i + k] & 0x3F);
    }
    // Refuses what the lead byte alone cannot rule out: overlong forms, surrogates and codes past
    // 0x10FFFF. E0 80 80, for instance, has the right shape but yields code 0, which is below
    // 0x800.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

XmlPullReader::XmlPullReader(std::string_view document, XmlPullOptions options)
    : text_(document), options_(options) {
  // Skips a byte order mark; offsets still count from the start of the document, mark included.
  if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
}

std::string XmlPullReader::position_text(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') ++line, line_start = i + 1;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

base::Error XmlPullReader::fail(std::size_t offset, std::string_view what) const {
  return base::make_error("XML error at " + position_text(offset) + ": " + std::string(what));
}

// Compares the name as written, prefix included. The pointer goes into the current attribute list,
// which the next start tag clears.
const XmlAttribute* XmlPullReader::find_attribute(std::string_view name) const {
  for (const XmlAttribute& a : attributes_) {
    if (same_name(a.name, name)) return &a;
  }
  return nullptr;
}

base::Result<XmlEvent> XmlPullReader::next() {
  // The whole document is checked once, on the first call; the scanning code after this relies on
  // it. A failure leaves the flag unset, so a repeated call fails again.
  if (!validated_) {
    if (!is_valid_utf8(text_)) return fail(0, "the document is not valid UTF-8");
    validated_ = true;
  }
  while (true) {
    // Once finished, further calls keep returning end_of_document.
    if (finished_) return XmlEvent{XmlEventKind::end_of_document, {}, text_.size(), text_.size()};
    if (at_ >= text_.size()) {
      if (!open_.empty())
        return fail(at_, "the document ends inside <" + std::string(open_.back()) + ">");
      if (!root_seen_) return fail(at_, "the document has no element");
      finished_ = true;
      continue;
    }
    if (text_[at_] != '<') {
      const std::size_t begin = at_;
      // With no further "<", find gives npos and min turns that into the end of the text; the next
      // call then reports the element left open.
      const std::size_t end = std::min(text_.find('<', at_), text_.size());
      at_ = end;
      if (open_.empty()) {
        const std::string_view run = text_.substr(begin, end - begin);
        if (!std::all_of(run.begin(), run.end(), is_space))
          return fail(begin, "text outside the document element");
        continue;
      }
      // The event carries a raw range, and decode_text() later reads it from last_. A comment or
      // CDATA section splits a run, so "a<!--x-->b" arrives as two text events.
      last_ = {XmlEventKind::text, {}, begin, end};
      return last_;
    }
    const std::string_view rest = text_.substr(at_);
    if (rest.starts_with("<?")) {
      const std::size_t close = text_.find("?>", at_ + 2);
      if (close == std::string_view::npos) return fail(at_, "unterminated processing instruction");
      const std::string_view body = text_.substr(at_ + 2, close - at_ - 2);
      // The byte after "xml" must be white space or the end, so that "xml-stylesheet" is not taken
      // for the XML declaration.
      if (body.starts_with("xml") && (body.size() == 3 || is_space(body[3]))) {
        const std::size_t encoding = body.find("encoding");
        if (encoding != std::string_view::npos) {
          // 8 is the length of "encoding". From encoding="UTF-8" the steps below cut out UTF-8
          // between the quotes and lower its case for the comparison.
          std::string_view value = body.substr(encoding + 8);
          const std::size_t quote = value.find_first_of("\"'");
          if (quote != std::string_view::npos) {
            value = value.substr(quote + 1);
            value = value.substr(0, value.find_first_of("\"'"));
            std::string lower(value);
            for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (lower != "utf-8" && lower != "utf8")
              return fail(at_, "encoding " + std::string(value) + " is not UTF-8");
          }
        }
      }
      at_ = close + 2;
      continue;
    }
    if (rest.starts_with("<!--")) {
      // Searching after the four opening bytes keeps "<!-->" from closing itself with its own
      // dashes.
      const std::size_t close = text_.find("-->", at_ + 4);
      if (close == std::string_view::npos) return fail(at_, "unterminated comment");
      at_ = close + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (open_.empty()) return fail(at_, "CDATA outside the document element");
      const std::size_t close = text_.find("]]>", at_ + 9);
      if (close == std::string_view::npos) return fail(at_, "unterminated CDATA section");
      last_ = {XmlEventKind::text, {}, at_, close + 3};
      at_ = close + 3;
      return last_;
    }
    // Without a DOCTYPE a document cannot declare entities, which is why decode_run knows just the
    // five predefined ones and character references.
    if (rest.starts_with("<!DOCTYPE")) return fail(at_, "a DOCTYPE is not allowed");
    if (rest.starts_with("<!")) return fail(at_, "unexpected markup declaration");
    return read_tag();
  }
}

// Reads one tag with a local cursor and moves at_ only once the tag is complete. Names and raw
// values are views into the document.
base::Result<XmlEvent> XmlPullReader::read_tag() {
  const std::size_t begin = at_;
  const std::size_t n = text_.size();
  // Advances `i` past a name and returns it; when no name starts there, it returns an empty view
  // and leaves `i` in place for the error position.
  auto name_at = [&](std::size_t& i) -> std::string_view {
    const std::size_t start = i;
    if (i >= n || !is_name_start(static_cast<unsigned char>(text_[i]))) return {};
    while (i < n && is_name_char(static_cast<unsigned char>(text_[i]))) ++i;
    return text_.substr(start, i - start);
  };
  std::size_t i = at_ + 1;
  if (i < n && text_[i] == '/') {
    ++i;
    const std::string_view name = name_at(i);
    if (name.empty()) return fail(i, "expected an element name after </");
    while (i < n && is_space(text_[i])) ++i;
    if (i >= n || text_[i] != '>') return fail(i, "expected > to end </" + std::string(name));
    if (open_.empty() || open_.back() != name) {
      return fail(begin, "end tag </" + std::string(name) + "> does not match " +
                             (open_.empty() ? std::string("any open element")
                                            : "<" + std::string(open_.back()) + ">"));
    }
    open_.pop_back();
    at_ = i + 1;
    last_ = {XmlEventKind::end_element, name, begin, at_};
    return last_;
  }
  const std::string_view name = name_at(i);
  if (name.empty()) return fail(i, "expected an element name after <");
  if (open_.empty() && root_seen_)
    return fail(begin, "a second document element <" + std::string(name) + ">");
  // open_ holds the ancestors, so with a limit of 2 a child of the root is accepted and a
  // grandchild fails, even when written as an empty element.
  if (open_.size() >= options_.max_depth) {
    return fail(begin,
                "nesting exceeds the limit of " + std::to_string(options_.max_depth) + " levels");
  }
  attributes_.clear();
  while (true) {
    const std::size_t space_start = i;
    while (i < n && is_space(text_[i])) ++i;
    if (i >= n) return fail(begin, "unterminated start tag <" + std::string(name) + ">");
    // Tested before the white space rule below, because "<a>" and "<a/>" need no space before
    // their end.
    if (text_[i] == '>' || (text_[i] == '/' && i + 1 < n && text_[i + 1] == '>')) {
      const bool empty = text_[i] == '/';
      at_ = i + (empty ? 2 : 1);
      root_seen_ = true;
      // An empty element is not pushed, so no end_element event follows it.
      if (!empty) open_.push_back(name);
      last_ = {empty ? XmlEventKind::empty_element : XmlEventKind::start_element, name, begin, at_};
      return last_;
    }
    if (i == space_start) return fail(i, "expected white space before an attribute");
    const std::string_view attribute = name_at(i);
    if (attribute.empty())
      return fail(i, "expected an attribute name in <" + std::string(name) + ">");
    while (i < n && is_space(text_[i])) ++i;
    if (i >= n || text_[i] != '=')
      return fail(i, "expected = after attribute " + std::string(attribute));
    ++i;
    while (i < n && is_space(text_[i])) ++i;
    if (i >= n || (text_[i] != '"' && text_[i] != '\'')) {
      return fail(i, "expected a quoted value for attribute " + std::string(attribute));
    }
    const char quote = text_[i];
    // One pass finds the closing quote and any "<" before it (values are short).
    std::size_t close = i + 1;
    // Collects the classes of all bytes in the value. If none is special, the attribute is marked
    // plain and decode() can return the raw view without another scan.
    std::uint8_t classes = 0;
    while (close < n && text_[close] != quote && text_[close] != '<') {
      classes |= byte_classes[static_cast<unsigned char>(text_[close])];
      ++close;
    }
    // Must precede the "<" test, which would otherwise index past the end.
    if (close >= n) return fail(i, "unterminated value of attribute " + std::string(attribute));
    if (text_[close] == '<')
      return fail(i, "< in the value of attribute " + std::string(attribute));
    const std::string_view value = text_.substr(i + 1, close - i - 1);
    for (const XmlAttribute& a : attributes_) {
      if (same_name(a.name, attribute))
        return fail(i, "attribute " + std::string(attribute) + " is repeated");
    }
    attributes_.push_back({attribute, value, (classes & special_value_class) == 0});
    i = close + 1;
  }
}

// Returns `raw` itself when there is nothing to change, otherwise a view of scratch_, which the
// next decode that needs the buffer overwrites. `offset` is where `raw` starts in the document, so
// errors point at the right place.
base::Result<std::string_view> XmlPullReader::decode_run(std::string_view raw, std::size_t offset,
                                                         bool attribute) {
  const std::uint8_t special = attribute ? special_value_class : special_text_class;
  bool plain = true;
  for (const char c : raw) {
    if ((byte_classes[static_cast<unsigned char>(c)] & special) != 0) {
      plain = false;
      break;
    }
  }
  if (plain) return raw;
  scratch_.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      // A CR LF pair is consumed as one line end, giving one line feed in text or one space in an
      // attribute.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      scratch_.push_back(attribute ? ' ' : '\n');
    } else if (attribute && (c == '\t' || c == '\n')) {
      // Applies to literal white space; a reference such as "&#10;" goes through append_utf8 and
      // stays a line feed.
      scratch_.push_back(' ');
    } else if (c == '&') {
      const std::size_t semicolon = raw.find(';', i + 1);
      // Allows up to 11 bytes between "&" and ";", enough for "#x10FFFF", which has 8.
      if (semicolon == std::string_view::npos || semicolon - i > 12)
        return fail(offset + i, "unterminated entity reference");
      const std::string_view entity = raw.substr(i + 1, semicolon - i - 1);
      if (entity == "lt")
        scratch_.push_back('<');
      else if (entity == "gt")
        scratch_.push_back('>');
      else if (entity == "amp")
        scratch_.push_back('&');
      else if (entity == "apos")
        scratch_.push_back('\'');
      else if (entity == "quot")
        scratch_.push_back('"');
      else if (entity.starts_with('#') && entity.size() > 1) {
        const bool hex = entity[1] == 'x';
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        std::uint32_t code = 0;
        bool ok = !digits.empty();
        for (char d : digits) {
          unsigned v = 0;
          if (d >= '0' && d <= '9')
            v = static_cast<unsigned>(d - '0');
          else if (hex && d >= 'a' && d <= 'f')
            v = static_cast<unsigned>(d - 'a' + 10);
          else if (hex && d >= 'A' && d <= 'F')
            v = static_cast<unsigned>(d - 'A' + 10);
          else
            ok = false;
          // For "&#x41;" this gives 4, then 4 * 16 + 1 = 65, the letter A. Stopping as soon as the
          // code passes 0x10FFFF keeps the next multiplication within 32 bits.
          code = code * (hex ? 16 : 10) + v;
          if (code > 0x10FFFF) ok = false;
          if (!ok) break;
        }
        if (!ok || !is_xml_char(code))
          return fail(offset + i, "invalid character reference &" + std::string(entity) + ";");
        append_utf8(scratch_, code);
      } else {
        return fail(offset + i, "undefined entity &" + std::string(entity) + ";");
      }
      // The loop's own increment then steps past the semicolon.
      i = semicolon;
    } else {
      scratch_.push_back(c);
    }
  }
  return std::string_view(scratch_);
}

base::Result<std::string_view> XmlPullReader::decode(const XmlAttribute& attribute) {
  if (attribute.plain) return attribute.raw_value;
  return decode_run(attribute.raw_value,
                    static_cast<std::size_t>(attribute.raw_value.data() - text_.data()), true);
}

base::Result<std::string_view> XmlPullReader::decode_text() {
  // Gives an empty view when the latest event was not text.
  if (last_.kind != XmlEventKind::text) return std::string_view{};
  const std::string_view run = text_.substr(last_.begin, last_.end - last_.begin);
  // Other text runs cannot begin with "<", so the prefix identifies CDATA. Its content is returned
  // without entity decoding: "<![CDATA[a&b]]>" has 15 bytes, and removing 9 in front and 3 behind
  // leaves "a&b".
  if (run.starts_with("<![CDATA[")) return run.substr(9, run.size() - 12);
  return decode_run(run, last_.begin, false);
}

}  // namespace korvaine::threemf
