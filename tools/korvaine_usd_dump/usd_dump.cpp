/*
 * Renders a USD stage as text, either as a composed prim tree or as answers to the world, material
 * and skeleton queries. parse_arguments fills the options, and run opens the stage and picks
 * dump_queries or dump_stage; the latter can first print the layers through dump_layer, which
 * walks the prim specs recursively. Values pass from value_text to element_text to number_text.
 * Metadata is collected as pieces that each end in "; ", and the caller cuts the last two
 * characters, so a new piece must keep that ending. The dump is built whole in a string before it
 * goes to the stream.
 */
#include "tools/korvaine_usd_dump/usd_dump.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

#include "apps/korvaine/src/document/usd/usd_skeleton_bindings.h"
#include "apps/korvaine/src/document/usd/usd_skinning.h"
#include "apps/korvaine/src/document/usd/usd_transforms.h"
#include "formats/usd/shade.h"
#include "libs/base/files.h"

namespace korvaine::usd_dump {
namespace {

using usd::Value;
using usd::ValueShape;
using usd::ScalarKind;

// Arrays longer than this show their first elements and the count.
constexpr std::size_t shown_elements = 32;

// Gives the shortest text that reads back as the same number. Booleans, nan and infinities are
// settled first from the value as a double; the switch then formats by the stored kind.
std::string number_text(const Value& value, std::size_t element, std::size_t component) {
  const usd::ValueType& type = *value.type();
  const double v = value.component(element, component);
  char buffer[64];
  std::to_chars_result result;
  if (type.kind == ScalarKind::boolean) return v != 0.0 ? "true" : "false";
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  switch (type.kind) {
    // Narrowing back to float matters: a stored 0.1f widened to double would print as
    // 0.10000000149011612, while as a float it prints as 0.1.
    case ScalarKind::half:
    case ScalarKind::float32: result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<float>(v)); break;
    case ScalarKind::float64: {
      double d;
      std::memcpy(&d, value.numeric_data() + element * type.element_size() + component * 8, 8);
      result = std::to_chars(buffer, buffer + sizeof(buffer), d);
      break;
    }
    // 64-bit integers are copied from the raw bytes because a double holds whole numbers exactly
    // only up to 2^53: 9007199254740993 would come out as 9007199254740992. memcpy also avoids any
    // demand on the alignment of the data.
    case ScalarKind::int64: {
      std::int64_t i;
      std::memcpy(&i, value.numeric_data() + element * type.element_size() + component * 8, 8);
      result = std::to_chars(buffer, buffer + sizeof(buffer), i);
      break;
    }
    case ScalarKind::uint64: {
      std::uint64_t i;
      std::memcpy(&i, value.numeric_data() + element * type.element_size() + component * 8, 8);
      result = std::to_chars(buffer, buffer + sizeof(buffer), i);
      break;
    }
    // Every kind without its own case prints as a whole number, so a kind that can hold fractions
    // needs a case above.
    default: result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<std::int64_t>(v)); break;
  }
  // to_chars writes no terminating zero, so the length has to come from result.ptr.
  return std::string(buffer, result.ptr);
}

std::string element_text(const Value& value, std::size_t element) {
  const usd::ValueType& type = *value.type();
  if (type.is_text()) {
    const std::string_view text = value.text_at(element);
    if (type.kind == ScalarKind::asset) {
      if (text.find('@') != std::string_view::npos) return "@@@" + std::string(text) + "@@@";
      return "@" + std::string(text) + "@";
    }
    std::string out = "\"";
    // Quotes and backslashes get a backslash and a newline becomes \n, which keeps a text on one
    // output line. Other characters, tabs among them, go through unchanged.
    for (char c : text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out.push_back(c);
    }
    return out + "\"";
  }
  if (type.kind == ScalarKind::path) return "<" + std::string(value.text_at(0)) + ">";
  if (type.shape == ValueShape::scalar) return number_text(value, element, 0);
  std::string out = "(";
  if (type.shape == ValueShape::matrix) {
    // The side of the square matrix follows from its component count: 16 gives 4, 9 gives 3,
    // anything else 2. Components are taken row by row, so in a 3 by 3 matrix row 1, column 2 is
    // component 1 * 3 + 2 = 5.
    const std::size_t n = type.component_count == 16 ? 4 : type.component_count == 9 ? 3 : 2;
    for (std::size_t r = 0; r < n; ++r) {
      out += r > 0 ? ", (" : "(";
      for (std::size_t c = 0; c < n; ++c) out += (c > 0 ? ", " : "") + number_text(value, element, r * n + c);
      out += ")";
    }
    return out + ")";
  }
  for (std::size_t c = 0; c < type.component_count; ++c) out += (c > 0 ? ", " : "") + number_text(value, element, c);
  return out + ")";
}

