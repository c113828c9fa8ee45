/*
 * Gathers what an SVG document defines for use by reference, and later answers those references.
 * collect runs DefinitionsReader over the XML events; the reader files gradients, blurs and glows
 * as their elements end, and collects the style rules, the ids referred to and the subtrees that
 * could be templates. Only after the whole document has been read does finish match ids with
 * subtrees, since a reference may come before its target. resolve_paint and resolve_filters then
 * look things up in the finished maps for one element at a time.
 */
#include "formats/svg/svg_definitions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "formats/xml/xml_events.h"
#include "libs/base/text.h"
#include "formats/svg/svg_values.h"

namespace korvaine::svg {

namespace {

using geometry2d::GradientSpread;
using geometry2d::SvgGradientStop;

std::string_view trim(std::string_view text) { return base::trim_ascii(text); }

// Anything else in a selector, such as the space in ".a b" or the second dot in ".a.b", makes
// read_style_sheet skip that selector.
bool is_class_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Works by finding brace pairs and splitting what stands before each at commas. A rule without its
// closing brace ends the reading; rules already stored stay.
void read_style_sheet(std::string_view text, SvgClassRules& rules) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) return;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) return;
    const std::string_view selectors = text.substr(pos, open - pos);
    const std::string_view declarations = text.substr(open + 1, close - open - 1);
    pos = close + 1;
    std::size_t begin = 0;
    // The last selector has no comma, so begin ends up one past the size, and that stops the loop.
    while (begin <= selectors.size()) {
      std::size_t comma = selectors.find(',', begin);
      if (comma == std::string_view::npos) comma = selectors.size();
      const std::string_view selector = trim(selectors.substr(begin, comma - begin));
      begin = comma + 1;
      if (base::ascii_iequals(selector, "text")) {
        // The colon keeps this key apart from class names, which cannot contain one. A later text
        // rule replaces the earlier one, while class rules add up.
        rules["element:text"] = std::string(declarations);
      } else if (selector.size() > 1 && selector.front() == '.' &&
                 std::all_of(selector.begin() + 1, selector.end(), is_class_name_char)) {
        // Rules for one class are joined in sheet order: ".a{fill:red} .a{stroke:blue}" is stored
        // as "fill:red;stroke:blue". The ';' is needed because the last declaration of a block may
        // lack one.
        std::string& rule = rules[std::string(selector.substr(1))];
        if (!rule.empty()) rule += ';';
        rule.append(declarations);
      }
    }
  }
}

// The part after '#' of a trimmed href value.
std::optional<std::string> local_href(std::string_view value) {
  value = trim(value);
  // Only references within the document count; "other.svg#a" gives nothing.
  if (value.empty() || value.front() != '#') return std::nullopt;
  return std::string(value.substr(1));
}

// Each start that succeeds pushes one entry on open_kinds_ and its end pops it, whereas open_
// holds only the elements kept as template nodes. gradient_ and filter_ hold the element being
// read until its end tag files it. A handler that returns false has set error first.
class DefinitionsReader final : public xml::XmlEventHandler {
 public:
  SvgDefinitions definitions;
  std::optional<SvgIoError> error;
  std::string source;

