/*
 * Appends the drawing items of one block's hatches, stored items and leaders to an output list.
 * The block's name selects the entries in the context's tables, and they are drawn in that order,
 * so later kinds follow earlier ones in the output. Each visible entry must be admitted by a
 * running count, and a refusal ends the work with the items so far left in place. Layers and
 * colours are resolved from the entry and from what the enclosing insertion passes down, while the
 * given transform maps the geometry.
 */
#include "apps/korvaine/src/document/dwg_entities/dwg_entities.h"

#include <cmath>

#include "apps/korvaine/src/document/dwg_entities/hatch_boundary.h"
#include "apps/korvaine/src/document/dwg_entities/hatch_pattern.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using zm::Point;

constexpr double epsilon = 2.220446049250313e-16;  // 2^-52
constexpr std::uint32_t by_block_default = zm::rgba_word(235, 235, 235, 255);
constexpr std::uint32_t missing_layer_colour = zm::rgba_word(220, 220, 220, 255);

std::uint32_t layer_colour_of(const DwgEntityContext& context, std::string_view layer) {
  if (!context.layer_colours) return missing_layer_colour;
  // The name is lowered before the lookup, so the table's keys must be lower case for a layer to
  // be found.
  auto it = context.layer_colours->find(base::ascii_lowercase(layer));
  return it == context.layer_colours->end() ? missing_layer_colour : it->second;
}

// Content on layer "0" takes the layer handed down: "0" with "Walls" inherited gives "Walls",
// while "Doors" stays "Doors". The result is a view of one of the arguments and must not outlive
// it.
std::string_view effective_layer(std::string_view layer, std::optional<std::string_view> inherited) {
  return layer == "0" && inherited ? *inherited : layer;
}

// The returned pointer refers into the table, so the table must stay unchanged while the entries
// are walked.
template <class Entries>
const typename Entries::mapped_type* entries_of(const Entries& table, std::string_view block) {
  auto it = table.find(std::string(block));
  return it == table.end() ? nullptr : &it->second;
}

void hatch_item(const DwgEntityContext& context, const DwgHatchEntity& entry, const zm::Affine& t,
                const std::uint32_t* inherited_colour, std::optional<std::string_view> inherited_layer,
                std::vector<zm::DrawingItem>& out, DwgExpansionCount& count) {
  const dwg::DwgHatch& hatch = *entry.detail;
  const std::string_view layer = effective_layer(entry.layer, inherited_layer);
  const std::uint32_t colour = dwg_colour(context, entry.colour, inherited_colour, layer);
  zm::GeometryList geometry;
  zm::PaintStyle style;
  // Under the even-odd rule a loop inside another becomes a hole, whatever direction either was
  // drawn in.
  style.fill_rule = zm::FillRule::EvenOdd;
  if (hatch.solid_fill) {
    for (const dwg::HatchPath& boundary : hatch.paths) {
      // A boundary that yields no path is left out and the others are still filled; with none
      // left, no item is appended.
      if (auto path = hatch_boundary_path(boundary, t)) geometry.emplace_back(std::move(*path));
    }
    if (geometry.empty()) return;
    // A gradient takes precedence over the entry's own colour, which is used only when no gradient
    // paint can be made.
    if (auto gradient = hatch_gradient_paint(hatch, t, context.aci_colour)) {
      style.fill = std::move(*gradient);
    } else if (entry.colour.method == dwg::DwgColour::Method::true_colour) {
      style.fill = zm::Paint{zm::SolidExactPaint{colour}};
    } else {
      style.fill = zm::Paint{zm::SolidPaint{colour}};
    }
  } else {
    std::vector<std::vector<Point>> loops;
    for (const dwg::HatchPath& boundary : hatch.paths) {
      // The loops stay in the hatch's own coordinates here; the transform goes to the pattern step
      // below instead, so it must not be applied at this point too.
      auto path = hatch_boundary_path(boundary, zm::Affine::identity());
      if (!path) continue;
      if (auto loop = flatten_hatch_loop(*path)) loops.push_back(std::move(*loop));
    }
    std::vector<zm::Line> lines = hatch_pattern_lines(hatch, loops, t);
    // The lines are admitted as one group before any is stored, on top of the one the caller asked
    // for the hatch: 200 lines mean requests for 1 and then 200. A refusal leaves the output
    // untouched.
    if (lines.empty() || !count.admit(lines.size())) return;
    geometry.reserve(lines.size());
    for (zm::Line& line : lines) geometry.emplace_back(line);
    style.stroke = zm::Paint{zm::SolidPaint{colour}};
  }
  out.push_back(zm::new_drawing_item(layer, std::move(geometry), std::move(style)));
}