std::string metadata_text(const usd::Metadata& entries);

// The words end in a space so that they can stand directly before the name. An explicit list has
// no word, which gives "references = [...]" as against "prepend references = [...]".
std::string list_op_name(usd::ListOpKind kind) {
  switch (kind) {
    case usd::ListOpKind::explicit_items: return "";
    case usd::ListOpKind::added: return "add ";
    case usd::ListOpKind::prepended: return "prepend ";
    case usd::ListOpKind::appended: return "append ";
    case usd::ListOpKind::deleted: return "delete ";
    case usd::ListOpKind::ordered: return "reorder ";
  }
  return "";
}

// Shortest text that reads back as the same double, independent of the locale: 24.0 prints as 24.
// Offsets, scales and matrix entries use it as well as times.
std::string time_text(double t) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), t);
  return std::string(buffer, result.ptr);
}

std::string paths_text(const std::vector<usd::Path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i > 0 ? ", <" : "<") + paths[i].text() + ">";
  return out + "]";
}

// Writes one piece per kind of list edit, each closed with "; ", and returns an empty string when
// there is nothing to show. Callers test for that before they cut the last separator.
template <class T, class F>
std::string list_op_text(const std::string& name, const usd::ListOp<T>& op, F item_text) {
  std::string out;
  auto emit = [&](usd::ListOpKind kind) {
    const std::vector<T> items = op.items(kind);
    // An empty list is normally left out, but an explicit empty list is an opinion of its own,
    // since it replaces weaker lists with nothing. It therefore prints as "name = []".
    if (items.empty() && !(kind == usd::ListOpKind::explicit_items && op.is_explicit)) return;
    out += list_op_name(kind) + name + " = [";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + item_text(items[i]);
    out += "]; ";
  };
  // This fixed order decides the output, so the text does not depend on the order in which the
  // edits were written in the file.
  for (auto kind : {usd::ListOpKind::explicit_items, usd::ListOpKind::deleted, usd::ListOpKind::added,
                    usd::ListOpKind::prepended, usd::ListOpKind::appended, usd::ListOpKind::ordered}) {
    emit(kind);
  }
  return out;
}

// Goes through a string Value so that names and docs are escaped exactly as string values are.
std::string quoted(const std::string& s) { return element_text(Value::of_string(s), 0); }

// Either part may be absent: a reference within the same layer has just a prim path. The offset
// shows when it differs from the identity, offset 0 and scale 1, as in "@a.usd@</Root> (offset =
// 10; scale = 2)".
std::string reference_text(const usd::Reference& ref) {
  std::string out;
  if (!ref.asset_path.empty()) out += "@" + ref.asset_path + "@";
  if (!ref.prim_path.is_empty()) out += "<" + ref.prim_path.text() + ">";
  if (ref.offset.offset != 0.0 || ref.offset.scale != 1.0) {
    out += " (offset = " + time_text(ref.offset.offset) + "; scale = " + time_text(ref.offset.scale) + ")";
  }
  return out;
}

// Gives for example "{0: 1, 24: None}", where the sample at 24 is a block.
std::string samples_text(const std::vector<usd::TimeSample>& samples) {
  std::string out = "{";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out += (i > 0 ? ", " : "") + time_text(samples[i].time) + ": " + value_text(samples[i].value);
  }
  return out + "}";
}

