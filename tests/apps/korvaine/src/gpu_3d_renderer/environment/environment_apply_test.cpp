// The per-frame environment step on lavapipe, with small generated panoramas in place of the
// built-in files and a count of the built-in decodes.
#include "apps/korvaine/src/gpu_3d_renderer/environment/environment_apply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apps/korvaine/src/gpu_3d_renderer/environment/builtin_panoramas.h"
#include "formats/ultrahdr/ultrahdr_writer.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"
#include "tests/support/ultrahdr_fixtures.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One small Ultra HDR panorama per built-in index, the sun somewhere else in each.
const std::array<Bytes, 5>& panorama_files() {
  // Built once by a lambda that runs at the first call, then shared by later tests, so the five
  // encodes happen a single time per run. For i = 3 the scene call gets 8 + 30 = 38, 6 + 3 = 9 and
  // 40 + 60 = 100.
  static const std::array<Bytes, 5> files = [] {
    std::array<Bytes, 5> out;
    for (std::uint32_t i = 0; i < 5; ++i) {
      const auto scene = test_support::sky_with_sun(64, 32, 8 + 10 * i, 6 + i, 2, 40.0f + 20 * i);
      auto file = ultrahdr::encode_ultrahdr_jpeg(scene.sdr_rgb, scene.hdr_rgba, 64, 32, {});
      EXPECT_TRUE(file) << file.error();
      // A failed encode is a non-fatal failure that leaves the entry empty, so the remaining
      // indices are still built.
      if (file) out[i] = std::move(*file);
    }
    return out;
  }();
  return files;
}

// Built straight from the float pixels and not through a JPEG, so a custom environment never adds
// to the count of built-in decodes.
environment::PreparedEnvironment custom_environment() {
  const auto scene = test_support::sky_with_sun(64, 32, 40, 10, 2, 100.0f);
  return environment::estimate_environment_lights(
      environment::DecodedPanorama{64, 32, std::vector<float>(scene.hdr_rgba)});
}

