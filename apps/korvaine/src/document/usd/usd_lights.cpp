/*
 * Converts USD light prims into scene lights. convert_usd_light filters by type and visibility,
 * then read_light combines intensity, exposure, colour and optional temperature and derives
 * position and direction from the prim's world matrix. Inputs without a value keep a default,
 * while one of the wrong type is an error. The caller's list grows only when a light has passed
 * all its checks.
 */
#include "apps/korvaine/src/document/usd/usd_lights.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "apps/korvaine/src/document/usd/usd_transforms.h"
#include "apps/korvaine/src/document/usd/usd_traverse.h"

namespace korvaine::document {
namespace {

bool finite_non_negative(float v) {
  return std::isfinite(v) && v >= 0.0f;
}

// The value of input `name` at the time code: nothing when neither authored nor a fallback.
std::optional<usd::Value> input_value(const usd::Prim& prim, std::string_view name,
                                      double time_code) {
  std::optional<usd::Attribute> attribute = prim.attribute(name);
  if (!attribute) return std::nullopt;
  return attribute->value_at(time_code);
}

base::Result<SceneLight> read_light(const usd::Stage& stage, const usd::Prim& prim,
                                    double time_code, bool y_up, bool distant) {
  float intensity = distant ? 50000.0f : 1.0f;
  if (auto value = input_value(prim, "inputs:intensity", time_code)) {
    auto v = value->as_float();
    if (!v.ok()) return base::make_error("could not read intensity: " + v.error());
    intensity = *v;
  }
  float factor = 1.0f;
  if (auto value = input_value(prim, "inputs:exposure", time_code)) {
    auto v = value->as_float();
    if (!v.ok()) return base::make_error("could not read exposure: " + v.error());
    // Exposure counts in stops: 2 multiplies the intensity by 4, and -1 halves it.
    factor = std::exp2(*v);
  }
  std::array<float, 3> color{1.0f, 1.0f, 1.0f};
  if (auto value = input_value(prim, "inputs:color", time_code)) {
    auto v = value->as_color3();
    if (!v.ok()) return base::make_error("could not read color: " + v.error());
    color = *v;
  }
  // Checking the product also catches a factor that overflowed, such as exposure 128 giving
  // infinity, and zero times infinity, which is NaN.
  const float combined = intensity * factor;
  if (!finite_non_negative(combined) ||
      !std::all_of(color.begin(), color.end(), finite_non_negative)) {
    return base::make_error("invalid intensity, exposure, or color");
  }
  bool tinted = false;
  if (auto value = input_value(prim, "inputs:enableColorTemperature", time_code)) {
    auto v = value->as_bool();
    if (!v.ok()) return base::make_error("could not read color-temperature enable: " + v.error());
    tinted = *v;
  }
  if (tinted) {
    float kelvin = 6500.0f;
    if (auto value = input_value(prim, "inputs:colorTemperature", time_code)) {
      auto v = value->as_float();
      if (!v.ok()) return base::make_error("could not read color temperature: " + v.error());
      kelvin = *v;
    }
    if (!std::isfinite(kelvin) || kelvin <= 0.0f)
      return base::make_error("invalid color temperature");
    const std::array<float, 3> tint = color_temperature_tint(kelvin);
    for (int c = 0; c < 3; ++c) {
      // A tint channel can exceed 1 (blue reaches about 1.046), so a huge finite colour may
      // overflow here and needs a second check.
      color[c] *= tint[c];
      if (!std::isfinite(color[c])) return base::make_error("invalid color after temperature tint");
    }
  }
  auto world = evaluate_world_transform(stage, prim, time_code);
  if (!world.ok()) return std::move(world).take_error();
  const std::array<float, 3> position = transform_point_y_up(*world, {0, 0, 0}, y_up);
  // Subtracting two transformed points cancels the translation. Moved by (5, 0, 0) on a Y-up
  // stage, the light sits at (5, 0, 0), its tip at (5, 1, 0), and the direction is (0, 1, 0).
  const std::array<float, 3> tip = transform_point_y_up(*world, {0, 0, -1}, y_up);
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(position[c]) || !std::isfinite(tip[c])) {
      return base::make_error("non-finite transformed position or direction");
    }
  }
  std::array<float, 3> d{tip[0] - position[0], tip[1] - position[1], tip[2] - position[2]};
  const float length_squared = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  // A uniform scale of about 0.0003 or less brings both points together; a fixed +Z direction then
  // avoids dividing by a length near zero.
  if (length_squared <= 1.1920929e-7f) {
    d = {0.0f, 0.0f, 1.0f};
  } else {
    const float length = std::sqrt(length_squared);
    for (float& c : d) c /= length;
  }
  SceneLight light;
  light.kind.type = distant ? LightType3d::Directional : LightType3d::Point;
  light.color = color;
  light.intensity = combined;
  light.position = position;
  light.direction = d;
  return light;
}

}  // namespace