std::string attribute_spec_text(const usd::AttributeSpec& spec) {
  std::string out;
  if (spec.custom) out += "custom ";
  if (spec.variability == usd::Variability::uniform) out += "uniform ";
  out += spec.type_name() + " " + spec.name;
  if (spec.default_value) out += " = " + value_text(*spec.default_value);
  // Tests the flag and not the vector, so a sample map that was written but is empty still shows
  // as "samples {}".
  if (spec.has_time_samples) out += " samples " + samples_text(spec.time_samples);
  const std::string connections = list_op_text("connect", spec.connections, [](const usd::Path& p) { return "<" + p.text() + ">"; });
  // Cuts the closing "; " of the last piece. The emptiness test must come first, because size() -
  // 2 would wrap around on an empty string.
  if (!connections.empty()) out += " " + connections.substr(0, connections.size() - 2);
  std::string meta;
  if (spec.interpolation) meta += "interpolation = " + quoted(*spec.interpolation) + "; ";
  if (spec.element_size) meta += "elementSize = " + std::to_string(*spec.element_size) + "; ";
  if (!spec.doc.empty()) meta += "doc = " + quoted(spec.doc) + "; ";
  meta += metadata_text(spec.other);
  if (!meta.empty()) out += " (" + meta.substr(0, meta.size() - 2) + ")";
  return out;
}

std::string metadata_text(const usd::Metadata& entries) {
  std::string out;
  for (const usd::MetadataEntry& entry : entries) {
    out += (entry.op ? list_op_name(*entry.op) : std::string()) + entry.key + " = " + value_text(entry.value) + "; ";
  }
  return out;
}

// Appends this spec and then everything below it, parents before children. The index points into
// layer.prims, and the child and variant indices followed below point into the same vector.
void dump_prim_spec(const usd::Layer& layer, std::uint32_t index, std::string& out) {
  const usd::PrimSpec& spec = layer.prims[index];
  out += std::string(usd::specifier_name(spec.specifier)) + " " + (spec.type_name.empty() ? "-" : spec.type_name) + " " +
         spec.path.text() + "\n";
  std::string meta;
  // These fields are optional: "active = true" means the value was written in the layer, while no
  // entry means it was not. The two must stay distinguishable in the dump.
  if (spec.active) meta += std::string("active = ") + (*spec.active ? "true" : "false") + "; ";
  if (spec.instanceable) meta += std::string("instanceable = ") + (*spec.instanceable ? "true" : "false") + "; ";
  if (spec.kind) meta += "kind = " + quoted(*spec.kind) + "; ";
  meta += list_op_text("apiSchemas", spec.api_schemas, quoted);
  meta += list_op_text("references", spec.references, reference_text);
  meta += list_op_text("payload", spec.payload, reference_text);
  auto path_item = [](const usd::Path& p) { return "<" + p.text() + ">"; };
  meta += list_op_text("inherits", spec.inherits, path_item);
  meta += list_op_text("specializes", spec.specializes, path_item);
  meta += list_op_text("variantSets", spec.variant_set_names, quoted);
  for (const auto& [set, variant] : spec.variant_selections) meta += "variants." + set + " = " + quoted(variant) + "; ";
  if (spec.child_order) {
    meta += "reorder nameChildren = [";
    for (std::size_t i = 0; i < spec.child_order->size(); ++i) meta += (i > 0 ? ", " : "") + quoted((*spec.child_order)[i]);
    meta += "]; ";
  }
  if (!spec.doc.empty()) meta += "doc = " + quoted(spec.doc) + "; ";
  meta += metadata_text(spec.other);
  if (!meta.empty()) out += "  (" + meta.substr(0, meta.size() - 2) + ")\n";
  for (const usd::AttributeSpec& attribute : spec.attributes) out += "  " + attribute_spec_text(attribute) + "\n";
  for (const usd::RelationshipSpec& rel : spec.relationships) {
    std::string targets = list_op_text(rel.name, rel.targets, path_item);
    // A relationship without target edits prints its bare name. Otherwise the edit word comes
    // after "rel", as in "rel prepend look = [</M>]", because list_op_text puts it before the
    // name.
    out += std::string("  ") + (rel.custom ? "custom " : "") + "rel " +
           (targets.empty() ? rel.name : targets.substr(0, targets.size() - 2)) + "\n";
  }
  for (const usd::VariantSetSpec& set : spec.variant_sets) {
    out += "  variantSet " + set.name + " = [";
    for (std::size_t i = 0; i < set.variants.size(); ++i) out += (i > 0 ? ", " : "") + quoted(set.variants[i].name);
    out += "]\n";
  }
  for (std::uint32_t child : spec.children) dump_prim_spec(layer, child, out);
  // The bodies of the variants are prim specs of their own, reached through variant.prim and not
  // through children. Without this loop only their names, listed above, would show.
  for (const usd::VariantSetSpec& set : spec.variant_sets) {
    for (const usd::VariantSpec& variant : set.variants) dump_prim_spec(layer, variant.prim, out);
  }
}

}  // namespace

