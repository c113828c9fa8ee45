#include "apps/korvaine/src/app/measure/rulers.h"

#include <cmath>
#include <cstdio>

#include "platform/shell/fonts.h"

namespace korvaine::app::measure {

namespace {

constexpr double epsilon = 2.220446049250313e-16;  // 2^-52
constexpr double sin_1_degree = 0.01745240643728351;
constexpr double step_15_degrees = 0.2617993877991494;
constexpr double perpendicular_mark_radius_points = 2.0;

Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
double dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }
double length(Point v) { return std::hypot(v.x, v.y); }
double squared_length(Point v) { return dot(v, v); }
Point direction(const SnapSegment& s) { return minus(s.p1, s.p0); }

// Whether the edge found within 2 points of `at` meets `along` within 1° of a right angle.
bool perpendicular_at(const SnapSegmentCache* cache, Point at, Point along, double radius2) {
  const SegmentHits hits = query_segment_cache(cache, at, std::nullopt, radius2);
  if (!hits.edge) return false;
  const Point v = direction(hits.edge->segment);
  const double lengths = length(v) * length(along);
  return lengths > epsilon && std::abs(dot(v, along)) / lengths <= sin_1_degree;
}

bool finite(ImVec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

ImVec2 to_screen(Point p, const ViewMapping2d& mapping) {
  const ScreenPoint s = geometry::world_to_screen_2d(p, mapping);
  return {s[0], s[1]};
}

void paint_right_angle_mark(ImDrawList& list, ImVec2 e) {
  const ImVec2 k{e.x - 7, e.y + 7};
  const ImVec2 up{k.x, k.y - 14}, right{k.x + 14, k.y};
  const ImU32 underlay = IM_COL32(0, 0, 0, 200), mark = IM_COL32(95, 220, 255, 255);
  list.AddLine(k, up, underlay, 4.0f);
  list.AddLine(k, up, mark, 2.5f);
  list.AddLine(k, right, underlay, 4.0f);
  list.AddLine(k, right, mark, 2.5f);
}

}  // namespace

std::optional<RulerStartEdge> find_start_edge(const SnapSegmentCache* cache, Point point, double radius_squared) {
  const SegmentHits hits = query_segment_cache(cache, point, std::nullopt, radius_squared);
  if (!hits.edge) return std::nullopt;
  RulerStartEdge edge{.segments = {}, .hit = *hits.edge};
  for (const SnapSegment& s : cache->segments) {
    if (s.curve_id == hits.edge->segment.curve_id) edge.segments.push_back(s);
  }
  return edge;
}

ConstrainedRuler constrain_ruler(const RulerStartEdge* edge, bool shift, bool alt, Point start, Point end,
                                 Point pointer, double tolerance) {
  if (shift) {
    const Point w = minus(pointer, start);
    const double d = length(w);
    if (!(d > epsilon)) return {start, start, false};
    const double angle = std::round(std::atan2(w.y, w.x) / step_15_degrees) * step_15_degrees;
    return {start, {start.x + d * std::cos(angle), start.y + d * std::sin(angle)}, false};
  }
  if (!edge || !(squared_length(direction(edge->hit.segment)) > epsilon)) return {start, end, false};
  if (alt) {
    Point best = closest_point_on_segment(edge->hit.segment, end);
    double best2 = squared_length(minus(end, best));
    bool found = false;
    for (const SnapSegment& s : edge->segments) {
      const Point p = closest_point_on_segment(s, end);
      const double d2 = squared_length(minus(end, p));
      if (!found || d2 < best2) {
        best = p;
        best2 = d2;
        found = true;
      }
    }
    return {best, end, true};
  }
  const Point ruler = minus(end, start);
  const double r = length(ruler);
  if (!(r > epsilon)) return {start, end, false};
  const Point u = direction(edge->hit.segment);
  const double u_length = length(u);
  const double along = std::abs(dot(ruler, u)) / u_length;
  if (!(along <= tolerance && along <= r * sin_1_degree)) return {start, end, false};
  Point n{-u.y / u_length, u.x / u_length};
  if (dot(ruler, n) < 0) n = {-n.x, -n.y};
  return {start, {start.x + r * n.x, start.y + r * n.y}, true};
}

ConstrainedRuler snap_angle_15deg(Point start, Point target, Point pointer, double tolerance,
                                  const RulerStartEdge* edge, bool shift, bool alt) {
  return constrain_ruler(edge, shift, alt, start, target, pointer, tolerance);
}

MeasurementRuler place_ruler_end(Point start, const SnapTarget& target, Point pointer, double tolerance,
                                 const RulerStartEdge* edge, bool shift, bool alt) {
  const bool foot = target.kind == SnapKind::perpendicular_foot;
  if (foot && !shift && !alt) return {start, target.point, false, true};
  const ConstrainedRuler c = snap_angle_15deg(start, target.point, pointer, tolerance, edge, shift, alt);
  if (shift || c.changed) return {c.start, c.end, c.changed, false};
  return {c.start, c.end, false, foot};
}

MeasurementRuler snap_ruler_point(const SnapContext& context, const MeasurementRuler& ruler, RulerEnd moving,
                                  ScreenPoint pointer, bool shift, bool alt) {
  const double s = snap_scale(context);
  const double radius = start_edge_radius_points / s;
  const double tolerance = ruler_lock_tolerance_points / s;
  const Point world = geometry::screen_to_world_2d(pointer, context.mapping);
  if (moving == RulerEnd::end) {
    const auto edge = find_start_edge(context.cache, ruler.start, radius * radius);
    const SnapTarget t = find_snap_target(context, pointer, ruler.start, false);
    const bool foot = t.kind == SnapKind::perpendicular_foot;
    if (foot && !shift && !alt) return {ruler.start, t.point, false, true};
    const ConstrainedRuler c =
        constrain_ruler(edge ? &*edge : nullptr, shift, alt, ruler.start, t.point, world, tolerance);
    return {c.start, c.end, c.changed, foot && !shift && !c.changed};
  }
  const SnapTarget t = find_snap_target(context, pointer, ruler.end, false);
  const auto edge = find_start_edge(context.cache, t.point, radius * radius);
  const ConstrainedRuler c =
      constrain_ruler(edge ? &*edge : nullptr, shift, alt, t.point, ruler.end, world, tolerance);
  if (c.changed) {
    const Point start = alt ? c.start : closest_point_on_segment(edge->hit.segment, ruler.end);
    return {start, ruler.end, true, false};
  }
  return {t.point, ruler.end, t.kind == SnapKind::perpendicular_foot && !shift, false};
}

MeasurementRuler mark_perpendicular_ends(const MeasurementRuler& ruler, const SnapSegmentCache* cache, double scale) {
  MeasurementRuler marked = ruler;
  marked.perpendicular_at_start = false;
  marked.perpendicular_at_end = false;
  if (!cache || cache->tree.nodes.empty()) return marked;
  const double radius = perpendicular_mark_radius_points / scale;
  marked.perpendicular_at_start = perpendicular_at(cache, ruler.start, minus(ruler.end, ruler.start), radius * radius);
  marked.perpendicular_at_end = perpendicular_at(cache, ruler.end, minus(ruler.start, ruler.end), radius * radius);
  return marked;
}

std::optional<DisplayUnit> display_unit(std::string_view name, double drawing_units_per_unit) {
  if (name.empty() || !std::isfinite(drawing_units_per_unit) || !(drawing_units_per_unit > 0)) return std::nullopt;
  return DisplayUnit{name, drawing_units_per_unit};
}

std::string ruler_label(double length, std::optional<DisplayUnit> unit) {
  const double value = unit ? length / unit->size : length;
  const int size = std::snprintf(nullptr, 0, "%.3f", value);
  std::string text(std::size_t(std::max(size, 0)), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.3f", value);
  if (unit) {
    text += ' ';
    text += unit->name;
  } else {
    text += " units";
  }
  return text;
}

void paint_measurement_ruler(ImDrawList& list, const ViewMapping2d& mapping, const MeasurementRuler& ruler,
                             std::optional<DisplayUnit> unit, bool live) {
  const ImVec2 a = to_screen(ruler.start, mapping), b = to_screen(ruler.end, mapping);
  // A ruler far outside the f32 range of the view has no place on screen.
  if (!finite(a) || !finite(b)) return;
  const ImU32 c = live ? IM_COL32(95, 220, 255, 255) : IM_COL32(80, 205, 245, 255);
  list.AddLine(a, b, IM_COL32(0, 0, 0, 180), 5.0f);
  list.AddLine(a, b, c, 2.0f);
  for (const auto& [e, perpendicular] : {std::pair{a, ruler.perpendicular_at_start}, {b, ruler.perpendicular_at_end}}) {
    if (perpendicular) {
      paint_right_angle_mark(list, e);
    } else {
      list.AddCircleFilled(e, 5.0f, c);
      list.AddCircle(e, 5.0f, IM_COL32(255, 255, 255, 255), 0, 1.0f);
    }
  }

  const std::string text = ruler_label(length(minus(ruler.end, ruler.start)), unit);
  ImFont* font = shell::ui_font(shell::UiFontWeight::regular, 13);
  if (!font) font = ImGui::GetFont();
  const float size = 13.0f;
  const ImVec2 extent = font->CalcTextSizeA(size, 1e9f, 0.0f, text.data(), text.data() + text.size());
  const ImVec2 mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
  const ImVec2 box_size{extent.x + 16, extent.y + 8};
  const ImVec2 box_min{mid.x - box_size.x / 2, mid.y - 16 - box_size.y / 2};
  const ImVec2 box_max{box_min.x + box_size.x, box_min.y + box_size.y};
  list.AddRectFilled(box_min, box_max, IM_COL32(0, 0, 0, 225), 5.0f);
  list.AddRect(box_min, box_max, c, 5.0f, 0, 1.0f);
  if (!text.empty()) {
    list.AddText(font, size, {box_min.x + 8, box_min.y + 4}, IM_COL32(255, 255, 255, 255), text.data(),
                 text.data() + text.size());
  }
}

}  // namespace korvaine::app::measure
