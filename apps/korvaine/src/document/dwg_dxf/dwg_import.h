// The DWG importer: reads the file with the DWG reader, restores its round-trip colours and
// gradients, writes the document as DXF in memory at AC1032 (binary when that form is complete
// and ASCII-only, text otherwise, with the alignment-grip codes repaired when the drawing holds
// grips), reads that DXF back and converts it as a DXF file is converted, with the DWG document
// beside it. The text the mesh scans read is the text DXF: the one read, or, when the binary
// form was read and the drawing holds MESH or large polyface content, a third write as text.
// MTEXT rotations stay in degrees, as the DXF conversion reads them.
//
// Failures are one text each: "could not read DWG: {}", "could not decode DWG geometry: {}"
// (binary write), "could not decode DWG text: {}" (text write), "could not decode DWG mesh
// geometry: {}" (the mesh text), "could not load decoded DWG geometry: {}" (the DXF read); every
// write stops at the output limit. Nothing partial survives a failure. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"
#include "formats/dwg/dwg_document.h"
#include "formats/dxf/dxf_document.h"
#include "formats/dxf/dxf_writer.h"
#include "libs/base/result.h"

namespace korvaine::document {

struct DwgImportOptions {
  // Each DXF written from the drawing may take at most this many bytes.
  std::uint64_t dxf_output_limit_bytes = dxf::default_dxf_output_limit_bytes;
  // The 2D drawing loader's form: 3D content stays 2D.
  bool drawing_only = false;
  DxfConversionOptions conversion;
};

// What the round trip hands the conversion.
struct DwgDxfRoundTrip {
  dxf::Drawing drawing;
  std::vector<std::uint8_t> dxf;  // the DXF read
  bool binary = false;            // `dxf` is the binary form
  // The text DXF the mesh scans read when `dxf` is binary; none when the drawing has no mesh content.
  std::optional<std::vector<std::uint8_t>> mesh_text;
  // The text for `convert_dxf_drawing`.
  std::optional<std::span<const std::uint8_t>> scan_text() const {
    if (!binary) return std::span<const std::uint8_t>(dxf);
    if (mesh_text) return std::span<const std::uint8_t>(*mesh_text);
    return std::nullopt;
  }
};

// The route's first steps: restores the round-trip values of old files (which looks at the
// version as read), then sets the version the DXF is written at, AC1032. True when the document
// holds alignment grips.
bool prepare_dwg_for_dxf(dwg::DwgDocument& document);

// One DXF of the route, in `form`, with the grip codes repaired when `grips`; fails with the
// DXF writer's error.
base::Result<std::vector<std::uint8_t>> write_route_dxf(const dwg::DwgDocument& document, dxf::DxfForm form,
                                                        bool grips, std::uint64_t output_limit_bytes);

// Prepares, writes and reads back; `document` is changed in place.
base::Result<DwgDxfRoundTrip> round_trip_dwg_as_dxf(dwg::DwgDocument& document, std::uint64_t output_limit_bytes);

ImportedContent load_dwg_file(const std::filesystem::path& path, const DwgImportOptions& options = {});

// The same for a document already read; `path` names the drawing in texts and locates the files
// it refers to.
ImportedContent import_dwg_document(dwg::DwgDocument document, const std::filesystem::path& path,
                                    const DwgImportOptions& options = {});

}  // namespace korvaine::document