  bool start_element(std::string_view raw_name, std::span<const xml::XmlAttribute> raw_attributes) override {
    // Counted before the early return for passed-over elements, because end_element lowers the
    // depth for those too.
    if (++depth_ > max_nesting_depth) return fail(SvgUnsupportedGeometry{std::string(nesting_message)});
    const std::string name = local_element_name(raw_name);
    if (name == "path" || name == "rect" || name == "circle" || name == "ellipse" || name == "line" ||
        name == "polyline" || name == "polygon" || name == "text") {
      // Counted before anything is passed over, so shapes without an id and shapes inside
      // definitions are included.
      ++definitions.shape_elements;
    }
    // Most elements define nothing and reference nothing that the definitions need: those are
    // passed over without building their attribute list.
    if (open_.empty() && !defines_something(name) && !names_a_definition(raw_attributes)) {
      open_kinds_.push_back(Open::passed_over);
      return true;
    }
    scratch_.clear();
    scratch_.reserve(raw_attributes.size());
    // Stored under local names, so xlink:href and href are the same attribute and the later one
    // wins.
    for (const auto& a : raw_attributes) scratch_.set(local_attribute_name(a.name), a.value);
    const SvgAttributes& attributes = scratch_;
    // Only elements with an id, and what they contain, can become templates: the tree is kept
    // for those subtrees alone.
    const bool keep = !open_.empty() || attributes.find("id") != nullptr;

    // The target need not have been seen yet; the id is just remembered until finish.
    if (const std::string* href = attributes.find("href")) {
      if (auto id = local_href(*href)) referenced_.insert(std::move(*id));
    }
    for (std::string_view reference : {"clip-path", "mask"}) {
      if (const std::string* value = attributes.find_ignoring_case(reference)) {
        if (auto id = url_reference(*value)) referenced_.insert(std::move(*id));
      }
    }
    if (name == "style") {
      in_style_ = true;
      style_text_.clear();
    } else if (name == "lineargradient" || name == "radialgradient") {
      if (!start_gradient(name == "radialgradient", attributes)) return false;
    } else if (name == "stop") {
      // Stops outside a gradient, or in one without an id, have nowhere to go and are skipped.
      if (gradient_) add_stop(attributes);
    } else if (name == "filter") {
      const std::string* id = attributes.find("id");
      // Without an id the filter cannot be referred to, so filter_ stays empty and its children
      // are ignored.
      if (id && !id->empty()) filter_ = OpenFilter{*id};
    } else if (name == "fegaussianblur") {
      if (filter_) read_blur(attributes);
    } else if (name == "feflood") {
      if (filter_) read_flood(attributes);
    }
    if (keep) {
      auto node = std::make_shared<SvgTemplateNode>();
      node->name = name;
      // This has to come after the last use of attributes, which refers to scratch_. The
      // moved-from list is cleared before the next element fills it.
      node->attributes = std::move(scratch_);
      open_.push_back(std::move(node));
    }
    open_kinds_.push_back(keep ? Open::kept : Open::not_kept);
    return true;
  }

  bool end_element(std::string_view raw_name) override {
    --depth_;
    // Elements that change reader state, such as style or filter, are not passed over, so nothing
    // below is missed here.
    if (!open_kinds_.empty() && open_kinds_.back() == Open::passed_over) {
      open_kinds_.pop_back();
      return true;
    }
    const std::string name = local_element_name(raw_name);
    if (name == "lineargradient" || name == "radialgradient") {
      if (gradient_) {
        std::string id = gradient_->id;
        // A later gradient with the same id replaces the earlier one. The id is copied out first
        // so that the key does not depend on the object being moved.
        definitions.gradients[id] = std::move(*gradient_);
        gradient_.reset();
      }
    } else if (name == "filter") {
      // A filter without a valid blur leaves no record. With a flood colour it is filed as an
      // inner glow, otherwise as a plain blur.
      if (filter_ && filter_->has_blur) {
        if (filter_->flood) {
          definitions.glows[filter_->id] = RawInnerGlow{filter_->std_dev_x, filter_->std_dev_y, *filter_->flood};
        } else {
          definitions.blurs[filter_->id] = RawGaussianBlur{filter_->std_dev_x, filter_->std_dev_y};
        }
      }
      filter_.reset();
    } else if (name == "style") {
      // Read only at the end tag, so that text arriving in several pieces is parsed as one sheet.
      if (in_style_) read_style_sheet(style_text_, definitions.class_rules);
      in_style_ = false;
    }
    const bool kept = !open_kinds_.empty() && open_kinds_.back() == Open::kept;
    if (!open_kinds_.empty()) open_kinds_.pop_back();
    if (kept && !open_.empty()) {
      // The node is complete now and becomes const. It goes to the enclosing kept element or, when
      // it was the outermost, to roots_, which thereby stays in document order.
      std::shared_ptr<const SvgTemplateNode> node = std::move(open_.back());
      open_.pop_back();
      if (open_.empty()) roots_.push_back(std::move(node));
      else open_.back()->children.push_back(std::move(node));
    }
    return true;
  }

