/*
 * Turns SVG bytes, or a file read into memory, into display elements in drawing coordinates. The
 * entry points at the end meet in walk, which collects the definitions while recording the XML
 * events and then replays those events into DocumentWalker. For elements it draws or descends
 * into, the walker derives transform, style, clips and filters from the enclosing element, hands
 * finished shapes and texts to a sink and pushes the derived state for the children. Without a
 * caller's sink the elements collect in the returned document. A failing step stores its reason in
 * the walker's error and returns false, and walk checks that error before it looks at anything
 * else.
 */
#include "formats/svg/svg_document.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "formats/xml/xml_events.h"
#include "libs/base/files.h"
#include "libs/base/text.h"
#include "formats/svg/svg_definitions.h"
#include "formats/svg/svg_references.h"
#include "formats/svg/svg_values.h"

namespace korvaine::svg {

namespace {

using geometry2d::ClipList;
using geometry2d::NativeGeometry;

// Shortest decimal text that reads back as `value`.
std::string number_text(double value) {
  char buffer[32];
  // 17 significant digits are enough to read back every finite double, so the loop ends with a
  // faithful text. 0.1 passes at 15 digits as "0.1", while 0.1 + 0.2 fails at 15 and 16 and
  // becomes "0.30000000000000004".
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

// Unicode white space at both ends removed (ASCII, NEL, NBSP and the U+2000 block, ...).
std::string_view trim_unicode_space(std::string_view text) {
  // Gives the byte length of the white-space character that begins the text, or 0 when there is
  // none. It reads t[0] unchecked, so the text must not be empty.
  auto leading = [](std::string_view t) -> std::size_t {
    const unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (t.size() >= 3) {
      const unsigned char c1 = static_cast<unsigned char>(t[1]), c2 = static_cast<unsigned char>(t[2]);
      if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                                     // U+1680
      if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
      if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                                     // U+205F
      if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                                     // U+3000
    }
    return 0;
  };
  while (!text.empty()) {
    const std::size_t n = leading(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them reaches the lead
  // byte. For "a" followed by C2 A0, start moves from 2 to 1 and both bytes go together.
  while (!text.empty()) {
    // Find the start of the last character and test it.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = text.substr(start);
    // The white space has to fill the whole last character: a space with stray continuation bytes
    // behind it gives 1 against a longer length and is kept.
    if (leading(last) != last.size()) break;
    text.remove_suffix(last.size());
  }
  return text;
}

// What a text element needs at its end tag, saved at its start tag because the content arrives
// only in between. The transform already includes the element's own.
struct PendingText {
  SvgStyleState style;
  double x = 0.0;
  double y = 0.0;
  Affine transform;
  std::string buffer;
};

// Keeps the elements in the document.
class KeepElements final : public SvgElementSink {
 public:
  explicit KeepElements(std::deque<SvgDisplayElement>& elements) : elements_(elements) {}
  void add(SvgDisplayElement&& element) override { elements_.push_back(std::move(element)); }

 private:
  std::deque<SvgDisplayElement>& elements_;
};

// Draws the document while the events go by. The four stacks stay equally long: a bottom entry
// that is never popped, plus one entry for each open element outside skipped subtrees. A new early
// return from start_element or end_element must keep that balance unless it ends the import.
class DocumentWalker final : public xml::XmlEventHandler {
 public:
  // Without a sink the elements are kept in the document.
  DocumentWalker(std::string_view source, const SvgDocumentImporter& options, SvgDefinitions& definitions,
                 SvgElementSink* sink)
      : source_(source),
        options_(options),
        definitions_(definitions),
        keep_(document_.elements),
        sink_(sink ? *sink : keep_),
        context_{definitions, options, element_count_, filter_counter_, sink_} {
    // The bottom entries let the first element read back() like any other.
    transforms_.push_back(Affine::identity());
    styles_.push_back(root_style());
    clips_.push_back(geometry2d::shared_empty_clip_list());
    filters_.push_back({});
  }

  std::optional<SvgIoError> error;
  bool root_seen = false;
  // Moves the document out, so call it once, after the replay. Its element list stays empty when
  // the caller supplied a sink.
  SvgDisplayDocument take_document() { return std::move(document_); }

  bool start_element(std::string_view raw_name, std::span<const xml::XmlAttribute> raw_attributes) override {
    // Counts skipped elements too, so the limit holds inside definitions as well: level 1,024
    // passes and level 1,025 is refused.
    if (++depth_ > max_nesting_depth) return unsupported(std::string(nesting_message));
    const std::string name = local_element_name(raw_name);
    SvgAttributes& attributes = attributes_;
    attributes.clear();
    attributes.reserve(raw_attributes.size());
    for (const auto& a : raw_attributes) attributes.set(local_attribute_name(a.name), a.value);

    if (name == "svg" && !root_seen) {
      auto root = svg_root(attributes, options_.unit_override);
      if (!root) return unsupported(root.error());
      // Replaces the bottom entry, from which the root then inherits like any child. Later svg
      // elements do not come here and are walked as ordinary elements.
      transforms_.front() = root->transform;
      document_.display_unit = root->display_unit;
      document_.page_bounds = root->page;
      document_.has_view_box = root->has_view_box;
      page_size_ = root->page_size;
      // Shared with the template code through the definitions, so it has to be set before the
      // first use is drawn.
      definitions_.viewport_size = root->page_size;
      root_seen = true;
    }
    // Inside a skipped subtree only the nesting is tracked. For defs holding one g the counter
    // runs 1, 2, 1, 0, and drawing resumes after the end tag of defs.
    if (skip_depth_ > 0) {
      if (skip_depth_ != std::numeric_limits<std::uint64_t>::max()) ++skip_depth_;
      return true;
    }
    // The content of these elements draws nothing where it stands; it takes effect through
    // references. Names arrive in lower case, hence "clippath".
    if (name == "defs" || name == "mask" || name == "symbol" || name == "marker" || name == "pattern" ||
        name == "clippath") {
      skip_depth_ = 1;
      return true;
    }
    Affine transform = transforms_.back();
    if (const std::string* text = attributes.find("transform")) {
      auto parsed = parse_transform_list(*text);
      if (!parsed) return unsupported("invalid transform: " + parsed.error());
      transform = transform * *parsed;
    }
    // A copy, because the rule for text elements below must not reach the siblings through the
    // stack.
    SvgStyleState parent = styles_.back();
    if (name == "text") {
      if (const auto rule = definitions_.class_patches.find("element:text"); rule != definitions_.class_patches.end()) {
        // The rule's opacity is gathered apart and multiplied in, so that it adds to the inherited
        // one instead of replacing it: 0.5 inherited and 0.5 from the rule give 0.25. Starting at
        // 1.0 leaves the inherited value unchanged when the rule sets none.
        double own = 1.0;
        apply_style_patch(rule->second, parent, own);
        parent.opacity *= own;
      }
    }
    const SvgStyleState style = element_style(attributes, parent, definitions_.class_patches);
    if (name == "text") {
      auto x = number_attribute(attributes, "x", 0.0);
      if (!x) return unsupported(x.error());
      auto y = number_attribute(attributes, "y", 0.0);
      if (!y) return unsupported(y.error());
      pending_text_ = PendingText{style, *x, *y, transform, {}};
    }
    // Resolved for groups as well as shapes, because children inherit the records from the stack.
    const SvgFilterRecords filters = resolve_filters(attributes, transform, style, filters_.back(), definitions_,
                                                     filter_counter_);
    auto clips = element_clips(name, attributes, transform, clips_.back(), definitions_, options_.max_reference_depth,
                               depth_);
    if (!clips) return unsupported(clips.error());

    // An invisible element skips only the drawing. It still pushes its state below, which
    // end_element will pop.
    if (style.visible) {
      if (name == "rect") {
        // Has to come before draw_shape, which reads the rewritten numbers from the same
        // attributes.
        if (!resolve_percentages(attributes)) return false;
      }
      if (name == "use") {
        auto target = use_target(attributes, transform, definitions_);
        if (!target) return unsupported(target.error());
        // A use without a target to draw is passed over without an error.
        if (*target) {
          auto done = instantiate_template(*(*target)->node, (*target)->transform, style, *clips, filters, context_, 0,
                                           depth_ + 1);
          if (!done) return unsupported(done.error());
        }
      } else if (!draw_shape(name, attributes, transform, style, *clips, filters)) {
        return false;
      }
    }
    // Pushed only after the drawing, which still needs the clips that are moved away here.
    transforms_.push_back(transform);
    styles_.push_back(style);
    clips_.push_back(std::move(*clips));
    filters_.push_back(filters);
    return true;
  }

  bool end_element(std::string_view raw_name) override {
    --depth_;
    const std::string name = local_element_name(raw_name);
    if (name == "text" && pending_text_) {
      // Taken out and reset first, so character data after the end tag is no longer gathered.
      PendingText text = std::move(*pending_text_);
      pending_text_.reset();
      if (!finish_text(text)) return false;
    }
    // Skipped elements pushed nothing, so nothing is popped for them.
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (name == "svg" && transforms_.size() < 2) {
      skip_depth_ = 0;
      return true;
    }
    // Keeps the bottom entry in place, so back() stays valid for whatever follows.
    if (transforms_.size() > 1) {
      transforms_.pop_back();
      styles_.pop_back();
      clips_.pop_back();
      filters_.pop_back();
    }
    return true;
  }

  bool text(std::string_view text, bool cdata) override {
    // Content of nested elements joins the same buffer: a text holding "a" and a tspan holding "b"
    // becomes "ab", drawn with the style and origin of the text element.
    if (pending_text_ && !cdata) pending_text_->buffer.append(text);
    return true;
  }

  // Outside a text element the reference cannot affect the drawing and is ignored. Inside one it
  // would leave a gap in the content, so it ends the import.
  bool entity_reference(std::string_view name) override {
    if (!pending_text_) return true;
    error = SvgParseError{std::string(source_), "unknown XML entity: &" + std::string(name) + ";"};
    return false;
  }

 private:
  // Returns false in every case, so a handler can record the error and stop in one statement.
  bool unsupported(std::string message) {
    error = SvgUnsupportedGeometry{std::move(message)};
    return false;
  }

  // Rewrites a rectangle's percentages as plain numbers in place. With a viewport 200 wide, a
  // width of "50%" becomes "100".
  bool resolve_percentages(SvgAttributes& attributes) {
    // Percentages are rare: most rectangles have no value ending in '%'.
    if (std::none_of(attributes.entries().begin(), attributes.entries().end(),
                     [](const auto& entry) { return base::trim_ascii(entry.second).ends_with('%'); })) {
      return true;
    }
    // Only these six are resolved; a percentage in another attribute stays as it is and needs no
    // viewport. x, width and rx refer to the viewport's width, the other three to its height.
    for (std::string_view name : {"x", "y", "width", "height", "rx", "ry"}) {
      const std::string* value = attributes.find(name);
      if (!value) continue;
      std::string_view text = base::trim_ascii(*value);
      if (text.empty() || text.back() != '%') continue;
      if (!page_size_) return unsupported(std::string(name) + " percentage requires an SVG viewport size");
      const auto number = parse_plain_number(base::trim_ascii(text.substr(0, text.size() - 1)));
      if (!number || !std::isfinite(*number)) return unsupported("invalid " + std::string(name) + " percentage");
      const bool horizontal = name == "x" || name == "width" || name == "rx";
      const double resolved = *number * (horizontal ? page_size_->width : page_size_->height) / 100.0;
      if (!std::isfinite(resolved)) return unsupported("invalid " + std::string(name) + " percentage");
      // The text reads back as the same double, so the detour through the attribute loses no
      // precision.
      attributes.set(name, number_text(resolved));
    }
    return true;
  }

  bool draw_shape(const std::string& name, const SvgAttributes& attributes, const Affine& transform,
                  const SvgStyleState& style, const ClipList& clip, const SvgFilterRecords& filters) {
    auto geometry = shape_geometry(name, attributes);
    if (!geometry) return unsupported(geometry.error());
    // An element that is no shape, such as a group, ends here without an error and without
    // counting towards the element limit.
    if (!*geometry) return true;
    if (auto counted = count_element(context_); !counted) return unsupported(counted.error());
    std::vector<NativeGeometry>& shapes = **geometry;
    // Taken before the transform changes the shapes in place, because gradients in
    // object-bounding-box units need the box in user space.
    const auto box = geometry_bounds(shapes);
    if (auto moved = transform_geometries(shapes, transform); !moved) return unsupported(moved.error());
    if (!shapes.empty()) {
      sink_.add(shape_element(std::move(shapes), style, transform, box, clip, filters, definitions_));
    }
    return true;
  }

  bool finish_text(const PendingText& text) {
    if (!text.style.visible) return true;
    const std::string_view content = trim_unicode_space(text.buffer);
    if (content.empty()) return true;
    // Mapping the origin and two points one unit away, then subtracting, leaves the axes free of
    // translation. User-space y grows downwards, so up is y - 1. Under a plain scale by 2, (10,
    // 20) maps to (20, 40), and the axes are (2, 0) and (0, -2).
    auto origin = map_point(text.transform, {text.x, text.y});
    auto along = map_point(text.transform, {text.x + 1.0, text.y});
    auto up = map_point(text.transform, {text.x, text.y - 1.0});
    if (!origin || !along || !up) return unsupported("non-finite coordinates");
    SvgDisplayElement element =
        shape_element({}, text.style, text.transform, std::nullopt, geometry2d::shared_empty_clip_list(), {}, definitions_);
    element.text = SvgText{std::string(content), *origin, {along->x - origin->x, along->y - origin->y},
                           {up->x - origin->x, up->y - origin->y}, text.style.font_size, text.style.bold};
    sink_.add(std::move(element));
    return true;
  }

  // A view: the caller's text has to outlive the walker. Errors copy it into a string of their
  // own.
  std::string_view source_;
  const SvgDocumentImporter& options_;
  SvgDefinitions& definitions_;
  SvgDisplayDocument document_;
  // Members are initialised in declaration order, so this must stay after document_, whose
  // elements it refers to, and before sink_ and context_.
  KeepElements keep_;
  SvgElementSink& sink_;
  std::uint64_t element_count_ = 0;
  std::uint64_t filter_counter_ = 0;
  SvgReferenceContext context_;
  std::vector<Affine> transforms_;
  std::vector<SvgStyleState> styles_;
  std::vector<ClipList> clips_;
  std::vector<SvgFilterRecords> filters_;
  // Open elements counted from the outermost skipped one, itself included; 0 while drawing.
  std::uint64_t skip_depth_ = 0;
  std::size_t depth_ = 0;
  // Empty until the root is met, and afterwards if the root yields no size; rectangle percentages
  // are then refused.
  std::optional<Size> page_size_;
  std::optional<PendingText> pending_text_;
  SvgAttributes attributes_;  // the current element's, reused from element to element
};

}  // namespace

namespace {

SvgImportResult walk(std::string_view source, std::span<const std::uint8_t> bytes, const SvgDocumentImporter& options,
                     SvgElementSink* sink) {
  if (options.max_elements == 0) return SvgUnsupportedGeometry{"the entity limit must be greater than zero"};
  // The document is parsed once: the definitions pass keeps its events, and the walk, which
  // needs every definition (references may point forwards), replays them.
  xml::XmlEventRecording events;
  auto definitions = collect_definitions(bytes, source, events);
  // Errors found while collecting the definitions return before the sink has been called. Errors
  // of the walk below can come after elements were already handed over, so a sink must be ready to
  // discard what it received.
  if (auto* e = std::get_if<SvgIoError>(&definitions)) return std::move(*e);
  SvgDefinitions& defs = std::get<SvgDefinitions>(definitions);
  // No more shapes than the element limit can be drawn.
  if (sink) sink->expect(static_cast<std::size_t>(std::min<std::uint64_t>(defs.shape_elements, options.max_elements)));
  DocumentWalker walker(source, options, defs, sink);
  events.replay(walker);
  // Checked before root_seen: a root that was refused also leaves root_seen false, and its own
  // message says more.
  if (walker.error) return std::move(*walker.error);
  if (!walker.root_seen) return SvgParseError{std::string(source), "missing <svg> root element"};
  return walker.take_document();
}

SvgImportResult read_document(const SvgDocumentImporter& options, const std::filesystem::path& path,
                              SvgElementSink* sink) {
  base::RegularFile::Failure failure;
  auto file = base::RegularFile::open(path, max_svg_file_bytes, failure);
  if (!file) {
    // Three kinds of failure: over the size limit, a system error with its number, and otherwise
    // the message from open. The text states the limit in words and has to change together with
    // max_svg_file_bytes.
    if (failure.step == base::RegularFile::Failure::Step::too_large) {
      return SvgReadError{path_text(path), "SVG file is too large (maximum size is 128 MiB)"};
    }
    if (failure.error_number != 0) return SvgReadError{path_text(path), failure.text()};
    return SvgReadError{path_text(path), file.error()};
  }
  auto bytes = file->read_all();
  if (!bytes) return SvgReadError{path_text(path), bytes.error()};
  // The temporary string lives until walk returns, which covers the view the walker keeps of it.
  return walk(path_text(path), *bytes, options, sink);
}

}  // namespace

SvgImportResult walk_svg_document(std::string_view source, std::span<const std::uint8_t> bytes,
                                  const SvgDocumentImporter& options) {
  return walk(source, bytes, options, nullptr);
}

SvgImportResult import_display_bytes(const SvgDocumentImporter& options, std::string_view source,
                                     std::span<const std::uint8_t> bytes) {
  return walk(source, bytes, options, nullptr);
}

// The returned document carries the page, display unit and view-box flag but no elements; those
// have gone to the sink.
SvgImportResult import_display_bytes(const SvgDocumentImporter& options, std::string_view source,
                                     std::span<const std::uint8_t> bytes, SvgElementSink& sink) {
  return walk(source, bytes, options, &sink);
}

// Used to name the source in messages; the file itself is opened through the original path.
std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

SvgImportResult import_display_document(const SvgDocumentImporter& options, const std::filesystem::path& path) {
  return read_document(options, path, nullptr);
}

SvgImportResult import_display_document(const SvgDocumentImporter& options, const std::filesystem::path& path,
                                        SvgElementSink& sink) {
  return read_document(options, path, &sink);
}

}  // namespace korvaine::svg
