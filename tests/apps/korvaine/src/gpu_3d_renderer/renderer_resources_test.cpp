// The 3D renderer's resource records on lavapipe with validation on, and the configuration
// rule on made-up format capabilities.
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"

#include <gtest/gtest.h>

#include <functional>

#include "apps/korvaine/src/gpu_3d_renderer/builtin_data.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::FormatCapabilities;
using gpu::TextureUsage;

constexpr std::uint32_t all_usages = TextureUsage::copy_src | TextureUsage::copy_dst |
                                     TextureUsage::texture_binding |
                                     TextureUsage::render_attachment;

FormatCapabilities capable() {
  return {.allowed_usages = all_usages,
          .filterable = true,
          .blendable = true,
          .multisample_resolve = true,
          .sample_counts = 1 | 4};
}

TEST(RendererConfiguration, from_format_capabilities) {
  struct Case {
    const char* name;
    std::function<void(FormatCapabilities& color, FormatCapabilities& depth,
                       FormatCapabilities& r8)>
        change;
    std::uint32_t output_samples;
    gpu::TextureFormat color;
    std::uint32_t samples;
    bool hdr, ssao, linear_export;
  };
  using F = gpu::TextureFormat;
  const Case cases[] = {
      {"capable adapter, 4 samples", [](auto&, auto&, auto&) {}, 4, F::rgba16f, 4, true, true,
       true},
      {"8 asked, 4 supported", [](auto&, auto&, auto&) {}, 8, F::rgba16f, 4, true, true, true},
      {"8 supported", [](auto& c, auto&, auto&) { c.sample_counts = 1 | 2 | 4 | 8; }, 8, F::rgba16f,
       8, true, true, true},
      {"no multisampling", [](auto& c, auto&, auto&) { c.sample_counts = 1; }, 4, F::rgba16f, 1,
       true, true, true},
      {"no resolve", [](auto& c, auto&, auto&) { c.multisample_resolve = false; }, 4, F::rgba16f, 1,
       true, true, true},
      {"one output sample", [](auto&, auto&, auto&) {}, 1, F::rgba16f, 1, true, true, true},
      {"float colour not blendable", [](auto& c, auto&, auto&) { c.blendable = false; }, 4,
       F::rgba8_unorm, 4, false, true, true},
      {"float colour not filterable", [](auto& c, auto&, auto&) { c.filterable = false; }, 4,
       F::rgba8_unorm, 4, false, true, true},
      {"float colour not copyable",
       [](auto& c, auto&, auto&) { c.allowed_usages &= ~TextureUsage::copy_src; }, 4, F::rgba16f, 4,
       false, true, false},
      {"depth not sampleable",
       [](auto&, auto& d, auto&) { d.allowed_usages &= ~TextureUsage::texture_binding; }, 4,
       F::rgba16f, 4, false, false, true},
      {"r8 not renderable",
       [](auto&, auto&, auto& r8) { r8.allowed_usages &= ~TextureUsage::render_attachment; }, 4,
       F::rgba16f, 4, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatCapabilities color = capable(), depth = capable(), r8 = capable();
    c.change(color, depth, r8);
    FormatCapabilities rgba8 = capable();
    const RendererConfiguration r =
        choose_renderer_configuration(color, depth, r8, rgba8, c.output_samples);
    EXPECT_EQ(r.color_format, c.color);
    EXPECT_EQ(r.sample_count, c.samples);
    EXPECT_EQ(r.hdr_capable, c.hdr);
    EXPECT_EQ(r.ssao_supported, c.ssao);
    EXPECT_EQ(r.linear_export_supported, c.linear_export);
  }
  // rgba8unorm's own capabilities decide the sample count when it is the colour format.
  FormatCapabilities color = capable();
  color.blendable = false;
  FormatCapabilities rgba8 = capable();
  rgba8.sample_counts = 1;
  EXPECT_EQ(choose_renderer_configuration(color, capable(), capable(), rgba8, 4).sample_count, 1u);
}

class RendererResources : public testing::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    if (HasFatalFailure()) return;
    state_.adapter = gpu_.adapter();
    state_.device = gpu_.device();
    state_.queue = gpu_.queue();
  }
  void TearDown() override {
    state_ = shell::RenderState();
    LavapipeTest::TearDown();
  }
  template <class T>
  T* record() {
    return state_.resources->map.get<T>();
  }
  shell::RenderState state_;
};

