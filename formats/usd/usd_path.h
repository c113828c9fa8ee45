// Paths of USD scene description: the absolute root "/", prim paths ("/World/Mesh"), prim
// paths with variant selections ("/Asset{shading=red}Geom") and property paths
// ("/World/Mesh.primvars:st"), plus relative forms ("../Other", "Child.attr") as authored
// in layers, made absolute against an anchor. A Path always holds a well-formed text; the
// only way to build one from outside text is `Path::parse`, which checks it. Plain value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::usd {

// True for a prim or property name element: a letter, '_' or a non-ASCII UTF-8 character first,
// then letters, digits, '_' or non-ASCII characters.
bool is_identifier(std::string_view text);
// A namespaced property name: identifiers joined by ':' ("primvars:st:indices").
bool is_property_name(std::string_view text);

class Path {
 public:
  // The empty path (no path at all); `is_empty` is true.
  Path() = default;

  // Fails with "invalid USD path <text>: <reason>".
  static base::Result<Path> parse(std::string_view text);
  static Path absolute_root() { return Path(std::string("/")); }

  bool is_empty() const { return text_.empty(); }
  bool is_absolute() const { return !text_.empty() && text_[0] == '/'; }
  bool is_absolute_root() const { return text_ == "/"; }
  // A property path ends in ".name".
  bool is_property() const;
  // A prim path (absolute or relative) that is neither the root nor a property path and does
  // not end in a variant selection.
  bool is_prim() const;
  // Ends in a variant selection "{set=variant}".
  bool is_variant_selection() const { return !text_.empty() && text_.back() == '}'; }

  const std::string& text() const { return text_; }
  // The last element: prim name, property name, or "{set=variant}" text; empty for the root.
  std::string_view name() const;

  // The path one element up: "/A/B.x" → "/A/B", "/A/B" → "/A", "/A" → "/", "/A{v=x}" → "/A".
  // The root's parent is the empty path; a relative path's first element has parent "." .
  Path parent() const;
  // The prim path of a property path (the path itself for prim paths).
  Path prim_path() const;
  // This path, then its parent and so on up to and excluding the absolute root.
  std::vector<Path> ancestors() const;
  // True when `prefix` equals this path or is one of its ancestors (element-wise, so "/A" is
  // not a prefix of "/AB").
  bool has_prefix(const Path& prefix) const;

  // Appends a child prim or a property. The name must be an identifier (a property name for
  // append_property); the caller checks it.
  Path append_child(std::string_view name) const;
  Path append_property(std::string_view name) const;
  Path append_variant_selection(std::string_view set, std::string_view variant) const;

  // A relative path resolved against an absolute prim path; absolute paths are returned
  // unchanged. Fails when ".." climbs above the root.
  base::Result<Path> make_absolute(const Path& anchor) const;

  friend bool operator==(const Path& a, const Path& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const Path& a, const Path& b) { return a.text_ <=> b.text_; }

 private:
  explicit Path(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace korvaine::usd
