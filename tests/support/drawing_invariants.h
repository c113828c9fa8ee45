// The shared check of an imported 2D drawing, run after every successful import in the DXF, DWG
// and SVG sweeps:
//
//   ImportedContent content = import_dxf_bytes(bytes, "plan.dxf");
//   test_support::expect_valid_drawing(content, label);
//
// It holds the content to what the 2D view relies on: the import succeeded, a 3D scene it
// carries is valid (tests/support/scene_invariants.h), every item has a clip list, fill and
// stroke opacities lie in 0..1, and every point of every geometry (line ends, arc centres,
// ellipse axes, polyline and spline points, path starts, controls and ends, glyph runs as their
// paths) is finite. Failures
// are GoogleTest non-fatal expectations naming `label`. Test code only; single-thread.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "apps/korvaine/src/document/document.h"
#include "libs/geometry2d/glyph_run.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::test_support {

namespace drawing_invariants_detail {

namespace zm = geometry2d;

inline bool finite(zm::Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The count of non-finite points and numbers of one geometry.
inline std::size_t non_finite_values(const zm::NativeGeometry& geometry) {
  std::size_t bad = 0;
  auto point = [&](zm::Point p) { bad += finite(p) ? 0 : 1; };
  auto number = [&](double v) { bad += std::isfinite(v) ? 0 : 1; };
  std::visit(
      [&](const auto& g) {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, zm::Line>) {
          point(g.start), point(g.end);
        } else if constexpr (std::is_same_v<G, zm::Arc>) {
          point(g.center), number(g.radius), number(g.start_degrees), number(g.sweep_degrees);
        } else if constexpr (std::is_same_v<G, zm::EllipticalArc>) {
          point(g.center), point(g.axis_u), point(g.axis_v), number(g.start_angle), number(g.sweep_angle);
        } else if constexpr (std::is_same_v<G, zm::Polyline>) {
          for (zm::Point p : g.points) point(p);
          for (double b : g.bulges) number(b);
        } else if constexpr (std::is_same_v<G, zm::Spline>) {
          for (zm::Point p : g.control_points) point(p);
          for (double w : g.weights) number(w);
        } else if constexpr (std::is_same_v<G, zm::GlyphRun>) {
          zm::for_each_glyph_path(g, [&](zm::Path&& path) { bad += non_finite_values(std::move(path)); });
        } else {
          point(g.start);
          for (const zm::BezierSegment& s : g.segments) {
            std::visit([&](const auto& segment) { point(segment.end); }, s);
          }
        }
      },
      geometry);
  return bad;
}

}  // namespace drawing_invariants_detail

inline void expect_valid_drawing(const document::ImportedContent& content, const std::string& label) {
  using namespace drawing_invariants_detail;
  expect_valid_content(content);
  if (content.failed()) return;
  for (std::size_t i = 0; i < content.items.size(); ++i) {
    const zm::DrawingItem& item = content.items[i];
    const std::string where = label + ": item " + std::to_string(i) + " \"" + item.name + "\"";
    ASSERT_NE(item.clip, nullptr) << where << ": no clip list";
    EXPECT_GE(item.style.fill_opacity, 0.0f) << where;
    EXPECT_LE(item.style.fill_opacity, 1.0f) << where;
    EXPECT_GE(item.style.stroke_opacity, 0.0f) << where;
    EXPECT_LE(item.style.stroke_opacity, 1.0f) << where;
    std::size_t non_finite = 0;
    for (const zm::NativeGeometry& geometry : item.geometry) non_finite += non_finite_values(geometry);
    EXPECT_EQ(non_finite, 0u) << where << ": non-finite coordinates";
  }
}

}  // namespace korvaine::test_support
