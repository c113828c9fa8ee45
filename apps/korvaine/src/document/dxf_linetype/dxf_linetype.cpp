#include "apps/korvaine/src/document/dxf_linetype/dxf_linetype.h"

#include <algorithm>
#include <cmath>


namespace korvaine::document {
namespace {

using geometry2d::NativeGeometry;
using geometry2d::Point;

constexpr std::size_t max_dash_lines = 100000;

}  // namespace

LinetypeIndex build_linetype_index(const dxf::Drawing& drawing) {
  const dxf::NameTable& linetypes = drawing.linetype_names;
  const dxf::NameTable& layers = drawing.layer_names;
  // By key first (the first name of each key stands for it), then for every name.
  std::vector<const std::vector<double>*> elements_by_key(linetypes.size(), nullptr);
  for (const dxf::LineType& type : drawing.line_types) elements_by_key[linetypes.key_id(type.name)] = &type.elements;
  std::vector<dxf::NameId> layer_linetype_by_key(layers.size(), linetypes.key_id(dxf::linetype_continuous));
  for (const dxf::Layer& layer : drawing.layers) {
    layer_linetype_by_key[layers.key_id(layer.name)] = linetypes.key_id(layer.linetype);
  }
  LinetypeIndex index;
  index.by_linetype.resize(linetypes.size());
  index.is_by_layer.resize(linetypes.size());
  for (dxf::NameId id = 0; id < linetypes.size(); ++id) {
    index.by_linetype[id] = elements_by_key[linetypes.key_id(id)];
    index.is_by_layer[id] = linetypes.key_id(id) == linetypes.key_id(dxf::linetype_by_layer);
  }
  index.by_layer.resize(layers.size());
  for (dxf::NameId id = 0; id < layers.size(); ++id) {
    index.by_layer[id] = elements_by_key[layer_linetype_by_key[layers.key_id(id)]];
  }
  return index;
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
const std::vector<double>* find_line_type(const LinetypeTables& tables, dxf::NameId entity_linetype,
                                          dxf::NameId effective_layer) {
  if (!tables.index) return nullptr;
  const LinetypeIndex& index = *tables.index;
  return index.is_by_layer[entity_linetype] ? index.by_layer[effective_layer] : index.by_linetype[entity_linetype];
}

}  // namespace

bool entity_dash_pattern_into(const LinetypeTables& tables, dxf::NameId entity_linetype, double entity_scale,
                              dxf::NameId effective_layer, double transform_x_scale,
                              std::vector<double>& pattern) {
  const std::vector<double>* found = find_line_type(tables, entity_linetype, effective_layer);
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

std::vector<double> entity_dash_pattern(const LinetypeTables& tables, dxf::NameId entity_linetype,
                                        double entity_scale, dxf::NameId effective_layer,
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

void apply_entity_linetype(const LinetypeTables& tables, dxf::NameId entity_linetype, double entity_scale,
                           dxf::NameId effective_layer, double transform_x_scale,
                           std::vector<geometry2d::DrawingItem>& items, std::size_t first) {
  std::vector<double> pattern =
      entity_dash_pattern(tables, entity_linetype, entity_scale, effective_layer, transform_x_scale);
  if (!pattern.empty()) apply_dash_pattern(pattern, items, first);
}

}  // namespace korvaine::document
