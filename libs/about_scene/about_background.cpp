/*
 * Builds the shapes of an animated night scene for a rectangle: sky bands, twinkling stars, a
 * ridge and a ground grid running to the horizon. Nothing is drawn or kept here; the result
 * depends only on the rectangle and the time. Grid lines are sampled as ground coordinates, which
 * ground_point projects into the rectangle.
 */
#include "libs/about_scene/about_background.h"

#include <algorithm>
#include <cmath>

namespace korvaine::about_scene {
namespace {

constexpr float horizon = 0.47f;
constexpr float eye_height = -1.65f;

// Taking the floor keeps negative input in range too: -0.25 gives 0.75. The star positions rely on
// this, as sine and cosine go below zero.
float fract(float v) { return v - std::floor(v); }

std::uint8_t channel(double v) { return std::uint8_t(std::clamp(std::round(v), 0.0, 255.0)); }

// The ridge's (fraction of the width, offset from the middle height) pairs.
constexpr Point ridge_profile[] = {{0, 9},     {0.07f, -13}, {0.12f, 2},  {0.2f, -39}, {0.27f, 7},
                                   {0.34f, -17}, {0.4f, 4},  {0.47f, -48}, {0.53f, -3}, {0.6f, -28},
                                   {0.67f, 7},  {0.75f, -35}, {0.82f, -2}, {0.9f, -23}, {1, 9}};

Stroke ground_stroke(const Rect& rect, float width, Color color, int count, auto&& point_at) {
  Stroke stroke{.width = width, .color = color};
  for (int n = 0; n < count; ++n) {
    const auto [u, z] = point_at(n);
    if (const std::optional<Point> p = ground_point(rect, u, z)) stroke.points.push_back(*p);
  }
  return stroke;
}

}  // namespace

// Zero alpha returns early because the scale divides by it. Otherwise (30, 3, 21, 30) is scaled by
// 8.5 to (255, 26, 179, 30).
Color straight_from_premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0) return {0, 0, 0, 0};
  const double scale = 255.0 / a;
  return {channel(r * scale), channel(g * scale), channel(b * scale), a};
}

std::optional<Point> ground_point(const Rect& rect, float u, float z) {
  if (z <= 0.05f) return std::nullopt;
  const float h = rect.height();
  const float s = 1.18f * h;
  const float centre_x = (rect.min.x + rect.max.x) / 2;
  return Point{centre_x + s * u / z, rect.min.y + horizon * h - s * (eye_height - 0.0025f * u * u - 0.15f) / z};
}

BackgroundShapes background_shapes(const Rect& rect, double time_s) {
  BackgroundShapes shapes;
  const float w = rect.width(), h = rect.height();
  const float left = rect.min.x, top = rect.min.y;

  shapes.fills.push_back({rect, 9, {4, 5, 18, 255}});
  for (int i = 0; i < 10; ++i) {
    shapes.fills.push_back({{{left, top + h / 2 * float(i) / 10}, {rect.max.x, top + h / 2 * float(i + 1) / 10}},
                            0,
                            {std::uint8_t(4 + 9 * i / 10), 5, std::uint8_t(18 + 18 * i / 10), 255}});
  }

  // Position comes from the index alone, so a star stays put between frames; time changes only its
  // size and its alpha, which runs from 78 to 195.
  for (int i = 0; i < 42; ++i) {
    const float a = 73.17f * float(i);
    const float k = 0.55f + 0.45f * float(std::sin(1.7 * time_s + a));
    const float x = left + fract(std::sin(a) * 4371.13f) * w;
    const float y = top + fract(std::cos(a) * 2913.71f) * h * 0.58f;
    const int alpha = std::min(255, int(std::floor(130 * k + 65)));
    shapes.stars.push_back({{x, y}, k + 0.6f, {132, 226, 255, std::uint8_t(std::max(alpha, 0))}});
  }

  std::vector<Point> ridge;
  for (const Point& p : ridge_profile) ridge.push_back({left + w * p.x, top + h / 2 + p.y});
  shapes.ridge_fill.color = {7, 7, 24, 255};
  // Each ridge segment gets its own four vertices, down to the bottom edge, so indices count from
  // base.
  for (std::size_t j = 0; j + 1 < ridge.size(); ++j) {
    const auto base = std::uint32_t(shapes.ridge_fill.positions.size());
    shapes.ridge_fill.positions.insert(shapes.ridge_fill.positions.end(),
                                       {ridge[j], ridge[j + 1], {ridge[j + 1].x, rect.max.y}, {ridge[j].x, rect.max.y}});
    shapes.ridge_fill.indices.insert(shapes.ridge_fill.indices.end(),
                                     {base, base + 1, base + 2, base, base + 2, base + 3});
  }
  shapes.ridge_line = {ridge, 2.0f, {249, 38, 190, 255}};
  shapes.ridge_glow = {ridge, 5.0f, straight_from_premultiplied(30, 3, 21, 30)};
  for (Point& p : shapes.ridge_glow.points) p.y -= 3;

  const Color depth_color = straight_from_premultiplied(9, 113, 137, 143);
  for (int u = -26; u <= 26; u += 2) {
    shapes.depth_lines.push_back(ground_stroke(rect, 1.0f, depth_color, 33, [&](int n) {
      // q runs from 4.7 to -19, so the depth passed on goes from 0.8 to 24.5.
      const float q = 4.7f + float(n) / 32 * (-19 - 4.7f);
      return std::pair{float(u), 5.5f - q};
    }));
  }

  // The phase repeats every 1.25 seconds. As it nears 1, each line reaches the place its nearer
  // neighbour had at 0, so the wrap shows no jump. Reducing in double first keeps the motion
  // smooth at large times.
  const float phase = fract(float(std::fmod(0.8 * time_s, 1.0)));
  for (int i = 0; i < 25; ++i) {
    const float q = 4.7f + phase - float(i + 1);
    const float g = std::clamp((q + 19) / 23.7f, 0.0f, 1.0f);
    const float k = 0.18f + 0.62f * g;
    const float width = g + 0.7f;
    const std::uint8_t pr = channel(16 * k), pg = channel(201 * k), pb = channel(244 * k), pa = channel(255 * k);
    if (width <= 0 || (pr == 0 && pg == 0 && pb == 0 && pa == 0)) continue;
    shapes.cross_lines.push_back(ground_stroke(rect, width, straight_from_premultiplied(pr, pg, pb, pa), 49, [&](int n) {
      return std::pair{float(n) / 48 * 60 - 30, 5.5f - q};
    }));
  }
  return shapes;
}

}  // namespace korvaine::about_scene
