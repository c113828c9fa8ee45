// Fill properties over generated paths, checked against a brute-force reference: the rule's
// area by band integration (bands split at every vertex height and every pairwise crossing
// height), winding numbers by ray casting, and sampled coverage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "libs/path_tessellator/path_tessellator.h"
#include "tests/libs/path_tessellator/flattened_glyphs.h"

namespace korvaine::tess {
namespace {

using Ring = std::vector<Point>;

struct Triangles {
  std::vector<Point> vertices;
  std::vector<std::uint32_t> indices;
};

class CollectingSink : public FillSink {
 public:
  explicit CollectingSink(std::size_t max_vertices = SIZE_MAX) : max_vertices_(max_vertices) {}
  std::uint32_t add_vertex(Point p) override {
    if (out.vertices.size() >= max_vertices_) return no_vertex;
    out.vertices.push_back(p);
    return static_cast<std::uint32_t>(out.vertices.size() - 1);
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    out.indices.insert(out.indices.end(), {a, b, c});
  }
  Triangles out;

 private:
  std::size_t max_vertices_;
};

Path make_path(const std::vector<Ring>& rings) {
  PathBuilder builder;
  for (const Ring& ring : rings) {
    if (ring.empty()) continue;
    builder.begin(ring[0]);
    for (std::size_t i = 1; i < ring.size(); ++i) builder.line_to(ring[i]);
    builder.end(true);
  }
  return builder.build();
}

base::Result<Triangles> fill(const std::vector<Ring>& rings, FillRule rule) {
  CollectingSink sink;
  FillOptions options;
  options.fill_rule = rule;
  auto result = fill_path(make_path(rings), options, sink);
  if (!result.ok()) return std::move(result).take_error();
  return std::move(sink.out);
}

bool inside_by_rule(int winding, FillRule rule) {
  return rule == FillRule::non_zero ? winding != 0 : (winding & 1) != 0;
}

struct Segment {
  double x0, y0, x1, y1;
};

struct Point2d {
  double x, y;
};

std::vector<Segment> segments_of(const std::vector<Ring>& rings) {
  std::vector<Segment> out;
  for (const Ring& ring : rings) {
    if (ring.size() < 3) continue;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const Point a = ring[i], b = ring[(i + 1) % ring.size()];
      out.push_back({a.x, a.y, b.x, b.y});
    }
  }
  return out;
}

// The proper crossings of the outline's segments, in f64.
std::vector<Point2d> crossings_of(const std::vector<Segment>& segments) {
  std::vector<Point2d> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (std::size_t j = i + 1; j < segments.size(); ++j) {
      const Segment& a = segments[i];
      const Segment& b = segments[j];
      const double dax = a.x1 - a.x0, day = a.y1 - a.y0, dbx = b.x1 - b.x0, dby = b.y1 - b.y0;
      const double denom = dax * dby - day * dbx;
      if (denom == 0) continue;
      const double t = ((b.x0 - a.x0) * dby - (b.y0 - a.y0) * dbx) / denom;
      const double u = ((b.x0 - a.x0) * day - (b.y0 - a.y0) * dax) / denom;
      if (t > 0 && t < 1 && u > 0 && u < 1) out.push_back({a.x0 + t * dax, a.y0 + t * day});
    }
  }
  return out;
}

// Area covered under the rule, integrated band by band.
double reference_area(const std::vector<Ring>& rings, FillRule rule) {
  const std::vector<Segment> segments = segments_of(rings);
  std::vector<double> ys;
  for (const Segment& s : segments) ys.insert(ys.end(), {s.y0, s.y1});
  for (const Point2d c : crossings_of(segments)) ys.push_back(c.y);
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  double area = 0;
  struct Crossing {
    double x_mid, x_top, x_bottom;
    int winding;
  };
  std::vector<Crossing> row;
  for (std::size_t k = 0; k + 1 < ys.size(); ++k) {
    const double top = ys[k], bottom = ys[k + 1], mid = 0.5 * (top + bottom);
    row.clear();
    for (const Segment& s : segments) {
      const double lo = std::min(s.y0, s.y1), hi = std::max(s.y0, s.y1);
      if (lo == hi || lo > top || hi < bottom) continue;
      auto x_at = [&](double y) { return s.x0 + (y - s.y0) / (s.y1 - s.y0) * (s.x1 - s.x0); };
      row.push_back({x_at(mid), x_at(top), x_at(bottom), s.y1 > s.y0 ? 1 : -1});
    }
    std::sort(row.begin(), row.end(),
              [](const Crossing& a, const Crossing& b) { return a.x_mid < b.x_mid; });
    int winding = 0;
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      winding += row[i].winding;
      if (!inside_by_rule(winding, rule)) continue;
      area += 0.5 * ((row[i + 1].x_top - row[i].x_top) + (row[i + 1].x_bottom - row[i].x_bottom)) *
              (bottom - top);
    }
  }
  return area;
}

