// Fill tessellation of 100,000 polygons against GLU's tessellator, both rules, same input, per
// family: flattened glyph outlines (DejaVu Sans, conics and cubics cut into 8 steps),
// self-intersecting star polygons, rectangles with rectangular holes, circles of 8 to 64 points
// (as flattened SVG circles), and a mix of the first three. Both sides collect triangles into
// index lists; GLU is forced to plain triangles by its edge-flag callback. The counters give
// the output's vertices and indices per outline point: what the prepared meshes hold.
//
// Hostile outlines, filled once each under the default limits: two crossing zigzags of n edges
// in all (about n^2 / 4 crossings) and a fan of thin triangles from one point, in shuffled
// order. The counters say whether the fill succeeded and the peak memory it took.

#include <GL/glu.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/support/peak_memory.h"
#include "libs/path_tessellator/path_tessellator.h"
#include "tests/libs/path_tessellator/flattened_glyphs.h"

namespace {

using korvaine::tess::Point;
using Polygon = std::vector<std::vector<Point>>;  // rings

std::vector<Polygon> glyph_outlines() {
  return korvaine::tess::testing::flattened_glyphs("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 33, 126);
}

enum Family { mixed = 0, glyphs = 1, stars = 2, holes = 3, circles = 4 };

Polygon make_polygon(Family family, int i, const std::vector<Polygon>& glyph_set, std::mt19937& random) {
  std::uniform_real_distribution<float> offset(-1000, 1000), size(5, 60);
  const float dx = offset(random), dy = offset(random);
  Polygon p;
  if (family == mixed) family = static_cast<Family>(1 + i % 3);
  if (family == glyphs && glyph_set.empty()) family = stars;
  if (family == glyphs) {
    p = glyph_set[i % glyph_set.size()];
    for (auto& ring : p) {
      for (Point& q : ring) q = {q.x + dx, q.y + dy};
    }
  } else if (family == stars) {
    const int n = 5 + i % 9, k = 2 + i % ((n - 1) / 2 - 1 + 1);
    const float r = size(random);
    std::vector<Point> ring;
    for (int j = 0; j < n; ++j) {
      const double a = 2 * std::numbers::pi * ((j * k) % n) / n;
      ring.push_back({dx + r * static_cast<float>(std::cos(a)), dy + r * static_cast<float>(std::sin(a))});
    }
    p.push_back(ring);
  } else if (family == holes) {
    const float w = size(random), h = size(random);
    p.push_back({{dx, dy}, {dx + w, dy}, {dx + w, dy + h}, {dx, dy + h}});
    p.push_back({{dx + w * 0.2f, dy + h * 0.2f}, {dx + w * 0.2f, dy + h * 0.4f},
                 {dx + w * 0.8f, dy + h * 0.4f}, {dx + w * 0.8f, dy + h * 0.2f}});
    p.push_back({{dx + w * 0.2f, dy + h * 0.6f}, {dx + w * 0.2f, dy + h * 0.8f},
                 {dx + w * 0.8f, dy + h * 0.8f}, {dx + w * 0.8f, dy + h * 0.6f}});
  } else {
    const int n = 8 << (i % 4);
    const float r = size(random);
    std::vector<Point> ring;
    for (int j = 0; j < n; ++j) {
      const double a = 2 * std::numbers::pi * j / n;
      ring.push_back({dx + r * static_cast<float>(std::cos(a)), dy + r * static_cast<float>(std::sin(a))});
    }
    p.push_back(ring);
  }
  return p;
}

const std::vector<Polygon>& inputs(Family family) {
  static std::vector<Polygon> sets[5];
  std::vector<Polygon>& out = sets[family];
  if (out.empty()) {
    static const std::vector<Polygon> glyph_set = glyph_outlines();
    std::mt19937 random(5);
    for (int i = 0; out.size() < 100'000; ++i) out.push_back(make_polygon(family, i, glyph_set, random));
  }
  return out;
}

std::size_t point_count(const std::vector<Polygon>& polygons) {
  std::size_t points = 0;
  for (const Polygon& polygon : polygons) {
    for (const auto& ring : polygon) points += ring.size();
  }
  return points;
}

class IndexSink : public korvaine::tess::FillSink {
 public:
  std::uint32_t add_vertex(Point p) override {
    positions.push_back(p);
    return static_cast<std::uint32_t>(positions.size() - 1);
  }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    indices.insert(indices.end(), {a, b, c});
  }
  std::vector<Point> positions;
  std::vector<std::uint32_t> indices;
};

void korvaine_fill(benchmark::State& state) {
  const auto rule = static_cast<korvaine::tess::FillRule>(state.range(0));
  const std::vector<Polygon>& polygons = inputs(static_cast<Family>(state.range(1)));
  std::size_t triangles = 0, vertices = 0;
  for (auto _ : state) {
    triangles = 0;
    vertices = 0;
    IndexSink sink;
    for (const Polygon& polygon : polygons) {
      korvaine::tess::PathBuilder builder;
      for (const auto& ring : polygon) {
        builder.begin(ring[0]);
        for (std::size_t i = 1; i < ring.size(); ++i) builder.line_to(ring[i]);
        builder.end(true);
      }
      sink.positions.clear();
      sink.indices.clear();
      korvaine::tess::FillOptions options;
      options.fill_rule = rule;
      if (!korvaine::tess::fill_path(builder.build(), options, sink).ok()) state.SkipWithError("fill failed");
      triangles += sink.indices.size() / 3;
      vertices += sink.positions.size();
    }
    benchmark::DoNotOptimize(triangles);
  }
  const double points = static_cast<double>(point_count(polygons));
  state.counters["triangles"] = static_cast<double>(triangles);
  state.counters["vertices_per_point"] = static_cast<double>(vertices) / points;
  state.counters["indices_per_point"] = 3.0 * static_cast<double>(triangles) / points;
}

struct GluOutput {
  std::vector<GLdouble*> vertices;
  std::vector<std::vector<GLdouble>> combined;
};

void GLAPIENTRY glu_begin(GLenum, void*) {}
void GLAPIENTRY glu_end(void*) {}
void GLAPIENTRY glu_edge_flag(GLboolean, void*) {}
void GLAPIENTRY glu_vertex(void* vertex, void* data) {
  static_cast<GluOutput*>(data)->vertices.push_back(static_cast<GLdouble*>(vertex));
}
void GLAPIENTRY glu_combine(GLdouble coords[3], void*[4], GLfloat[4], void** out, void* data) {
  auto* output = static_cast<GluOutput*>(data);
  output->combined.push_back({coords[0], coords[1], coords[2]});
  *out = output->combined.back().data();
}

void glu_fill(benchmark::State& state) {
  const std::vector<Polygon>& polygons = inputs(static_cast<Family>(state.range(1)));
  GLUtesselator* tess = gluNewTess();
  gluTessCallback(tess, GLU_TESS_BEGIN_DATA, reinterpret_cast<void(GLAPIENTRY*)()>(&glu_begin));
  gluTessCallback(tess, GLU_TESS_END_DATA, reinterpret_cast<void(GLAPIENTRY*)()>(&glu_end));
  gluTessCallback(tess, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<void(GLAPIENTRY*)()>(&glu_edge_flag));
  gluTessCallback(tess, GLU_TESS_VERTEX_DATA, reinterpret_cast<void(GLAPIENTRY*)()>(&glu_vertex));
  gluTessCallback(tess, GLU_TESS_COMBINE_DATA, reinterpret_cast<void(GLAPIENTRY*)()>(&glu_combine));
  gluTessProperty(tess, GLU_TESS_WINDING_RULE,
                  state.range(0) == 0 ? GLU_TESS_WINDING_NONZERO : GLU_TESS_WINDING_ODD);
  gluTessNormal(tess, 0, 0, 1);
  std::vector<GLdouble> coords;
  std::size_t triangles = 0, vertices = 0;
  for (auto _ : state) {
    triangles = 0;
    vertices = 0;
    GluOutput output;
    for (const Polygon& polygon : polygons) {
      std::size_t total = 0;
      for (const auto& ring : polygon) total += ring.size();
      coords.resize(total * 3);
      output.vertices.clear();
      output.combined.clear();
      output.combined.reserve(4096);  // combine results must not move while GLU holds them
      gluTessBeginPolygon(tess, &output);
      std::size_t k = 0;
      for (const auto& ring : polygon) {
        gluTessBeginContour(tess);
        for (const Point p : ring) {
          GLdouble* c = &coords[3 * k++];
          c[0] = p.x, c[1] = p.y, c[2] = 0;
          gluTessVertex(tess, c, c);
        }
        gluTessEndContour(tess);
      }
      gluTessEndPolygon(tess);
      triangles += output.vertices.size() / 3;
      vertices += total + output.combined.size();
    }
    benchmark::DoNotOptimize(triangles);
  }
  gluDeleteTess(tess);
  const double points = static_cast<double>(point_count(polygons));
  state.counters["triangles"] = static_cast<double>(triangles);
  // GLU emits vertex pointers per triangle corner: its vertices are the input points plus the
  // crossings it combined, its indices three per triangle.
  state.counters["vertices_per_point"] = static_cast<double>(vertices) / points;
  state.counters["indices_per_point"] = 3.0 * static_cast<double>(triangles) / points;
}

void fill_arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"even_odd", "family"});
  for (int family = mixed; family <= circles; ++family) {
    for (int rule = 0; rule < 2; ++rule) b->Args({rule, family});
  }
}

