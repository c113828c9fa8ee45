#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"

#include <span>
#include <string>
#include <utility>

#include "apps/korvaine/src/document/dwg_dxf/binary_dxf_checks.h"
#include "apps/korvaine/src/document/dwg_dxf/dwg_roundtrip.h"
#include "apps/korvaine/src/document/dwg_dxf/dwg_to_dxf.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_import.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh.h"
#include "formats/dwg/dwg_reader.h"
#include "formats/dxf/dxf_reader.h"

namespace korvaine::document {
namespace {

base::Error wrapped(std::string_view prefix, const std::string& inner) {
  return base::make_error(std::string(prefix) + inner);
}

}  // namespace

bool prepare_dwg_for_dxf(dwg::DwgDocument& document) {
  restore_dwg_roundtrip_data(document);
  document.version = dwg::DwgVersion::AC1032;
  return document.has_object_of_class("AcDbBlockAlignmentGrip");
}

base::Result<std::vector<std::uint8_t>> write_route_dxf(const dwg::DwgDocument& document, dxf::DxfForm form,
                                                        bool grips, std::uint64_t output_limit_bytes) {
  auto bytes = write_dwg_as_dxf(document, form, output_limit_bytes);
  if (bytes && grips) repair_alignment_grip_codes(*bytes);
  return bytes;
}

base::Result<DwgDxfRoundTrip> round_trip_dwg_as_dxf(dwg::DwgDocument& document, std::uint64_t output_limit_bytes) {
  const bool grips = prepare_dwg_for_dxf(document);

  DwgDxfRoundTrip trip;
  auto binary = write_route_dxf(document, dxf::DxfForm::binary, grips, output_limit_bytes);
  if (!binary) return wrapped("could not decode DWG geometry: ", binary.error());
  if (is_binary_dxf(*binary)) {
    trip.dxf = std::move(*binary);
    trip.binary = true;
  } else {
    std::vector<std::uint8_t>().swap(*binary);  // released before the text is written
    auto text = write_route_dxf(document, dxf::DxfForm::text, grips, output_limit_bytes);
    if (!text) return wrapped("could not decode DWG text: ", text.error());
    trip.dxf = std::move(*text);
  }

  const dxf::ReadOptions reading{.code_page = std::string(default_dxf_code_page)};
  auto drawing = dxf::read_dxf(std::span<const std::uint8_t>(trip.dxf), reading);
  if (!drawing) return wrapped("could not load decoded DWG geometry: ", drawing.error());
  trip.drawing = std::move(*drawing);

  if (trip.binary && dxf_has_mesh_entities(trip.drawing)) {
    // Without the grip repair: the mesh scans do not read grips.
    auto text = write_dwg_as_dxf(document, dxf::DxfForm::text, output_limit_bytes);
    if (!text) return wrapped("could not decode DWG mesh geometry: ", text.error());
    trip.mesh_text = std::move(*text);
  }
  return trip;
}

ImportedContent import_dwg_document(dwg::DwgDocument document, const std::filesystem::path& path,
                                    const DwgImportOptions& options) {
  auto trip = round_trip_dwg_as_dxf(document, options.dxf_output_limit_bytes);
  if (!trip) return ImportedContent::failure(trip.error());
  DxfConversionOptions conversion = options.conversion;
  conversion.dwg_document = &document;
  return convert_dxf_drawing(path, trip->drawing, trip->scan_text(), options.drawing_only, conversion);
}

ImportedContent load_dwg_file(const std::filesystem::path& path, const DwgImportOptions& options) {
  auto document = dwg::read_dwg_file(path);
  if (!document) return ImportedContent::failure("could not read DWG: " + document.error());
  return import_dwg_document(std::move(*document), path, options);
}

}  // namespace korvaine::document
