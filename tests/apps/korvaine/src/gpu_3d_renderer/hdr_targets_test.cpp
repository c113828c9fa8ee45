// The HDR target set on lavapipe with validation on: sizes and reuse, the on-demand members,
// the bloom budget rule with what the resolve then binds, the display source choice and the
// release of every large target.
#include "apps/korvaine/src/gpu_3d_renderer/hdr_targets.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/post_test_support.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::TextureFormat;
using testing::Image;
using testing::Rgba;

// Shares one renderer record per sample count between the tests, because creating a record builds
// its pipelines. Tests change these records freely, so TearDown() has to return them to a state
// without targets.
class HdrTargets : public testing::LavapipeSuite {
 protected:
  static void SetUpTestSuite() {
    LavapipeSuite::SetUpTestSuite();
    // Without a working GPU the records stay null, and SetUp() checks for that.
    if (!gpu_->ok()) return;
    state_ = new shell::RenderState();
    state_->adapter = gpu_->adapter();
    state_->device = gpu_->device();
    state_->queue = gpu_->queue();
    // A float target also makes the record choose the HDR resolve entry, so results above 1 and
    // very faint glows can be read back directly.
    state_->target_format = TextureFormat::rgba16f;  // the resolve draws into readable float
    // Pairs each sample count with the static pointer it fills, so both records are created by the
    // same code.
    for (auto [samples, out] : {std::pair{1u, &single_}, std::pair{4u, &multi_}}) {
      auto record = create_renderer_resources(*state_, samples, 8);
      ASSERT_TRUE(record) << record.error();
      *out = new Renderer3dResources(std::move(*record));
    }
  }
  // The records go first, then the state they were created from, and both before the base class
  // tears down. Deleting a null pointer does nothing, so this also works when setup stopped early.
  static void TearDownTestSuite() {
    delete single_;
    delete multi_;
    delete state_;
    single_ = multi_ = nullptr;
    state_ = nullptr;
    LavapipeSuite::TearDownTestSuite();
  }
  void SetUp() override {
    LavapipeSuite::SetUp();
    // A fatal failure in SetUp() keeps the test body from running, so the tests can dereference
    // the records without checking them.
    ASSERT_NE(single_, nullptr);
  }
  // Releasing the targets does not cover what tests place in the record themselves, so the history
  // and the settled image are cleared by hand. Left in place, they would change the source chosen
  // in the next test.
  void TearDown() override {
    release_gpu_targets(*single_);
    release_gpu_targets(*multi_);
    single_->progressive_history.reset();
    single_->settled_image.reset();
    single_->showing_settled = false;
    LavapipeSuite::TearDown();
  }

  // Owned by the suite: allocated in SetUpTestSuite() and deleted in TearDownTestSuite(). Tests
  // only borrow them.
  static inline shell::RenderState* state_ = nullptr;
  static inline Renderer3dResources* single_ = nullptr;  // 1 sample
  static inline Renderer3dResources* multi_ = nullptr;   // 4 samples
};

