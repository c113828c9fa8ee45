/*
 * Reads styling text into typed values and folds it over a parent's style to get an element's own.
 * Both element_style overloads run style_of, which copies the parent, applies class rules, then
 * presentation attributes, then the style attribute, so a later source overwrites an earlier one.
 * Declaration text goes through style_patch into a patch of optional values, and apply_style_patch
 * writes just the values that are set. The element's own opacity travels beside the state until
 * style_of multiplies it by the parent's. final_paint later combines a finished style with a
 * transform and paints the caller has resolved.
 */
#include "formats/svg/svg_style.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "libs/base/text.h"
#include "formats/svg/svg_values.h"

namespace korvaine::svg {

namespace {

struct NamedColor {
  std::string_view name;
  SvgColor color;
};

// parse_color searches this table by bisection with lower-cased text, so the entries must be
// sorted by name in byte order and spelled in lower case. An entry out of order could make other
// names unfindable.
constexpr NamedColor named_colors[] = {
#include "formats/svg/svg_named_colors.inc"
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) { return base::trim_ascii(text); }

// Takes lower-case digits only: 'F' gives -1 just as 'g' does, so callers lower-case the text
// first.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A stroke width or font size: a plain or absolute length in user units.
std::optional<double> user_length(std::string_view text) {
  const auto value = parse_user_length(trim(text));
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Unreadable, non-finite or negative text leaves the width already in `state`, normally the
// inherited one; zero is accepted. style_patch repeats this condition for declarations, so the two
// must change together.
void set_stroke_width(std::string_view text, SvgStyleState& state) {
  if (const auto width = user_length(text); width && *width >= 0.0) state.stroke_width = *width;
}

// Like set_stroke_width, except that zero is refused as well.
void set_font_size(std::string_view text, SvgStyleState& state) {
  if (const auto size = user_length(text); size && *size > 0.0) state.font_size = *size;
}

bool is_none(std::string_view text) { return base::ascii_iequals(trim(text), "none"); }
bool is_hidden(std::string_view text) { return base::ascii_iequals(trim(text), "hidden"); }

std::optional<double> rgb_component(std::string_view text) {
  text = trim(text);
  const bool percentage = !text.empty() && text.back() == '%';
  if (percentage) text.remove_suffix(1);
  const auto number = parse_plain_number(text);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // Divided first so that 50% is exactly 127.5 (rounded up to 128).
  const double value = percentage ? *number / 100.0 * 255.0 : *number;
  // Clamping before rounding keeps the result a whole number in 0..255, which parse_rgb's cast to
  // a byte relies on: 300 gives 255 and -5 gives 0.
  return std::round(std::clamp(value, 0.0, 255.0));
}

std::optional<SvgColor> parse_rgb(std::string_view inside) {
  std::vector<std::string_view> parts;
  // A single comma anywhere selects comma splitting, which keeps empty parts, so "1,,2,3" has four
  // parts and is refused. Without a comma, runs of white space separate the parts and no empty
  // ones arise.
  if (inside.find(',') != std::string_view::npos) {
    std::size_t begin = 0;
    while (true) {
      const std::size_t comma = inside.find(',', begin);
      parts.push_back(inside.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
      if (comma == std::string_view::npos) break;
      begin = comma + 1;
    }
  } else {
    std::size_t pos = 0;
    while (pos < inside.size()) {
      while (pos < inside.size() && is_ascii_space(inside[pos])) ++pos;
      const std::size_t begin = pos;
      while (pos < inside.size() && !is_ascii_space(inside[pos])) ++pos;
      if (pos > begin) parts.push_back(inside.substr(begin, pos - begin));
    }
  }
  if (parts.size() != 3) return std::nullopt;
  std::array<std::uint8_t, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    const auto component = rgb_component(parts[i]);
    if (!component) return std::nullopt;
    rgb[i] = static_cast<std::uint8_t>(*component);
  }
  return SvgColor{rgb[0], rgb[1], rgb[2]};
}

}  // namespace

// The stroke stays at its default, the variant's first alternative, which means no paint.
SvgStyleState root_style() {
  SvgStyleState state;
  state.name = "svg";
  state.fill = SvgColor{0, 0, 0};
  return state;
}

SvgPaint parse_paint(std::string_view text) {
  text = trim(text);
  // Matched on the text as written, not lower-cased, because the id inside must keep its case.
  // Without a closing parenthesis the text falls through to the colour syntaxes.
  if (text.size() > 3 && text.substr(0, 4) == "url(") {
    const std::size_t close = text.find(')', 4);
    if (close != std::string_view::npos) {
      const std::string_view inside = trim(text.substr(4, close - 4));
      if (!inside.empty() && inside.front() == '#') return SvgPaintReference{std::string(inside.substr(1))};
      return std::monostate{};
    }
  }
  if (const auto color = parse_color(text)) return *color;
  return std::monostate{};
}

std::optional<SvgColor> parse_color(std::string_view text) {
  const std::string lower = base::ascii_lowercase(trim(text));
  const std::string_view t = lower;
  // The empty case must leave here, since the next test reads the first character.
  if (t.empty() || t == "none" || t == "transparent") return std::nullopt;
  if (t.front() == '#') {
    const std::string_view digits = t.substr(1);
    if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) return std::nullopt;
    // Checking each digit up front lets the arithmetic below use hex_value without meeting -1.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; })) return std::nullopt;
    if (digits.size() == 3) {
      // A single digit stands for itself written twice, d * 16 + d = d * 17: in "#f80", f gives
      // 255, 8 gives 136 and 0 gives 0.
      auto twice = [&](int i) { return static_cast<std::uint8_t>(hex_value(digits[i]) * 17); };
      return SvgColor{twice(0), twice(1), twice(2)};
    }
    // Digit pair i, high digit first. Only pairs 0 to 2 are read, so an alpha pair is checked as
    // hex but has no effect.
    auto byte = [&](int i) { return static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1])); };
    return SvgColor{byte(0), byte(1), byte(2)};
  }
  // Drops the four characters of "rgb(" and the final parenthesis: "rgb(10,20,30)" has 13
  // characters, leaving the 8 of "10,20,30".
  if (t.size() >= 5 && t.substr(0, 4) == "rgb(" && t.back() == ')') return parse_rgb(t.substr(4, t.size() - 5));
  // Finds the first name not less than the text, so equality still has to be tested.
  const auto found = std::lower_bound(std::begin(named_colors), std::end(named_colors), t,
                                      [](const NamedColor& c, std::string_view name) { return c.name < name; });
  if (found != std::end(named_colors) && found->name == t) return found->color;
  return std::nullopt;
}

