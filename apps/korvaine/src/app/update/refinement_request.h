// When the 2D view asks `korvaine-refinement` for finer geometry or effect images: the view
// scale s is rounded up to the next power of 1.25 (U) for geometry and down to a power of
// 1.125 (L) for effects; geometry prepared at a detail scale P is refined while P < U, effects
// while the recorded effect scale is below L. A request with the same key (L and U) as the one
// outstanding is not sent again. decide_refinement is pure; request_refinement sends what it
// decides for the shown drawing.
#pragma once

#include <cstdint>
#include <optional>

#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"

namespace korvaine::app {

struct RefinementInputs {
  float view_scale = 0;                      // world_to_view_scale of the drawing
  std::optional<float> prepared_detail;      // P, the detail scale the geometry was made for
  bool view_prepared = false;                // prepared for a view: without P no geometry is needed
  bool effects_present = false;              // an item carries a blur or an inner glow
  std::optional<float> recorded_effect_scale;
  std::optional<std::uint32_t> outstanding_key;  // the key of the request still outstanding
};

struct RefinementDecision {
  bool send = false;
  bool geometry_needed = false;
  bool effects_needed = false;
  float detail_scale = 0;  // D
  float upper = 0;         // U
  float lower = 0;         // L
  std::uint32_t key = 0;   // bits(L) − bits(U) + 32 × bits(U), wrapping
};

RefinementDecision decide_refinement(const RefinementInputs& in);

// Once per frame after the central view: unless the view is changing, decides for the shown
// drawing (else the displayed model, never a 3D scene) of `current_path` at the document's zoom
// in `view`, and sends the request (D, the view scale, the view centre plus the pan) with its
// key recorded. True when a request was sent.
bool request_refinement(ViewerState& state, const geometry::ViewRect& view, const loader::SharedGuiContext& gui);

}  // namespace korvaine::app
