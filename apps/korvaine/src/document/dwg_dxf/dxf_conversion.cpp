#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion_internal.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "apps/korvaine/src/document/dwg_dxf/dwg_additions.h"
#include "apps/korvaine/src/document/dwg_dxf/dwg_to_dxf.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_3d.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_scene.h"
#include "apps/korvaine/src/document/dxf_text/mtext/mtext.h"
#include "apps/korvaine/src/document/materials/material_textures.h"
#include "apps/korvaine/src/document/dxf_text/text_layout.h"
#include "libs/base/huge_pages.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

constexpr std::size_t batch_threshold = 4096;
constexpr std::size_t batch_geometry_limit = 1024;

namespace zm = geometry2d;
using zm::Point;

constexpr double epsilon = 2.220446049250313e-16;  // 2^-52
constexpr double two_pi = 6.283185307179586;
constexpr double full_turn = 6.283185307079586;  // 2π − 1e-10
constexpr double degree = 0.017453292519943295;
constexpr std::uint32_t no_inherited_colour = zm::rgba_word(235, 235, 235, 255);

zm::PaintStyle line_paint(std::uint32_t colour) {
  zm::PaintStyle style;
  style.stroke = zm::Paint{zm::SolidPaint{colour}};
  return style;
}

zm::PaintStyle area_paint(std::uint32_t colour) {
  zm::PaintStyle style;
  style.fill = zm::Paint{zm::SolidPaint{colour}};
  return style;
}

// Filled with the even-odd rule, as glyph contours with holes need.
zm::PaintStyle text_paint(std::uint32_t colour) {
  zm::PaintStyle style;
  style.fill = zm::Paint{zm::SolidPaint{colour}};
  style.fill_rule = zm::FillRule::EvenOdd;
  return style;
}

zm::Affine affine_of(const DrawingTransform& t) { return {t.m00, t.m10, t.m01, t.m11, t.tx, t.ty}; }

DxfTextFonts& text_fonts(const DxfConversionContext& context, DxfWalk& walk) {
  if (!walk.text) {
    walk.text = std::make_unique<DxfTextFonts>();
    const FontFolders folders = walk.font_roots ? font_folders_below(*walk.font_roots) : system_font_dirs();
    walk.text->fonts = fill_text_fonts(folders, walk.text->faces, text_font_request(*context.drawing));
  }
  return *walk.text;
}

void text_items(const DxfConversionContext& context, const dxf::Text& text, const DrawingTransform& t,
                std::uint32_t colour, DxfWalk& walk) {
  DxfTextFonts& fonts = text_fonts(context, walk);
  TextEntity entity{text.text, context.drawing->style_names.name(text.style), {text.first_alignment.x, text.first_alignment.y},
                    text.height, text.rotation_degrees, text.width_factor};
  if (auto geometry = layout_dxf_text(fonts.fonts, fonts.faces, entity, affine_of(t))) {
    zm::append_drawing_item(walk.items, "", text_paint(colour)).geometry = std::move(*geometry);
  }
}

// The rotation in degrees: CAD programs store an MTEXT's rotation as its x-axis direction
// (group 11); that direction, when given and not zero, wins over the stored angle (group 50,
// degrees), as it does in the DWG route.
double mtext_rotation(const dxf::MText& text) {
  const dxf::Vec3& d = text.x_direction;
  const bool usable = text.has_x_direction && std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z) &&
                      (d.x != 0 || d.y != 0 || d.z != 0);
  return usable ? mtext_rotation_degrees(text) : text.rotation;
}

void mtext_items(const DxfConversionContext& context, const dxf::MText& text, const DrawingTransform& t,
                 std::uint32_t colour, const std::uint32_t* inherited_colour, dxf::NameId layer, DxfWalk& walk) {
  DxfTextFonts& fonts = text_fonts(context, walk);
  MtextEntity entity{text.text,           context.drawing->style_names.name(text.style),
                     {text.insertion.x, text.insertion.y}, text.height,
                     text.reference_width, mtext_rotation(text),
                     text.line_spacing_factor, text.attachment};
  TextColours colours{colour, inherited_colour ? *inherited_colour : no_inherited_colour,
                      layer_colour(context.colour_tables(), layer), context.monochrome, &aci_colour};
  auto groups = layout_cad_text(fonts.fonts, fonts.faces, entity, affine_of(t), colours);
  if (!groups) return;
  for (TextColorGroup& group : *groups) {
    zm::append_drawing_item(walk.items, "", text_paint(group.color)).geometry = std::move(group.geometry);
  }
}