TEST_F(HdrTargets, record_holds_the_post_pipelines) {
  Renderer3dResources& r = *single_;
  EXPECT_TRUE(r.rough_transmission_pipeline.pipeline && r.progressive_aa.pipeline);
  // The export pipelines come with the first capture, once.
  Renderer3dResources fresh_record;
  {
    auto record = create_renderer_resources(*state_, 1, 8);
    ASSERT_TRUE(record) << record.error();
    fresh_record = std::move(*record);
  }
  // Neither pipeline may exist yet, so a session that captures nothing does not pay for building
  // them.
  EXPECT_FALSE(fresh_record.export_linear_pipeline || fresh_record.export_sdr_pipeline);
  ASSERT_TRUE(ensure_export_pipelines(fresh_record, device()));
  // The linear export depends on what the device supports, and a missing pipeline is then not an
  // error. The SDR export has no such condition.
  EXPECT_EQ(bool(fresh_record.export_linear_pipeline), fresh_record.linear_export_supported);
  EXPECT_TRUE(fresh_record.export_sdr_pipeline);
  // The device's own counter shows whether the second call built anything, which a check that the
  // pipelines exist could not.
  const std::uint64_t built = device().pipelines_created();
  ASSERT_TRUE(ensure_export_pipelines(fresh_record, device()));
  EXPECT_EQ(device().pipelines_created(), built);
  ASSERT_TRUE(r.bloom_pipelines);
  EXPECT_TRUE(r.bloom_pipelines->extract && r.bloom_pipelines->blur_vertical);
  EXPECT_TRUE(r.ssao_pipelines.generate && r.ssao_pipelines.bilateral);
  EXPECT_EQ(r.ssao_pipelines.projection_buffer.size_bytes(), 32u);
  EXPECT_EQ(r.ssao_pipelines.neutral.texture.format(), TextureFormat::r8_unorm);
  // A single texel is enough, since this texture is what the resolve reads while there are no
  // bloom targets.
  EXPECT_EQ(r.bloom_fallback_texture.texture.size().width, 1u);
  EXPECT_EQ(r.progressive_aa.blend_buffer.size_bytes(), 16u);
  // Follows from the float target format chosen in SetUpTestSuite().
  EXPECT_EQ(r.hdr_resolve.entry, ResolveEntry::fragment_hdr);
  EXPECT_EQ(r.hdr_resolve.exposure_buffer.size_bytes(), 192u);
  EXPECT_EQ(multi_->sample_count, 4u);
}

// Walks one record through first allocation, a repeat at the same size and a change of size, then
// looks at the multisampled record.
TEST_F(HdrTargets, sizes_reuse_and_replacement) {
  Renderer3dResources& r = *single_;
  // Odd dimensions expose the rounding: half of 1921 × 1081 is 960.5 × 540.5, and the half-size
  // targets must come out at 961 × 541, rounded up.
  ASSERT_TRUE(allocate_hdr_targets(r, device(), {1921, 1081}));
  ASSERT_TRUE(ensure_ssao_targets(r, device()));
  // Ambient occlusion and bloom targets are not part of the basic allocation; they are added to
  // the existing set when asked for.
  auto bloom = update_bloom_targets(r, device(), {.bloom_wanted = true, .size = {1921, 1081}});
  ASSERT_TRUE(bloom) << bloom.error();
  EXPECT_EQ(*bloom, BloomStatus::active);
  ASSERT_TRUE(r.frame_targets && r.frame_targets->ssao && r.frame_targets->bloom);
  HdrTargetSet& set = *r.frame_targets;
  EXPECT_EQ(set.scene_color.texture.size().width, 1921u);
  // Without this usage flag the colour could not be the source of a texture copy.
  EXPECT_TRUE(set.scene_color.texture.usage() & gpu::TextureUsage::copy_src);
  for (const TextureTarget* t :
       {&set.ssao->targets[0], &set.ssao->targets[1], &set.bloom->a, &set.bloom->b}) {
    EXPECT_EQ(t->texture.size().width, 961u);
    EXPECT_EQ(t->texture.size().height, 541u);
  }
  // With no accumulated history the scene colour is the bloom input.
  EXPECT_EQ(set.bloom->source, BloomSource::scene_color);
  // One sample: no multisampled colour, single-sampled depth.
  EXPECT_FALSE(set.multisampled_color);
  EXPECT_EQ(set.depth.texture.sample_count(), 1u);
  // New targets mean that a scene bind group made earlier may refer to old views. The flag is
  // cleared by hand here so that the next calls show whether they raise it again.
  EXPECT_TRUE(r.scene_bind_group_stale);
  r.scene_bind_group_stale = false;

  // These addresses serve as identities to compare and are not dereferenced.
  const auto* colour = set.scene_color.texture.object().get();
  const auto* ssao = set.ssao->targets[1].texture.object().get();
  // Asking again for the same size must keep the very same textures, the ones added on demand
  // included, and must not mark the scene bind group as stale.
  ASSERT_TRUE(allocate_hdr_targets(r, device(), {1921, 1081}));
  EXPECT_EQ(r.frame_targets->scene_color.texture.object().get(), colour);
  ASSERT_TRUE(r.frame_targets->ssao);
  EXPECT_EQ(r.frame_targets->ssao->targets[1].texture.object().get(), ssao);
  EXPECT_FALSE(r.scene_bind_group_stale);

  // A difference of one pixel row is enough to replace the set. The members added on demand are
  // dropped with it, so callers have to ensure them again after a resize.
  ASSERT_TRUE(allocate_hdr_targets(r, device(), {1921, 1080}));
  EXPECT_NE(r.frame_targets->scene_color.texture.object().get(), colour);
  EXPECT_EQ(r.frame_targets->scene_color.texture.size().height, 1080u);
  EXPECT_FALSE(r.frame_targets->ssao || r.frame_targets->bloom || r.frame_targets->sampleable_depth);
  EXPECT_TRUE(r.scene_bind_group_stale);

  // Four samples: a multisampled colour and depth.
  ASSERT_TRUE(allocate_hdr_targets(*multi_, device(), {32, 32}));
  // Drawing happens in the multisampled colour and depth, while scene_color keeps one sample so
  // that later passes can read it as an ordinary texture.
  ASSERT_TRUE(multi_->frame_targets->multisampled_color);
  EXPECT_EQ(multi_->frame_targets->multisampled_color->texture.sample_count(), 4u);
  EXPECT_EQ(multi_->frame_targets->depth.texture.sample_count(), 4u);
  EXPECT_EQ(multi_->frame_targets->scene_color.texture.sample_count(), 1u);
}