TEST_F(RendererResources, install_queries_and_release) {
  EXPECT_FALSE(resolve_bind_group_stale(state_, 1, 3));  // nothing installed
  EXPECT_FALSE(scene_shaders_compiling(state_));
  int probes = 0;
  auto installed = install_3d_renderer(state_, 4, 8,
                                       {.start_path_tracing_probe = [&](const shell::RenderState&) {
                                         EXPECT_EQ(record<Renderer3dResources>(), nullptr);
                                         ++probes;
                                       }});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(probes, 1);
  Renderer3dResources* r = record<Renderer3dResources>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->color_format, gpu::TextureFormat::rgba16f);
  EXPECT_TRUE(r->hdr_capable);
  EXPECT_TRUE(r->ssao_supported);
  EXPECT_EQ(r->sample_count, 4u);
  EXPECT_EQ(r->max_still_samples, 8u);
  EXPECT_EQ(r->compiled_shadow_quality, ShadowQuality3d::soft_high);
  EXPECT_EQ(r->camera_buffer.size_bytes(), 1008u);
  EXPECT_EQ(r->transform_buffer.size_bytes(), 128u);
  EXPECT_EQ(r->material_buffer.size_bytes(), 832u);
  EXPECT_EQ(r->sheen_ggx_table.size_bytes(), sheen_ggx_table_bytes_count);
  EXPECT_EQ(r->blue_noise_texture.size().width, 128u);
  EXPECT_EQ(r->environment_placeholder.size().depth_or_array_layers, 6u);
  EXPECT_EQ(r->scene_pipelines.sample_count, 4u);
  EXPECT_EQ(r->scene_pipelines.built, base_scene_pipeline_slots);
  EXPECT_TRUE(r->scene_pipelines.ground && r->scene_pipelines.wire && r->scene_pipelines.indexed_wire);
  EXPECT_FALSE(r->scene_pipelines.double_sided.opaque || r->scene_pipelines.culled.opaque)
      << "the surface pipelines wait for a frame that draws with them";
  EXPECT_TRUE(r->key_shadow.pipeline && r->fill_shadow.map);
  // The depth prepasses come with the first frame that runs one, once.
  EXPECT_FALSE(r->depth_prepasses.opaque_double_sided || r->depth_prepasses.opaque_culled ||
               r->depth_prepasses.masked_double_sided || r->depth_prepasses.masked_culled);
  const std::uint64_t before_prepasses = state_.device.pipelines_created();
  ASSERT_TRUE(ensure_depth_prepasses(*r, state_.device));
  EXPECT_TRUE(r->depth_prepasses.opaque_double_sided && r->depth_prepasses.opaque_culled &&
              r->depth_prepasses.masked_double_sided && r->depth_prepasses.masked_culled);
  const std::uint64_t built_prepasses = state_.device.pipelines_created();
  EXPECT_EQ(built_prepasses - before_prepasses, 4u);
  ASSERT_TRUE(ensure_depth_prepasses(*r, state_.device));
  EXPECT_EQ(state_.device.pipelines_created(), built_prepasses);

  EXPECT_TRUE(resolve_bind_group_stale(state_, 7, 3));  // no display binding yet
  r->display_binding = {.source_id = 7, .display_mode = 3};
  EXPECT_FALSE(resolve_bind_group_stale(state_, 7, 3));
  EXPECT_TRUE(resolve_bind_group_stale(state_, 8, 3));
  EXPECT_TRUE(resolve_bind_group_stale(state_, 7, 2));

  // The About record is independent of the 3D one.
  auto about = create_renderer_resources(state_, 4, 4);
  ASSERT_TRUE(about) << about.error();
  install_about_resources(state_, std::move(*about));
  AboutRenderResources* a = record<AboutRenderResources>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->max_still_samples, 4u);
  a->display_binding = {.source_id = 9, .display_mode = 3};
  release_about_gpu_targets(state_);
  EXPECT_EQ(a->display_binding.display_mode, no_display_binding);
  EXPECT_FALSE(resolve_bind_group_stale(state_, 7, 3));  // the 3D record kept its binding
  release_3d_gpu_targets(state_);
  EXPECT_TRUE(resolve_bind_group_stale(state_, 7, 3));
  EXPECT_NE(record<AboutRenderResources>(), nullptr);

  r->scene_shaders_compiling = true;
  EXPECT_TRUE(scene_shaders_compiling(state_));
  state_.resources->map.clear();
}

