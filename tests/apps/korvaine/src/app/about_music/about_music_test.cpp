// The About music on SDL's dummy audio driver: the embedded loop decodes as two channels at
// 48 kHz, plays at 0.35, fades linearly over 0.75 s on an injected clock and is then dropped;
// an unknown audio driver and a corrupt track give their error texts and About still opens.
#include "apps/korvaine/src/app/about_music/about_music.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "apps/korvaine/src/app/update/requests.h"
#include "apps/korvaine/src/app/windows/windows.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"

namespace korvaine::app::about_music {
namespace {

using namespace std::chrono_literals;

float volume_of(AboutMusic& music) {
  desktop::PlayerControls& controls = music.player->controls();
  std::lock_guard lock(controls.mutex);
  return controls.volume;
}

// Sets SDL's audio driver for one test and puts the dummy driver back after it.
struct AudioDriver {
  explicit AudioDriver(const char* name) { ::setenv("SDL_AUDIODRIVER", name, 1); }
  ~AudioDriver() { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
};

TEST(AboutMusicTrack, is_a_two_channel_48_khz_loop) {
  auto audio = desktop::decode_ogg_vorbis(about_music_track());
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->channels, 2);
  EXPECT_EQ(audio->sample_rate, 48000);
  EXPECT_EQ(audio->samples.size(), 2u * 240000);  // five seconds
  float peak = 0;
  for (float s : audio->samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.3f);
  EXPECT_LE(peak, 1.0f);
}

TEST(AboutMusicTrack, damaged_copies_give_errors_not_crashes) {
  const std::span<const std::uint8_t> track = about_music_track();
  // The headers and the first audio page (its end at byte 8325): every truncation and the
  // corruptions of the sweep.
  const std::vector<std::uint8_t> start(track.begin(), track.begin() + 8400);
  int decoded = 0;
  test_support::for_each_hostile_variant(start, [&](const test_support::HostileVariant& v) {
    test_support::expect_refused_or_valid(desktop::decode_ogg_vorbis(v.bytes), v.label, [&](const auto& audio) {
      ++decoded;
      EXPECT_LT(audio.samples.size(), 2u * 240000) << v.label;
      EXPECT_EQ(audio.samples.size() % 2, 0u) << v.label;
    });
  });
  EXPECT_GT(decoded, 0) << "no prefix long enough to hold samples";
  EXPECT_EQ(desktop::decode_ogg_vorbis(std::vector<std::uint8_t>(512, 0x5A)).error(),
            "the data is not an Ogg Vorbis stream");
}

TEST(AboutMusic, plays_at_0_35_and_fades_out_over_0_75_seconds) {
  AboutMusic music;
  std::optional<std::string> error;
  start_about_music(music, error);
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(music.player);
  EXPECT_FLOAT_EQ(volume_of(music), 0.35f);
  const Clock::time_point t0 = Clock::now();
  // While About is open nothing fades.
  EXPECT_FALSE(update_music_fade(music, true, t0));
  EXPECT_FALSE(music.fade_start);
  // Closed: the fade starts at this frame's instant.
  EXPECT_TRUE(update_music_fade(music, false, t0));
  EXPECT_EQ(music.fade_start, t0);
  EXPECT_FLOAT_EQ(volume_of(music), 0.35f);
  EXPECT_TRUE(update_music_fade(music, false, t0 + 375ms));
  EXPECT_FLOAT_EQ(volume_of(music), 0.175f);
  EXPECT_TRUE(update_music_fade(music, true, t0 + 600ms)) << "a fade, once begun, runs on";
  EXPECT_NEAR(volume_of(music), 0.07f, 1e-6f);
  EXPECT_FALSE(update_music_fade(music, false, t0 + 750ms));
  EXPECT_FALSE(music.player);
  EXPECT_FALSE(music.fade_start);
}

TEST(AboutMusic, the_dummy_output_consumes_the_loop) {
  AboutMusic music;
  std::optional<std::string> error;
  start_about_music(music, error);
  ASSERT_TRUE(music.player) << error.value_or("");
  const auto deadline = Clock::now() + 5s;
  while (music.player->frames_played() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(music.player->frames_played(), 0u);
}

TEST(AboutMusic, starting_again_replaces_a_fading_player) {
  AboutMusic music;
  std::optional<std::string> error;
  start_about_music(music, error);
  ASSERT_TRUE(music.player);
  update_music_fade(music, false, Clock::now());
  ASSERT_TRUE(music.fade_start);
  start_about_music(music, error);
  ASSERT_TRUE(music.player);
  EXPECT_FALSE(music.fade_start);
  EXPECT_FLOAT_EQ(volume_of(music), 0.35f);
}

TEST(AboutMusic, an_unknown_audio_driver_gives_the_output_error) {
  AudioDriver driver("korvaine-no-such-driver");
  AboutMusic music;
  std::optional<std::string> error;
  start_about_music(music, error);
  EXPECT_FALSE(music.player);
  ASSERT_TRUE(error);
  const std::string start = "Could not open the default audio output: ";
  EXPECT_EQ(error->substr(0, start.size()), start);
  EXPECT_GT(error->size(), start.size());
}

TEST(AboutMusic, a_corrupt_track_gives_the_decode_error) {
  const std::vector<std::uint8_t> corrupt(4096, 0x5A);
  AboutMusic music;
  music.track = corrupt;
  std::optional<std::string> error;
  start_about_music(music, error);
  EXPECT_FALSE(music.player);
  EXPECT_EQ(error, "Could not decode About dialog music: the data is not an Ogg Vorbis stream");
}

class AboutCommand : public test_support::StateFixture {
 protected:
  // Sends the menu's About command through the window hooks; the host holds the music.
  std::shared_ptr<windows::WindowsHost> open_about(WindowState& window) {
    auto host = std::make_shared<windows::WindowsHost>();
    UpdateHooks hooks;
    windows::install_window_hooks(hooks, host);
    shell::Context context;
    UpdateContext u{*state, window, context, hooks, Clock::now()};
    handle_requests({instance::MenuRequest{instance::MenuCommand::about}}, u);
    return host;
  }
};

TEST_F(AboutCommand, opens_about_even_without_an_audio_output) {
  AudioDriver driver("korvaine-no-such-driver");
  WindowState window;
  auto host = open_about(window);
  EXPECT_TRUE(window.open_window.is(OpenWindow::Kind::about));
  ASSERT_TRUE(state->error_text);
  EXPECT_EQ(state->error_text->rfind("Could not open the default audio output: ", 0), 0u);
  EXPECT_FALSE(host->music.player);
}

TEST_F(AboutCommand, starts_the_music_at_0_35) {
  WindowState window;
  auto host = open_about(window);
  EXPECT_TRUE(window.open_window.is(OpenWindow::Kind::about));
  ASSERT_TRUE(host->music.player) << state->error_text.value_or("");
  EXPECT_FLOAT_EQ(volume_of(host->music), 0.35f);
  EXPECT_FALSE(state->error_text);
}

}  // namespace
}  // namespace korvaine::app::about_music