TEST_F(HdrTargets, frozen_opaque_colour_has_a_full_mip_chain) {
  Renderer3dResources& r = *single_;
  // Without a target set the call succeeds and creates nothing, so callers need no check of their
  // own.
  EXPECT_TRUE(ensure_frozen_opaque_color(r, device()));  // no set: nothing
  EXPECT_FALSE(r.frame_targets);
  ASSERT_TRUE(allocate_hdr_targets(r, device(), {1920, 1080}));
  ASSERT_TRUE(ensure_frozen_opaque_color(r, device()));
  // The sampleable depth is created together with the frozen colour by the same call.
  ASSERT_TRUE(r.frame_targets->frozen_opaque && r.frame_targets->sampleable_depth);
  const FrozenOpaqueColor& frozen = *r.frame_targets->frozen_opaque;
  // A full chain for 1920 × 1080 has floor(log2(1920)) + 1 = 11 levels. Widths halve and round
  // down: level 3 is 1920 / 8 = 240, and level 10 is 1920 / 1024, held at 1.
  EXPECT_EQ(frozen.color.texture.mip_level_count(), 11u);
  ASSERT_EQ(frozen.mip_views.size(), 11u);
  // One group fewer than there are views: a chain of 11 levels has ten steps from one level to the
  // next.
  EXPECT_EQ(frozen.mip_groups.size(), 10u);
  EXPECT_EQ(frozen.mip_views[10].size().width, 1u);
  EXPECT_EQ(frozen.mip_views[3].size().width, 240u);
  EXPECT_TRUE(frozen.snapshot_group);
  EXPECT_FALSE(r.frame_targets->ssao);  // only what was asked for
}