void picture_item(const zm::DrawingItem& item, const zm::Affine& t, std::vector<zm::DrawingItem>& out) {
  // The table's item is copied and the copy transformed, so the stored one stays ready for another
  // use of the block.
  zm::DrawingItem& copy = out.emplace_back(item);
  for (zm::NativeGeometry& geometry : copy.geometry) {
    if (auto* polyline = std::get_if<zm::Polyline>(&geometry)) {
      for (Point& p : polyline->points) p = t.apply(p);
    }
  }
}

zm::NativeGeometry leader_geometry(const std::vector<Point>& p, bool spline, const zm::Affine& t) {
  const std::size_t n = p.size();
  // A spline with only two points has nothing to bend around and falls through to the straight
  // polyline.
  if (spline && n >= 3) {
    zm::Path path;
    path.start = t.apply(p[0]);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const Point& before = i == 0 ? p[0] : p[i - 1];
      // Each inner point's tangent follows the line between its neighbours, so adjoining pieces
      // meet smoothly. For (0, 0), (6, 0), (12, 6) the handles around the middle point are (4, -1)
      // and (8, 1), opposite each other. The first point stands in for its missing predecessor.
      const Point c1{p[i].x + (p[i + 1].x - before.x) / 6, p[i].y + (p[i + 1].y - before.y) / 6};
      // The last piece has no following point, so its second handle lies a third of the way back
      // along the final chord: (10, 4) in the same example.
      const Point c2 = i + 2 < n ? Point{p[i + 1].x - (p[i + 2].x - p[i].x) / 6, p[i + 1].y - (p[i + 2].y - p[i].y) / 6}
                                 : Point{p[i + 1].x - (p[i + 1].x - p[i].x) / 3, p[i + 1].y - (p[i + 1].y - p[i].y) / 3};
      // An affine map of the control points maps the whole curve exactly, so the handles can be
      // computed before the transform.
      path.segments.emplace_back(zm::CubicTo{t.apply(c1), t.apply(c2), t.apply(p[i + 1])});
    }
    return path;
  }
  zm::Polyline polyline;
  polyline.points.reserve(n);
  for (const Point& q : p) polyline.points.push_back(t.apply(q));
  return polyline;
}

