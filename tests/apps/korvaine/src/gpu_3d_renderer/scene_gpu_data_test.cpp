// The scene build: loose-triangle smoothing, lists, ground, lines, transforms, statistics and
// progress, and the corner-normal gathering of the grouped smoothing.
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "apps/korvaine/src/gpu_3d_renderer/indexed/surface_vertices.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using document::LooseTriangle3d;
using document::Scene3d;
using document::Vec3d;

constexpr double pi = 3.14159265358979323846;

LooseTriangle3d triangle(Vec3d a, Vec3d b, Vec3d c) {
  LooseTriangle3d t;
  t.corners = {a, b, c};
  return t;
}

// Two unit right triangles sharing the edge (0,0,0)-(1,0,0), their faces θ apart.
Scene3d hinge(double degrees, bool unlimited = false, double zero = 0.0) {
  const double r = degrees * pi / 180;
  Scene3d scene;
  scene.triangles = {triangle({zero, 0, 0}, {1, 0, 0}, {0, 1, 0}),
                     triangle({0, 0, 0}, {1, 0, 0}, {0, std::cos(r), std::sin(r)})};
  for (auto& t : scene.triangles) t.smooth_without_limit = unlimited;
  scene.triangle_materials = {document::SurfaceMaterial3d{}};
  scene.bounds = {{0, -1, 0}, {1, 1, 1}};
  return scene;
}

// Triangle t's material, made an entry of the table that only t names.
document::SurfaceMaterial3d& own_material(Scene3d& scene, std::size_t t) {
  scene.triangle_materials.push_back(scene.material_of(scene.triangles[t]));
  scene.triangles[t].material = static_cast<std::uint32_t>(scene.triangle_materials.size() - 1);
  return scene.triangle_materials.back();
}

struct Built {
  RendererScene scene;
  std::vector<std::uint32_t> progress;
};

Built build(const Scene3d& scene) {
  Built out;
  SceneAtlasInputs atlas;
  atlas.center = {0.5f, 0, 0.5f};
  atlas.radius = 1;
  atlas.ground_height = -0.01f;
  auto built = build_scene_gpu_data(scene, atlas, [&](std::uint32_t v) { out.progress.push_back(v); });
  EXPECT_TRUE(built) << built.error();
  if (built) out.scene = std::move(*built);
  return out;
}

const SurfaceInput& opaque(const Built& b, std::size_t i) { return (*b.scene.gpu_data->opaque_vertices)[i]; }

