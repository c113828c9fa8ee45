/*
 * Fills the conversion context with what the DWG document knows: layer colours, the choice between
 * model and paper space, and content filed by lowercased block name. apply_dwg_additions runs the
 * steps, which read the document and write to the shared context. Order matters: the monochrome
 * flag is set before colours are computed, colours are in place before the framed sheet looks them
 * up, and frame lines are filed before raster images so that the images come after them in the
 * list. The viewport choice works on plain ViewportEntity values that an adapter fills from DWG
 * objects.
 */
#include "apps/korvaine/src/document/dwg_dxf/dwg_additions.h"

#include <bit>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/dwg_entities/ole/ole_pictures.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;

constexpr std::uint32_t unset_layer_colour = zm::rgba_word(235, 235, 235, 255);
constexpr std::uint32_t viewport_off = 0x20000;

// Null when the object's detail is of another type, so callers use it as type test and access in
// one.
template <class Detail>
const Detail* detail_of(const dwg::DwgObject& object) {
  const auto* boxed = std::get_if<dxf::Boxed<Detail>>(&object.detail);
  return boxed ? boxed->get() : nullptr;
}

// A handle that resolves to no layer falls back to "0", so callers have a name to file or look up
// in either case.
std::string layer_name_of(const dwg::DwgDocument& document, const dwg::DwgObject& object) {
  const dwg::DwgLayer* layer = document.find_layer(object.entity.layer);
  return layer ? layer->name : std::string("0");
}

// The entities of a block record, in drawing order.
template <class Visit>
void for_each_entity(const dwg::DwgDocument& document, const dwg::DwgBlockRecord& record, Visit&& visit) {
  for (std::uint64_t handle : record.entities) {
    if (const dwg::DwgObject* object = document.find_object(handle)) visit(*object);
  }
}

const dwg::DwgBlockRecord* block_named(const dwg::DwgDocument& document, std::string_view lowercase_name) {
  const dwg::DwgBlockRecord* found = nullptr;
  // The scan runs to the end, so the last of several matching records wins. Record names are
  // lowercased here but the argument is not, so it must come in lowercase.
  for (const dwg::DwgBlockRecord& record : document.block_records) {
    if (base::ascii_lowercase(record.name) == lowercase_name) found = &record;
  }
  return found;
}

// Turns a double into an integer that sorts in IEEE total order. For negative values the 63 bits
// below the sign are flipped, since a larger magnitude must give a smaller key: -0.0 becomes -1
// and +0.0 stays 0, so -0.0 sorts first. NaN gets a fixed place too, where a plain >= would be
// false for it.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::int64_t{0x7FFFFFFFFFFFFFFF} : bits;
}

void apply_layers(const dwg::DwgDocument& document, DxfConversionContext& context) {
  // Every DXF layer name id by its key, so that a DWG layer replaces each spelling of its name.
  const dxf::NameTable& names = context.drawing->layer_names;
  std::unordered_map<std::string, std::vector<dxf::NameId>> ids_by_key;
  for (dxf::NameId id = 0; id < names.size(); ++id) ids_by_key[std::string(names.key(id))].push_back(id);
  LayerColours& colours = context.layer_colours;
  for (const dwg::DwgLayer& layer : document.layers) {
    const std::string key = base::ascii_lowercase(layer.name);
    // Layer "0" with index 7 still gets its colour stored below, but is flagged as having none; a
    // true colour or another index on "0" is flagged as coloured.
    const bool uncoloured = key == "0" && layer.colour.method == dwg::DwgColour::Method::indexed && layer.colour.index == 7;
    const std::uint32_t colour = dwg_layer_colour(layer.colour, context.monochrome);
    auto it = ids_by_key.find(key);
    if (it != ids_by_key.end()) {
      for (dxf::NameId id : it->second) {
        if (id < colours.colour.size()) colours.colour[id] = colour;
        if (id < colours.has_colour.size()) colours.has_colour[id] = uncoloured ? 0 : 1;
      }
    }
  }
  // The colours by name that the DWG-only content looks up.
  for (dxf::NameId id = 0; id < names.size() && id < colours.colour.size(); ++id) {
    // Names matched by a DWG layer already carry its colour here; the others bring the colour they
    // had before.
    context.dwg_layer_colours[std::string(names.key(id))] = colours.colour[id];
  }
  // Runs last so that the DWG layer table has the final say and layers absent from the DXF names
  // are added; among names equal in lowercase the last layer wins.
  for (const dwg::DwgLayer& layer : document.layers) {
    context.dwg_layer_colours[base::ascii_lowercase(layer.name)] = dwg_layer_colour(layer.colour, context.monochrome);
  }
}

