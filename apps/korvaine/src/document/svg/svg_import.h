// The SVG and SVGZ importer entries: drawing items in millimetres (or user units), the declared
// page or view box, the display unit and the trusted flag. SVGZ is gzip-compressed SVG (at most
// 64 MiB compressed, 134,217,728 bytes expanded); plain SVG files are read up to the same
// expanded size.
// Safe to call from any worker thread; never throws and never panics on bad input: every
// failure is an ImportedContent with outcome Failed and an error text (the dispatch adds the
// file name in front).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/dxf_text/text_fonts.h"
#include "libs/base/result.h"
#include "formats/svg/svg_display.h"

namespace korvaine::document {

ImportedContent load_svg_file(const std::filesystem::path& path);
ImportedContent load_svgz_file(const std::filesystem::path& path);

// One drawing item per display element, in order; clip lists and gradients with equal content
// share one value. Text becomes the filled glyph outlines of the fallback drawing-text fonts
// (bold or regular, else the other one), looked up in `font_folders` or, when null, in the
// system's font folders on the first text element; without a usable font a text item keeps
// its own, empty, geometry. No kerning, line breaks or alignment: the first glyph sits at the
// text's origin and the baseline runs along its x axis.
ImportedContent svg_to_drawing(svg::SvgDisplayDocument document);
ImportedContent svg_to_drawing(svg::SvgDisplayDocument document, const FontFolders* font_folders);

// The SVGZ limits.
inline constexpr std::uint64_t max_svgz_compressed_bytes = 67'108'864;
inline constexpr std::uint64_t max_svgz_expanded_bytes = 134'217'728;

// Expands gzip data read through `read` (which fills its buffer and returns the count, 0 at the
// end) with the SVGZ limits; fails with "could not decompress SVGZ file: {}" or the expansion
// text.
base::Result<std::vector<std::uint8_t>> inflate_svgz(
    const std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>& read, std::uint64_t compressed_size);

}  // namespace korvaine::document
