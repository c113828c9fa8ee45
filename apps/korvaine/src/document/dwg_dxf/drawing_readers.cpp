/*
 * Binds the drawing operations of the interface to the DXF reader and converter. A successful read
 * is wrapped in a DxfDrawing and handed out by its opaque base; the mesh and MTEXT calls get that
 * object back, recover the inner dxf::Drawing and pass it to the free functions, answering false
 * or doing nothing when it is of another type. On the DWG side, reading and writing return an
 * error. One shared object without members is handed out to callers.
 */
#include "apps/korvaine/src/document/dwg_dxf/drawing_readers.h"

#include "apps/korvaine/src/document/dwg_dxf/dxf_convert.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_drawing.h"
#include "formats/dxf/dxf_reader.h"
#include "libs/base/text.h"

namespace korvaine::document {

// Stops at the first hit. Polylines count only with flag 64 (polyface mesh) and at least 32768
// vertices, so 32767 are not enough. Block contents are not searched, and a listed mesh class is
// enough even when no entity uses it.
bool dxf_has_mesh_entities(const dxf::Drawing& drawing) {
  for (const dxf::Entity& entity : drawing.entities) {
    const auto* polyline = entity.as<dxf::Polyline>();
    if (polyline && (polyline->flags & 64) != 0 && polyline->vertices.size() >= 32768) return true;
  }
  for (const dxf::DxfClass& c : drawing.classes) {
    if (base::ascii_iequals(c.record_name, "mesh") || base::ascii_iequals(c.class_name, "AcDbSubDMesh")) {
      return true;
    }
  }
  return false;
}

// Multiplies in place and leaves no mark, so a second call on the same drawing would scale again:
// 90 becomes 1.5708, then 0.0274. Run it once for each drawing.
void convert_mtext_rotations_to_radians(dxf::Drawing& drawing) {
  auto convert = [](std::vector<dxf::Entity>& entities) {
    for (dxf::Entity& entity : entities) {
      if (auto* mtext = entity.as_mutable<dxf::MText>()) mtext->rotation *= 0.017453292519943295;
    }
  };
  convert(drawing.entities);
  for (dxf::Block& block : drawing.blocks) convert(block.entities);
}

namespace {

constexpr const char* dwg_unavailable = "DWG import is not available in this build";

// An error passes through unchanged; on success the drawing is moved into the new wrapper, which
// the caller then owns.
base::Result<std::unique_ptr<DxfDrawingData>> wrap(base::Result<dxf::Drawing> read) {
  if (!read.ok()) return std::move(read).take_error();
  return std::unique_ptr<DxfDrawingData>(std::make_unique<DxfDrawing>(std::move(read).value()));
}

// The DXF reader of formats/dxf is bound in; no DWG reader is part of this build yet, so DWG
// reading fails with an honest message and the operations that need a DWG document are never
// reached. The conversion is the entry of dxf_convert.h.
class ProductionReaders final : public DrawingReaders {
 public:
  base::Result<std::unique_ptr<DxfDrawingData>> read_dxf_file(const std::filesystem::path& path,
                                                              std::string_view code_page) const override {
    return wrap(dxf::read_dxf_file(path, dxf::ReadOptions{.code_page = std::string(code_page)}));
  }
  base::Result<std::unique_ptr<DxfDrawingData>> read_dxf_bytes(std::span<const std::uint8_t> bytes,
                                                               std::string_view code_page) const override {
    return wrap(dxf::read_dxf(bytes, dxf::ReadOptions{.code_page = std::string(code_page)}));
  }
  bool dxf_has_mesh_entities(const DxfDrawingData& data) const override {
    const dxf::Drawing* drawing = dxf_drawing_of(data);
    // The member hides the namespace function of the same name, hence the qualified call; the same
    // holds for the two other forwarding members below.
    return drawing && document::dxf_has_mesh_entities(*drawing);
  }
  void convert_mtext_rotations_to_radians(DxfDrawingData& data) const override {
    if (auto* wrapped = dynamic_cast<DxfDrawing*>(&data)) document::convert_mtext_rotations_to_radians(wrapped->drawing);
  }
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
  // Built on the first call, even when several threads arrive together, and kept until the program
  // ends, so callers may hold on to the reference.
  static const ProductionReaders readers;
  return readers;
}

}  // namespace korvaine::document
