// The GUI side of the workers that keep a displayed document up to date: refinement requests
// and their results, and the 2D drawing loader that shows the drawing of a 3D file (animation
// requests and results are the animation clock's). Results count only while they belong to the
// request in force (its generation and path). GUI thread only.
#pragma once

#include <array>
#include <cstdint>

#include "apps/korvaine/src/app/state/viewer_state.h"

namespace korvaine::app {

// Where and how finely the displayed drawing is to be refined.
struct RefinementTarget {
  std::array<float, 2> screen_centre{};  // view point (points) the drawing centre lies on
  float scale = 0.0f;                    // points per drawing unit, quantised
  float effect_scale = 0.0f;
  bool build_geometry = false;
  bool effects = false;
};

// Sends a refinement request for the shown drawing (else the displayed model) of the current
// path: increases the document generation first (which abandons the previous request's work)
// and records it as the pending request's. False, with nothing pending, when no drawing is
// displayed or the worker has ended.
bool send_refinement_request(ViewerState& state, const RefinementTarget& target,
                             const loader::SharedGuiContext& gui);

// Applies the waiting refinement results of the pending request: a geometry replaces the
// prepared vector data, an item texture fills its slot, and the final result stores the effect
// scale, sets view prepared and clears the pending mark. Others are dropped.
void take_refinement_results(ViewerState& state);

// Starts loading the displayed 3D file again as a 2D drawing (DWG and DXF files with a scene,
// while no drawing loader runs). Fails with "failed to spawn thread: …".
base::Result<void> start_2d_view(ViewerState& state, const loader::SharedGuiContext& gui);

// Takes the drawing loader's model when it has arrived: a drawing is shown in place of the
// displayed 3D document (stash_3d_document); an error model's text, or a loader that ended
// without a model ("The 2D drawing loader stopped unexpectedly"), goes to `status_error`.
void take_drawing_loader_result(ViewerState& state);

}  // namespace korvaine::app