// Blocks and empty values must be handled before the type is dereferenced. Dictionaries and lists
// call back into this function for their entries, so nesting of any depth is followed.
std::string value_text(const Value& value) {
  if (value.is_block()) return "None";
  if (value.is_empty()) return "<empty>";
  const usd::ValueType& type = *value.type();
  if (type.kind == ScalarKind::dictionary) {
    std::string out = "{";
    // Each entry closes with a semicolon, so one entry gives "{ int a = 1; }" and an empty
    // dictionary gives "{ }".
    for (const auto& [key, entry] : *value.as_dictionary()) out += " " + entry.type_name() + " " + key + " = " + value_text(entry) + ";";
    return out + " }";
  }
  if (type.kind == ScalarKind::list) {
    std::string out = "[";
    const auto items = value.list_items();
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + value_text(items[i]);
    return out + "]";
  }
  if (!value.is_array()) return element_text(value, 0);
  const std::size_t count = value.element_count();
  std::string out = "[";
  // An array of 40 shows its first 32 elements followed by ", … 40 elements"; one of exactly 32 is
  // shown whole. Lists returned above are not shortened.
  for (std::size_t i = 0; i < count && i < shown_elements; ++i) out += (i > 0 ? ", " : "") + element_text(value, i);
  if (count > shown_elements) out += ", … " + std::to_string(count) + " elements";
  return out + "]";
}

// Prints the layer as read, before composition. Metadata fields that the layer does not set leave
// no trace, so a default is never shown as if it had been written.
std::string dump_layer(const usd::Layer& layer) {
  std::string out;
  const usd::LayerMetadata& m = layer.metadata;
  std::string meta;
  if (m.default_prim) meta += "defaultPrim = " + quoted(*m.default_prim) + "; ";
  if (m.up_axis) meta += "upAxis = " + quoted(*m.up_axis) + "; ";
  if (m.start_time_code) meta += "startTimeCode = " + time_text(*m.start_time_code) + "; ";
  if (m.end_time_code) meta += "endTimeCode = " + time_text(*m.end_time_code) + "; ";
  if (m.time_codes_per_second) meta += "timeCodesPerSecond = " + time_text(*m.time_codes_per_second) + "; ";
  if (m.frames_per_second) meta += "framesPerSecond = " + time_text(*m.frames_per_second) + "; ";
  if (m.meters_per_unit) meta += "metersPerUnit = " + time_text(*m.meters_per_unit) + "; ";
  if (!m.sub_layers.empty()) {
    meta += "subLayers = [";
    for (std::size_t i = 0; i < m.sub_layers.size(); ++i) {
      const usd::SubLayer& sub = m.sub_layers[i];
      meta += (i > 0 ? ", @" : "@") + sub.asset_path + "@";
      if (sub.offset.offset != 0.0 || sub.offset.scale != 1.0) {
        meta += " (offset = " + time_text(sub.offset.offset) + "; scale = " + time_text(sub.offset.scale) + ")";
      }
    }
    meta += "]; ";
  }
  if (!m.doc.empty()) meta += "doc = " + quoted(m.doc) + "; ";
  meta += metadata_text(m.other);
  std::string name = layer.identifier;
  // For a name of the form package[entry] just the part before the bracket goes through
  // file_name_text, because the entry may hold slashes of its own that belong in the output. A
  // name that has a bracket but does not end in one is treated as a plain file.
  if (const std::size_t bracket = name.find('['); bracket != std::string::npos && name.ends_with(']')) {
    name = base::file_name_text(name.substr(0, bracket)) + name.substr(bracket);  // package[entry]
  } else {
    name = base::file_name_text(name);
  }
  out += "layer " + name + "\n";
  if (!meta.empty()) out += "  (" + meta.substr(0, meta.size() - 2) + ")\n";
  if (layer.root_order) {
    out += "  reorder rootPrims = [";
    for (std::size_t i = 0; i < layer.root_order->size(); ++i) out += (i > 0 ? ", " : "") + quoted((*layer.root_order)[i]);
    out += "]\n";
  }
  for (std::uint32_t root : layer.root_prims) dump_prim_spec(layer, root, out);
  return out;
}