void leader_items(const DwgEntityContext& context, const DwgLeaderEntity& entry, const zm::Affine& t,
                  const std::uint32_t* inherited_colour, std::optional<std::string_view> inherited_layer,
                  std::vector<zm::DrawingItem>& out) {
  const dwg::DwgMultiLeader& leader = *entry.detail;
  const std::string_view layer = effective_layer(entry.layer, inherited_layer);
  std::vector<Point> points;
  for (const dwg::MultiLeaderRoot& root : leader.roots) {
    for (const dwg::MultiLeaderLine& line : root.lines) {
      // Guarantees at least two points below, which the arrowhead relies on when it reads
      // points[0] and points[1].
      if (line.type == 0 || line.vertices.size() < 2) continue;
      points.clear();
      for (const dwg::Point3& v : line.vertices) points.push_back({v.x, v.y});
      if (root.has_last_point) {
        const Point last{root.last_point.x, root.last_point.y};
        // The root's last point extends the line only if it differs from the final vertex, which
        // avoids a zero-length end piece.
        if (!(last == points.back())) points.push_back(last);
      }
      const std::uint32_t colour = dwg_colour(context, line.colour, inherited_colour, layer);
      zm::PaintStyle stroke;
      stroke.stroke = zm::Paint{zm::SolidPaint{colour}};
      out.push_back(zm::new_drawing_item(layer, {leader_geometry(points, line.type == 2, t)}, stroke));

      const double size = line.arrow_size * leader.scale;
      const Point p0 = points[0], p1 = points[1];
      const double length = std::hypot(p1.x - p0.x, p1.y - p0.y);
      // Only the arrowhead is dropped here, as the line itself is already in the output. The
      // length test also prevents a division by zero.
      if (!std::isfinite(size) || !(size > 0) || !(length > epsilon)) continue;
      const Point u{(p1.x - p0.x) / length, (p1.y - p0.y) / length};
      const Point b{p0.x + size * u.x, p0.y + size * u.y};
      // Half the width of the head, whose tip is the line's first point. From (0, 0) towards (10,
      // 0) with size 5, the base corners are (5, 0.8) and (5, -0.8).
      const double w = 0.16 * size;
      zm::Polyline head;
      // The head is built before the transform, so it is scaled and turned along with the block.
      head.points = {t.apply(p0), t.apply({b.x - w * u.y, b.y + w * u.x}), t.apply({b.x + w * u.y, b.y - w * u.x})};
      head.closed = true;
      zm::PaintStyle fill;
      fill.fill = zm::Paint{zm::SolidPaint{colour}};
      out.push_back(zm::new_drawing_item(layer, {std::move(head)}, fill));
    }
  }
}

}  // namespace

// Whatever is not settled by the switch ends at the layer's colour, including an indexed colour
// outside 1 to 255, such as 0 or 256.
std::uint32_t dwg_colour(const DwgEntityContext& context, const dwg::DwgColour& colour,
                         const std::uint32_t* inherited_colour, std::string_view layer) {
  switch (colour.method) {
    case dwg::DwgColour::Method::by_block:
      return inherited_colour ? *inherited_colour : by_block_default;
    case dwg::DwgColour::Method::indexed:
      if (colour.index >= 1 && colour.index <= 255) {
        // Monochrome replaces just the indexed colours; true colours, inherited colours and layer
        // colours pass through unchanged.
        return context.aci_colour(context.monochrome ? 7 : static_cast<std::uint8_t>(colour.index));
      }
      break;
    case dwg::DwgColour::Method::true_colour:
      return zm::rgba_word(colour.red, colour.green, colour.blue, 255);
    default:
      break;
  }
  return layer_colour_of(context, layer);
}

void convert_dwg_entity(const DwgEntityContext& context, std::string_view block, const zm::Affine& transform,
                        const std::uint32_t* inherited_colour, std::optional<std::string_view> inherited_layer,
                        std::vector<zm::DrawingItem>& out, DwgExpansionCount& count) {
  // The limit flag is shared through a pointer that must be set whenever the tables are not empty.
  // Once raised, it makes later calls return at once.
  if (!context.tables || context.tables->empty() || *count.over_limit) return;
  const DwgBlockTables& tables = *context.tables;
  if (const auto* hatches = entries_of(tables.dwg_block_hatches, block)) {
    for (const DwgHatchEntity& entry : *hatches) {
      // Tested before admission, so an invisible hatch uses none of the allowance.
      if (entry.invisible) continue;
      if (!count.admit(1)) return;
      hatch_item(context, entry, transform, inherited_colour, inherited_layer, out, count);
      // The pattern lines may have raised the flag inside the call, in which case the block's
      // items and leaders are not drawn either.
      if (*count.over_limit) return;
    }
  }
  if (const auto* items = entries_of(tables.dwg_block_items, block)) {
    for (const zm::DrawingItem& item : *items) {
      if (!count.admit(1)) return;
      picture_item(item, transform, out);
    }
  }
  if (const auto* leaders = entries_of(tables.dwg_block_leaders, block)) {
    for (const DwgLeaderEntity& entry : *leaders) {
      // A leader is admitted once, however many lines and arrowheads it produces.
      if (!count.admit(1)) return;
      leader_items(context, entry, transform, inherited_colour, inherited_layer, out);
    }
  }
}

}  // namespace korvaine::document