std::array<float, 3> color_temperature_tint(float kelvin) {
  const float t = std::clamp(kelvin, 1000.0f, 40000.0f) / 100.0f;
  float red, green, blue;
  // At t = 66 red and green still use the lower branch while blue is already full. The bounds keep
  // the maths defined: t - 60 is above 6 in the upper branch, and t - 10 is above 9 where its
  // logarithm is taken, so 1000 K (t = 10) does not reach log(0).
  if (t <= 66.0f) {
    red = 255.0f;
    green = 99.4708f * std::log(t) - 161.11957f;
  } else {
    red = 329.69873f * std::pow(t - 60.0f, -0.13320476f);
    green = 288.12216f * std::pow(t - 60.0f, -0.075514846f);
  }
  if (t >= 66.0f) {
    blue = 255.0f;
  } else if (t <= 19.0f) {
    blue = 0.0f;
  } else {
    blue = 138.51773f * std::log(t - 10.0f) - 305.0448f;
  }
  auto decode = [](float c) {
    c = std::clamp(c / 255.0f, 0.0f, 1.0f);
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
  };
  // The divisors are the decoded green and blue at 6500 K (about 254.1 and 250.0 of 255), which
  // makes that temperature neutral; red is full there and needs none.
  return {decode(red), decode(green) / 0.9920796f, decode(blue) / 0.9563378f};
}

std::array<float, 3> transform_point_y_up(const usd::Matrix4d& world,
                                          const std::array<float, 3>& point, bool y_up) {
  // The product stays in double until the result is narrowed. On a Y-up stage a transformed (1, 2,
  // 3) comes out as (1, -3, 2).
  const std::array<double, 3> p = usd::transform_point(world, {point[0], point[1], point[2]});
  const std::array<float, 3> f{static_cast<float>(p[0]), static_cast<float>(p[1]),
                               static_cast<float>(p[2])};
  return y_up ? std::array<float, 3>{f[0], -f[2] + 0.0f, f[1]}
              : f;  // + 0 keeps a mapped zero positive
}

base::Result<void> convert_usd_light(const usd::Stage& stage, const usd::Prim& prim,
                                     double time_code, bool y_up, std::vector<SceneLight>& lights) {
  const bool distant = prim.is_a("DistantLight");
  if (!distant && !prim.is_a("SphereLight")) return {};
  if (usd_prim_invisible(prim)) return {};
  auto light = read_light(stage, prim, time_code, y_up, distant);
  if (!light.ok()) {
    return base::make_error(std::string(distant ? "USD distant light " : "USD sphere light ") +
                            prim.path().text() + ": " + light.error());
  }
  // The limit is tested after the read, so a broken light reports its own error even when the list
  // is full.
  if (lights.size() >= max_scene_lights) {
    return base::make_error("USD scene exceeds " + std::to_string(max_scene_lights) +
                            " supported lights");
  }
  lights.push_back(*light);
  return {};
}

}  // namespace korvaine::document
