#include "apps/korvaine/src/app/animation_clock/animation_clock.h"

#include <cmath>
#include <limits>

#include "apps/korvaine/src/document/dae/dae_animation.h"
#include "apps/korvaine/src/document/fbx/fbx_animation.h"
#include "apps/korvaine/src/document/gltf/gltf_animation.h"
#include "apps/korvaine/src/document/usd/usd_animation.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"

namespace korvaine::app {

namespace {

bool shows_animation(const ViewerState& state) { return state.model && state.model->animation; }

}  // namespace

std::optional<double> animation_clip_duration(const document::AnimationSource& source) {
  switch (source.kind()) {
    case document::AnimationKind::Collada:
      if (const auto& dae = std::get<0>(source.source)) return dae->duration;
      return std::nullopt;
    case document::AnimationKind::Fbx:
      if (const auto& fbx = std::get<1>(source.source)) return fbx->total_duration_s;
      return std::nullopt;
    case document::AnimationKind::Gltf:
      if (const auto& gltf = std::get<2>(source.source)) return gltf->total_duration;
      return std::nullopt;
    case document::AnimationKind::Usd:
      if (const auto& usd = std::get<3>(source.source)) return usd->duration_s;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> wrap_animation_time(double t_s, double duration_s) {
  if (!(duration_s > 0.0) || !std::isfinite(duration_s) || !std::isfinite(t_s)) return std::nullopt;
  double t = std::fmod(t_s, duration_s);
  if (t < 0.0) t += std::abs(duration_s);
  // A remainder just below 0 can round up to the duration itself: that is the clip's start.
  if (t >= duration_s) t = 0.0;
  return t;
}

std::uint64_t animation_frame_index(double t_s) {
  const double frame = std::floor(t_s * animation_frames_per_second);
  if (!(frame > 0.0)) return 0;
  constexpr double limit = 9.2e18;  // below 2^63: the conversion stays defined
  return frame >= limit ? std::uint64_t(limit) : std::uint64_t(frame);
}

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
  const std::optional<double> duration = animation_clip_duration(*state.model->animation);
  const std::optional<double> t =
      duration ? wrap_animation_time(double(state.animation_time) + dt.count(), *duration) : std::nullopt;
  if (!t) {
    // No clip time: the clip's first frame is shown once and playback stops.
    state.animation_time = 0.0f;
    state.animation_playing = false;
    if (state.atlases && state.shown_frame != 0u && !state.pending_animation) send_animation_request(state, 0.0f, 0);
    return false;
  }
  state.animation_time = float(*t);
  if (!state.atlases) return false;
  const std::uint64_t frame = animation_frame_index(*t);
  if (state.shown_frame != frame && !state.pending_animation) send_animation_request(state, state.animation_time, frame);
  return true;
}

bool send_animation_request(ViewerState& state, float time_s, std::uint64_t frame_index) {
  if (!state.model || !state.model->animation || !state.atlases || !state.animation) return false;
  loader::AnimationRequest request{
      .source = *state.model->animation,
      .scene = *state.atlases,
      .has_geometry = state.atlases->has_geometry,
      .has_textures = state.atlases->has_textures,
      .time_s = time_s,
      .frame_index = frame_index,
      .animation_generation = state.animation_generation,
  };
  if (!state.animation->requests.send(std::move(request))) return false;
  state.pending_animation = true;
  return true;
}

void take_animation_results(ViewerState& state) {
  if (!state.animation) return;
  for (;;) {
    base::Received<loader::AnimationResult> received = state.animation->results.try_recv();
    if (received.status != base::RecvStatus::value) return;
    loader::AnimationResult& result = *received.value;
    if (result.animation_generation != state.animation_generation) continue;
    state.pending_animation = false;
    if (auto* error = std::get_if<std::string>(&result.frame)) {
      state.animation_playing = false;
      state.error_text = "Could not render animation: " + *error;
      continue;
    }
    std::visit(
        [&](auto& frame) {
          if constexpr (requires { frame.scene; }) {
            gpu_3d_renderer::refresh_edited_materials(frame.scene, state.preferences.default_material_3d);
            state.atlases = std::move(frame.scene);
          }
        },
        result.frame);
    state.shown_frame = result.frame_index;
  }
}

}  // namespace korvaine::app
