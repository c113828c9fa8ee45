// Per-frame uploads on lavapipe with validation on: what a frame writes, replaces and rebuilds
// for unchanged, animated, re-shaded and preloaded scenes, transform growth, and the transparent
// order with its view-direction table and hysteresis.
#include "apps/korvaine/src/gpu_3d_renderer/frame_uploads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/renderer_suite.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/upload_test_scenes.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using testing::indexed_soup;
using testing::read_buffer;
using testing::renderer_scene;
using testing::scene_data;

constexpr float degree = 0.017453292f;

TEST(ModelViewDirection, follows_the_up_axis_table) {
  // pitch 30°, yaw − rotation 60°: p = −0.4330127, q = −0.75, s = 0.5.
  const float p = -0.4330127f, q = -0.75f, s = 0.5f;
  struct Case {
    UpAxis axis;
    Vec3 expected;
  };
  const Case cases[] = {
      {UpAxis::y, {p, q, -s}},          {UpAxis::negative_y, {p, -q, s}},
      {UpAxis::z, {p, s, q}},           {UpAxis::negative_z, {p, -s, -q}},
      {UpAxis::x, {q, -p, -s}},         {UpAxis::negative_x, {-q, p, -s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.axis));
    const Vec3 d = model_view_direction(c.axis, 70 * degree, 30 * degree, 10 * degree);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[i], c.expected[i], 1e-6f) << i;
  }
}

Vec3 turned(float angle_rad) { return {std::cos(angle_rad), std::sin(angle_rad), 0}; }

TEST(TransparentOrderHolds, two_degrees_while_moving_exact_at_rest) {
  struct Case {
    const char* name;
    float angle_rad;
    bool moving;
    bool holds;
  };
  const Case cases[] = {
      {"moving 1 degree", 1 * degree, true, true},
      {"moving 1.99 degrees", 1.99f * degree, true, true},
      {"moving 2.01 degrees", 2.01f * degree, true, false},
      {"still, same direction", 0, false, true},
      {"still 0.05 degrees", 0.05f * degree, false, false},
      {"reversed", 180 * degree, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transparent_order_holds(turned(0), turned(c.angle_rad), c.moving), c.holds);
  }
}

class FrameUploads : public testing::RendererSuite {
 protected:
  static void SetUpTestSuite() {
    RendererSuite::SetUpTestSuite();
    atlases_ = new SharedMaterialAtlases(build_material_atlas_set(testing::textured_document()));
  }
  static void TearDownTestSuite() {
    delete atlases_;
    atlases_ = nullptr;
    RendererSuite::TearDownTestSuite();
  }
  // Forgets the installed document so every test starts like a fresh renderer.
  void TearDown() override {
    Renderer3dResources& r = *renderer_;
    r.scene_upload = {};
    r.upload_key.reset();
    r.texture_key.reset();
    r.transparent_order = {};
    r.scene_bind_group = {};
    r.transform_generation.reset();
    r.material_generation.reset();
    {
      std::lock_guard lock(r.preload->slot_lock);
      r.preload->slot.reset();
    }
    device().poll(true);
    RendererSuite::TearDown();
  }

  static FrameUploadResult frame(const RendererScene& scene, bool simple = false) {
    auto result = upload_frame_scene(*renderer_, device(), queue(),
                                     {.scene = &scene,
                                      .simple_shading = simple,
                                      .max_buffer_size = 400,
                                      .extra_vertex_usage = gpu::BufferUsage::copy_src});
    EXPECT_TRUE(result) << result.error();
    return result ? *result : FrameUploadResult{};
  }

  static inline SharedMaterialAtlases* atlases_ = nullptr;
};

testing::SceneDataShape shape(float shift = 0) {
  return {.opaque = 15, .coverage = 6, .lines = 30, .batches = {indexed_soup(2, {}, shift)},
          .shift = shift};
}

