#include "apps/korvaine/src/document/dxf_linetype/dxf_linetype.h"

#include <cmath>

#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using zembrol_model::NativeGeometry;
using zembrol_model::Point;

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

std::vector<NativeGeometry> apply_dxf_linetype(const std::vector<Point>& points, const std::vector<double>& p) {
  const std::size_t n = p.size();
  double total = 0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    total += std::hypot(points[i + 1].x - points[i].x, points[i + 1].y - points[i].y);
  }
  double period = 0;
  for (double e : p) period += std::fabs(e);
  std::vector<NativeGeometry> out;
  if (!std::isfinite(total) || total / period * static_cast<double>(n) > 1e5) {
    out.push_back(zembrol_model::Polyline{points, {}, false});
    return out;
  }
  std::size_t i = 0;
  double remaining = std::max(std::fabs(p[0]), 1e-9);
  for (std::size_t s = 0; s + 1 < points.size(); ++s) {
    const Point a = points[s];
    const Point b = points[s + 1];
    double u = std::hypot(b.x - a.x, b.y - a.y);
    if (u <= 1e-12 || !std::isfinite(u)) continue;
    double t = 0;
    while (out.size() < max_dash_lines) {
      double step = std::min(remaining, u - t);
      double t2 = t + step;
      if (p[i] >= 0) {
        out.push_back(zembrol_model::Line{{a.x + (b.x - a.x) * t / u, a.y + (b.y - a.y) * t / u},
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
  return out;
}

std::vector<double> entity_dash_pattern(const LinetypeTables& tables, std::string_view entity_linetype,
                                        double entity_scale, std::string_view effective_layer,
                                        double transform_x_scale) {
  if (!tables.line_types || tables.line_types->empty()) return {};
  std::string name = base::ascii_lowercase(entity_linetype);
  if (name == "bylayer") {
    auto it = tables.layer_line_types ? tables.layer_line_types->find(base::ascii_lowercase(effective_layer))
                                      : LayerLineTypes::const_iterator{};
    name = tables.layer_line_types && it != tables.layer_line_types->end() ? it->second : "continuous";
  }
  auto found = tables.line_types->find(name);
  if (found == tables.line_types->end()) return {};
  double scale = entity_scale * tables.header_scale * transform_x_scale;
  if (!std::isfinite(scale) || !(scale > 0)) return {};
  const std::vector<double>& raw = found->second;
  if (raw.size() < 2) return {};
  std::vector<double> pattern;
  pattern.reserve(raw.size());
  double sum = 0;
  bool has_gap = false;
  for (double e : raw) {
    if (!std::isfinite(e)) return {};
    pattern.push_back(e * scale);
    sum += std::fabs(pattern.back());
    has_gap = has_gap || pattern.back() < 0;
  }
  if (!(sum > 1e-9) || !has_gap) return {};
  return pattern;
}

void apply_dash_pattern(const std::vector<double>& pattern, std::vector<zembrol_model::DrawingItem>& items,
                        std::size_t first) {
  for (std::size_t k = first; k < items.size(); ++k) {
    zembrol_model::DrawingItem& item = items[k];
    if (item.style.fill) continue;
    std::vector<NativeGeometry> rebuilt;
    for (NativeGeometry& g : item.geometry) {
      if (auto* line = std::get_if<zembrol_model::Line>(&g)) {
        auto dashes = apply_dxf_linetype({line->start, line->end}, pattern);
        if (rebuilt.empty()) {
          rebuilt = std::move(dashes);
        } else {
          for (auto& d : dashes) rebuilt.push_back(std::move(d));
        }
        continue;
      }
      if (auto* polyline = std::get_if<zembrol_model::Polyline>(&g)) {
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
                           std::vector<zembrol_model::DrawingItem>& items, std::size_t first) {
  std::vector<double> pattern =
      entity_dash_pattern(tables, entity_linetype, entity_scale, effective_layer, transform_x_scale);
  if (!pattern.empty()) apply_dash_pattern(pattern, items, first);
}

}  // namespace korvaine::document