korvaine::tess::Path hostile_path(int shape, int size) {
  korvaine::tess::PathBuilder builder;
  if (shape == 0) {
    const int teeth = size / 2;
    for (int zigzag = 0; zigzag < 2; ++zigzag) {
      for (int i = 0; i < teeth; ++i) {
        const float across = i % 2 == 0 ? 0.0f : 1000.0f, along = static_cast<float>(i) * 1000 / teeth;
        const Point p = zigzag == 0 ? Point{across, along} : Point{along, across};
        i == 0 ? builder.begin(p) : builder.line_to(p);
      }
      builder.end(true);
    }
  } else {
    // A prime step visits every spoke once in an order far from their angles.
    for (int i = 0; i < size; ++i) {
      const double a = std::numbers::pi * ((static_cast<long>(i) * 7919) % size + 0.25) / size;
      const double b = a + 0.5 * std::numbers::pi / size;
      i == 0 ? builder.begin({0, 0}) : builder.line_to({0, 0});
      builder.line_to({static_cast<float>(100 * std::cos(a)), static_cast<float>(100 * std::sin(a))});
      builder.line_to({static_cast<float>(100 * std::cos(b)), static_cast<float>(100 * std::sin(b))});
    }
    builder.end(true);
  }
  return builder.build();
}

