// The fill and stroke tessellators over outlines decoded from arbitrary bytes. The first byte
// picks the fill rule and the stroke's width, join and caps; then each record is a command byte
// and its operands:
//   low 3 bits 0: a point of two raw f32 (any bits: NaN, infinities, huge, subnormal)
//              1: a point on a small integer grid (collinear runs, repeats, exact crossings)
//              2: the last point moved by a few f32 steps (nearly coincident points)
//              3: the last point scaled by a power of two (huge and tiny outlines)
//              4: the point before the last again (edges running back on themselves)
//              5: a new sub-path, closed or open by the next bit
//              6, 7: a zigzag of up to 64 points over the grid (many crossings from few bytes)
// The checks hold for every input: the call returns, every index is in range, every vertex is
// finite, and the output grows no faster than the crossings the input can make.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/path_tessellator/path_tessellator.h"

namespace {

using korvaine::tess::Point;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  float raw_float() {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{byte()} << (8 * i);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

float grid(std::uint8_t b) {
  return static_cast<float>(static_cast<int>(b) - 128) * 0.5f;
}

float nudge(float v, int steps) {
  for (int i = 0; i < std::abs(steps); ++i) v = std::nextafter(v, steps > 0 ? INFINITY : -INFINITY);
  return v;
}

struct Outline {
  korvaine::tess::Path path;
  std::size_t edge_count = 0;  // the segments of all sub-paths, as if each were closed
};

Outline decode(Reader& in) {
  korvaine::tess::PathBuilder builder;
  std::vector<Point> points;  // the current sub-path, kept raw so that non-finite ones count too
  Outline outline;
  bool close = true;
  const auto flush = [&] {
    if (!points.empty()) {
      builder.begin(points[0]);
      for (std::size_t i = 1; i < points.size(); ++i) builder.line_to(points[i]);
      builder.end(close);
      outline.edge_count += points.size();
    }
    points.clear();
  };
  const auto last = [&](std::size_t back) {
    return points.size() > back ? points[points.size() - 1 - back] : Point{};
  };
  while (!in.empty()) {
    const std::uint8_t command = in.byte();
    switch (command & 7) {
      case 0: {
        const float x = in.raw_float();
        points.push_back({x, in.raw_float()});
        break;
      }
      case 1: {
        const float x = grid(in.byte());
        points.push_back({x, grid(in.byte())});
        break;
      }
      case 2: {
        const Point p = last(0);
        const int dx = static_cast<std::int8_t>(in.byte()) % 8,
                  dy = static_cast<std::int8_t>(in.byte()) % 8;
        points.push_back({nudge(p.x, dx), nudge(p.y, dy)});
        break;
      }
      case 3: {
        const Point p = last(0);
        const int exponent = static_cast<int>(in.byte()) - 128;
        points.push_back({std::ldexp(p.x, exponent), std::ldexp(p.y, exponent)});
        break;
      }
      case 4:
        points.push_back(last(1));
        break;
      case 5:
        flush();
        close = (command & 8) == 0;
        break;
      default: {
        // Teeth alternate between two heights; the x step and the count come from the operands.
        const float x0 = grid(in.byte()), y0 = grid(in.byte()), height = grid(in.byte());
        const float step = grid(in.byte()) / 16;
        const int count = 2 + (command >> 3) * 2;
        for (int i = 0; i < count; ++i)
          points.push_back({x0 + step * i, i % 2 == 0 ? y0 : y0 + height});
        break;
      }
    }
  }
  flush();
  outline.path = builder.build();
  return outline;
}

// What both sinks check: finite positions and indices of vertices already handed out.
struct MeshCheck {
  std::uint32_t add_vertex(Point p) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) std::abort();
    return vertex_count++;
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (a >= vertex_count || b >= vertex_count || c >= vertex_count) std::abort();
    ++triangle_count;
  }
  std::uint32_t vertex_count = 0;
  std::uint64_t triangle_count = 0;
};

class CheckingFillSink final : public korvaine::tess::FillSink {
 public:
  std::uint32_t add_vertex(Point p) override { return check.add_vertex(p); }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    check.add_triangle(a, b, c);
  }
  MeshCheck check;
};

class CheckingStrokeSink final : public korvaine::tess::StrokeSink {
 public:
  std::uint32_t add_vertex(const korvaine::tess::StrokeVertex& v) override {
    return check.add_vertex(v.position);
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    check.add_triangle(a, b, c);
  }
  MeshCheck check;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t mode = in.byte();
  // Bit 2: the stroke's width is a raw f32 that follows; otherwise bits 3-5 give a small one.
  const float width = (mode & 4) ? in.raw_float() : static_cast<float>((mode >> 3) & 7) * 0.75f;
  const Outline outline = decode(in);
  const std::uint64_t edges = outline.edge_count;

  korvaine::tess::FillOptions fill;
  // Small limits, so that one input stays fast and inputs past them are common.
  fill.limits.min_edge_count = 256;
  fill.limits.visits_per_edge = 1024;
  fill.fill_rule =
      (mode & 1) ? korvaine::tess::FillRule::even_odd : korvaine::tess::FillRule::non_zero;
  CheckingFillSink fill_sink;
  const auto filled = korvaine::tess::fill_path(outline.path, fill, fill_sink);
  if (!filled.ok() && filled.error().empty()) std::abort();
  // Every vertex is an outline point or a crossing, and the crossings are limited by the edge
  // count; the triangles of y-monotone polygons number fewer than twice the vertices.
  const korvaine::tess::FillLimits& limits = fill.limits;
  const std::uint64_t crossings =
      std::min({edges * edges / 2, limits.max_crossings,
                std::max(edges, limits.min_edge_count) * limits.crossings_per_edge});
  if (fill_sink.check.vertex_count > edges + crossings) std::abort();
  if (fill_sink.check.triangle_count > 2 * std::uint64_t{fill_sink.check.vertex_count})
    std::abort();

  korvaine::tess::StrokeOptions stroke;
  stroke.line_width = width;
  stroke.line_join = (mode & 2) ? korvaine::tess::LineJoin::bevel : korvaine::tess::LineJoin::miter;
  stroke.start_cap =
      (mode & 0x40) ? korvaine::tess::LineCap::square : korvaine::tess::LineCap::butt;
  stroke.end_cap = (mode & 0x80) ? korvaine::tess::LineCap::square : korvaine::tess::LineCap::butt;
  CheckingStrokeSink stroke_sink;
  const auto stroked = korvaine::tess::stroke_path(outline.path, stroke, stroke_sink);
  if (!stroked.ok() && stroked.error().empty()) std::abort();
  // A segment is a quad; a join adds a triangle and a cap no more than a quad.
  if (stroke_sink.check.triangle_count > 6 * edges + 4) std::abort();
  return 0;
}
