#include "apps/korvaine/src/document/background_hint.h"

#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/drawing_bounds.h"

namespace korvaine::document {

namespace zm = geometry2d;

namespace {

std::uint32_t adapt_color(std::uint32_t word, bool light_background) {
  auto bytes = zm::rgba_bytes(word);
  const unsigned a = bytes[3];
  if (a >= 1 && a <= 254) {
    for (int c = 0; c < 3; ++c) {
      const double straight = std::round(bytes[c] * 255.0 / a);
      bytes[c] = static_cast<std::uint8_t>(std::min(255.0, straight));
    }
  }
  const auto [lo, hi] = std::minmax({bytes[0], bytes[1], bytes[2]});
  const bool grey = hi - lo <= 40;
  if (grey && ((light_background && lo > 209) || (!light_background && hi < 66))) {
    for (int c = 0; c < 3; ++c) bytes[c] = static_cast<std::uint8_t>(255 - bytes[c]);
  }
  if (a == 0) return 0;
  if (a != 255) {
    for (int c = 0; c < 3; ++c) {
      const unsigned t = bytes[c] * a + 128;
      bytes[c] = static_cast<std::uint8_t>((t + t / 256) / 256);
    }
  }
  return zm::rgba_word(bytes[0], bytes[1], bytes[2], bytes[3]);
}

void adapt_paint(std::optional<zm::Paint>& paint, bool light_background) {
  if (!paint) return;
  if (auto* solid = std::get_if<zm::SolidPaint>(&*paint)) {
    solid->color = adapt_color(solid->color, light_background);
  }
}

}  // namespace

std::optional<std::uint32_t> page_background_hint(const LoadedModel& model) {
  if (is_svg_document(model) || model.items.empty()) return std::nullopt;
  const DrawingItem& item = model.items.front();
  if (!item.style.fill) return std::nullopt;
  const auto* fill = std::get_if<zm::SolidExactPaint>(&*item.style.fill);
  if (!fill || item.geometry.size() != 1) return std::nullopt;
  const auto* path = std::get_if<zm::Path>(&item.geometry.front());
  if (!path || !path->closed || path->segments.size() > 8) return std::nullopt;
  std::vector<zm::Point> vertices{path->start};
  for (const zm::BezierSegment& segment : path->segments) {
    const auto* line = std::get_if<zm::LineTo>(&segment);
    if (!line) return std::nullopt;
    vertices.push_back(line->end);
  }
  const auto bounds = compute_drawing_bounds(std::span<const DrawingItem>(&item, 1));
  if (!bounds) return std::nullopt;
  const Extents2d& view = model.view_extents;
  const double t = 0.001 * std::fmax(view.width(), view.height());
  auto near = [t](double a, double b) { return std::fabs(a - b) <= t; };

  bool corners[2][2] = {};
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const zm::Point& p = vertices[i];
    const zm::Point& q = vertices[(i + 1) % vertices.size()];
    if (!near(p.x, q.x) && !near(p.y, q.y)) return std::nullopt;
    const bool left = near(p.x, bounds->min_x), right = near(p.x, bounds->max_x);
    const bool bottom = near(p.y, bounds->min_y), top = near(p.y, bounds->max_y);
    if (!(left || right) || !(bottom || top)) return std::nullopt;
    corners[right ? 1 : 0][top ? 1 : 0] = true;
  }
  if (!(corners[0][0] && corners[0][1] && corners[1][0] && corners[1][1])) return std::nullopt;
  if (!near(bounds->min_x, view.min_x) || !near(bounds->min_y, view.min_y) ||
      !near(bounds->max_x, view.max_x) || !near(bounds->max_y, view.max_y)) {
    return std::nullopt;
  }
  return fill->color;
}

void adapt_item_colors(LoadedModel& model, std::uint32_t background) {
  const auto hint = page_background_hint(model);
  if (background == model.adapted_background && !hint) return;
  if (!is_svg_document(model)) {
    bool light = background == white_background;
    if (hint) {
      const auto bytes = zm::rgba_bytes(*hint);
      light = unsigned{bytes[0]} + bytes[1] + bytes[2] > 383;
    }
    for (DrawingItem& item : model.items) {
      adapt_paint(item.style.stroke, light);
      adapt_paint(item.style.fill, light);
    }
  }
  model.adapted_background = background;
}

}  // namespace korvaine::document
