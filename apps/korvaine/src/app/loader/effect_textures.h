// The effect textures of a 2D drawing, rendered ahead of the view by the preloader and the
// refinement worker: every run of items with one inner glow (by effect id), or else one
// Gaussian blur, becomes one image at the effect scale, uploaded through the GUI context into
// the EffectTextureSlot of the run's first item. Any thread; the items are only read.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "apps/korvaine/src/app/loader/gui_context.h"
#include "apps/korvaine/src/view_2d/view_preparation.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::app::loader {

struct EffectPassOutcome {
  // The smallest scale among the produced images; a run without an image lowers it to the
  // pass's scale; +infinity when the drawing has no effect run.
  float effect_scale = 0.0f;
  // The pass ended early: `still_wanted` said no, or `deliver` failed.
  bool stopped = false;
};

struct EffectPassHooks {
  // Asked before each run and after each rendering; false stops the pass.
  std::function<bool()> still_wanted;
  // Takes a filled slot for item `index`; false stops the pass.
  std::function<bool(std::size_t index, view_2d::EffectTextureSlot slot)> deliver;
};

// Renders every effect run of `items` at scale `q` (pixels per drawing unit). A run whose
// renderer gives no image, or whose upload fails, leaves its slot empty.
EffectPassOutcome render_effect_textures(const std::vector<geometry2d::DrawingItem>& items, float q,
                                         GuiContext& gui, const EffectPassHooks& hooks);

}  // namespace korvaine::app::loader