TEST_F(RendererResources, scene_upload_outdated_only_while_its_preload_runs) {
  ASSERT_TRUE(install_3d_renderer(state_, 4, 8));
  Renderer3dResources* r = record<Renderer3dResources>();
  ASSERT_NE(r, nullptr);
  struct Case {
    const char* name;
    std::function<void(Renderer3dResources&)> change;
    bool outdated;
  };
  const Case cases[] = {
      {"preload of this scene running", [](Renderer3dResources&) {}, true},
      {"no preload requested for it", [](Renderer3dResources& r) { r.preload->requested_key = 4; },
       false},
      {"preload not running", [](Renderer3dResources& r) { r.preload->running = false; }, false},
      {"already installed", [](Renderer3dResources& r) { r.upload_key = 5; }, false},
      {"textures already installed", [](Renderer3dResources& r) { r.texture_key = 6; }, false},
      {"result waiting in the slot",
       [](Renderer3dResources& r) {
         r.preload->slot.emplace().material_generation = 5;
         r.preload->slot->texture_generation = 6;
       },
       false},
      {"another scene in the slot",
       [](Renderer3dResources& r) {
         r.preload->slot.emplace().material_generation = 4;
         r.preload->slot->texture_generation = 6;
       },
       true},
      {"another scene installed", [](Renderer3dResources& r) { r.upload_key = 4; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r->upload_key.reset();
    r->texture_key.reset();
    r->preload->requested_key = 5;
    r->preload->running = true;
    r->preload->slot.reset();
    c.change(*r);
    EXPECT_EQ(scene_upload_outdated(state_, 5, 6), c.outdated);
  }
  state_.resources->map.clear();
  EXPECT_FALSE(scene_upload_outdated(state_, 5, 6));
}

TEST_F(RendererResources, textures_from_pixels) {
  std::vector<std::uint8_t> pixels(3 * 2 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i * 7);
  {
    auto texture = create_texture_from_pixels(state_.device, state_.queue, "korvaine test pixels",
                                              pixels, 3, 2, gpu::TextureFormat::rgba8_unorm);
    ASSERT_TRUE(texture) << texture.error();
    // Sampling-only usage (no copy source), as every built-in texture has.
    EXPECT_EQ(texture->usage(), TextureUsage::texture_binding | TextureUsage::copy_dst);
    EXPECT_EQ(texture->size().width, 3u);
    EXPECT_EQ(texture->size().height, 2u);
    EXPECT_EQ(texture->mip_level_count(), 1u);
    EXPECT_EQ(texture->sample_count(), 1u);
    state_.device.poll(true);
  }
  EXPECT_FALSE(create_texture_from_pixels(state_.device, state_.queue, "korvaine test short",
                                          std::span(pixels).first(20), 3, 2,
                                          gpu::TextureFormat::rgba8_unorm));
  EXPECT_FALSE(create_texture_from_pixels(state_.device, state_.queue, "korvaine test float",
                                          pixels, 3, 1, gpu::TextureFormat::rgba16f));
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