zm::EllipticalArc ellipse_geometry(const dxf::Ellipse& el, const DrawingTransform& t) {
  zm::EllipticalArc arc;
  arc.center = t.apply(el.center.x, el.center.y);
  arc.axis_u = t.linear(el.major_axis.x, el.major_axis.y);
  arc.axis_v = t.linear(-el.major_axis.y * el.ratio, el.major_axis.x * el.ratio);
  double span = el.end_parameter - el.start_parameter;
  double s = std::fmod(span, two_pi);
  if (s < 0) s += two_pi;
  if (std::fabs(s) <= 1e-12) s = two_pi;
  arc.start_angle = el.start_parameter;
  arc.sweep_angle = s;
  arc.closed = std::fabs(span) >= full_turn;
  return arc;
}

std::optional<zm::Spline> spline_geometry(const dxf::Spline& s, const DrawingTransform& t) {
  if (s.degree < 0) return std::nullopt;  // no curve has a negative degree; the view could not sample it
  zm::Spline spline;
  spline.control_points.reserve(s.control_points.size());
  for (const dxf::Vec3& p : s.control_points) spline.control_points.push_back(t.apply(p.x, p.y));
  spline.knots = s.knots;
  spline.weights = s.weights;
  spline.degree = static_cast<std::uint32_t>(s.degree);
  spline.closed = (s.flags & 1) != 0;
  spline.periodic = (s.flags & 2) != 0;
  return spline;
}

// ---- batching ----

bool same_paint(const zm::Paint& a, const zm::Paint& b) {
  if (a.index() != b.index()) return false;
  if (auto* ga = std::get_if<std::shared_ptr<const zm::GradientPaint>>(&a)) {
    const auto& gb = std::get<std::shared_ptr<const zm::GradientPaint>>(b);
    return *ga == gb || (*ga && gb && **ga == *gb);
  }
  return a == b;
}

bool is_plain_stroke(const zm::DrawingItem& i) {
  return i.style.stroke && !i.style.fill && !i.style.stroke_width && i.style.stroke_opacity == 1.0f && !i.blur() &&
         !i.inner_glow() && i.clip && i.clip->empty();
}

bool mergeable(const zm::DrawingItem& a, const zm::DrawingItem& b) {
  return a.name == b.name && is_plain_stroke(a) && is_plain_stroke(b) &&
         same_paint(*a.style.stroke, *b.style.stroke) &&
         a.geometry.size() + b.geometry.size() <= batch_geometry_limit;
}

// Makes room for `count` more geometries at once: exact for the first batch appended to a
// list (the dashes of a merged line), by at least doubling after that (runs of merges).
void reserve_for_append(zm::GeometryList& list, std::size_t count) {
  if (list.size() + count > list.capacity()) list.reserve(list.size() + std::max(list.size(), count));
}

// A finished item (nothing merges into it any more) gives back the room its list does not
// use: it would otherwise stay part of the output, fresh memory that every load pays for.
void trim_finished_list(zm::GeometryList& list) {
  if (list.capacity() > list.size()) list.shrink_to_fit();
}

