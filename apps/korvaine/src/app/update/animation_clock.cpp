/*
 * Turns elapsed time into frame requests: the toggle sets the start point, and each tick adds the
 * time since the last one and moves that point on.
 */
#include "apps/korvaine/src/app/update/animation_clock.h"

#include <cmath>

#include "apps/korvaine/src/app/navigation/worker_results.h"

namespace korvaine::app {

namespace {

bool shows_animation(const ViewerState& state) { return state.model && state.model->animation; }

}  // namespace

void toggle_animation_playback(ViewerState& state, Clock::time_point now) {
  if (!shows_animation(state)) return;
  state.animation_playing = !state.animation_playing;
  state.animation_clock_start = now;
}

bool advance_animation_clock(ViewerState& state, Clock::time_point now) {
  if (!state.animation_playing) return false;
  const std::chrono::duration<double> dt = now - state.animation_clock_start;
  state.animation_clock_start = now;
  if (!shows_animation(state)) {
    state.animation_playing = false;
    return false;
  }
  // A time before the last tick counts as zero, so playback never runs backwards.
  state.animation_time = float(double(state.animation_time) + std::max(dt.count(), 0.0));
  if (!state.atlases) return false;
  // At 1.02 s this is floor(30.6), frame 30. Frames passed while a request is pending are skipped,
  // not queued.
  const auto frame = std::uint64_t(std::floor(double(state.animation_time) * 30.0));
  if (state.shown_frame != frame && !state.pending_animation) {
    send_animation_request(state, state.animation_time, frame);
  }
  return true;
}

}  // namespace korvaine::app
