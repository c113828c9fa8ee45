#include "formats/usd/usd_path.h"

namespace korvaine::usd {
namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_variant_name(std::string_view text) {
  for (unsigned char c : text) {
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '|' && c != '.') return false;
  }
  return true;
}

base::Error invalid(std::string_view text, std::string_view reason) {
  std::string message = "invalid USD path ";
  message.append(text);
  message.append(": ");
  message.append(reason);
  return base::make_error(std::move(message));
}

// The offset of the '.' that starts the property part, or npos. A '.' inside a variant
// selection or as part of a ".." element does not count.
std::size_t property_dot(std::string_view text) {
  int braces = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') ++braces;
    if (c == '}') --braces;
    if (c != '.' || braces != 0) continue;
    const bool starts_element = i == 0 || text[i - 1] == '/';
    if (starts_element) {
      // "." or ".." elements
      std::size_t end = i;
      while (end < text.size() && text[end] == '.') ++end;
      if (end == text.size() || text[end] == '/') {
        i = end;
        continue;
      }
      if (end - i == 1 && i == 0) return i;  // ".prop" relative to the anchor
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool is_identifier(std::string_view text) {
  if (text.empty() || !is_letter(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text) {
    if (!is_letter(c) && !is_digit(c)) return false;
  }
  return true;
}

bool is_property_name(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    if (!is_identifier(text.substr(start, colon - start))) return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

base::Result<Path> Path::parse(std::string_view text) {
  if (text.empty()) return invalid(text, "empty path");
  if (text == "/") return Path::absolute_root();
  const std::size_t dot = property_dot(text);
  const std::string_view prim_part = text.substr(0, dot == std::string_view::npos ? text.size() : dot);
  if (dot != std::string_view::npos && !is_property_name(text.substr(dot + 1))) {
    return invalid(text, "bad property name");
  }
  std::size_t i = 0;
  const bool absolute = !prim_part.empty() && prim_part[0] == '/';
  if (absolute) i = 1;
  bool relative_prefix = !absolute;  // "." and ".." may start a relative path only
  bool expect_element = true;
  while (i < prim_part.size()) {
    const char c = prim_part[i];
    if (c == '{') {
      if (expect_element && i > 0 && prim_part[i - 1] == '/') return invalid(text, "misplaced variant selection");
      const std::size_t close = prim_part.find('}', i);
      if (close == std::string_view::npos) return invalid(text, "unclosed variant selection");
      const std::string_view inner = prim_part.substr(i + 1, close - i - 1);
      const std::size_t equals = inner.find('=');
      if (equals == std::string_view::npos || !is_identifier(inner.substr(0, equals)) ||
          !is_variant_name(inner.substr(equals + 1))) {
        return invalid(text, "bad variant selection");
      }
      i = close + 1;
      expect_element = i < prim_part.size() && prim_part[i] != '{';
      relative_prefix = false;
      continue;
    }
    if (c == '/') {
      if (expect_element) return invalid(text, "empty element");
      expect_element = true;
      ++i;
      continue;
    }
    if (!expect_element) return invalid(text, "bad element");
    std::size_t end = i;
    while (end < prim_part.size() && prim_part[end] != '/' && prim_part[end] != '{') ++end;
    const std::string_view element = prim_part.substr(i, end - i);
    if (element == "." || element == "..") {
      if (!relative_prefix || (element == "." && i != 0)) return invalid(text, "misplaced " + std::string(element));
    } else {
      if (!is_identifier(element)) return invalid(text, "bad prim name");
      relative_prefix = false;
    }
    i = end;
    expect_element = false;
  }
  if (expect_element && !prim_part.empty() && prim_part != "/") return invalid(text, "ends with '/'");
  if (prim_part.empty() && dot != 0) return invalid(text, "empty path");
  return Path(std::string(text));
}

bool Path::is_property() const { return property_dot(text_) != std::string::npos; }

bool Path::is_prim() const {
  return !text_.empty() && text_ != "/" && !is_property() && !is_variant_selection();
}

std::string_view Path::name() const {
  const std::string_view text(text_);
  if (text.empty() || text == "/") return {};
  const std::size_t dot = property_dot(text);
  if (dot != std::string_view::npos) return text.substr(dot + 1);
  if (text.back() == '}') return text.substr(text.rfind('{'));
  const std::size_t cut = text.find_last_of("/}");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

Path Path::parent() const {
  const std::string_view text(text_);
  if (text.empty() || text == "/") return Path();
  const std::size_t dot = property_dot(text);
  if (dot != std::string_view::npos) return dot == 0 ? Path(".") : Path(std::string(text.substr(0, dot)));
  if (!is_absolute()) {
    const std::string_view last = name();
    if (last == "." || last == "..") return Path(text == "." ? std::string("..") : std::string(text) + "/..");
  }
  if (text.back() == '}') return Path(std::string(text.substr(0, text.rfind('{'))));
  const std::size_t cut = text.find_last_of("/}");
  if (cut == std::string_view::npos) return Path(".");
  if (cut == 0) return absolute_root();
  if (text[cut] == '}') return Path(std::string(text.substr(0, cut + 1)));
  return Path(std::string(text.substr(0, cut)));
}

Path Path::prim_path() const {
  const std::size_t dot = property_dot(text_);
  if (dot == std::string::npos) return *this;
  return dot == 0 ? Path(".") : Path(text_.substr(0, dot));
}

std::vector<Path> Path::ancestors() const {
  std::vector<Path> out;
  for (Path p = *this; !p.is_empty() && !p.is_absolute_root() && p.text_ != "." && p.name() != ".."; p = p.parent()) {
    out.push_back(p);
  }
  return out;
}

bool Path::has_prefix(const Path& prefix) const {
  if (prefix.text_.empty() || text_.size() < prefix.text_.size()) return false;
  if (text_.compare(0, prefix.text_.size(), prefix.text_) != 0) return false;
  if (text_.size() == prefix.text_.size() || prefix.text_ == "/") return prefix.is_absolute() == is_absolute();
  const char next = text_[prefix.text_.size()];
  return next == '/' || next == '.' || next == '{' || prefix.text_.back() == '}';
}

Path Path::append_child(std::string_view child) const {
  std::string text = text_;
  if (text != "/" && text.back() != '}') text.push_back('/');
  text.append(child);
  return Path(std::move(text));
}

Path Path::append_property(std::string_view property) const {
  std::string text = text_;
  text.push_back('.');
  text.append(property);
  return Path(std::move(text));
}

Path Path::append_variant_selection(std::string_view set, std::string_view variant) const {
  std::string text = text_;
  text.push_back('{');
  text.append(set);
  text.push_back('=');
  text.append(variant);
  text.push_back('}');
  return Path(std::move(text));
}

base::Result<Path> Path::make_absolute(const Path& anchor) const {
  if (is_absolute()) return *this;
  const std::string_view text(text_);
  const std::size_t dot = property_dot(text);
  std::string_view prim_part = text.substr(0, dot == std::string_view::npos ? text.size() : dot);
  Path base = anchor;
  std::size_t i = 0;
  while (i <= prim_part.size() && !prim_part.empty()) {
    std::size_t end = prim_part.find('/', i);
    if (end == std::string_view::npos) end = prim_part.size();
    const std::string_view element = prim_part.substr(i, end - i);
    if (element == "..") {
      if (base.is_absolute_root()) return invalid(text, "climbs above the root");
      base = base.parent();
    } else if (element != ".") {
      // The rest (names and variant selections) appends textually.
      std::string rest(prim_part.substr(i));
      std::string joined = base.text_;
      if (joined != "/") joined.push_back('/');
      joined.append(rest);
      base = Path(std::move(joined));
      break;
    }
    if (end == prim_part.size()) break;
    i = end + 1;
  }
  if (dot != std::string_view::npos) base = base.append_property(text.substr(dot + 1));
  return base;
}

}  // namespace korvaine::usd
