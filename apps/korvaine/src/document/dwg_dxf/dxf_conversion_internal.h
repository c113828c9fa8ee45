// The DXF conversion's own interface, shared by its sources and its tests: the conversion
// context of lookup tables built once per drawing, the state of one recursive entity walk
// through blocks, arrays and dimension blocks, and the helpers of the driver's steps. One
// context and one walk per conversion, on the calling thread; the drawing is only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/dwg_dxf/dxf_colours.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_ocs.h"
#include "apps/korvaine/src/document/dwg_entities/dwg_entities.h"
#include "apps/korvaine/src/document/dxf_linetype/dxf_linetype.h"
#include "apps/korvaine/src/document/dxf_text/font_faces.h"
#include "apps/korvaine/src/document/dxf_text/text_fonts.h"
#include "formats/dxf/dxf_document.h"

namespace korvaine::document {

// The tables are indexed by the drawing's name ids.
struct DxfConversionContext {
  LinetypeIndex line_types;
  const dxf::Drawing* drawing = nullptr;
  std::vector<const dxf::Block*> blocks;  // by block name; see build_block_index
  LayerColours layer_colours;
  std::unordered_map<std::uint64_t, const dxf::Material*> objects_by_handle;
  bool monochrome = false;
  bool use_paper_space = false;
  bool drawing_only = false;
  // The DWG-only content by block (dwg_additions.h); empty for DXF files.
  DwgBlockTables dwg_tables;
  // Layer colours by lowercased name, for the DWG-only content.
  std::unordered_map<std::string, std::uint32_t> dwg_layer_colours;

  ColourTables colour_tables() const { return {&layer_colours, monochrome}; }
  DwgEntityContext dwg_entity_context() const { return {&dwg_tables, monochrome, &aci_colour, &dwg_layer_colours}; }
  std::string_view layer_name(dxf::NameId layer) const { return drawing->layer_names.name(layer); }
};

// By block name id, the block of that name ignoring ASCII case (a later block of an equal
// name replaces an earlier), or null.
std::vector<const dxf::Block*> build_block_index(const dxf::Drawing& drawing);

// Builds every table of the context from the drawing (steps of the driver before the walk).
DxfConversionContext build_conversion_context(const dxf::Drawing& drawing, bool drawing_only);

// The fonts and open faces of a drawing's text, made at its first TEXT or MTEXT entity.
struct DxfTextFonts {
  FontFaces faces;
  TextFonts fonts;
};

// What the drawing's text asks of the fonts: its MTEXT families and its text styles (whose
// names and files refer to the drawing).
TextFontRequest text_font_request(const dxf::Drawing& drawing);

// The mutable state of one walk: the output list, the expansion count and the text fonts.
struct DxfWalk {
  std::vector<geometry2d::DrawingItem> items;
  std::uint64_t expanded = 0;
  std::uint64_t limit = dxf_expansion_limit;
  std::uint64_t expanded_bytes = 0;
  std::uint64_t byte_limit = dxf_expansion_byte_limit;
  std::unordered_map<const dxf::Block*, std::uint64_t> block_bytes;  // memo of the estimate
  bool over_limit = false;
  bool over_byte_limit = false;
  // With `batch`, the walk gives the result of `batch_drawing_items` on the list it would
  // have made: items are counted as made, and once more than 4,096 exist the items of every
  // finished top-level entity are merged into the list at once, so a large drawing never
  // holds all its single-geometry items. The merge walk is greedy from the front, which is
  // why merging each finished part equals merging the whole list at the end.
  bool batch = false;
  std::size_t made_items = 0;
  bool merging = false;
  std::size_t merged = 0;  // while merging: the items at the front that are merged and final
  std::vector<double> dash_pattern;  // scratch of the linetype step
  std::vector<geometry2d::Line> dash_lines;  // scratch of the linetype step
  // The folders the fonts are searched below; null: the system's font folders.
  const std::vector<std::filesystem::path>* font_roots = nullptr;
  std::unique_ptr<DxfTextFonts> text;
};

struct Inherited {
  const std::uint32_t* colour = nullptr;
  const dxf::NameId* layer = nullptr;
};

// Appends the items of `entities` (depth 0 = the drawing's own entities).
void convert_dxf_entities(const DxfConversionContext& context, const std::vector<dxf::Entity>& entities,
                          const DrawingTransform& transform, int depth, Inherited inherited, DxfWalk& walk);

// Merges runs of small hairline stroke items when the list holds more than 4,096 items.
void batch_drawing_items(std::vector<geometry2d::DrawingItem>& items);

// The display unit name of $INSUNITS; empty for 0 and for values outside 0..24.
std::string_view insunits_label(std::int32_t insunits);

// True when the entity kind counts for the space selection.
bool is_drawable_kind(dxf::EntityKind kind);

}  // namespace korvaine::document