TEST_F(FrameUploads, first_frame_uploads_everything_and_an_unchanged_frame_nothing) {
  const RendererScene scene = renderer_scene(scene_data(shape()), *atlases_);
  const FrameUploadResult first = frame(scene);
  EXPECT_TRUE(first.uploaded_in_frame);
  EXPECT_TRUE(first.textures_recreated);
  EXPECT_TRUE(first.transforms_written);
  EXPECT_TRUE(first.materials_written);
  EXPECT_TRUE(first.bind_group_rebuilt);
  EXPECT_FALSE(first.took_preloaded);
  Renderer3dResources& r = *renderer_;
  EXPECT_EQ(r.upload_key, scene.gpu_data->generation);
  EXPECT_EQ(r.texture_key, (*atlases_)->identity);
  EXPECT_EQ(r.scene_upload.surface_chunks.size(), 3u);
  EXPECT_EQ(r.scene_upload.line_chunks.size(), 2u);
  EXPECT_EQ(r.scene_upload.indexed_meshes.size(), 1u);
  EXPECT_GE(r.material_capacity, scene.gpu_data->materials->size());
  EXPECT_EQ(r.material_generation, scene.gpu_data->generation);

  const FrameUploadResult second = frame(scene);
  EXPECT_FALSE(second.uploaded_in_frame);
  EXPECT_FALSE(second.textures_recreated);
  EXPECT_FALSE(second.transforms_written);
  EXPECT_FALSE(second.materials_written);
  EXPECT_FALSE(second.bind_group_rebuilt);
  EXPECT_FALSE(second.scene_replaced);
}

TEST_F(FrameUploads, moved_positions_rewrite_the_chunks_in_their_buffers) {
  const RendererScene before = renderer_scene(scene_data(shape()), *atlases_);
  frame(before);
  Renderer3dResources& r = *renderer_;
  std::vector<const void*> buffers;
  for (const auto* list : {&r.scene_upload.surface_chunks, &r.scene_upload.coverage_chunks,
                           &r.scene_upload.line_chunks}) {
    for (const VertexChunk& c : *list) buffers.push_back(c.buffer.object().get());
  }
  const void* mesh_buffer = r.scene_upload.indexed_meshes[0].vertex_buffer.object().get();

  const RendererScene after = renderer_scene(scene_data(shape(10)), *atlases_);
  const FrameUploadResult moved = frame(after);
  EXPECT_TRUE(moved.uploaded_in_frame);
  EXPECT_FALSE(moved.textures_recreated) << "the texture set is the same";
  EXPECT_FALSE(moved.bind_group_rebuilt);
  std::size_t at = 0;
  for (const auto* list : {&r.scene_upload.surface_chunks, &r.scene_upload.coverage_chunks,
                           &r.scene_upload.line_chunks}) {
    for (const VertexChunk& c : *list) EXPECT_EQ(c.buffer.object().get(), buffers[at++]);
  }
  EXPECT_EQ(r.scene_upload.indexed_meshes[0].vertex_buffer.object().get(), mesh_buffer);
  const auto& chunk = r.scene_upload.surface_chunks[1];
  const auto bytes = read_buffer<SurfaceInput>(device(), chunk.buffer);
  ASSERT_EQ(bytes.size(), chunk.vertex_count());
  EXPECT_EQ(std::memcmp(bytes.data(), after.gpu_data->opaque_vertices->data() + chunk.first,
                        bytes.size() * sizeof(SurfaceInput)),
            0);

  // One vertex more: the list is chunked again.
  auto longer = shape(10);
  longer.opaque = 16;
  frame(renderer_scene(scene_data(std::move(longer)), *atlases_));
  EXPECT_NE(r.scene_upload.surface_chunks[0].buffer.object().get(), buffers[0]);
  EXPECT_EQ(r.scene_upload.surface_chunks.back().end, 16u);
}