double parse_opacity(std::string_view text) {
  text = trim(text);
  double divisor = 1.0;
  if (!text.empty() && text.back() == '%') {
    text.remove_suffix(1);
    divisor = 100.0;
  }
  const auto number = parse_plain_number(text);
  if (!number || std::isnan(*number)) return 1.0;
  // "50%" gives 0.5 and "150%" gives 1. NaN is turned away above because clamping would not bring
  // it into range.
  return std::clamp(*number / divisor, 0.0, 1.0);
}

SvgFillRule parse_fill_rule(std::string_view text) {
  return base::ascii_iequals(trim(text), "evenodd") ? SvgFillRule::EvenOdd : SvgFillRule::NonZero;
}

bool parse_font_weight(std::string_view text) {
  text = trim(text);
  if (base::ascii_iequals(text, "bold")) return true;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit so that the value cannot overflow: it is at most 65535 * 10 + 9
    // before the function returns.
    if (value > 65535) return false;
  }
  return value >= 600;
}

SvgStylePatch style_patch(std::string_view declarations) {
  SvgStylePatch patch;
  // Values arrive untrimmed, so each parser called here trims its own. A later declaration of a
  // property overwrites an earlier one, but a stroke width or font size that fails its check
  // leaves the earlier value standing.
  for_each_style_declaration(declarations, [&](std::string_view property, std::string_view value) {
    if (property == "fill") patch.fill = parse_paint(value);
    else if (property == "stroke") patch.stroke = parse_paint(value);
    else if (property == "fill-rule") patch.fill_rule = parse_fill_rule(value);
    else if (property == "clip-rule") patch.clip_rule = parse_fill_rule(value);
    else if (property == "stroke-width") {
      if (const auto width = user_length(value); width && *width >= 0.0) patch.stroke_width = *width;
    } else if (property == "font-size") {
      if (const auto size = user_length(value); size && *size > 0.0) patch.font_size = *size;
    } else if (property == "font") {
      // Of the shorthand, only the size is taken: the first word that reads as a positive length.
      // In "italic 12px Arial" that is 12; with no such word the patch keeps what it had.
      std::size_t pos = 0;
      while (pos < value.size()) {
        while (pos < value.size() && is_ascii_space(value[pos])) ++pos;
        const std::size_t word_begin = pos;
        while (pos < value.size() && !is_ascii_space(value[pos])) ++pos;
        if (pos == word_begin) break;
        if (const auto size = user_length(value.substr(word_begin, pos - word_begin)); size && *size > 0.0) {
          patch.font_size = *size;
          break;
        }
      }
    } else if (property == "font-weight") patch.bold = parse_font_weight(value);
    else if (property == "display") {
      // Hiding works one way: other display or visibility values do not clear a `hide` set earlier
      // in the text.
      if (is_none(value)) patch.hide = true;
    } else if (property == "visibility") {
      if (is_hidden(value)) patch.hide = true;
    } else if (property == "opacity") patch.own_opacity = parse_opacity(value);
    else if (property == "fill-opacity") patch.fill_opacity = parse_opacity(value);
    else if (property == "stroke-opacity") patch.stroke_opacity = parse_opacity(value);
    return true;
  });
  return patch;
}

