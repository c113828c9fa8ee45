#include "apps/korvaine/src/document/step/step_tessellation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace korvaine::document {
namespace {

step::BridgeTessellation one_triangle() {
  step::BridgeTessellation mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  mesh.indices = {0, 1, 2};
  mesh.triangle_faces = {7};
  mesh.triangle_solids = {0};
  mesh.face_colors = {{7, {0.5f, 0.5f, 0.5f}}};
  mesh.nodes = {{std::nullopt, "A", {0}}};
  return mesh;
}

TEST(StepTessellation, packs_face_colours) {
  struct Case {
    std::array<float, 3> rgb;
    std::uint32_t word;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {{0.5f, 0.5f, 0.5f}, 0xff808080u},  // 127.5 rounds up
      {{1.0f, 0.0f, 0.0f}, 0xff0000ffu},
      {{0.0f, 0.0f, 1.0f}, 0xffff0000u},
      {{1.5f, -1.0f, nan}, 0xff0000ffu},
      {{0.8f, 0.8f, 0.8f}, 0xffccccccu},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_cad_color(c.rgb), c.word);
}

TEST(StepTessellation, limits_accept_exactly_the_limit) {
  EXPECT_TRUE(within_cad_geometry_limits(16'000'000, 60'000'002));
  EXPECT_FALSE(within_cad_geometry_limits(16'000'000, 60'000'003));
  EXPECT_FALSE(within_cad_geometry_limits(16'000'001, 3));
}

TEST(StepTessellation, converts_a_good_tessellation_and_refuses_bad_ones_in_order) {
  auto good = convert_cad_tessellation(one_triangle(), "STEP");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->triangle_colors, (std::vector<std::uint32_t>{0xff808080u}));
  EXPECT_EQ(good->triangle_solids, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(good->nodes.size(), 1u);
  auto uncoloured = one_triangle();
  uncoloured.face_colors.clear();
  EXPECT_EQ(convert_cad_tessellation(uncoloured, "STEP")->triangle_colors[0], 0u);

  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(step::BridgeTessellation&)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"no triangles", [](auto& m) { m.indices.clear(); m.triangle_faces.clear(); m.triangle_solids.clear(); },
       "IGES contains no drawable triangles"},
      {"face count", [](auto& m) { m.triangle_faces.push_back(1); },
       "IGES tessellation contains invalid mesh indices or normals"},
      {"solid count", [](auto& m) { m.triangle_solids.clear(); },
       "IGES tessellation contains invalid mesh indices or normals"},
      {"normal count", [](auto& m) { m.normals.pop_back(); },
       "IGES tessellation contains invalid mesh indices or normals"},
      {"index out of range", [](auto& m) { m.indices[2] = 3; },
       "IGES tessellation contains invalid mesh indices or normals"},
      {"NaN position", [](auto& m) { m.positions[4] = std::nan(""); },
       "IGES tessellation contains invalid coordinates"},
      {"beyond f32", [](auto& m) { m.positions[0] = -3.5e38; },
       "IGES tessellation contains invalid coordinates"},
      {"infinite normal", [&](auto& m) { m.normals[8] = inf; },
       "IGES tessellation contains invalid normals"},
      {"bad index beats bad coordinates",
       [](auto& m) { m.indices[0] = 9; m.positions[0] = std::nan(""); },
       "IGES tessellation contains invalid mesh indices or normals"},
  };
  for (const Case& c : cases) {
    auto mesh = one_triangle();
    c.damage(mesh);
    auto result = convert_cad_tessellation(mesh, "IGES");
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  auto at_f32_max = one_triangle();
  at_f32_max.positions[0] = std::numeric_limits<float>::max();
  EXPECT_TRUE(convert_cad_tessellation(at_f32_max, "STEP").ok());
}

}  // namespace
}  // namespace korvaine::document