TEST_F(FrameUploads, simple_to_pbr_recreates_the_placeholders_and_pbr_to_simple_nothing) {
  const RendererScene scene = renderer_scene(scene_data(shape()), *atlases_);
  Renderer3dResources& r = *renderer_;
  frame(scene, true);
  EXPECT_EQ(r.scene_upload.textures.built_for, TexturesBuiltFor::simple);
  EXPECT_EQ(r.scene_upload.textures.texture(MaterialTexture::specular).label(),
            "korvaine 3D unused specular texture");

  const FrameUploadResult pbr = frame(scene, false);
  EXPECT_TRUE(pbr.textures_recreated);
  EXPECT_TRUE(pbr.bind_group_rebuilt);
  EXPECT_EQ(r.scene_upload.textures.built_for, TexturesBuiltFor::pbr);
  EXPECT_EQ(r.scene_upload.textures.texture(MaterialTexture::specular).label(),
            "korvaine 3D specular atlas");
  EXPECT_EQ(r.scene_upload.textures.texture(MaterialTexture::clearcoat_normal).label(),
            "korvaine 3D clearcoat normal atlas");

  const FrameUploadResult simple = frame(scene, true);
  EXPECT_FALSE(simple.textures_recreated);
  EXPECT_FALSE(simple.uploaded_in_frame);
  EXPECT_FALSE(simple.bind_group_rebuilt);
  EXPECT_EQ(r.scene_upload.textures.built_for, TexturesBuiltFor::pbr);
}

TEST_F(FrameUploads, a_preloaded_upload_is_taken_only_when_both_generations_match) {
  Renderer3dResources& r = *renderer_;
  const RendererScene scene = renderer_scene(scene_data(shape()), *atlases_);
  const auto other_atlases = build_material_atlas_set(testing::textured_document());
  auto prepare = [&](const MaterialAtlases& atlases, bool pbr) {
    auto upload = prepare_scene_upload(device(), queue(), *scene.gpu_data, atlases, pbr,
                                       {.max_buffer_size = 400});
    EXPECT_TRUE(upload) << upload.error();
    std::lock_guard lock(r.preload->slot_lock);
    r.preload->slot = std::move(*upload);
  };

  // An older texture set: it stays in the slot, and the frame uploads in place.
  prepare(*other_atlases, true);
  const FrameUploadResult stale = frame(scene);
  EXPECT_FALSE(stale.took_preloaded);
  EXPECT_TRUE(stale.uploaded_in_frame);
  {
    std::lock_guard lock(r.preload->slot_lock);
    ASSERT_TRUE(r.preload->slot);
    EXPECT_EQ(r.preload->slot->texture_generation, other_atlases->identity);
  }

  // A matching one replaces the installed upload whole and skips the in-frame upload.
  const RendererScene next = renderer_scene(scene_data(shape(3)), *atlases_);
  {
    auto upload = prepare_scene_upload(device(), queue(), *next.gpu_data, **atlases_, true, {});
    ASSERT_TRUE(upload) << upload.error();
    std::lock_guard lock(r.preload->slot_lock);
    r.preload->slot = std::move(*upload);
  }
  const void* prepared = [&] {
    std::lock_guard lock(r.preload->slot_lock);
    return r.preload->slot->surface_chunks[0].buffer.object().get();
  }();
  const FrameUploadResult taken = frame(next);
  EXPECT_TRUE(taken.took_preloaded);
  EXPECT_FALSE(taken.uploaded_in_frame);
  EXPECT_TRUE(taken.bind_group_rebuilt);
  EXPECT_TRUE(taken.scene_replaced);
  EXPECT_EQ(r.scene_upload.surface_chunks[0].buffer.object().get(), prepared);
  EXPECT_EQ(r.upload_key, next.gpu_data->generation);
  {
    std::lock_guard lock(r.preload->slot_lock);
    EXPECT_FALSE(r.preload->slot);
  }

  // Taken textures made for simple shading are recreated under PBR; the geometry stays.
  const RendererScene third = renderer_scene(scene_data(shape(5)), *atlases_);
  {
    auto upload = prepare_scene_upload(device(), queue(), *third.gpu_data, **atlases_, false, {});
    ASSERT_TRUE(upload) << upload.error();
    std::lock_guard lock(r.preload->slot_lock);
    r.preload->slot = std::move(*upload);
  }
  const FrameUploadResult reshaded = frame(third);
  EXPECT_TRUE(reshaded.took_preloaded);
  EXPECT_TRUE(reshaded.textures_recreated);
  EXPECT_EQ(r.scene_upload.textures.built_for, TexturesBuiltFor::pbr);
}

