// Fill tessellation of 100,000 polygons against GLU's tessellator, both rules, same input:
// flattened glyph outlines (DejaVu Sans, conics and cubics cut into 8 steps), self-intersecting
// star polygons and rectangles with rectangular holes, a third each. Both sides collect
// triangles into index lists; GLU is forced to plain triangles by its edge-flag callback.

#include <GL/glu.h>
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "libs/path_tessellator/path_tessellator.h"

namespace {

using korvaine::tess::Point;
using Polygon = std::vector<std::vector<Point>>;  // rings

struct Flattener {
  std::vector<std::vector<Point>>* rings;
  Point current;
  static Point to_point(const FT_Vector* v) { return Point{v->x / 64.0f, v->y / 64.0f}; }
  static int move_to(const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    self->rings->emplace_back();
    self->current = to_point(to);
    self->rings->back().push_back(self->current);
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    self->current = to_point(to);
    self->rings->back().push_back(self->current);
    return 0;
  }
  static int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    const Point p0 = self->current, p1 = to_point(control), p2 = to_point(to);
    for (int i = 1; i <= 8; ++i) {
      const float t = i / 8.0f, s = 1 - t;
      self->rings->back().push_back({s * s * p0.x + 2 * s * t * p1.x + t * t * p2.x,
                                     s * s * p0.y + 2 * s * t * p1.y + t * t * p2.y});
    }
    self->current = p2;
    return 0;
  }
  static int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    const Point p0 = self->current, p1 = to_point(c1), p2 = to_point(c2), p3 = to_point(to);
    for (int i = 1; i <= 8; ++i) {
      const float t = i / 8.0f, s = 1 - t;
      const float a = s * s * s, b = 3 * s * s * t, c = 3 * s * t * t, d = t * t * t;
      self->rings->back().push_back({a * p0.x + b * p1.x + c * p2.x + d * p3.x,
                                     a * p0.y + b * p1.y + c * p2.y + d * p3.y});
    }
    self->current = p3;
    return 0;
  }
};

std::vector<Polygon> glyph_outlines() {
  std::vector<Polygon> glyphs;
  FT_Library library;
  if (FT_Init_FreeType(&library)) return glyphs;
  FT_Face face;
  if (FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face) == 0) {
    FT_Set_Char_Size(face, 0, 64 * 64, 72, 72);
    FT_Outline_Funcs funcs{&Flattener::move_to, &Flattener::line_to, &Flattener::conic_to,
                           &Flattener::cubic_to, 0, 0};
    for (FT_ULong c = 33; c < 127; ++c) {
      if (FT_Load_Char(face, c, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING)) continue;
      Polygon rings;
      Flattener flattener{&rings, {}};
      FT_Outline_Decompose(&face->glyph->outline, &funcs, &flattener);
      if (!rings.empty()) glyphs.push_back(std::move(rings));
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return glyphs;
}

const std::vector<Polygon>& inputs() {
  static const std::vector<Polygon> polygons = [] {
    std::vector<Polygon> out;
    const std::vector<Polygon> glyphs = glyph_outlines();
    std::mt19937 random(5);
    std::uniform_real_distribution<float> offset(-1000, 1000), size(5, 60);
    for (int i = 0; out.size() < 100'000; ++i) {
      const float dx = offset(random), dy = offset(random);
      Polygon p;
      if (i % 3 == 0 && !glyphs.empty()) {
        p = glyphs[i / 3 % glyphs.size()];
        for (auto& ring : p) {
          for (Point& q : ring) q = {q.x + dx, q.y + dy};
        }
      } else if (i % 3 == 1) {
        const int n = 5 + i % 9, k = 2 + i % ((n - 1) / 2 - 1 + 1);
        const float r = size(random);
        std::vector<Point> ring;
        for (int j = 0; j < n; ++j) {
          const double a = 2 * std::numbers::pi * ((j * k) % n) / n;
          ring.push_back({dx + r * static_cast<float>(std::cos(a)), dy + r * static_cast<float>(std::sin(a))});
        }
        p.push_back(ring);
      } else {
        const float w = size(random), h = size(random);
        p.push_back({{dx, dy}, {dx + w, dy}, {dx + w, dy + h}, {dx, dy + h}});
        p.push_back({{dx + w * 0.2f, dy + h * 0.2f}, {dx + w * 0.2f, dy + h * 0.4f},
                     {dx + w * 0.8f, dy + h * 0.4f}, {dx + w * 0.8f, dy + h * 0.2f}});
        p.push_back({{dx + w * 0.2f, dy + h * 0.6f}, {dx + w * 0.2f, dy + h * 0.8f},
                     {dx + w * 0.8f, dy + h * 0.8f}, {dx + w * 0.8f, dy + h * 0.6f}});
      }
      out.push_back(std::move(p));
    }
    return out;
  }();
  return polygons;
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
  const std::vector<Polygon>& polygons = inputs();
  std::size_t triangles = 0;
  for (auto _ : state) {
    triangles = 0;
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
    }
    benchmark::DoNotOptimize(triangles);
  }
  state.counters["triangles"] = static_cast<double>(triangles);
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
  const std::vector<Polygon>& polygons = inputs();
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
  std::size_t triangles = 0;
  for (auto _ : state) {
    triangles = 0;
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
    }
    benchmark::DoNotOptimize(triangles);
  }
  gluDeleteTess(tess);
  state.counters["triangles"] = static_cast<double>(triangles);
}

BENCHMARK(korvaine_fill)->ArgName("even_odd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(glu_fill)->ArgName("even_odd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
