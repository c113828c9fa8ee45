// Playback of an animated 3D document: Space or the toolbar toggles it, and every frame while it
// plays the clock turns wall-clock time into a time within the clip and asks `korvaine-animation`
// for frame ⌊t × 30⌋ when it is not on screen, with at most one request outstanding. Results of
// the current animation generation replace the displayed scene (with the user's default
// material applied); an error stops playback. GUI thread only; the instants come from the
// caller, so tests drive the clock themselves.
#pragma once

#include <cstdint>
#include <optional>

#include "apps/korvaine/src/app/state/viewer_state.h"

namespace korvaine::app {

inline constexpr double animation_frames_per_second = 30.0;

// The length of the source's clip in seconds (glTF: all of its clips one after another); none
// when the source holds no clip this build can play.
std::optional<double> animation_clip_duration(const document::AnimationSource& source);

// The time within a clip of `duration_s` seconds: t mod D, a negative remainder moved up by
// |D|. None when the duration is zero, negative or not finite (no clip time exists then).
std::optional<double> wrap_animation_time(double t_s, double duration_s);

// ⌊t × 30⌋ for a wrapped time (non-negative); saturates far past any clip.
std::uint64_t animation_frame_index(double t_s);

// With a displayed animated document: inverts `animation_playing` and restarts the clock at
// `now`; otherwise nothing.
void toggle_animation_playback(ViewerState& state, Clock::time_point now);

// One tick while playing: advances `animation_time` by the time since the last tick, wrapped
// into the clip, and sends the request for its frame unless that frame is shown or a request is
// outstanding. A clip without a usable duration stays at time 0 and frame 0: that frame is
// asked for once and playback stops. Playback also stops without a displayed animated
// document. True when the next frame is wanted in 16 ms.
bool advance_animation_clock(ViewerState& state, Clock::time_point now);

// Asks for the displayed animated scene at `time_s`, under the current animation generation;
// marks the request outstanding. False when the document has no animation or no renderer
// scene, or the worker has ended.
bool send_animation_request(ViewerState& state, float time_s, std::uint64_t frame_index);

// Applies the waiting animation results: those of another animation generation are dropped;
// otherwise the outstanding mark clears, and the frame's scene, with the edited default material
// applied, becomes the displayed one and its frame the shown frame, or an error stops playback
// with "Could not render animation: <error>".
void take_animation_results(ViewerState& state);

}  // namespace korvaine::app
