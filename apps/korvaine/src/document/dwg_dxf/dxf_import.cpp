#include "apps/korvaine/src/document/dwg_dxf/dxf_import.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"
#include "formats/dxf/dxf_reader.h"

namespace korvaine::document {

namespace {

constexpr std::string_view binary_dxf_prefix = "AutoCAD Binary DXF";

// Whether rewriting carriage returns as line feeds can help a rejected DXF: never for a binary
// DXF or an empty file; otherwise when it has carriage returns and no line feed at all.
bool needs_line_ending_repair(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= binary_dxf_prefix.size() &&
      std::equal(binary_dxf_prefix.begin(), binary_dxf_prefix.end(), bytes.begin())) {
    return false;
  }
  const bool has_lf = std::find(bytes.begin(), bytes.end(), 0x0A) != bytes.end();
  const bool has_cr = std::find(bytes.begin(), bytes.end(), 0x0D) != bytes.end();
  return !has_lf && has_cr;
}

}  // namespace

ImportedContent import_dxf_bytes(std::vector<std::uint8_t> bytes, const std::filesystem::path& path,
                                 const DxfImportOptions& options) {
  const dxf::ReadOptions reading{.code_page = std::string(default_dxf_code_page)};
  auto drawing = dxf::read_dxf(std::span<const std::uint8_t>(bytes), reading);
  if (drawing.ok()) {
    return convert_dxf_drawing(path, *drawing, std::span<const std::uint8_t>(bytes), options.drawing_only);
  }
  if (!needs_line_ending_repair(bytes)) return ImportedContent::failure(drawing.error());

  std::replace(bytes.begin(), bytes.end(), std::uint8_t{0x0D}, std::uint8_t{0x0A});
  auto reread = dxf::read_dxf(std::span<const std::uint8_t>(bytes), reading);
  if (!reread.ok()) return ImportedContent::failure(reread.error());
  return convert_dxf_drawing(path, *reread, std::span<const std::uint8_t>(bytes), options.drawing_only);
}

ImportedContent load_dxf_file(const std::filesystem::path& path, const DxfImportOptions& options) {
  // Opened without a limit so that the refusal can name the file's size.
  auto file = base::RegularFile::open(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) {
    // A missing file is reported as the failed status query it is ("could not read …").
    auto size = base::regular_file_size(path);
    return ImportedContent::failure(size ? file.error() : size.error());
  }
  if (file->size() > options.file_limit_bytes) {
    return ImportedContent::failure("DXF file of " + std::to_string(file->size()) +
                                    " bytes exceeds the safety limit of " +
                                    std::to_string(options.file_limit_bytes));
  }
  auto bytes = file->read_all();
  if (!bytes) return ImportedContent::failure(bytes.error());
  return import_dxf_bytes(std::move(*bytes), path, options);
}

}  // namespace korvaine::document
