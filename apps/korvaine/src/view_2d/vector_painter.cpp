/*
 * Clips rectangles and turns a run of items of the combined mesh into a single draw for a painter.
 */
#include "apps/korvaine/src/view_2d/vector_painter.h"

#include <algorithm>

namespace korvaine::view_2d {

ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  // Rectangles that do not overlap give min above max: x 0..10 and 20..30 give 20..10.
  return {std::max(a.min_x, b.min_x), std::max(a.min_y, b.min_y), std::min(a.max_x, b.max_x),
          std::min(a.max_y, b.max_y)};
}

void add_vector_paint_callback(const CombinedVectorMesh& combined, VectorPainter& painter,
                               std::size_t first, std::size_t end, float scale, float origin_x,
                               float origin_y) {
  // An empty run passes this check and adds nothing.
  if (first > end || end > combined.item_ranges.size() || !combined.mesh) return;
  std::optional<IndexRange> range;
  for (std::size_t i = first; i < end; ++i) {
    const std::optional<IndexRange>& all = combined.item_ranges[i].all;
    if (!all) continue;
    if (!range) range = *all;
    // Ranges must ascend: 10..20, none, 35..50 draws 10..50.
    range->end = all->end;
  }
  if (!range) return;
  painter.add_vector_callback({combined.mesh, range->start, range->end, combined.origin,
                               {origin_x, origin_y}, scale / combined.scale});
}

}  // namespace korvaine::view_2d