TEST(SceneGpuData, corner_smoothing) {
  const auto plus_z = pack_octahedral_normal({0, 0, 1});
  const auto smoothed = [](double degrees) {
    const double r = degrees * pi / 180;
    return pack_octahedral_normal(normalized_or_zero({0, float(-std::sin(r)), float(1 + std::cos(r))}));
  };
  struct Case {
    const char* name;
    Scene3d scene;
    std::array<std::int16_t, 2> first_corner;
  };
  const Case cases[] = {
      {"90 degrees stays split", hinge(90), plus_z},
      {"30 degrees smooths", hinge(30), smoothed(30)},
      {"all flagged smooth at any angle", hinge(90, true), smoothed(90)},
      {"-0 and +0 share", hinge(30, false, -0.0), smoothed(30)},
      {"-0 and +0 share without limit", hinge(90, true, -0.0), smoothed(90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = build(c.scene);
    ASSERT_TRUE(b.scene.gpu_data);
    EXPECT_EQ(opaque(b, 0).packed_normal, c.first_corner);
    // The corner away from the hinge keeps its own face normal.
    EXPECT_EQ(opaque(b, 2).packed_normal, plus_z);
  }
}

TEST(SceneGpuData, loose_triangles_only_has_ground_and_no_850) {
  const Built b = build(hinge(30));
  const SceneGpuData& data = *b.scene.gpu_data;
  EXPECT_EQ(std::count(b.progress.begin(), b.progress.end(), 850u), 0);
  EXPECT_EQ(b.progress.back(), 950u);
  EXPECT_EQ(data.ground_first_vertex, 6u);
  EXPECT_EQ(data.ground_vertex_count, 6u);
  ASSERT_EQ(data.opaque_vertices->size(), 12u);
  const SurfaceInput& g = opaque(b, 6);
  EXPECT_EQ(g.color, (std::array<std::uint8_t, 4>{12, 14, 17, 255}));
  EXPECT_EQ(g.position, (Vec3{0.5f - 1.9f, -1.9f, -0.01f}));
  EXPECT_EQ(opaque(b, 8).position, (Vec3{0.5f + 1.9f, 1.9f, -0.01f}));
  EXPECT_EQ(g.packed_normal, (std::array<std::int16_t, 2>{0, 0}));
  EXPECT_TRUE(b.scene.has_geometry);
  EXPECT_EQ(b.scene.statistics, (SceneStatistics{6, 2, 0, 0}));
}

TEST(SceneGpuData, empty_scene_has_no_ground) {
  const Built b = build(Scene3d{});
  EXPECT_EQ(b.scene.gpu_data->ground_vertex_count, 0u);
  EXPECT_TRUE(b.scene.gpu_data->opaque_vertices->empty());
  EXPECT_FALSE(b.scene.has_geometry);
  EXPECT_EQ(b.scene.transforms->transforms.size(), 1u);  // the identity
}

TEST(SceneGpuData, nan_corner_builds) {
  Scene3d scene = hinge(30);
  scene.triangles[0].corners[2] = {std::numeric_limits<double>::quiet_NaN(), 1, 0};
  const Built b = build(scene);
  ASSERT_TRUE(b.scene.gpu_data);
  EXPECT_EQ(b.scene.gpu_data->ground_first_vertex, 6u);
  scene.triangles[1].smooth_without_limit = scene.triangles[0].smooth_without_limit = true;
  EXPECT_TRUE(build(scene).scene.gpu_data);
}

TEST(SceneGpuData, triangle_lists_in_order_of_tests) {
  struct Case {
    const char* name;
    bool transmissive, coverage, texture_alpha;
    float opacity;
    int list;  // 0 opaque, 1 coverage, 2 transparent, 3 transparent refractive
  };
  const Case cases[] = {
      {"coverage with texture alpha", false, true, true, 1, 1},
      {"the same, transmissive", true, true, true, 1, 3},
      {"texture alpha without coverage", false, false, true, 1, 2},
      {"coverage without texture alpha", false, true, false, 1, 0},
      {"half opaque", false, false, false, 0.5f, 2},
      {"opaque", false, false, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene3d scene = hinge(30);
    scene.triangles.resize(1);
    auto& m = scene.triangle_materials[0];
    m.transmissive = c.transmissive;
    m.alpha_coverage = c.coverage;
    m.uses_texture_alpha = c.texture_alpha;
    m.opacity = c.opacity;
    const Built b = build(scene);
    const SceneGpuData& data = *b.scene.gpu_data;
    EXPECT_EQ(data.opaque_vertices->size(), (c.list == 0 ? 3u : 0u) + 6u);
    EXPECT_EQ(data.coverage_vertices->size(), c.list == 1 ? 3u : 0u);
    ASSERT_EQ(data.batches.size(), c.list >= 2 ? 1u : 0u);
    if (c.list >= 2) {
      EXPECT_TRUE(data.batches[0].flags.sorted_transparent);
      EXPECT_EQ(data.batches[0].flags.refractive, c.list == 3);
      EXPECT_EQ(data.transparent_batches, (std::vector<std::uint32_t>{0}));
    }
  }
}

TEST(SceneGpuData, default_material_triangle_is_drawn_from_a_batch) {
  Scene3d scene = hinge(30);
  own_material(scene, 0) = document::surface_material_from_default({});
  const Built b = build(scene);
  const SceneGpuData& data = *b.scene.gpu_data;
  EXPECT_EQ(data.opaque_vertices->size(), 3u + 6u);
  ASSERT_EQ(data.batches.size(), 1u);
  EXPECT_EQ(data.batches[0].vertices.size(), 3u);
  EXPECT_FALSE(data.batches[0].flags.sorted_transparent);
  EXPECT_TRUE(data.transparent_batches.empty());
  ASSERT_EQ(data.editable_records.size(), 1u);
  EXPECT_EQ(data.batches[0].vertices[0].material_index, data.editable_records[0]);
  EXPECT_NE(opaque(b, 0).material_index, data.editable_records[0]);
}

TEST(SceneGpuData, planar_uvs_over_a_10_by_5_scene) {
  Scene3d scene;
  scene.triangles = {triangle({0, 0, 0}, {10, 0, 0}, {10, 5, 0})};
  scene.triangle_materials = {document::SurfaceMaterial3d{}};
  scene.bounds = {{0, 0, 0}, {10, 5, 0}};
  const Built b = build(scene);
  const std::array<Vec2, 3> expected{{{0, 0}, {1, 0}, {1, 1}}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(opaque(b, k).pbr_uv, (std::array<std::uint16_t, 2>{half_bits(expected[k][0]),
                                                                  half_bits(expected[k][1])}));
  }
}

TEST(SceneGpuData, meshes_lines_transforms_and_statistics) {
  Scene3d scene;
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 2};
  scene.meshes = {mesh, mesh, mesh};
  MeshTransform moved;
  moved.model[12] = 5;
  scene.mesh_transforms = {moved};  // mesh 2 falls back to identity
  scene.instance_transforms = {std::nullopt, std::vector<MeshTransform>{moved, moved}};
  scene.segments = {{{0, 0, 0}, {1, 2, 3}, 0x04030201u, 0}};
  scene.bounds = {{0, 0, 0}, {1, 2, 3}};
  const Built b = build(scene);
  EXPECT_EQ(std::count(b.progress.begin(), b.progress.end(), 850u), 1);
  const SceneGpuData& data = *b.scene.gpu_data;
  ASSERT_EQ(data.line_vertices->size(), 2u);
  EXPECT_EQ((*data.line_vertices)[1].position, (Vec3{1, 2, 3}));
  EXPECT_EQ((*data.line_vertices)[1].color, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  const auto& t = b.scene.transforms->transforms;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], MeshTransform{});
  EXPECT_EQ(t[1], moved);
  EXPECT_EQ(t[3], moved);
  EXPECT_EQ(t[4], MeshTransform{});
  EXPECT_EQ(data.mesh_instances[1].first, 2u);
  EXPECT_EQ(data.mesh_instances[1].count, 2u);
  EXPECT_EQ(data.batches[2].first_instance, 4u);
  EXPECT_EQ(data.ground_vertex_count, 6u);  // batches alone bring the ground
  EXPECT_EQ(b.scene.statistics, (SceneStatistics{11, 3, 1, 3}));
  EXPECT_NE(b.scene.transforms->generation, data.generation);
}

TEST(GatherCornerNormals, groups_fallbacks_and_errors) {
  const std::vector<NormalVertexRecord> records{
      {{0, 0, 2}, {{0, 1, 0, 0, 3, 0}}},
      {{0, 0, 0}, {}},
  };
  const std::vector<CornerRef> corners{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}};
  std::vector<Vec3> out;
  std::vector<std::uint32_t> seen;
  auto gathered = gather_corner_normals(corners, records, out, [&](std::uint32_t v) { seen.push_back(v); }, 5);
  ASSERT_TRUE(gathered) << gathered.error();
  const std::vector<Vec3> expected{{0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{150 + 700 * 550 / 1000}));
  const std::vector<CornerRef> bad{{0, 0}, {9, 0}};
  auto failed = gather_corner_normals(bad, records, out, {}, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Corner 1: vertex 9 is outside the 2 position records");
}

TEST(BuildMaterialAtlases, records_read_the_atlas_entries) {
  Scene3d scene = hinge(30);
  document::SceneTexture texture;
  texture.name = "wood.png";
  texture.width = texture.height = 4;
  texture.pixels = std::make_shared<const std::vector<std::uint8_t>>(4 * 4 * 4, 200);
  scene.textures = {texture};
  own_material(scene, 0).diffuse_texture = "wood.png";
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 2};
  mesh.material.diffuse_texture = "wood.png";
  scene.meshes = {mesh};
  std::vector<std::uint32_t> seen;
  auto built = build_material_atlases(scene, [&](std::uint32_t v) { seen.push_back(v); });
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(built->atlases);
  EXPECT_TRUE(built->has_textures);
  EXPECT_EQ(seen.front(), 100u);
  EXPECT_EQ(seen.back(), 950u);
  const DiffuseEntry* entry = find_base_entry(*built->atlases, "wood.png", std::nullopt);
  ASSERT_NE(entry, nullptr);
  const SceneGpuData& data = *built->gpu_data;
  EXPECT_EQ(data.atlases, built->atlases);
  EXPECT_EQ(built->center, built->atlases->center);
  for (const std::uint32_t index : {opaque(Built{*built, {}}, 0).material_index,
                                    data.batches[0].vertices[0].material_index}) {
    const MaterialRecord& record = (*data.materials)[index];
    EXPECT_EQ(record.base_rect, (Vec4{entry->rect[0], entry->rect[1], entry->rect[2], entry->rect[3]}));
    EXPECT_EQ(record.base_selector[0], entry->selector);
  }
  // The untextured second triangle reads no entry.
  EXPECT_EQ((*data.materials)[opaque(Built{*built, {}}, 3).material_index].base_selector[0], 0u);
}

TEST(SceneGpuData, bad_mesh_index_is_an_error) {
  Scene3d scene;
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 3};
  scene.meshes = {mesh};
  auto built = build_scene_gpu_data(scene, {}, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Scene mesh 0: triangle index 3 is outside its 3 vertices");
}

TEST(SceneGpuData, triangle_material_outside_the_table_is_an_error) {
  Scene3d scene = hinge(30);
  scene.triangles[1].material = 1;
  auto built = build_scene_gpu_data(scene, {}, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Loose triangle 1: material 1 is outside the 1 triangle materials");
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