TEST_F(HdrTargets, bloom_status_follows_the_budget) {
  Renderer3dResources& r = *single_;
  std::atomic<std::uint8_t> cell{255};
  // Sends a request through the update and checks that the status cell holds the same value as the
  // one returned, so each use below tests both ways of reporting.
  auto status = [&](BloomRequest request) {
    request.status_cell = &cell;
    auto s = update_bloom_targets(r, device(), request);
    EXPECT_TRUE(s) << s.error();
    EXPECT_EQ(cell.load(), std::uint8_t(*s));
    return *s;
  };
  // 8192 × 8192 at one sample with bloom is 16 bytes per pixel: exactly 2^30.
  EXPECT_EQ(*target_bytes(8192, 8192, 1, {.bloom = true}), render_target_budget_bytes);
  EXPECT_EQ(status({.bloom_wanted = true, .size = {8192, 8192}}), BloomStatus::active);
  EXPECT_EQ(status({.bloom_wanted = true, .size = {8192, 8194}}), BloomStatus::over_budget);
  EXPECT_EQ(status({.bloom_wanted = false, .size = {8192, 8192}}), BloomStatus::off);
  // The status is worked out from the requested size alone, so these checks do not allocate
  // textures of a gigabyte.
  EXPECT_FALSE(r.frame_targets);  // no set: the status alone

  // At 64 × 64, the same rule with a lowered budget, and what the resolve then binds.
  ASSERT_TRUE(allocate_hdr_targets(r, device(), {64, 64}));
  // Using the computed size as the budget puts the limit exactly at this set, and one byte less
  // must already refuse bloom.
  const std::uint64_t exact = *target_bytes(64, 64, 1, {.bloom = true});
  const BloomRequest fits{.bloom_wanted = true, .size = {64, 64}, .budget_bytes = exact};
  BloomRequest over = fits;
  over.budget_bytes = exact - 1;

  // A bright opaque left half, an empty right half.
  Image scene = Image::filled(64, 64);
  // Light in the right half can then come from bloom alone, because the scene there has no colour
  // and no coverage.
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) scene.at(x, y) = {20, 20, 20, 1};
  const auto bytes = [&] {
    std::vector<std::byte> out;
    for (const Rgba& t : scene.texels)
      for (float c : t) {
        const std::uint16_t h = testing::float_to_half(c);
        out.push_back(std::byte(h & 0xFF));
        out.push_back(std::byte(h >> 8));
      }
    return out;
  }();
  // Writes the scene colour directly in place of a scene pass. The later bloom updates keep this
  // texture, so the content stays valid for each glow() call.
  device().queue().write_texture({.texture = &r.frame_targets->scene_color.texture}, bytes, {},
                                 {64, 64, 1});
  ResolveParams params;
  params.exposure = {1, 0, 0, 1};
  params.viewport_rotation = {0, 0, 0, 1};  // bloom on; flat background black
  device().queue().write_buffer(r.hdr_resolve.exposure_buffer, 0,
                                gpu::testing::as_bytes_of(&params, sizeof params));
  // The glow the resolve shows in the empty half, next to the bright edge.
  auto glow = [&] {
    auto encoder = device().create_command_encoder("korvaine test bloom");
    encode_bloom_passes(encoder, r);
    gpu::testing::submit(device(), encoder);
    const Image out = testing::draw_fullscreen(
        device(), {.pipeline = &r.hdr_resolve.pipeline,
                   .groups = {&r.frame_targets->resolve_bind_group},
                   .width = 64,
                   .height = 64,
                   .format = TextureFormat::rgba16f,
                   .with_depth = true});
    // Column 34 is the third one past the edge at 32, near enough for the blur to reach.
    return out.texel(34, 32)[0];
  };

  EXPECT_EQ(status(fits), BloomStatus::active);
  ASSERT_TRUE(r.frame_targets->bloom);
  const float lit = glow();
  EXPECT_GT(lit, 0.05f);
  EXPECT_EQ(status(over), BloomStatus::over_budget);
  EXPECT_FALSE(r.frame_targets->bloom);
  // Bloom is still switched on in the parameters, so the exact zero shows that the old glow
  // texture is no longer bound.
  EXPECT_EQ(glow(), 0.0f);  // the black fallback is bound
  EXPECT_EQ(status(fits), BloomStatus::active);
  // The pair was released and created again, and must give the same glow as before.
  EXPECT_NEAR(glow(), lit, 1e-3f);
  // Switching bloom off releases the pair on the next update.
  EXPECT_EQ(status({.bloom_wanted = false, .size = {64, 64}}), BloomStatus::off);
  EXPECT_FALSE(r.frame_targets->bloom);
  EXPECT_EQ(glow(), 0.0f);

  // Without bloom pipelines bloom is unavailable.
  std::optional<BloomPipelines> pipelines = std::move(r.bloom_pipelines);
  // Moving from an optional leaves it engaged with a moved-from value, so the reset is what makes
  // the pipelines count as absent.
  r.bloom_pipelines.reset();
  EXPECT_EQ(status(fits), BloomStatus::unavailable);
  EXPECT_FALSE(r.frame_targets->bloom);
  // The record is shared, so the pipelines have to go back before another test needs them.
  r.bloom_pipelines = std::move(pipelines);
}

