/*
 * Draws a group's fills into one shared raster, then tints that raster from its own alpha. A
 * blurred copy of the alpha falls off towards the edges, and the shortfall from 1 sets how much
 * glow replaces the fill colour. Sizes are first worked out at the requested scale, then shrunk by
 * one common factor, which the raster, its mapping and the blur must all share.
 */
#include "apps/korvaine/src/view_2d/effects/inner_glow.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "apps/korvaine/src/view_2d/clip.h"
#include "apps/korvaine/src/view_2d/effects/effect_raster.h"
#include "apps/korvaine/src/view_2d/paint.h"
#include "apps/korvaine/src/view_2d/tessellate.h"
#include "apps/korvaine/src/document/drawing_bounds.h"

namespace korvaine::view_2d::effects {

namespace zm = geometry2d;

std::optional<EffectImage> render_inner_glow(std::span<const zm::DrawingItem> items,
                                             const zm::SvgInnerGlow& effect, float effect_scale) {
  const std::optional<document::Extents2d> bounds = document::compute_drawing_bounds(items);
  if (!bounds) return std::nullopt;
  // Written as a negated comparison so that NaN is rejected along with zero and negative scales.
  const double h = effect_scale;
  if (!(h > 0) || !std::isfinite(h)) return std::nullopt;
  const zm::Affine& t = effect.transform;
  // The spread along each drawing axis after the effect's transform: the hypotenuse of one matrix
  // row weighted by the two deviations.
  const double rho_x = std::hypot(t.a * effect.std_dev_x, t.c * effect.std_dev_y);
  const double rho_y = std::hypot(t.b * effect.std_dev_x, t.d * effect.std_dev_y);
  const double kx = h * rho_x, ky = h * rho_y;
  const double w0 = std::max(bounds->width() * h, 1.0);
  const double h0 = std::max(bounds->height() * h, 1.0);
  if (!std::isfinite(kx) || !std::isfinite(ky) || !std::isfinite(w0) || !std::isfinite(h0)) {
    return std::nullopt;
  }
  // For 4000 by 1000 px and a deviation of 10 px the terms are 1, 0.512, 0.354 and 3.2, so the
  // area limit wins and the raster is 1415 by 354.
  const double c = std::min({1.0, 2048.0 / std::max(w0, h0), std::sqrt(500000.0 / (w0 * h0)),
                             32.0 / std::max({kx, ky, 1.0})});
  const auto width = static_cast<std::uint32_t>(std::ceil(w0 * c));
  const auto height = static_cast<std::uint32_t>(std::ceil(h0 * c));
  const AxisMap2d raster_space = AxisMap2d::raster(bounds->min_x, bounds->max_y, h * c);

  SampleRaster raster = make_sample_raster(width, height);
  for (const zm::DrawingItem& item : items) {
    if (!item.style.fill) continue;
    std::optional<TriangleBuffers> fill =
        build_fill_path(item.geometry, item.style.fill_rule, raster_space);
    if (!fill) continue;
    // Clipping comes before rasterising, so a clipped edge glows like any other.
    fill = clip_mesh_by_clip_list(std::move(*fill), item.clip, raster_space);
    if (!fill) continue;
    rasterize_item_mesh(raster, colour_buffers(*fill, *item.style.fill, raster_space,
                                               item.style.fill_opacity, fill_split_length));
  }
  std::vector<float> pixels = resolve_samples(raster);
  const std::size_t count = std::size_t{width} * height;
  std::vector<float> coverage(count), scratch;
  for (std::size_t i = 0; i < count; ++i) coverage[i] = pixels[i * 4 + 3];
  gaussian_blur(coverage, scratch, width, height, 1, c * kx, c * ky);

  const float glow[3] = {effect.color[0] / 255.0f, effect.color[1] / 255.0f, effect.color[2] / 255.0f};
  for (std::size_t i = 0; i < count; ++i) {
    float* p = &pixels[i * 4];
    const float a = p[3];
    // Skipping empty pixels also avoids dividing by zero below.
    if (!(a > 0)) continue;
    const float g = std::clamp((1.0f - coverage[i]) * a, 0.0f, 1.0f);
    // The mix happens on the unpremultiplied colour: the item keeps 1 − g/a of its own colour,
    // so a partly covered pixel never gets more colour than its alpha allows.
    const float keep = std::clamp(1.0f - g / a, 0.0f, 1.0f);
    // Alpha stays unchanged: with a = 0.5 and blurred coverage 0.4, g is 0.3 and keep 0.4.
    for (int ch = 0; ch < 3; ++ch) p[ch] = g * glow[ch] + keep * p[ch];
  }

  EffectImage image;
  image.name = "svg-inner-glow-" + std::to_string(effect.id);
  image.pixels = to_rgba8(pixels);
  image.width = width;
  image.height = height;
  image.width_f = static_cast<float>(width);
  image.height_f = static_cast<float>(height);
  image.bounds = *bounds;
  // Once a limit applies, h·c stops growing with the scale, so rendering again at a larger one
  // would gain no detail.
  image.sharp_up_to = c < 1 ? INFINITY : effect_scale;
  return image;
}

}  // namespace korvaine::view_2d::effects