// Compacts items[from..] in place behind the `kept` items before it (the output so far, with
// kept <= from): each item merges into the last kept one or becomes the next kept one.
// Returns the new kept count; the items after it are left moved-from.
std::size_t merge_items(std::vector<zm::DrawingItem>& items, std::size_t kept, std::size_t from) {
  for (std::size_t i = from; i < items.size(); ++i) {
    if (kept > 0 && mergeable(items[kept - 1], items[i])) {
      auto& target = items[kept - 1].geometry;
      reserve_for_append(target, items[i].geometry.size());
      for (auto& g : items[i].geometry) target.push_back(std::move(g));
    } else {
      if (kept > 0) trim_finished_list(items[kept - 1].geometry);
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
  }
  return kept;
}

// Merges the items made from the last merged one on, once more than the threshold were made.
void settle_items(DxfWalk& walk, std::size_t first) {
  if (!walk.batch) return;
  std::size_t kept;
  if (walk.merging) {
    kept = merge_items(walk.items, walk.merged, walk.merged);
  } else {
    walk.made_items += walk.items.size() - first;
    if (walk.made_items <= batch_threshold) return;
    kept = merge_items(walk.items, 0, 0);
    walk.merging = true;
  }
  walk.items.erase(walk.items.begin() + static_cast<std::ptrdiff_t>(kept), walk.items.end());
  walk.merged = kept;
}

// While merging, an item whose name and geometry are already final goes straight into the
// merged list, exactly where merging it later would put it, without an item of its own.
// `geometry` holds the item's geometries (moved from); the item has the line paint of `colour`.
template <class Geometries>
void push_merged_line_item(DxfWalk& walk, Geometries& geometry, std::uint32_t colour, std::string_view name) {
  if (!walk.items.empty()) {
    zm::DrawingItem& last = walk.items.back();
    if (last.name == name && is_plain_stroke(last) && same_paint(*last.style.stroke, zm::SolidPaint{colour}) &&
        last.geometry.size() + geometry.size() <= batch_geometry_limit) {
      reserve_for_append(last.geometry, geometry.size());
      for (auto& g : geometry) last.geometry.emplace_back(std::move(g));
      return;
    }
  }
  if (!walk.items.empty()) trim_finished_list(walk.items.back().geometry);
  zm::GeometryList& list = zm::append_drawing_item(walk.items, name, line_paint(colour)).geometry;
  list.reserve(geometry.size());
  for (auto& g : geometry) list.emplace_back(std::move(g));
  walk.merged = walk.items.size();
}

// The entity kinds whose one stroke item is final when made: returns false (and does nothing)
// when the entity must take the general path.
bool push_final_stroke_entity(const DxfConversionContext& context, const dxf::Entity& e, const DrawingTransform& t,
                              int depth, const ResolvedColour& r, const LinetypeTables& linetypes, DxfWalk& walk) {
  const std::string_view layer = context.layer_name(r.layer);
  // Final only with nothing waiting to be merged before it, and with a name that no
  // enclosing block reference replaces (an empty name takes the reference's layer).
  if (!walk.merging || walk.items.size() != walk.merged || (depth > 0 && layer.empty())) return false;
  zm::GeometryList geometry;
  switch (e.kind) {
    case dxf::EntityKind::line: {
      const auto& l = *e.as<dxf::Line>();
      Point a = t.apply(l.start.x, l.start.y), b = t.apply(l.end.x, l.end.y);
      if (entity_dash_pattern_into(linetypes, e.style->linetype, e.style->linetype_scale, r.layer, std::hypot(t.m00, t.m10),
                                   walk.dash_pattern)) {
        // The dashes go from the walk's reused list straight into an exactly sized list.
        const std::array<Point, 2> ends{a, b};
        if (dash_lines_into(ends, walk.dash_pattern, walk.dash_lines)) {
          push_merged_line_item(walk, walk.dash_lines, r.colour, layer);
          return true;
        }
        geometry.push_back(undashed_polyline(ends));
      } else {
        geometry.push_back(zm::Line{a, b});
      }
      break;
    }
    case dxf::EntityKind::arc:
      if (auto arc = arc_geometry(*e.as<dxf::Arc>(), t)) geometry.push_back(*arc);
      else return true;
      break;
    case dxf::EntityKind::circle:
      if (auto arc = circle_geometry(*e.as<dxf::Circle>(), t)) geometry.push_back(*arc);
      else return true;
      break;
    case dxf::EntityKind::ellipse:
      geometry.push_back(ellipse_geometry(*e.as<dxf::Ellipse>(), t));
      break;
    case dxf::EntityKind::spline:
      if (auto spline = spline_geometry(*e.as<dxf::Spline>(), t)) geometry.push_back(std::move(*spline));
      else return true;
      break;
    default:
      return false;
  }
  push_merged_line_item(walk, geometry, r.colour, layer);
  return true;
}

void leader_items(const dxf::Leader& leader, const DrawingTransform& t, std::uint32_t colour, DxfWalk& walk) {
  const auto& v = leader.vertices;
  if (leader.arrowhead == 1 && v.size() >= 2) {
    double dx = v[1].x - v[0].x, dy = v[1].y - v[0].y;
    double d = std::hypot(dx, dy);
    if (d > epsilon) {
      double ux = dx / d, uy = dy / d;
      double h = std::isnan(leader.text_height) ? 0.1 : std::max(leader.text_height, 0.1);
      double a = 0.5 * h;
      double w = 0.2 * a;
      double bx = v[0].x + a * ux, by = v[0].y + a * uy;
      zm::Polyline head;
      head.points = {t.apply(v[0].x, v[0].y), t.apply(bx - w * uy, by + w * ux), t.apply(bx + w * uy, by - w * ux)};
      head.closed = true;
      push_drawing_item(walk.items, std::move(head), area_paint(colour));
    }
  }
  std::vector<Point> points;
  points.reserve(v.size());
  for (const dxf::Vec3& p : v) points.push_back({p.x, p.y});
  convert_bulge_polyline(std::move(points), {}, false, t, line_paint(colour), walk.items);
}

const dxf::Block* find_block(const DxfConversionContext& context, dxf::NameId name) {
  return context.blocks[name];
}

// What converting one entity of a block creates at least: its drawing item and, for the kinds
// that carry point lists, a point per vertex; text counts a point per byte of its value (a
// drawn glyph takes several, a formatting code none). Nested blocks are counted when they
// expand.
std::uint64_t estimated_item_bytes(const dxf::Entity& e) {
  std::uint64_t points = 0;
  if (const auto* lw = e.as<dxf::LwPolyline>()) points = lw->vertices.size();
  if (const auto* polyline = e.as<dxf::Polyline>()) points = polyline->vertices.size();
  if (const auto* spline = e.as<dxf::Spline>()) {
    points = spline->control_points.size() + spline->fit_points.size();
  }
  if (const auto* text = e.as<dxf::Text>()) points = text->text.size();
  if (const auto* mtext = e.as<dxf::MText>()) points = mtext->text.size();
  return sizeof(zm::DrawingItem) + points * sizeof(zm::Point);
}

std::uint64_t estimated_block_bytes(DxfWalk& walk, const dxf::Block& block) {
  auto [at, added] = walk.block_bytes.try_emplace(&block, 0);
  if (added) {
    for (const dxf::Entity& e : block.entities) {
      // A nested INSERT makes no item of its own; its block counts when it expands.
      if (e.kind != dxf::EntityKind::insert) at->second += estimated_item_bytes(e);
    }
  }
  return at->second;
}

// Adds `cells` copies of `block` to the expansion count and its byte estimate; false once
// past either limit.
bool admit_expansion(DxfWalk& walk, std::uint64_t cells, const dxf::Block& block) {
  std::uint64_t size = block.entities.size();
  if (size != 0 && cells > (walk.limit + 1) / size + 1) {
    walk.over_limit = true;
    return false;
  }
  walk.expanded += cells * size;
  if (walk.expanded > walk.limit) walk.over_limit = true;
  const std::uint64_t bytes = estimated_block_bytes(walk, block);
  if (bytes != 0 && cells > (walk.byte_limit - walk.expanded_bytes) / bytes) {
    walk.over_limit = true;
    walk.over_byte_limit = true;
  } else {
    walk.expanded_bytes += cells * bytes;
  }
  return !walk.over_limit;
}

// The DWG-only content of `block` at one placement, counted against the walk's expansion limit.
void dwg_block_items(const DxfConversionContext& context, const dxf::Block& block, const DrawingTransform& t,
                     const std::uint32_t* colour, dxf::NameId layer, DxfWalk& walk) {
  if (context.dwg_tables.empty()) return;
  DwgExpansionCount count{&walk.expanded, walk.limit, &walk.over_limit};
  convert_dwg_entity(context.dwg_entity_context(), context.drawing->block_names.key(block.name), affine_of(t), colour,
                     context.layer_name(layer), walk.items, count);
}

void insert_items(const DxfConversionContext& context, const dxf::Insert& insert, const DrawingTransform& t,
                  int depth, std::uint32_t colour, dxf::NameId layer, DxfWalk& walk) {
  const dxf::Block* block = find_block(context, insert.block_name);
  if (!block) return;
  std::uint64_t columns = insert.column_count > 1 ? static_cast<std::uint64_t>(insert.column_count) : 1;
  std::uint64_t rows = insert.row_count > 1 ? static_cast<std::uint64_t>(insert.row_count) : 1;
  if (!admit_expansion(walk, columns * rows, *block)) return;
  double theta = insert.rotation_degrees * degree;
  double cs = std::cos(theta), sn = std::sin(theta);
  double sx = insert.scale.x, sy = insert.scale.y;
  DrawingTransform cell{sx * cs, -sy * sn, sx * sn, sy * cs, 0, 0};
  Point base = cell.linear(block->base_point.x, block->base_point.y);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      if (walk.over_limit) return;
      // Columns and rows run along the block's rotated axes.
      const double along = static_cast<double>(c) * insert.column_spacing;
      const double across = static_cast<double>(r) * insert.row_spacing;
      cell.tx = insert.insertion.x + along * cs - across * sn - base.x;
      cell.ty = insert.insertion.y + along * sn + across * cs - base.y;
      const DrawingTransform placed = t.after(cell);
      dwg_block_items(context, *block, placed, &colour, layer, walk);
      convert_dxf_entities(context, block->entities, placed, depth + 1, {&colour, &layer}, walk);
    }
  }
}

