// The animation clock with the instants given by the test and a fake `korvaine-animation`: the
// test holds the other ends of the request and result channels. Clip times, frame indices, one
// request outstanding at a time, stale generations and errors.
#include "apps/korvaine/src/app/animation_clock/animation_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/document/dae/dae_animation.h"
#include "apps/korvaine/src/document/fbx/fbx_animation.h"
#include "apps/korvaine/src/document/gltf/gltf_animation.h"
#include "apps/korvaine/src/document/usd/usd_animation.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct WrapCase {
  double t;
  double duration;
  std::optional<double> wrapped;
};

class WrapAnimationTime : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapAnimationTime, is_the_time_within_the_clip) {
  const WrapCase& c = GetParam();
  const std::optional<double> t = wrap_animation_time(c.t, c.duration);
  ASSERT_EQ(t.has_value(), c.wrapped.has_value());
  if (t) {
    EXPECT_DOUBLE_EQ(*t, *c.wrapped);
  }
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(Table, WrapAnimationTime,
                         ::testing::Values(WrapCase{2.5, 2, 0.5}, WrapCase{-0.5, 2, 1.5}, WrapCase{4, 2, 0.0},
                                           WrapCase{0.25, 2, 0.25},
                                           WrapCase{-1e-17, 2, 0.0},  // rounds up to 2: the start
                                           WrapCase{1, 0, std::nullopt}, WrapCase{1, -2, std::nullopt},
                                           WrapCase{1, nan, std::nullopt}, WrapCase{1, inf, std::nullopt},
                                           WrapCase{nan, 2, std::nullopt}));

// Each importer's source gives its own clip length; a source without its record has none.
TEST(AnimationClipDuration, is_the_length_the_importer_recorded_for_every_kind) {
  auto collada = std::make_shared<document::ColladaAnimationData>();
  collada->duration = 3.0f;
  auto fbx = std::make_shared<document::FbxAnimationData>();
  fbx->total_duration_s = 1.5;
  auto gltf = std::make_shared<document::GltfAnimationSource>();
  gltf->total_duration = 2.0f;
  auto usd = std::make_shared<document::UsdAnimationState>();
  usd->duration_s = 4.0f;
  struct Case {
    const char* name;
    document::AnimationData source;
    std::optional<double> duration;
  };
  const Case cases[] = {
      {"COLLADA", std::shared_ptr<const document::ColladaAnimationData>(collada), 3.0},
      {"FBX", std::shared_ptr<const document::FbxAnimationData>(fbx), 1.5},
      {"glTF", std::shared_ptr<const document::GltfAnimationSource>(gltf), 2.0},
      {"USD", std::shared_ptr<const document::UsdAnimationState>(usd), 4.0},
      {"USD without its record", std::shared_ptr<const document::UsdAnimationState>(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(animation_clip_duration(document::AnimationSource{c.source}), c.duration);
  }
}

TEST(AnimationFrameIndex, is_the_floor_of_thirty_per_second) {
  EXPECT_EQ(animation_frame_index(0.0), 0u);
  EXPECT_EQ(animation_frame_index(0.5), 15u);
  EXPECT_EQ(animation_frame_index(1.9999), 59u);
  EXPECT_EQ(animation_frame_index(1e300), std::uint64_t(9.2e18)) << "saturates, never overflows";
}

class AnimationClock : public test_support::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    auto [request_sender, request_receiver] = base::make_channel<loader::AnimationRequest>();
    auto [result_sender, result_receiver] = base::make_channel<loader::AnimationResult>();
    state->animation.emplace(loader::AnimationChannels{base::Worker{}, std::move(request_sender), std::move(result_receiver)});
    requests.emplace(std::move(request_receiver));
    results.emplace(std::move(result_sender));
  }

  void show_clip(double duration_s) {
    auto source = std::make_shared<document::GltfAnimationSource>();
    source->total_duration = float(duration_s);
    loader::PreparedDocument document;
    document::LoadedModel model;
    model.path = folder.path() / "walk.glb";
    model.scene.emplace();
    model.animation = document::AnimationSource{std::shared_ptr<const document::GltfAnimationSource>(source)};
    document.model = std::make_shared<const document::LoadedModel>(std::move(model));
    document.atlases = gpu_3d_renderer::RendererScene{.has_geometry = true};
    install_document(*state, folder.path() / "walk.glb", std::move(document));
  }

  std::vector<loader::AnimationRequest> sent() {
    std::vector<loader::AnimationRequest> out;
    for (;;) {
      auto r = requests->try_recv();
      if (r.status != base::RecvStatus::value) return out;
      out.push_back(std::move(*r.value));
    }
  }

  std::optional<base::Receiver<loader::AnimationRequest>> requests;
  std::optional<base::Sender<loader::AnimationResult>> results;
  const Clock::time_point t0 = Clock::now();
};

TEST_F(AnimationClock, a_two_second_clip_played_for_two_and_a_half_seconds_shows_half_a_second) {
  show_clip(2);
  toggle_animation_playback(*state, t0);
  ASSERT_TRUE(state->animation_playing);
  EXPECT_TRUE(advance_animation_clock(*state, t0 + 2500ms));
  EXPECT_FLOAT_EQ(state->animation_time, 0.5f);
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].time_s, 0.5f);
  EXPECT_EQ(out[0].frame_index, 15u);
  EXPECT_EQ(out[0].animation_generation, state->animation_generation);
  EXPECT_TRUE(state->pending_animation);
}

