/*
 * Renders a group of drawing items into one blurred image. The group's bounds and the requested
 * scale fix a pixel region, which is reduced when the image or the blur would be too large, and
 * the resulting map is then used for geometry, clips and colours alike. Fills and strokes are
 * composited in item order, resolved to pixels, blurred in linear light, converted back and faded
 * by the group opacity. Clips are applied here only when the items do not share one list.
 */
#include "apps/korvaine/src/view_2d/effects/blur_effect.h"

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

namespace {

// In raster pixels and not multiplied by the scale, so a stroke without a width keeps this
// thickness at any resolution.
constexpr float hairline_width = 1.4f;
constexpr double full_opacity = 0.9999999701976776;
constexpr double filter_margin = 0.1;

void rasterise_part(SampleRaster& raster, std::optional<TriangleBuffers> buffers,
                    const zm::Paint& paint, float opacity, float split_length, bool cut,
                    const zm::ClipList& clip, const AxisMap2d& raster_space) {
  if (!buffers) return;
  // A clip that fails leaves the buffers absent, so the part is not drawn at all rather than drawn
  // uncut.
  if (cut) buffers = clip_mesh_by_clip_list(std::move(*buffers), clip, raster_space);
  if (!buffers) return;
  rasterize_item_mesh(raster, colour_buffers(*buffers, paint, raster_space, opacity, split_length));
}

}  // namespace

bool same_clip_list(const zm::ClipList& a, const zm::ClipList& b) {
  if (a == b) return true;
  // An absent list counts as length 0 and so equals an empty one. Clips are then compared by
  // position, so the same clips in another order are a different list.
  const std::size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (std::size_t i = 0; i < na; ++i) {
    if ((*a)[i].even_odd != (*b)[i].even_odd || !((*a)[i].geometry == (*b)[i].geometry)) return false;
  }
  return true;
}

bool group_shares_one_clip_list(std::span<const zm::DrawingItem> items) {
  // Must precede the scan below, which starts at begin() + 1. A single item with a non-empty list
  // passes, as there is nothing left to compare.
  if (items.empty() || !items[0].clip || items[0].clip->empty()) return false;
  return std::all_of(items.begin() + 1, items.end(),
                     [&](const zm::DrawingItem& item) { return same_clip_list(item.clip, items[0].clip); });
}