int winding_at(const std::vector<Segment>& segments, double x, double y) {
  int winding = 0;
  for (const Segment& s : segments) {
    if ((s.y0 <= y) == (s.y1 <= y)) continue;
    const double cx = s.x0 + (y - s.y0) / (s.y1 - s.y0) * (s.x1 - s.x0);
    if (cx > x) winding += s.y1 > s.y0 ? 1 : -1;
  }
  return winding;
}

double distance_to_segments(const std::vector<Segment>& segments, double x, double y) {
  double best = INFINITY;
  for (const Segment& s : segments) {
    const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((x - s.x0) * dx + (y - s.y0) * dy) / length2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    best = std::min(best, std::hypot(x - (s.x0 + t * dx), y - (s.y0 + t * dy)));
  }
  return best;
}

double triangle_area(const Triangles& t, std::size_t i) {
  const Point a = t.vertices[t.indices[i]], b = t.vertices[t.indices[i + 1]],
              c = t.vertices[t.indices[i + 2]];
  return 0.5 * ((double{b.x} - a.x) * (double{c.y} - a.y) - (double{c.x} - a.x) * (double{b.y} - a.y));
}

bool point_in_triangle(const Triangles& t, std::size_t i, double x, double y) {
  const Point p[3] = {t.vertices[t.indices[i]], t.vertices[t.indices[i + 1]],
                      t.vertices[t.indices[i + 2]]};
  double sign[3];
  for (int k = 0; k < 3; ++k) {
    const Point a = p[k], b = p[(k + 1) % 3];
    sign[k] = (double{b.x} - a.x) * (y - a.y) - (double{b.y} - a.y) * (x - a.x);
  }
  return (sign[0] >= 0 && sign[1] >= 0 && sign[2] >= 0) ||
         (sign[0] <= 0 && sign[1] <= 0 && sign[2] <= 0);
}

struct Extent {
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  double size() const { return std::max(max_x - min_x, max_y - min_y); }
};

Extent extent_of(const std::vector<Ring>& rings) {
  Extent e;
  for (const Ring& ring : rings) {
    for (const Point p : ring) {
      e.min_x = std::min(e.min_x, double{p.x});
      e.max_x = std::max(e.max_x, double{p.x});
      e.min_y = std::min(e.min_y, double{p.y});
      e.max_y = std::max(e.max_y, double{p.y});
    }
  }
  return e;
}

// Checks area, orientation, containment and coverage of one fill; returns a failure text.
std::string check_fill(const std::vector<Ring>& rings, FillRule rule, std::mt19937& random) {
  auto result = fill(rings, rule);
  if (!result.ok()) return "fill failed: " + result.error();
  const Triangles& t = *result;
  for (std::uint32_t index : t.indices) {
    if (index >= t.vertices.size()) return "index out of range";
  }
  const double expected = reference_area(rings, rule);
  double positive = 0, negative = 0;
  for (std::size_t i = 0; i < t.indices.size(); i += 3) {
    const double a = triangle_area(t, i);
    (a > 0 ? positive : negative) += a;
  }
  const double total = positive - negative;
  const Extent extent = extent_of(rings);
  // Output positions are f32: allow their rounding on top of the relative bound.
  const double rounding = 1e-7 * extent.size() * extent.size();
  const double tolerance = 1e-6 * expected + rounding;
  if (std::fabs(total - expected) > tolerance) {
    return "area " + std::to_string(total) + " != reference " + std::to_string(expected);
  }
  // One orientation only: folded triangles would cancel in a signed sum.
  if (std::min(positive, -negative) > rounding) return "triangles of both orientations";

  const std::vector<Segment> segments = segments_of(rings);
  const double margin = 1e-5 * extent.size();
  auto classify = [&](double x, double y, bool& inside) {
    if (distance_to_segments(segments, x, y) <= margin) return false;
    inside = inside_by_rule(winding_at(segments, x, y), rule);
    return true;
  };
  for (std::size_t i = 0; i < t.indices.size(); i += 3) {
    const Point a = t.vertices[t.indices[i]], b = t.vertices[t.indices[i + 1]],
                c = t.vertices[t.indices[i + 2]];
    const double cx = (double{a.x} + b.x + c.x) / 3, cy = (double{a.y} + b.y + c.y) / 3;
    bool inside = false;
    if (classify(cx, cy, inside) && !inside) return "triangle " + std::to_string(i / 3) + " outside";
  }
  std::uniform_real_distribution<double> ux(extent.min_x, extent.max_x),
      uy(extent.min_y, extent.max_y);
  for (int s = 0; s < 48; ++s) {
    const double x = ux(random), y = uy(random);
    bool inside = false;
    if (!classify(x, y, inside)) continue;
    bool covered = false;
    for (std::size_t i = 0; i < t.indices.size() && !covered; i += 3) {
      covered = point_in_triangle(t, i, x, y);
    }
    if (covered != inside) {
      return std::string(inside ? "uncovered" : "covered outside") + " sample at " +
             std::to_string(x) + "," + std::to_string(y);
    }
  }
  return "";
}

