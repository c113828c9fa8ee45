// DXF linetypes in the 2D conversion: the linetype and layer tables keyed by lower-cased names,
// the linetype step of one entity (its linetype and scale resolved, its straight geometry cut
// into dashes) and `apply_dxf_linetype`. Arcs and bulged polylines keep their solid stroke.
// Pure functions; the tables are read-only once built.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/dxf/dxf_document.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {

// Lower-cased linetype name → element lengths (> 0 dash, < 0 gap, 0 dot), drawing units.
using DashPatterns = std::unordered_map<std::string, std::vector<double>>;
// Lower-cased layer name → lower-cased linetype name.
using LayerLineTypes = std::unordered_map<std::string, std::string>;

DashPatterns build_line_types(const std::vector<dxf::LineType>& line_types);
LayerLineTypes build_layer_line_types(const std::vector<dxf::Layer>& layers);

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

struct LinetypeTables;

// The linetype lookups of the last few (entity linetype, effective layer) names, as written:
// entities mostly repeat a few of them, and every lookup otherwise lower-cases and hashes.
// Only for one set of tables; single-thread.
class LinetypeCache {
 public:
  // The unscaled elements of the linetype the names select, or null for none.
  const std::vector<double>* lookup(const LinetypeTables& tables, std::string_view entity_linetype,
                                    std::string_view effective_layer);

 private:
  struct Entry {
    std::string linetype;
    std::string layer;
    const std::vector<double>* elements = nullptr;
  };
  std::array<Entry, 4> entries_;
  std::size_t used_ = 0;
  std::size_t next_ = 0;
};

struct LinetypeTables {
  const DashPatterns* line_types = nullptr;
  const LayerLineTypes* layer_line_types = nullptr;
  double header_scale = 1.0;  // $LTSCALE
  LinetypeCache* cache = nullptr;  // optional; gives the same answers faster
};

// The entity's linetype as a scaled dash pattern, or an empty list when its lines stay solid
// (no such linetype, fewer than two elements, no gap, a scale that is not finite and positive).
// `transform_x_scale` is the length of the transform's image of the x unit.
std::vector<double> entity_dash_pattern(const LinetypeTables& tables, std::string_view entity_linetype,
                                        double entity_scale, std::string_view effective_layer,
                                        double transform_x_scale);
// The same into `pattern`, reusing its storage; false (and `pattern` unspecified) when solid.
bool entity_dash_pattern_into(const LinetypeTables& tables, std::string_view entity_linetype, double entity_scale,
                              std::string_view effective_layer, double transform_x_scale,
                              std::vector<double>& pattern);

// Dashes the unfilled Lines and straight Polylines of items[first..] by a non-empty pattern.
void apply_dash_pattern(const std::vector<double>& pattern, std::vector<geometry2d::DrawingItem>& items,
                        std::size_t first);

// The linetype step: dashes the unfilled Lines and straight Polylines of items[first..] by the
// entity's linetype (`entity_dash_pattern`, then `apply_dash_pattern`).
void apply_entity_linetype(const LinetypeTables& tables, std::string_view entity_linetype, double entity_scale,
                           std::string_view effective_layer, double transform_x_scale,
                           std::vector<geometry2d::DrawingItem>& items, std::size_t first);

}  // namespace korvaine::document
