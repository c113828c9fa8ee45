// The style of SVG elements: the inherited style record, how an element's style follows from
// its parent's, its class rules, presentation attributes and style attribute, the paint, colour,
// opacity, fill-rule and font-weight syntaxes, and the final paint of a shape.
//
// Style attribute and property names ignore ASCII case; ids and class names do not. Priority
// markers ("!important") are not recognised. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/base/text.h"
#include "formats/svg/svg_attributes.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::svg {

using geometry2d::Affine;

struct SvgColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const SvgColor&) const = default;
};

// A reference to an element id (without the number sign).
struct SvgPaintReference {
  std::string id;
  bool operator==(const SvgPaintReference&) const = default;
};

// The paint as written: none, a colour or a reference.
using SvgPaint = std::variant<std::monostate, SvgColor, SvgPaintReference>;

enum class SvgFillRule : std::uint8_t { NonZero = 0, EvenOdd = 1 };

struct SvgStyleState {
  std::string name;  // label, else id, else inherited
  SvgPaint stroke;
  SvgPaint fill;
  double stroke_width = 1.0;  // user units
  double opacity = 1.0;       // product of the element's and its ancestors' opacities
  double stroke_opacity = 1.0;
  double fill_opacity = 1.0;
  double font_size = 16.0;  // user units
  SvgFillRule fill_rule = SvgFillRule::NonZero;
  SvgFillRule clip_rule = SvgFillRule::NonZero;
  bool visible = true;  // false once display none or visibility hidden applied here or above
  bool bold = false;
  bool operator==(const SvgStyleState&) const = default;
};

// The style above the root element: name "svg", black fill, no stroke, width 1, font size 16.
SvgStyleState root_style();

// Class name (or "element:text") to declaration text.
using SvgClassRules = std::map<std::string, std::string, std::less<>>;

// What a declaration text sets, read once: for each property, the value its last valid
// declaration gives. Applying it does what apply_style_declarations does with the text.
struct SvgStylePatch {
  std::optional<SvgPaint> fill;
  std::optional<SvgPaint> stroke;
  std::optional<SvgFillRule> fill_rule;
  std::optional<SvgFillRule> clip_rule;
  std::optional<double> stroke_width;
  std::optional<double> font_size;
  std::optional<bool> bold;
  bool hide = false;
  std::optional<double> own_opacity;
  std::optional<double> fill_opacity;
  std::optional<double> stroke_opacity;
};
SvgStylePatch style_patch(std::string_view declarations);
void apply_style_patch(const SvgStylePatch& patch, SvgStyleState& state, double& own_opacity);

// Class rules read into patches.
using SvgClassPatches = std::map<std::string, SvgStylePatch, std::less<>>;
SvgClassPatches class_patches(const SvgClassRules& rules);

// The element's style: the parent's, then its class rules in class order, its presentation
// attributes, its style attribute; opacity multiplied by the parent's last.
SvgStyleState element_style(const SvgAttributes& attributes, const SvgStyleState& parent,
                            const SvgClassRules& class_rules);
// The same with the rules read into patches.
SvgStyleState element_style(const SvgAttributes& attributes, const SvgStyleState& parent,
                            const SvgClassPatches& class_patches);

// Calls `visit(property, value)` for each "property: value" of a declaration text split on ";",
// the property trimmed and lower-cased; declarations without a colon or property are skipped.
// Stops early when `visit` returns false.
template <class Visit>
void for_each_style_declaration(std::string_view text, Visit&& visit) {
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(';', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view declaration = text.substr(begin, end - begin);
    begin = end + 1;
    const std::size_t colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string property = base::ascii_lowercase(base::trim_ascii(declaration.substr(0, colon)));
    if (property.empty()) continue;
    if (!visit(std::string_view(property), declaration.substr(colon + 1))) return;
  }
}

// Applies "property: value; ..." to `state`; an opacity declaration sets `own_opacity`.
void apply_style_declarations(std::string_view declarations, SvgStyleState& state, double& own_opacity);

// url(#id) (anything after the parenthesis ignored) or a colour; everything else is no paint.
SvgPaint parse_paint(std::string_view text);
// #rgb, #rrggbb, #rrggbbaa (alpha ignored), rgb(r, g, b) with numbers or percentages, or one of
// SVG's named colours. none, transparent, currentColor and anything else: no colour.
std::optional<SvgColor> parse_color(std::string_view text);
// A number or percentage clamped to 0..1; 1 when the text is not a number.
double parse_opacity(std::string_view text);
SvgFillRule parse_fill_rule(std::string_view text);
// "bold" or a whole number of at least 600 up to 65535.
bool parse_font_weight(std::string_view text);

// A paint resolved against the document's gradients: none, a colour or a finished gradient.
using SvgResolvedPaint = std::variant<std::monostate, SvgColor, geometry2d::GradientPaint>;

// What a shape is drawn with.
struct SvgFinalPaint {
  SvgResolvedPaint stroke;
  SvgResolvedPaint fill;
  double stroke_width = 0.0;  // drawing units
  double stroke_opacity = 1.0;
  double fill_opacity = 1.0;
  SvgFillRule fill_rule = SvgFillRule::NonZero;
  std::string name;
};

// The final paint of a shape drawn with `style` under `transform`, with its paints already
// resolved by the caller. `blur_opacity` is the opacity stored with a Gaussian blur in force:
// the blur carries the group opacity, so the shape keeps only the part beyond it.
SvgFinalPaint final_paint(const SvgStyleState& style, const Affine& transform, std::optional<double> blur_opacity,
                          SvgResolvedPaint stroke, SvgResolvedPaint fill);

// √((a² + b² + c² + d²) / 2) of the transform's linear part: how it scales a stroke width.
double stroke_width_scale(const Affine& transform);

}  // namespace korvaine::svg
