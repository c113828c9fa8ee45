/*
 * Keeps an element's attributes as an unsorted list of name and value pairs. The constructor and
 * parse_attribute_text both store through set, which looks for the name first, so a name occurs
 * once and find can stop at its first hit.
 */
#include "formats/svg/svg_attributes.h"

#include "libs/base/text.h"

namespace korvaine::svg {

SvgAttributes::SvgAttributes(std::initializer_list<std::pair<std::string_view, std::string_view>> attributes) {
  for (const auto& [name, value] : attributes) set(name, value);
}

void SvgAttributes::set(std::string_view name, std::string_view value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second.assign(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

// The pointer leads into entries_, so a later set or clear can leave it dangling.
const std::string* SvgAttributes::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

const std::string* SvgAttributes::find(std::string_view name, std::string_view lower_name) const {
  if (const std::string* value = find(name)) return value;
  return find(lower_name);
}

const std::string* SvgAttributes::find_ignoring_case(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (base::ascii_iequals(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

bool parse_attribute_text(std::string_view text, SvgAttributes& out) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && space(text[pos])) ++pos;
    if (pos == text.size()) return true;
    const std::size_t name_begin = pos;
    while (pos < text.size() && text[pos] != '=' && !space(text[pos])) ++pos;
    std::string_view name = text.substr(name_begin, pos - name_begin);
    // Refuses a bare name, a leading '=' and white space before the '='.
    if (name.empty() || pos == text.size() || text[pos] != '=') return false;
    ++pos;
    if (pos == text.size() || (text[pos] != '"' && text[pos] != '\'')) return false;
    const char quote = text[pos++];
    const std::size_t close = text.find(quote, pos);
    if (close == std::string_view::npos) return false;
    // The prefix is cut before storing, so xlink:href="#a" is found as href.
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    out.set(name, text.substr(pos, close - pos));
    // No white space is demanded after the closing quote: a="1"b="2" gives two attributes.
    pos = close + 1;
  }
}

}  // namespace korvaine::svg
