// The pattern of a patterned DWG hatch: each pattern line definition is a family of parallel,
// optionally dashed lines, clipped to the boundary loops by even-odd pairing of crossings (so
// inner loops stay empty), as Line geometries under a transform. Pure function; any thread.
//
// The work is bounded for any input: definitions whose spacing is below 1e-10 or not finite,
// or that need more than 100,000 lines across the boundary, are skipped; a span needing more
// than 100,000 dash repetitions is skipped; the lines visited plus the dash elements evaluated
// over all definitions stop at 100,000, and at most 100,000 segments are made; the crossing
// tests (lines visited × boundary edges) stop at 100,000,000, so that a boundary of millions of
// edges cannot make the work quadratic. Reaching a limit ends the pattern silently with the
// segments made so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/dwg/dwg_document.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::document {

inline constexpr double hatch_min_spacing = 1e-10;
inline constexpr double hatch_max_lines = 100'000;
inline constexpr double hatch_max_dash_repeats = 100'000;
inline constexpr std::size_t hatch_work_budget = 100'000;
inline constexpr std::size_t hatch_max_segments = 100'000;
inline constexpr std::uint64_t hatch_max_edge_tests = 100'000'000;
inline constexpr double hatch_shortest_dash = 0.015;

// The segments of the hatch's pattern line definitions (used as stored: the pattern scale and
// angle are already applied) over `loops` (closed point loops in hatch coordinates), mapped
// through `transform`, in generation order.
std::vector<geometry2d::Line> hatch_pattern_lines(const dwg::DwgHatch& hatch,
                                                  std::span<const std::vector<geometry2d::Point>> loops,
                                                  const geometry2d::Affine& transform);

}  // namespace korvaine::document