// The model-space lines of the scanned-sheet layout, when model space is nothing but a frame
// of 4 to 16 flat axis-parallel lines and paper space shows an IMAGE.
std::optional<std::vector<const dwg::DwgObject*>> framed_sheet_lines(const dwg::DwgDocument& document,
                                                                     const dwg::DwgBlockRecord& model,
                                                                     const dwg::DwgBlockRecord& paper) {
  std::vector<const dwg::DwgObject*> lines;
  bool ok = true;
  for_each_entity(document, model, [&](const dwg::DwgObject& o) {
    // Once `ok` is false the remaining visits do nothing. Hidden entities are passed over, so they
    // neither spoil the frame nor count towards it.
    if (!ok || o.entity.invisible) return;
    const auto* line = std::get_if<dxf::Line>(&o.data);
    if (o.type_name != "LINE" || !line) {
      ok = false;
      return;
    }
    const bool flat = std::fabs(line->start.z - line->end.z) <= 1e-8;
    const bool axis_parallel =
        std::fabs(line->start.x - line->end.x) <= 1e-8 || std::fabs(line->start.y - line->end.y) <= 1e-8;
    // Checked before the line is added, so 16 lines are accepted and a seventeenth rejects the
    // whole sheet.
    if (!flat || !axis_parallel || lines.size() == 16) {
      ok = false;
      return;
    }
    lines.push_back(&o);
  });
  if (!ok || lines.size() < 4) return std::nullopt;

  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  for (const dwg::DwgObject* o : lines) {
    const auto& l = std::get<dxf::Line>(o->data);
    for (const dxf::Vec3& p : {l.start, l.end}) {
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
  }
  auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-6; };
  // Each side of the bounding box needs one line that spans it in full. In a box from (0, 0) to
  // (420, 297), a line from (0, 0) to (420, 0) is the bottom; two halves meeting at x = 210 would
  // not count. Extra lines inside the box do no harm.
  bool bottom = false, top = false, left = false, right = false;
  for (const dwg::DwgObject* o : lines) {
    const auto& l = std::get<dxf::Line>(o->data);
    const bool full_width = near(std::min(l.start.x, l.end.x), min_x) && near(std::max(l.start.x, l.end.x), max_x);
    const bool full_height = near(std::min(l.start.y, l.end.y), min_y) && near(std::max(l.start.y, l.end.y), max_y);
    bottom = bottom || (full_width && near(l.start.y, min_y) && near(l.end.y, min_y));
    top = top || (full_width && near(l.start.y, max_y) && near(l.end.y, max_y));
    left = left || (full_height && near(l.start.x, min_x) && near(l.end.x, min_x));
    right = right || (full_height && near(l.start.x, max_x) && near(l.end.x, max_x));
  }
  if (!(bottom && top && left && right)) return std::nullopt;

  bool image = false;
  for_each_entity(document, paper, [&](const dwg::DwgObject& o) {
    image = image || (o.type_name == "IMAGE" && !o.entity.invisible);
  });
  if (!image) return std::nullopt;
  return lines;
}

