// The SVG importer's entry points: the document parsed once by the definitions pass, then one
// walk over its recorded events that carries transforms, styles, clips and filter records down
// the element tree and produces the display elements in document order.
//
// Nothing partial is returned: the first error ends the import. Runs on the calling thread;
// shares nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <variant>

#include "formats/svg/svg_display.h"
#include "formats/svg/svg_error.h"

namespace korvaine::svg {

using SvgImportResult = std::variant<SvgDisplayDocument, SvgIoError>;

// The walk itself; `source` names the document in parse errors.
SvgImportResult walk_svg_document(std::string_view source, std::span<const std::uint8_t> bytes,
                                  const SvgDocumentImporter& options);

// The walk over a document in memory. A document without any display element is no error here:
// it becomes a drawing without items, which the model-file dispatch reports as having no
// drawable geometry, as for every other format.
SvgImportResult import_display_bytes(const SvgDocumentImporter& options, std::string_view source,
                                     std::span<const std::uint8_t> bytes);
// The same, handing each element to `sink` as soon as it is made: the result's element list
// stays empty. After an error the sink has received the elements made before it.
SvgImportResult import_display_bytes(const SvgDocumentImporter& options, std::string_view source,
                                     std::span<const std::uint8_t> bytes, SvgElementSink& sink);

// Plain SVG files are read only up to this size ("SVG file is too large ...").
inline constexpr std::uint64_t max_svg_file_bytes = 134'217'728;

// Reads the file (a read failure is SvgReadError with the system's message), then as above.
SvgImportResult import_display_document(const SvgDocumentImporter& options, const std::filesystem::path& path);
SvgImportResult import_display_document(const SvgDocumentImporter& options, const std::filesystem::path& path,
                                        SvgElementSink& sink);

// The path as display text (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);

}  // namespace korvaine::svg