TEST_F(FrameUploads, transform_growth_rebuilds_both_shadow_bind_groups) {
  Renderer3dResources& r = *renderer_;
  const auto data = scene_data(shape());
  frame(renderer_scene(data, *atlases_));
  const void* key_group = r.key_shadow.bind_group.object().get();
  const void* fill_group = r.fill_shadow.bind_group.object().get();
  const std::uint64_t grown_count = r.transform_capacity + 2;
  const auto transforms = new_transform_set(std::vector<MeshTransform>(grown_count));
  const FrameUploadResult grown = frame(renderer_scene(data, *atlases_, transforms));
  EXPECT_TRUE(grown.transform_buffer_replaced);
  EXPECT_TRUE(grown.transforms_written);
  EXPECT_TRUE(grown.bind_group_rebuilt);
  EXPECT_EQ(r.transform_capacity, grown_count);
  EXPECT_EQ(r.transform_buffer.size_bytes(), grown_count * 128);
  EXPECT_NE(r.key_shadow.bind_group.object().get(), key_group);
  EXPECT_NE(r.fill_shadow.bind_group.object().get(), fill_group);

  // Fewer transforms of a new generation: written into the same buffer, nothing rebuilt.
  const void* buffer = r.transform_buffer.object().get();
  const void* group = r.key_shadow.bind_group.object().get();
  const FrameUploadResult shrunk =
      frame(renderer_scene(data, *atlases_, new_transform_set({MeshTransform{}})));
  EXPECT_TRUE(shrunk.transforms_written);
  EXPECT_FALSE(shrunk.transform_buffer_replaced);
  EXPECT_FALSE(shrunk.bind_group_rebuilt);
  EXPECT_EQ(r.transform_buffer.object().get(), buffer);
  EXPECT_EQ(r.key_shadow.bind_group.object().get(), group);
}

TEST_F(FrameUploads, the_transparent_order_holds_while_moving_and_sorts_at_rest) {
  Renderer3dResources& r = *renderer_;
  IndexedMeshFlags sorted{.sorted_transparent = true, .double_sided = true};
  IndexedMeshFlags refractive = sorted;
  refractive.refractive = true;
  auto s = shape();
  s.batches = {indexed_soup(1), indexed_soup(2, sorted), indexed_soup(1, refractive, 4)};
  const RendererScene scene = renderer_scene(scene_data(std::move(s)), *atlases_);
  frame(scene);
  const std::vector<MeshTransform> identity(1);
  EXPECT_FALSE(r.transparent_order.valid);

  struct Step {
    const char* name;
    float angle_deg;
    bool moving;
    bool sorts;
  };
  const Step steps[] = {
      {"first sort", 0, true, true},
      {"moving 1 degree keeps it", 1, true, false},
      {"moving 1.9 degrees keeps it", 1.9f, true, false},
      {"moving 2.5 degrees sorts", 2.5f, true, true},
      {"at rest on the sorted direction keeps it", 2.5f, false, false},
      {"at rest half a degree away sorts", 3, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(update_transparent_order(r, queue(), identity, turned(step.angle_deg * degree),
                                       step.moving),
              step.sorts);
    EXPECT_TRUE(r.transparent_order.valid);
  }
  EXPECT_EQ(r.transparent_order.sorted.size(), 2u);
  EXPECT_EQ(r.transparent_order.refractive, std::vector<std::uint32_t>{2});
  EXPECT_EQ(r.transparent_order.others, std::vector<std::uint32_t>{1});

  // A new transform generation invalidates the order.
  frame(renderer_scene(scene.gpu_data, *atlases_, new_transform_set({MeshTransform{}})));
  EXPECT_FALSE(r.transparent_order.valid);

  // Without sorted meshes the lists are emptied.
  frame(renderer_scene(scene_data(shape()), *atlases_));
  EXPECT_FALSE(update_transparent_order(r, queue(), identity, turned(0), false));
  EXPECT_FALSE(r.transparent_order.valid);
  EXPECT_TRUE(r.transparent_order.sorted.empty());
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
