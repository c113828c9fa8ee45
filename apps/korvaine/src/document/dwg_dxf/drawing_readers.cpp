#include "apps/korvaine/src/document/dwg_dxf/drawing_readers.h"

#include "apps/korvaine/src/document/dwg_dxf/dxf_convert.h"

namespace korvaine::document {

namespace {

constexpr const char* dxf_unavailable = "DXF import is not available in this build";
constexpr const char* dwg_unavailable = "DWG import is not available in this build";

// No DXF or DWG reader is part of this build yet: every read fails with an honest message, so
// the operations that need a drawing or document are never reached; the conversion is the
// entry of dxf_convert.h.
class UnavailableReaders final : public DrawingReaders {
 public:
  base::Result<std::unique_ptr<DxfDrawingData>> read_dxf_file(const std::filesystem::path&,
                                                              std::string_view) const override {
    return base::make_error(dxf_unavailable);
  }
  base::Result<std::unique_ptr<DxfDrawingData>> read_dxf_bytes(std::span<const std::uint8_t>,
                                                               std::string_view) const override {
    return base::make_error(dxf_unavailable);
  }
  bool dxf_has_mesh_entities(const DxfDrawingData&) const override { return false; }
  void convert_mtext_rotations_to_radians(DxfDrawingData&) const override {}
  base::Result<std::unique_ptr<DwgDocumentData>> read_dwg_file(
      const std::filesystem::path&) const override {
    return base::make_error(dwg_unavailable);
  }
  void restore_dwg_roundtrip_data(DwgDocumentData&) const override {}
  bool has_alignment_grip_objects(const DwgDocumentData&) const override { return false; }
  base::Result<std::vector<std::uint8_t>> write_dxf(const DwgDocumentData&, DxfEncoding,
                                                    std::string_view) const override {
    return base::make_error(dwg_unavailable);
  }
  void repair_alignment_grip_codes(std::vector<std::uint8_t>&) const override {}
  bool is_binary_dxf(std::span<const std::uint8_t>) const override { return false; }
  ImportedContent convert_dxf_drawing(const std::filesystem::path& path,
                                      const DxfDrawingData& drawing,
                                      std::optional<std::span<const std::uint8_t>> dxf_text,
                                      const DwgDocumentData* dwg_document,
                                      bool drawing_only) const override {
    return document::convert_dxf_drawing(path, drawing, dxf_text, dwg_document, drawing_only);
  }
};

}  // namespace

const DrawingReaders& production_drawing_readers() {
  static const UnavailableReaders readers;
  return readers;
}

}  // namespace korvaine::document
