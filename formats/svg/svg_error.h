// The error of one SVG import and its display text. Each variant ends the import and nothing
// partial is returned.
// Plain value; any thread.
#pragma once

#include <string>
#include <variant>

namespace korvaine::svg {

struct SvgReadError {
  std::string path;  // as text (invalid UTF-8 already replaced)
  std::string message;
};
struct SvgParseError {
  std::string path;
  std::string message;
};
struct SvgUnsupportedGeometry {
  std::string message;
};

using SvgIoError = std::variant<SvgReadError, SvgParseError, SvgUnsupportedGeometry>;

// "failed to read {}: {}", "failed to parse {}: {}" or "unsupported SVG geometry: {}".
std::string display_text(const SvgIoError& error);

}  // namespace korvaine::svg
