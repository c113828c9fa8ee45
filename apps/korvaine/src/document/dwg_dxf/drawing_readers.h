// The seam between the model-file dispatch and the DXF and DWG readers and the DXF conversion:
// every operation the DXF and DWG routes of the dispatch call, behind one interface, so that the
// routes can be tested with fakes and the readers bound in without the dispatch changing.
//
// DxfDrawingData and DwgDocumentData are opaque to the dispatch: the reader binding derives its
// drawing and document records from them and casts back in its own operations. Implementations
// are stateless and safe to call from several loader threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/document.h"
#include "libs/base/result.h"

namespace korvaine::document {

// A DXF drawing as the DXF reader returns it.
class DxfDrawingData {
 public:
  virtual ~DxfDrawingData() = default;
};

// A decoded DWG document as the DWG reader returns it.
class DwgDocumentData {
 public:
  virtual ~DwgDocumentData() = default;
};

enum class DxfEncoding : std::uint8_t { Binary = 0, Ascii = 1 };

// The newest DXF version the writer knows; DWG documents are written out in it.
inline constexpr std::string_view newest_dxf_version = "AC1032";
// The text encoding the dispatch gives the DXF reader for files that do not state their own.
inline constexpr std::string_view default_dxf_code_page = "Windows-1252";

class DrawingReaders {
 public:
  virtual ~DrawingReaders() = default;

  // DXF reader: a text or binary DXF file, or the same from bytes.
  virtual base::Result<std::unique_ptr<DxfDrawingData>> read_dxf_file(
      const std::filesystem::path& path, std::string_view code_page) const = 0;
  virtual base::Result<std::unique_ptr<DxfDrawingData>> read_dxf_bytes(
      std::span<const std::uint8_t> bytes, std::string_view code_page) const = 0;
  // True when the drawing holds 3D mesh content (MESH, subdivision mesh, polyface polyline).
  virtual bool dxf_has_mesh_entities(const DxfDrawingData& drawing) const = 0;
  // Multiplies every MTEXT rotation by π/180, in the entity list and in every block: the DWG
  // reader writes degrees where the converter expects radians.
  virtual void convert_mtext_rotations_to_radians(DxfDrawingData& drawing) const = 0;

  // DWG reader: opens the file and reads the document.
  virtual base::Result<std::unique_ptr<DwgDocumentData>> read_dwg_file(
      const std::filesystem::path& path) const = 0;
  // Restores the per-entity values kept in round-trip records before writing DXF.
  virtual void restore_dwg_roundtrip_data(DwgDocumentData& document) const = 0;
  // True when the document holds at least one block alignment grip object.
  virtual bool has_alignment_grip_objects(const DwgDocumentData& document) const = 0;
  // Writes the document as DXF of `version` ("AC1032") in the given encoding.
  virtual base::Result<std::vector<std::uint8_t>> write_dxf(const DwgDocumentData& document,
                                                            DxfEncoding encoding,
                                                            std::string_view version) const = 0;
  // Inside block alignment grip objects, rewrites group codes 150 and 160 to 141 and 142.
  virtual void repair_alignment_grip_codes(std::vector<std::uint8_t>& dxf) const = 0;
  // The binary sentinel and complete, well-formed group codes and values to the end.
  virtual bool is_binary_dxf(std::span<const std::uint8_t> bytes) const = 0;

  // The 2D conversion: drawing items, declared extents, units and, for 3D content, a scene.
  virtual ImportedContent convert_dxf_drawing(const std::filesystem::path& path,
                                              const DxfDrawingData& drawing,
                                              std::optional<std::span<const std::uint8_t>> dxf_text,
                                              const DwgDocumentData* dwg_document,
                                              bool drawing_only) const = 0;
};

// The readers of this build: the DXF reader of formats/dxf. Until a DWG reader is bound in,
// DWG reading reports "DWG import is not available in this build".
const DrawingReaders& production_drawing_readers();

}  // namespace korvaine::document
