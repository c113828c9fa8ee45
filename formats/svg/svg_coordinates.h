// How SVG user space (y down, no unit) maps onto drawing space (y up): the root transform that
// the root element's viewBox, width, height and preserveAspectRatio give, the display unit of
// the measurement labels, the page rectangle and size, and the viewport of a symbol drawn through
// use. Points map with geometry2d::Affine.
//
// Every error is the message of an unsupported-geometry import error ("viewBox must contain
// ..."). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "formats/svg/svg_attributes.h"
#include "formats/svg/svg_shapes.h"
#include "libs/geometry2d/geometry.h"
#include "libs/geometry2d/project.h"

namespace korvaine::svg {

using geometry2d::Affine;
using geometry2d::Point;

// `transform` applied to `p`; "non-finite coordinates" when a result coordinate is not finite.
base::Result<Point> map_point(const Affine& transform, Point p);

// Millimetres of one user unit for an input-unit override code: 0 and 1 → 1, 2 → 10, 3 → 1000,
// 4 → 25.4, 5 → 304.8; 255 (and any other code) means no override.
std::optional<double> unit_override_millimetres(std::uint8_t code);

struct ViewBox {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

struct RootUnits {
  std::vector<geometry2d::ImportDiagnostic> notes;  // the unit assumptions made
  Affine transform;
};

// The transform the root's viewBox and absolute width and height give (before the height
// reflection of a document without a viewBox). `unit_override` is a code as above; absent (or
// 255) in this system.
base::Result<RootUnits> root_units(const SvgAttributes& root, std::optional<std::uint8_t> unit_override);

// The viewBox fitted into a viewport of W × H by the root's preserveAspectRatio, y turned up.
base::Result<Affine> fit_view_box(const ViewBox& view_box, double viewport_width, double viewport_height,
                                  const SvgAttributes& root);

// Without a viewBox: `transform` followed by the reflection about the root's height, when the
// height is a plain or absolute length giving a positive extent; otherwise unchanged.
Affine flip_y_to_height(const SvgAttributes& root, const Affine& transform);

struct Size {
  double width = 0.0;
  double height = 0.0;
  bool operator==(const Size&) const = default;
};

// Width and height when both are plain, finite and positive.
std::optional<Size> plain_page_size(const SvgAttributes& root);

struct DisplayUnit {
  std::string name;          // "mm", "px", "in", ...
  double drawing_units = 1;  // drawing units per display unit
  bool operator==(const DisplayUnit&) const = default;
};

// Min x, min y, max x, max y in drawing units.
using PageRect = Bounds;

// Everything the root element decides.
struct SvgRoot {
  Affine transform;
  std::optional<DisplayUnit> display_unit;
  std::optional<PageRect> page;
  std::optional<Size> page_size;  // user units, for rect percentages
  bool has_view_box = false;
  std::vector<geometry2d::ImportDiagnostic> notes;
};

base::Result<SvgRoot> svg_root(const SvgAttributes& root, std::optional<std::uint8_t> unit_override = std::nullopt);

// The viewport transform of a use element's target: the identity unless the target is a symbol
// with a viewBox; nothing when the use's width or height is not positive (the use draws
// nothing). A missing width or height is 100 % and a percentage counts against `viewport` (the
// root's, in user units), as SVG defines; without a viewport a missing size is the viewBox's
// and a percentage is an error. The use then draws with T × translate(x, y) × this transform.
base::Result<std::optional<Affine>> symbol_viewport(std::string_view target_name, const SvgAttributes& target,
                                                    const SvgAttributes& use, const std::optional<Size>& viewport);

}  // namespace korvaine::svg
