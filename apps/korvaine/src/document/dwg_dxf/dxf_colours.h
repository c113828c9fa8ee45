// DXF colours: the colour-index palette, the monochrome plot-style test and the resolution of
// an entity's colour and effective layer (true colour, ByBlock, index, ByLayer). Colours are
// opaque colour words (RGBA, red in the lowest byte). Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/dxf/dxf_document.h"

namespace korvaine::document {

// The colour of a colour index (0..255).
std::uint32_t aci_colour(std::uint8_t index);

// True when the last part of `stylesheet` (split at "/" and "\") is "monochrome.ctb", ignoring
// ASCII case.
bool is_monochrome_stylesheet(std::string_view stylesheet);

// Lower-cased layer name → layer colour; layers with a colour number outside 1..255, and every
// layer when `monochrome`, get index 7.
std::unordered_map<std::string, std::uint32_t> build_layer_colours(const std::vector<dxf::Layer>& layers,
                                                                   bool monochrome);

// The colour and effective layer of one entity. `layer` views the entity's own layer name or
// the inherited one, so it is valid while the drawing and the inherited name are.
struct ResolvedColour {
  std::uint32_t colour = 0;
  std::string_view layer;
  bool explicit_colour = false;  // a set true colour or an index; the 3D side reads it
};

struct ColourTables;

// The layer lookups of the last few layer names, as written (before lower-casing): entities
// mostly repeat a handful of layers, and every lookup otherwise lower-cases and hashes. Only
// for one set of tables; single-thread.
class LayerColourCache {
 public:
  struct Entry {
    std::string layer;
    std::uint32_t colour = 0;
    bool has_colour = false;
  };
  const Entry& lookup(const ColourTables& tables, std::string_view layer);

 private:
  std::array<Entry, 4> entries_;
  std::size_t used_ = 0;
  std::size_t next_ = 0;
};

struct ColourTables {
  const std::unordered_map<std::string, std::uint32_t>* layer_colours = nullptr;
  const std::unordered_set<std::string>* coloured_layers = nullptr;
  bool monochrome = false;
  LayerColourCache* cache = nullptr;  // optional; gives the same answers faster
};

// (220, 220, 220) when the layer is missing or the table is empty.
std::uint32_t layer_colour(const ColourTables& tables, std::string_view layer);
bool layer_has_colour(const ColourTables& tables, std::string_view layer);

// `inherited_colour` and `inherited_layer` are null at the top level.
ResolvedColour resolve_entity_colour(const ColourTables& tables, const dxf::Entity& entity,
                                     const std::uint32_t* inherited_colour, bool inherited_explicit,
                                     const std::string_view* inherited_layer);

}  // namespace korvaine::document
