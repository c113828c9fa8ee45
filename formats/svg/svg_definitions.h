// What an SVG document defines for its shapes to use, read in one pass before the document is
// drawn (so that references may point forwards): gradients with their stops, Gaussian-blur and
// inner-glow filters, the class rules of style sheets, and the referenced elements (templates
// for use, clip-path and mask). Also the resolution of a paint against the gradients and of an
// element's filter reference into the records its shapes carry.
//
// Templates are shared, immutable subtrees of the document. Elements nested deeper than 1,024
// levels end the import, so every walk over a template stays shallow. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "formats/xml/xml_events.h"
#include "formats/svg/svg_attributes.h"
#include "formats/svg/svg_coordinates.h"
#include "formats/svg/svg_error.h"
#include "formats/svg/svg_shapes.h"
#include "formats/svg/svg_style.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::svg {

inline constexpr std::size_t max_nesting_depth = 1024;
inline constexpr std::string_view nesting_message = "element nesting exceeds the limit of 1024 levels";

struct RawGradient {
  std::string id;
  bool radial = false;
  // Linear x1, y1, x2, y2 (the fifth unused); radial cx, cy, r (absolute), fx, fy.
  std::array<double, 5> geometry{};
  std::vector<geometry2d::SvgGradientStop> stops;
  std::optional<std::string> href;
  Affine transform;
  bool user_space = false;
  geometry2d::GradientSpread spread = geometry2d::GradientSpread::Pad;
};

struct RawGaussianBlur {
  double std_dev_x = 0.0;
  double std_dev_y = 0.0;
};

struct RawInnerGlow {
  double std_dev_x = 0.0;
  double std_dev_y = 0.0;
  SvgColor color;
};

// One element of the document: lower-cased local name, attributes, children in order.
struct SvgTemplateNode {
  std::string name;
  SvgAttributes attributes;
  std::vector<std::shared_ptr<const SvgTemplateNode>> children;
};

struct SvgDefinitions {
  std::map<std::string, RawGradient, std::less<>> gradients;
  std::map<std::string, RawGaussianBlur, std::less<>> blurs;
  std::map<std::string, RawInnerGlow, std::less<>> glows;
  std::map<std::string, std::shared_ptr<const SvgTemplateNode>, std::less<>> templates;
  SvgClassRules class_rules;
  SvgClassPatches class_patches;  // the class rules read into patches, after the whole document
  // The root's viewport in user units (viewBox or plain width and height), set by the walk when
  // it meets the root: the size of a use of a symbol that gives none, and of percentages.
  std::optional<Size> viewport_size;
  // How many shape and text elements the whole document holds (those in definitions too).
  std::size_t shape_elements = 0;
};

// Element names of both passes: text after the last ':', ASCII lower case, empty when the bytes
// are not UTF-8.
std::string local_element_name(std::string_view name);
// Attribute names: text after the last ':', case kept.
std::string_view local_attribute_name(std::string_view name);

// Reads the whole document. XML errors are SvgParseError with `source`; a malformed
// gradientTransform and too deep nesting are SvgUnsupportedGeometry.
std::variant<SvgDefinitions, SvgIoError> collect_definitions(std::span<const std::uint8_t> bytes,
                                                             std::string_view source);
// The same, keeping the document's XML events in `recording` for the walk that follows.
std::variant<SvgDefinitions, SvgIoError> collect_definitions(std::span<const std::uint8_t> bytes,
                                                             std::string_view source,
                                                             xml::XmlEventRecording& recording);

// A gradient attribute: a number or a percentage (divided by 100), else `fallback`.
double gradient_coordinate(const SvgAttributes& attributes, std::string_view name, double fallback);

// Adds every node of `root`'s subtree whose id is in `referenced` to `templates` (later nodes
// replace earlier ones).
void register_templates(const std::shared_ptr<const SvgTemplateNode>& root,
                        const std::unordered_set<std::string>& referenced,
                        std::map<std::string, std::shared_ptr<const SvgTemplateNode>, std::less<>>& templates);

// The paint for one shape: colours as they are, references to gradients finished with sorted
// stops (taken over href chains of at most 32 steps) and the transform from gradient space to
// drawing space (`box` is the shape's user-space box, needed for object-bounding-box units).
SvgResolvedPaint resolve_paint(const SvgPaint& paint,
                               const std::map<std::string, RawGradient, std::less<>>& gradients,
                               const Affine& current, const std::optional<Bounds>& box);

// The id of an element's filter: its filter attribute, overridden by a filter declaration of its
// style attribute; the value must be url(#id) with the parenthesis last.
std::optional<std::string> filter_reference(const SvgAttributes& attributes);

// The blur and glow records in force for an element's subtree.
struct SvgFilterRecords {
  std::optional<geometry2d::SvgGaussianBlur> blur;
  std::optional<geometry2d::SvgInnerGlow> inner_glow;
};

// The records for an element: the inherited ones, replaced by a new numbered record when the
// element names a known blur or glow. `counter` numbers filter instances from 1 (saturating).
SvgFilterRecords resolve_filters(const SvgAttributes& attributes, const Affine& transform, const SvgStyleState& style,
                                 const SvgFilterRecords& inherited, const SvgDefinitions& definitions,
                                 std::uint64_t& counter);

// The id of url(#id) (trimmed, parenthesis last), for clip-path and mask values.
std::optional<std::string> url_reference(std::string_view value);

}  // namespace korvaine::svg
