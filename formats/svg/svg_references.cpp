/*
 * Expands references into drawable shapes and clip contours by walking template trees recursively.
 * instantiate_template draws: it derives transform, style, clips and filter records for a node,
 * hands finished elements to the sink in the shared context and passes the derived state down to
 * the children. Clip-path and mask references branch off through element_clips and end in
 * clip_geometry, which gathers contours only. Use chains are bounded by a depth count and
 * containment by a nesting count, so references that form a cycle end in an error instead of
 * endless recursion.
 */
#include "formats/svg/svg_references.h"

#include <limits>
#include <memory>

#include "libs/base/text.h"
#include "formats/svg/svg_values.h"

namespace korvaine::svg {

namespace {

using geometry2d::ClipList;
using geometry2d::NativeGeometry;
using geometry2d::SvgClipPath;

base::Error nesting_error() { return base::make_error(std::string(nesting_message)); }

bool is_clip_shape(std::string_view name) {
  return name == "path" || name == "rect" || name == "circle" || name == "ellipse" || name == "polygon" ||
         name == "polyline";
}

// The node's own transform is multiplied on the right, so a point passes through it first and then
// through the ancestors' transforms. With current translate(10,0) and an own scale(2), the point
// (3,0) goes to 6 and then to 16.
base::Result<Affine> node_transform(const SvgAttributes& attributes, const Affine& current) {
  const std::string* text = attributes.find("transform");
  if (!text) return current;
  auto parsed = parse_transform_list(*text);
  if (!parsed) return base::prefix_error("invalid transform: ", parsed.error());
  return current * *parsed;
}

// Whether every clip shape of the subtree uses the even-odd rule (false without any shape):
// clip rules for clip paths, fill rules for masks.
bool all_even_odd(const SvgTemplateNode& node, const SvgStyleState& parent, const SvgClassPatches& rules, bool fill_rule,
                  bool& any) {
  const SvgStyleState style = element_style(node.attributes, parent, rules);
  bool all = true;
  if (is_clip_shape(node.name)) {
    any = true;
    // A single shape with the non-zero rule makes the whole answer false, because a clip carries
    // one rule for all its contours.
    all = (fill_rule ? style.fill_rule : style.clip_rule) == SvgFillRule::EvenOdd;
  }
  for (const auto& child : node.children) all = all_even_odd(*child, style, rules, fill_rule, any) && all;
  return all;
}

bool mask_is_opaque_white(const SvgTemplateNode& node, const SvgStyleState& parent, const SvgClassPatches& rules) {
  const SvgStyleState style = element_style(node.attributes, parent, rules);
  if (is_clip_shape(node.name)) {
    const auto* fill = std::get_if<SvgColor>(&style.fill);
    if (!fill || *fill != SvgColor{255, 255, 255}) return false;
    if (!std::holds_alternative<std::monostate>(style.stroke)) return false;
    // The bound lies 2^-52 under 1, which tolerates rounding in the product; opacity 0.5 with full
    // fill opacity gives 0.5 and is refused. The negated comparison refuses NaN as well.
    if (!(style.opacity * style.fill_opacity >= 0.9999999999999998)) return false;
  }
  for (const auto& child : node.children) {
    if (!mask_is_opaque_white(*child, style, rules)) return false;
  }
  return true;
}

// Shared by clip paths and masks: fill_rule is true for a mask, which then ignores clipPathUnits.
// A result without a value means no clip at all, not one that hides everything.
base::Result<std::optional<SvgClipPath>> clip_from(const SvgTemplateNode& node, const SvgDefinitions& definitions,
                                                   const Affine& current, std::uint64_t budget, std::size_t nesting,
                                                   bool fill_rule, const std::optional<Bounds>& box) {
  Affine space = current;
  if (const std::string* units = node.attributes.find("clipPathUnits");
      !fill_rule && units && base::trim_ascii(*units) == "objectBoundingBox") {
    // A box without width or height, such as that of a horizontal line, cannot scale the unit
    // square, so no clip results.
    if (!box || !(box->max_x > box->min_x) || !(box->max_y > box->min_y)) return std::optional<SvgClipPath>{};
    // Maps the unit square onto the box: for a box from (10,5) to (30,15) the matrix scales by 20
    // and 10 and shifts by (10,5), so the content point (0.5,0.5) lands at (20,10).
    space = current * Affine{box->max_x - box->min_x, 0.0, 0.0, box->max_y - box->min_y, box->min_x, box->min_y};
  }
  SvgClipPath clip;
  auto collected = clip_geometry(node, space, definitions, clip.geometry, 0, budget, nesting);
  if (!collected) return std::move(collected).take_error();
  if (clip.geometry.empty()) return std::optional<SvgClipPath>{};
  bool any = false;
  const bool all = all_even_odd(node, root_style(), definitions.class_patches, fill_rule, any);
  clip.even_odd = any && all;
  return std::optional<SvgClipPath>(std::move(clip));
}

}  // namespace

base::Result<void> count_element(SvgReferenceContext& context) {
  // Stops at the largest value instead of wrapping to 0, which would let the import run past the
  // limit. With a limit of 3 the fourth call fails.
  if (context.element_count != std::numeric_limits<std::uint64_t>::max()) ++context.element_count;
  if (context.element_count > context.limits.max_elements) {
    return base::make_error("geometry element count exceeds the configured limit of " +
                            std::to_string(context.limits.max_elements));
  }
  return {};
}

base::Result<std::optional<UseTarget>> use_target(const SvgAttributes& use, const Affine& current,
                                                  const SvgDefinitions& definitions) {
  // Both offsets are read before the reference, so a malformed x or y is an error even when the
  // href is missing or leads nowhere.
  auto x = number_attribute(use, "x", 0.0);
  if (!x) return std::move(x).take_error();
  auto y = number_attribute(use, "y", 0.0);
  if (!y) return std::move(y).take_error();
  const std::string* href = use.find_ignoring_case("href");
  if (!href) return std::optional<UseTarget>{};
  const std::string_view value = base::trim_ascii(*href);
  if (value.empty() || value.front() != '#') return std::optional<UseTarget>{};
  const auto found = definitions.templates.find(value.substr(1));
  if (found == definitions.templates.end()) return std::optional<UseTarget>{};
  const SvgTemplateNode& target = *found->second;
  auto viewport = symbol_viewport(target.name, target.attributes, use, definitions.viewport_size);
  if (!viewport) return std::move(viewport).take_error();
  if (!*viewport) return std::optional<UseTarget>{};
  // The target's content goes through the viewport first, then the offset, then the use element's
  // own transform. The pointer refers into the definitions, so they must outlive the result.
  return std::optional<UseTarget>(UseTarget{&target, current * Affine::translate(*x, *y) * **viewport});
}

base::Result<ClipList> element_clips(std::string_view name, const SvgAttributes& attributes, const Affine& transform,
                                     const ClipList& inherited, const SvgDefinitions& definitions,
                                     std::uint64_t budget, std::size_t nesting) {
  std::optional<SvgClipPath> clip_path;
  std::optional<SvgClipPath> mask;
  if (const std::string* value = attributes.find_ignoring_case("clip-path")) {
    if (auto id = url_reference(*value)) {
      // The shape's own box; a shape that does not read draws nothing, and says so itself.
      std::optional<Bounds> box;
      if (auto geometry = shape_geometry(name, attributes); geometry && *geometry) box = geometry_bounds(**geometry);
      auto resolved = resolve_clip_path(*id, definitions, transform, budget, nesting, box);
      if (!resolved) return std::move(resolved).take_error();
      clip_path = std::move(*resolved);
    }
  }
  if (const std::string* value = attributes.find_ignoring_case("mask")) {
    if (auto id = url_reference(*value)) {
      auto resolved = resolve_mask(*id, definitions, transform, budget, nesting);
      if (!resolved) return std::move(resolved).take_error();
      mask = std::move(*resolved);
    }
  }
  if (!clip_path && !mask) return inherited;
  // The parent's list may be shared with siblings and with elements already made, so it is copied
  // before anything is appended. `inherited` must therefore point to a list, even if an empty one.
  auto list = std::make_shared<std::vector<SvgClipPath>>(*inherited);
  if (clip_path) list->push_back(std::move(*clip_path));
  if (mask) list->push_back(std::move(*mask));
  return ClipList(std::move(list));
}

SvgDisplayElement shape_element(std::vector<NativeGeometry> geometry, const SvgStyleState& style,
                                const Affine& transform, const std::optional<Bounds>& box, const ClipList& clip,
                                const SvgFilterRecords& filters, const SvgDefinitions& definitions) {
  // `geometry` is already transformed but `box` is still in user space, so resolve_paint gets the
  // box together with the transform.
  SvgFinalPaint paint = final_paint(
      style, transform, filters.blur ? std::optional<double>(filters.blur->opacity) : std::nullopt,
      resolve_paint(style.stroke, definitions.gradients, transform, box),
      resolve_paint(style.fill, definitions.gradients, transform, box));
  SvgDisplayElement element;
  element.blur = filters.blur;
  element.inner_glow = filters.inner_glow;
  element.stroke = std::move(paint.stroke);
  element.fill = std::move(paint.fill);
  element.name = std::move(paint.name);
  element.stroke_width = paint.stroke_width;
  element.stroke_opacity = paint.stroke_opacity;
  element.fill_opacity = paint.fill_opacity;
  element.geometry = std::move(geometry);
  element.clip = clip;
  element.fill_rule = static_cast<std::uint8_t>(paint.fill_rule);
  return element;
}

// Handles a node before its children, so elements reach the sink in document order. `depth` grows
// only when a use is followed, `nesting` with each step down. Siblings start from the same parent
// state and do not affect each other's style or clips.
base::Result<void> instantiate_template(const SvgTemplateNode& node, const Affine& current,
                                        const SvgStyleState& parent_style, const ClipList& clip,
                                        const SvgFilterRecords& filters, SvgReferenceContext& context,
                                        std::uint64_t depth, std::size_t nesting) {
  if (depth > context.limits.max_reference_depth) {
    return base::make_error("SVG reference depth exceeds the configured limit of " +
                            std::to_string(context.limits.max_reference_depth));
  }
  if (nesting > max_nesting_depth) return nesting_error();
  if (node.name == "defs" || node.name == "mask" || node.name == "marker" || node.name == "pattern" ||
      node.name == "clippath") {
    return {};
  }
  auto transform = node_transform(node.attributes, current);
  if (!transform) return std::move(transform).take_error();
  const SvgStyleState style = element_style(node.attributes, parent_style, context.definitions.class_patches);
  // Returns before filters and clips are resolved, so a bad clip reference on a hidden node raises
  // no error, while a malformed transform already has. The children are skipped too.
  if (!style.visible) return {};
  const SvgFilterRecords records = resolve_filters(node.attributes, *transform, style, filters, context.definitions,
                                                   context.filter_counter);
  // What the chain of use elements has left over: with a limit of 8 and depth 3, clip content may
  // follow 5 more. A budget of 0 still admits clip shapes that need no use.
  const std::uint64_t budget = context.limits.max_reference_depth > depth ? context.limits.max_reference_depth - depth : 0;
  auto clips = element_clips(node.name, node.attributes, *transform, clip, context.definitions, budget, nesting);
  if (!clips) return std::move(clips).take_error();
  if (node.name == "use") {
    auto target = use_target(node.attributes, *transform, context.definitions);
    if (!target) return std::move(target).take_error();
    if (!*target) return {};
    return instantiate_template(*(*target)->node, (*target)->transform, style, *clips, records, context, depth + 1,
                                nesting + 1);
  }
  if (node.name != "text") {
    auto geometry = shape_geometry(node.name, node.attributes);
    if (!geometry) return std::move(geometry).take_error();
    if (*geometry) {
      // Counted once per shape element, however many subpaths it holds, and even when a path turns
      // out to have none.
      auto counted = count_element(context);
      if (!counted) return counted;
      std::vector<NativeGeometry>& shapes = **geometry;
      // Must come before the transform below, which changes the shapes in place.
      const auto box = geometry_bounds(shapes);
      auto moved = transform_geometries(shapes, *transform);
      if (!moved) return moved;
      if (!shapes.empty()) {
        context.output.add(
            shape_element(std::move(shapes), style, *transform, box, *clips, records, context.definitions));
      }
    }
  }
  for (const auto& child : node.children) {
    auto done = instantiate_template(*child, *transform, style, *clips, records, context, depth, nesting + 1);
    if (!done) return done;
  }
  return {};
}

base::Result<std::optional<SvgClipPath>> resolve_clip_path(std::string_view id, const SvgDefinitions& definitions,
                                                           const Affine& current, std::uint64_t budget,
                                                           std::size_t nesting, const std::optional<Bounds>& box) {
  const auto found = definitions.templates.find(id);
  if (found == definitions.templates.end()) return std::optional<SvgClipPath>{};
  return clip_from(*found->second, definitions, current, budget, nesting, false, box);
}

base::Result<std::optional<SvgClipPath>> resolve_mask(std::string_view id, const SvgDefinitions& definitions,
                                                      const Affine& current, std::uint64_t budget,
                                                      std::size_t nesting) {
  const auto found = definitions.templates.find(id);
  if (found == definitions.templates.end()) return std::optional<SvgClipPath>{};
  // Such a mask is dropped without an error, and the element is drawn as if it had none.
  if (!mask_is_opaque_white(*found->second, root_style(), definitions.class_patches)) {
    return std::optional<SvgClipPath>{};
  }
  return clip_from(*found->second, definitions, current, budget, nesting, true, std::nullopt);
}

// Applies the transform of each node it enters, including the clip path or mask element the walk
// starts from. After an error `out` may hold shapes gathered earlier, so the caller has to drop
// it, as clip_from does with its local clip.
base::Result<void> clip_geometry(const SvgTemplateNode& node, const Affine& current, const SvgDefinitions& definitions,
                                 std::vector<NativeGeometry>& out, std::uint64_t depth, std::uint64_t budget,
                                 std::size_t nesting) {
  if (depth > budget) {
    return base::make_error("SVG clip-path reference depth exceeds the configured limit of " + std::to_string(budget));
  }
  if (nesting > max_nesting_depth) return nesting_error();
  auto transform = node_transform(node.attributes, current);
  if (!transform) return std::move(transform).take_error();
  if (node.name == "use") {
    auto target = use_target(node.attributes, *transform, definitions);
    if (!target) return std::move(target).take_error();
    if (!*target) return {};
    return clip_geometry(*(*target)->node, (*target)->transform, definitions, out, depth + 1, budget, nesting + 1);
  }
  auto geometry = shape_geometry(node.name, node.attributes);
  if (!geometry) return std::move(geometry).take_error();
  if (*geometry) {
    auto moved = transform_geometries(**geometry, *transform);
    if (!moved) return moved;
    for (auto& g : **geometry) out.push_back(std::move(g));
  }
  for (const auto& child : node.children) {
    auto done = clip_geometry(*child, *transform, definitions, out, depth, budget, nesting + 1);
    if (!done) return done;
  }
  return {};
}

}  // namespace korvaine::svg
