#include "apps/korvaine/src/document/dxf_text/glyph_outlines.h"

#include <cmath>

namespace korvaine::document {
namespace {

namespace zm = geometry2d;

constexpr double two_pi = 6.283185307179586;

double sweep_of(bool counter_clockwise, double start, double end) {
  if (counter_clockwise) {
    double s = std::fmod(end - start, two_pi);
    if (s < 0) s += two_pi;
    return std::fabs(s) <= 1e-12 ? two_pi : s;
  }
  double s = std::fmod(start - end, two_pi);
  if (s < 0) s += two_pi;
  return std::fabs(s) <= 1e-12 ? -two_pi : -s;
}

zm::Point arc_point(zm::Point c, zm::Point u, zm::Point v, double t) {
  double cs = std::cos(t), sn = std::sin(t);
  return {c.x + cs * u.x + sn * v.x, c.y + cs * u.y + sn * v.y};
}

}  // namespace

std::size_t contour_count(FontFace& face, std::string_view text) {
  std::size_t count = 0;
  for_each_character(text, [&](char32_t c) {
    if (const Glyph* glyph = face.glyph_for(c)) count += glyph->contour_count;
  });
  return count;
}

const std::shared_ptr<const zm::GlyphOutline>& shared_outline(const Glyph& glyph) {
  if (!glyph.paths) {
    zm::GeometryList contours;
    contours.reserve(glyph.contour_count);
    auto font_units = [](float x, float y) { return zm::Point{x, y}; };
    PathSink<decltype(font_units)> sink(font_units, contours);
    outline_glyph(glyph, sink);
    auto outline = std::make_shared<zm::GlyphOutline>();
    outline->contours.reserve(contours.size());
    for (zm::NativeGeometry& contour : contours) outline->contours.push_back(std::move(std::get<zm::Path>(contour)));
    glyph.paths = std::move(outline);
  }
  return glyph.paths;
}

void place_glyph(zm::GeometryList& out, const Glyph& glyph, const zm::Affine& transform) {
  const std::shared_ptr<const zm::GlyphOutline>& outline = shared_outline(glyph);
  if (outline->contours.empty()) return;
  zm::GlyphRun* run = out.empty() ? nullptr : std::get_if<zm::GlyphRun>(&out.back());
  if (!run) run = &std::get<zm::GlyphRun>(out.emplace_back(zm::GlyphRun{}));
  run->glyphs.push_back({outline, transform});
}

void trim_glyph_runs(zm::GeometryList& list) {
  for (zm::NativeGeometry& geometry : list) {
    if (auto* run = std::get_if<zm::GlyphRun>(&geometry); run && run->glyphs.capacity() > run->glyphs.size()) {
      run->glyphs.shrink_to_fit();
    }
  }
}

double emit_glyph_run(FontFace& face, std::string_view text, zm::GeometryList& out, const TextPlacement& placement,
                      double scale, double offset, double baseline) {
  GlyphPathMap map{&placement, scale, offset, baseline};
  for_each_character(text, [&](char32_t c) {
    const Glyph* glyph = face.glyph_for(c);
    if (!glyph) return;
    map.offset = offset;
    place_glyph(out, *glyph, glyph_transform(map));
    offset += scale * glyph->advance;
  });
  return offset;
}

double cap_height(FontFace& face) {
  if (const Glyph* h = face.glyph_for(U'H')) {
    NullOutlineBuilder null;
    if (auto box = outline_glyph(*h, null)) {
      return static_cast<double>(static_cast<std::int16_t>((*box)[3] - (*box)[1]));
    }
  }
  return 0.7 * face.units_per_em();
}

double advance_sum(FontFace& face, std::string_view text) {
  double sum = 0;
  for_each_character(text, [&](char32_t c) {
    if (const Glyph* glyph = face.glyph_for(c)) sum += glyph->advance;
  });
  return sum;
}

std::optional<RunMetrics> measure_text(const TextFonts& fonts, FontFaces& faces, std::string_view style,
                                       const MtextRun& run) {
  FontFace* face = font_face_for_run(fonts, faces, style, run.font_family, run.bold);
  if (!face) return std::nullopt;
  double s = text_scale(*face, run.height);
  double width;
  if (run.stacked_denominator) {
    width = 0.1 * run.height +
            run.width_factor * s * std::max(advance_sum(*face, run.text), advance_sum(*face, *run.stacked_denominator));
  } else {
    width = s * advance_sum(*face, run.text) * run.width_factor;
  }
  return RunMetrics{face, &run, s, width};
}

double run_width(const TextFonts& fonts, FontFaces& faces, std::string_view style, const MtextRun& run) {
  FontFace* face = font_face_for_run(fonts, faces, style, run.font_family, run.bold);
  if (!face) return 0.0;
  double denominator = run.stacked_denominator ? advance_sum(*face, *run.stacked_denominator) : 0.0;
  return run.height * std::max(advance_sum(*face, run.text), denominator) / std::max(cap_height(*face), 1.0) *
         run.width_factor;
}

void append_arc_to_path(bool counter_clockwise, const zm::Affine& transform, PathState& path, zm::Point center,
                        zm::Point axis1, zm::Point axis2, double start_rad, double end_rad) {
  double sweep = sweep_of(counter_clockwise, start_rad, end_rad);
  zm::Point start = transform.apply(arc_point(center, axis1, axis2, start_rad));
  if (path.open) {
    path.segments.emplace_back(zm::LineTo{start});
  } else {
    path.open = true;
    path.start = start;
  }
  path.segments.emplace_back(zm::ArcTo{start_rad, sweep, transform.apply(center), transform.apply_vector(axis1),
                                       transform.apply_vector(axis2),
                                       transform.apply(arc_point(center, axis1, axis2, start_rad + sweep))});
}

}  // namespace korvaine::document
