// The scene pipelines on lavapipe with validation on: shader assembly, layouts, every pipeline
// at 1 and 4 samples, depth prepasses and shadow resources.
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipelines.h"

#include <gtest/gtest.h>

#include "tests/platform/gpu/gpu_test_support.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::testing::joined;
using gpu::testing::TestGpu;

// Six qualities in two shadings give twelve combinations. The id of a constant must equal its
// index, and the order is fixed: shading at 0, the two counts at 1 and 2, the off flag at 3 and
// the path switches at 4 to 6.
TEST(ScenePipelines, specialization_constants_per_shadow_quality_and_shading) {
  struct Case {
    ShadowQuality3d quality;
    std::uint32_t blocker;
    std::uint32_t filter;
  };
  // Off and hard expect the same 8 and 16 as soft_high, so constants 1 and 2 cannot tell these
  // three apart. Constant 3 is what separates off from the rest.
  const Case cases[] = {
      {ShadowQuality3d::off, 8, 16},         {ShadowQuality3d::hard, 8, 16},
      {ShadowQuality3d::soft_low, 4, 8},     {ShadowQuality3d::soft_medium, 8, 12},
      {ShadowQuality3d::soft_high, 8, 16},   {ShadowQuality3d::soft_ultra, 12, 16},
  };
  for (const Case& c : cases) {
    for (bool simple : {false, true}) {
      // Doubling the quality leaves the lowest bit for the shading, so an odd number in a failure
      // message means simple shading.
      SCOPED_TRACE(int(c.quality) * 2 + simple);
      const auto constants = scene_pipeline_constants(c.quality, simple);
      // A fatal check, because the lines below index up to element 6 and would read past the end
      // of a shorter list.
      ASSERT_EQ(constants.size(), 7u);
      EXPECT_EQ(constants[0].id, 0u);
      EXPECT_EQ(constants[0].value, simple ? 1u : 0u);
      EXPECT_EQ(constants[1].id, 1u);
      EXPECT_EQ(constants[1].value, c.blocker);
      EXPECT_EQ(constants[2].id, 2u);
      EXPECT_EQ(constants[2].value, c.filter);
      EXPECT_EQ(constants[3].id, 3u);
      // Hard shadows still count as shadows here: the flag is 1 for off and 0 for the five other
      // qualities.
      EXPECT_EQ(constants[3].value, c.quality == ShadowQuality3d::off ? 1u : 0u);
      // By default every path is compiled.
      EXPECT_EQ(constants[4].id, 4u);
      EXPECT_EQ(constants[4].value, 1u);
      EXPECT_EQ(constants[5].id, 5u);
      EXPECT_EQ(constants[5].value, 1u);
      EXPECT_EQ(constants[6].id, 6u);
      EXPECT_EQ(constants[6].value, 1u);
    }
  }
  // The middle switch alone stays on, so the values 0, 1, 0 show that image lighting lands in
  // constant 5 and does not follow its neighbours.
  const auto lean = scene_pipeline_constants(
      ShadowQuality3d::hard, false,
      {.debug_views = false, .image_lighting = true, .material_textures = false});
  EXPECT_EQ(lean[4].value, 0u);
  EXPECT_EQ(lean[5].value, 1u);
  EXPECT_EQ(lean[6].value, 0u);
}

// A frame's paths come from its camera record: a material channel or the ambient-occlusion
// view needs the debug views, the image-lighting flag (ambient w) the environment maps; the
// scene's texture reads pass through.
TEST(ScenePipelines, paths_of_a_frame) {
  // The three flags in want stand in the order debug views, image lighting, material textures.
  struct Case {
    std::uint32_t channel, occlusion_view;
    float ambient_w;
    bool textures;
    ScenePipelinePaths want;
  };
  const Case cases[] = {
      {0, 0, 0.0f, false, {false, false, false}}, {9, 0, 0.0f, false, {true, false, false}},
      {0, 1, 0.0f, true, {true, false, true}},    {0, 0, 1.0f, false, {false, true, false}},
      {3, 0, 1.0f, true, {true, true, true}},
  };
  for (const Case& c : cases) {
    // The rows give 0, 900, 10, 1 and 301, which are all different, so the trace number identifies
    // the failing row.
    SCOPED_TRACE(c.channel * 100 + c.occlusion_view * 10 + int(c.ambient_w));
    Camera camera;
    // The last two components are non-zero in all rows, yet the first row expects no paths. They
    // must therefore not switch on the debug views.
    camera.material_debug_view = {c.channel, c.occlusion_view, 7, 2};
    // The first three components are 0.5 even where image lighting is expected off, so a test on
    // the whole vector instead of w would fail here.
    camera.lighting_ambient_high = {0.5f, 0.5f, 0.5f, c.ambient_w};
    EXPECT_EQ(scene_pipeline_paths(camera, c.textures), c.want);
  }
}

