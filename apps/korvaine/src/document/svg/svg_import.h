// The SVG and SVGZ importer entries: drawing items in millimetres, the declared page or view box,
// the display unit and the trusted flag. SVGZ is gzip-compressed SVG (at most 64 MiB compressed,
// 134,217,728 bytes expanded).
// Safe to call from any worker thread; never throws and never panics on bad input: every
// failure is an ImportedContent with outcome Failed and an error text (the dispatch adds the
// file name in front).
#pragma once

#include <filesystem>

#include "apps/korvaine/src/document/document.h"

namespace korvaine::document {

ImportedContent load_svg_file(const std::filesystem::path& path);
ImportedContent load_svgz_file(const std::filesystem::path& path);

}  // namespace korvaine::document
