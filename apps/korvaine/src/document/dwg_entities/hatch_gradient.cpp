/*
 * Builds the paint in three steps: measure the boundary's box in hatch coordinates, sample the
 * colour ramp into stops, then place a simple linear or radial geometry over the box. The box is
 * measured under the identity transform and the caller's transform is applied last, so the
 * gradient moves with the hatch in each block placement. A failed check at any step gives no paint
 * at all, not a partial one.
 */
#include "apps/korvaine/src/document/dwg_entities/hatch_gradient.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "apps/korvaine/src/document/drawing_bounds.h"
#include "apps/korvaine/src/document/dwg_entities/hatch_boundary.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;

// In the field notes L is the stop's offset and v the position looked up in the hatch's colours.
// Mirroring is applied before reversing, so a shape with both flags uses 1 − |2L − 1|.
struct GradientShape {
  std::string_view name;
  bool radial;
  bool moved;     // the centre moves by 0.3 × the box height
  bool mirrored;  // v = |2L − 1|
  bool reversed;  // v = 1 − v
};

constexpr std::array<GradientShape, 7> shapes{{
    {"LINEAR", false, false, false, false},
    {"CYLINDER", false, false, true, false},
    {"INVCYLINDER", false, false, true, true},
    {"SPHERICAL", true, false, false, false},
    {"INVSPHERICAL", true, false, false, true},
    {"HEMISPHERICAL", true, true, false, false},
    {"INVHEMISPHERICAL", true, true, false, true},
}};

std::optional<std::array<double, 3>> rgb_of(const dwg::DwgColour& colour, AciColourFunction aci_colour) {
  if (colour.method == dwg::DwgColour::Method::true_colour) return std::array<double, 3>{double(colour.red), double(colour.green), double(colour.blue)};
  // The range is checked before the cast to eight bits, which would turn 256 into 0.
  if (colour.method == dwg::DwgColour::Method::indexed && colour.index >= 1 && colour.index <= 255) {
    const auto bytes = zm::rgba_bytes(aci_colour(static_cast<std::uint8_t>(colour.index)));
    return std::array<double, 3>{double(bytes[0]), double(bytes[1]), double(bytes[2])};
  }
  return std::nullopt;
}

// (a + b) / 2, halved first when the sum could overflow.
double half_sum(double a, double b) {
  constexpr double half_max = 8.988465674311579e307;
  return std::fabs(a) <= half_max && std::fabs(b) <= half_max ? (a + b) / 2 : a / 2 + b / 2;
}

}  // namespace

std::optional<zm::Paint> hatch_gradient_paint(const dwg::DwgHatch& hatch, const zm::Affine& transform,
                                              AciColourFunction aci_colour) {
  const dwg::HatchGradient& g = hatch.gradient;
  const double theta = g.angle;
  // The ramp lookup reads colours in pairs, and its size() - 2 would wrap around with a single
  // colour.
  if (!g.enabled || g.colours.size() < 2 || !std::isfinite(theta)) return std::nullopt;

  // The box starts inside out. If no point is added, the width stays minus infinity and the check
  // below rejects it.
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (const dwg::HatchPath& boundary : hatch.paths) {
    const auto path = hatch_boundary_path(boundary, zm::Affine::identity());
    if (!path) continue;
    for (const zm::Point& p : flatten_native_geometry(*path)) {
      if (!std::isnan(p.x)) min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      if (!std::isnan(p.y)) min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
  }
  const double width = max_x - min_x, height = max_y - min_y;
  // isnormal refuses zero, subnormal, infinite and NaN sizes, so a boundary that collapses to a
  // line has no gradient.
  if (!std::isnormal(width) || !std::isnormal(height) || width < 0 || height < 0) return std::nullopt;
  const zm::Point centre{half_sum(min_x, max_x), half_sum(min_y, max_y)};

  const GradientShape* shape = nullptr;
  for (const GradientShape& s : shapes) {
    if (s.name == g.name) shape = &s;
  }
  if (!shape) return std::nullopt;

  auto paint = std::make_shared<zm::GradientPaint>();
  paint->stops.reserve(33);
  for (int k = 0; k <= 32; ++k) {
    const double level = k / 32.0;
    // At offset 0.125 a mirrored shape looks up 0.75, and a reversed one then 0.25. Mirrored
    // shapes thus reach the same colour at both ends of the axis.
    double v = shape->mirrored ? std::fabs(2 * level - 1) : level;
    if (shape->reversed) v = 1 - v;
    // Takes the first pair whose second colour lies at or beyond v, which relies on ascending
    // positions. The last pair is the fallback when v is past them all.
    std::size_t i = g.colours.size() - 2;
    for (std::size_t j = 0; j + 1 < g.colours.size(); ++j) {
      if (g.colours[j + 1].position >= v) {
        i = j;
        break;
      }
    }
    const dwg::HatchGradientColour& a = g.colours[i];
    const dwg::HatchGradientColour& b = g.colours[i + 1];
    double t = (v - a.position) / (b.position - a.position);
    // Two colours at the same position give 0/0 when v is there too. This must be tested before
    // the clamp, which lets NaN through; infinities clamp to 0 or 1.
    if (std::isnan(t)) return std::nullopt;
    t = std::clamp(t, 0.0, 1.0);
    const auto ca = rgb_of(a.colour, aci_colour), cb = rgb_of(b.colour, aci_colour);
    if (!ca || !cb) return std::nullopt;
    zm::SvgGradientStop stop;
    stop.offset = level;
    stop.opacity = 1.0;
    for (int c = 0; c < 3; ++c) {
      const double value = std::round((*ca)[c] + t * ((*cb)[c] - (*ca)[c]));  // halves away from zero
      stop.color[c] = static_cast<std::uint8_t>(std::min(value, 255.0));
    }
    paint->stops.push_back(stop);
  }

  zm::Affine placement;
  const double cs = std::cos(theta), sn = std::sin(theta);
  if (!shape->radial) {
    paint->kind = zm::GradientKind::Linear;
    // Half the box's extent along the gradient direction, so the axis just spans the box: a 4 × 2
    // box gives 2 at angle 0 and 1 at a right angle.
    const double h = half_sum(std::fabs(cs) * width, std::fabs(sn) * height);
    paint->geometry = {-h, 0, h, 0, 0};
    placement = {cs, sn, -sn, cs, centre.x, centre.y};
  } else {
    paint->kind = zm::GradientKind::Radial;
    // Half the diagonal, so an unmoved circle passes through the box corners: a 6 × 8 box gives 5.
    // The geometry is a unit circle that the placement scales by r.
    const double r = std::hypot(width, height) / 2;
    zm::Point c = centre;
    // The shift is at right angles to the gradient angle: at angle 0 the centre of a 6 × 8 box
    // moves by 2.4 towards negative y. The far corners then lie outside the circle and take the
    // last stop's colour through Pad.
    if (shape->moved) c = {c.x + 0.3 * height * sn, c.y - 0.3 * height * cs};
    paint->geometry = {0, 0, 1, 0, 0};
    placement = {r, 0, 0, r, c.x, c.y};
  }
  paint->transform = transform * placement;
  paint->spread = zm::GradientSpread::Pad;
  return zm::Paint{std::shared_ptr<const zm::GradientPaint>(std::move(paint))};
}

}  // namespace korvaine::document