void entity_items(const DxfConversionContext& context, const dxf::Entity& e, const DrawingTransform& t,
                  int depth, std::uint32_t colour, const std::uint32_t* inherited_colour, dxf::NameId layer,
                  DxfWalk& walk) {
  switch (e.kind) {
    case dxf::EntityKind::arc:
      if (auto arc = arc_geometry(*e.as<dxf::Arc>(), t)) push_drawing_item(walk.items, *arc, line_paint(colour));
      return;
    case dxf::EntityKind::circle:
      if (auto arc = circle_geometry(*e.as<dxf::Circle>(), t)) push_drawing_item(walk.items, *arc, line_paint(colour));
      return;
    case dxf::EntityKind::ellipse:
      push_drawing_item(walk.items, ellipse_geometry(*e.as<dxf::Ellipse>(), t), line_paint(colour));
      return;
    case dxf::EntityKind::insert:
      insert_items(context, *e.as<dxf::Insert>(), t, depth, colour, layer, walk);
      return;
    case dxf::EntityKind::leader:
      leader_items(*e.as<dxf::Leader>(), t, colour, walk);
      return;
    case dxf::EntityKind::line: {
      const auto& l = *e.as<dxf::Line>();
      push_drawing_item(walk.items, zm::Line{t.apply(l.start.x, l.start.y), t.apply(l.end.x, l.end.y)},
                        line_paint(colour));
      return;
    }
    case dxf::EntityKind::lw_polyline: {
      const auto& p = *e.as<dxf::LwPolyline>();
      auto transform = lw_polyline_transform(p, t);
      if (!transform) return;
      std::vector<Point> points;
      std::vector<double> bulges;
      points.reserve(p.vertices.size());
      bulges.reserve(p.vertices.size());
      for (const dxf::LwVertex& v : p.vertices) {
        points.push_back({v.x, v.y});
        bulges.push_back(v.bulge);
      }
      convert_bulge_polyline(std::move(points), std::move(bulges), (p.flags & 1) != 0, *transform,
                             line_paint(colour), walk.items);
      return;
    }
    case dxf::EntityKind::polyline: {
      const auto& p = *e.as<dxf::Polyline>();
      if (context.drawing_only && (p.flags & (16 | 64)) != 0) return;
      // A 2D polyline lies in its object coordinates at its elevation; 3D polylines and meshes
      // hold world points.
      std::optional<DrawingTransform> transform = t;
      if ((p.flags & (8 | 16 | 64)) == 0) transform = ocs_plane_transform(p.extrusion, p.elevation, t);
      if (!transform) return;
      std::vector<Point> points;
      std::vector<double> bulges;
      points.reserve(p.vertices.size());
      bulges.reserve(p.vertices.size());
      for (const dxf::PolylineVertex& v : p.vertices) {
        points.push_back({v.location.x, v.location.y});
        bulges.push_back(v.bulge);
      }
      convert_bulge_polyline(std::move(points), std::move(bulges), (p.flags & 1) != 0, *transform,
                             line_paint(colour), walk.items);
      return;
    }
    case dxf::EntityKind::solid: {
      const auto& c = e.as<dxf::Solid>()->corners;
      zm::Polyline quad;
      quad.points = {t.apply(c[0].x, c[0].y), t.apply(c[1].x, c[1].y), t.apply(c[3].x, c[3].y),
                     t.apply(c[2].x, c[2].y)};
      quad.closed = true;
      push_drawing_item(walk.items, std::move(quad), area_paint(colour));
      return;
    }
    case dxf::EntityKind::spline:
      if (auto spline = spline_geometry(*e.as<dxf::Spline>(), t)) {
        push_drawing_item(walk.items, std::move(*spline), line_paint(colour));
      }
      return;
    case dxf::EntityKind::dimension: {
      // Every dimension type draws its block with the unchanged transform.
      const dxf::Block* block = find_block(context, e.as<dxf::Dimension>()->block_name);
      if (!block || !admit_expansion(walk, 1, *block)) return;
      dwg_block_items(context, *block, t, &colour, layer, walk);
      convert_dxf_entities(context, block->entities, t, depth + 1, {&colour, &layer}, walk);
      return;
    }
    case dxf::EntityKind::text:
      text_items(context, *e.as<dxf::Text>(), t, colour, walk);
      return;
    case dxf::EntityKind::mtext:
      mtext_items(context, *e.as<dxf::MText>(), t, colour, inherited_colour, layer, walk);
      return;
    default:
      return;
  }
}

}  // namespace