void apply_style_patch(const SvgStylePatch& patch, SvgStyleState& state, double& own_opacity) {
  // A set optional holding the empty paint means "none" was given and removes an inherited fill,
  // whereas an unset optional leaves that fill alone. The same holds for the stroke.
  if (patch.fill) state.fill = *patch.fill;
  if (patch.stroke) state.stroke = *patch.stroke;
  if (patch.fill_rule) state.fill_rule = *patch.fill_rule;
  if (patch.clip_rule) state.clip_rule = *patch.clip_rule;
  if (patch.stroke_width) state.stroke_width = *patch.stroke_width;
  if (patch.font_size) state.font_size = *patch.font_size;
  if (patch.bold) state.bold = *patch.bold;
  if (patch.hide) state.visible = false;
  // Goes to the caller's variable, not to `state.opacity`, which at this point still holds the
  // parent's product.
  if (patch.own_opacity) own_opacity = *patch.own_opacity;
  if (patch.fill_opacity) state.fill_opacity = *patch.fill_opacity;
  if (patch.stroke_opacity) state.stroke_opacity = *patch.stroke_opacity;
}

void apply_style_declarations(std::string_view declarations, SvgStyleState& state, double& own_opacity) {
  apply_style_patch(style_patch(declarations), state, own_opacity);
}

SvgClassPatches class_patches(const SvgClassRules& rules) {
  SvgClassPatches patches;
  // The rules are visited in key order and both maps order keys alike, so each new entry belongs
  // at the end and the hint spares a search.
  for (const auto& [name, declarations] : rules) patches.emplace_hint(patches.end(), name, style_patch(declarations));
  return patches;
}

namespace {

// element_style with `apply_class(name, state, own_opacity)` applying one class's rule.
template <typename ApplyClass>
SvgStyleState style_of(const SvgAttributes& attributes, const SvgStyleState& parent, ApplyClass&& apply_class) {

  // The attributes read here, found in one pass over the element's attributes; with two
  // spellings of one name (ignoring case), the first written counts.
  enum Name { class_, stroke, fill, fill_rule, clip_rule, stroke_width, font_size, font_weight, display, visibility,
              // These values index both `names` and `found`, so the enum and the name table must
              // keep the same order; `name_count` stays last because it sizes both arrays.
              opacity, stroke_opacity, fill_opacity, id, label, style, name_count };
  static constexpr std::string_view names[name_count] = {
      "class", "stroke", "fill", "fill-rule", "clip-rule", "stroke-width", "font-size", "font-weight", "display",
      "visibility", "opacity", "stroke-opacity", "fill-opacity", "id", "label", "style"};
  const std::string* found[name_count] = {};
  for (const auto& [name, value] : attributes.entries()) {
    for (int i = 0; i < name_count; ++i) {
      // The test for an empty slot is what makes the first spelling win. Comparing sizes first
      // cheaply rules out most names.
      if (!found[i] && names[i].size() == name.size() && base::ascii_iequals(name, names[i])) {
        found[i] = &value;
        break;
      }
    }
  }

  // Copying the parent is how inheritance works: whatever nothing below overwrites stays as the
  // parent had it.
  SvgStyleState state = parent;
  // Opacity is multiplied down the tree instead of inherited, so the element's own factor starts
  // at 1.
  double own_opacity = 1.0;
  if (const std::string* classes = found[class_]) {
    const std::string_view text = *classes;
    std::size_t pos = 0;
    while (pos < text.size()) {
      while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
      const std::size_t begin = pos;
      while (pos < text.size() && !is_ascii_space(text[pos])) ++pos;
      if (pos == begin) break;
      // Classes apply in the order the attribute lists them, so for "a b" the rule of b overrides
      // that of a where both set a property.
      apply_class(text.substr(begin, pos - begin), state, own_opacity);
    }
  }
  // Presentation attributes.
  if (const std::string* v = found[stroke]) state.stroke = parse_paint(*v);
  if (const std::string* v = found[fill]) state.fill = parse_paint(*v);
  if (const std::string* v = found[fill_rule]) state.fill_rule = parse_fill_rule(*v);
  if (const std::string* v = found[clip_rule]) state.clip_rule = parse_fill_rule(*v);
  if (const std::string* v = found[stroke_width]) set_stroke_width(*v, state);
  if (const std::string* v = found[font_size]) set_font_size(*v, state);
  if (const std::string* v = found[font_weight]) state.bold = parse_font_weight(*v);
  const std::string* shown = found[display];
  // Nothing here sets `visible` back to true, so an element under a hidden parent stays hidden
  // whatever its own attributes say.
  if (shown && is_none(*shown)) {
    state.visible = false;
  } else if (const std::string* v = found[visibility]; v && is_hidden(*v)) {
    state.visible = false;
  }
  if (const std::string* v = found[opacity]) own_opacity = parse_opacity(*v);
  if (const std::string* v = found[stroke_opacity]) state.stroke_opacity = parse_opacity(*v);
  if (const std::string* v = found[fill_opacity]) state.fill_opacity = parse_opacity(*v);
  if (const std::string* v = found[id]; v && !v->empty()) state.name = *v;
  // Comes after the id so that the label wins; an empty id or label leaves the name as it was.
  if (const std::string* v = found[label]; v && !v->empty()) state.name = *v;
  if (const std::string* v = found[style]) apply_style_declarations(*v, state, own_opacity);
  // Done last, once each source has had its chance to replace `own_opacity`. With a parent at 0.5,
  // a class opacity of 0.8 and an opacity attribute of 0.5, the attribute replaces the 0.8 and the
  // result is 0.25.
  state.opacity = parent.opacity * own_opacity;
  return state;
}

}  // namespace

