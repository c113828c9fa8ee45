#include "native/korvaine_pt/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "native/korvaine_pt/surface.h"
#include "tests/native/korvaine_pt/fixtures.h"

namespace korvaine::pt {
namespace {

using test::add_instance;
using test::as_mesh;
using test::as_meshes;
using test::Maps;
using test::MeshData;
using test::quad;
using test::translation;

// Every per-vertex and per-triangle value a scene stores, as bytes.
std::vector<uint8_t> stored_vertex_bytes(const Scene& scene) {
  std::vector<uint8_t> out;
  auto append = [&](const auto& list) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(list.data());
    out.insert(out.end(), bytes, bytes + list.size() * sizeof(list[0]));
  };
  append(scene.positions);
  append(scene.attributes);
  append(scene.tangents);
  append(scene.vertex_materials);
  append(scene.coordinates);
  append(scene.materials);
  append(scene.triangle_materials);
  return out;
}

class SceneCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = test::make_device();
    ASSERT_NE(device_, nullptr);
    cache_ = std::make_unique<SceneCache>(*device_);
    floor_ = quad(0);
    add_instance(floor_, translation(0, 0, 0));
    add_instance(floor_, translation(5, 0, 0));
  }
  void upload() {
    Mesh mesh = as_mesh(floor_);
    ASSERT_TRUE(cache_->upload(&mesh, 1, maps_.data()));
  }
  bool preload(uint64_t key, bool check_budget = false) {
    Mesh mesh = as_mesh(floor_);
    auto result = cache_->preload(key, &mesh, 1, maps_.data(), check_budget);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result && *result;
  }

  std::unique_ptr<EmbreeDevice> device_;
  std::unique_ptr<SceneCache> cache_;
  MeshData floor_;
  Maps maps_;
};

TEST_F(SceneCacheTest, PreloadingTheActiveKeyBuildsASecondScene) {
  upload();
  cache_->mark(7);
  ASSERT_TRUE(preload(7));
  EXPECT_TRUE(cache_->status(7));
  EXPECT_FALSE(cache_->status(0));
  EXPECT_NE(cache_->active(), cache_->preloaded());
  SceneCacheStats stats = cache_->stats();
  EXPECT_EQ(stats.scenes_built, 2u);
  EXPECT_EQ(stats.resident_scenes, 2u);
}

TEST_F(SceneCacheTest, ActivationSwapsAndSwapsBackWithoutBuilding) {
  upload();
  cache_->mark(1);
  ASSERT_TRUE(preload(2));
  const Scene* first = cache_->active().get();
  const Scene* second = cache_->preloaded().get();
  cache_->resets() = {false, false};
  EXPECT_EQ(cache_->activate(2), 1);
  EXPECT_EQ(cache_->active().get(), second);
  EXPECT_EQ(cache_->preloaded().get(), first);
  EXPECT_TRUE(cache_->resets().history && cache_->resets().accumulation);
  EXPECT_EQ(cache_->activate(1), 1);
  EXPECT_EQ(cache_->active().get(), first);
  EXPECT_EQ(cache_->activate(1), 1);  // already active: counted, nothing moves
  EXPECT_EQ(cache_->activate(3), 2);
  SceneCacheStats stats = cache_->stats();
  EXPECT_EQ(stats.scenes_built, 2u);
  EXPECT_EQ(stats.activations, 3u);
  EXPECT_EQ(stats.resident_scenes, 2u);
}

TEST_F(SceneCacheTest, ANewerPreloadReplacesTheOldOne) {
  upload();
  ASSERT_TRUE(preload(2));
  ASSERT_TRUE(preload(3));
  EXPECT_FALSE(cache_->status(2));
  EXPECT_TRUE(cache_->status(3));
  EXPECT_EQ(cache_->stats().preload_replacements, 1u);
}

TEST_F(SceneCacheTest, OneChangedIndexAsksForAFullUploadAndChangesNothing) {
  upload();
  const Scene& scene = *cache_->active();
  const std::vector<uint8_t> before = stored_vertex_bytes(scene);
  MeshData moved = floor_;
  for (Vertex& v : moved.vertices) v.position[2] = 3;
  moved.indices[4] = 1;
  Mesh mesh = as_mesh(moved);
  auto result = cache_->update_geometry(&mesh, 1);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 2);
  EXPECT_EQ(stored_vertex_bytes(scene), before);
  EXPECT_EQ(scene.update_count, 0u);
}