// Each test gets fresh EnvironmentResources whose hooks replace the built-in files. The hook for
// the bytes captures this, so env_ must not outlive the fixture.
class EnvironmentApply : public testing::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    // Both target sizes keep the 2:1 shape of the 64 × 32 panoramas.
    env_.hooks.specular_size = {32, 16, 1};
    env_.hooks.diffuse_size = {8, 4, 1};
    // With path tracing reported as unavailable, the convolution leaves no image behind, and
    // path_tracing_environment_image has to make one on demand.
    env_.hooks.path_tracing_available = [] { return false; };
    env_.hooks.builtin_bytes = [this](std::uint32_t i) -> std::span<const std::uint8_t> {
      // The index is compared at call time, so a test can set corrupt_index_ after SetUp. The
      // returned span points into the fixture or the static files, both of which outlast the call.
      return i == corrupt_index_ ? std::span<const std::uint8_t>(corrupt_)
                                 : std::span<const std::uint8_t>(panorama_files()[i]);
    };
  }
  void TearDown() override {
    // The order matters: the device is polled first, then the GPU resources in env_ are released,
    // and only then does the base fixture tear down what they were created with.
    device().poll(true);
    env_ = {};
    LavapipeTest::TearDown();
  }

  // Runs one frame's step and returns whether it changed anything. A null selection stands for a
  // frame without a custom file loader.
  bool apply(LightingScene3d scene, const environment::HdrSelection* selection = nullptr) {
    return apply_environment_selection(env_, scene, selection, device(), queue());
  }

  // Waits (bounded) until the loader has answered the current request.
  static void wait_for_loader(const environment::HdrSelection& selection) {
    // At most 2000 sleeps of 5 ms, about 10 seconds, before the assertion below reports a loader
    // that never answered.
    for (int i = 0; i < 2000 && environment::hdr_loading(selection); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on after
    // it.
    ASSERT_FALSE(environment::hdr_loading(selection));
  }

  // The import hook ignores its path, so the name given to request_custom_hdr need not exist on
  // disk. The lambda captures nothing and therefore shares no fixture state with the loader.
  static environment::HdrSelection loader_of_custom_files() {
    return environment::spawn_hdr_loader(
        {.import = [](const std::filesystem::path&) -> base::Result<environment::PreparedEnvironment> {
          return custom_environment();
        }});
  }

  EnvironmentResources env_;
  // 99 lies outside the indices 0 to 4, so no file is corrupt until a test picks one.
  std::uint32_t corrupt_index_ = 99;
  Bytes corrupt_{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
};

TEST_F(EnvironmentApply, the_first_frame_of_an_hdr_scene_selects_its_panorama_and_later_frames_change_nothing) {
  // golden_bay maps to panorama 3. One decode must serve both the lighting slot and the
  // background, which is why the count is 1 and not 2.
  EXPECT_TRUE(apply(LightingScene3d::golden_bay));
  EXPECT_EQ(env_.current_panorama, 3u);
  EXPECT_TRUE(env_.lighting_ready);
  EXPECT_TRUE(env_.lighting_slots[3].has_value());
  EXPECT_EQ(env_.builtin_decodes, 1u);
  ASSERT_EQ(env_.background_cache.size(), 1u);
  EXPECT_EQ(env_.background_cache.back().panorama, 3u);
  for (int frame = 0; frame < 3; ++frame) EXPECT_FALSE(apply(LightingScene3d::golden_bay));
  // Scenes without a panorama change nothing either.
  EXPECT_FALSE(apply(LightingScene3d::studio_softbox));
  EXPECT_EQ(env_.builtin_decodes, 1u);
}

// Lighting comes back from its slot and the background from the cache, so the third switch leaves
// the count at 2. Comparing the texture objects shows that the old textures are reused and not
// rebuilt with equal content.
TEST_F(EnvironmentApply, switching_back_to_a_panorama_seen_before_decodes_nothing) {
  EXPECT_TRUE(apply(LightingScene3d::golden_bay));
  const auto golden_specular = env_.specular_texture.object();
  const auto golden_background = env_.background_texture.object();
  EXPECT_TRUE(apply(LightingScene3d::flower_road));
  EXPECT_EQ(env_.current_panorama, 2u);
  EXPECT_NE(env_.specular_texture.object(), golden_specular);
  EXPECT_EQ(env_.builtin_decodes, 2u);
  EXPECT_TRUE(apply(LightingScene3d::golden_bay));
  EXPECT_EQ(env_.builtin_decodes, 2u);
  EXPECT_EQ(env_.specular_texture.object(), golden_specular);
  EXPECT_EQ(env_.background_texture.object(), golden_background);
  // The hit moved to the back of the queue.
  ASSERT_EQ(env_.background_cache.size(), 2u);
  // The cache runs from least to most recently used: [3], then [3, 2], then [2, 3] after the hit.
  EXPECT_EQ(env_.background_cache.back().panorama, 3u);
}

TEST_F(EnvironmentApply, a_background_that_left_the_cache_is_decoded_again_on_its_own) {
  EXPECT_TRUE(apply(LightingScene3d::golden_bay));
  EXPECT_TRUE(apply(LightingScene3d::flower_road));
  // Only the backgrounds go; the lighting slots of both panoramas stay filled. Decode number 3 is
  // therefore for the background alone, and the cache afterwards holds just the panorama that was
  // switched to.
  env_.background_cache.clear();
  EXPECT_TRUE(apply(LightingScene3d::golden_bay));
  EXPECT_EQ(env_.builtin_decodes, 3u);
  EXPECT_TRUE(env_.background_full_resolution);
  ASSERT_EQ(env_.background_cache.size(), 1u);
  EXPECT_EQ(env_.background_cache.back().panorama, 3u);
}

TEST_F(EnvironmentApply, the_cache_keeps_at_most_192_mib_dropping_the_least_recently_used) {
  // Entries of fake sizes: only the byte counts matter to the eviction.
  const std::uint64_t background = 89'478'488;
  // Must be set first, because a background below full resolution is not cached at all.
  env_.background_full_resolution = true;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Two entries take 178,956,976 bytes and fit in 192 MiB (201,326,592). The third brings the
    // sum to 268,435,464, so entry 0, the oldest, is dropped and 1 and 2 remain.
    env_.background_bytes = background;
    cache_current_background(env_, i);
  }
  ASSERT_EQ(env_.background_cache.size(), 2u);
  EXPECT_EQ(env_.background_cache.front().panorama, 1u);
  EXPECT_EQ(env_.background_cache.back().panorama, 2u);
  // Larger than the whole cache, or not full resolution: not recorded.
  env_.background_bytes = background_cache_limit_bytes + 1;
  // One byte over the limit. The entry is refused up front and does not push the other two out
  // first.
  cache_current_background(env_, 4);
  // A size of 1 byte would fit, so only the resolution flag can be what rejects this entry.
  env_.background_bytes = 1;
  env_.background_full_resolution = false;
  cache_current_background(env_, 4);
  EXPECT_EQ(env_.background_cache.size(), 2u);
}

