/*
 * Renders an import error as text; the last variant is read untested, so a fourth one would make
 * std::get throw.
 */
#include "formats/svg/svg_error.h"

namespace korvaine::svg {

std::string display_text(const SvgIoError& error) {
  if (auto* e = std::get_if<SvgReadError>(&error)) return "failed to read " + e->path + ": " + e->message;
  if (auto* e = std::get_if<SvgParseError>(&error)) return "failed to parse " + e->path + ": " + e->message;
  return "unsupported SVG geometry: " + std::get<SvgUnsupportedGeometry>(error).message;
}

}  // namespace korvaine::svg