TEST_F(SceneCacheTest, GeometryUpdatesMoveTheSurfaceInPlace) {
  upload();
  MeshData moved = floor_;
  for (Vertex& v : moved.vertices) v.position[2] = 3;
  Mesh mesh = as_mesh(moved);
  auto result = cache_->update_geometry(&mesh, 1);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1);
  Frame frame{};
  Rng rng;
  Ray ray;
  ray.origin = {0.2f, 0.3f, 10};
  ray.direction = {0, 0, -1};
  Surface hit = trace(*cache_->active(), frame, ray, rng);
  ASSERT_TRUE(hit.found);
  EXPECT_NEAR(hit.distance, 7.0f, 1e-5f);
  EXPECT_EQ(cache_->active()->refits, 1u);
}

TEST_F(SceneCacheTest, EverySixtyFourthUpdateRebuildsAndTheOthersRefit) {
  upload();
  const Scene& scene = *cache_->active();
  ASSERT_EQ(scene.full_builds, 1u);  // the initial build
  for (int update = 1; update <= 65; ++update) {
    auto t = translation(float(update) * 0.01f, 0, 0);
    std::vector<float> transforms(t.begin(), t.end());
    transforms.insert(transforms.end(), t.begin(), t.end());
    ASSERT_TRUE(cache_->update_transforms(transforms.data(), 2));
    if (update == 63) {
      EXPECT_EQ(scene.full_builds, 1u);
      EXPECT_EQ(scene.refits, 63u);
    }
    if (update == 64) {
      EXPECT_EQ(scene.full_builds, 2u);
      EXPECT_EQ(scene.refits, 63u);
    }
  }
  EXPECT_EQ(scene.full_builds, 2u);
  EXPECT_EQ(scene.refits, 64u);
  Frame frame{};
  Rng rng;
  Ray ray;
  ray.origin = {-0.95f, 0, 5};  // inside the floor only after its last move by 0.65
  ray.direction = {0, 0, -1};
  EXPECT_FALSE(trace(scene, frame, ray, rng).found);
  ray.origin.x = 1.6f;
  EXPECT_TRUE(trace(scene, frame, ray, rng).found);
}