bool strictly_inside_triangle(const Triangles& t, std::size_t i, double x, double y) {
  const Point p[3] = {t.vertices[t.indices[i]], t.vertices[t.indices[i + 1]], t.vertices[t.indices[i + 2]]};
  double sign[3];
  for (int k = 0; k < 3; ++k) {
    const Point a = p[k], b = p[(k + 1) % 3];
    sign[k] = (double{b.x} - a.x) * (y - a.y) - (double{b.y} - a.y) * (x - a.x);
  }
  return (sign[0] > 0 && sign[1] > 0 && sign[2] > 0) || (sign[0] < 0 && sign[1] < 0 && sign[2] < 0);
}

// Checks the mesh itself: every vertex is an outline point or a crossing of two segments, the
// triangles share their edges inside the fill (no T-junction, which cracks under MSAA), no
// sample is inside two triangles, and every sample away from the outline is covered exactly
// when the rule fills it. Returns a failure text.
std::string check_mesh(const std::vector<Ring>& rings, FillRule rule, const Triangles& t) {
  const std::vector<Segment> segments = segments_of(rings);
  const std::vector<Point2d> crossings = crossings_of(segments);
  const Extent extent = extent_of(rings);
  const double near = 1e-5 * std::max(extent.size(), 1e-30);
  for (std::size_t v = 0; v < t.vertices.size(); ++v) {
    const Point p = t.vertices[v];
    bool known = false;
    for (const Ring& ring : rings) {
      for (const Point q : ring) known |= q.x == p.x && q.y == p.y;
    }
    for (const Point2d c : crossings) known |= std::hypot(c.x - p.x, c.y - p.y) <= near;
    if (!known) return "vertex " + std::to_string(v) + " at " + std::to_string(p.x) + "," + std::to_string(p.y) + " is neither an outline point nor a crossing";
  }
  // Watertight: an edge of one triangle only must have the fill on one side and not on the
  // other; one inside the fill would be a crack, as a vertex on another triangle's edge makes.
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edge_uses;
  for (std::size_t i = 0; i < t.indices.size(); i += 3) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = t.indices[i + k], b = t.indices[i + (k + 1) % 3];
      ++edge_uses[{std::min(a, b), std::max(a, b)}];
    }
  }
  for (const auto& [edge, uses] : edge_uses) {
    const Point a = t.vertices[edge.first], b = t.vertices[edge.second];
    if (uses > 2) return "edge " + std::to_string(edge.first) + "-" + std::to_string(edge.second) + " has " + std::to_string(uses) + " triangles";
    if (uses == 2) continue;
    const double dx = double{b.x} - a.x, dy = double{b.y} - a.y, length = std::hypot(dx, dy);
    // Sides are sampled off a point of the edge (not its middle, where collinear runs meet),
    // nearer to it than to any outline segment not on its line; closer than the output's
    // rounding to another segment, they cannot be told apart.
    const double qx = a.x + 0.3 * dx, qy = a.y + 0.3 * dy;
    const double rounding = 1e-6 * extent.size();
    double clearance = INFINITY;
    for (const Segment& s : segments) {
      const auto off_line = [&](double x, double y) { return std::fabs((x - a.x) * dy - (y - a.y) * dx) / length; };
      if (off_line(s.x0, s.y0) <= rounding && off_line(s.x1, s.y1) <= rounding) continue;
      clearance = std::min(clearance, distance_to_segments({s}, qx, qy));
    }
    const double offset = std::min(rounding, 0.4 * clearance);
    if (offset < 0.1 * rounding) continue;
    const double nx = -dy / length * offset, ny = dx / length * offset;
    const bool one = inside_by_rule(winding_at(segments, qx + nx, qy + ny), rule);
    const bool other = inside_by_rule(winding_at(segments, qx - nx, qy - ny), rule);
    if (one == other) {
      char where[128];
      std::snprintf(where, sizeof where, " (%.9g,%.9g)-(%.9g,%.9g)", a.x, a.y, b.x, b.y);
      return "edge " + std::to_string(edge.first) + "-" + std::to_string(edge.second) + where +
             " of one triangle has the fill on " + (one ? "both sides" : "neither side");
    }
  }
  const double margin = 1e-5 * extent.size();
  constexpr int grid = 48;
  for (int gy = 0; gy < grid; ++gy) {
    for (int gx = 0; gx < grid; ++gx) {
      // Off the lattice of the shapes' round coordinates.
      const double x = extent.min_x + (extent.max_x - extent.min_x) * (gx + 0.3183) / grid;
      const double y = extent.min_y + (extent.max_y - extent.min_y) * (gy + 0.5772) / grid;
      if (distance_to_segments(segments, x, y) <= margin) continue;
      int covering = 0;
      for (std::size_t i = 0; i < t.indices.size(); i += 3) covering += strictly_inside_triangle(t, i, x, y);
      const bool inside = inside_by_rule(winding_at(segments, x, y), rule);
      if (covering > 1) return "sample " + std::to_string(x) + "," + std::to_string(y) + " is covered twice";
      if ((covering == 1) != inside) {
        return "sample " + std::to_string(x) + "," + std::to_string(y) + (inside ? " is not covered" : " is covered outside");
      }
    }
  }
  return "";
}