void korvaine_fill_hostile(benchmark::State& state) {
  const korvaine::tess::Path path = hostile_path(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::string error;
  std::size_t triangles = 0;
  const auto fill_once = [&] {
    IndexSink sink;
    const auto result = korvaine::tess::fill_path(path, korvaine::tess::FillOptions{}, sink);
    error = result.ok() ? "" : result.error();
    triangles = sink.indices.size() / 3;
  };
  // In a child first, before this process keeps a workspace the fill would reuse.
  state.counters["peak_mib"] = korvaine::bench::peak_mib(fill_once);
  for (auto _ : state) fill_once();
  state.counters["filled"] = error.empty() ? 1 : 0;
  state.counters["triangles"] = static_cast<double>(triangles);
  state.SetLabel(error);
}

BENCHMARK(korvaine_fill)->Apply(fill_arguments)->Unit(benchmark::kMillisecond);
// Crossing zigzags of 1,000 to 64,000 edges in all; a fan of 100,000 spokes.
BENCHMARK(korvaine_fill_hostile)
    ->ArgNames({"fan", "size"})
    ->Args({0, 1000})
    ->Args({0, 4000})
    ->Args({0, 16000})
    ->Args({0, 64000})
    ->Args({1, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(glu_fill)->Apply(fill_arguments)->Unit(benchmark::kMillisecond);

}  // namespace
