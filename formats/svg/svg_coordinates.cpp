/*
 * Works out where SVG coordinates land in the drawing. svg_root does it for the root element:
 * root_units gives a first transform, which is then either replaced by a fit to a plain width and
 * height or passed through flip_y_to_height, and the page rectangle is derived last because it may
 * need the final transform. symbol_viewport does the matching job for a symbol drawn through use,
 * but leaves y pointing down. Both paths share the preserveAspectRatio parser and the scale and
 * offset computed by fit.
 */
#include "formats/svg/svg_coordinates.h"

#include <algorithm>
#include <cmath>

#include "formats/svg/svg_shapes.h"
#include "formats/svg/svg_values.h"
#include "libs/base/text.h"

namespace korvaine::svg {

namespace {

using geometry2d::ImportDiagnostic;
using geometry2d::ImportProblemKind;

// The defaults amount to xMidYMid meet, which is what an absent or blank attribute gives.
struct AspectRatio {
  bool none = false;
  int align_x = 1;  // 0 min, 1 mid, 2 max
  int align_y = 1;
  bool slice = false;
};

// `prefix` is "" for the root and "symbol " for a symbol.
base::Result<AspectRatio> parse_aspect_ratio(const SvgAttributes& element, std::string_view prefix) {
  std::vector<std::string_view> tokens;
  if (const std::string* value = element.find("preserveAspectRatio", "preserveaspectratio")) {
    std::string_view text = *value;
    std::size_t pos = 0;
    while (pos < text.size()) {
      while (pos < text.size() && is_svg_space(text[pos])) ++pos;
      const std::size_t begin = pos;
      while (pos < text.size() && !is_svg_space(text[pos])) ++pos;
      const std::string_view token = text.substr(begin, pos - begin);
      // "defer" is dropped wherever it stands, so "defer xMinYMin" reads as "xMinYMin".
      if (!token.empty() && token != "defer") tokens.push_back(token);
    }
  }
  AspectRatio ratio;
  if (tokens.empty()) return ratio;
  // "none" ends the parse at once; tokens after it are not checked.
  if (tokens[0] == "none") {
    ratio.none = true;
    return ratio;
  }
  // The order matters: x runs fastest, because the index is split into column and row below.
  static constexpr std::string_view alignments[] = {"xMinYMin", "xMidYMin", "xMaxYMin", "xMinYMid", "xMidYMid",
                                                    "xMaxYMid", "xMinYMax", "xMidYMax", "xMaxYMax"};
  const auto found = std::find(std::begin(alignments), std::end(alignments), tokens[0]);
  if (found == std::end(alignments)) {
    return base::make_error("unsupported " + std::string(prefix) + "preserveAspectRatio alignment " +
                            std::string(tokens[0]));
  }
  // For example xMaxYMid has index 5, so align_x is 5 % 3 = 2 (max) and align_y is 5 / 3 = 1
  // (mid).
  const int index = static_cast<int>(found - std::begin(alignments));
  ratio.align_x = index % 3;
  ratio.align_y = index / 3;
  if (tokens.size() > 1) {
    if (tokens[1] == "slice") ratio.slice = true;
    else if (tokens[1] != "meet") {
      return base::make_error("unsupported " + std::string(prefix) + "preserveAspectRatio mode " +
                              std::string(tokens[1]));
    }
  }
  if (tokens.size() > 2) return base::make_error(std::string(prefix) + "preserveAspectRatio has too many values");
  return ratio;
}

struct Fit {
  double k = 1.0;
  double tx = 0.0;
  double ty = 0.0;  // counted from the top
};

// Meet takes the smaller scale so the whole box shows, slice the larger so the viewport is
// covered. A 100 × 50 box in 200 × 200 with mid alignment gets k = 2 and ty = 50 for meet; for
// slice k = 4, free_x = -200 and tx = -100, so the box overhangs equally on both sides.
Fit fit(const AspectRatio& ratio, const ViewBox& box, double width, double height) {
  Fit result;
  result.k = ratio.slice ? std::max(width / box.width, height / box.height)
                         : std::min(width / box.width, height / box.height);
  const double free_x = width - box.width * result.k;
  const double free_y = height - box.height * result.k;
  result.tx = ratio.align_x == 0 ? 0.0 : ratio.align_x == 1 ? free_x / 2.0 : free_x;
  result.ty = ratio.align_y == 0 ? 0.0 : ratio.align_y == 1 ? free_y / 2.0 : free_y;
  return result;
}

// A viewBox of exactly four numbers with positive width and height; `message` otherwise.
base::Result<ViewBox> read_view_box(const std::string& text, std::string_view message) {
  auto numbers = parse_numbers(text);
  if (!numbers) return base::prefix_error("invalid number list: ", numbers.error());
  const std::vector<double>& n = *numbers;
  // Written as !(n > 0) so that NaN is refused too; fit and fit_view_box divide by these two
  // numbers.
  if (n.size() != 4 || !(n[2] > 0.0) || !(n[3] > 0.0)) return base::make_error(std::string(message));
  return ViewBox{n[0], n[1], n[2], n[3]};
}

constexpr std::string_view root_view_box_message = "viewBox must contain x, y, positive width, and positive height";

// A missing and an unreadable length look the same here. root_units parses width and height itself
// where it has to report a bad one.
std::optional<Length> read_length(const SvgAttributes& element, std::string_view name) {
  const std::string* value = element.find(name);
  if (!value) return std::nullopt;
  auto length = parse_length(*value);
  if (!length) return std::nullopt;
  return *length;
}

// Millimetres of an absolute length.
std::optional<double> absolute_millimetres(const std::optional<Length>& length) {
  if (!length) return std::nullopt;
  const auto mm = unit_millimetres(length->unit);
  if (!mm) return std::nullopt;
  return length->number * *mm;
}

}  // namespace

base::Result<Point> map_point(const Affine& transform, Point p) {
  const Point q = transform.apply(p);
  // Finite input can still overflow in the multiplication, so the result is tested, not the input.
  if (!std::isfinite(q.x) || !std::isfinite(q.y)) return base::make_error("non-finite coordinates");
  return q;
}

std::optional<double> unit_override_millimetres(std::uint8_t code) {
  switch (code) {
    case 0: case 1: return 1.0;
    case 2: return 10.0;
    case 3: return 1000.0;
    case 4: return 25.4;
    case 5: return 304.8;
    default: return std::nullopt;
  }
}

base::Result<RootUnits> root_units(const SvgAttributes& root, std::optional<std::uint8_t> unit_override) {
  // An unknown code gives an empty value here, the same as no override at all.
  const std::optional<double> override_mm = unit_override ? unit_override_millimetres(*unit_override) : std::nullopt;
  const bool has_override = override_mm.has_value();
  const double k = override_mm.value_or(1.0);
  RootUnits result;
  const std::string* view_box_text = root.find("viewBox", "viewbox");
  if (!view_box_text) {
    if (has_override) {
      // Only scaled, with y still down: flip_y_to_height turns it afterwards, since the height is
      // not looked at here.
      result.transform = {k, 0.0, 0.0, k, 0.0, 0.0};
    } else {
      result.notes.push_back({"SVG user units were treated as millimeters; choose an input-unit override if needed",
                              ImportProblemKind::UnitAssumption});
    }
    return result;
  }
  auto view_box = read_view_box(*view_box_text, root_view_box_message);
  if (!view_box) return std::move(view_box).take_error();
  const ViewBox& vb = *view_box;
  if (has_override) {
    // Width and height play no part under an override. With code 2 (k = 10) and viewBox "5 0 20
    // 30", the point (5, 30) goes to (0, 0) and (25, 0) to (200, 300).
    result.transform = {k, 0.0, 0.0, -k, -k * vb.x, k * (vb.y + vb.height)};
    return result;
  }
  const std::string* width = root.find("width");
  const std::string* height = root.find("height");
  if (width && height) {
    auto w = parse_length(*width);
    if (!w) return base::prefix_error("invalid SVG width: ", w.error());
    auto h = parse_length(*height);
    if (!h) return base::prefix_error("invalid SVG height: ", h.error());
    // One absolute length is not enough to fix the scale; any other pairing falls through to the
    // assumption noted below.
    if (is_absolute(w->unit) && is_absolute(h->unit)) {
      const double mm_w = w->number * *unit_millimetres(w->unit);
      const double mm_h = h->number * *unit_millimetres(h->unit);
      if (!(mm_w > 0.0) || !(mm_h > 0.0)) return base::make_error("SVG width and height must be positive");
      auto fitted = fit_view_box(vb, mm_w, mm_h, root);
      if (!fitted) return std::move(fitted).take_error();
      result.transform = *fitted;
      return result;
    }
  }
  result.notes.push_back({"SVG viewBox units were treated as millimeters; choose an input-unit override if needed",
                          ImportProblemKind::UnitAssumption});
  // One user unit becomes one drawing unit, and the lower left corner of the viewBox becomes the
  // origin.
  result.transform = {1.0, 0.0, 0.0, -1.0, -vb.x, vb.y + vb.height};
  return result;
}

base::Result<Affine> fit_view_box(const ViewBox& vb, double width, double height, const SvgAttributes& root) {
  auto ratio = parse_aspect_ratio(root, "");
  if (!ratio) return std::move(ratio).take_error();
  if (ratio->none) {
    // Each axis gets its own scale, so the box fills the viewport exactly and no free space is
    // left to align.
    return Affine{width / vb.width, 0.0, 0.0, -height / vb.height, -vb.x * width / vb.width,
                  height + vb.y * height / vb.height};
  }
  const Fit f = fit(*ratio, vb, width, height);
  // fit counts ty from the top, so the y offset is subtracted from the height. With viewBox "0 0
  // 100 50" in 200 × 200, k = 2 and ty = 50: y = 0 maps to 150 and y = 50 to 50, centred in the
  // viewport.
  return Affine{f.k, 0.0, 0.0, -f.k, f.tx - f.k * vb.x, height - f.ty + f.k * vb.y};
}

Affine flip_y_to_height(const SvgAttributes& root, const Affine& m) {
  // With a viewBox the transform from root_units already has y up; a second reflection would turn
  // it back.
  if (root.find("viewBox", "viewbox")) return m;
  const auto height = read_length(root, "height");
  if (!height) return m;
  double extent = 0.0;
  // A plain height is in user units and has to be scaled like the content: under override code 2,
  // d is 10 and a height of 50 gives an extent of 500. An absolute height goes straight to
  // millimetres.
  if (height->unit == LengthUnit::None) extent = std::abs(m.d) * height->number;
  else if (const auto mm = unit_millimetres(height->unit)) extent = height->number * *mm;
  else return m;
  if (!(extent > 0.0)) return m;
  // Replaces y' by extent - y', hence the negated b, d and f. With d = 10 and extent 500, y = 0
  // maps to 500 and y = 50 to 0.
  return {m.a, -m.b, m.c, -m.d, m.e, extent - m.f};
}

std::optional<Size> plain_page_size(const SvgAttributes& root) {
  const auto w = read_length(root, "width");
  const auto h = read_length(root, "height");
  if (!w || !h || w->unit != LengthUnit::None || h->unit != LengthUnit::None) return std::nullopt;
  if (!std::isfinite(w->number) || !std::isfinite(h->number) || !(w->number > 0.0) || !(h->number > 0.0)) {
    return std::nullopt;
  }
  return Size{w->number, h->number};
}

base::Result<SvgRoot> svg_root(const SvgAttributes& root, std::optional<std::uint8_t> unit_override) {
  // After this, a set unit_override means a real one. An unknown code such as 255 left in place
  // would keep the plain size from being used for the transform and the page below.
  if (unit_override && !unit_override_millimetres(*unit_override)) unit_override.reset();
  SvgRoot result;
  const std::string* view_box_text = root.find("viewBox", "viewbox");
  result.has_view_box = view_box_text != nullptr;

  const auto width = read_length(root, "width");
  const auto height = read_length(root, "height");
  const bool both_absolute = width && height && is_absolute(width->unit) && is_absolute(height->unit);
  // Without a viewBox the labels use px whatever unit width and height have. With a viewBox,
  // display_unit stays empty unless both lengths are absolute.
  if (!result.has_view_box) {
    result.display_unit = DisplayUnit{"px", 1.0};
  } else if (both_absolute) {
    // Two lengths in inches give 25.4 drawing units per label unit; mixed units fall back to
    // millimetres.
    if (width->unit == height->unit) {
      result.display_unit = DisplayUnit{std::string(unit_name(width->unit)), *unit_millimetres(width->unit)};
    } else {
      result.display_unit = DisplayUnit{"mm", 1.0};
    }
  }

  // Needed even when its transform is replaced below, because its errors and notes still count.
  auto units = root_units(root, unit_override);
  if (!units) return std::move(units).take_error();
  result.notes = std::move(units->notes);

  std::optional<ViewBox> view_box;
  if (view_box_text) {
    // root_units has checked it already.
    auto vb = read_view_box(*view_box_text, root_view_box_message);
    if (!vb) return std::move(vb).take_error();
    view_box = *vb;
  }
  const auto plain_size = plain_page_size(root);
  // These are user units, so the viewBox wins over width and height whenever there is one.
  result.page_size = view_box ? std::optional<Size>(Size{view_box->width, view_box->height}) : plain_size;

  // Here a plain width and height act as the viewport: 200 × 100 with viewBox "0 0 100 50" doubles
  // everything, where root_units alone would have kept scale 1.
  if (!unit_override && plain_size && view_box) {
    auto fitted = fit_view_box(*view_box, plain_size->width, plain_size->height, root);
    if (!fitted) return std::move(fitted).take_error();
    result.transform = *fitted;
  } else {
    result.transform = flip_y_to_height(root, units->transform);
  }

  const auto mm_w = absolute_millimetres(width);
  const auto mm_h = absolute_millimetres(height);
  // The page comes from the first source that applies: absolute lengths, then a plain size when
  // nothing overrides the unit, then the viewBox as the final transform places it.
  if (mm_w && mm_h && *mm_w > 0.0 && *mm_h > 0.0) {
    result.page = PageRect{0.0, 0.0, *mm_w, *mm_h};
  } else if (!unit_override && plain_size) {
    result.page = PageRect{0.0, 0.0, plain_size->width, plain_size->height};
  } else if (view_box) {
    const Point corners[] = {{view_box->x, view_box->y},
                             {view_box->x + view_box->width, view_box->y},
                             {view_box->x, view_box->y + view_box->height},
                             {view_box->x + view_box->width, view_box->y + view_box->height}};
    // Starting from reversed infinities, the first corner sets all four bounds. Minimum and
    // maximum are needed because the transform turns y, so the top corner of the box gets the
    // larger y.
    PageRect page{INFINITY, INFINITY, -INFINITY, -INFINITY};
    bool finite = true;
    for (const Point& corner : corners) {
      const auto p = map_point(result.transform, corner);
      if (!p) {
        finite = false;
        break;
      }
      page.min_x = std::min(page.min_x, p->x);
      page.min_y = std::min(page.min_y, p->y);
      page.max_x = std::max(page.max_x, p->x);
      page.max_y = std::max(page.max_y, p->y);
    }
    // A corner that overflows costs only the page, not the import.
    if (finite) result.page = page;
  }
  return result;
}

namespace {

// One of a use element's width and height: a plain number, or a percentage of `extent`.
base::Result<double> use_size(const SvgAttributes& use, std::string_view name, std::optional<double> extent,
                              double fallback) {
  const std::string* value = use.find(name);
  // A missing size counts as 100 % of the extent; the fallback serves only when there is no
  // viewport.
  if (!value) return extent.value_or(fallback);
  const std::string_view text = base::trim_ascii(*value);
  if (text.empty() || text.back() != '%') return number_attribute(use, name, fallback);
  if (!extent) return base::make_error(std::string(name) + " percentage requires an SVG viewport size");
  const auto number = parse_plain_number(base::trim_ascii(text.substr(0, text.size() - 1)));
  // The product is tested before the division, so the returned value is finite as well. "50%" of
  // an extent of 300 gives 150.
  if (!number || !std::isfinite(*number * *extent)) return base::make_error("invalid " + std::string(name) + " percentage");
  return *number * *extent / 100.0;
}

}  // namespace

base::Result<std::optional<Affine>> symbol_viewport(std::string_view target_name, const SvgAttributes& target,
                                                    const SvgAttributes& use, const std::optional<Size>& viewport) {
  const std::string* view_box_text = target_name == "symbol" ? target.find("viewBox", "viewbox") : nullptr;
  // The identity means "draw unchanged". It must not be confused with the empty optional returned
  // below, which means "draw nothing".
  if (!view_box_text) return std::optional<Affine>(Affine::identity());
  auto view_box = read_view_box(*view_box_text,
                                "symbol viewBox must contain x, y, positive width, and positive height");
  if (!view_box) return std::move(view_box).take_error();
  const ViewBox& vb = *view_box;
  auto width = use_size(use, "width", viewport ? std::optional(viewport->width) : std::nullopt, vb.width);
  if (!width) return std::move(width).take_error();
  auto height = use_size(use, "height", viewport ? std::optional(viewport->height) : std::nullopt, vb.height);
  if (!height) return std::move(height).take_error();
  if (!(*width > 0.0) || !(*height > 0.0)) return std::optional<Affine>{};
  auto ratio = parse_aspect_ratio(target, "symbol ");
  if (!ratio) return std::move(ratio).take_error();
  if (ratio->none) {
    return std::optional<Affine>(
        Affine{*width / vb.width, 0.0, 0.0, *height / vb.height, -vb.x * *width / vb.width, -vb.y * *height / vb.height});
  }
  const Fit f = fit(*ratio, vb, *width, *height);
  // y stays down, because the transform of the use is applied on top of this one. With viewBox "0
  // 0 10 10" in 40 × 20 and mid alignment, k = 2, tx = 10 and ty = 0, so the corner (10, 10) lands
  // on (30, 20).
  return std::optional<Affine>(Affine{f.k, 0.0, 0.0, f.k, f.tx - f.k * vb.x, f.ty - f.k * vb.y});
}

}  // namespace korvaine::svg
