#include "apps/korvaine/src/app/update/refinement_request.h"

#include <algorithm>
#include <bit>

#include "apps/korvaine/src/app/vector/geometry_build.h"
#include "apps/korvaine/src/app/vector/view_preparation.h"

namespace korvaine::app {

RefinementDecision decide_refinement(const RefinementInputs& in) {
  constexpr float smallest_normal = 1.17549435e-38f;
  const float s = in.view_scale >= smallest_normal ? in.view_scale : smallest_normal;
  RefinementDecision d;
  d.upper = vector::quantise_detail_scale(s);
  d.lower = vector::effect_scale_for(s);
  d.effects_needed = in.effects_present && (!in.recorded_effect_scale || *in.recorded_effect_scale < d.lower);
  const std::optional<float>& p = in.prepared_detail;
  if (in.view_prepared) {
    d.geometry_needed = false;
    d.detail_scale = p ? std::min(d.upper, vector::quantise_detail_scale(*p * 1.001f)) : d.upper;
  } else if (p) {
    d.geometry_needed = *p < d.upper;
    d.detail_scale = std::min(d.upper, vector::quantise_detail_scale(*p * 1.001f));
  } else {
    d.geometry_needed = true;
    d.detail_scale = d.upper;
  }
  const std::uint32_t lb = std::bit_cast<std::uint32_t>(d.lower);
  const std::uint32_t ub = std::bit_cast<std::uint32_t>(d.upper);
  d.key = lb - ub + 32u * ub;
  d.send = (d.geometry_needed || d.effects_needed) && in.outstanding_key != d.key;
  return d;
}

}  // namespace korvaine::app
