// Reading glyph runs as the paths they stand for: a glyph's contour mapped by its transform,
// and geometry lists walked with every run expanded into those paths. Pure functions, any
// thread.
#pragma once

#include <cstddef>
#include <span>

#include "libs/geometry2d/geometry.h"

namespace korvaine::geometry2d {

// `path` with every point mapped by `t` (an ArcTo's centre and end as points, its axes as
// vectors, its angles kept).
Path transformed_path(const Path& path, const Affine& t);

// Calls visit(path) with each contour of each glyph of `run`, in order, mapped by the glyph's
// transform.
template <class Visit>
void for_each_glyph_path(const GlyphRun& run, Visit&& visit) {
  for (const PlacedGlyph& glyph : run.glyphs) {
    for (const Path& contour : glyph.outline->contours) visit(transformed_path(contour, glyph.transform));
  }
}

// Calls visit(geometry) with each geometry of `list` in order, a glyph run as one Path
// geometry per contour (built for the call).
template <class Visit>
void for_each_drawn_geometry(std::span<const NativeGeometry> list, Visit&& visit) {
  for (const NativeGeometry& geometry : list) {
    if (const auto* run = std::get_if<GlyphRun>(&geometry)) {
      for_each_glyph_path(*run, [&](Path&& path) { visit(NativeGeometry{std::move(path)}); });
    } else {
      visit(geometry);
    }
  }
}

// The number of geometries for_each_drawn_geometry visits.
std::size_t drawn_geometry_count(std::span<const NativeGeometry> list);

}  // namespace korvaine::geometry2d
