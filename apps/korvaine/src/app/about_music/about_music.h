// The About box music: started by the About command before the window opens, played in an
// endless loop at volume 0.35, and faded out linearly over 0.75 s once the About window is no
// longer open, then stopped and dropped. Audio failures never keep the About window from
// opening; they become the application's error text. GUI thread only; the player's controls
// are shared with the audio thread under their lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/desktop/audio.h"

namespace korvaine::app::about_music {

using Clock = std::chrono::steady_clock;

inline constexpr float music_volume = 0.35f;
inline constexpr std::chrono::milliseconds fade_duration{750};

// The embedded track: Korvaine's own loop, two channels at 48 kHz, Ogg Vorbis.
std::span<const std::uint8_t> about_music_track();

struct AboutMusic {
  std::unique_ptr<desktop::AudioPlayer> player;
  std::optional<Clock::time_point> fade_start;
  // The track played; a test may put other bytes here.
  std::span<const std::uint8_t> track = about_music_track();
};

// Sets the player's volume under the controls' lock.
void set_music_volume(desktop::PlayerControls& controls, float volume);

// Opens the default output, decodes the track and plays it looped at 0.35, replacing a player
// that still fades; the fade ends. Failures set `error_text` to "Could not open the default
// audio output: <SDL error>" or "Could not decode About dialog music: <decoder error>" and leave
// no player.
void start_about_music(AboutMusic& music, std::optional<std::string>& error_text);

// One frame: with a player, no fade and About not open, the fade starts now; while it runs the
// volume is (1 − elapsed / 0.75 s) × 0.35 until the player is stopped and dropped at 0.75 s.
// True while a fade runs (the caller repaints in 16 ms).
bool update_music_fade(AboutMusic& music, bool about_open, Clock::time_point now);

}  // namespace korvaine::app::about_music