  bool text(std::string_view text, bool) override {
    if (in_style_) style_text_.append(text);
    return true;
  }
  bool entity_reference(std::string_view) override { return true; }

  // Must run after the last event: before that, referenced_ and class_rules may be incomplete, and
  // a template could be missed.
  void finish() {
    for (const auto& root : roots_) register_templates(root, referenced_, definitions.templates);
    definitions.class_patches = class_patches(definitions.class_rules);
  }

 private:
  struct OpenFilter {
    std::string id;
    bool has_blur = false;
    double std_dev_x = 0.0;
    double std_dev_y = 0.0;
    std::optional<SvgColor> flood;
  };

  // Has to name every element start_element acts on; one left out would be passed over when it has
  // no id or reference. The names compared are already lowercase.
  static bool defines_something(std::string_view name) {
    return name == "style" || name == "lineargradient" || name == "radialgradient" || name == "stop" ||
           name == "filter" || name == "fegaussianblur" || name == "feflood";
  }

  // Whether an attribute is one that start_element reads of every element.
  static bool names_a_definition(std::span<const xml::XmlAttribute> attributes) {
    // Case counts for id and href but not for clip-path and mask, just as in the lookups of
    // start_element.
    for (const auto& a : attributes) {
      const std::string_view local = local_attribute_name(a.name);
      if (local == "id" || local == "href" || base::ascii_iequals(local, "clip-path") ||
          base::ascii_iequals(local, "mask")) {
        return true;
      }
    }
    return false;
  }

  bool fail(SvgIoError e) {
    error = std::move(e);
    return false;
  }

  bool start_gradient(bool radial, const SvgAttributes& attributes) {
    const std::string* id = attributes.find("id");
    // True means go on reading: a gradient nobody can refer to is skipped, not an error.
    if (!id || id->empty()) return true;
    RawGradient g;
    g.id = *id;
    g.radial = radial;
    if (const std::string* units = attributes.find("gradientUnits", "gradientunits")) {
      g.user_space = base::ascii_iequals(*units, "userSpaceOnUse");
    }
    if (const std::string* transform = attributes.find("gradientTransform", "gradienttransform")) {
      auto parsed = parse_transform_list(*transform);
      // An unreadable transform ends the whole read, whereas unreadable coordinates quietly take
      // their defaults.
      if (!parsed) return fail(SvgUnsupportedGeometry{"invalid transform: " + parsed.error()});
      g.transform = *parsed;
    }
    if (const std::string* spread = attributes.find("spreadMethod", "spreadmethod")) {
      const std::string lower = base::ascii_lowercase(*spread);
      // An unknown method counts as pad.
      g.spread = lower == "repeat" ? GradientSpread::Repeat : lower == "reflect" ? GradientSpread::Reflect : GradientSpread::Pad;
    }
    if (const std::string* href = attributes.find("href")) g.href = local_href(*href);
    if (radial) {
      const double cx = gradient_coordinate(attributes, "cx", 0.5);
      const double cy = gradient_coordinate(attributes, "cy", 0.5);
      // The order is cx, cy, r, fx, fy. The focus defaults to the centre actually read, not to
      // 0.5.
      g.geometry = {cx, cy, std::abs(gradient_coordinate(attributes, "r", 0.5)), gradient_coordinate(attributes, "fx", cx),
                    gradient_coordinate(attributes, "fy", cy)};
    } else {
      // The order is x1, y1, x2, y2 and an unused fifth number; the defaults run from left to
      // right across the box.
      g.geometry = {gradient_coordinate(attributes, "x1", 0.0), gradient_coordinate(attributes, "y1", 0.0),
                    gradient_coordinate(attributes, "x2", 1.0), gradient_coordinate(attributes, "y2", 0.0), 0.0};
    }
    gradient_ = std::move(g);
    return true;
  }

