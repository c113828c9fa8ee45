#include "apps/korvaine/src/document/dxf_linetype/dxf_linetype.h"

#include <algorithm>
#include <cmath>

#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using geometry2d::NativeGeometry;
using geometry2d::Point;

constexpr std::size_t max_dash_lines = 100000;

}  // namespace

DashPatterns build_line_types(const std::vector<dxf::LineType>& line_types) {
  DashPatterns patterns;
  for (const dxf::LineType& type : line_types) patterns[base::ascii_lowercase(type.name)] = type.elements;
  return patterns;
}

LayerLineTypes build_layer_line_types(const std::vector<dxf::Layer>& layers) {
  LayerLineTypes map;
  for (const dxf::Layer& layer : layers) map[base::ascii_lowercase(layer.name)] = base::ascii_lowercase(layer.linetype);
  return map;
}

bool dash_lines_into(std::span<const Point> points, std::span<const double> p,
                     std::vector<geometry2d::Line>& lines) {
  lines.clear();
  const std::size_t n = p.size();
  double total = 0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    total += std::hypot(points[i + 1].x - points[i].x, points[i + 1].y - points[i].y);
  }
  double period = 0;
  std::size_t dash_elements = 0;
  for (double e : p) {
    period += std::fabs(e);
    dash_elements += e >= 0 ? 1 : 0;
  }
  const double periods = total / period;
  if (!std::isfinite(total) || periods * static_cast<double>(n) > 1e5) return false;
  // About one dash per dash element and period, plus a cut one per segment: one allocation
  // instead of a regrowth per doubling (a reused list keeps its storage anyway).
  if (periods >= 0) {
    double expected = (periods + 1) * static_cast<double>(dash_elements) + static_cast<double>(points.size());
    lines.reserve(static_cast<std::size_t>(std::min(expected, static_cast<double>(max_dash_lines))));
  }
  std::size_t i = 0;
  double remaining = std::max(std::fabs(p[0]), 1e-9);
  for (std::size_t s = 0; s + 1 < points.size(); ++s) {
    const Point a = points[s];
    const Point b = points[s + 1];
    double u = std::hypot(b.x - a.x, b.y - a.y);
    if (u <= 1e-12 || !std::isfinite(u)) continue;
    double t = 0;
    while (lines.size() < max_dash_lines) {
      double step = std::min(remaining, u - t);
      double t2 = t + step;
      if (p[i] >= 0) {
        lines.push_back({{a.x + (b.x - a.x) * t / u, a.y + (b.y - a.y) * t / u},
                         {a.x + (b.x - a.x) * t2 / u, a.y + (b.y - a.y) * t2 / u}});
      }
      t = t2;
      remaining -= step;
      if (remaining <= 1e-9) {
        i = (i + 1) % n;
        remaining = std::max(std::fabs(p[i]), 1e-9);
      }
      if (!(t < u)) break;
    }
  }
  return true;
}

geometry2d::Polyline undashed_polyline(std::span<const Point> points) {
  return geometry2d::Polyline{std::vector<Point>(points.begin(), points.end()), {}, false};
}

geometry2d::GeometryList apply_dxf_linetype(std::span<const Point> points, std::span<const double> p) {
  geometry2d::GeometryList out;
  // Reused per thread: the list is only a step on the way to the exactly sized result.
  thread_local std::vector<geometry2d::Line> lines;
  if (!dash_lines_into(points, p, lines)) {
    out.push_back(undashed_polyline(points));
    return out;
  }
  out.reserve(lines.size());
  for (const geometry2d::Line& line : lines) out.emplace_back(line);
  return out;
}

namespace {

// The unscaled elements of the entity's linetype (ByLayer through the layer), or null.
const std::vector<double>* find_line_type(const LinetypeTables& tables, std::string_view entity_linetype,
                                          std::string_view effective_layer) {
  if (!tables.line_types || tables.line_types->empty()) return nullptr;
  std::string name = base::ascii_lowercase(entity_linetype);
  if (name == "bylayer") {
    auto it = tables.layer_line_types ? tables.layer_line_types->find(base::ascii_lowercase(effective_layer))
                                      : LayerLineTypes::const_iterator{};
    name = tables.layer_line_types && it != tables.layer_line_types->end() ? it->second : "continuous";
  }
  auto found = tables.line_types->find(name);
  return found == tables.line_types->end() ? nullptr : &found->second;
}

}  // namespace