TEST_F(AnimationClock, a_negative_time_wraps_into_the_clip) {
  show_clip(2);
  toggle_animation_playback(*state, t0);
  state->animation_time = -0.5f;
  EXPECT_TRUE(advance_animation_clock(*state, t0));
  EXPECT_FLOAT_EQ(state->animation_time, 1.5f);
  ASSERT_EQ(sent().at(0).frame_index, 45u);
}

TEST_F(AnimationClock, no_second_request_while_one_is_outstanding) {
  show_clip(2);
  toggle_animation_playback(*state, t0);
  EXPECT_TRUE(advance_animation_clock(*state, t0 + 100ms));
  EXPECT_TRUE(advance_animation_clock(*state, t0 + 200ms));
  EXPECT_TRUE(advance_animation_clock(*state, t0 + 300ms));
  EXPECT_NEAR(state->animation_time, 0.3f, 1e-5f);
  ASSERT_EQ(sent().size(), 1u);
  // The answer arrives: the next tick asks for the frame now due.
  ASSERT_TRUE(results->send({.animation_generation = state->animation_generation,
                             .frame_index = 3,
                             .frame = loader::AnimatedTransformsApplied{gpu_3d_renderer::RendererScene{.has_geometry = true}}}));
  take_animation_results(*state);
  EXPECT_FALSE(state->pending_animation);
  EXPECT_EQ(state->shown_frame, 3u);
  EXPECT_TRUE(advance_animation_clock(*state, t0 + 310ms));
  const auto next = sent();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].frame_index, 9u);
}

TEST_F(AnimationClock, a_shown_frame_is_not_asked_for_again) {
  show_clip(2);
  toggle_animation_playback(*state, t0);
  state->shown_frame = 3;
  EXPECT_TRUE(advance_animation_clock(*state, t0 + 110ms));  // 0.11 s: frame 3
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(advance_animation_clock(*state, t0 + 140ms));  // 0.14 s: frame 4
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(AnimationClock, a_clip_without_length_shows_its_first_frame_and_stops) {
  for (double duration : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    show_clip(duration);
    toggle_animation_playback(*state, t0);
    state->animation_time = 0.7f;
    EXPECT_FALSE(advance_animation_clock(*state, t0 + 1s)) << duration;
    EXPECT_FALSE(state->animation_playing) << duration;
    EXPECT_EQ(state->animation_time, 0.0f) << duration;
    const auto out = sent();
    ASSERT_EQ(out.size(), 1u) << duration;
    EXPECT_EQ(out[0].frame_index, 0u);
    EXPECT_EQ(out[0].time_s, 0.0f);
  }
}

TEST_F(AnimationClock, a_stale_generation_is_dropped) {
  show_clip(2);
  toggle_animation_playback(*state, t0);
  advance_animation_clock(*state, t0 + 100ms);
  const auto before = state->atlases->transforms;
  ASSERT_TRUE(results->send({.animation_generation = state->animation_generation + 1,
                             .frame_index = 3,
                             .frame = loader::AnimatedSceneRebuilt{gpu_3d_renderer::RendererScene{.radius = 7}}}));
  take_animation_results(*state);
  EXPECT_TRUE(state->pending_animation);
  EXPECT_NE(state->shown_frame, 3u);
  EXPECT_FLOAT_EQ(state->atlases->radius, 0.0f);
}

TEST_F(AnimationClock, an_error_stops_playback_with_its_text) {
  show_clip(2);
  toggle_animation_playback(*state, t0);
  advance_animation_clock(*state, t0 + 100ms);
  ASSERT_TRUE(results->send({.animation_generation = state->animation_generation,
                             .frame_index = 3,
                             .frame = std::string("joint 4 has no inverse bind matrix")}));
  take_animation_results(*state);
  EXPECT_FALSE(state->animation_playing);
  EXPECT_FALSE(state->pending_animation);
  EXPECT_EQ(state->error_text, "Could not render animation: joint 4 has no inverse bind matrix");
  EXPECT_FALSE(advance_animation_clock(*state, t0 + 200ms));
}

TEST_F(AnimationClock, a_frame_replaces_the_displayed_scene) {
  show_clip(2);
  toggle_animation_playback(*state, t0);
  advance_animation_clock(*state, t0 + 100ms);
  ASSERT_TRUE(results->send({.animation_generation = state->animation_generation,
                             .frame_index = 3,
                             .frame = loader::AnimatedVerticesApplied{gpu_3d_renderer::RendererScene{.radius = 7}}}));
  take_animation_results(*state);
  EXPECT_FLOAT_EQ(state->atlases->radius, 7.0f);
  EXPECT_EQ(state->shown_frame, 3u);
}

}  // namespace
}  // namespace korvaine::app
