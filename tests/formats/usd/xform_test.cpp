// Local transformations from xformOpOrder: every op kind as a table with hand-computed
// matrices, op order, inversion, suffixes, precisions, time samples and the error texts.
#include "formats/usd/xform.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/temp_folder.h"

namespace korvaine::usd {
namespace {

using test_support::TempFolder;

// Opens a layer holding `def Xform "P" { <body> }`.
std::shared_ptr<Stage> open_prim(const TempFolder& folder, const std::string& body) {
  const auto path = folder.text_file("x.usda", "#usda 1.0\ndef Xform \"P\" {\n" + body + "\n}\n");
  auto stage = Stage::open(path);
  EXPECT_TRUE(stage.ok()) << stage.error();
  return stage.ok() ? *stage : nullptr;
}

void expect_near(const Matrix4d& actual, const Matrix4d& expected) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-12) << "element " << i;
}

struct OpCase {
  const char* name;
  const char* body;
  Matrix4d expected;
};

const double h = std::sqrt(0.5);  // cos 45° = sin 45°

class XformOps : public testing::TestWithParam<OpCase> {};

TEST_P(XformOps, give_the_hand_computed_matrix) {
  const OpCase& c = GetParam();
  TempFolder folder;
  auto stage = open_prim(folder, c.body);
  ASSERT_TRUE(stage);
  auto m = local_transformation(*stage->prim_at(*Path::parse("/P")), 1.0);
  ASSERT_TRUE(m.ok()) << m.error();
  expect_near(*m, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, XformOps,
    testing::Values(
        OpCase{"none", "", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        OpCase{"translate_double", "double3 xformOp:translate = (1, 2, 3)\nuniform token[] xformOpOrder = [\"xformOp:translate\"]",
               {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}},
        OpCase{"scale_half", "half3 xformOp:scale = (2, 3, 4)\nuniform token[] xformOpOrder = [\"xformOp:scale\"]",
               {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}},
        OpCase{"rotateX", "float xformOp:rotateX = 90\nuniform token[] xformOpOrder = [\"xformOp:rotateX\"]",
               {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1}},
        OpCase{"rotateY", "float xformOp:rotateY = 90\nuniform token[] xformOpOrder = [\"xformOp:rotateY\"]",
               {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        OpCase{"rotateZ", "double xformOp:rotateZ = 45\nuniform token[] xformOpOrder = [\"xformOp:rotateZ\"]",
               {h, h, 0, 0, -h, h, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        // X by 90 first, then Z by 90: x → x → y; y → z → z; z → −y → x.
        OpCase{"rotateXYZ", "float3 xformOp:rotateXYZ = (90, 0, 90)\nuniform token[] xformOpOrder = [\"xformOp:rotateXYZ\"]",
               {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        // Z first, then X: x → y → z; y → −x → −x; z → z → −y.
        OpCase{"rotateZYX", "float3 xformOp:rotateZYX = (90, 0, 90)\nuniform token[] xformOpOrder = [\"xformOp:rotateZYX\"]",
               {0, 0, 1, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 1}},
        OpCase{"rotateXZY", "float3 xformOp:rotateXZY = (0, 90, 0)\nuniform token[] xformOpOrder = [\"xformOp:rotateXZY\"]",
               {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        OpCase{"rotateYXZ", "float3 xformOp:rotateYXZ = (0, 0, 90)\nuniform token[] xformOpOrder = [\"xformOp:rotateYXZ\"]",
               {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        OpCase{"rotateYZX", "float3 xformOp:rotateYZX = (90, 0, 0)\nuniform token[] xformOpOrder = [\"xformOp:rotateYZX\"]",
               {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1}},
        OpCase{"rotateZXY", "double3 xformOp:rotateZXY = (0, 90, 0)\nuniform token[] xformOpOrder = [\"xformOp:rotateZXY\"]",
               {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        // 90° about Z as (cos 45°, 0, 0, sin 45°), and an unnormalised one.
        OpCase{"orient", "quatf xformOp:orient = (0.70710677, 0, 0, 0.70710677)\nuniform token[] xformOpOrder = [\"xformOp:orient\"]",
               {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        OpCase{"orient_normalised", "quatd xformOp:orient = (0, 2, 0, 0)\nuniform token[] xformOpOrder = [\"xformOp:orient\"]",
               {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}},
        OpCase{"transform", "matrix4d xformOp:transform = ((2, 0, 0, 0), (0, 2, 0, 0), (0, 0, 2, 0), (5, 6, 7, 1))\n"
                            "uniform token[] xformOpOrder = [\"xformOp:transform\"]",
               {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 5, 6, 7, 1}},
        // translate, rotateZ, scale listed: points are scaled, then rotated, then translated.
        OpCase{"translate_rotate_scale",
               "double3 xformOp:translate = (10, 0, 0)\nfloat xformOp:rotateZ = 90\nfloat3 xformOp:scale = (2, 2, 2)\n"
               "uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateZ\", \"xformOp:scale\"]",
               {0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 10, 0, 0, 1}},
        // A pivot: translate, rotate, then the inverse of the same translate (suffix "pivot").
        OpCase{"inverted_pivot",
               "double3 xformOp:translate:pivot = (1, 0, 0)\nfloat xformOp:rotateZ = 90\n"
               "uniform token[] xformOpOrder = [\"xformOp:translate:pivot\", \"xformOp:rotateZ\", \"!invert!xformOp:translate:pivot\"]",
               {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, -1, 0, 1}},
        OpCase{"reset_first_is_skipped",
               "double3 xformOp:translate = (1, 2, 3)\nuniform token[] xformOpOrder = [\"!resetXformStack!\", \"xformOp:translate\"]",
               {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}},
        OpCase{"reset_alone", "uniform token[] xformOpOrder = [\"!resetXformStack!\"]", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        // Samples at 0 and 2 interpolate to the middle at time 1.
        OpCase{"time_samples", "double3 xformOp:translate.timeSamples = { 0: (0, 0, 0), 2: (4, 0, 0) }\n"
                               "uniform token[] xformOpOrder = [\"xformOp:translate\"]",
               {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  const char* body;
  const char* error;
};

class XformErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(XformErrors, fail_with_their_text) {
  const ErrorCase& c = GetParam();
  TempFolder folder;
  auto stage = open_prim(folder, c.body);
  ASSERT_TRUE(stage);
  auto m = local_transformation(*stage->prim_at(*Path::parse("/P")), 0.0);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, XformErrors,
    testing::Values(
        ErrorCase{"reset_at_index_1",
                  "double3 xformOp:translate = (1, 2, 3)\nuniform token[] xformOpOrder = [\"xformOp:translate\", \"!resetXformStack!\"]",
                  "xformOpOrder on `/P`: `!resetXformStack!` is only valid at index 0, found at index 1"},
        ErrorCase{"reset_twice", "uniform token[] xformOpOrder = [\"!resetXformStack!\", \"!resetXformStack!\"]",
                  "xformOpOrder on `/P`: `!resetXformStack!` is only valid at index 0, found at index 1"},
        ErrorCase{"singular_inverse", "float3 xformOp:scale = (0, 1, 1)\nuniform token[] xformOpOrder = [\"!invert!xformOp:scale\"]",
                  "xformOp `xformOp:scale` matrix is singular and cannot be inverted"},
        ErrorCase{"unknown_kind", "float3 xformOp:shear = (0, 1, 1)\nuniform token[] xformOpOrder = [\"xformOp:shear\"]",
                  "`xformOp:shear` is not an xformOp kind"},
        ErrorCase{"not_an_op", "uniform token[] xformOpOrder = [\"points\"]", "`points` is not an xformOp kind"},
        ErrorCase{"missing_attribute", "uniform token[] xformOpOrder = [\"xformOp:translate\"]",
                  "xformOp `xformOp:translate` is not authored on /P"},
        ErrorCase{"wrong_type", "int3 xformOp:translate = (1, 2, 3)\nuniform token[] xformOpOrder = [\"xformOp:translate\"]",
                  "xformOp `xformOp:translate` has a value of type int3, not 3 floating components"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XformReset, only_a_leading_reset_entry_resets) {
  TempFolder folder;
  auto reset = open_prim(folder, "uniform token[] xformOpOrder = [\"!resetXformStack!\"]");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(*resets_transform_stack(*reset->prim_at(*Path::parse("/P"))));
  TempFolder other;
  auto plain = open_prim(other, "double3 xformOp:translate = (1, 2, 3)\nuniform token[] xformOpOrder = [\"xformOp:translate\"]");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*resets_transform_stack(*plain->prim_at(*Path::parse("/P"))));
}

TEST(XformMatrices, inverse_times_matrix_is_the_identity_and_singular_has_none) {
  const Matrix4d m = multiply(multiply(scale_matrix(2, 3, 4), axis_rotation_matrix(1, 30)), translation_matrix(1, -2, 5));
  auto inverse = invert(m);
  ASSERT_TRUE(inverse);
  expect_near(multiply(m, *inverse), identity_matrix());
  EXPECT_FALSE(invert(scale_matrix(1, 0, 1)));
}

}  // namespace
}  // namespace korvaine::usd