TEST_F(SceneCacheTest, MismatchedTransformsFail) {
  upload();
  auto t = translation(0, 0, 0);
  auto result = cache_->update_transforms(t.data(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Mismatched CPU instance transforms");
}

TEST_F(SceneCacheTest, DegenerateInstancesAreNeverHitAndEmitNothing) {
  struct Case {
    const char* name;
    std::array<float, 12> transform;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"zero scale", translation(0, 0, 0, 0)},
      {"flat", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"not finite", {nan, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshData lamp = quad(0);
    for (Vertex& v : lamp.vertices) v.emission[0] = v.emission[1] = v.emission[2] = 4;
    add_instance(lamp, c.transform);
    MeshData other = quad(0);
    add_instance(other, translation(10, 0, 0));
    std::vector<Mesh> meshes = as_meshes(lamp, other);
    ASSERT_TRUE(cache_->upload(meshes.data(), meshes.size(), maps_.data()));
    const Scene& scene = *cache_->active();
    EXPECT_TRUE(is_degenerate(scene.instances[0]));
    EXPECT_EQ(scene.lights.light_count, 0u);
    EXPECT_EQ(scene.lights.light_inverse, 0.0f);
    Frame frame{};
    Rng rng;
    Ray ray;
    ray.origin = {0.1f, 0.2f, 5};  // where the mesh would be with an identity transform
    ray.direction = {0, 0, -1};
    EXPECT_FALSE(trace(scene, frame, ray, rng).found);
    ray.origin = {10.1f, 0.2f, 5};
    Surface hit = trace(scene, frame, ray, rng);
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.instance, 1u);
  }
}

TEST_F(SceneCacheTest, MaterialUpdatesKeepTheStoredOutlineBit) {
  MeshData shell = quad(0);
  for (Vertex& v : shell.vertices) v.flags = KORV_PT_FLAG_OUTLINE_SHELL;
  add_instance(shell, translation(0, 0, 0));
  MeshData plain = quad(1);
  add_instance(plain, translation(0, 0, 0));
  std::vector<Mesh> meshes = as_meshes(shell, plain);
  ASSERT_TRUE(cache_->upload(meshes.data(), meshes.size(), maps_.data()));
  MaterialUpdate updates[2]{};
  updates[0] = {0, 4, test::make_vertex(9, 9, 9)};
  updates[0].material.flags = KORV_PT_FLAG_DOUBLE_SIDED;
  updates[0].material.roughness = 0.25f;
  updates[1] = {1, 4, test::make_vertex(9, 9, 9)};
  updates[1].material.flags = KORV_PT_FLAG_OUTLINE_SHELL | KORV_PT_FLAG_UNLIT;
  cache_->resets() = {false, false};
  auto result = cache_->update_materials(updates, 2);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1);
  const Scene& scene = *cache_->active();
  EXPECT_EQ(scene.vertex_material(0).flags, KORV_PT_FLAG_OUTLINE_SHELL | KORV_PT_FLAG_DOUBLE_SIDED);
  EXPECT_EQ(scene.vertex_material(0).roughness, 0.25f);
  EXPECT_EQ(scene.positions[0].x, -1.0f);  // positions are not material values
  EXPECT_EQ(scene.vertex_material(4).flags, KORV_PT_FLAG_UNLIT);
  EXPECT_EQ(scene.lights.light_count, 2u);  // the unlit white quad now emits
  EXPECT_TRUE(cache_->resets().history && cache_->resets().accumulation);

  MaterialUpdate wrong = {1, 3, test::make_vertex(0, 0, 0)};
  auto mismatch = cache_->update_materials(&wrong, 1);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(*mismatch, 2);
}

TEST_F(SceneCacheTest, MeshesSharingAMaterialKeepTheirOwnAfterOneIsEdited) {
  MeshData first = quad(0), second = quad(1);
  second.vertices[1].roughness = 0.75f;  // a second material, on a vertex no triangle starts at
  for (MeshData* m : {&first, &second}) add_instance(*m, translation(0, 0, 0));
  std::vector<Mesh> meshes = as_meshes(first, second);
  ASSERT_TRUE(cache_->upload(meshes.data(), meshes.size(), maps_.data()));
  const Scene& scene = *cache_->active();
  EXPECT_EQ(scene.materials.size(), 2u);
  EXPECT_EQ(scene.vertex_materials[0], scene.vertex_materials[4]);
  EXPECT_EQ(scene.vertex_material(5).roughness, 0.75f);

  MaterialUpdate update = {0, 4, test::make_vertex(9, 9, 9)};
  update.material.roughness = 0.125f;
  update.material.color[1] = 0.5f;
  auto result = cache_->update_materials(&update, 1);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1);
  for (uint32_t v = 0; v < 8; ++v) {
    const float roughness = v < 4 ? 0.125f : v == 5 ? 0.75f : 0.5f;
    EXPECT_EQ(scene.vertex_material(v).roughness, roughness) << v;
    EXPECT_EQ(scene.attributes[v].color[1], v < 4 ? 0.5f : 1.0f) << v;
  }
  // The first mesh's old record is no longer used and is gone; every triangle reads the
  // material of its first vertex.
  EXPECT_EQ(scene.materials.size(), 3u);
  for (uint32_t t = 0; t < 4; ++t) {
    const uint32_t mesh = t / 2, first_vertex = mesh * 4 + scene.indices[t * 3];
    EXPECT_EQ(scene.triangle_materials[scene.layouts[mesh].triangle_offset + t % 2],
              scene.vertex_materials[first_vertex])
        << t;
  }
}