TEST_F(EnvironmentApply, a_custom_file_takes_over_in_one_frame_and_empties_the_background_cache) {
  const environment::HdrSelection selection = loader_of_custom_files();
  EXPECT_TRUE(apply(LightingScene3d::blue_photo_studio, &selection));
  EXPECT_EQ(env_.current_panorama, 0u);
  ASSERT_EQ(env_.background_cache.size(), 1u);
  // The request is answered asynchronously; without the wait the next apply could still find it
  // loading.
  environment::request_custom_hdr(selection, "sky.exr");
  wait_for_loader(selection);
  const auto generation = environment::hdr_selection_generation(selection);
  ASSERT_TRUE(generation);
  EXPECT_TRUE(apply(LightingScene3d::blue_photo_studio, &selection));
  EXPECT_TRUE(env_.custom_applied);
  // The applied generation is remembered, which lets the following frame see that this file is
  // already in place and return false.
  EXPECT_EQ(env_.applied_generation, *generation);
  EXPECT_FALSE(env_.current_panorama);
  EXPECT_TRUE(env_.background_cache.empty());
  EXPECT_FALSE(apply(LightingScene3d::blue_photo_studio, &selection));
  // Back on the built-in panorama once the file is cleared: its lighting slot survived.
  environment::clear_custom_hdr(selection);
  // Read before the switch back, so the check below measures that one step: the lighting slot of
  // panorama 0 is reused, while its background was emptied from the cache and must be decoded
  // again.
  const std::uint64_t decodes = env_.builtin_decodes;
  EXPECT_TRUE(apply(LightingScene3d::blue_photo_studio, &selection));
  EXPECT_EQ(env_.current_panorama, 0u);
  EXPECT_FALSE(env_.custom_applied);
  EXPECT_EQ(env_.builtin_decodes, decodes + 1);  // the background only
}

TEST_F(EnvironmentApply, a_result_of_another_generation_is_dropped_and_the_gpu_state_stays) {
  const environment::HdrSelection selection = loader_of_custom_files();
  EXPECT_TRUE(apply(LightingScene3d::golden_bay, &selection));
  const auto specular = env_.specular_texture.object();
  const auto background = env_.background_texture.object();
  const std::size_t cached = env_.background_cache.size();
  // The result carries generation 1 while the call below asks for 2, as when a newer request
  // overtakes an older one. It must be refused before any texture, cache entry or index is
  // touched.
  environment::LoadedEnvironment stale{.generation = 1, .environment = custom_environment()};
  EXPECT_FALSE(apply_loaded_environment(env_, selection, 2, std::move(stale), device(), queue()));
  EXPECT_EQ(env_.specular_texture.object(), specular);
  EXPECT_EQ(env_.background_texture.object(), background);
  EXPECT_EQ(env_.background_cache.size(), cached);
  EXPECT_FALSE(env_.custom_applied);
  EXPECT_EQ(env_.current_panorama, 3u);
}