// A scene's materials read textures when a record has the base-colour texture flag (the flag
// byte in factors.w) or the grid has a rectangle; without records the answer is yes.
TEST(ScenePipelines, materials_read_textures_by_flag_and_grid) {
  MaterialRecord plain;
  // The flag bits are stored as a fraction of 255. This record has a normal map flag but no
  // base-colour flag, and must still count as untextured.
  plain.factors = {0.5f, 0, 1, float(material_flag::normal_map | material_flag::modulate) / 255.0f};
  MaterialRecord textured = plain;
  textured.factors[3] = float(material_flag::base_texture | material_flag::modulate) / 255.0f;
  const std::vector<MaterialRecord> untextured{plain, plain};
  // The textured record comes second, so a search that looks at the first record alone would miss
  // it.
  const std::vector<MaterialRecord> one_textured{plain, textured};
  EXPECT_FALSE(materials_read_textures(&untextured, 0));
  // One grid rectangle is enough even though no record here has the base-colour flag.
  EXPECT_TRUE(materials_read_textures(&untextured, 1));
  EXPECT_TRUE(materials_read_textures(&one_textured, 0));
  EXPECT_TRUE(materials_read_textures(nullptr, 0));
}

// The byte offsets here must agree with the vertex data that is uploaded: a shifted offset would
// still build a pipeline but feed the shader the wrong bytes.
TEST(ScenePipelines, vertex_layouts) {
  const auto surface = surface_vertex_layout();
  EXPECT_EQ(surface.array_stride, 56u);
  // The loop below runs to 11 over both the attributes and the offsets table, so a different count
  // has to stop the test first.
  ASSERT_EQ(surface.attributes.size(), 11u);
  // The steps are not uniform: the first attribute takes 12 bytes and the one at 36 takes 8, while
  // the others are 4 bytes apart. The last starts at 52 and leaves 4 bytes up to the stride of 56.
  const std::uint64_t offsets[] = {0, 12, 16, 20, 24, 28, 32, 36, 44, 48, 52};
  for (std::uint32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(surface.attributes[i].shader_location, i);
    EXPECT_EQ(surface.attributes[i].offset, offsets[i]);
  }
  const auto indexed = indexed_line_vertex_layout();
  // Indexed lines step through the same 56-byte surface vertices and pick two attributes from
  // them, so they need no vertex buffer of their own.
  EXPECT_EQ(indexed.array_stride, 56u);
  ASSERT_EQ(indexed.attributes.size(), 2u);
  EXPECT_EQ(indexed.attributes[1].offset, 20u);  // the surface colour, not byte 12
  EXPECT_EQ(indexed.attributes[1].format, gpu::VertexFormat::unorm8x4);
  // Plain lines have their own compact vertex of 16 bytes, unlike the indexed ones above.
  EXPECT_EQ(line_vertex_layout().array_stride, 16u);
  EXPECT_EQ(shadow_vertex_layout().attributes.size(), 1u);
}

TEST(ScenePipelines, every_pipeline_builds_at_one_and_four_samples) {
  TestGpu gpu;
  ASSERT_TRUE(gpu.ok()) << gpu.error;
  // Without the layer the message list at the end would be empty whatever the pipelines did, so
  // the test fails here instead of passing for nothing.
  ASSERT_TRUE(gpu.validation()) << "the Vulkan validation layer is not installed";
  {
    // The inner block makes the destructors of the layout, pipelines, buffer and shadow resources
    // run before finish collects the messages, so errors raised while destroying them are caught
    // too.
    const gpu::Device& device = gpu.device();
    auto layout = create_scene_bind_group_layout(device);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->entry_count(), scene_group0_entry_count);
    for (std::uint32_t samples : {1u, 4u}) {
      SCOPED_TRACE(samples);
      // Both sample counts use one bind group layout, and so do the depth prepasses below.
      auto set = build_scene_pipelines(device, *layout, gpu::TextureFormat::rgba16f, samples,
                                       ShadowQuality3d::soft_low);
      ASSERT_TRUE(set) << set.error();
      EXPECT_EQ(set->sample_count, samples);
      EXPECT_TRUE(set->double_sided.opaque && set->double_sided.alpha_to_coverage &&
                  set->double_sided.transparent && set->culled.opaque && set->refractive_culled &&
                  set->refractive_double_sided && set->ground && set->wire && set->indexed_wire);
    }
    auto prepasses = create_depth_prepasses(device, *layout);
    ASSERT_TRUE(prepasses) << prepasses.error();
    // Declared before the shadow resources that are created from it, so it is destroyed after
    // them.
    auto transforms = device.create_buffer({.label = "korvaine test transforms",
                                            .size_bytes = 128,
                                            .usage = gpu::BufferUsage::storage});
    ASSERT_TRUE(transforms);
    auto shadow = create_shadow_resources(device, *transforms);
    ASSERT_TRUE(shadow) << shadow.error();
    EXPECT_EQ(shadow->map.size().width, shadow_map_size_px);
    EXPECT_EQ(shadow->map.sample_count(), 1u);
    EXPECT_EQ(shadow->map.format(), gpu::TextureFormat::d32f);
  }
  const auto messages = gpu.finish();
  EXPECT_TRUE(messages.empty()) << joined(messages);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