// Generators of path families. Every generator draws from the same engine.
Ring regular(double cx, double cy, double r, int n, double phase, bool reverse = false) {
  Ring ring;
  for (int i = 0; i < n; ++i) {
    const double a = phase + 2 * std::numbers::pi * i / n * (reverse ? -1 : 1);
    ring.push_back({static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a))});
  }
  return ring;
}

Ring scaled(Ring ring, double s) {
  for (Point& p : ring) p = {static_cast<float>(p.x * s), static_cast<float>(p.y * s)};
  return ring;
}

std::vector<Ring> generate(int family, std::mt19937& random) {
  std::uniform_real_distribution<double> unit(0, 1);
  auto u = [&](double lo, double hi) { return lo + (hi - lo) * unit(random); };
  auto count = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  switch (family) {
    case 0:  // convex
      return {regular(u(-50, 50), u(-50, 50), u(1, 100), count(3, 24), u(0, 6))};
    case 1: {  // concave star, simple
      Ring ring;
      const int n = count(3, 12);
      for (int i = 0; i < 2 * n; ++i) {
        const double a = std::numbers::pi * i / n, r = i % 2 ? u(5, 30) : u(40, 100);
        ring.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))});
      }
      return {ring};
    }
    case 2: {  // random points: self-intersecting
      Ring ring;
      const int n = count(3, 16);
      for (int i = 0; i < n; ++i) ring.push_back({static_cast<float>(u(-100, 100)), static_cast<float>(u(-100, 100))});
      return {ring};
    }
    case 3: {  // polygram {n/k}: every edge crosses others
      const int n = count(5, 13);
      int k = count(2, (n - 1) / 2);
      Ring ring;
      for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * ((i * k) % n) / n + 0.1;
        ring.push_back({static_cast<float>(80 * std::cos(a)), static_cast<float>(80 * std::sin(a))});
      }
      return {ring};
    }
    case 4: {  // holes: outer ring with inner rings of either direction, one overlapping
      std::vector<Ring> rings{regular(0, 0, 100, count(4, 20), u(0, 1))};
      const int holes = count(1, 3);
      for (int h = 0; h < holes; ++h) {
        rings.push_back(regular(u(-40, 40), u(-40, 40), u(5, 40), count(3, 10), u(0, 6), unit(random) < 0.5));
      }
      return rings;
    }
    case 5: {  // axis-aligned rectangles with holes, sharing edges and heights
      std::vector<Ring> rings;
      for (int r = 0; r < count(1, 4); ++r) {
        const float x = static_cast<float>(count(-5, 5) * 10), y = static_cast<float>(count(-5, 5) * 10);
        const float w = static_cast<float>(count(1, 6) * 10), h = static_cast<float>(count(1, 6) * 10);
        rings.push_back({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}});
        if (unit(random) < 0.5) rings.push_back({{x + 2, y + 2}, {x + 2, y + h - 2}, {x + w - 2, y + h - 2}, {x + w - 2, y + 2}});
      }
      return rings;
    }
    case 6: {  // collinear and repeated points inserted into a random polygon
      Ring base = generate(count(0, 3), random)[0];
      Ring ring;
      for (std::size_t i = 0; i < base.size(); ++i) {
        const Point a = base[i], b = base[(i + 1) % base.size()];
        ring.push_back(a);
        if (unit(random) < 0.4) ring.push_back(a);
        if (unit(random) < 0.5) ring.push_back({a.x + (b.x - a.x) * 0.5f, a.y + (b.y - a.y) * 0.5f});
        if (unit(random) < 0.3) ring.push_back({a.x + (b.x - a.x) * 0.25f, a.y + (b.y - a.y) * 0.25f});
      }
      return {ring};
    }
    case 7: {  // huge or tiny coordinates
      std::vector<Ring> rings = generate(count(0, 5), random);
      const double s = unit(random) < 0.5 ? 1e30 : 1e-30;
      for (Ring& ring : rings) ring = scaled(ring, s);
      return rings;
    }
    default: {  // duplicated sub-paths and sub-paths that touch at vertices
      Ring a = regular(0, 0, 50, count(3, 8), 0);
      Ring b = a;
      Ring c = regular(100, 0, 50, count(3, 8), std::numbers::pi);
      return {a, b, c};
    }
  }
}

// The rings as text, to rebuild a failing case.
std::string describe(const std::vector<Ring>& rings) {
  std::string out;
  char buffer[64];
  for (const Ring& ring : rings) {
    out += "{";
    for (const Point p : ring) {
      std::snprintf(buffer, sizeof buffer, "{%.9g, %.9g}, ", p.x, p.y);
      out += buffer;
    }
    out += "}\n";
  }
  return out;
}