std::string dump_stage(const usd::Stage& stage, const DumpOptions& options) {
  std::string out;
  if (options.layers) {
    // Several layers can come from one package; this list makes sure that each package is printed
    // once, in the order of its first layer.
    std::vector<std::filesystem::path> packages;
    for (const usd::StageLayer& entry : stage.layers()) {
      if (entry.location.entry.empty() ||
          std::find(packages.begin(), packages.end(), entry.location.file) != packages.end()) {
        continue;
      }
      packages.push_back(entry.location.file);
      usd::AssetReader reader;
      auto names = reader.package_entries(entry.location.file);
      out += "package " + base::file_name_text(entry.location.file) + "\n";
      // If the entries cannot be read, the package line stands alone and the dump goes on.
      for (const std::string& name : names.ok() ? *names : std::vector<std::string>{}) out += "  entry " + name + "\n";
    }
    for (const usd::StageLayer& entry : stage.layers()) {
      out += dump_layer(*entry.layer);
      if (entry.offset.offset != 0.0 || entry.offset.scale != 1.0) {
        out += "  (stage offset = " + time_text(entry.offset.offset) + "; scale = " + time_text(entry.offset.scale) + ")\n";
      }
    }
    out += "\n";
  }
  out += "stage " + base::file_name_text(options.file) + " (startTimeCode = " + time_text(stage.start_time_code()) +
         "; endTimeCode = " + time_text(stage.end_time_code()) +
         "; timeCodesPerSecond = " + time_text(stage.time_codes_per_second()) + ")\n";
  for (const std::string& error : stage.composition_errors()) out += "composition error: " + error + "\n";
  if (stage.prototype_count() > 0) out += "prototypes: " + std::to_string(stage.prototype_count()) + "\n";
  // Accepts whatever the traversal offers, so that prims marked inactive, undefined or abstract
  // below can appear at all. dump_queries uses the default traversal instead.
  const usd::PrimPredicate all = [](const usd::Prim&) { return true; };
  for (const usd::Prim& prim : stage.traverse(all)) {
    out += prim.path().text() + " " + std::string(usd::specifier_name(prim.specifier())) + " " +
           (prim.type_name().empty() ? "-" : prim.type_name());
    out += prim.is_defined() ? " defined" : " undefined";
    if (!prim.is_active()) out += " inactive";
    if (prim.is_abstract()) out += " abstract";
    if (prim.is_instanceable()) out += " instanceable";
    if (prim.is_instance()) out += " instance";
    if (prim.is_instance_proxy()) out += " proxy";
    const std::vector<std::string> api = prim.api_schemas();
    if (!api.empty()) {
      out += " api [";
      for (std::size_t i = 0; i < api.size(); ++i) out += (i > 0 ? ", " : "") + api[i];
      out += "]";
    }
    out += "\n";
    for (const usd::Attribute& attribute : prim.authored_attributes()) {
      out += std::string("  ") + (attribute.variability() == usd::Variability::uniform ? "uniform " : "") +
             attribute.type_name() + " " + attribute.name();
      if (options.at) {
        // Lower-case "none" means that there is no value at this time; a block that comes back as
        // a value prints as "None".
        auto v = attribute.value_at(*options.at);
        out += " @" + time_text(*options.at) + " = " + (v ? value_text(*v) : std::string("none"));
      } else {
        if (auto v = attribute.value()) out += " = " + value_text(*v);
        const auto samples = attribute.time_samples();
        if (!samples.empty()) out += " samples " + samples_text(samples);
      }
      if (auto i = attribute.metadata("interpolation")) out += " interpolation " + value_text(*i);
      if (auto e = attribute.metadata("elementSize")) out += " elementSize " + value_text(*e);
      const auto connections = attribute.connections();
      if (!connections.empty()) out += " connect " + paths_text(connections);
      out += "\n";
    }
    for (const usd::Relationship& rel : prim.relationships()) out += "  rel " + rel.name() + " = " + paths_text(rel.targets()) + "\n";
  }
  return out;
}

