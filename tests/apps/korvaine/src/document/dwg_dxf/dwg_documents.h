// Hand-built DWG documents for the tests of the DWG route: the tables a drawing needs (layers
// "0" and "Walls", linetypes, the STANDARD style, model and paper space) and a builder that adds
// entities by handle into a space or block. Plain data, as the DWG reader gives it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "formats/dwg/dwg_document.h"

namespace korvaine::document::test {

inline constexpr std::uint64_t layer_zero_handle = 0x10;
inline constexpr std::uint64_t walls_handle = 0x11;
inline constexpr std::uint64_t continuous_handle = 0x14;
inline constexpr std::uint64_t dashed_handle = 0x15;
inline constexpr std::uint64_t model_space_handle = 0x1F;
inline constexpr std::uint64_t paper_space_handle = 0x20;
inline constexpr std::uint64_t door_block_handle = 0x21;
inline constexpr std::uint64_t material_handle = 0x30;

class DwgBuilder {
 public:
  explicit DwgBuilder(std::string walls_name = "Walls") {
    doc.version = dwg::DwgVersion::AC1032;
    doc.header.code_page = "ANSI_1252";
    doc.header.insertion_units = 4;
    doc.header.linetype_scale = 2.5;
    doc.header.stylesheet = "monochrome.ctb";
    doc.header.model_space = model_space_handle;
    doc.header.paper_space = paper_space_handle;
    dwg::DwgLayer zero{.handle = layer_zero_handle, .name = "0"};
    zero.colour = {.method = dwg::DwgColour::Method::indexed, .index = 7};
    zero.linetype_name = "CONTINUOUS";
    dwg::DwgLayer walls{.handle = walls_handle, .name = std::move(walls_name)};
    walls.colour = {.method = dwg::DwgColour::Method::indexed, .index = 3};
    walls.linetype = dashed_handle;
    walls.linetype_name = "DASHED";
    walls.material = material_handle;
    doc.layers = {zero, walls};
    doc.linetypes = {{.handle = continuous_handle, .name = "CONTINUOUS", .description = "Solid line"},
                     {.handle = dashed_handle, .name = "DASHED", .description = "__ __", .pattern_length = 0.75,
                      .elements = {{.length = 0.5}, {.length = -0.25}}}};
    doc.text_styles = {{.handle = 0x16, .name = "STANDARD", .font_file = "txt"}};
    doc.block_records = {{.handle = model_space_handle, .name = "*Model_Space"},
                         {.handle = paper_space_handle, .name = "*Paper_Space"},
                         {.handle = door_block_handle, .name = "Door", .base_point = {1, 2, 0}}};
    dwg::DwgMaterial material{.handle = material_handle, .name = "Brick"};
    material.diffuse_colour_method = 1;
    material.diffuse_colour_value = static_cast<std::int32_t>(0xC2804020u);
    material.has_diffuse_colour_value = true;
    material.opacity = 0.5;
    doc.materials = {material};
  }

  // Adds an entity on layer "Walls" to the block record `owner`; returns it for more fields.
  dwg::DwgObject& add(std::uint64_t handle, std::uint16_t type, std::string type_name, dxf::EntityData data,
                      std::uint64_t owner = model_space_handle) {
    dwg::DwgObject o;
    o.handle = handle;
    o.type = type;
    o.type_name = std::move(type_name);
    o.is_entity = true;
    o.owner = owner;
    o.entity.layer = walls_handle;
    o.entity.entity_mode = owner == paper_space_handle ? 1 : owner == model_space_handle ? 2 : 0;
    o.data = std::move(data);
    o.kind_decoded = true;
    for (auto& r : doc.block_records) {
      if (r.handle == owner) r.entities.push_back(handle);
    }
    auto at = std::lower_bound(doc.objects.begin(), doc.objects.end(), handle,
                               [](const dwg::DwgObject& x, std::uint64_t h) { return x.handle < h; });
    return *doc.objects.insert(at, std::move(o));
  }

  dwg::DwgObject& object(std::uint64_t handle) {
    return const_cast<dwg::DwgObject&>(*doc.find_object(handle));
  }

  dwg::DwgDocument doc;
};

}  // namespace korvaine::document::test