TEST(SceneBuildTest, EverySlotReadsItsOwnCoordinates) {
  auto device = test::make_device();
  ASSERT_NE(device, nullptr);
  // The quad gives slots 0 to 4 one coordinate and leaves the others at zero; here slot 3
  // differs from slot 0 at one vertex only and slot 9 from every other slot: four columns.
  MeshData sheet = quad(0);
  sheet.vertices[2].normal_uv[1] = 7;
  for (uint32_t v = 0; v < 4; ++v) {
    sheet.vertices[v].anisotropy_uv[0] = float(v) * 0.5f;
    sheet.vertices[v].anisotropy_uv[1] = -1;
  }
  add_instance(sheet, translation(0, 0, 0));
  const Mesh mesh = as_mesh(sheet);
  auto built = build_scene(*device, &mesh, 1, Maps().data());
  ASSERT_TRUE(built) << built.error();
  const Scene& scene = **built;
  EXPECT_EQ(scene.layouts[0].coordinate_count, 4u);
  const float* (*slots[])(const Vertex&) = {
      [](const Vertex& v) { return v.uv; },          [](const Vertex& v) { return v.rough_uv; },
      [](const Vertex& v) { return v.normal_uv; },   [](const Vertex& v) { return v.emission_uv; },
      [](const Vertex& v) { return v.anisotropy_uv; }, [](const Vertex& v) { return v.sheen_color_uv; }};
  const uint32_t slot_numbers[] = {0, 1, 3, 4, 9, 14};
  for (size_t k = 0; k < std::size(slot_numbers); ++k) {
    for (uint32_t v = 0; v < 4; ++v) {
      const Vec2 stored = scene.coordinate(0, v, slot_numbers[k]);
      const float* given = slots[k](sheet.vertices[v]);
      EXPECT_EQ(stored.x, given[0]) << "slot " << slot_numbers[k] << " vertex " << v;
      EXPECT_EQ(stored.y, given[1]) << "slot " << slot_numbers[k] << " vertex " << v;
    }
  }
}

TEST_F(SceneCacheTest, AnOverBudgetPreloadIsSkippedAndChangesNothing) {
  upload();
  cache_->mark(1);
  cache_->set_memory_available([] { return uint64_t(0); });
  EXPECT_FALSE(preload(2, true));
  EXPECT_FALSE(cache_->status(2));
  EXPECT_EQ(cache_->stats().scenes_built, 1u);
  EXPECT_EQ(cache_->stats().resident_scenes, 1u);
  cache_->set_memory_available([] { return uint64_t(1) << 40; });
  EXPECT_TRUE(preload(2, true));
  EXPECT_TRUE(cache_->status(2));
}

TEST_F(SceneCacheTest, ReleaseDropsBothScenes) {
  upload();
  ASSERT_TRUE(preload(4));
  cache_->release();
  EXPECT_EQ(cache_->stats().resident_scenes, 0u);
  EXPECT_FALSE(cache_->status(4));
  auto update = cache_->update_geometry(nullptr, 0);
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, 2);
}

