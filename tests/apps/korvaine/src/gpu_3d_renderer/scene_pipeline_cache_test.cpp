// Scene pipeline variants: keys, the cache and its bound, the swap, the non-blocking poll with
// the scene-shader worker (an injected build held by a latch), the slots a frame adds to a
// variant, a variant built ahead, a compile that ends without a set, and the scene bind group
// on lavapipe.
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipeline_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "platform/shell/shell.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/renderer_suite.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/upload_test_scenes.h"

namespace korvaine::gpu_3d_renderer {
namespace {


// Counts builds; each returns an empty set tagged with its request.
struct CountingBuilder {
  // Shared and atomic, so copies of the builder count into the same number, also when one of them
  // runs on the worker thread.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  ScenePipelineBuilder builder() const {
    // The function holds the counter itself and not the CountingBuilder, so it stays valid after
    // that object is gone.
    return [calls = calls](const ScenePipelineBuildInput& input) -> base::Result<ScenePipelines> {
      ++*calls;
      ScenePipelines set;
      // The tags let a test tell which build a set came from after it has been swapped or cached.
      set.sample_count = input.sample_count;
      set.shadow_quality = input.shadow_quality;
      return set;
    };
  }
};

// The sample count is written to the renderer and to its current set, which have to agree for the
// current set to stand for the current variant. The shadow quality keeps its default, soft_high.
Renderer3dResources renderer_with(const CountingBuilder& counter, std::uint32_t samples = 4) {
  Renderer3dResources r;
  r.sample_count = samples;
  r.scene_pipelines.sample_count = samples;
  r.pipeline_variants.builder = counter.builder();
  return r;
}

// Shadows off has a variant of its own, which compiles no shadow-map filtering.
TEST(ScenePipelineKey, equal_sample_triples_are_one_variant) {
  // The key holds the sample count and the two shadow sample counts, followed by flags. Hard and
  // soft_high come out equal, {4, 8, 16}; off has the same three numbers and differs by its last
  // flag alone.
  struct Case {
    ShadowQuality3d quality;
    ScenePipelineKey key;
  };
  const Case cases[] = {
      {ShadowQuality3d::off, {4, 8, 16, false, true}}, {ShadowQuality3d::hard, {4, 8, 16}},
      {ShadowQuality3d::soft_low, {4, 4, 8}},   {ShadowQuality3d::soft_medium, {4, 8, 12}},
      {ShadowQuality3d::soft_high, {4, 8, 16}}, {ShadowQuality3d::soft_ultra, {4, 12, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.quality));
    EXPECT_EQ(scene_pipeline_key(4, c.quality), c.key);
    // Simple shading compiles a variant of its own for the same triple.
    ScenePipelineKey simple = c.key;
    simple.simple_shading = true;
    EXPECT_EQ(scene_pipeline_key(4, c.quality, true), simple);
    EXPECT_NE(simple, c.key);
  }
}

// Both qualities have the same key, so the poll reports ready at once and the change only records
// the new quality.
TEST(ScenePipelineVariants, soft_high_to_hard_compiles_nothing) {
  CountingBuilder counter;
  Renderer3dResources r = renderer_with(counter);
  EXPECT_TRUE(poll_scene_pipeline_compile(r, {}, 4, ShadowQuality3d::hard, nullptr));
  ASSERT_TRUE(ensure_scene_pipelines(r, {}, 4, ShadowQuality3d::hard));
  EXPECT_EQ(*counter.calls, 0);
  EXPECT_EQ(r.compiled_shadow_quality, ShadowQuality3d::hard);
  // The set still carries the tag it started with, which shows that it was not exchanged.
  EXPECT_EQ(r.scene_pipelines.shadow_quality, ShadowQuality3d::soft_high);
  // Nothing was swapped out, so nothing entered the cache.
  EXPECT_TRUE(r.pipeline_variants.variants.empty());
  EXPECT_FALSE(r.pipeline_variants.pending);
}

TEST(ScenePipelineVariants, four_to_one_and_back_reuses_the_cached_set_and_drops_the_targets) {
  CountingBuilder counter;
  Renderer3dResources r = renderer_with(counter);
  // Stands in for allocated targets; only the presence and the sample count matter to the swap.
  r.frame_targets.emplace().sample_count = 4;
  ASSERT_TRUE(ensure_scene_pipelines(r, {}, 1, ShadowQuality3d::soft_high));
  EXPECT_EQ(*counter.calls, 1);
  EXPECT_EQ(r.sample_count, 1u);
  EXPECT_EQ(r.scene_pipelines.sample_count, 1u);
  EXPECT_FALSE(r.frame_targets) << "the targets are reallocated at the new count";
  // A swap puts the outgoing set into the cache under its own key, here the 4x one the renderer
  // started with.
  EXPECT_TRUE(r.pipeline_variants.variants.contains(scene_pipeline_key(4, ShadowQuality3d::soft_high)));

  // The first swap dropped the targets, so they are put back to see the second one drop them as
  // well.
  r.frame_targets.emplace().sample_count = 1;
  ASSERT_TRUE(ensure_scene_pipelines(r, {}, 4, ShadowQuality3d::soft_high));
  EXPECT_EQ(*counter.calls, 1) << "the 4x set came back from the cache";
  EXPECT_EQ(r.scene_pipelines.sample_count, 4u);
  EXPECT_FALSE(r.frame_targets);
  // The current set is not kept in the cache: going back takes the 4x set out and puts the 1x set
  // in, so the size stays 1.
  ASSERT_EQ(r.pipeline_variants.variants.size(), 1u);
  EXPECT_TRUE(r.pipeline_variants.variants.contains(scene_pipeline_key(1, ShadowQuality3d::soft_high)));
}

// Only the shadow quality changes. The targets depend on the sample count and survive, while
// frozen_opaque was drawn with the old pipelines and is dropped.
TEST(ScenePipelineVariants, a_new_shadow_variant_keeps_the_targets_but_not_the_snapshot) {
  CountingBuilder counter;
  Renderer3dResources r = renderer_with(counter);
  r.frame_targets.emplace().sample_count = 4;
  r.frame_targets->frozen_opaque.emplace();
  ASSERT_TRUE(ensure_scene_pipelines(r, {}, 4, ShadowQuality3d::soft_ultra));
  ASSERT_TRUE(r.frame_targets);
  EXPECT_FALSE(r.frame_targets->frozen_opaque);
  EXPECT_EQ(r.compiled_shadow_quality, ShadowQuality3d::soft_ultra);
}

TEST(ScenePipelineVariants, a_ninth_variant_clears_the_cache) {
  CountingBuilder counter;
  // Starts at 1 sample and soft_high, a variant that is not in the list below, so each entry of
  // the list needs a build.
  Renderer3dResources r = renderer_with(counter, 1);
  const std::pair<std::uint32_t, ShadowQuality3d> order[] = {
      {1, ShadowQuality3d::soft_low},   {1, ShadowQuality3d::soft_medium},
      {1, ShadowQuality3d::soft_ultra}, {2, ShadowQuality3d::soft_high},
      {2, ShadowQuality3d::soft_low},   {2, ShadowQuality3d::soft_medium},
      {2, ShadowQuality3d::soft_ultra}, {4, ShadowQuality3d::soft_high},
  };
  for (const auto& [samples, quality] : order) {
    ASSERT_TRUE(ensure_scene_pipelines(r, {}, samples, quality));
  }
  // Each of the eight swaps cached the set it replaced: the starting one and the first seven of
  // the list. The eighth is current and therefore not in the cache.
  EXPECT_EQ(r.pipeline_variants.variants.size(), 8u);
  EXPECT_FALSE(r.pipeline_variants.variants.contains(current_scene_pipeline_key(r)));
  // Must be read before the next swap, which makes another variant current.
  const ScenePipelineKey eighth = current_scene_pipeline_key(r);
  ASSERT_TRUE(ensure_scene_pipelines(r, {}, 4, ShadowQuality3d::soft_low));
  // The cache already held eight sets, so it was cleared before the outgoing eighth set went in,
  // which leaves that one alone.
  ASSERT_EQ(r.pipeline_variants.variants.size(), 1u);
  EXPECT_TRUE(r.pipeline_variants.variants.contains(eighth));
  // Eight builds for the list and one more for the last variant; none was repeated.
  EXPECT_EQ(*counter.calls, 9);
}

// The renderer must stay usable with what it had, so the count, the quality and the cache are
// compared with the values of a default one.
TEST(ScenePipelineVariants, a_failed_synchronous_build_changes_nothing) {
  Renderer3dResources r;
  r.pipeline_variants.builder = [](const ScenePipelineBuildInput&) -> base::Result<ScenePipelines> {
    return base::make_error("Shader \"korvaine 3D PBR shader\" did not compile");
  };
  const auto done = ensure_scene_pipelines(r, {}, 4, ShadowQuality3d::soft_low);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("did not compile"), std::string::npos);
  EXPECT_EQ(r.sample_count, 1u);
  EXPECT_EQ(r.compiled_shadow_quality, ShadowQuality3d::soft_high);
  EXPECT_TRUE(r.pipeline_variants.variants.empty());
}

