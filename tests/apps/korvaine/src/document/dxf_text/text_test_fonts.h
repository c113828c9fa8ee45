// Font files and geometry helpers shared by the drawing-text tests. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "apps/korvaine/src/document/dxf_text/text_fonts.h"
#include "libs/geometry2d/geometry.h"
#include "libs/geometry2d/geometry_list.h"
#include "libs/geometry2d/glyph_run.h"

namespace korvaine::document::text_test {

// The folder comes from a macro that the build has to define.
inline std::filesystem::path dejavu(const std::string& file) { return std::filesystem::path(KORVAINE_DEJAVU_DIR) / file; }

// A file that cannot be opened gives empty bytes and no error here, so a wrong path shows up
// later, as a failing layout or lookup. Binary mode keeps the bytes unchanged on platforms that
// translate line ends.
inline FontBytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return FontBytes(std::istreambuf_iterator<char>(in), {});
}

inline SharedFontBytes shared_bytes(const std::filesystem::path& path) {
  return std::make_shared<const FontBytes>(file_bytes(path));
}

// Fonts whose regular fallback (and bold fallback) is the given file.
inline TextFonts fonts_with(const std::filesystem::path& regular, const std::filesystem::path& bold = {}) {
  TextFonts fonts;
  fonts.regular_fallback = shared_bytes(regular);
  // Without a bold file the bold fallback keeps its default, so tests can also cover fonts that
  // lack one.
  if (!bold.empty()) fonts.bold_fallback = shared_bytes(bold);
  return fonts;
}

// Starts inside out, with infinite minima and negative infinite maxima, so that the first point
// added sets all four sides. A box that got no point stays that way. The initialisers of y0 and y1
// read x0 and x1, which therefore have to be declared before them.
struct Bounds {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
  double x1 = -std::numeric_limits<double>::infinity(), y1 = x1;
  void add(geometry2d::Point p) {
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  }
};

// The list with every glyph run replaced by its paths.
inline geometry2d::GeometryList expanded(const geometry2d::GeometryList& list) {
  // Geometry that is not a glyph run passes through unchanged, so expanding a list twice does no
  // harm. The helpers below rely on this and accept lists in either form.
  geometry2d::GeometryList out;
  geometry2d::for_each_drawn_geometry(list, [&](const geometry2d::NativeGeometry& g) { out.push_back(g); });
  return out;
}

// The box of every point of the paths and polylines (path control points included), glyph runs
// read as their paths.
inline Bounds bounds_of(const geometry2d::GeometryList& drawn) {
  Bounds b;
  for (const auto& g : expanded(drawn)) {
    if (const auto* path = std::get_if<geometry2d::Path>(&g)) {
      b.add(path->start);
      for (const auto& s : path->segments) {
        std::visit([&](const auto& seg) {
          using T = std::decay_t<decltype(seg)>;
          // Only curve segments have control points, and the discarded branches are not compiled
          // for the other types; the end point exists in each of them. Since control points count,
          // the box can be larger than the curve itself.
          if constexpr (std::is_same_v<T, geometry2d::QuadraticTo>) b.add(seg.control);
          if constexpr (std::is_same_v<T, geometry2d::CubicTo>) b.add(seg.control1), b.add(seg.control2);
          b.add(seg.end);
        }, s);
      }
    } else if (const auto* polyline = std::get_if<geometry2d::Polyline>(&g)) {
      for (auto p : polyline->points) b.add(p);
    }
  }
  return b;
}

// Every point of `got` equals `map` of the matching point of `want`, within `tolerance` (glyph
// runs read as their paths).
template <class Map>
void expect_mapped(const geometry2d::GeometryList& got_drawn, const geometry2d::GeometryList& want_drawn, Map map,
                   double tolerance = 1e-9) {
  // Items are paired by position, so the order matters and the counts must match before anything
  // is indexed. The assertions return from the function on failure, which is why it has to return
  // void.
  const geometry2d::GeometryList got = expanded(got_drawn), want = expanded(want_drawn);
  ASSERT_EQ(got.size(), want.size());
  // The map is applied to the wanted point only; the first argument stays as drawn.
  auto near = [&](geometry2d::Point g, geometry2d::Point w) {
    geometry2d::Point m = map(w);
    EXPECT_NEAR(g.x, m.x, tolerance);
    EXPECT_NEAR(g.y, m.y, tolerance);
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Equal variant indices here and for the segments below ensure that each std::get finds the
    // alternative it asks for and does not throw.
    ASSERT_EQ(got[i].index(), want[i].index()) << i;
    if (const auto* gp = std::get_if<geometry2d::Path>(&got[i])) {
      const auto& wp = std::get<geometry2d::Path>(want[i]);
      EXPECT_EQ(gp->closed, wp.closed);
      near(gp->start, wp.start);
      ASSERT_EQ(gp->segments.size(), wp.segments.size());
      for (std::size_t k = 0; k < gp->segments.size(); ++k) {
        ASSERT_EQ(gp->segments[k].index(), wp.segments[k].index());
        if (const auto* q = std::get_if<geometry2d::QuadraticTo>(&gp->segments[k])) {
          // Comparing control points this way is valid for affine maps such as moves, turns and
          // scalings, which carry the control points of a curve to those of its image.
          near(q->control, std::get<geometry2d::QuadraticTo>(wp.segments[k]).control);
          near(q->end, std::get<geometry2d::QuadraticTo>(wp.segments[k]).end);
        } else if (const auto* l = std::get_if<geometry2d::LineTo>(&gp->segments[k])) {
          near(l->end, std::get<geometry2d::LineTo>(wp.segments[k]).end);
        }
      }
    } else if (const auto* gl = std::get_if<geometry2d::Polyline>(&got[i])) {
      const auto& wl = std::get<geometry2d::Polyline>(want[i]);
      ASSERT_EQ(gl->points.size(), wl.points.size());
      for (std::size_t k = 0; k < gl->points.size(); ++k) near(gl->points[k], wl.points[k]);
    }
  }
}

}  // namespace korvaine::document::text_test