TEST_F(EnvironmentApply, a_cleared_custom_file_stays_lit_until_an_hdr_scene_is_chosen) {
  const environment::HdrSelection selection = loader_of_custom_files();
  environment::request_custom_hdr(selection, "sky.exr");
  wait_for_loader(selection);
  EXPECT_TRUE(apply(LightingScene3d::blue_photo_studio, &selection));
  const auto custom_specular = env_.specular_texture.object();
  environment::clear_custom_hdr(selection);
  // light_tent has no panorama to switch to, so clearing the file alone changes nothing and the
  // custom textures stay bound. The second frame checks that this state is stable.
  EXPECT_FALSE(apply(LightingScene3d::light_tent, &selection));
  EXPECT_FALSE(apply(LightingScene3d::light_tent, &selection));
  EXPECT_EQ(env_.specular_texture.object(), custom_specular);
  // flower_road has panorama 2, and this switch is what finally replaces the custom lighting.
  EXPECT_TRUE(apply(LightingScene3d::flower_road, &selection));
  EXPECT_NE(env_.specular_texture.object(), custom_specular);
  EXPECT_EQ(env_.current_panorama, 2u);
}

TEST_F(EnvironmentApply, corrupt_built_in_bytes_give_a_grey_panorama_a_message_and_a_path_tracing_image) {
  corrupt_index_ = 3;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(apply(LightingScene3d::golden_bay));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // decoder's own reason follows the prefix and is left open.
  EXPECT_EQ(errors.rfind("could not decode bundled GoldenBay Ultra HDR environment: ", 0), 0u) << errors;
  EXPECT_EQ(errors.back(), '\n');
  EXPECT_TRUE(env_.lighting_ready);
  EXPECT_TRUE(env_.specular_view);
  // The path tracer was unavailable at the convolution, so the image is made on demand; the
  // file fails again and the grey panorama stands in.
  ::testing::internal::CaptureStderr();
  const auto image = path_tracing_environment_image(env_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);
  // Pixels are stored divided by env_.scale, so the product gives back the grey radiance of 0.5.
  EXPECT_NEAR(image->pixels[0] * env_.scale, 0.5f, 1e-6f);
}

TEST_F(EnvironmentApply, the_path_tracing_image_follows_the_current_panorama) {
  // Before the first apply no panorama is current, so there is nothing to make an image from.
  EXPECT_FALSE(path_tracing_environment_image(env_));
  EXPECT_TRUE(apply(LightingScene3d::golden_bay));
  const auto golden = path_tracing_environment_image(env_);
  ASSERT_TRUE(golden);
  EXPECT_EQ(golden->width, 64u);
  EXPECT_EQ(env_.path_tracing_image_index, 3u);
  EXPECT_EQ(path_tracing_environment_image(env_), golden);  // kept while current
  // Panorama 1 becomes current, so the image kept for index 3 no longer matches and a new one is
  // made.
  EXPECT_TRUE(apply(LightingScene3d::christmas_photo_studio));
  const auto christmas = path_tracing_environment_image(env_);
  ASSERT_TRUE(christmas);
  EXPECT_NE(christmas, golden);
  EXPECT_EQ(env_.path_tracing_image_index, 1u);
}

TEST(FlatBackground, every_lighting_scene_has_its_colour) {
  using C = std::array<std::uint8_t, 3>;
  // Rows follow the numeric order of LightingScene3d, since the loop casts the index to the enum.
  // Reordering the enum needs the rows moved along; adding a scene needs both the array size and
  // the loop bound raised.
  const std::array<C, 11> expected{{{24, 26, 29}, {40, 42, 46}, {6, 7, 9}, {18, 20, 27}, {8, 9, 13},
                                    {24, 29, 39}, {36, 35, 32}, {29, 35, 42}, {15, 21, 34},
                                    {30, 29, 26}, {24, 26, 29}}};
  for (std::uint8_t i = 0; i < 11; ++i) {
    EXPECT_EQ(flat_background_color(LightingScene3d(i)), expected[i]) << int(i);
  }
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
