// The attributes of one SVG element: local name (namespace prefix removed, case kept) to value
// text (already unescaped). A later attribute with the same local name replaces the earlier one.
// Elements carry few attributes, so the map is a small vector searched in order.
// Plain value; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvaine::svg {

class SvgAttributes {
 public:
  SvgAttributes() = default;
  SvgAttributes(std::initializer_list<std::pair<std::string_view, std::string_view>> attributes);

  // Removes every attribute; the storage is kept for the next element.
  void clear() { entries_.clear(); }
  void reserve(std::size_t count) { entries_.reserve(count); }

  // Sets `name` to `value`, replacing an attribute of the same name.
  void set(std::string_view name, std::string_view value);

  // The value of the attribute with exactly this name.
  const std::string* find(std::string_view name) const;
  // `name` first, then `lower_name` ("viewBox", then "viewbox").
  const std::string* find(std::string_view name, std::string_view lower_name) const;
  // The first attribute whose name equals `name` ignoring ASCII case.
  const std::string* find_ignoring_case(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Attributes written as XML: name="value" pairs separated by white space, values in single or
// double quotes without entities. For tools and tests; nothing when the text is malformed.
bool parse_attribute_text(std::string_view text, SvgAttributes& out);

}  // namespace korvaine::svg