TextFontRequest text_font_request(const dxf::Drawing& drawing) {
  TextFontRequest request;
  auto scan = [&](const std::vector<dxf::Entity>& entities) {
    for (const dxf::Entity& e : entities) {
      const dxf::MText* text = e.as<dxf::MText>();
      if (!text) continue;
      for (const MtextParagraph& paragraph : parse_mtext(text->text, text->height, 1.0)) {
        for (const MtextRun& run : paragraph) {
          if (!run.font_family.empty()) request.families.insert(base::ascii_lowercase(run.font_family));
        }
      }
    }
  };
  scan(drawing.entities);
  for (const dxf::Block& block : drawing.blocks) scan(block.entities);
  for (const dxf::TextStyle& style : drawing.text_styles) {
    request.styles.push_back({drawing.style_names.name(style.name), style.width_factor, style.font_file});
  }
  return request;
}

std::vector<const dxf::Block*> build_block_index(const dxf::Drawing& drawing) {
  const dxf::NameTable& names = drawing.block_names;
  std::vector<const dxf::Block*> by_key(names.size(), nullptr);
  for (const dxf::Block& block : drawing.blocks) by_key[names.key_id(block.name)] = &block;
  std::vector<const dxf::Block*> index(names.size());
  for (dxf::NameId id = 0; id < names.size(); ++id) index[id] = by_key[names.key_id(id)];
  return index;
}