TEST_F(HdrTargets, sources_follow_the_accumulation_history) {
  Renderer3dResources& r = *single_;
  ASSERT_TRUE(allocate_hdr_targets(r, device(), {200, 120}));
  ProgressiveHistory history;
  // Half the size of the targets, so the bloom size below tells which of the two it was derived
  // from: 50 is half of the history's 100, whereas the scene colour would give 100.
  history.size = {100, 60};
  for (TextureTarget& t : history.textures) {
    auto texture = device().create_texture(
        {.label = "korvaine progressive AA history",
         .size = {100, 60, 1},
         .format = r.color_format,
         .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment});
    ASSERT_TRUE(texture) << texture.error();
    auto view = texture->create_view();
    t = {std::move(*texture), std::move(*view)};
  }
  r.progressive_history = std::move(history);
  // The history exists but holds no frames, so its textures have no usable content yet and the
  // scene colour remains the source.
  EXPECT_EQ(resolve_source_kind(r), BloomSource::scene_color);  // nothing accumulated yet
  ASSERT_TRUE(allocate_bloom_targets(r, device()));
  ASSERT_TRUE(r.frame_targets->bloom);
  EXPECT_EQ(r.frame_targets->bloom->a.texture.size().width, 50u);  // half the history
  EXPECT_EQ(r.frame_targets->bloom->source, BloomSource::scene_color);

  // A repeated request with an unchanged source must return the existing group and not build a new
  // one.
  const auto* group = r.frame_targets->bloom->source_group.object().get();
  ASSERT_TRUE(bloom_source_bind_group(r, device()));
  EXPECT_EQ(r.frame_targets->bloom->source_group.object().get(), group);  // still current
  // The two history textures take turns, and the source is the one written last: index (frames -
  // 1) mod 2, so frames 1, 2 and 3 give 0, 1 and 0.
  for (auto [frames, source] : {std::pair{1u, BloomSource::history_0},
                                std::pair{2u, BloomSource::history_1},
                                std::pair{3u, BloomSource::history_0}}) {
    r.progressive_history->accumulated_frames = frames;
    EXPECT_EQ(resolve_source_kind(r), source);
    ASSERT_TRUE(bloom_source_bind_group(r, device()));
    EXPECT_EQ(r.frame_targets->bloom->source, source);
    // The group refers to a particular texture, so a change of source needs a new group. The
    // address is then stored for comparison with the next round.
    EXPECT_NE(r.frame_targets->bloom->source_group.object().get(), group);
    group = r.frame_targets->bloom->source_group.object().get();
    ASSERT_TRUE(refresh_hdr_resolve_bind_group(r, device()));
  }
}