  void add_stop(const SvgAttributes& attributes) {
    std::optional<SvgColor> color;
    if (const std::string* value = attributes.find("stop-color")) color = parse_color(*value);
    double opacity = 1.0;
    if (const std::string* value = attributes.find("stop-opacity")) {
      if (auto number = parse_plain_number(*value)) opacity = *number;
    }
    if (const std::string* style = attributes.find("style")) {
      // Style declarations come after the attributes and so override them. An unreadable
      // stop-opacity keeps the earlier value, but an unreadable stop-color discards the
      // attribute's colour as well and leaves the default.
      for_each_style_declaration(*style, [&](std::string_view property, std::string_view value) {
        if (property == "stop-opacity") {
          if (auto number = parse_plain_number(trim(value))) opacity = *number;
        } else if (property == "stop-color") {
          color = parse_color(value);
        }
        return true;
      });
    }
    const double offset = gradient_coordinate(attributes, "offset", 0.0);
    const SvgColor c = color.value_or(SvgColor{});
    // NaN is let through on purpose of the test; total_less gives it a fixed place when the stops
    // are sorted.
    auto clamp01 = [](double v) { return std::isnan(v) ? v : std::clamp(v, 0.0, 1.0); };
    gradient_->stops.push_back(SvgGradientStop{clamp01(offset), clamp01(opacity), {c.red, c.green, c.blue}});
  }

  // One number serves both axes: "3" gives 3 and 3, "3,4" gives 3 and 4, and numbers after the
  // second are ignored. A single unreadable token makes the whole value invalid.
  void read_blur(const SvgAttributes& attributes) {
    const std::string* value = attributes.find("stdDeviation", "stddeviation");
    if (!value) return;
    std::vector<double> numbers;
    bool valid = true;
    std::size_t pos = 0;
    const std::string_view text = *value;
    while (pos < text.size()) {
      while (pos < text.size() && (is_svg_space(text[pos]) || text[pos] == ',')) ++pos;
      const std::size_t begin = pos;
      while (pos < text.size() && !is_svg_space(text[pos]) && text[pos] != ',') ++pos;
      // Reached when only separators were left, as after "3, "; without it an empty token would
      // make the value invalid.
      if (pos == begin) break;
      const auto number = parse_plain_number(text.substr(begin, pos - begin));
      if (!number) valid = false;
      else numbers.push_back(*number);
    }
    if (numbers.empty()) valid = false;
    double x = 0.0, y = 0.0;
    if (valid) {
      x = numbers[0];
      y = numbers.size() > 1 ? numbers[1] : numbers[0];
      valid = std::isfinite(x) && std::isfinite(y) && x >= 0.0 && y >= 0.0;
    }
    // The last blur with a stdDeviation decides: an invalid one also cancels a valid one before
    // it.
    filter_->has_blur = valid;
    if (valid) {
      filter_->std_dev_x = x;
      filter_->std_dev_y = y;
    }
  }

  // The first flood-color in the style wins over the attribute. An unreadable colour leaves flood
  // empty, so the filter is filed as a blur, not as a glow.
  void read_flood(const SvgAttributes& attributes) {
    std::optional<std::string> text;
    if (const std::string* style = attributes.find("style")) {
      for_each_style_declaration(*style, [&](std::string_view property, std::string_view value) {
        if (property != "flood-color") return true;
        text = std::string(value);
        return false;
      });
    }
    if (!text) {
      if (const std::string* value = attributes.find("flood-color", "floodcolor")) text = *value;
    }
    filter_->flood = text ? parse_color(*text) : std::nullopt;
  }

  std::size_t depth_ = 0;
  std::vector<std::shared_ptr<SvgTemplateNode>> open_;
  // Per open element: passed over by start_element (nothing to do at its end), or read and
  // whether it is in open_.
  enum class Open : std::uint8_t { passed_over, not_kept, kept };
  std::vector<Open> open_kinds_;
  SvgAttributes scratch_;           // the current element's attributes
  std::vector<std::shared_ptr<const SvgTemplateNode>> roots_;
  std::unordered_set<std::string> referenced_;
  bool in_style_ = false;
  std::string style_text_;
  std::optional<RawGradient> gradient_;
  std::optional<OpenFilter> filter_;
};