void apply_framed_sheet(const dwg::DwgDocument& document, DxfConversionContext& context) {
  const dwg::DwgBlockRecord* model = block_named(document, "*model_space");
  const dwg::DwgBlockRecord* paper = block_named(document, "*paper_space");
  if (!model || !paper) return;
  auto lines = framed_sheet_lines(document, *model, *paper);
  if (!lines) return;
  // Set before the viewport is looked for, so paper space stays chosen even when no plan viewport
  // exists; the frame lines are then left out.
  context.use_paper_space = true;

  std::vector<ViewportEntity> entities;
  std::vector<const dwg::DwgViewport*> viewports;
  for_each_entity(document, *paper, [&](const dwg::DwgObject& o) {
    // Both lists grow by one for each visited entity, non-viewports included, so the chosen index
    // is valid in both.
    entities.push_back(viewport_entity(o));
    viewports.push_back(detail_of<dwg::DwgViewport>(o));
  });
  const auto chosen = find_viewport_entity(entities);
  if (!chosen) return;
  // Neither the pointer nor the divisor below needs a test: a chosen entry has a DwgViewport
  // detail and a view height above zero.
  const dwg::DwgViewport& v = *viewports[*chosen];
  const double s = v.height / v.view_height;
  // Takes the point relative to the view, scales it and places it around the viewport centre. With
  // height 200, view height 100, target x 0, view centre x 50 and centre x 100, s is 2: x = 50
  // lands on 100 and x = 100 on 200.
  auto map = [&](const dxf::Vec3& p) {
    return zm::Point{v.centre.x + s * (p.x - v.view_target.x - v.view_centre.x),
                     v.centre.y + s * (p.y - v.view_target.y - v.view_centre.y)};
  };
  auto& items = context.dwg_tables.dwg_block_items["*paper_space"];
  for (const dwg::DwgObject* o : *lines) {
    const auto& l = std::get<dxf::Line>(o->data);
    const std::string layer = layer_name_of(document, *o);
    auto colour = context.dwg_layer_colours.find(base::ascii_lowercase(layer));
    zm::PaintStyle style;
    style.stroke = zm::Paint{zm::SolidPaint{colour != context.dwg_layer_colours.end()
                                                ? colour->second
                                                : zm::rgba_word(220, 220, 220, 255)}};
    items.push_back(zm::new_drawing_item(layer, {zm::Line{map(l.start), map(l.end)}}, style));
  }
}

// Files the hatches, multileaders and OLE frames of every block for the DWG-only drawing.
// Every hatch is filed, visible or not; a visible hatch, multileader or OLE frame in model space
// keeps the drawing in model space.
void file_dwg_only_entities(const dwg::DwgDocument& document, DxfConversionContext& context) {
  DwgBlockTables& tables = context.dwg_tables;
  for (const dwg::DwgBlockRecord& record : document.block_records) {
    const std::string block = base::ascii_lowercase(record.name);
    const bool model_space = block == "*model_space";
    for_each_entity(document, record, [&](const dwg::DwgObject& o) {
      const bool visible = !o.entity.invisible;
      if (const auto* hatch = detail_of<dwg::DwgHatch>(o)) {
        if (model_space && visible) context.use_paper_space = false;
        tables.dwg_block_hatches[block].push_back(
            {hatch, layer_name_of(document, o), o.entity.invisible, o.entity.colour});
      } else if (const auto* leader = detail_of<dwg::DwgMultiLeader>(o)) {
        // Hidden leaders are dropped here, which is why the entry's flag can be a plain false.
        if (!visible) return;
        if (model_space) context.use_paper_space = false;
        tables.dwg_block_leaders[block].push_back({leader, layer_name_of(document, o), false, o.entity.colour});
      } else if (const auto* frame = detail_of<dwg::DwgOleFrame>(o)) {
        if (!visible) return;
        // Comes before decoding, so a visible frame in model space counts even when its picture
        // cannot be decoded or placed.
        if (model_space) context.use_paper_space = false;
        auto picture = decode_ole_presentation(frame->presentation);
        auto placement = picture ? ole_frame_placement(*frame, layer_name_of(document, o)) : std::nullopt;
        if (!placement) return;
        std::vector<zm::DrawingItem> items = picture_rectangle_items(*picture, *placement);
        // Indexing the table creates an entry, so leaving first keeps blocks without picture items
        // out of it.
        if (items.empty()) return;
        auto& list = tables.dwg_block_items[block];
        for (zm::DrawingItem& item : items) list.push_back(std::move(item));
      }
    });
  }
}

// Files the raster images of every block, after the framed sheet's lines.
void file_raster_images(const dwg::DwgDocument& document, const std::filesystem::path& drawing_path,
                        DxfConversionContext& context) {
  DwgBlockTables& tables = context.dwg_tables;
  for (const dwg::DwgBlockRecord& record : document.block_records) {
    const std::string block = base::ascii_lowercase(record.name);
    for_each_entity(document, record, [&](const dwg::DwgObject& o) {
      const auto* image = detail_of<dwg::DwgImage>(o);
      if (!image) return;
      std::vector<zm::DrawingItem> items = raster_image_items(raster_image_entity(document, o, *image), drawing_path);
      if (items.empty()) return;
      auto& list = tables.dwg_block_items[block];
      for (zm::DrawingItem& item : items) list.push_back(std::move(item));
    });
  }
}

}  // namespace

