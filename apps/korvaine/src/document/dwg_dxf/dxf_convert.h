// The DXF drawing conversion entry: turns a DXF drawing (read from a DXF file, or from the DXF
// written out of a DWG document) into drawing items, declared extents, the display unit and, for
// 3D content, a scene. With drawing_only set, 3D content stays 2D and no material textures are
// loaded. `dxf_text` is the ASCII DXF of a DWG or the line-ending-repaired file, when the
// drawing was read from memory. Safe from any worker thread; failures are outcome Failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/dwg_dxf/drawing_readers.h"

namespace korvaine::document {

ImportedContent convert_dxf_drawing(const std::filesystem::path& path,
                                    const DxfDrawingData& drawing,
                                    std::optional<std::span<const std::uint8_t>> dxf_text,
                                    const DwgDocumentData* dwg_document, bool drawing_only);

}  // namespace korvaine::document
