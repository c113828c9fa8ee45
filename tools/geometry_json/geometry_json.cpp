#include "tools/geometry_json/geometry_json.h"

#include <cstdio>

#include "libs/geometry2d/glyph_run.h"

namespace korvaine::geometry_json {

using nlohmann::ordered_json;
namespace zm = geometry2d;

std::string hex_word(std::uint32_t word) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", word);
  return buffer;
}

ordered_json point_json(const zm::Point& p) { return ordered_json::array({p.x, p.y}); }

ordered_json affine_json(const zm::Affine& t) { return ordered_json::array({t.a, t.b, t.c, t.d, t.e, t.f}); }

ordered_json gradient_json(const zm::GradientPaint& gradient) {
  ordered_json g;
  g["kind"] = static_cast<std::uint64_t>(gradient.kind);
  g["geometry"] = gradient.geometry;
  g["transform"] = affine_json(gradient.transform);
  g["spread"] = static_cast<int>(gradient.spread);
  ordered_json stops = ordered_json::array();
  for (const auto& stop : gradient.stops) {
    stops.push_back({stop.offset, stop.opacity, stop.color[0], stop.color[1], stop.color[2]});
  }
  g["stops"] = std::move(stops);
  return g;
}

ordered_json paint_json(const std::optional<zm::Paint>& paint) {
  if (!paint) return nullptr;
  if (auto* solid = std::get_if<zm::SolidPaint>(&*paint)) return {{"Solid", hex_word(solid->color)}};
  if (auto* exact = std::get_if<zm::SolidExactPaint>(&*paint)) return {{"SolidExact", hex_word(exact->color)}};
  const auto& gradient = std::get<std::shared_ptr<const zm::GradientPaint>>(*paint);
  return {{"Gradient", gradient_json(*gradient)}};
}

ordered_json segment_json(const zm::BezierSegment& segment) {
  if (auto* s = std::get_if<zm::LineTo>(&segment)) return {{"LineTo", {{"end", point_json(s->end)}}}};
  if (auto* s = std::get_if<zm::QuadraticTo>(&segment)) {
    return {{"QuadraticTo", {{"control", point_json(s->control)}, {"end", point_json(s->end)}}}};
  }
  if (auto* s = std::get_if<zm::CubicTo>(&segment)) {
    return {{"CubicTo",
             {{"control1", point_json(s->control1)}, {"control2", point_json(s->control2)}, {"end", point_json(s->end)}}}};
  }
  const auto& a = std::get<zm::ArcTo>(segment);
  return {{"ArcTo",
           {{"start_angle", a.start_angle}, {"sweep_angle", a.sweep_angle}, {"center", point_json(a.center)},
            {"axis_u", point_json(a.axis_u)}, {"axis_v", point_json(a.axis_v)}, {"end", point_json(a.end)}}}};
}

ordered_json geometry_json(const zm::NativeGeometry& geometry) {
  if (auto* g = std::get_if<zm::Line>(&geometry)) {
    return {{"Line", {{"start", point_json(g->start)}, {"end", point_json(g->end)}}}};
  }
  if (auto* g = std::get_if<zm::Arc>(&geometry)) {
    return {{"Arc",
             {{"center", point_json(g->center)}, {"radius", g->radius}, {"start_degrees", g->start_degrees},
              {"sweep_degrees", g->sweep_degrees}}}};
  }
  if (auto* g = std::get_if<zm::EllipticalArc>(&geometry)) {
    return {{"EllipticalArc",
             {{"center", point_json(g->center)}, {"axis_u", point_json(g->axis_u)}, {"axis_v", point_json(g->axis_v)},
              {"start_angle", g->start_angle}, {"sweep_angle", g->sweep_angle}, {"closed", g->closed}}}};
  }
  if (auto* g = std::get_if<zm::Polyline>(&geometry)) {
    ordered_json points = ordered_json::array();
    for (const auto& p : g->points) points.push_back(point_json(p));
    return {{"Polyline", {{"points", std::move(points)}, {"bulges", g->bulges}, {"closed", g->closed}}}};
  }
  if (auto* g = std::get_if<zm::Spline>(&geometry)) {
    ordered_json points = ordered_json::array();
    for (const auto& p : g->control_points) points.push_back(point_json(p));
    return {{"Spline",
             {{"control_points", std::move(points)}, {"knots", g->knots}, {"weights", g->weights},
              {"degree", g->degree}, {"closed", g->closed}, {"periodic", g->periodic}}}};
  }
  if (auto* g = std::get_if<zm::GlyphRun>(&geometry)) {
    ordered_json paths = ordered_json::array();
    zm::for_each_glyph_path(*g, [&](zm::Path&& path) { paths.push_back(geometry_json(std::move(path))); });
    return {{"GlyphRun", {{"paths", std::move(paths)}}}};
  }
  const auto& path = std::get<zm::Path>(geometry);
  ordered_json segments = ordered_json::array();
  for (const auto& s : path.segments) segments.push_back(segment_json(s));
  return {{"Path", {{"start", point_json(path.start)}, {"segments", std::move(segments)}, {"closed", path.closed}}}};
}

}  // namespace korvaine::geometry_json