std::uint32_t dwg_layer_colour(const dwg::DwgColour& colour, bool monochrome) {
  if (colour.method == dwg::DwgColour::Method::true_colour) {
    return zm::rgba_word(colour.red, colour.green, colour.blue, 255);
  }
  // The range test also makes the narrowing to 8 bits lossless; 0 and 256 fall through to the
  // unset colour. With monochrome set, index 30 is looked up as 7, while a true colour is returned
  // above whatever the setting.
  if (colour.method == dwg::DwgColour::Method::indexed && colour.index >= 1 && colour.index <= 255) {
    return aci_colour(monochrome ? 7 : static_cast<std::uint8_t>(colour.index));
  }
  return unset_layer_colour;
}

void apply_dwg_additions(const dwg::DwgDocument& document, const std::filesystem::path& drawing_path,
                         DxfConversionContext& context) {
  // The header's plot style sheet decides whether the layer colours below print in black.
  context.monochrome = is_monochrome_stylesheet(document.header.stylesheet);
  apply_layers(document, context);
  file_dwg_only_entities(document, context);
  apply_framed_sheet(document, context);
  file_raster_images(document, drawing_path, context);
}

bool is_plan_viewport(const ViewportEntity& e) {
  return e.is_viewport && e.on && !e.perspective && std::fabs(e.view_direction[0]) < 1e-8 &&
         std::fabs(e.view_direction[1]) < 1e-8 && e.view_direction[2] > 0 && std::fabs(e.twist) < 1e-8 &&
         e.view_height > 0;
}

std::optional<std::size_t> next_viewport_entity(std::span<const ViewportEntity> entities) {
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (is_plan_viewport(entities[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_viewport_entity(std::span<const ViewportEntity> entities,
                                                std::optional<std::size_t> best) {
  // A starting index beyond the list is dropped. One inside it is kept, without the plan test,
  // until a plan viewport at least as tall replaces it.
  if (best && *best >= entities.size()) best.reset();
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (!is_plan_viewport(entities[i])) continue;
    // The >= lets the later entry win a tie: paper heights 100, 200, 200 give index 2.
    if (!best || total_order_key(entities[i].paper_height) >= total_order_key(entities[*best].paper_height)) {
      best = i;
    }
  }
  return best;
}

ViewportEntity viewport_entity(const dwg::DwgObject& object) {
  ViewportEntity e;
  const auto* v = detail_of<dwg::DwgViewport>(object);
  // Other entities give the default value, so a caller can keep one entry per entity and match
  // positions.
  if (!v || object.type_name != "VIEWPORT") return e;
  e.is_viewport = true;
  // Hiding the entity switches the viewport off as well, whatever its flags say.
  e.on = !object.entity.invisible && (v->status_flags & viewport_off) == 0;
  e.perspective = (v->status_flags & 1) != 0;
  e.view_direction = {v->view_direction.x, v->view_direction.y, v->view_direction.z};
  e.twist = v->twist;
  e.view_height = v->view_height;
  e.paper_height = v->height;
  return e;
}

RasterImageEntity raster_image_entity(const dwg::DwgDocument& document, const dwg::DwgObject& object,
                                      const dwg::DwgImage& image) {
  RasterImageEntity e;
  e.layer = layer_name_of(document, object);
  e.invisible = object.entity.invisible;
  e.display_flags = image.display_flags;
  e.clipping = image.clipping;
  e.file_name = image.file_name;
  if (const dwg::DwgImageDef* def = dwg::DwgDocument::find_in(document.image_defs, image.image_def)) {
    // The definition's name is listed only when it differs from the image's own; an unresolved
    // definition leaves the list empty.
    if (def->file_name != image.file_name) e.definition_file_names.push_back(def->file_name);
  }
  e.insertion = {image.insertion.x, image.insertion.y};
  e.u_vector = {image.u_vector.x, image.u_vector.y};
  e.v_vector = {image.v_vector.x, image.v_vector.y};
  e.size_px = {image.size_pixels.x, image.size_pixels.y};
  return e;
}

}  // namespace korvaine::document
