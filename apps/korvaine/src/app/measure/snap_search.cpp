/*
 * Finds what the pointer snaps to by trying the candidates in a fixed order and stopping at the
 * first kind that hits. find_snap_target tests ruler endpoints against the pointer itself, then
 * converts the pointer to a drawing point and the snap radius to drawing units for the segment
 * tree and the vertex list. A perpendicular foot from the tree wins over a vertex, and the tree's
 * edge hit is held back until the vertices have been scanned. With no hit, the target is the
 * pointer's drawing point. The painter is separate and needs only the kind and a view position.
 */
#include "apps/korvaine/src/app/measure/snap_search.h"

#include <algorithm>
#include <cmath>

namespace korvaine::app::measure {

namespace {

constexpr float snap_radius_points = 10.0f;

}  // namespace

double snap_scale(const SnapContext& context) {
  const ViewMapping2d& m = context.mapping;
  return geometry::world_to_view_scale(m.view, m.extents, m.zoom);
}

std::optional<RulerEndHit> nearest_snap_point(const ViewMapping2d& mapping, std::span<const MeasurementRuler> rulers,
                                              ScreenPoint pointer) {
  std::optional<RulerEndHit> best;
  for (std::size_t i = 0; i < rulers.size(); ++i) {
    for (const RulerEnd end : {RulerEnd::start, RulerEnd::end}) {
      const Point p = end == RulerEnd::start ? rulers[i].start : rulers[i].end;
      const auto d2 = geometry::squared_distance_within_snap_radius(pointer, p, mapping);
      // The strict comparison keeps the earlier of equal distances, so two rulers sharing an
      // endpoint give the lower index, and a zero-length ruler gives its start.
      if (d2 && (!best || *d2 < best->squared_distance)) best = RulerEndHit{i, end, *d2};
    }
  }
  return best;
}

SegmentHits query_segment_cache(const SnapSegmentCache* cache, Point query, std::optional<Point> reference,
                                double radius_squared) {
  SegmentHits hits;
  // The query starts at node 0, which a tree without nodes doesn't have.
  if (!cache || cache->tree.nodes.empty()) return hits;
  nearest_segment_in_tree(cache->tree, cache->segments, 0, reference, hits, query, radius_squared);
  return hits;
}

SnapTarget find_snap_target(const SnapContext& context, ScreenPoint pointer, std::optional<Point> reference,
                            bool include_rulers) {
  const ViewMapping2d& mapping = context.mapping;
  if (include_rulers) {
    if (const auto hit = nearest_snap_point(mapping, context.rulers, pointer)) {
      const MeasurementRuler& r = context.rulers[hit->ruler];
      return {hit->end == RulerEnd::start ? r.start : r.end, SnapKind::ruler_endpoint};
    }
  }
  const Point world = geometry::screen_to_world_2d(pointer, mapping);
  // Dividing by the view scale keeps the reach constant on screen: at scale 2 the 10 points become
  // 5 drawing units, and the tree query gets 25.
  const double radius = snap_radius_points / snap_scale(context);

  std::optional<EdgeHit> edge;
  if (context.cache && !context.cache->segments.empty()) {
    const SegmentHits hits = query_segment_cache(context.cache, world, reference, radius * radius);
    if (hits.perpendicular) return {hits.perpendicular->point, SnapKind::perpendicular_foot};
    edge = hits.edge;
  }

  // The vertices are sorted by x: the band [x − r, x + r] is found by two binary searches.
  const auto by_x = [](const Point& p, double x) { return p.x < x; };
  // Needs the vertices sorted by x. With world.x 100 and radius 5 the scan starts at the first x
  // not below 95 and ends after the last one not above 105.
  const auto first = std::lower_bound(context.vertices.begin(), context.vertices.end(), world.x - radius, by_x);
  std::optional<geometry::SnapVertexCandidate> best;
  for (auto it = first; it != context.vertices.end() && it->x <= world.x + radius; ++it) {
    // Written as a negated test so that a NaN y is skipped too. This only narrows the scan to a
    // square; snap_vertex_candidate can still reject a vertex, and its distance does the ranking.
    if (!(std::abs(it->y - world.y) <= radius)) continue;
    const auto candidate = geometry::snap_vertex_candidate(pointer, mapping, *it);
    if (candidate && (!best || candidate->squared_distance < best->squared_distance)) best = candidate;
  }
  if (best) return {best->vertex, SnapKind::vertex};
  if (edge) return {edge->point, SnapKind::edge};
  return {world, SnapKind::none};
}

void paint_snap_marker(ImDrawList& list, SnapKind kind, bool white_background, float x, float y) {
  const ImU32 c = white_background ? IM_COL32(15, 115, 155, 255) : IM_COL32(95, 220, 255, 255);
  const ImVec2 at{x, y};
  switch (kind) {
    case SnapKind::ruler_endpoint:
    case SnapKind::vertex:
      list.AddCircleFilled(at, 3.0f, c);
      list.AddCircle(at, 8.0f, c, 0, 1.5f);
      break;
    case SnapKind::edge:
      list.AddRect({x - 5, y - 5}, {x + 5, y + 5}, c, 2.0f, 0, 1.5f);
      list.AddCircleFilled(at, 2.0f, c);
      break;
    case SnapKind::perpendicular_foot:
      // View y grows downwards, so the two strokes meet at the lower left, 7 points off the foot,
      // which itself stays uncovered.
      list.AddLine({x - 7, y + 7}, {x - 7, y - 7}, c, 2.5f);
      list.AddLine({x - 7, y + 7}, {x + 7, y + 7}, c, 2.5f);
      break;
    case SnapKind::none: break;
  }
}

}  // namespace korvaine::app::measure
