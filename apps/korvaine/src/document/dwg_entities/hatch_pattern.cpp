/*
 * For each line definition, finds which parallel lines can meet the boundary, sorts each line's
 * crossings with all loops, and draws the spans between paired crossings whole or as dashes.
 * Clipping happens in hatch coordinates; the transform is applied only when a segment is emitted.
 * One PatternRun serves all definitions, so work spent on early ones leaves less for later ones.
 * An unusable definition is skipped, while an exhausted limit ends the pattern.
 */
#include "apps/korvaine/src/document/dwg_entities/hatch_pattern.h"

#include <algorithm>
#include <cmath>

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using zm::Point;

// At or below this total, a definition is drawn as continuous lines, which also keeps dashed_span
// from dividing by zero.
constexpr double solid_dash_total = 2.220446049250313e-16;  // 2^-52

struct PatternRun {
  const zm::Affine& transform;
  std::vector<zm::Line>& out;
  std::size_t budget = 0;
  std::uint64_t edge_tests = 0;

  // Counts one unit of work; false once the budget is spent.
  bool spend() { return ++budget <= hatch_work_budget; }
  bool full() const { return out.size() >= hatch_max_segments; }
  // `from` and `to` are distances from q along the unit direction (c, s).
  void emit(Point q, double c, double s, double from, double to) {
    out.push_back({transform.apply({q.x + from * c, q.y + from * s}), transform.apply({q.x + to * c, q.y + to * s})});
  }
};

// The smallest and largest line coordinate of the boundary points; false when a value is not
// finite or there are no points.
bool line_range(std::span<const std::vector<Point>> loops, const dwg::HatchPatternLine& def, double c, double s,
                double spacing, double& lo, double& hi) {
  bool any = false;
  for (const auto& loop : loops) {
    for (const Point& p : loop) {
      // Distance from the base line counted in spacings, so line k of the family lies at v = k. A
      // negative spacing only flips the sign.
      const double v = (c * (p.y - def.base.y) - s * (p.x - def.base.x)) / spacing;
      if (!std::isfinite(v)) return false;
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
  }
  return any;
}

void crossings(std::span<const std::vector<Point>> loops, Point q, double c, double s, std::vector<double>& out) {
  out.clear();
  for (const auto& loop : loops) {
    const std::size_t n = loop.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Point& u = loop[i];
      const Point& v = loop[(i + 1) % n];
      const double su = c * (u.y - q.y) - s * (u.x - q.x);
      const double sv = c * (v.y - q.y) - s * (v.x - q.x);
      // A point exactly on the line counts as below it. A line through a corner is thus counted
      // once when the boundary passes through and zero or two times when it only touches, which
      // keeps the pairing even.
      if ((su <= 0 && sv > 0) || (su > 0 && sv <= 0)) {
        const double t = su / (su - sv);
        out.push_back(c * ((u.x - q.x) + t * (v.x - u.x)) + s * ((u.y - q.y) + t * (v.y - u.y)));
      }
    }
  }
  std::sort(out.begin(), out.end());
}

// False when the pattern must end (budget or segment limit).
bool dashed_span(PatternRun& run, const dwg::HatchPatternLine& def, double total, Point q, double c, double s,
                 double s0, double s1) {
  // Repetitions are counted from q, not from the span's start, so dashes stay aligned across
  // holes. With total 3 and a span from 4 to 10, m0 is 1 and m1 is 4.
  const double m0 = std::floor(s0 / total), m1 = std::ceil(s1 / total);
  if (!(m1 - m0 <= hatch_max_dash_repeats)) return true;  // skipped, also when not a number
  const auto repeats = static_cast<std::size_t>(m1 - m0);
  for (std::size_t i = 0; i <= repeats; ++i) {
    double pos = (m0 + static_cast<double>(i)) * total;
    for (double u : def.dashes) {
      if (!run.spend()) return false;
      // A zero entry is a dot, drawn at the shortest dash length, yet pos advances only by the
      // stored length. Negative entries are gaps; they draw nothing but still cost a unit of work.
      const double e = pos + std::max(u, hatch_shortest_dash);
      if (u >= 0 && pos <= s1 && e >= s0 && !run.full()) run.emit(q, c, s, std::max(pos, s0), std::min(e, s1));
      pos += std::fabs(u);
    }
  }
  return true;
}

}  // namespace

std::vector<zm::Line> hatch_pattern_lines(const dwg::DwgHatch& hatch, std::span<const std::vector<Point>> loops,
                                          const zm::Affine& transform) {
  std::vector<zm::Line> out;
  PatternRun run{transform, out};
  std::vector<double> params;
  std::uint64_t edge_count = 0;
  for (const auto& loop : loops) edge_count += loop.size();
  for (const dwg::HatchPatternLine& def : hatch.pattern_lines) {
    const double c = std::cos(def.angle), s = std::sin(def.angle);
    // The offset's component across the lines. Its component along them does not change the
    // spacing but staggers the dashes, since q moves by the whole offset.
    const double spacing = c * def.offset.y - s * def.offset.x;
    if (!std::isfinite(spacing) || std::fabs(spacing) < hatch_min_spacing) continue;
    // The range scan reads every boundary point once, like a line's crossing tests.
    run.edge_tests += edge_count;
    if (run.edge_tests > hatch_max_edge_tests) return out;
    double lo = 0, hi = 0;
    if (!line_range(loops, def, c, s, spacing, lo, hi) || hi - lo > hatch_max_lines) continue;
    double total = 0;
    for (double u : def.dashes) total += std::fabs(u);
    const double first = std::ceil(lo), last = std::floor(hi);
    if (last < first) continue;
    // Counted rather than stepped: far from the origin k + 1 may equal k.
    const auto count = static_cast<std::size_t>(last - first);
    for (std::size_t i = 0; i <= count; ++i) {
      if (!run.spend()) return out;
      run.edge_tests += edge_count;
      if (run.edge_tests > hatch_max_edge_tests) return out;
      const double k = first + static_cast<double>(i);
      const Point q{def.base.x + k * def.offset.x, def.base.y + k * def.offset.y};
      crossings(loops, q, c, s, params);
      // Crossings at 0, 2, 5 and 9 draw 0 to 2 and 5 to 9, leaving the hole empty.
      for (std::size_t j = 0; j + 1 < params.size(); j += 2) {
        const double s0 = params[j], s1 = params[j + 1];
        if (total <= solid_dash_total) {
          if (!run.full()) run.emit(q, c, s, s0, s1);
        } else if (!dashed_span(run, def, total, q, c, s, s0, s1)) {
          return out;
        }
      }
      if (run.full()) return out;
    }
  }
  return out;
}

}  // namespace korvaine::document