namespace {

std::string matrix_text(const usd::Matrix4d& m) {
  std::string out = "(";
  for (int r = 0; r < 4; ++r) {
    out += r > 0 ? ", (" : "(";
    // Negative zero compares equal to 0.0 and is replaced by it; to_chars would otherwise print
    // "-0", and the sign of a zero can vary with how the matrix was computed.
    for (int c = 0; c < 4; ++c) out += (c > 0 ? ", " : "") + time_text(m[r * 4 + c] == 0.0 ? 0.0 : m[r * 4 + c]);
    out += ")";
  }
  return out + ")";
}

// Uses the float overload of to_chars: through time_text, 0.2f would be widened and print as
// 0.20000000298023224.
std::string float_text(float v) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
  return std::string(buffer, result.ptr);
}

// Constants leave the switch and are formatted below it. When `vector` is false just the first
// stored number is shown.
std::string preview_input_text(const usd::PreviewInput& input, bool vector) {
  switch (input.kind) {
    case usd::PreviewInput::Kind::not_authored: return "not authored";
    case usd::PreviewInput::Kind::texture: return "texture @" + input.texture_file + "@";
    case usd::PreviewInput::Kind::constant: break;
  }
  if (!vector) return "constant " + float_text(input.value[0]);
  return "constant (" + float_text(input.value[0]) + ", " + float_text(input.value[1]) + ", " + float_text(input.value[2]) + ")";
}

}  // namespace