TEST(FillProperties, area_containment_coverage_and_mesh_over_generated_paths) {
  std::mt19937 random(1234);
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    for (int family = 0; family < 9; ++family) {
      const std::vector<Ring> rings = generate(family, random);
      for (FillRule rule : {FillRule::non_zero, FillRule::even_odd}) {
        std::string failure = check_fill(rings, rule, random);
        if (failure.empty()) failure = check_mesh(rings, rule, *fill(rings, rule));
        ASSERT_EQ(failure, "") << "family " << family << " round " << round << " rule "
                               << static_cast<int>(rule) << "\n" << describe(rings);
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 400 * 9 * 2);
}

// The same checks over paths of some 300 edges made of generated ones side by side, overlapping
// where their offsets bring them together: once more than 64 edges are active at one height the
// sweep keeps them in a tree.
TEST(FillProperties, area_containment_coverage_and_mesh_over_many_edge_paths) {
  std::mt19937 random(4321);
  std::uniform_real_distribution<double> offset_x(-400, 400), offset_y(-20, 20);
  for (int round = 0; round < 24; ++round) {
    std::vector<Ring> rings;
    std::size_t edges = 0;
    while (edges <= 300) {
      const int family = std::uniform_int_distribution<int>(0, 8)(random);
      if (family == 7) continue;  // the huge and tiny coordinates would swamp the others
      const double dx = offset_x(random), dy = offset_y(random);
      for (Ring ring : generate(family, random)) {
        for (Point& q : ring) q = {static_cast<float>(q.x + dx), static_cast<float>(q.y + dy)};
        edges += ring.size();
        rings.push_back(std::move(ring));
      }
    }
    for (FillRule rule : {FillRule::non_zero, FillRule::even_odd}) {
      std::string failure = check_fill(rings, rule, random);
      if (failure.empty()) failure = check_mesh(rings, rule, *fill(rings, rule));
      ASSERT_EQ(failure, "") << "round " << round << " rule " << static_cast<int>(rule) << "\n"
                             << describe(rings);
    }
  }
}

Ring rectangle(float x, float y, float w, float h, bool reverse = false) {
  Ring ring{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  if (reverse) std::reverse(ring.begin(), ring.end());
  return ring;
}

// Each side of the ring cut into `pieces` collinear steps.
Ring with_collinear_points(const Ring& ring, int pieces) {
  Ring out;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point a = ring[i], b = ring[(i + 1) % ring.size()];
    for (int k = 0; k < pieces; ++k) {
      const float t = static_cast<float>(k) / static_cast<float>(pieces);
      out.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
    }
  }
  return out;
}

// A comb: teeth up along the top and down along the bottom, so the sweep meets split and merge
// points at every tooth.
Ring comb(int teeth) {
  Ring ring;
  for (int i = 0; i <= 2 * teeth; ++i) ring.push_back({static_cast<float>(10 * i), i % 2 ? 0.0f : 30.0f});
  for (int i = 2 * teeth; i >= 0; --i) ring.push_back({static_cast<float>(10 * i), i % 2 ? 100.0f : 70.0f});
  return ring;
}

Ring polygram(int n, int k, float radius) {
  Ring ring;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * ((i * k) % n) / n + 0.1;
    ring.push_back({static_cast<float>(radius * std::cos(a)), static_cast<float>(radius * std::sin(a))});
  }
  return ring;
}

std::vector<Ring> glyph(unsigned long character) {
  const auto glyphs = testing::flattened_glyphs(std::string(KORVAINE_FONT_FIXTURES) + "/DejaVuSans-AB.ttf",
                                                character, character);
  return glyphs.empty() ? std::vector<Ring>{} : glyphs[0];
}

struct ShapeCase {
  const char* name;
  std::vector<Ring> rings;
  FillRule rule;
  int vertices;   // the output's vertex count: the shape's distinct points and crossings
  int triangles;  // the triangle count; -1 where it depends on the diagonals chosen
};

