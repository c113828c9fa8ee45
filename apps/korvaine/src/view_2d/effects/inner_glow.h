// The inner glow of an effect group: the group's fills are rasterised on the CPU, their
// coverage is blurred, and the glow colour is painted inside the shapes along their edges.
// The raster is at most 2048 pixels a side and about 500,000 pixels, and the glow radius at
// most 32 pixels; a larger effect is rendered smaller and magnified when drawn. Pure function,
// any thread.
#pragma once

#include <optional>
#include <span>

#include "apps/korvaine/src/view_2d/effects/effect_image.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::view_2d::effects {

// The glow image of consecutive items sharing one inner-glow id, rendered at `effect_scale`
// (pixels per drawing unit). Absent when no item has bounds, or when the scale, the glow's
// radius or the raster size is not finite (the items are then drawn without their effect).
// Strokes are not part of the image.
std::optional<EffectImage> render_inner_glow(std::span<const geometry2d::DrawingItem> items,
                                             const geometry2d::SvgInnerGlow& effect,
                                             float effect_scale);

}  // namespace korvaine::view_2d::effects
