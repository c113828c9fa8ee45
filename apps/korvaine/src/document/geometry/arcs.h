// Arc sampling families for the 2D tessellation, the DXF 3D conversion and the toolbar icons,
// and the 2D affine composition of DXF block and text transforms. Each appends to the caller's
// list; index ranges are inclusive, θ = start + sweep·i/n, angles in radians. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "apps/korvaine/src/document/geometry/axis_map.h"
#include "apps/korvaine/src/document/geometry/view_mapping.h"

namespace korvaine::geometry {

using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;

struct ArcRange {
  double start = 0.0;
  double sweep = 0.0;
  std::uint32_t n = 1;  // segments of the whole arc
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // inclusive
};

// Circle (centre, radius) and ellipse (centre + u·cos θ + v·sin θ) points in screen space,
// mapped by `to` in f32 (AxisMap2d::map_in_f32: the f64 differences from the origin are narrowed
// to f32 before scaling). Screen maps: AxisMap2d::detail (plain, k·(P − o) with y flipped) or a
// view map (centred on the view rectangle and moved by the pan).
void arc_points_screen(Point centre, double radius, const ArcRange& range, const AxisMap2d& to,
                       std::vector<ScreenPoint>& out);
void ellipse_points_screen(Point centre, Point u, Point v, const ArcRange& range,
                           const AxisMap2d& to, std::vector<ScreenPoint>& out);

// centre + radius·(u·cos θ + v·sin θ) for unit axes u and v.
void arc_points_3d(const Vec3d& centre, double radius, const Vec3d& u, const Vec3d& v,
                   const ArcRange& range, std::vector<Vec3d>& out);

// t = i/n, θ = start + t·sweep: (cx + r·cos θ, cy + r·sin θ, z0 + t·(z1 − z0)).
void arc_points_ramped(Point centre, double radius, double z0, double z1, const ArcRange& range,
                       std::vector<Vec3d>& out);

// θ = j·π/16 (f32): ((x0 + x1)/2 + 7·sin θ, (y0 + y1)/2 + 7·cos θ) for j in [first, last]; a
// full turn is 32 steps.
void icon_circle_points(const ViewRect& rect, std::uint32_t first, std::uint32_t last,
                        std::vector<ScreenPoint>& out);

// 2×3 affine transforms (a0..a5: x′ = a0·x + a1·y + a4, y′ = a2·x + a3·y + a5). A·B applies B
// first; each product sum uses fused multiply-adds.
using Affine2x3 = std::array<double, 6>;
Affine2x3 compose_affine_2d(const Affine2x3& a, const Affine2x3& b);
Point apply_affine_2d(const Affine2x3& a, Point p);

}  // namespace korvaine::geometry