TEST(FillMesh, covers_the_region_once_with_only_outline_points_and_crossings) {
  const Ring square = rectangle(0, 0, 10, 10);
  Ring doubled;  // every point twice, the first once more at the end
  for (const Point p : square) doubled.insert(doubled.end(), {p, p});
  doubled.push_back(square[0]);
  const ShapeCase cases[] = {
      {"convex 12-gon", {regular(0, 0, 50, 12, 0.1)}, FillRule::non_zero, 12, 10},
      {"concave star", {[] {
         Ring ring;
         for (int i = 0; i < 16; ++i) {
           const double a = std::numbers::pi * i / 8, r = i % 2 ? 20 : 50;
           ring.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))});
         }
         return ring;
       }()},
       FillRule::non_zero, 16, 14},
      {"comb", {comb(5)}, FillRule::even_odd, 22, 20},
      {"square with two holes, nonzero", {rectangle(0, 0, 100, 60), rectangle(10, 10, 30, 40, true), rectangle(60, 10, 30, 40, true)}, FillRule::non_zero, 12, 14},
      {"square with two holes, even-odd", {rectangle(0, 0, 100, 60), rectangle(10, 10, 30, 40), rectangle(60, 10, 30, 40)}, FillRule::even_odd, 12, 14},
      {"pentagram, nonzero", {polygram(5, 2, 50)}, FillRule::non_zero, 10, 8},
      {"pentagram, even-odd", {polygram(5, 2, 50)}, FillRule::even_odd, 10, 5},
      {"seven-pointed star {7/3}, even-odd", {polygram(7, 3, 50)}, FillRule::even_odd, 21, -1},
      {"bow tie", {{{0, 0}, {10, 10}, {10, 0}, {0, 10}}}, FillRule::non_zero, 5, 2},
      {"squares sharing an edge", {rectangle(0, 0, 10, 10), rectangle(10, 0, 10, 10)}, FillRule::non_zero, 6, 4},
      {"squares sharing half an edge", {rectangle(0, 0, 10, 10), rectangle(10, 5, 10, 10)}, FillRule::non_zero, 8, 6},
      {"square on a wider rectangle", {rectangle(0, 0, 10, 10), rectangle(0, 10, 20, 10)}, FillRule::non_zero, 7, 5},
      {"squares touching at a corner", {rectangle(0, 0, 10, 10), rectangle(10, 10, 10, 10)}, FillRule::even_odd, 7, 4},
      {"triangle touching a side", {rectangle(0, 0, 20, 20), {{20, 10}, {30, 0}, {30, 20}}}, FillRule::non_zero, 7, 4},
      // Under nonzero the inner corners lie inside the fill: the union's outline alone bounds it.
      {"overlapping squares, nonzero", {rectangle(0, 0, 20, 20), rectangle(10, 10, 20, 20)}, FillRule::non_zero, 8, 6},
      {"polygram {7/3}, nonzero", {polygram(7, 3, 50)}, FillRule::non_zero, 14, 12},
      {"overlapping squares, even-odd", {rectangle(0, 0, 20, 20), rectangle(10, 10, 20, 20)}, FillRule::even_odd, 10, -1},
      // A convex outline's points on the line of their neighbours lie on the outline only:
      // the corners suffice. In a concave one the sweep meets them and uses every one.
      {"convex collinear runs", {with_collinear_points(square, 4)}, FillRule::non_zero, 4, 2},
      {"concave collinear runs", {with_collinear_points({{0, 0}, {40, 0}, {40, 8}, {8, 8}, {8, 40}, {0, 40}}, 4)}, FillRule::non_zero, 24, 22},
      {"slanted concave collinear runs", {with_collinear_points({{0, 0}, {32, 8}, {12, 12}, {8, 40}}, 4)}, FillRule::non_zero, 16, 14},
      {"repeated points", {doubled}, FillRule::non_zero, 4, 2},
      // 48 edges start at the fan's top point, more than are sorted by insertion there.
      {"fan of 24 thin triangles from one point, in shuffled order", {[] {
         Ring ring;
         for (int i = 0; i < 24; ++i) {
           const double a = std::numbers::pi * ((i * 7) % 24 + 0.25) / 24, b = a + 0.5 * std::numbers::pi / 24;
           ring.push_back({0, 0});
           ring.push_back({static_cast<float>(100 * std::cos(a)), static_cast<float>(100 * std::sin(a))});
           ring.push_back({static_cast<float>(100 * std::cos(b)), static_cast<float>(100 * std::sin(b))});
         }
         return ring;
       }()},
       FillRule::non_zero, 49, 24},
      {"coincident squares, nonzero", {square, square}, FillRule::non_zero, 4, 2},
      {"coincident squares, even-odd", {square, square}, FillRule::even_odd, 0, 0},
      {"glyph B, nonzero", glyph('B'), FillRule::non_zero, -1, -1},
      {"glyph B, even-odd", glyph('B'), FillRule::even_odd, -1, -1},
      {"glyph A, nonzero", glyph('A'), FillRule::non_zero, -1, -1},
  };
  std::mt19937 random(99);
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.rings.empty());
    EXPECT_EQ(check_fill(c.rings, c.rule, random), "");
    auto result = fill(c.rings, c.rule);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(check_mesh(c.rings, c.rule, *result), "");
    // A vertex per distinct outline point and crossing at most; glyphs, whose outlines repeat
    // no point but their closing one, use each point once.
    std::vector<std::pair<float, float>> distinct;
    for (const Ring& ring : c.rings) {
      for (const Point p : ring) distinct.emplace_back(p.x, p.y);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const std::size_t crossings = crossings_of(segments_of(c.rings)).size();
    EXPECT_LE(result->vertices.size(), distinct.size() + crossings);
    const int expected_vertices = c.vertices >= 0 ? c.vertices : static_cast<int>(distinct.size());
    EXPECT_EQ(static_cast<int>(result->vertices.size()), expected_vertices);
    if (c.triangles >= 0) {
      EXPECT_EQ(static_cast<int>(result->indices.size() / 3), c.triangles);
    }
  }
}

TEST(FillRules, overlap_is_empty_under_even_odd_and_filled_under_nonzero) {
  const std::vector<Ring> two = {{{0, 0}, {20, 0}, {20, 20}, {0, 20}},
                                 {{10, 10}, {30, 10}, {30, 30}, {10, 30}}};
  struct Case {
    FillRule rule;
    double area;
  } cases[] = {{FillRule::non_zero, 700}, {FillRule::even_odd, 600}};
  for (const Case& c : cases) {
    auto result = fill(two, c.rule);
    ASSERT_TRUE(result.ok());
    double area = 0;
    bool overlap_covered = false;
    for (std::size_t i = 0; i < result->indices.size(); i += 3) {
      area += std::fabs(triangle_area(*result, i));
      overlap_covered |= point_in_triangle(*result, i, 15, 15);
    }
    EXPECT_NEAR(area, c.area, 1e-9);
    EXPECT_EQ(overlap_covered, c.rule == FillRule::non_zero);
  }
}