// Prints the requested sections in a fixed order, whatever the order of the options. A failure on
// one prim or binding is written in its place and the loop goes on, so one bad prim does not hide
// the others.
std::string dump_queries(const usd::Stage& stage, const DumpOptions& options) {
  const double time = options.at.value_or(stage.start_time_code());
  std::string out = "stage " + base::file_name_text(options.file) + " at " + time_text(time) + "\n";
  const std::vector<usd::Prim> prims = stage.traverse();
  if (options.world) {
    out += "world\n";
    for (const usd::Prim& prim : prims) {
      if (!prim.is_a("Xformable")) continue;
      auto world = document::evaluate_world_transform(stage, prim, time);
      out += "  " + prim.path().text() + " " + (world.ok() ? matrix_text(*world) : "error: " + world.error()) + "\n";
    }
  }
  if (options.materials) {
    out += "materials\n";
    for (const usd::Prim& prim : prims) {
      // Subsets are listed beside meshes because a subset can have a material binding of its own
      // for part of the mesh's faces.
      if (!prim.is_a("Mesh") && !prim.is_a("GeomSubset")) continue;
      const auto material = usd::bound_material(prim);
      out += "  " + prim.path().text() + " → " + (material ? "<" + material->text() + ">" : std::string("none")) + "\n";
      if (!material) continue;
      auto surface = usd::read_preview_surface(stage, *material);
      if (!surface.ok()) {
        out += "    error: " + surface.error() + "\n";
        continue;
      }
      // Reading succeeded but found no preview surface; this is kept apart from the error case
      // above.
      if (!*surface) {
        out += "    no preview surface\n";
        continue;
      }
      out += "    shader <" + (*surface)->shader.text() + ">\n";
      for (std::size_t i = 0; i < usd::preview_input_count; ++i) {
        // Names and inputs share the index i, so the two arrays must keep the same order. The four
        // names tested next have three components; the rest print as one number.
        const std::string name = usd::preview_input_names[i];
        const bool vector = name == "diffuseColor" || name == "emissiveColor" || name == "specularColor" || name == "normal";
        out += "    " + name + " " + preview_input_text((*surface)->inputs[i], vector) + "\n";
      }
    }
  }
  if (options.skeletons) {
    out += "skeletons\n";
    auto bindings = document::resolve_skeleton_bindings(stage);
    // This is the last section, so returning here still keeps the world and material text already
    // gathered.
    if (!bindings.ok()) return out + "  error: " + bindings.error() + "\n";
    // Holds pointers into `bindings`, which must outlive it. Sorting by mesh path makes the output
    // independent of the order in which the container is walked.
    std::vector<const document::SkinningBinding*> sorted;
    for (const auto& [path, binding] : *bindings) sorted.push_back(&binding);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->mesh_path < b->mesh_path; });
    for (const document::SkinningBinding* b : sorted) {
      out += "  " + b->mesh_path.text() + " root <" + b->skel_root_path.text() + "> skeleton <" + b->skeleton_path.text() +
             "> animation <" + b->animation_path.text() + "> influences " + std::to_string(b->influence_count) +
             " elementSize " + std::to_string(b->skinning.element_size) +
             (b->skinning.interpolation == usd::SkinningInterpolation::constant ? " constant" : " vertex") + "\n";
      auto transforms = document::sample_usd_skeletons(stage, b->mesh_path.text(), *b, time);
      if (!transforms.ok()) {
        out += "    error: " + transforms.error() + "\n";
        continue;
      }
      // Transform j is labeled with joint j, which relies on both lists having the same order and
      // on a joint name for each transform.
      for (std::size_t j = 0; j < transforms->size(); ++j) {
        out += "    " + b->skeleton.joints[j] + " " + matrix_text((*transforms)[j]) + "\n";
      }
    }
  }
  return out;
}

// Options and the file may come in any order. A repeated --at keeps the last time given.
base::Result<DumpOptions> parse_arguments(const std::vector<std::string>& arguments) {
  static const std::string usage = "usage: korvaine-usd-dump FILE [--layers] [--at TIME] [--world] [--materials] [--skeletons]";
  DumpOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--layers") {
      options.layers = true;
    } else if (a == "--world") {
      options.world = true;
    } else if (a == "--materials") {
      options.materials = true;
    } else if (a == "--skeletons") {
      options.skeletons = true;
    } else if (a == "--at") {
      if (i + 1 >= arguments.size()) return base::make_error(usage);
      // The next argument is taken as the time whatever it looks like, so -5 works, and "--at
      // --world" fails as a bad time instead of setting the world option.
      const std::string& t = arguments[++i];
      double v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // from_chars stops at the first character it cannot use, so the end check is what rejects
      // "12x". It also accepts "inf" and "nan", which the finite check turns away.
      if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) {
        return base::make_error("--at needs a finite time code, not " + t);
      }
      options.at = v;
    } else if (a.starts_with("--") || !options.file.empty()) {
      // Reached by an unknown option or a second file. A word with a single leading dash counts as
      // a file name.
      return base::make_error(usage);
    } else {
      options.file = a;
    }
  }
  if (options.file.empty()) return base::make_error(usage);
  return options;
}

// Status 1 means that the stage did not open. Composition errors and failed queries are part of
// the printed text and leave the status at 0.
int run(const DumpOptions& options, std::ostream& out, std::ostream& err) {
  auto stage = usd::Stage::open(options.file);
  if (!stage.ok()) {
    err << base::file_name_text(options.file) << ": " << stage.error() << "\n";
    return 1;
  }
  // Any of the three query options replaces the prim tree, and --layers then has no effect.
  if (options.world || options.materials || options.skeletons) {
    out << dump_queries(**stage, options);
  } else {
    out << dump_stage(**stage, options);
  }
  return 0;
}

}  // namespace korvaine::usd_dump
