// USD lights through whole imports: defaults, exposure, colour temperature, visibility,
// placement and the failures inside their wrappers.
#include "apps/korvaine/src/document/usd/usd_lights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "apps/korvaine/src/document/usd/usd_import.h"
#include "tests/apps/korvaine/src/document/usd/usd_stage_text.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

using test_support::usda;
using test_support::xform_light;

// Lights are imported from small stages and compared with what the renderer-side record should
// hold, one table row per rule. A row gives stage metadata and light prims plus either an exact
// error or a check that receives the scene's light list. The loop adds a mesh to each stage, since
// an import without mesh geometry is refused. A second test calls color_temperature_tint directly,
// the same function the clamping rows use for their expected colours.
TEST(UsdLights, light_cases) {
  struct Case {
    const char* name;
    std::string metadata;
    std::string lights;
    std::string error;  // empty: one light, checked by `check`
    // Null in the rows that expect an error, where the loop moves on before it would be called.
    std::function<void(const std::vector<SceneLight>&)> check;
  };
  // Positions, directions and colours pass through float arithmetic, so they are compared with a
  // small tolerance, while plain values are compared exactly.
  auto near3 = [](const Vec3f& a, const std::array<float, 3>& b) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 1e-5f) << c;
  };
  // Exposure counts in powers of two: intensity 2 with exposure 1 gives 2 * 2^1 = 4. Lights follow
  // the visibility of their parents, so the invisible parent leaves an empty list and no error.
  const Case cases[] = {
      {"sphere_defaults", "",
       xform_light("SphereLight", "L", "", test_support::translate_op(1, 2, 3)), "",
       [&](const std::vector<SceneLight>& l) {
         // A failed ASSERT leaves only this lambda, which is enough to keep the lines below from
         // indexing an empty list.
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].kind.type, LightType3d::Point);
         EXPECT_EQ(l[0].intensity, 1.0f);
         EXPECT_EQ(l[0].has_range, 0u);
         near3(l[0].color, {1, 1, 1});
         near3(l[0].position, {1, 2, 3});
         // A light without rotation shines along its local -Z axis.
         near3(l[0].direction, {0, 0, -1});
       }},
      {"distant_defaults", "", xform_light("DistantLight", "L", ""), "",
       [](const std::vector<SceneLight>& l) {
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].kind.type, LightType3d::Directional);
         // A distant light with no authored intensity gets this value, where a sphere light gets
         // 1.
         EXPECT_EQ(l[0].intensity, 50000.0f);
       }},
      {"exposure", "",
       xform_light("SphereLight", "L", "  float inputs:intensity = 2\n  float inputs:exposure = 1"),
       "", [](const std::vector<SceneLight>& l) { EXPECT_EQ(l.at(0).intensity, 4.0f); }},
      {"temperature_default_is_neutral", "",
       xform_light("SphereLight", "L", "  bool inputs:enableColorTemperature = 1"), "",
       [&](const std::vector<SceneLight>& l) {
         // Turning colour temperature on without giving a value must not tint the light.
         near3(l.at(0).color, {1, 1, 1});
       }},
      {"temperature_clamped_low", "",
       xform_light(
           "SphereLight", "L",
           "  bool inputs:enableColorTemperature = 1\n  float inputs:colorTemperature = 800"),
       "",
       [&](const std::vector<SceneLight>& l) {
         // 800 lies below the accepted range and gives the same tint as 1000.
         near3(l.at(0).color, color_temperature_tint(1000));
         // This keeps the check meaningful if the tint function returned one colour for all
         // inputs: a low temperature must have more red than blue.
         EXPECT_GT(l[0].color[0], l[0].color[2]);
       }},
      {"temperature_clamped_high", "",
       xform_light(
           "SphereLight", "L",
           "  bool inputs:enableColorTemperature = 1\n  float inputs:colorTemperature = 60000"),
       "",
       [&](const std::vector<SceneLight>& l) {
         // 60000 is likewise pulled down to 40000. Zero is not clamped but refused, as the next
         // case shows.
         near3(l.at(0).color, color_temperature_tint(40000));
       }},
      {"zero_temperature", "",
       xform_light("SphereLight", "L",
                   "  bool inputs:enableColorTemperature = 1\n  float inputs:colorTemperature = 0"),
       "USD sphere light /L: invalid color temperature", nullptr},
      {"negative_intensity", "", xform_light("DistantLight", "L", "  float inputs:intensity = -1"),
       "USD distant light /L: invalid intensity, exposure, or color", nullptr},
      {"invisible_parent", "",
       test_support::xform("P", xform_light("SphereLight", "L", ""),
                           " token visibility = \"invisible\"\n"),
       "", [](const std::vector<SceneLight>& l) { EXPECT_TRUE(l.empty()); }},
      {"inherited_parent", "",
       test_support::xform("P", xform_light("SphereLight", "L", ""),
                           " token visibility = \"inherited\"\n"),
       "", [](const std::vector<SceneLight>& l) { EXPECT_EQ(l.size(), 1u); }},
      {"zero_scale_points_up", "",
       xform_light("DistantLight", "L", "",
                   " float3 xformOp:scale = (0, 0, 0)\n uniform token[] xformOpOrder = "
                   "[\"xformOp:scale\"]\n"),
       "",
       [&](const std::vector<SceneLight>& l) {
         // A zero scale leaves no direction to normalize, so a fixed upward one is expected in
         // place of NaN values.
         near3(l.at(0).direction, {0, 0, 1});
       }},
      {"y_up_position", "upAxis = \"Y\"",
       xform_light("SphereLight", "L", "", test_support::translate_op(0, 5, 0)), "",
       [&](const std::vector<SceneLight>& l) {
         // The axis change sends (x, y, z) to (x, -z, y). The position (0, 5, 0) becomes (0, 0,
         // 5), and the default direction (0, 0, -1) becomes (0, 1, 0).
         near3(l.at(0).position, {0, 0, 5});
         near3(l.at(0).direction, {0, 1, 0});
       }},
  };
  for (const Case& c : cases) {
    test_support::TempFolder folder;
    ImportedContent content = load_usd_file(
        folder.text_file("l.usda", usda(c.metadata, test_support::mesh_prim("M") + c.lights)));
    if (!c.error.empty()) {
      EXPECT_EQ(content.error, c.error) << c.name;
      continue;
    }
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    test_support::expect_valid_scene(*content.scene);
    // Failures inside the check lambda would otherwise not say which row they belong to.
    SCOPED_TRACE(c.name);
    c.check(content.scene->lights);
  }
}

// 6500 is the neutral point, so both sides are tested against a tint of 1.
TEST(UsdLights, temperature_tint_is_warm_below_and_cool_above_6500) {
  const auto neutral = color_temperature_tint(6500);
  for (float c : neutral) EXPECT_NEAR(c, 1.0f, 1e-3f);
  const auto warm = color_temperature_tint(3000);
  EXPECT_LT(warm[1], 1.0f);
  EXPECT_LT(warm[2], 1.0f);
  const auto cool = color_temperature_tint(10000);
  EXPECT_LT(cool[0], 1.0f);
  // Blue goes above 1, so the tint is a multiplier and must not be treated as a colour limited to
  // 0..1.
  EXPECT_GT(cool[2], 1.0f);
}

}  // namespace
}  // namespace korvaine::document
