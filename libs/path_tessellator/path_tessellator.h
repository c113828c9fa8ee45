// 2D path tessellator: turns flattened paths (straight segments only) into triangles.
//
// Fill: nonzero and even-odd rules over any number of sub-paths, with holes, self-intersections,
// touching and coincident edges, collinear and repeated points. The triangles cover the filled
// region exactly once and use no vertices but the outline's own points and the crossings of its
// edges; a point lying on another edge is a vertex of the triangles on both sides of that edge,
// so the mesh has no T-junctions. Stroke: width, butt or square
// caps, miter joins with a limit (bevel beyond it) or bevel joins; closed sub-paths are joined
// at their start. Output goes through a sink that hands out u32 vertex indices and may refuse
// a vertex ("too many vertices"), which fails the whole tessellation.
//
// Input is already flattened, so the tolerance and sweep options are accepted and have no
// effect. Non-finite points are dropped by the builder and again by the tessellators, so no
// input makes them crash or loop. Every function here is pure and may run on any thread; a
// Path is a plain value.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::tess {

struct Point {
  float x = 0;
  float y = 0;
};

// One sub-path: `count` points from `first` in Path::points.
struct SubPath {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool closed = false;
};

struct Path {
  std::vector<Point> points;
  std::vector<SubPath> sub_paths;
};

// Builds a Path sub-path by sub-path: begin, line_to..., end. A begin while a sub-path is open
// ends it open first; build() does the same. Non-finite points are dropped.
class PathBuilder {
 public:
  PathBuilder() = default;
  // Builds into the lists of a finished Path (emptied first), reusing their capacity.
  explicit PathBuilder(Path storage);
  void begin(Point at);
  void line_to(Point to);
  void end(bool close);
  Path build();

 private:
  Path path_;
  bool open_ = false;
};

enum class FillRule : std::uint8_t { non_zero = 0, even_odd = 1 };
enum class SweepOrientation : std::uint8_t { horizontal = 0, vertical = 1 };

// What one fill may cost. The crossings of an outline's edges can number the square of the
// edge count, and every crossing is a point of the sweep, so a crafted outline of a few thousand
// edges could otherwise run for minutes and take gigabytes. The sweep's visits count its work on
// the active edges at every point: each edge scanned while few are active, each step of a
// tree's search and walk once many are, and the inner edges passed on the way to the nearest
// boundary edge (many under the nonzero rule where sub-paths overlap). Each limit grows with the
// outline's edge count (counted as at least min_edge_count) up to an overall cap.
struct FillLimits {
  std::uint64_t min_edge_count = 4096;
  std::uint64_t crossings_per_edge = 64;  // crossings split off
  std::uint64_t max_crossings = 4'194'304;
  std::uint64_t visits_per_edge = 16'384;  // active edges the sweep's points visit
  std::uint64_t max_visits = 134'217'728;
};

struct FillOptions {
  float tolerance = 0.15f;
  FillRule fill_rule = FillRule::non_zero;
  bool handle_intersections = true;  // crossings are always handled
  SweepOrientation sweep_orientation = SweepOrientation::horizontal;
  FillLimits limits;
};

enum class LineCap : std::uint8_t { butt = 0, square = 1 };
enum class LineJoin : std::uint8_t { miter = 0, bevel = 1 };

struct StrokeOptions {
  float line_width = 1.0f;
  float miter_limit = 4.0f;  // miter length / line width above which a join is bevelled
  float tolerance = 0.15f;
  LineCap start_cap = LineCap::butt;
  LineCap end_cap = LineCap::butt;
  LineJoin line_join = LineJoin::miter;
};

// The index a sink returns for a vertex it has no room for.
inline constexpr std::uint32_t no_vertex = 0xffffffffu;

// Receives the fill output. add_vertex returns the new vertex's index, or no_vertex when there
// is no room for it (a plain index rather than an optional: this call runs once per output
// vertex); add_triangle gets three indices add_vertex returned.
class FillSink {
 public:
  virtual ~FillSink() = default;
  virtual std::uint32_t add_vertex(Point position) = 0;
  virtual void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) = 0;
};

// A stroke vertex: position = path_position + normal * half_width. The normal is a unit vector
// except at miter joins, where it is the miter direction scaled to reach the miter point.
struct StrokeVertex {
  Point position;
  Point path_position;
  Point normal;
  float half_width = 0;
};

class StrokeSink {
 public:
  virtual ~StrokeSink() = default;
  virtual std::uint32_t add_vertex(const StrokeVertex& vertex) = 0;  // or no_vertex
  virtual void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) = 0;
};

// Error texts of both tessellators.
inline constexpr const char* too_many_vertices_text = "Too many vertices";
inline constexpr const char* stroke_out_of_range_text =
    "Stroke reaches beyond the range of 32-bit floating-point coordinates";

// Fills every sub-path of `path` as closed. Sub-paths with fewer than 3 points add nothing.
// Fails with "Too many vertices" when the sink refuses one (after some output reached the
// sink: callers discard a failed result), or, before any output, with "Fill exceeds the limit
// of <n> edge crossings ..." or "... of <n> edge visits ..." when the outline would cost more
// than options.limits allow for its edge count.
base::Result<void> fill_path(const Path& path, const FillOptions& options, FillSink& sink);

// Strokes every sub-path of `path`. A width that is not finite and > 0 draws nothing; so does
// a sub-path whose points all coincide. Fails with "Too many vertices" when the sink refuses
// one, or with stroke_out_of_range_text when a vertex (a point moved by the half width or a
// miter) would lie beyond the f32 range; output may have reached the sink before either.
base::Result<void> stroke_path(const Path& path, const StrokeOptions& options, StrokeSink& sink);

}  // namespace korvaine::tess
