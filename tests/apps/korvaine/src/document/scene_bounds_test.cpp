#include "apps/korvaine/src/document/scene_bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvaine::document {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

MeshTransform translation(float x, float y, float z) {
  MeshTransform t;
  t.model[12] = x;
  t.model[13] = y;
  t.model[14] = z;
  return t;
}

Mesh3d mesh_with(std::vector<double> positions) {
  Mesh3d mesh;
  mesh.positions = std::move(positions);
  return mesh;
}

TEST(SceneBounds, meshes_with_transforms_instances_nan_and_partial_triples) {
  struct Case {
    const char* name;
    std::vector<double> positions;
    std::vector<MeshTransform> transforms;
    std::optional<std::vector<MeshTransform>> instances;
    Bounds3d stale;  // bounds stored before the call; must not leak without segments
    Bounds3d expected;
  };
  const Bounds3d stale{{-100, -100, -100}, {100, 100, 100}};
  const Case cases[] = {
      {"identity", {0, 0, 0, 1, 2, 3}, {}, std::nullopt, stale, {{0, 0, 0}, {1, 2, 3}}},
      {"translated",
       {0, 0, 0, 1, 2, 3},
       {translation(10, 0, 0)},
       std::nullopt,
       stale,
       {{10, 0, 0}, {11, 2, 3}}},
      {"instances override the mesh transform",
       {0, 0, 0, 1, 2, 3},
       {translation(1000, 0, 0)},
       std::vector<MeshTransform>{translation(0, 0, 0), translation(0, 0, -5)},
       stale,
       {{0, 0, -5}, {1, 2, 3}}},
      {"NaN leaves that axis alone",
       {0, 0, 0, nan, 5, 1},
       {},
       std::nullopt,
       stale,
       {{0, 0, 0}, {0, 5, 1}}},
      {"infinity widens", {0, 0, 0, inf, 1, 1}, {}, std::nullopt, stale, {{0, 0, 0}, {inf, 1, 1}}},
      {"seven values give two vertices",
       {0, 0, 0, 1, 1, 1, 50},
       {},
       std::nullopt,
       stale,
       {{0, 0, 0}, {1, 1, 1}}},
  };
  for (const Case& c : cases) {
    Scene3d scene;
    scene.meshes.push_back(mesh_with(c.positions));
    scene.mesh_transforms = c.transforms;
    scene.instance_transforms.push_back(c.instances);
    scene.bounds = c.stale;
    finish_scene_bounds(scene);
    EXPECT_EQ(scene.bounds, c.expected) << c.name;
  }
}

TEST(SceneBounds, stored_bounds_merge_only_with_segments_or_triangles) {
  Scene3d scene;
  LineSegment3d segment;
  segment.start = {-1, -2, -3};
  segment.end = {0.5, 0.5, 0.5};
  scene.segments.push_back(segment);
  LooseTriangle3d triangle;
  triangle.corners = {Vec3d{0, 0, 9}, Vec3d{0, 1, 0}, Vec3d{nan, 0, 0}};
  scene.triangles.push_back(triangle);
  scene.bounds = compute_scene_bounds(scene.segments, scene.triangles);
  EXPECT_EQ(scene.bounds, (Bounds3d{{-1, -2, -3}, {0.5, 1, 9}}));

  // Without meshes the stored bounds are kept as they are.
  const Bounds3d before = scene.bounds;
  finish_scene_bounds(scene);
  EXPECT_EQ(scene.bounds, before);

  scene.meshes.push_back(mesh_with({2, 2, 2}));
  finish_scene_bounds(scene);
  EXPECT_EQ(scene.bounds, (Bounds3d{{-1, -2, -3}, {2, 2, 9}}));

  // An empty scene and empty input keep the empty box.
  Scene3d empty;
  finish_scene_bounds(empty);
  EXPECT_TRUE(is_empty(empty.bounds));
  EXPECT_EQ(compute_scene_bounds({}, {}), Bounds3d{});
}

}  // namespace
}  // namespace korvaine::document
