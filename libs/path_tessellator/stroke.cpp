// Stroke: one quad per segment between the vertex pairs at its ends. A miter join within the
// limit shares one pair between both segments; a bevel join gives each segment its own pair
// and fills the outer wedge with a triangle around the centre point.

#include <cmath>
#include <memory>
#include <vector>

#include "libs/path_tessellator/path_tessellator.h"

namespace korvaine::tess {

namespace {

struct Vec {
  double x, y;
};

Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
double cross(Vec a, Vec b) { return a.x * b.y - a.y * b.x; }

struct Pair {
  std::uint32_t left, right;
};

// Per-sub-path lists, kept per thread so that strokes of many small paths do not allocate.
struct StrokeWorkspace {
  std::vector<Vec> points, direction, normal;
  std::vector<Pair> start, end;
  // Lists grown by one huge path are given back rather than kept for the thread's life.
  bool is_large() const { return points.capacity() > 65536 || start.capacity() > 65536; }
};

class Stroker {
 public:
  Stroker(const StrokeOptions& options, StrokeSink& sink, StrokeWorkspace& workspace)
      : options_(options), sink_(sink), work_(workspace),
        half_width_(0.5 * double{options.line_width}) {}

  bool stroke(const std::vector<Vec>& points, bool closed);
  // Why stroke() failed.
  const char* failure() const { return failure_; }

 private:
  std::uint32_t vertex(Vec at, Vec normal) {
    if (failed_) return no_vertex;
    StrokeVertex v;
    const Vec position = at + normal * half_width_;
    v.position = Point{static_cast<float>(position.x), static_cast<float>(position.y)};
    // A width or a miter reaching past the f32 range would hand out infinite positions.
    if (!std::isfinite(v.position.x) || !std::isfinite(v.position.y)) {
      failed_ = true;
      failure_ = stroke_out_of_range_text;
      return no_vertex;
    }
    v.path_position = Point{static_cast<float>(at.x), static_cast<float>(at.y)};
    v.normal = Point{static_cast<float>(normal.x), static_cast<float>(normal.y)};
    v.half_width = static_cast<float>(half_width_);
    const std::uint32_t index = sink_.add_vertex(v);
    if (index == no_vertex) {
      failed_ = true;
      failure_ = too_many_vertices_text;
    }
    return index;
  }
  Pair pair(Vec at, Vec normal) { return Pair{vertex(at, normal), vertex(at, normal * -1.0)}; }
  void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (!failed_) sink_.add_triangle(a, b, c);
  }
  void quad(Pair from, Pair to) {
    triangle(from.left, from.right, to.left);
    triangle(from.right, to.right, to.left);
  }

  const StrokeOptions& options_;
  StrokeSink& sink_;
  StrokeWorkspace& work_;
  double half_width_;
  bool failed_ = false;
  const char* failure_ = nullptr;
};

bool Stroker::stroke(const std::vector<Vec>& points, bool closed) {
  const std::size_t n = points.size();
  const std::size_t segment_count = closed ? n : n - 1;
  std::vector<Vec>& direction = work_.direction;
  std::vector<Vec>& normal = work_.normal;
  direction.resize(segment_count);
  normal.resize(segment_count);
  for (std::size_t i = 0; i < segment_count; ++i) {
    const Vec d = points[i + 1 == n ? 0 : i + 1] - points[i];
    const double length = std::hypot(d.x, d.y);
    direction[i] = d * (1.0 / length);
    normal[i] = Vec{-direction[i].y, direction[i].x};
  }

  // Pairs at the start and end of every segment.
  std::vector<Pair>& start = work_.start;
  std::vector<Pair>& end = work_.end;
  start.resize(segment_count);
  end.resize(segment_count);
  auto join = [&](std::size_t incoming, std::size_t outgoing, Vec at) {
    const Vec sum = normal[incoming] + normal[outgoing];
    const double length = std::hypot(sum.x, sum.y);
    if (options_.line_join == LineJoin::miter && length > 1e-9) {
      const Vec unit = sum * (1.0 / length);
      const double stretch = 1.0 / dot(unit, normal[outgoing]);
      if (stretch <= double{options_.miter_limit}) {
        const Pair shared = pair(at, unit * stretch);
        end[incoming] = shared;
        start[outgoing] = shared;
        return;
      }
    }
    end[incoming] = pair(at, normal[incoming]);
    start[outgoing] = pair(at, normal[outgoing]);
    const double turn = cross(direction[incoming], direction[outgoing]);
    if (turn == 0) return;  // straight on or straight back: no wedge
    const std::uint32_t centre = vertex(at, Vec{0, 0});
    if (turn > 0) {
      triangle(centre, end[incoming].right, start[outgoing].right);
    } else {
      triangle(centre, end[incoming].left, start[outgoing].left);
    }
  };

  if (closed) {
    for (std::size_t i = 0; i < n; ++i) join(i == 0 ? n - 1 : i - 1, i, points[i]);
  } else {
    const double start_shift = options_.start_cap == LineCap::square ? half_width_ : 0.0;
    const double end_shift = options_.end_cap == LineCap::square ? half_width_ : 0.0;
    start[0] = pair(points[0] - direction[0] * start_shift, normal[0]);
    for (std::size_t i = 1; i + 1 < n; ++i) join(i - 1, i, points[i]);
    end[segment_count - 1] =
        pair(points[n - 1] + direction[segment_count - 1] * end_shift, normal[segment_count - 1]);
  }
  for (std::size_t i = 0; i < segment_count; ++i) quad(start[i], end[i]);
  return !failed_;
}

}  // namespace

base::Result<void> stroke_path(const Path& path, const StrokeOptions& options, StrokeSink& sink) {
  if (!(std::isfinite(options.line_width) && options.line_width > 0)) return {};
  thread_local std::unique_ptr<StrokeWorkspace> workspace;
  if (!workspace || workspace->is_large()) workspace = std::make_unique<StrokeWorkspace>();
  Stroker stroker(options, sink, *workspace);
  std::vector<Vec>& points = workspace->points;
  for (const SubPath& sub : path.sub_paths) {
    if (static_cast<std::size_t>(sub.first) + sub.count > path.points.size()) continue;
    points.clear();
    for (std::uint32_t i = 0; i < sub.count; ++i) {
      const Point p = path.points[sub.first + i];
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      const Vec v{p.x, p.y};
      // Repeated points have no direction: keep one.
      if (!points.empty() && points.back().x == v.x && points.back().y == v.y) continue;
      points.push_back(v);
    }
    bool closed = sub.closed;
    if (closed && points.size() > 1 && points.back().x == points.front().x &&
        points.back().y == points.front().y) {
      points.pop_back();
    }
    if (points.size() < 2) continue;
    if (points.size() == 2) closed = false;  // a closed two-point path is its one segment
    if (!stroker.stroke(points, closed)) return base::make_error(stroker.failure());
  }
  return {};
}

}  // namespace korvaine::tess
