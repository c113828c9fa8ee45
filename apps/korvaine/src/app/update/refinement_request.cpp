/*
 * Decides whether the displayed drawing needs finer geometry or new effect images and sends the
 * request for them. request_refinement gathers the scales from the viewer state, decide_refinement
 * turns them into a decision and a key, and the key is stored once the request has gone out. On
 * later frames that stored key, counted only while a refinement is pending, holds back an
 * identical request.
 */
#include "apps/korvaine/src/app/update/refinement_request.h"

#include <algorithm>
#include <bit>

#include "apps/korvaine/src/app/navigation/worker_results.h"
#include "apps/korvaine/src/view_2d/geometry_build.h"
#include "apps/korvaine/src/view_2d/view_preparation.h"

namespace korvaine::app {

RefinementDecision decide_refinement(const RefinementInputs& in) {
  constexpr float smallest_normal = 1.17549435e-38f;
  // Zero, negative and NaN scales all fail this comparison and become the smallest normal float,
  // so the rounding below gets a positive number.
  const float s = in.view_scale >= smallest_normal ? in.view_scale : smallest_normal;
  RefinementDecision d;
  d.upper = view_2d::quantise_detail_scale(s);
  d.lower = view_2d::effect_scale_for(s);
  d.effects_needed = in.effects_present && (!in.recorded_effect_scale || *in.recorded_effect_scale < d.lower);
  // A drawing prepared for a view still needs finer geometry once the view is zoomed past the
  // detail it was prepared at; without a recorded detail it needs none.
  const std::optional<float>& p = in.prepared_detail;
  if (in.view_prepared && !p) {
    d.geometry_needed = false;
    d.detail_scale = d.upper;
  } else if (p) {
    d.geometry_needed = *p < d.upper;
    // The factor lifts P just over its own step, so rounding up reaches the next one and detail
    // grows by at most one step per request: P = 1 with U = 1.953125 gives D = 1.25.
    d.detail_scale = std::min(d.upper, view_2d::quantise_detail_scale(*p * 1.001f));
  } else {
    d.geometry_needed = true;
    d.detail_scale = d.upper;
  }
  const std::uint32_t lb = std::bit_cast<std::uint32_t>(d.lower);
  const std::uint32_t ub = std::bit_cast<std::uint32_t>(d.upper);
  // Unsigned arithmetic wraps without error. The key is built from the rounded scales, so small
  // zoom changes within the same steps leave it unchanged.
  d.key = lb - ub + 32u * ub;
  // With no outstanding key the comparison is true, so need alone decides.
  d.send = (d.geometry_needed || d.effects_needed) && in.outstanding_key != d.key;
  return d;
}

bool request_refinement(ViewerState& state, const geometry::ViewRect& view, const loader::SharedGuiContext& gui) {
  if (state.view_change_time) return false;
  const loader::SharedModel& drawing = state.shown_drawing ? state.shown_drawing : state.model;
  if (!drawing || drawing->scene || !state.current_path) return false;
  const float s = geometry::world_to_view_scale(view, drawing->view_extents, state.view.zoom_factor);
  const std::optional<float> recorded =
      state.effect_scale > 0 ? std::optional<float>(state.effect_scale) : std::nullopt;
  // Effects recorded at or above L are not needed whatever the items carry: the walk over a
  // large drawing's items is skipped then.
  const bool effects_settled = recorded && *recorded >= view_2d::effect_scale_for(s);
  const RefinementDecision d = decide_refinement({
      .view_scale = s,
      .prepared_detail = state.vector_view.prepared.detail_scale,
      .view_prepared = state.view_prepared != 0,
      .effects_present = !effects_settled && view_2d::has_filter_effect(drawing->items),
      .recorded_effect_scale = recorded,
      .outstanding_key = state.pending_refinement ? std::optional<std::uint32_t>(state.refinement_key) : std::nullopt,
  });
  if (!d.send) return false;
  // The centre is in view points: a view from 0 to 800 with a pan of 50 gives x = 450. The effect
  // scale passed on is the unrounded s, not L.
  const RefinementTarget target{
      .screen_centre = {(view.min_x + view.max_x) * 0.5f + state.view.pan_x,
                        (view.min_y + view.max_y) * 0.5f + state.view.pan_y},
      .scale = d.detail_scale,
      .effect_scale = s,
      .build_geometry = d.geometry_needed,
      .effects = d.effects_needed,
  };
  // A failed send leaves the old key in place, so the next frame can decide and try again.
  if (!send_refinement_request(state, target, gui)) return false;
  state.refinement_key = d.key;
  return true;
}

}  // namespace korvaine::app
