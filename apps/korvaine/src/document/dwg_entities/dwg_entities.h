// The DWG-only content of a drawing, drawn per block: what the DXF form of a DWG drawing cannot
// carry (hatches, multileaders, ready picture items) is collected per block record into
// `DwgBlockTables`, and `convert_dwg_entity` draws one block's entries at one placement: once
// for the chosen space, and once for every block reference cell and dimension block. Hatches
// become filled boundary paths (solid, with a gradient where one is set) or pattern line
// strokes; multileaders their leader lines and arrowheads (not their text or block content);
// picture items are copied with their rectangles placed. Pure over the caller's tables; any
// thread. Never fails: missing entries and degenerate content add fewer items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/dwg_entities/hatch_gradient.h"
#include "formats/dwg/dwg_document.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {

// One DWG entity of a table with the common data its drawing reads; the entity data stays in
// the DWG document, which outlives the tables.
template <class Detail>
struct DwgTableEntity {
  const Detail* detail = nullptr;
  std::string layer;  // the entity's layer name as stored
  bool invisible = false;
  dwg::DwgColour colour;
};
using DwgHatchEntity = DwgTableEntity<dwg::DwgHatch>;
using DwgLeaderEntity = DwgTableEntity<dwg::DwgMultiLeader>;

// Keyed by block record name in ASCII lower case ("*model_space", "*paper_space", "door").
struct DwgBlockTables {
  std::unordered_map<std::string, std::vector<DwgHatchEntity>> dwg_block_hatches;  // visible or not
  std::unordered_map<std::string, std::vector<DwgLeaderEntity>> dwg_block_leaders;  // visible ones
  std::unordered_map<std::string, std::vector<geometry2d::DrawingItem>> dwg_block_items;
  bool empty() const { return dwg_block_hatches.empty() && dwg_block_leaders.empty() && dwg_block_items.empty(); }
};

// What the drawing of one entry needs besides the tables.
struct DwgEntityContext {
  const DwgBlockTables* tables = nullptr;
  bool monochrome = false;
  AciColourFunction aci_colour = nullptr;
  // Layer colours by ASCII-lowercased layer name; a layer not listed is (220, 220, 220).
  const std::unordered_map<std::string, std::uint32_t>* layer_colours = nullptr;
};

// The block-expansion count that every drawn entry and every pattern line adds to; once it
// passes `limit`, `over_limit` is set and nothing more is drawn.
struct DwgExpansionCount {
  std::uint64_t* expanded = nullptr;
  std::uint64_t limit = 0;
  bool* over_limit = nullptr;
  bool admit(std::uint64_t count) {
    *expanded += count;
    if (*expanded > limit) *over_limit = true;
    return !*over_limit;
  }
};

// The colour of a colour value: by block → the inherited colour or (235, 235, 235); an index →
// its palette colour (index 7 when monochrome); a true colour as is; otherwise the colour of
// `layer`.
std::uint32_t dwg_colour(const DwgEntityContext& context, const dwg::DwgColour& colour,
                         const std::uint32_t* inherited_colour, std::string_view layer);

// Appends the items of `block` (lower case) under `transform`: its hatches, then its picture
// items, then its multileaders. `inherited_layer` replaces the layer "0" of the entries.
void convert_dwg_entity(const DwgEntityContext& context, std::string_view block, const geometry2d::Affine& transform,
                        const std::uint32_t* inherited_colour, std::optional<std::string_view> inherited_layer,
                        std::vector<geometry2d::DrawingItem>& out, DwgExpansionCount& count);

}  // namespace korvaine::document
