// The result of an SVG import: the drawable elements in document order, already in drawing
// coordinates with their resolved paint, clips and filter records, plus the page, the display
// unit and the view-box flag; and the options of one import.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "formats/svg/svg_coordinates.h"
#include "formats/svg/svg_style.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::svg {

// A text element: its content and where its baseline runs. The axes are the drawing-space
// images of one user unit along +x and one upwards.
struct SvgText {
  std::string content;
  Point origin;
  Point x_axis;
  Point y_axis;
  double font_size = 16.0;  // user units
  bool bold = false;
};

struct SvgDisplayElement {
  std::optional<geometry2d::SvgGaussianBlur> blur;
  std::optional<geometry2d::SvgInnerGlow> inner_glow;
  SvgResolvedPaint stroke;
  SvgResolvedPaint fill;
  std::string name;
  double stroke_width = 0.0;  // drawing units
  double stroke_opacity = 1.0;
  double fill_opacity = 1.0;
  std::vector<geometry2d::NativeGeometry> geometry;  // empty for text
  // The clips in force, outermost first; shared between the elements of one group, never null.
  geometry2d::ClipList clip;
  std::optional<SvgText> text;
  std::uint8_t fill_rule = 0;  // 0 nonzero, 1 even-odd
};

struct SvgDisplayDocument {
  std::optional<PageRect> page_bounds;
  // A deque: elements are built one by one and never move once made.
  std::deque<SvgDisplayElement> elements;
  std::optional<DisplayUnit> display_unit;
  bool has_view_box = false;
};

// Where an import hands its display elements, one by one in document order as they are made.
class SvgElementSink {
 public:
  virtual ~SvgElementSink() = default;
  // Before the first element: how many shape and text elements the document holds, a guide to
  // how many elements follow (shapes in definitions draw nothing, and each use draws its
  // target's again).
  virtual void expect(std::size_t count) { (void)count; }
  virtual void add(SvgDisplayElement&& element) = 0;
};

// The options of one import.
struct SvgDocumentImporter {
  std::uint64_t max_reference_depth = 32;  // use and clip-path chains
  std::uint64_t max_elements = 250'000;    // shape elements drawn, templates included; 0 is refused
  std::optional<std::uint8_t> unit_override;  // absent in this system
};

}  // namespace korvaine::svg
