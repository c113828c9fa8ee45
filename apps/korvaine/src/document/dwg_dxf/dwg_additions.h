// The DWG additions of the DXF conversion: what a drawing read from a DWG file takes from the
// DWG document itself rather than from the DXF written from it. The plot style and the layer
// colours come from the DWG header and layer table; visible hatches, multileaders and OLE frames
// in model space force model space; each block record's hatches, multileaders and ready picture
// items (OLE pictures, raster images) are filed under its lowercased name for
// `convert_dwg_entity`; and a model space that is only a frame of lines around a sheet placed
// as an IMAGE on paper is drawn into paper space through the paper-space viewport.
//
// Runs once per conversion on the converting thread; the DWG document must outlive the
// context. Nothing here fails: content that does not decode or is missing adds nothing.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion_internal.h"
#include "apps/korvaine/src/document/raster_images/raster_images.h"
#include "formats/dwg/dwg_document.h"

namespace korvaine::document {

// Fills the DWG side of `context` (built from the DXF drawing written from `document`);
// `drawing_path` locates the picture files of IMAGE entities.
void apply_dwg_additions(const dwg::DwgDocument& document, const std::filesystem::path& drawing_path,
                         DxfConversionContext& context);

// The colour a DWG layer gives its entities: a true colour as is, an index through the palette
// (index 7 when monochrome), anything else (235, 235, 235).
std::uint32_t dwg_layer_colour(const dwg::DwgColour& colour, bool monochrome);

// ---- adapters and the viewport choice ----

// One entity of a DWG block as the viewport choice reads it.
struct ViewportEntity {
  bool is_viewport = false;
  bool on = false;
  bool perspective = false;  // status flag 1 of group 90
  std::array<double, 3> view_direction{0, 0, 1};
  double twist = 0.0;
  double view_height = 0.0;
  double paper_height = 0.0;
};
// A viewport that is on, not in perspective, looks straight down (|x|, |y| of the view
// direction and |twist| below 1e-8, z > 0) and has a positive view height.
bool is_plan_viewport(const ViewportEntity& entity);
// The first plan viewport of the list.
std::optional<std::size_t> next_viewport_entity(std::span<const ViewportEntity> entities);
// Among `best` (an index into the list, when given) and the plan viewports of the list, the one
// of greatest paper height (IEEE total order; the later one on ties).
std::optional<std::size_t> find_viewport_entity(std::span<const ViewportEntity> entities,
                                                std::optional<std::size_t> best = std::nullopt);

// The viewport values of a DWG entity (is_viewport false for other entities); a viewport is on
// unless its status flags turn it off (0x20000).
ViewportEntity viewport_entity(const dwg::DwgObject& object);

// The IMAGE values of a DWG entity, its image definition's file name included.
RasterImageEntity raster_image_entity(const dwg::DwgDocument& document, const dwg::DwgObject& object,
                                      const dwg::DwgImage& image);

}  // namespace korvaine::document