bool is_drawable_kind(dxf::EntityKind kind) {
  switch (kind) {
    case dxf::EntityKind::face_3d:
    case dxf::EntityKind::arc:
    case dxf::EntityKind::circle:
    case dxf::EntityKind::dimension:
    case dxf::EntityKind::ellipse:
    case dxf::EntityKind::insert:
    case dxf::EntityKind::leader:
    case dxf::EntityKind::line:
    case dxf::EntityKind::lw_polyline:
    case dxf::EntityKind::mtext:
    case dxf::EntityKind::polyline:
    case dxf::EntityKind::solid:
    case dxf::EntityKind::spline:
    case dxf::EntityKind::text:
      return true;
    default:
      return false;
  }
}

void convert_dxf_entities(const DxfConversionContext& context, const std::vector<dxf::Entity>& entities,
                          const DrawingTransform& t, int depth, Inherited inherited, DxfWalk& walk) {
  if (entities.empty() || depth > 32) return;
  const ColourTables tables = context.colour_tables();
  const LinetypeTables linetypes{&context.line_types, context.drawing->header.linetype_scale};
  for (const dxf::Entity& e : entities) {
    if (walk.over_limit) return;
    if (!e.visible) continue;
    if (depth == 0) {
      if (e.paper_space != context.use_paper_space) continue;
      if (++walk.expanded > walk.limit) {
        walk.over_limit = true;
        return;
      }
    }
    ResolvedColour resolved = resolve_entity_colour(tables, e, inherited.colour, false, inherited.layer);
    if (push_final_stroke_entity(context, e, t, depth, resolved, linetypes, walk)) continue;
    std::size_t first = walk.items.size();
    entity_items(context, e, t, depth, resolved.colour, inherited.colour, resolved.layer, walk);
    for (std::size_t i = first; i < walk.items.size(); ++i) {
      if (walk.items[i].name.empty()) walk.items[i].name = context.layer_name(resolved.layer);
    }
    if (e.kind == dxf::EntityKind::line || e.kind == dxf::EntityKind::lw_polyline ||
        e.kind == dxf::EntityKind::polyline) {
      if (first < walk.items.size()) {
        apply_entity_linetype(linetypes, e.style->linetype, e.style->linetype_scale, resolved.layer, std::hypot(t.m00, t.m10),
                              walk.items, first);
      }
    }
    if (depth == 0) settle_items(walk, first);
  }
}

