// The JSON form of 2D geometry and paint shared by the developer tools (korvaine-inspect
// --items, korvaine-svg-probe): each geometry or segment is an object named after its variant
// ({"Line": {...}}), points are [x, y], numbers in shortest round-trip form, colour words in hex.
// Pure functions; any thread. Tools only: keeps nlohmann-json out of the viewer's headers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "libs/geometry2d/drawing_item.h"
#include "libs/geometry2d/geometry.h"

namespace korvaine::geometry_json {

nlohmann::ordered_json point_json(const geometry2d::Point& p);
nlohmann::ordered_json segment_json(const geometry2d::BezierSegment& segment);
nlohmann::ordered_json geometry_json(const geometry2d::NativeGeometry& geometry);
nlohmann::ordered_json affine_json(const geometry2d::Affine& t);  // [a, b, c, d, e, f]
nlohmann::ordered_json gradient_json(const geometry2d::GradientPaint& gradient);
nlohmann::ordered_json paint_json(const std::optional<geometry2d::Paint>& paint);
// "0x%08X"
std::string hex_word(std::uint32_t word);

}  // namespace korvaine::geometry_json