// Offsets compared by the total order of doubles (NaN sorts after everything positive).
bool total_less(double a, double b) {
  // The bits of negative doubles grow as the value falls, so their lower 63 bits are flipped to
  // make integer order match. -0.0 gets key -1 and 0.0 gets key 0. A plain < would not do, since
  // NaN breaks the ordering that sorting requires.
  auto key = [](double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

}  // namespace

std::string local_element_name(std::string_view name) {
  // Names are nearly always ASCII, which needs no further check.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An invalid name becomes empty, which matches no known element. Otherwise "svg:linearGradient"
  // gives "lineargradient".
  if (!ascii && !base::is_valid_utf8(name)) return {};
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return base::ascii_lowercase(name);
}

std::string_view local_attribute_name(std::string_view name) {
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

std::optional<std::string> url_reference(std::string_view value) {
  value = trim(value);
  // Five characters are the least that hold "url(" and ")", so the subtraction below cannot wrap.
  // "url( #a )" gives "a"; with quotes inside, the first character is not '#' and nothing is
  // returned.
  if (value.size() < 5 || value.substr(0, 4) != "url(" || value.back() != ')') return std::nullopt;
  const std::string_view inside = trim(value.substr(4, value.size() - 5));
  if (inside.empty() || inside.front() != '#') return std::nullopt;
  return std::string(inside.substr(1));
}

namespace {

std::variant<SvgDefinitions, SvgIoError> collect(std::span<const std::uint8_t> bytes, std::string_view source,
                                                 xml::XmlEventRecording* recording) {
  DefinitionsReader reader;
  auto read = recording ? xml::read_and_record_xml_events(bytes, reader, *recording) : xml::read_xml_events(bytes, reader);
  // Looked at before the read result, so that the reason recorded by fail takes precedence over
  // the XML reader's message.
  if (reader.error) return std::move(*reader.error);
  if (!read) return SvgParseError{std::string(source), read.error()};
  reader.finish();
  return std::move(reader.definitions);
}

}  // namespace

std::variant<SvgDefinitions, SvgIoError> collect_definitions(std::span<const std::uint8_t> bytes,
                                                             std::string_view source) {
  return collect(bytes, source, nullptr);
}

std::variant<SvgDefinitions, SvgIoError> collect_definitions(std::span<const std::uint8_t> bytes,
                                                             std::string_view source,
                                                             xml::XmlEventRecording& recording) {
  return collect(bytes, source, &recording);
}

// A percentage becomes a fraction: "50%" gives 0.5. Missing and unreadable values both give the
// fallback.
double gradient_coordinate(const SvgAttributes& attributes, std::string_view name, double fallback) {
  const std::string* value = attributes.find(name);
  if (!value) return fallback;
  std::string_view text = trim(*value);
  double divisor = 1.0;
  if (!text.empty() && text.back() == '%') {
    text.remove_suffix(1);
    divisor = 100.0;
  }
  const auto number = parse_plain_number(text);
  return number ? *number / divisor : fallback;
}

void register_templates(const std::shared_ptr<const SvgTemplateNode>& root,
                        const std::unordered_set<std::string>& referenced,
                        std::map<std::string, std::shared_ptr<const SvgTemplateNode>, std::less<>>& templates) {
  // Depth first in document order, without recursion.
  std::vector<const std::shared_ptr<const SvgTemplateNode>*> pending{&root};
  while (!pending.empty()) {
    // The reference leads to the pointer held by the parent or by root, not into pending, so it
    // survives the pop and the pushes below.
    const std::shared_ptr<const SvgTemplateNode>& node = *pending.back();
    pending.pop_back();
    // Assignment lets the last element with a given id win, across roots as well, since finish
    // passes them in document order.
    if (const std::string* id = node->attributes.find("id"); id && referenced.count(*id)) templates[*id] = node;
    // Pushed in reverse so that the first child is popped next.
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) pending.push_back(&*child);
  }
}

// An empty result means there is nothing to paint with: no paint was given, the id is unknown, no
// stops were found, or a box is needed and absent.
SvgResolvedPaint resolve_paint(const SvgPaint& paint,
                               const std::map<std::string, RawGradient, std::less<>>& gradients,
                               const Affine& current, const std::optional<Bounds>& box) {
  if (const auto* color = std::get_if<SvgColor>(&paint)) return *color;
  const auto* reference = std::get_if<SvgPaintReference>(&paint);
  if (!reference) return std::monostate{};
  const auto found = gradients.find(reference->id);
  if (found == gradients.end()) return std::monostate{};
  const RawGradient& gradient = found->second;
  const RawGradient* source = &gradient;
  // Only the stops are taken along the href chain; kind, geometry, spread and transform stay those
  // of the gradient first named. The step limit ends chains that lead back to themselves.
  for (int step = 0; source->stops.empty(); ++step) {
    if (step == 32 || !source->href) return std::monostate{};
    const auto next = gradients.find(*source->href);
    if (next == gradients.end()) return std::monostate{};
    source = &next->second;
  }
  geometry2d::GradientPaint result;
  result.kind = gradient.radial ? geometry2d::GradientKind::Radial : geometry2d::GradientKind::Linear;
  result.geometry = gradient.geometry;
  result.stops = source->stops;
  // Stops with equal offsets must keep their document order, because a sharp colour change is
  // written as two stops at one offset.
  std::stable_sort(result.stops.begin(), result.stops.end(),
                   [](const SvgGradientStop& a, const SvgGradientStop& b) { return total_less(a.offset, b.offset); });
  result.spread = gradient.spread;
  if (gradient.user_space) {
    result.transform = current * gradient.transform;
  } else {
    if (!box) return std::monostate{};
    // Stretches the unit square over the box: for x 10 to 30 and y 5 to 15, the point (0.5, 0.5)
    // lands on (20, 10).
    const Affine unit_box{box->max_x - box->min_x, 0.0, 0.0, box->max_y - box->min_y, box->min_x, box->min_y};
    result.transform = current * unit_box * gradient.transform;
  }
  return result;
}

std::optional<std::string> filter_reference(const SvgAttributes& attributes) {
  std::optional<std::string> value;
  if (const std::string* filter = attributes.find_ignoring_case("filter")) value = *filter;
  if (const std::string* style = attributes.find("style")) {
    // The first filter declaration in the style overrides the attribute, even "none", which is no
    // url reference and so yields no filter.
    for_each_style_declaration(*style, [&](std::string_view property, std::string_view text) {
      if (property != "filter") return true;
      value = std::string(trim(text));
      return false;
    });
  }
  if (!value) return std::nullopt;
  return url_reference(*value);
}

// Starts from the inherited records and replaces just the kind the element's own filter defines. A
// missing or unknown reference leaves the inherited ones as they are.
SvgFilterRecords resolve_filters(const SvgAttributes& attributes, const Affine& transform, const SvgStyleState& style,
                                 const SvgFilterRecords& inherited, const SvgDefinitions& definitions,
                                 std::uint64_t& counter) {
  SvgFilterRecords records = inherited;
  const auto id = filter_reference(attributes);
  if (!id) return records;
  auto next_id = [&] {
    // The counter belongs to the caller and runs on across elements, so records get distinct
    // numbers; at the maximum it stays put and does not wrap to 0.
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
    return counter;
  };
  if (const auto blur = definitions.blurs.find(*id); blur != definitions.blurs.end()) {
    records.blur = geometry2d::SvgGaussianBlur{transform, next_id(), style.opacity, blur->second.std_dev_x,
                                               blur->second.std_dev_y};
  }
  // Not an else branch: an id filed in both maps by two filter elements gives both records, each
  // with its own number.
  if (const auto glow = definitions.glows.find(*id); glow != definitions.glows.end()) {
    const SvgColor c = glow->second.color;
    records.inner_glow = geometry2d::SvgInnerGlow{transform, next_id(), glow->second.std_dev_x, glow->second.std_dev_y,
                                                  {c.red, c.green, c.blue}};
  }
  return records;
}

}  // namespace korvaine::svg