void batch_drawing_items(std::vector<zm::DrawingItem>& items) {
  if (items.size() <= batch_threshold) return;
  std::size_t kept = merge_items(items, 0, 0);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
}

std::string_view insunits_label(std::int32_t insunits) {
  static constexpr std::string_view labels[25] = {
      "",    "in", "ft", "mi", "mm", "cm", "m",  "km", "\xC2\xB5in", "mil", "yd", "\xC3\x85", "nm",
      "\xC2\xB5m", "dm", "dam", "hm", "Gm", "au", "ly", "pc", "US survey ft", "US survey in",
      "US survey yd", "US survey mi"};
  return insunits >= 0 && insunits <= 24 ? labels[insunits] : std::string_view();
}

DxfConversionContext build_conversion_context(const dxf::Drawing& drawing, bool drawing_only) {
  DxfConversionContext context;
  context.drawing = &drawing;
  context.drawing_only = drawing_only;
  context.line_types = build_linetype_index(drawing);
  context.blocks = build_block_index(drawing);
  context.monochrome = is_monochrome_stylesheet(drawing.header.stylesheet);
  context.layer_colours = build_layer_colours(drawing, context.monochrome);
  for (const dxf::Material& material : drawing.materials) context.objects_by_handle[material.handle] = &material;
  context.use_paper_space = true;
  for (const dxf::Entity& e : drawing.entities) {
    if (!e.paper_space && e.visible && is_drawable_kind(e.kind)) {
      context.use_paper_space = false;
      break;
    }
  }
  return context;
}

