// DXF linetypes in the 2D conversion: the linetype index of a drawing by name ids, the linetype
// step of one entity (its linetype and scale resolved, its straight geometry cut
// into dashes) and `apply_dxf_linetype`. Arcs and bulged polylines keep their solid stroke.
// Pure functions; the tables are read-only once built.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "formats/dxf/dxf_document.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {

// The linetypes of a drawing by name id. Element lengths: > 0 dash, < 0 gap, 0 dot, drawing
// units. Names match LTYPE and LAYER entries ignoring ASCII case, a later entry replacing an
// earlier one. The element lists point into the drawing's linetypes.
struct LinetypeIndex {
  // By linetype name: the elements of its LTYPE entry, or null without one.
  std::vector<const std::vector<double>*> by_linetype;
  // By linetype name: whether it reads BYLAYER.
  std::vector<std::uint8_t> is_by_layer;
  // By layer name: the elements of the linetype its LAYER entry names (CONTINUOUS for a name
  // without an entry), or null when that linetype has no entry.
  std::vector<const std::vector<double>*> by_layer;
};
LinetypeIndex build_linetype_index(const dxf::Drawing& drawing);

// Dash lines along `points` for a scaled pattern (at least two elements), or the points as one
// open Polyline when the pattern is too fine (more than 1e5 elements estimated) or the length
// is not finite. At most 100,000 lines.
geometry2d::GeometryList apply_dxf_linetype(std::span<const geometry2d::Point> points,
                                               std::span<const double> pattern);
inline geometry2d::GeometryList apply_dxf_linetype(const std::vector<geometry2d::Point>& points,
                                                      const std::vector<double>& pattern) {
  return apply_dxf_linetype(std::span<const geometry2d::Point>(points), std::span<const double>(pattern));
}

// The dash lines of `apply_dxf_linetype` into `lines` (cleared first), so that a caller can
// size the final list exactly; false (and `lines` empty) where it gives the one Polyline.
bool dash_lines_into(std::span<const geometry2d::Point> points, std::span<const double> pattern,
                     std::vector<geometry2d::Line>& lines);

// The one open Polyline `apply_dxf_linetype` gives instead of dashes where `dash_lines_into`
// returns false.
geometry2d::Polyline undashed_polyline(std::span<const geometry2d::Point> points);

struct LinetypeTables {
  const LinetypeIndex* index = nullptr;  // null: no linetypes
  double header_scale = 1.0;  // $LTSCALE
};

// The entity's linetype as a scaled dash pattern, or an empty list when its lines stay solid
// (no such linetype, fewer than two elements, no gap, a scale that is not finite and positive).
// `transform_x_scale` is the length of the transform's image of the x unit.
std::vector<double> entity_dash_pattern(const LinetypeTables& tables, dxf::NameId entity_linetype,
                                        double entity_scale, dxf::NameId effective_layer,
                                        double transform_x_scale);
// The same into `pattern`, reusing its storage; false (and `pattern` unspecified) when solid.
bool entity_dash_pattern_into(const LinetypeTables& tables, dxf::NameId entity_linetype, double entity_scale,
                              dxf::NameId effective_layer, double transform_x_scale,
                              std::vector<double>& pattern);

// Dashes the unfilled Lines and straight Polylines of items[first..] by a non-empty pattern.
void apply_dash_pattern(const std::vector<double>& pattern, std::vector<geometry2d::DrawingItem>& items,
                        std::size_t first);

// The linetype step: dashes the unfilled Lines and straight Polylines of items[first..] by the
// entity's linetype (`entity_dash_pattern`, then `apply_dash_pattern`).
void apply_entity_linetype(const LinetypeTables& tables, dxf::NameId entity_linetype, double entity_scale,
                           dxf::NameId effective_layer, double transform_x_scale,
                           std::vector<geometry2d::DrawingItem>& items, std::size_t first);

}  // namespace korvaine::document
