#include "formats/svg/svg_error.h"

namespace korvaine::dxf_io::svg {

std::string display_text(const SvgIoError& error) {
  if (auto* e = std::get_if<SvgReadError>(&error)) return "failed to read " + e->path + ": " + e->message;
  if (auto* e = std::get_if<SvgParseError>(&error)) return "failed to parse " + e->path + ": " + e->message;
  if (auto* e = std::get_if<SvgUnsupportedGeometry>(&error)) return "unsupported SVG geometry: " + e->message;
  return "no supported cut geometry capable of forming a hull was found";
}

}  // namespace korvaine::dxf_io::svg
