#include "apps/korvaine/src/app/about_music/about_music.h"

namespace korvaine::app::about_music {

void set_music_volume(desktop::PlayerControls& controls, float volume) { desktop::set_volume(controls, volume); }

void start_about_music(AboutMusic& music, std::optional<std::string>& error_text) {
  // The previous player closes its device before the next one opens the output.
  music.player.reset();
  music.fade_start.reset();
  auto player = desktop::AudioPlayer::open_default_output();
  if (!player) {
    error_text = "Could not open the default audio output: " + player.error();
    return;
  }
  set_music_volume((*player)->controls(), music_volume);
  if (auto playing = (*player)->play_looped(music.track); !playing) {
    error_text = "Could not decode About dialog music: " + playing.error();
    return;
  }
  music.player = std::move(*player);
}

bool update_music_fade(AboutMusic& music, bool about_open, Clock::time_point now) {
  if (!about_open && music.player && !music.fade_start) music.fade_start = now;
  if (!music.fade_start) return false;
  const double p = std::chrono::duration<double>(now - *music.fade_start).count() /
                   std::chrono::duration<double>(fade_duration).count();
  if (p >= 1.0 || !music.player) {
    if (music.player) music.player->stop();
    music.player.reset();
    music.fade_start.reset();
    return false;
  }
  set_music_volume(music.player->controls(), float((1.0 - std::max(p, 0.0)) * music_volume));
  return true;
}

}  // namespace korvaine::app::about_music