TEST(FillRules, crossing_edges_share_a_new_vertex) {
  // A bow tie: its two edges cross at (5, 5), which must become one shared vertex.
  auto result = fill({{{0, 0}, {10, 10}, {10, 0}, {0, 10}}}, FillRule::non_zero);
  ASSERT_TRUE(result.ok());
  int at_crossing = 0;
  for (const Point p : result->vertices) at_crossing += p.x == 5 && p.y == 5;
  EXPECT_EQ(at_crossing, 1);
  double area = 0;
  for (std::size_t i = 0; i < result->indices.size(); i += 3) area += std::fabs(triangle_area(*result, i));
  EXPECT_NEAR(area, 50, 1e-9);
}

TEST(FillRules, degenerate_input_fills_nothing_without_failing) {
  const float nan = NAN, inf = INFINITY;
  const std::vector<std::vector<Ring>> cases = {
      {},
      {{{1, 1}, {2, 2}}},                          // two points
      {{{0, 0}, {5, 5}, {10, 10}}},                // collinear
      {{{3, 3}, {3, 3}, {3, 3}, {3, 3}}},          // one point repeated
      {{{0, 0}, {10, 0}, {20, 0}}},                // horizontal
      {{{nan, 0}, {inf, 1}, {0, nan}, {1, 1}}},    // non-finite points dropped, two remain
      {{{0, 0}, {10, 0}, {10, 10}, {0, 0}, {10, 0}, {10, 10}}},  // one triangle traced twice
  };
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    auto result = fill(cases[i], FillRule::non_zero);
    ASSERT_TRUE(result.ok()) << i;
    EXPECT_TRUE(result->indices.empty()) << i;
  }
  // The triangle traced twice the same way has winding 2: nonzero fills it, even-odd does not.
  const std::vector<Ring>& twice = cases.back();
  auto nonzero = fill(twice, FillRule::non_zero);
  auto even_odd = fill(twice, FillRule::even_odd);
  ASSERT_TRUE(nonzero.ok() && even_odd.ok());
  double area = 0;
  for (std::size_t i = 0; i < nonzero->indices.size(); i += 3) area += std::fabs(triangle_area(*nonzero, i));
  EXPECT_NEAR(area, 50, 1e-9);
  EXPECT_TRUE(even_odd->indices.empty());
}

TEST(FillRules, non_finite_points_are_dropped_and_the_rest_fills) {
  auto result = fill({{{0, 0}, {NAN, 5}, {10, 0}, {10, 10}, {INFINITY, 0}, {0, 10}}}, FillRule::even_odd);
  ASSERT_TRUE(result.ok());
  double area = 0;
  for (std::size_t i = 0; i < result->indices.size(); i += 3) area += std::fabs(triangle_area(*result, i));
  EXPECT_NEAR(area, 100, 1e-9);
}

