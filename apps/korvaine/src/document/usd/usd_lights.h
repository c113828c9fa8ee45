// USD lights: every visible DistantLight becomes a directional light and every visible
// SphereLight a point light of the scene, read at the walk's time code: intensity times
// 2^exposure, the colour tinted by a colour temperature when enabled, and the prim's world
// placement (origin and local −Z axis) in the scene's Z-up space. Other light types and inputs
// are not read. Pure functions of (stage, prim, time code); the stage's thread rule holds.
#pragma once

#include <array>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "formats/usd/stage.h"
#include "formats/usd/xform.h"
#include "libs/base/result.h"

namespace korvaine::document {

// Appends the prim's light (nothing for other prims and invisible lights). Fails with "USD
// distant light {}: {}" / "USD sphere light {}: {}" around "invalid intensity, exposure, or
// color", "invalid color temperature", "invalid color after temperature tint", "non-finite
// transformed position or direction", a value type text or a transform text; and, unwrapped,
// "USD scene exceeds 256 supported lights" when the list is full.
base::Result<void> convert_usd_light(const usd::Stage& stage, const usd::Prim& prim,
                                     double time_code, bool y_up, std::vector<SceneLight>& lights);

// Linear RGB multipliers for a temperature in kelvin (clamped to 1000..40000); 6500 K gives
// (1, 1, 1) up to rounding.
std::array<float, 3> color_temperature_tint(float kelvin);

// The point times the world matrix (f64, row-vector convention), stored as f32, then mapped Z-up
// when the stage is Y-up.
std::array<float, 3> transform_point_y_up(const usd::Matrix4d& world,
                                          const std::array<float, 3>& point, bool y_up);

}  // namespace korvaine::document