TEST(SceneBuildTest, HostileScenesGiveTheirTexts) {
  auto device = test::make_device();
  ASSERT_NE(device, nullptr);
  MeshData good = quad(0);
  add_instance(good, translation(0, 0, 0));
  MeshData bad_index = test::triangle();
  bad_index.indices[1] = 7;
  add_instance(bad_index, translation(0, 0, 0));
  uint8_t texel[64] = {};
  Texture levels[2] = {{texel, 2, 2, 1, nullptr, 0}, {texel, 2, 2, 1, nullptr, 0}};

  struct Case {
    const char* name;
    std::vector<Mesh> meshes;
    Maps maps;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({"index past its vertices", as_meshes(good, good, bad_index), Maps(),
                   "Mesh 2: index 7 is outside its 3 vertices"});
  {
    Case c{"short map", as_meshes(good), Maps(), "Map 4 level 0: no pixels for 1 x 1 texels in 1 layers"};
    c.maps.maps[4].pixels = nullptr;
    cases.push_back(c);
  }
  {
    Case c{"wrong mip size", as_meshes(good), Maps(),
           "Map 4 level 2: 2 x 2 texels where halving level 0 gives 1 x 1"};
    c.maps.maps[4] = {texel, 4, 4, 1, levels, 2};
    cases.push_back(c);
  }
  {
    Case c{"mip with other layers", as_meshes(good), Maps(), "Map 3 level 1: 2 layers where level 0 has 1"};
    static uint8_t big[4 * 4 * 4 * 2] = {};
    static Texture two_layers = {big, 2, 2, 2, nullptr, 0};
    c.maps.maps[3] = {big, 4, 4, 1, &two_layers, 1};
    cases.push_back(c);
  }
  {
    Case c{"empty map", as_meshes(good), Maps(), "Map 0 level 0: 0 x 1 texels in 1 layers is empty"};
    c.maps.maps[0].width = 0;
    cases.push_back(c);
  }
  {
    // Counts alone decide: nothing behind the pointers is read.
    Case c{"offsets past 2^32", as_meshes(good, good), Maps(), "CPU scene offsets exceed 32-bit addressing"};
    c.meshes[0].vertex_count = 4294967295u;
    c.meshes[1].vertex_count = 1;
    cases.push_back(c);
  }
  {
    Case c{"empty mesh", as_meshes(good), Maps(), "Empty CPU mesh"};
    c.meshes[0].instance_count = 0;
    cases.push_back(c);
  }
  {
    Case c{"missing scene", {}, Maps(), "Missing path-tracing scene"};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scene = build_scene(*device, c.meshes.empty() ? nullptr : c.meshes.data(), c.meshes.size(), c.maps.data());
    ASSERT_FALSE(scene);
    EXPECT_EQ(scene.error(), c.text);
  }
}

TEST(SceneBuildTest, InstanceRecordsCarryTheInverseTranspose) {
  const float t[12] = {2, 0, 0, 1, 0, 4, 0, 2, 0, 0, 0.5f, 3};
  InstanceInfo info = make_instance(3, t);
  EXPECT_EQ(info.mesh, 3u);
  EXPECT_FALSE(is_degenerate(info));
  EXPECT_FLOAT_EQ(info.normal[0], 0.5f);
  EXPECT_FLOAT_EQ(info.normal[5], 0.25f);
  EXPECT_FLOAT_EQ(info.normal[10], 2.0f);
  EXPECT_EQ(info.normal[3], 0.0f);
}

TEST(SceneBuildTest, PreloadEstimateCountsMeshesAndMaps) {
  MeshData m = quad(0);
  add_instance(m, translation(0, 0, 0));
  Mesh mesh = as_mesh(m);
  Maps maps;
  // 4 vertices x 880 + 6 indices x 32 + 1 instance x 256 + 10 maps x 1 texel x 6.
  EXPECT_EQ(preload_estimate_bytes(&mesh, 1, maps.data()), 4u * 880 + 6 * 32 + 256 + 60);
}

// A material's layer values are made once per material while its layer maps are single
// texels, and must follow its edits; a real layer map is read at the hit.
TEST_F(SceneCacheTest, HitsReadLayerValuesOfTheCurrentMaterialsAndMaps) {
  MeshData sheet = quad(0);
  for (Vertex& v : sheet.vertices) v.clearcoat = 0.5f;
  add_instance(sheet, translation(0, 0, 0));
  Mesh mesh = as_mesh(sheet);
  Frame frame{};
  Rng rng{3};
  Ray ray;
  ray.origin = {0.5f, -0.5f, 5};
  ray.direction = {0, 0, -1};

  ASSERT_TRUE(cache_->upload(&mesh, 1, maps_.data()));
  EXPECT_EQ(cache_->active()->material_layers.size(), cache_->active()->materials.size());
  EXPECT_EQ(trace(*cache_->active(), frame, ray, rng).coat, 0.5f);

  MaterialUpdate update = {0, 4, test::make_vertex(0, 0, 0)};
  update.material.clearcoat = 0.25f;
  update.material.transmission = 0.75f;
  ASSERT_TRUE(cache_->update_materials(&update, 1));
  Surface edited = trace(*cache_->active(), frame, ray, rng);
  EXPECT_EQ(edited.coat, 0.25f);
  EXPECT_EQ(edited.transmission, 0.75f);

  // Two texels of coat 128 / 255: no longer one value for the whole material.
  const uint8_t layers[8] = {255, 128, 255, 255, 255, 128, 255, 255};
  Maps textured;
  textured.maps[KORV_PT_MAP_LAYERS] = Texture{layers, 2, 1, 1, nullptr, 0};
  ASSERT_TRUE(cache_->upload(&mesh, 1, textured.data()));
  EXPECT_TRUE(cache_->active()->material_layers.empty());
  EXPECT_NEAR(trace(*cache_->active(), frame, ray, rng).coat, 0.5f * 128.0f / 255.0f, 1e-6f);
}

}  // namespace
}  // namespace korvaine::pt
