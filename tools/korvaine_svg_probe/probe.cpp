/*
 * Runs one parser of the SVG importer, chosen by the first argument, and turns its result into a
 * line of JSON. The argument count is checked first, then the attribute text is parsed for the
 * commands that take it, and the branch for the command works from that shared attribute list or
 * from the raw argument. A branch ends in print, for status 0, or in fail, for status 1; bad
 * arguments end in status 2 before any importer result is printed.
 */
#include "tools/korvaine_svg_probe/probe.h"

#include <ostream>

#include "formats/svg/svg_coordinates.h"
#include "formats/svg/svg_error.h"
#include "formats/svg/svg_shapes.h"
#include "formats/svg/svg_style.h"
#include "formats/svg/svg_values.h"
#include "tools/geometry_json/geometry_json.h"

namespace korvaine::svg_probe {

namespace {

using nlohmann::ordered_json;

const char* usage =
    "usage: korvaine-svg-probe path D | transform T | root ATTRS | shape NAME ATTRS | style ATTRS\n"
    "ATTRS are XML attributes, for example 'width=\"210mm\" height=\"297mm\"'.";

// Starts from an explicit array because a default-made JSON value is null: no geometries must
// print as [], not null.
ordered_json geometries_json(const std::vector<geometry2d::NativeGeometry>& geometries) {
  ordered_json list = ordered_json::array();
  for (const auto& g : geometries) list.push_back(geometry_json::geometry_json(g));
  return list;
}

// A paint that is neither a color nor a reference becomes null, so its key still appears in the
// style output.
ordered_json svg_paint_json(const svg::SvgPaint& paint) {
  if (auto* color = std::get_if<svg::SvgColor>(&paint)) return {{"Color", {color->red, color->green, color->blue}}};
  if (auto* reference = std::get_if<svg::SvgPaintReference>(&paint)) return {{"Reference", reference->id}};
  return nullptr;
}

// Indent -1 keeps the JSON on one line. The replace handler swaps invalid UTF-8 for the
// replacement character; the default handler would throw on it.
int print(std::ostream& out, const ordered_json& value) {
  out << value.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << "\n";
  return 0;
}

int fail(std::ostream& err, const std::string& message) {
  err << svg::display_text(svg::SvgUnsupportedGeometry{message}) << "\n";
  return 1;
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  auto bad_usage = [&] {
    err << usage << "\n";
    return 2;
  };
  if (arguments.empty()) return bad_usage();
  const std::string& command = arguments[0];
  const bool takes_two = command == "shape";
  // The count includes the command itself, so shape needs three. An unknown command with one
  // argument passes here and gets the usage text at the end of the function.
  if (arguments.size() != (takes_two ? 3u : 2u)) return bad_usage();
  svg::SvgAttributes attributes;
  const std::string& attribute_text = arguments.back();
  if (command == "root" || command == "shape" || command == "style") {
    if (!svg::parse_attribute_text(attribute_text, attributes)) {
      err << "malformed attributes: " << attribute_text << "\n";
      return 2;
    }
  }
  if (command == "path") {
    auto geometry = svg::path_data(arguments[1]);
    if (!geometry) return fail(err, geometry.error());
    return print(out, {{"geometry", geometries_json(*geometry)}});
  }
  if (command == "transform") {
    auto transform = svg::parse_transform_list(arguments[1]);
    if (!transform) return fail(err, "invalid transform: " + transform.error());
    return print(out, {{"transform", geometry_json::affine_json(*transform)}});
  }
  if (command == "root") {
    auto root = svg::svg_root(attributes);
    if (!root) return fail(err, root.error());
    ordered_json result;
    result["transform"] = geometry_json::affine_json(root->transform);
    // Both arms of the conditional must have the same type, hence the wrapped nullptr; an absent
    // page keeps its key.
    result["page"] = root->page ? ordered_json::array({root->page->min_x, root->page->min_y, root->page->max_x,
                                                       root->page->max_y})
                                : ordered_json(nullptr);
    result["page_size"] = root->page_size ? ordered_json::array({root->page_size->width, root->page_size->height})
                                          : ordered_json(nullptr);
    result["unit"] = root->display_unit
                         ? ordered_json{{"name", root->display_unit->name}, {"size", root->display_unit->drawing_units}}
                         : ordered_json(nullptr);
    result["has_view_box"] = root->has_view_box;
    ordered_json notes = ordered_json::array();
    for (const auto& note : root->notes) notes.push_back(note.message);
    result["notes"] = std::move(notes);
    return print(out, result);
  }
  if (command == "shape") {
    auto geometry = svg::shape_geometry(arguments[1], attributes);
    if (!geometry) return fail(err, geometry.error());
    // There are two levels here: the outer result tells whether reading failed, the inner optional
    // whether there is geometry. An empty inner value is a normal answer with status 0.
    if (!*geometry) return print(out, {{"shape", false}});
    return print(out, {{"geometry", geometries_json(**geometry)}});
  }
  if (command == "style") {
    const svg::SvgStyleState s = svg::element_style(attributes, svg::root_style(), svg::SvgClassRules{});
    ordered_json result;
    result["name"] = s.name;
    result["stroke"] = svg_paint_json(s.stroke);
    result["fill"] = svg_paint_json(s.fill);
    result["stroke_width"] = s.stroke_width;
    result["opacity"] = s.opacity;
    result["stroke_opacity"] = s.stroke_opacity;
    result["fill_opacity"] = s.fill_opacity;
    result["font_size"] = s.font_size;
    // Prints the enumerator's number, so reordering the enum changes the output.
    result["fill_rule"] = static_cast<int>(s.fill_rule);
    result["clip_rule"] = static_cast<int>(s.clip_rule);
    result["visible"] = s.visible;
    result["bold"] = s.bold;
    return print(out, result);
  }
  return bad_usage();
}

}  // namespace korvaine::svg_probe