std::optional<EffectImage> render_blur_effect(std::span<const zm::DrawingItem> items,
                                              const zm::SvgGaussianBlur& blur, float q,
                                              std::size_t index) {
  const std::optional<document::Extents2d> bounds = document::compute_drawing_bounds(items);
  if (!bounds) return std::nullopt;
  const double scale = q;
  // Written as a negated comparison so that NaN is rejected together with zero and negative
  // scales.
  if (!(scale > 0) || !std::isfinite(scale)) return std::nullopt;
  const zm::Affine& t = blur.transform;
  // The blur's two independent axes both spread along x once transformed, and their variances add,
  // hence the hypot. For a quarter turn (a = d = 0, b = 1, c = -1) with deviations 5 and 2 at
  // scale 1, x gets 2 and y gets 5.
  const double sigma_px = scale * std::hypot(t.a * blur.std_dev_x, t.c * blur.std_dev_y);
  const double sigma_py = scale * std::hypot(t.b * blur.std_dev_x, t.d * blur.std_dev_y);
  if (!std::isfinite(sigma_px) || !std::isfinite(sigma_py)) return std::nullopt;
  // The image is the filter's region, the group's box grown by a tenth of its size on every
  // side as SVG's default filter region is; the blur counts everything outside it as
  // transparent, as SVG renderers do, so a wide blur spreads faintly inside the region instead
  // of thinly over a large area.
  const double mx = std::max(std::ceil(filter_margin * scale * bounds->width()), 1.0);
  // Margins are whole pixels at the requested scale: a box 33 units wide at scale 1 gets ceil(3.3)
  // = 4 a side, 41 pixels in all. The minimum of 1 gives a flat box some room as well.
  const double my = std::max(std::ceil(filter_margin * scale * bounds->height()), 1.0);
  const double full_w = std::max(scale * bounds->width() + 2 * mx, 1.0);
  const double full_h = std::max(scale * bounds->height() + 2 * my, 1.0);
  if (!std::isfinite(full_w) || !std::isfinite(full_h)) return std::nullopt;
  // The tightest limit wins. For 4000 × 1000 pixels and a deviation of 10 the limits are 0.512,
  // 0.354 and 3.2, so f is 0.354 and the image 1415 × 354. The 1.0 among the deviations prevents a
  // division by zero when there is no blur.
  const double f = std::min({1.0, 2048.0 / std::max(full_w, full_h),
                             std::sqrt(500000.0 / (full_w * full_h)),
                             32.0 / std::max({sigma_px, sigma_py, 1.0})});
  const auto width = static_cast<std::uint32_t>(std::ceil(full_w * f));
  const auto height = static_cast<std::uint32_t>(std::ceil(full_h * f));
  const document::Extents2d rect{bounds->min_x - mx / scale, bounds->min_y - my / scale,
                                 bounds->max_x + mx / scale, bounds->max_y + my / scale};
  // Pixels per drawing unit of the image as rendered; geometry, stroke widths and clips must all
  // use this and not `scale`.
  const double r = scale * f;
  const AxisMap2d raster_space = AxisMap2d::raster(rect.min_x, rect.max_y, r);
  const bool cut = !group_shares_one_clip_list(items);

  SampleRaster raster = make_sample_raster(width, height);
  for (const zm::DrawingItem& item : items) {
    const zm::PaintStyle& style = item.style;
    if (style.fill && style.fill_opacity > 0) {
      rasterise_part(raster, build_fill_path(item.geometry, style.fill_rule, raster_space),
                     *style.fill, style.fill_opacity, fill_split_length, cut, item.clip,
                     raster_space);
    }
    if (style.stroke && style.stroke_opacity > 0) {
      float u = hairline_width;
      if (style.stroke_width) {
        const double w = *style.stroke_width;
        u = static_cast<float>(w * r);
        // Also skips a width so small that it rounds to 0 in f32. The item's fill has already been
        // drawn by now.
        if (!(w > 0) || !(u > 0)) continue;
      }
      rasterise_part(raster, tessellate_detail_stroke(item.geometry, u, raster_space),
                     *style.stroke, style.stroke_opacity, stroke_split_length, cut, item.clip,
                     raster_space);
    }
  }
  std::vector<float> pixels = resolve_samples(raster);
  // Compositing worked on encoded values, so the pixels are made linear only for the blur, and
  // only after the samples are resolved.
  premultiplied_srgb_to_linear(pixels);
  std::vector<float> scratch;
  // The deviations were measured at the requested scale and shrink with the image: 80 pixels with
  // f = 0.4 becomes 32.
  gaussian_blur(pixels, scratch, width, height, 4, sigma_px * f, sigma_py * f);
  premultiplied_linear_to_srgb(pixels);
  const double o = std::clamp(blur.opacity, 0.0, 1.0);
  if (o < full_opacity) {
    // Scales alpha together with the colours, which keeps the pixels premultiplied.
    for (float& v : pixels) v = static_cast<float>(v * o);
  }

  EffectImage image;
  image.name = "svg-blur-" + std::to_string(index);
  image.pixels = to_rgba8(pixels);
  image.width = width;
  image.height = height;
  image.width_f = static_cast<float>(width);
  image.height_f = static_cast<float>(height);
  image.bounds = rect;
  // With f below 1, a larger scale would be reduced to about the same resolution again, so
  // rendering anew would gain nothing.
  image.sharp_up_to = f >= 1 ? q : INFINITY;
  return image;
}

}  // namespace korvaine::view_2d::effects
