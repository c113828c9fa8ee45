#include "libs/geometry2d/glyph_run.h"

#include <type_traits>

namespace korvaine::geometry2d {

Path transformed_path(const Path& path, const Affine& t) {
  Path out;
  out.start = t.apply(path.start);
  out.closed = path.closed;
  out.segments.reserve(path.segments.size());
  for (const BezierSegment& segment : path.segments) {
    out.segments.push_back(std::visit(
        [&](const auto& s) -> BezierSegment {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, LineTo>) {
            return LineTo{t.apply(s.end)};
          } else if constexpr (std::is_same_v<S, QuadraticTo>) {
            return QuadraticTo{t.apply(s.control), t.apply(s.end)};
          } else if constexpr (std::is_same_v<S, CubicTo>) {
            return CubicTo{t.apply(s.control1), t.apply(s.control2), t.apply(s.end)};
          } else {
            return ArcTo{s.start_angle, s.sweep_angle, t.apply(s.center), t.apply_vector(s.axis_u),
                         t.apply_vector(s.axis_v), t.apply(s.end)};
          }
        },
        segment));
  }
  return out;
}

std::size_t drawn_geometry_count(std::span<const NativeGeometry> list) {
  std::size_t n = 0;
  for (const NativeGeometry& geometry : list) {
    if (const auto* run = std::get_if<GlyphRun>(&geometry)) {
      for (const PlacedGlyph& glyph : run->glyphs) n += glyph.outline->contours.size();
    } else {
      ++n;
    }
  }
  return n;
}

}  // namespace korvaine::geometry2d