TEST_F(HdrTargets, display_source_choice) {
  Renderer3dResources& r = *single_;
  // With no targets and nothing else to show, the binding must keep its empty mode and not take
  // the requested 3.
  resolve_bind_group_for_source(r, 5, 3);  // nothing to show: unchanged
  EXPECT_EQ(r.display_binding.display_mode, no_display_binding);

  ASSERT_TRUE(allocate_hdr_targets(r, device(), {16, 16}));
  // Makes a second handle to the same underlying group, so that it can be stored in several places
  // and compared by object.
  auto share = [](const gpu::BindGroup& g) { return gpu::BindGroup(g.object()); };
  const auto* hdr_group = r.frame_targets->resolve_bind_group.object().get();
  // Distinct groups for the other sources (any resolve-layout group serves).
  auto other_group = [&] {
    const gpu::BindGroup kept = share(r.frame_targets->resolve_bind_group);
    EXPECT_TRUE(refresh_hdr_resolve_bind_group(r, device()));
    gpu::BindGroup fresh = share(r.frame_targets->resolve_bind_group);
    r.frame_targets->resolve_bind_group = share(kept);
    return fresh;
  };
  r.settled_image = SettledImage{.bind_group = other_group(), .key = 9};
  r.path_traced_output_group = other_group();
  r.path_traced_display = CachedDisplay{};
  // Borrows a pipeline that differs from the resolve pipeline, so the last case can tell which of
  // the two was chosen.
  r.path_traced_display->blit_pipeline = gpu::RenderPipeline(r.progressive_aa.pipeline.object());
  r.path_traced_display->bind_group = other_group();
  auto cached = device().create_texture({.label = "korvaine test settled PT display",
                                         .size = {4, 4, 1},
                                         .usage = gpu::TextureUsage::texture_binding});
  ASSERT_TRUE(cached);
  r.path_traced_display->target.texture = std::move(*cached);
  r.path_traced_display->used_this_frame = true;
  struct Case {
    const char* name;
    bool showing_settled, output_active;
    std::uint32_t mode;
    const gpu::BindGroup* group;
    const gpu::RenderPipeline* pipeline;
  };
  // The order of precedence: a settled image replaces the HDR set, an active path-traced output
  // replaces the settled image, and mode 4 selects the cached display even though both flags are
  // set.
  const Case cases[] = {
      {"the HDR set", false, false, 3, &r.frame_targets->resolve_bind_group,
       &r.hdr_resolve.pipeline},
      {"the settled still image while shown", true, false, 3, &r.settled_image->bind_group,
       &r.hdr_resolve.pipeline},
      {"the path-traced output", true, true, 3, &r.path_traced_output_group,
       &r.hdr_resolve.pipeline},
      {"the settled path-traced display in mode 4", true, true, 4,
       &r.path_traced_display->bind_group, &r.path_traced_display->blit_pipeline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.showing_settled = c.showing_settled;
    r.path_traced_output_active = c.output_active;
    resolve_bind_group_for_source(r, 77, c.mode);
    // Compares the underlying objects, since the binding holds its own handles and not the ones in
    // the table.
    EXPECT_EQ(r.display_binding.bind_group.object(), c.group->object());
    EXPECT_EQ(r.display_binding.pipeline.object(), c.pipeline->object());
    EXPECT_EQ(r.display_binding.source_id, 77u);
    EXPECT_EQ(r.display_binding.display_mode, c.mode);
  }
  // Confirms that other_group() put the original group back, without which the first case would
  // have compared against a later one.
  EXPECT_EQ(cases[0].group->object().get(), hdr_group);
}

// Fills the record with the basic and the on-demand targets, then checks that one release really
// frees the textures and not just the handles in the set.
TEST_F(HdrTargets, release_leaves_nothing_large) {
  Renderer3dResources& r = *single_;
  ASSERT_TRUE(allocate_hdr_targets(r, device(), {128, 96}));
  ASSERT_TRUE(ensure_ssao_targets(r, device()));
  ASSERT_TRUE(ensure_frozen_opaque_color(r, device()));
  ASSERT_TRUE(allocate_bloom_targets(r, device()));
  // Gives the display binding a handle to the resolve group, so the release has that reference to
  // clear as well.
  resolve_bind_group_for_source(r, 1, 3);
  r.resolve_params_written = true;
  // Weak references watch the textures without keeping them alive; a strong one here would prevent
  // the expiry being tested.
  std::vector<std::weak_ptr<gpu::detail::TextureObject>> large;
  const HdrTargetSet& set = *r.frame_targets;
  for (const TextureTarget* t : {&set.scene_color, &set.depth, &*set.sampleable_depth,
                                 &set.ssao->targets[0], &set.frozen_opaque->color, &set.bloom->b})
    large.push_back(t->texture.object());
  release_gpu_targets(r);
  // Lets the device finish outstanding work first, so that the check below does not run while that
  // work is still pending.
  device().poll(true);
  EXPECT_FALSE(r.frame_targets);
  EXPECT_EQ(r.display_binding.display_mode, no_display_binding);
  EXPECT_FALSE(r.resolve_params_written);
  for (const auto& t : large) EXPECT_TRUE(t.expired());
  // A second release has nothing to drop and leaves the written flag alone.
  r.resolve_params_written = true;
  release_gpu_targets(r);
  EXPECT_TRUE(r.resolve_params_written);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
