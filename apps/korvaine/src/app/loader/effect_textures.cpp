/*
 * Walks a drawing's items once, renders each run of glow or blur items into one image, uploads it
 * and hands the slot to the caller's deliver hook. Items with neither effect are passed over. The
 * lowest scale reached so far is returned, also when a hook stops the pass early.
 */
#include "apps/korvaine/src/app/loader/effect_textures.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include "apps/korvaine/src/view_2d/effects/blur_effect.h"
#include "apps/korvaine/src/view_2d/effects/inner_glow.h"
#include "apps/korvaine/src/view_2d/view_preparation.h"

namespace korvaine::app::loader {

namespace {

using geometry2d::DrawingItem;

std::optional<view_2d::EffectTextureSlot> upload(GuiContext& gui, const view_2d::effects::EffectImage& image) {
  base::Result<shell::TextureHandle> texture = gui.upload_texture(
      {.name = image.name, .width = image.width, .height = image.height, .rgba = image.pixels, .linear_filter = true});
  if (!texture) return std::nullopt;
  return view_2d::EffectTextureSlot{std::move(*texture), image.bounds, image.sharp_up_to};
}

}  // namespace

EffectPassOutcome render_effect_textures(const std::vector<DrawingItem>& items, float q, GuiContext& gui,
                                         const EffectPassHooks& hooks) {
  EffectPassOutcome outcome{.effect_scale = std::numeric_limits<float>::infinity()};
  auto wanted = [&] { return !hooks.still_wanted || hooks.still_wanted(); };
  for (std::size_t i = 0; i < items.size();) {
    if (!items[i].inner_glow() && !items[i].blur()) {
      ++i;
      continue;
    }
    if (!wanted()) return {outcome.effect_scale, true};
    // An item with both effects counts as inner glow. If a run covers items 4 to 6, end is 7, the
    // span holds 3 items and the slot goes to item 4.
    const std::size_t end = view_2d::effect_group_end(
        items, i, items[i].inner_glow() ? view_2d::EffectGroup::inner_glow : view_2d::EffectGroup::blur);
    const std::span<const DrawingItem> run(items.data() + i, end - i);
    std::optional<view_2d::effects::EffectImage> image =
        items[i].inner_glow() ? view_2d::effects::render_inner_glow(run, *items[i].inner_glow(), q)
                              : view_2d::effects::render_blur_effect(run, *items[i].blur(), q, i);
    // Asked again because rendering may take long; a stop here saves the upload.
    if (!wanted()) return {outcome.effect_scale, true};
    std::optional<view_2d::EffectTextureSlot> slot;
    if (image) slot = upload(gui, *image);
    if (slot) {
      outcome.effect_scale = std::min(outcome.effect_scale, slot->sharp_up_to);
      if (hooks.deliver && !hooks.deliver(i, std::move(*slot))) return {outcome.effect_scale, true};
    } else {
      // With q = 2, one image sharp up to 1.5 and one failed run give 1.5.
      outcome.effect_scale = std::min(outcome.effect_scale, q);
    }
    i = end;
  }
  return outcome;
}

}  // namespace korvaine::app::loader