const std::vector<double>* LinetypeCache::lookup(const LinetypeTables& tables, std::string_view entity_linetype,
                                                 std::string_view effective_layer) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (entries_[i].linetype == entity_linetype && entries_[i].layer == effective_layer) return entries_[i].elements;
  }
  Entry& entry = entries_[next_];
  next_ = (next_ + 1) % entries_.size();
  used_ = std::min(used_ + 1, entries_.size());
  entry.linetype.assign(entity_linetype);
  entry.layer.assign(effective_layer);
  entry.elements = find_line_type(tables, entity_linetype, effective_layer);
  return entry.elements;
}

bool entity_dash_pattern_into(const LinetypeTables& tables, std::string_view entity_linetype, double entity_scale,
                              std::string_view effective_layer, double transform_x_scale,
                              std::vector<double>& pattern) {
  const std::vector<double>* found = tables.cache ? tables.cache->lookup(tables, entity_linetype, effective_layer)
                                                  : find_line_type(tables, entity_linetype, effective_layer);
  if (!found) return false;
  double scale = entity_scale * tables.header_scale * transform_x_scale;
  if (!std::isfinite(scale) || !(scale > 0)) return false;
  const std::vector<double>& raw = *found;
  if (raw.size() < 2) return false;
  pattern.clear();
  double sum = 0;
  bool has_gap = false;
  for (double e : raw) {
    if (!std::isfinite(e)) return false;
    pattern.push_back(e * scale);
    sum += std::fabs(pattern.back());
    has_gap = has_gap || pattern.back() < 0;
  }
  return sum > 1e-9 && has_gap;
}

std::vector<double> entity_dash_pattern(const LinetypeTables& tables, std::string_view entity_linetype,
                                        double entity_scale, std::string_view effective_layer,
                                        double transform_x_scale) {
  std::vector<double> pattern;
  if (!entity_dash_pattern_into(tables, entity_linetype, entity_scale, effective_layer, transform_x_scale, pattern)) {
    return {};
  }
  return pattern;
}

void apply_dash_pattern(const std::vector<double>& pattern, std::vector<geometry2d::DrawingItem>& items,
                        std::size_t first) {
  for (std::size_t k = first; k < items.size(); ++k) {
    geometry2d::DrawingItem& item = items[k];
    if (item.style.fill) continue;
    geometry2d::GeometryList rebuilt;
    for (NativeGeometry& g : item.geometry) {
      if (auto* line = std::get_if<geometry2d::Line>(&g)) {
        auto dashes = apply_dxf_linetype({line->start, line->end}, pattern);
        if (rebuilt.empty()) {
          rebuilt = std::move(dashes);
        } else {
          for (auto& d : dashes) rebuilt.push_back(std::move(d));
        }
        continue;
      }
      if (auto* polyline = std::get_if<geometry2d::Polyline>(&g)) {
        bool straight = true;
        for (double b : polyline->bulges) straight = straight && std::fabs(b) <= 1e-12;
        if (straight) {
          std::vector<Point> points = polyline->points;
          if (polyline->closed && !points.empty()) points.push_back(points.front());
          auto dashes = apply_dxf_linetype(points, pattern);
          for (auto& d : dashes) rebuilt.push_back(std::move(d));
          continue;
        }
      }
      rebuilt.push_back(std::move(g));
    }
    item.geometry = std::move(rebuilt);
  }
}

void apply_entity_linetype(const LinetypeTables& tables, std::string_view entity_linetype, double entity_scale,
                           std::string_view effective_layer, double transform_x_scale,
                           std::vector<geometry2d::DrawingItem>& items, std::size_t first) {
  std::vector<double> pattern =
      entity_dash_pattern(tables, entity_linetype, entity_scale, effective_layer, transform_x_scale);
  if (!pattern.empty()) apply_dash_pattern(pattern, items, first);
}

}  // namespace korvaine::document
