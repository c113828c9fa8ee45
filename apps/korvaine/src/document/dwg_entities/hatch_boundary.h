// The boundary of a DWG hatch as drawing geometry: one boundary path (a chain of line, arc and
// spline edges, or a bulge polyline) becomes one closed `Path` under a transform, and a path
// becomes the point loop that the pattern lines are clipped against. Pure functions; any thread.
#pragma once

#include <optional>
#include <vector>

#include "formats/dwg/dwg_document.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::document {

// The closed path of `boundary` under `transform`: lines as LineTo segments, arcs as ArcTo
// segments (clockwise edges with both angles negated), splines as LineTo segments through their
// 97 samples (or their control polygon), bulged polyline segments as arcs. None when the
// boundary yields no segment.
std::optional<geometry2d::Path> hatch_boundary_path(const dwg::HatchPath& boundary,
                                                    const geometry2d::Affine& transform);

// The point loop of one boundary geometry: only a Path gives one (its start, each LineTo end,
// and max(ceil(|sweep| · 32), 1) points along each ArcTo; Bézier segments add nothing).
std::optional<std::vector<geometry2d::Point>> flatten_hatch_loop(const geometry2d::NativeGeometry& geometry);

}  // namespace korvaine::document
