// One drawable 2D item: a name (DXF/DWG layer or SVG element label), analytic geometry, one
// paint style and optional SVG effects and clip contours. Every 2D importer produces an ordered
// list of these; later items are drawn over earlier ones.
//
// Items are plain values owned by their list. Gradients, effects and clip lists are shared,
// reference-counted and immutable once built, so copying an item is cheap and two threads may
// read copies that share them. An item is written by one thread at a time (its importer, or the
// colour adaptation on the loader thread before the item is handed on).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/geometry2d/geometry.h"
#include "libs/geometry2d/geometry_list.h"

namespace korvaine::geometry2d {

// A colour word: premultiplied RGBA8 with R in the lowest byte (bytes R, G, B, A in memory on
// the little-endian machines Korvaine runs on).
constexpr std::uint32_t rgba_word(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return std::uint32_t{r} | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16) |
         (std::uint32_t{a} << 24);
}
constexpr std::array<std::uint8_t, 4> rgba_bytes(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

struct SvgGradientStop {
  double offset = 0.0;   // 0..1
  double opacity = 1.0;  // 0..1
  std::array<std::uint8_t, 3> color{};
  bool operator==(const SvgGradientStop&) const = default;
};

enum class GradientKind : std::uint64_t { Linear = 0, Radial = 1 };
enum class GradientSpread : std::uint8_t { Pad = 0, Reflect = 1, Repeat = 2 };

// Shared and immutable once built. Colours are evaluated in gradient space through the inverse
// of `transform`; a transform with |a·d − b·c| <= 2^-52 paints nothing.
struct GradientPaint {
  GradientKind kind = GradientKind::Linear;
  // Linear: x1, y1, x2, y2 (the fifth value is ignored); radial: cx, cy, r, fx, fy.
  std::array<double, 5> geometry{};
  std::vector<SvgGradientStop> stops;  // sorted by offset, never empty
  Affine transform;                    // gradient space to drawing space
  GradientSpread spread = GradientSpread::Pad;
  bool operator==(const GradientPaint&) const = default;
};

struct SolidPaint {
  std::uint32_t color = 0;  // colour word; DXF/DWG greys may be adapted to the background
  bool operator==(const SolidPaint&) const = default;
};
struct SolidExactPaint {
  std::uint32_t color = 0;  // colour word; never adapted (pixels of embedded pictures)
  bool operator==(const SolidExactPaint&) const = default;
};

// The variant index is the paint's tag: 0 Solid, 1 SolidExact, 2 Gradient.
using Paint = std::variant<SolidPaint, SolidExactPaint, std::shared_ptr<const GradientPaint>>;

// The 32-bit tag word of a paint slot: the variant index, or all ones for no paint.
inline constexpr std::uint32_t no_paint_tag = 0xFFFFFFFFu;
inline std::uint32_t paint_tag(const std::optional<Paint>& paint) {
  return paint ? static_cast<std::uint32_t>(paint->index()) : no_paint_tag;
}

enum class FillRule : std::uint8_t { NonZero = 0, EvenOdd = 1 };

struct PaintStyle {
  // Drawing units; absent = hairline (1.4 px on screen); present and <= 0 = no stroke.
  std::optional<float> stroke_width;
  std::optional<Paint> stroke;
  std::optional<Paint> fill;
  float stroke_opacity = 1.0f;  // the stroke is drawn only when > 0
  float fill_opacity = 1.0f;    // the fill is drawn only when > 0
  FillRule fill_rule = FillRule::NonZero;
};

// Gaussian blur of an SVG element's subtree; `id` groups its items and names its texture.
struct SvgGaussianBlur {
  Affine transform;  // filter units to drawing units
  std::uint64_t id = 0;
  double opacity = 1.0;
  double std_dev_x = 0.0;
  double std_dev_y = 0.0;
  bool operator==(const SvgGaussianBlur&) const = default;
};

struct SvgInnerGlow {
  Affine transform;
  std::uint64_t id = 0;
  double std_dev_x = 0.0;
  double std_dev_y = 0.0;
  std::array<std::uint8_t, 3> color{};
  bool operator==(const SvgInnerGlow&) const = default;
};

// The filter effects of one SVG element's items; either may be absent.
struct SvgEffects {
  std::optional<SvgGaussianBlur> blur;
  std::optional<SvgInnerGlow> inner_glow;
  bool operator==(const SvgEffects&) const = default;
};

// One clip contour set, already in drawing coordinates.
struct SvgClipPath {
  std::vector<NativeGeometry> geometry;
  bool even_odd = false;  // false = nonzero
  bool operator==(const SvgClipPath&) const = default;
};

// A shape is drawn only inside every clip of its list. Never null in a built item.
using ClipList = std::shared_ptr<const std::vector<SvgClipPath>>;

// The one process-wide empty clip list that items without clipping share.
const ClipList& shared_empty_clip_list();

struct DrawingItem {
  // SVG filter effects, shared and immutable like gradients; null (no effects) for DXF and DWG.
  // Both effects sit behind one pointer so that the millions of items of a large drawing stay
  // small; read them through blur() and inner_glow().
  std::shared_ptr<const SvgEffects> effects;
  std::string name;                      // DXF/DWG layer, or the SVG element's id or label
  GeometryList geometry;  // a fill covers all of them as one shape; one geometry is held inline
  PaintStyle style;
  ClipList clip = shared_empty_clip_list();

  // The Gaussian blur and inner-glow effects; null when absent.
  const SvgGaussianBlur* blur() const { return effects && effects->blur ? &*effects->blur : nullptr; }
  const SvgInnerGlow* inner_glow() const {
    return effects && effects->inner_glow ? &*effects->inner_glow : nullptr;
  }
};

// An item with no effects and the shared empty clip list.
DrawingItem new_drawing_item(std::string_view name, GeometryList geometry,
                             PaintStyle style);

// Appends what new_drawing_item gives for an empty geometry list and returns it, so that a
// caller fills the list in place instead of moving a built item into the list.
DrawingItem& append_drawing_item(std::vector<DrawingItem>& items, std::string_view name, PaintStyle style);

}  // namespace korvaine::geometry2d
