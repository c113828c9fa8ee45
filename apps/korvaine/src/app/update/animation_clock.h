// Playback of an animated 3D document: Space toggles it, and every frame while it plays the
// clock turns wall-clock time into animation frames at 30 per second and asks
// `korvaine-animation` for the frame not yet on screen (one request outstanding at a time).
// The importers' evaluators wrap the time into their clip. GUI thread only.
#pragma once

#include "apps/korvaine/src/app/state/viewer_state.h"

namespace korvaine::app {

// With a displayed animated document: inverts `animation_playing` and restarts the clock at
// `now`; otherwise nothing.
void toggle_animation_playback(ViewerState& state, Clock::time_point now);

// One tick while playing: advances `animation_time` by the time since the last tick, and sends
// the request for frame ⌊t × 30⌋ unless it is shown or a request is outstanding. Playback stops
// without a displayed animated document. True when the next frame is wanted in 16 ms.
bool advance_animation_clock(ViewerState& state, Clock::time_point now);

}  // namespace korvaine::app