ImportedContent convert_dxf_drawing(const std::filesystem::path& path, const dxf::Drawing& drawing,
                                    std::optional<std::span<const std::uint8_t>> dxf_text, bool drawing_only,
                                    const DxfConversionOptions& options) {
  ImportedContent content;
  content.units_label = std::string(insunits_label(drawing.header.insertion_units));
  content.unit_scale = 1.0;
  DxfConversionContext context = build_conversion_context(drawing, drawing_only);
  if (options.dwg_document) apply_dwg_additions(*options.dwg_document, path, context);

  // The 3D content: the scans, the 3D walk, the bounds and the decision. The first gathering
  // only measures; the content is stored by a second one, only as far as the result holds it
  // (a 2D drawing of many curves would otherwise store millions of segments it drops).
  std::optional<std::string_view> bytes;
  if (dxf_text) bytes = std::string_view(reinterpret_cast<const char*>(dxf_text->data()), dxf_text->size());
  auto large = find_large_polyfaces(context, bytes);
  if (!large) return ImportedContent::failure(large.error());
  DxfSceneOptions scene_options{.expansion_limit = options.expansion_limit,
                                .segment_limit = options.scene_segment_limit,
                                .triangle_limit = options.scene_triangle_limit};
  auto gather = [&](DxfSceneContent::Keep keep) { return gather_dxf_scene(context, bytes, *large, scene_options, keep); };
  // Flat arcs are counted without sampling, which decides a flat drawing at once.
  auto measured = gather({.segments = false, .triangles = false, .flat_arcs = true});
  if (measured && !measured->decided) measured = gather({.segments = false, .triangles = false});
  if (!measured) return ImportedContent::failure(measured.error());
  // The stored gatherings make room for what was measured at once.
  scene_options.segment_reserve = measured->segment_count;
  scene_options.triangle_reserve = measured->triangle_count;
  if (measured->is_3d && !drawing_only) {
    auto gathered = gather({});
    if (!gathered) return ImportedContent::failure(gathered.error());
    Scene3d& scene = gathered->scene;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    load_material_textures(scene, folder, nullptr);
    index_scene_materials(scene);
    content.scene = std::move(scene);
    return content;
  }

  DxfWalk walk;
  walk.limit = options.expansion_limit;
  walk.byte_limit = options.expansion_byte_limit;
  walk.batch = true;
  if (options.font_roots) walk.font_roots = &*options.font_roots;
  // Address space only: pages that the merged list never reaches are never touched.
  walk.items.reserve(drawing.entities.size());
  base::advise_huge_pages(walk.items);
  // The DWG-only content of the chosen space goes first, under the DXF entities.
  if (!context.dwg_tables.empty()) {
    DwgExpansionCount count{&walk.expanded, walk.limit, &walk.over_limit};
    convert_dwg_entity(context.dwg_entity_context(), context.use_paper_space ? "*paper_space" : "*model_space",
                       zm::Affine::identity(), nullptr, std::nullopt, walk.items, count);
    settle_items(walk, 0);
  }
  convert_dxf_entities(context, drawing.entities, DrawingTransform{}, 0, {}, walk);
  if (walk.over_byte_limit) {
    return ImportedContent::failure("DXF block expansion exceeds the memory limit of " +
                                    std::to_string(options.expansion_byte_limit) + " bytes");
  }
  if (walk.over_limit) {
    return ImportedContent::failure("DXF block expansion exceeds the safety limit of " +
                                    std::to_string(options.expansion_limit) + " entities");
  }
  // The fallbacks' items are batched with the walk's: the walk has merged its own list once it
  // made more than the threshold, and merging a merged list again changes nothing.
  // The outlines come first, so that a drawing-only load of 3D faces alone shows one outline
  // item per colour rather than those and a line item per face edge.
  const std::size_t walked = walk.items.size();
  if (drawing_only && measured->triangle_count > 0) {
    auto triangles = gather({.segments = false, .triangles = true});
    if (!triangles) return ImportedContent::failure(triangles.error());
    append_triangle_outlines(triangles->scene.triangles, triangles->scene.triangle_materials, walk.items);
  }
  if (walk.items.empty() && measured->segment_count > 0) {
    auto lines = gather({.segments = true, .triangles = false});
    if (!lines) return ImportedContent::failure(lines.error());
    scene_lines_to_items(lines->scene.segments, walk.items);
  }
  if (walk.items.size() != walked && (walk.merging || walk.items.size() > batch_threshold)) {
    const std::size_t kept = merge_items(walk.items, 0, 0);
    walk.items.erase(walk.items.begin() + static_cast<std::ptrdiff_t>(kept), walk.items.end());
  }
  content.items = std::move(walk.items);
  return content;
}

}  // namespace korvaine::document
