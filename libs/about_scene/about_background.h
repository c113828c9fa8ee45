// The About box's night scene as plain shape lists: the rounded dark fill, ten sky bands, 42
// twinkling stars, the mountain ridge (a filled mesh, its line and its glow) and a ground grid
// in perspective whose cross lines scroll toward the viewer. Built afresh for every frame from
// the picture rectangle (points) and the GUI's time (seconds); the caller draws the lists in
// order. Colours are straight-alpha 8-bit sRGB: the premultiplied ones of the design are
// converted here. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace korvaine::about_scene {

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  Point min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

struct FilledRect {
  Rect rect;
  float corner_radius = 0;
  Color color;
};

struct FilledCircle {
  Point center;
  float radius = 0;
  Color color;
};

// Triangles over `positions` (three indices each), all in one colour.
struct FilledMesh {
  std::vector<Point> positions;
  std::vector<std::uint32_t> indices;
  Color color;
};

// An open polyline.
struct Stroke {
  std::vector<Point> points;
  float width = 0;
  Color color;
};

struct BackgroundShapes {
  std::vector<FilledRect> fills;  // the rounded fill, then the ten sky bands
  std::vector<FilledCircle> stars;
  FilledMesh ridge_fill;
  Stroke ridge_line;
  Stroke ridge_glow;
  std::vector<Stroke> depth_lines;  // the 27 grid lines along the depth
  std::vector<Stroke> cross_lines;  // the grid lines across, nearest first
};

// A premultiplied colour as straight alpha: each channel × 255 / alpha, rounded to nearest and
// capped at 255; fully transparent gives (0, 0, 0, 0).
Color straight_from_premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

// Where a ground point at lateral `u` and depth `z` lands in the picture; none when z ≤ 0.05
// (nearer than the eye plane, where the projection would blow up).
std::optional<Point> ground_point(const Rect& rect, float u, float z);

BackgroundShapes background_shapes(const Rect& rect, double time_s);

}  // namespace korvaine::about_scene
