// The DXF conversion driver: turns a DXF drawing into drawing items and the display unit (the
// walk, its context and helpers are in dxf_conversion_internal.h). One call per drawing, on the
// calling thread; the drawing is only read.
//
// TEXT and MTEXT become filled glyph outlines; the fonts are searched at the first text entity,
// so drawings without text pay nothing. Every drawing's 3D content is gathered too (dxf_scene.h):
// a drawing with real 3D content becomes a scene of segments and loose triangles (material
// textures loaded from the drawing's folder) and no items, unless `drawing_only` asks for 2D;
// then its triangles are added as plan-view outlines. The DWG document of the DWG route comes
// in through the options; the DWG-only content drawn from it is not part of this build yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/document.h"
#include "formats/dxf/dxf_document.h"

namespace korvaine::dwg {
struct DwgDocument;
}

namespace korvaine::document {

// Block expansion is bounded: the walk counts the top-level entities and, before expanding an
// INSERT or a dimension block, its cells × block entities; a total above this ends the import.
inline constexpr std::uint64_t dxf_expansion_limit = 16'000'000;
// The same expansion in bytes of drawing items: an estimate of what each expanded entity
// creates (its item and its points), summed before the cells of a block are expanded.
inline constexpr std::uint64_t dxf_expansion_byte_limit = 2ull << 30;

// One drawing's 3D scene: each loose triangle is a record with its own material (over 800
// bytes), so the content is bounded before it is stored.
inline constexpr std::uint64_t dxf_scene_triangle_limit = 8'000'000;
inline constexpr std::uint64_t dxf_scene_segment_limit = 32'000'000;

struct DxfConversionOptions {
  std::uint64_t expansion_limit = dxf_expansion_limit;
  std::uint64_t expansion_byte_limit = dxf_expansion_byte_limit;
  std::uint64_t scene_triangle_limit = dxf_scene_triangle_limit;
  std::uint64_t scene_segment_limit = dxf_scene_segment_limit;
  // Font folders in place of the system's (each searched with its sub-folders).
  std::optional<std::vector<std::filesystem::path>> font_roots;
  // The DWG document a drawing was written from (the DWG route), for the content that DXF does
  // not carry; it must outlive the call. Null for DXF files.
  const dwg::DwgDocument* dwg_document = nullptr;
};

// `dxf_text` is the text or binary DXF the drawing was read from; the mesh scans read it (without
// it, MESH entities and the large-polyface scan are left out).
ImportedContent convert_dxf_drawing(const std::filesystem::path& path, const dxf::Drawing& drawing,
                                    std::optional<std::span<const std::uint8_t>> dxf_text, bool drawing_only,
                                    const DxfConversionOptions& options = {});

}  // namespace korvaine::document
