// DXF colours: the colour-index palette, the monochrome plot-style test and the resolution of
// an entity's colour and effective layer (true colour, ByBlock, index, ByLayer). Colours are
// opaque colour words (RGBA, red in the lowest byte). Pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/dxf/dxf_document.h"

namespace korvaine::document {

// The colour of a colour index (0..255).
std::uint32_t aci_colour(std::uint8_t index);

// True when the last part of `stylesheet` (split at "/" and "\") is "monochrome.ctb", ignoring
// ASCII case.
bool is_monochrome_stylesheet(std::string_view stylesheet);

// The layer colour of every layer name of a drawing, by `NameId`: names are matched to LAYER
// entries ignoring ASCII case (a later entry of an equal name replaces an earlier one). A
// layer with a colour number outside 1..255, and every layer when `monochrome`, gets index 7;
// a name without an entry gets (220, 220, 220). A name has a colour when some entry of its name
// is not layer "0" (exactly) with colour number 7.
struct LayerColours {
  std::vector<std::uint32_t> colour;
  std::vector<std::uint8_t> has_colour;
};
LayerColours build_layer_colours(const dxf::Drawing& drawing, bool monochrome);

// The colour and effective layer of one entity. `layer` is the entity's own layer name or the
// inherited one.
struct ResolvedColour {
  std::uint32_t colour = 0;
  dxf::NameId layer = dxf::layer_zero;
  bool explicit_colour = false;  // a set true colour or an index; the 3D side reads it
};

struct ColourTables {
  const LayerColours* layers = nullptr;  // null: every layer is missing
  bool monochrome = false;
};

// (220, 220, 220) when the layer is missing.
std::uint32_t layer_colour(const ColourTables& tables, dxf::NameId layer);
bool layer_has_colour(const ColourTables& tables, dxf::NameId layer);

// `inherited_colour` and `inherited_layer` are null at the top level.
ResolvedColour resolve_entity_colour(const ColourTables& tables, const dxf::Entity& entity,
                                     const std::uint32_t* inherited_colour, bool inherited_explicit,
                                     const dxf::NameId* inherited_layer);

}  // namespace korvaine::document