TEST(FillSinkLimits, a_refusing_sink_fails_with_too_many_vertices) {
  CollectingSink sink(3);
  auto result = fill_path(make_path({regular(0, 0, 10, 12, 0)}), FillOptions{}, sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Too many vertices");
}

// Two zigzags of `teeth` edges each, one in horizontal and one in vertical teeth over the same
// square: about teeth^2 / 4 crossings.
std::vector<Ring> crossing_zigzags(int teeth) {
  Ring across, down;
  for (int i = 0; i < teeth; ++i) {
    across.push_back({i % 2 == 0 ? 0.0f : 1000.0f, static_cast<float>(i) * 1000 / teeth});
    down.push_back({static_cast<float>(i) * 1000 / teeth, i % 2 == 0 ? 0.0f : 1000.0f});
  }
  return {across, down};
}

// Thin triangles from the origin, every one a spoke of two edges from there, in an order far
// from their angles (a prime step).
Ring fan(int spokes) {
  Ring ring;
  for (int i = 0; i < spokes; ++i) {
    const double a = std::numbers::pi * ((static_cast<long>(i) * 7919) % spokes + 0.25) / spokes;
    const double b = a + 0.5 * std::numbers::pi / spokes;
    ring.push_back({0, 0});
    ring.push_back({static_cast<float>(100 * std::cos(a)), static_cast<float>(100 * std::sin(a))});
    ring.push_back({static_cast<float>(100 * std::cos(b)), static_cast<float>(100 * std::sin(b))});
  }
  return ring;
}

TEST(FillLimits, an_outline_costing_more_than_its_limits_fails_before_any_output) {
  const Ring star = {{0, 10}, {6, -8}, {-9.5f, 3}, {9.5f, 3}, {-6, -8}};  // 5 edges, 5 crossings
  const Ring ell = {{0, 0}, {10, 0}, {10, 2}, {2, 2}, {2, 10}, {0, 10}};  // concave: swept
  const auto limits = [](std::uint64_t crossings, std::uint64_t visits) {
    return FillLimits{.min_edge_count = 1,
                      .crossings_per_edge = 1,
                      .max_crossings = crossings,
                      .visits_per_edge = 1000,
                      .max_visits = visits};
  };
  // Overall caps alone: the per-edge limits are far above them.
  const auto caps = [](std::uint64_t crossings, std::uint64_t visits) {
    return FillLimits{.min_edge_count = 1,
                      .crossings_per_edge = 1 << 20,
                      .max_crossings = crossings,
                      .visits_per_edge = 1 << 20,
                      .max_visits = visits};
  };
  struct Case {
    const char* name;
    std::vector<Ring> rings;
    FillLimits limits;
    std::string error;  // empty: fills
  };
  const std::vector<Case> cases = {
      {"star at its crossing limit", {star}, limits(5, 1000), ""},
      {"star past its crossing limit",
       {star},
       limits(4, 1000),
       "Fill exceeds the limit of 4 edge crossings for an outline of 5 edges"},
      {"zigzags past a per-edge visit limit",
       crossing_zigzags(200),
       {.min_edge_count = 1, .visits_per_edge = 100},
       "Fill exceeds the limit of 40000 edge visits for an outline of 400 edges"},
      {"concave outline within its visit limit", {ell}, limits(0, 30), ""},
      {"concave outline past its visit limit",
       {ell},
       limits(0, 5),
       "Fill exceeds the limit of 5 edge visits for an outline of 6 edges"},
      // Once more than 64 edges are active, the sweep keeps them in a tree and the visits count
      // its steps. 400 edges with 40,390 crossings take 2,070,612 visits.
      {"many-edge zigzags at their visit limit", crossing_zigzags(200), caps(1 << 20, 2'070'612), ""},
      {"many-edge zigzags past their visit limit",
       crossing_zigzags(200),
       caps(1 << 20, 2'070'611),
       "Fill exceeds the limit of 2070611 edge visits for an outline of 400 edges"},
      {"many-edge zigzags at their crossing limit", crossing_zigzags(200), caps(40'390, 1 << 30), ""},
      {"many-edge zigzags past their crossing limit",
       crossing_zigzags(200),
       caps(40'389, 1 << 30),
       "Fill exceeds the limit of 40389 edge crossings for an outline of 400 edges"},
      // About a million crossings from 2000 edges: without the limits this ran for half a
      // minute and took most of a gigabyte; the default limits stop it early.
      {"crossing zigzags under the default limits", crossing_zigzags(1000), FillLimits{},
       "Fill exceeds the limit of 67108864 edge visits for an outline of 2000 edges"},
      {"fewer crossing zigzags under the default limits", crossing_zigzags(200), FillLimits{}, ""},
      // 250,000 crossings of 1000 edges: real artwork this tangled fills (a sweep visiting every
      // active edge at every point needed 1.9 times the default visits).
      {"1000-edge crossing zigzags under the default limits", crossing_zigzags(500), FillLimits{}, ""},
      // 60,000 edges start at one point and end one by one: a list of them shifted and scanned
      // at every end needed more than the 2^27 visits the limits allow.
      {"fan of 20,000 spokes under the default limits", {fan(20'000)}, FillLimits{}, ""},
  };
  for (const Case& c : cases) {
    CollectingSink sink;
    FillOptions options;
    options.limits = c.limits;
    const auto result = fill_path(make_path(c.rings), options, sink);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_FALSE(sink.out.indices.empty()) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      EXPECT_TRUE(sink.out.vertices.empty() && sink.out.indices.empty()) << c.name;
    }
  }
}

TEST(PathBuilderTest, builds_sub_paths_and_drops_empty_ones) {
  PathBuilder builder;
  builder.begin({0, 0});
  builder.line_to({1, 0});
  builder.begin({NAN, 0});  // ends the first open; this one only gets the next point
  builder.line_to({5, 5});
  builder.end(true);
  builder.begin({INFINITY, 1});
  builder.end(true);  // nothing finite: dropped
  const Path path = builder.build();
  ASSERT_EQ(path.sub_paths.size(), 2u);
  EXPECT_EQ(path.sub_paths[0].count, 2u);
  EXPECT_FALSE(path.sub_paths[0].closed);
  EXPECT_EQ(path.sub_paths[1].first, 2u);
  EXPECT_EQ(path.sub_paths[1].count, 1u);
  EXPECT_TRUE(path.sub_paths[1].closed);
  EXPECT_EQ(path.points.size(), 3u);
}

TEST(PathBuilderTest, building_into_used_storage_starts_empty) {
  PathBuilder first;
  for (int i = 0; i < 100; ++i) first.line_to({float(i), float(i % 7)});
  PathBuilder reused(first.build());
  reused.begin({1, 2});
  reused.line_to({3, 4});
  reused.end(true);
  const Path path = reused.build();
  ASSERT_EQ(path.sub_paths.size(), 1u);
  EXPECT_EQ(path.sub_paths[0].first, 0u);
  EXPECT_EQ(path.sub_paths[0].count, 2u);
  ASSERT_EQ(path.points.size(), 2u);
  EXPECT_EQ(path.points[1].x, 3);
}

}  // namespace
}  // namespace korvaine::tess
