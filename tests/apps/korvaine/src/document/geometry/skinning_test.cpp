#include "apps/korvaine/src/document/geometry/skinning.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvaine::geometry {
namespace {

// Joint 0 translates by (2, 0, 0); joint 1 turns 90° about z: (x, y, z) → (−y, x, z).
template <class Scalar>
const std::vector<SkinMatrix<Scalar>> joints = {
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0, 1},
    {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
};
// A bind-shape matrix scaling by 2 (COLLADA's joint −1 moves the vertex by it alone).
template <class Scalar>
const SkinMatrix<Scalar> doubling = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};

struct Case {
  const char* name;
  std::vector<JointInfluence<double>> influences;
  SkinnedValue value = SkinnedValue::point;
  bool bind_shape = false;
  std::array<double, 3> expected;
};

template <class Scalar>
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  std::vector<JointInfluence<Scalar>> influences;
  for (const auto& i : c.influences) influences.push_back({i.joint, static_cast<Scalar>(i.weight)});
  SkinningRules<Scalar> rules{.value = c.value,
                              .bind_shape = c.bind_shape ? &doubling<Scalar> : nullptr};
  const std::array<Scalar, 3> out =
      skin_linear_blend(std::array<Scalar, 3>{1, 2, 3}, influences, joints<Scalar>, rules);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(out[k], static_cast<Scalar>(c.expected[k])) << "component " << k;
}

TEST(Skinning, linear_blend_of_a_translation_and_a_rotation) {
  // The point (1, 2, 3): joint 0 gives (3, 2, 3), joint 1 gives (−2, 1, 3); as a direction the
  // translation drops out, so joint 0 gives (1, 2, 3). Every value is exact in f32 and f64.
  const Case cases[] = {
      {"a quarter and three quarters",
       {{0, 0.25}, {1, 0.75}},
       SkinnedValue::point,
       false,
       {-0.75, 1.25, 3}},
      {"a direction ignores the translation",
       {{0, 0.25}, {1, 0.75}},
       SkinnedValue::direction,
       false,
       {-1.25, 1.25, 3}},
      {"weights divided by their sum",
       {{0, 1}, {1, 3}},
       SkinnedValue::point,
       false,
       {-0.75, 1.25, 3}},
      {"zero, negative and jointless influences are skipped",
       {{1, 0}, {0, 0.25}, {0, -4}, {7, 2}, {-1, 2}, {1, 0.75}},
       SkinnedValue::point,
       false,
       {-0.75, 1.25, 3}},
      {"no usable influence keeps the vertex",
       {{1, 0}, {9, 1}},
       SkinnedValue::point,
       false,
       {1, 2, 3}},
      {"joint -1 is the bind-shape position",
       {{-1, 0.5}, {0, 0.5}},
       SkinnedValue::point,
       true,
       {2.5, 3, 4.5}},
      {"the rest value is the bind-shape position", {}, SkinnedValue::point, true, {2, 4, 6}},
  };
  for (const Case& c : cases) {
    check<float>(c);
    check<double>(c);
  }
}

}  // namespace
}  // namespace korvaine::geometry