// Polls until `done` or a generous number of rounds (the worker is a real thread).
template <class Done>
bool poll_until(Renderer3dResources& r, std::uint32_t samples, ShadowQuality3d quality,
                const Done& done) {
  // At 1 ms or more a round this gives the worker at least 20 seconds before the test fails
  // instead of hanging.
  for (int round = 0; round < 20'000; ++round) {
    // The poll is also what picks up a finished compile, so it has to run before each check of
    // `done`.
    poll_scene_pipeline_compile(r, {}, samples, quality, nullptr);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The builder blocks until the latch opens, and the test opens it only after three polls, so a
// poll that waited for the compile would hang here.
TEST(ScenePipelineCompile, a_poll_never_waits_and_the_result_lands_in_the_cache) {
  std::promise<void> latch;
  std::shared_future<void> released = latch.get_future().share();
  // Atomic because the worker increments it while this thread reads it.
  std::atomic<int> calls = 0;
  std::string thread_name;
  std::mutex name_mutex;
  Renderer3dResources r;
  r.pipeline_variants.builder = [&](const ScenePipelineBuildInput& input) -> base::Result<ScenePipelines> {
    ++calls;
    {
      // The lock ends before the wait below, so the mutex is not held while the build is blocked.
      std::lock_guard lock(name_mutex);
      thread_name = base::current_thread_name();
    }
    released.wait();
    ScenePipelines set;
    set.sample_count = input.sample_count;
    return set;
  };
  auto context = std::make_shared<shell::Context>();
  // The first poll starts the compile, and the two after the timeout checks find it running; all
  // three report that the variant is not ready.
  EXPECT_FALSE(poll_scene_pipeline_compile(r, {}, 1, ShadowQuality3d::soft_low, context));
  EXPECT_TRUE(r.scene_shaders_compiling);
  // A time between 1 and 16 ms lets the frame look again soon without repainting in a busy loop.
  const std::int32_t timeout = context->repaint_timeout_ms();
  EXPECT_GT(timeout, 0) << "a repaint is asked for later, not now";
  EXPECT_LE(timeout, 16);
  EXPECT_FALSE(poll_scene_pipeline_compile(r, {}, 1, ShadowQuality3d::soft_low, context));
  EXPECT_FALSE(poll_scene_pipeline_compile(r, {}, 1, ShadowQuality3d::soft_low, context));
  latch.set_value();
  // `pending` is cleared when a poll collects the result. From then on the variant is found in the
  // cache and the next poll returns true.
  ASSERT_TRUE(poll_until(r, 1, ShadowQuality3d::soft_low, [&] { return !r.pipeline_variants.pending; }));
  EXPECT_TRUE(poll_scene_pipeline_compile(r, {}, 1, ShadowQuality3d::soft_low, context));
  EXPECT_FALSE(r.scene_shaders_compiling);
  EXPECT_EQ(calls, 1) << "at most one compile at a time";
  {
    std::lock_guard lock(name_mutex);
    EXPECT_EQ(thread_name, "korvaine-scene-shaders");
  }
  // The poll only fills the cache; this call makes the set current, and it finds it there without
  // a build.
  ASSERT_TRUE(ensure_scene_pipelines(r, {}, 1, ShadowQuality3d::soft_low));
  EXPECT_EQ(calls, 1) << "the swap took the compiled set";
  EXPECT_EQ(r.compiled_shadow_quality, ShadowQuality3d::soft_low);
}

// The builder notes the slots of each request and returns a set with exactly those, so the test
// sees both what was asked for and how the parts are merged.
TEST(ScenePipelineCompile, a_frame_compiles_only_the_slots_its_variant_lacks) {
  using Slot = ScenePipelineSlot;
  std::mutex asked_mutex;
  std::vector<ScenePipelineSlots> asked;
  Renderer3dResources r;
  r.sample_count = 4;
  r.scene_pipelines.sample_count = 4;
  // The renderer starts with the base slots only, so what a frame needs beyond them counts as
  // lacking.
  r.scene_pipelines.built = base_scene_pipeline_slots;
  r.pipeline_variants.builder = [&](const ScenePipelineBuildInput& input) -> base::Result<ScenePipelines> {
    {
      std::lock_guard lock(asked_mutex);
      asked.push_back(input.slots);
    }
    ScenePipelines set;
    set.sample_count = input.sample_count;
    set.shadow_quality = input.shadow_quality;
    set.built = input.slots;
    return set;
  };
  auto asked_at = [&](std::size_t i) {
    std::lock_guard lock(asked_mutex);
    // An index past the end gives an empty set, so a request that did not come shows up as a
    // failed comparison and not as a read out of range.
    return i < asked.size() ? asked[i] : ScenePipelineSlots{};
  };

  // The current variant lacks the frame's surface pipeline: only that one is compiled, and it
  // joins the current set.
  const ScenePipelineSlots frame = ScenePipelineSlots{Slot::surface_single_sided} | base_scene_pipeline_slots;
  EXPECT_FALSE(poll_scene_pipeline_compile(r, {}, 4, ShadowQuality3d::soft_high, nullptr, frame));
  ASSERT_TRUE(poll_until(r, 4, ShadowQuality3d::soft_high, [&] { return !r.pipeline_variants.pending; }));
  EXPECT_TRUE(poll_scene_pipeline_compile(r, {}, 4, ShadowQuality3d::soft_high, nullptr, frame));
  // The frame's slots less the built ones leave a single slot, although the frame asked for the
  // base slots too.
  EXPECT_EQ(asked_at(0), ScenePipelineSlots{Slot::surface_single_sided});
  EXPECT_EQ(r.scene_pipelines.built, frame);
  // The variant is unchanged and only gained a slot, so there was no swap and nothing was cached.
  EXPECT_TRUE(r.pipeline_variants.variants.empty());

  // A new variant gets the frame's slots and the base ones.
  EXPECT_FALSE(poll_scene_pipeline_compile(r, {}, 4, ShadowQuality3d::soft_low, nullptr,
                                           {Slot::surface_double_sided}));
  ASSERT_TRUE(poll_until(r, 4, ShadowQuality3d::soft_low, [&] { return !r.pipeline_variants.pending; }));
  EXPECT_EQ(asked_at(1), ScenePipelineSlots{Slot::surface_double_sided} | base_scene_pipeline_slots);

  // Made current with one more slot: that one is built now, on this thread.
  ASSERT_TRUE(ensure_scene_pipelines(r, {}, 4, ShadowQuality3d::soft_low,
                                     {Slot::surface_double_sided, Slot::transparent_double_sided}));
  // The cached set already had the base slots and surface_double_sided, so only the transparent
  // one is left to build.
  EXPECT_EQ(asked_at(2), ScenePipelineSlots{Slot::transparent_double_sided});
  EXPECT_EQ(r.scene_pipelines.built,
            (ScenePipelineSlots{Slot::surface_double_sided, Slot::transparent_double_sided} |
             base_scene_pipeline_slots));
  EXPECT_EQ(r.compiled_shadow_quality, ShadowQuality3d::soft_low);
  ASSERT_TRUE(r.pipeline_variants.variants.contains(scene_pipeline_key(4, ShadowQuality3d::soft_high)));
  // The outgoing soft_high set went into the cache with the slot added to it above, so coming back
  // to it needs no new compile for that frame.
  EXPECT_EQ(r.pipeline_variants.variants.at(scene_pipeline_key(4, ShadowQuality3d::soft_high)).built, frame);
  std::lock_guard lock(asked_mutex);
  EXPECT_EQ(asked.size(), 3u);
}

// A variant built ahead (the graphics start-up's, on its own thread) and a frame asking for it
// meanwhile: the frame waits, showing the compile, and starts none of its own; a second build
// ahead of it, or of the variant the frame's compile is building, builds nothing.
TEST(ScenePipelineCompile, a_variant_being_built_ahead_is_not_compiled_again) {
  using Slot = ScenePipelineSlot;
  // Guards the two counters and the list of keys, which the builder changes on other threads.
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0, released = 0;
  std::vector<ScenePipelineKey> built;
  shell::CallbackResources resources;
  {
    Renderer3dResources r;
    r.pipeline_variants.builder = [&](const ScenePipelineBuildInput& input) -> base::Result<ScenePipelines> {
      std::unique_lock lock(mutex);
      // Each build takes the next number and waits until `released` is above it: build 0 goes on
      // after the first release, build 1 after the second.
      const int mine = entered++;
      built.push_back(scene_pipeline_key(input.sample_count, input.shadow_quality));
      changed.notify_all();
      // Because the condition is a count, a release that comes before the wait starts is not lost.
      changed.wait(lock, [&] { return released > mine; });
      ScenePipelines set;
      set.sample_count = input.sample_count;
      set.shadow_quality = input.shadow_quality;
      set.built = input.slots;
      return set;
    };
    resources.map.insert(std::move(r));
  }
  auto entered_at_least = [&](int n) {
    std::unique_lock lock(mutex);
    // The time limit turns a build that does not start into a failed check instead of a hang.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered >= n; });
  };
  auto release_one = [&] {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  };
  const ScenePipelineSlots frame = ScenePipelineSlots{Slot::surface_single_sided} | base_scene_pipeline_slots;
  // Looked up anew at each use; the blocks below hold resources.lock while they use the reference.
  auto renderer = [&]() -> Renderer3dResources& { return *resources.map.get<Renderer3dResources>(); };
  auto context = std::make_shared<shell::Context>();

  // Written by the thread and read only after join(), so it needs no lock.
  base::Result<void> ahead_result;
  std::thread ahead([&] {
    ahead_result = build_scene_variant_ahead(resources, {}, 4, ShadowQuality3d::soft_low,
                                             {Slot::surface_single_sided}, false);
  });
  // From here the first build is known to be inside the builder and held there, so what follows
  // runs while it is under way.
  ASSERT_TRUE(entered_at_least(1));
  {
    // The lock can be taken although the build has not finished, so the build ahead does not hold
    // it while it compiles.
    std::unique_lock lock(resources.lock);
    Renderer3dResources& r = renderer();
    EXPECT_FALSE(poll_scene_pipeline_compile(r, {}, 4, ShadowQuality3d::soft_low, context, frame));
    EXPECT_FALSE(r.pipeline_variants.pending) << "the frame started a second compile";
    EXPECT_TRUE(r.scene_shaders_compiling);
    EXPECT_GT(context->repaint_timeout_ms(), 0) << "the frame polls again for the set";
  }
  // Returns while the first build is still held. Had it started a build of its own, it would have
  // blocked in the builder.
  EXPECT_TRUE(build_scene_variant_ahead(resources, {}, 4, ShadowQuality3d::soft_low,
                                        {Slot::surface_single_sided}, false));
  release_one();
  ahead.join();
  EXPECT_TRUE(ahead_result);
  {
    std::unique_lock lock(resources.lock);
    Renderer3dResources& r = renderer();
    EXPECT_TRUE(r.pipeline_variants.building_ahead.empty());
    // The finished set is found by an ordinary poll, with the slots the frame needs, so the
    // compiling state ends without a compile by the frame.
    EXPECT_TRUE(poll_scene_pipeline_compile(r, {}, 4, ShadowQuality3d::soft_low, context, frame));
    EXPECT_FALSE(r.scene_shaders_compiling);
    // A frame of another variant starts its compile on the scene-shader worker.
    EXPECT_FALSE(poll_scene_pipeline_compile(r, {}, 4, ShadowQuality3d::soft_medium, context, frame));
    EXPECT_TRUE(r.pipeline_variants.pending);
  }
  ASSERT_TRUE(entered_at_least(2));
  // The roles are reversed: this time the frame's compile is the one being held, and the build
  // ahead leaves the variant to it.
  EXPECT_TRUE(build_scene_variant_ahead(resources, {}, 4, ShadowQuality3d::soft_medium,
                                        {Slot::surface_single_sided}, false));
  release_one();
  {
    std::unique_lock lock(resources.lock);
    Renderer3dResources& r = renderer();
    // Holding resources.lock through the polling is fine because the worker's result is collected
    // by the poll itself.
    ASSERT_TRUE(poll_until(r, 4, ShadowQuality3d::soft_medium, [&] { return !r.pipeline_variants.pending; }));
    EXPECT_TRUE(poll_scene_pipeline_compile(r, {}, 4, ShadowQuality3d::soft_medium, nullptr, frame));
  }
  std::lock_guard lock(mutex);
  // Two builds in total, one for each variant, in the order they started.
  EXPECT_EQ(built, (std::vector<ScenePipelineKey>{scene_pipeline_key(4, ShadowQuality3d::soft_low),
                                                  scene_pipeline_key(4, ShadowQuality3d::soft_medium)}));
}

// The first build fails, by an error result or by an exception, and the second succeeds. Neither
// way may leave the compile marked as running, or the later polls would wait for it and not start
// a new one.
TEST(ScenePipelineCompile, a_compile_that_ends_without_a_set_is_over_and_the_next_poll_starts_anew) {
  struct Case {
    const char* name;
    bool throws;  // a panic of the worker instead of an error result
  };
  for (const Case c : {Case{"error result", false}, Case{"panic", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls = 0;
    std::mutex report_mutex;
    std::vector<std::string> reports;
    Renderer3dResources r;
    r.pipeline_variants.report_error = [&](const std::string& text) {
      std::lock_guard lock(report_mutex);
      reports.push_back(text);
    };
    // Copied so that the builder holds its own value and not a reference to the loop variable.
    const bool throws = c.throws;
    r.pipeline_variants.builder = [&calls, throws](const ScenePipelineBuildInput&) -> base::Result<ScenePipelines> {
      // Only the first call fails; later ones return an empty set, which is enough to be cached.
      if (++calls == 1) {
        if (throws) throw std::runtime_error("out of shader memory");
        return base::make_error("Pipeline \"korvaine 3D PBR pipeline\" could not be created");
      }
      return ScenePipelines{};
    };
    // Keeps the expected panic out of the test output. The hook is shared by the process, so the
    // previous one is put back below.
    base::PanicHook previous = base::replace_panic_hook([](const base::PanicReport&) {});
    EXPECT_FALSE(poll_scene_pipeline_compile(r, {}, 2, ShadowQuality3d::soft_low, nullptr));
    // A second call can only come from a poll that saw the first compile end and started another.
    ASSERT_TRUE(poll_until(r, 2, ShadowQuality3d::soft_low, [&] { return calls >= 2; }));
    ASSERT_TRUE(poll_until(r, 2, ShadowQuality3d::soft_low, [&] {
      return r.pipeline_variants.variants.contains(scene_pipeline_key(2, ShadowQuality3d::soft_low));
    }));
    base::set_panic_hook(std::move(previous));
    // The polls after the second build found the set in the cache, so there is no third call.
    EXPECT_EQ(calls, 2);
    std::lock_guard lock(report_mutex);
    // An exception is not passed to report_error, while an error result is passed to it exactly
    // once.
    if (c.throws) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      // The numbers are the requested variant's key: 2 samples, and 4 and 8 shadow samples for
      // soft_low.
      EXPECT_EQ(reports[0],
                "Scene pipelines for 2 samples and shadow samples 4/8 could not be built: "
                "Pipeline \"korvaine 3D PBR pipeline\" could not be created");
    }
  }
}

// The bind group on lavapipe, over a real renderer and upload.
class SceneBindGroup : public testing::RendererSuite {};

// Follows the ambient occlusion view through its two states and checks that the bind group is
// rebuilt for each, because a bind group keeps the view it was made with.
TEST_F(SceneBindGroup, binds_the_neutral_texel_until_the_ssao_pair_exists) {
  Renderer3dResources& r = *renderer_;
  EXPECT_THROW((void)build_scene_bind_group(device(), r), std::logic_error)
      << "no upload installed: the diffuse atlas is missing";
  // EXPECT_THROW checks only the type, so the call is made again to read the message.
  try {
    (void)build_scene_bind_group(device(), r);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "uploaded diffuse atlas");
  }
  const auto atlases = build_material_atlas_set(testing::textured_document());
  auto textures = upload_material_textures(device(), queue(), *atlases, true);
  ASSERT_TRUE(textures) << textures.error();
  r.scene_upload.textures = std::move(*textures);

  EXPECT_EQ(&scene_ambient_occlusion_view(r), &r.ssao_pipelines.neutral.view);
  // Set by hand, so the check below shows that the rebuild is what clears it.
  r.scene_bind_group_stale = true;
  ASSERT_TRUE(rebuild_scene_bind_group(r, device()));
  EXPECT_TRUE(r.scene_bind_group);
  EXPECT_FALSE(r.scene_bind_group_stale);

  // The order matters: the later steps work on frame targets that this call allocates.
  ASSERT_TRUE(allocate_hdr_targets(r, device(), {64, 48}));
  ASSERT_TRUE(ensure_sampleable_opaque_depth(r, device()));
  ASSERT_TRUE(ensure_ssao_targets(r, device()));
  // The second target of the pair is the one the scene reads, in place of the neutral texel.
  EXPECT_EQ(&scene_ambient_occlusion_view(r), &r.frame_targets->ssao->targets[1].view);
  // The existing bind group still names the neutral view, so creating the pair marks it stale and
  // it has to be rebuilt before use.
  EXPECT_TRUE(r.scene_bind_group_stale);
  ASSERT_TRUE(rebuild_scene_bind_group(r, device()));

  // Drops the upload, the bind group and the targets this test created on the fixture's renderer.
  r.scene_upload = {};
  r.scene_bind_group = {};
  release_gpu_targets(r);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
