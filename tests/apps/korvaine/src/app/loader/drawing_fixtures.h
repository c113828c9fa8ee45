// Small drawings for the loader and refinement tests: glowing squares, each its own effect run,
// and a hairline long enough to exceed the refined-geometry limit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "apps/korvaine/src/document/document.h"

namespace korvaine::test_support {

namespace zm = geometry2d;

// `count` filled 10 × 10 squares side by side, each with an inner glow of its own id.
inline document::LoadedModel glowing_squares(std::size_t count) {
  document::LoadedModel model;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = 20.0 * double(i);
    zm::Polyline square{{{x, 0}, {x + 10, 0}, {x + 10, 10}, {x, 10}}, {}, true};
    zm::PaintStyle style;
    style.fill = zm::SolidPaint{zm::rgba_word(200, 40, 40, 255)};
    zm::DrawingItem item = zm::new_drawing_item("glow", {zm::NativeGeometry(square)}, style);
    zm::SvgEffects effects;
    effects.inner_glow = zm::SvgInnerGlow{{}, i + 1, 2, 2, {255, 255, 0}};
    item.effects = std::make_shared<const zm::SvgEffects>(effects);
    model.items.push_back(std::move(item));
  }
  model.view_extents = {0, 0, 20.0 * double(count), 10};
  return model;
}

// One hairline of `points` vertices zig-zagging across the view.
inline document::LoadedModel long_hairline(std::size_t points) {
  document::LoadedModel model;
  zm::Polyline line;
  line.points.reserve(points);
  for (std::size_t i = 0; i < points; ++i) line.points.push_back({double(i % 1000), double(i / 1000)});
  zm::PaintStyle style;
  style.stroke = zm::SolidPaint{zm::rgba_word(255, 255, 255, 255)};
  model.items.push_back(zm::new_drawing_item("line", {zm::NativeGeometry(std::move(line))}, style));
  model.view_extents = {0, 0, 1000, double(points / 1000 + 1)};
  return model;
}

}  // namespace korvaine::test_support
