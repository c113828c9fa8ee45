// The Gaussian blur of an effect group: the group's fills and strokes are rasterised on the
// CPU, blurred in linear light and returned as a premultiplied sRGB image covering the filter
// region: the group's bounds grown by a tenth of their width and height on each side (at least
// one pixel). The image is at most 2048 pixels a side and about
// 500,000 pixels, and the blur at most 32 pixels of standard deviation; a larger effect is
// rendered smaller and magnified when drawn. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "apps/korvaine/src/view_2d/effects/effect_image.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::view_2d::effects {

// The blur image of consecutive items sharing one blur id, rendered at effect scale `q`;
// `index` is the position of the group's first item (it names the texture). Items whose clip
// lists differ from the first item's, or a first item without clips, are cut by their own
// lists here; a group sharing one non-empty list is left uncut for the caller to clip when it
// draws. Absent when no item has bounds, or when the scale, the deviations or the image size
// is not finite.
std::optional<EffectImage> render_blur_effect(std::span<const geometry2d::DrawingItem> items,
                                              const geometry2d::SvgGaussianBlur& blur, float q,
                                              std::size_t index);

// Whether two clip lists have the same length and clips of equal geometry and fill rule.
bool same_clip_list(const geometry2d::ClipList& a, const geometry2d::ClipList& b);

// Whether every item of the group shares the first item's clip list, and that list is not
// empty: the group's image is then cut by that one list when it is drawn.
bool group_shares_one_clip_list(std::span<const geometry2d::DrawingItem> items);

}  // namespace korvaine::view_2d::effects