// Parses a class's declaration text again for each element that uses it. A class without a rule
// changes nothing.
SvgStyleState element_style(const SvgAttributes& attributes, const SvgStyleState& parent,
                            const SvgClassRules& class_rules) {
  return style_of(attributes, parent, [&](std::string_view name, SvgStyleState& state, double& own_opacity) {
    if (const auto rule = class_rules.find(name); rule != class_rules.end()) {
      apply_style_declarations(rule->second, state, own_opacity);
    }
  });
}

// Applies patches already read by class_patches, so the rule text is not parsed per element.
SvgStyleState element_style(const SvgAttributes& attributes, const SvgStyleState& parent,
                            const SvgClassPatches& class_patches) {
  return style_of(attributes, parent, [&](std::string_view name, SvgStyleState& state, double& own_opacity) {
    if (const auto patch = class_patches.find(name); patch != class_patches.end()) {
      apply_style_patch(patch->second, state, own_opacity);
    }
  });
}

// The root mean square of the two scale factors when the axes are stretched separately: a uniform
// scale by 2 gives sqrt(8 / 2) = 2, a pure rotation gives 1, and factors 2 and 3 give about 2.55.
// Translation plays no part.
double stroke_width_scale(const Affine& t) { return std::sqrt((t.a * t.a + t.b * t.b + t.c * t.c + t.d * t.d) / 2.0); }

// Does not look at `style.visible`, so a hidden style still yields a full paint.
SvgFinalPaint final_paint(const SvgStyleState& style, const Affine& transform, std::optional<double> blur_opacity,
                          SvgResolvedPaint stroke, SvgResolvedPaint fill) {
  constexpr double epsilon = 2.220446049250313e-16;
  double group = style.opacity;
  // Divides out the share the blur already carries: a style opacity of 0.25 under a blur of 0.5
  // leaves 0.5, and the two multiply back to 0.25. A blur opacity of practically zero gives 0
  // instead of a division by it, and the clamp keeps the quotient at 1 when the style is more
  // opaque than the blur.
  if (blur_opacity) group = *blur_opacity <= epsilon ? 0.0 : std::clamp(style.opacity / *blur_opacity, 0.0, 1.0);
  SvgFinalPaint paint;
  paint.stroke = std::move(stroke);
  paint.fill = std::move(fill);
  paint.stroke_width = style.stroke_width * stroke_width_scale(transform);
  paint.stroke_opacity = group * style.stroke_opacity;
  paint.fill_opacity = group * style.fill_opacity;
  paint.fill_rule = style.fill_rule;
  paint.name = style.name;
  return paint;
}

}  // namespace korvaine::svg
