#include "tests/formats/usd/crate_writer.h"

#include <lz4.h>

#include <array>
#include <cmath>
#include <limits>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

namespace korvaine::usd::crate_test {
namespace {

// Crate type numbers of the layouts and structures written here.
std::uint32_t crate_type_of(const ValueType& type) {
  static const std::map<std::string_view, std::uint32_t> numbers = {
      {"bool", 1},     {"uchar", 2},    {"int", 3},      {"uint", 4},     {"int64", 5},    {"uint64", 6},
      {"half", 7},     {"float", 8},    {"double", 9},   {"string", 10},  {"token", 11},   {"asset", 12},
      {"matrix2d", 13}, {"matrix3d", 14}, {"matrix4d", 15}, {"quatd", 16}, {"quatf", 17},  {"quath", 18},
      {"double2", 19}, {"float2", 20},  {"half2", 21},   {"int2", 22},    {"double3", 23}, {"float3", 24},
      {"half3", 25},   {"int3", 26},    {"double4", 27}, {"float4", 28},  {"half4", 29},   {"int4", 30},
      {"dictionary", 31}};
  if (type.name == "timecode") return 56;
  auto it = numbers.find(type.base_name);
  return it == numbers.end() ? 0 : it->second;
}

constexpr std::uint32_t token_vector = 41, string_vector = 50, token_list_op = 32, string_list_op = 33,
                        path_list_op = 34, reference_list_op = 35, payload_list_op = 55, specifier_type = 42,
                        variability_type = 44, selection_map = 45, time_samples_type = 46, double_vector = 48,
                        layer_offset_vector = 49, block_type = 51;

std::uint64_t rep(std::uint32_t type, std::uint64_t payload, bool inlined = false, bool array = false,
                  bool compressed = false) {
  return (array ? 1ull << 63 : 0) | (inlined ? 1ull << 62 : 0) | (compressed ? 1ull << 61 : 0) |
         static_cast<std::uint64_t>(type) << 48 | (payload & 0xFFFFFFFFFFFFull);
}

template <class Int>
std::vector<std::uint8_t> encode(std::span<const Int> values) {
  using Small = std::conditional_t<sizeof(Int) == 4, std::int8_t, std::int16_t>;
  using Medium = std::conditional_t<sizeof(Int) == 4, std::int16_t, std::int32_t>;
  std::vector<Int> deltas(values.size());
  Int previous = 0;
  std::map<Int, std::size_t> frequency;
  for (std::size_t i = 0; i < values.size(); ++i) {
    deltas[i] = static_cast<Int>(static_cast<std::make_unsigned_t<Int>>(values[i]) - static_cast<std::make_unsigned_t<Int>>(previous));
    previous = values[i];
    ++frequency[deltas[i]];
  }
  Int common = 0;
  std::size_t best = 0;
  for (const auto& [delta, n] : frequency) {
    if (n > best) {
      best = n;
      common = delta;
    }
  }
  std::vector<std::uint8_t> out(sizeof(Int) + (values.size() * 2 + 7) / 8, 0);
  std::memcpy(out.data(), &common, sizeof(Int));
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const Int d = deltas[i];
    int code = 3;
    if (d == common) {
      code = 0;
    } else if (d >= std::numeric_limits<Small>::min() && d <= std::numeric_limits<Small>::max()) {
      code = 1;
      const Small v = static_cast<Small>(d);
      out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + sizeof(v));
    } else if (d >= std::numeric_limits<Medium>::min() && d <= std::numeric_limits<Medium>::max()) {
      code = 2;
      const Medium v = static_cast<Medium>(d);
      out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + sizeof(v));
    } else {
      out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&d), reinterpret_cast<const std::uint8_t*>(&d) + sizeof(d));
    }
    out[sizeof(Int) + i / 4] |= static_cast<std::uint8_t>(code << (2 * (i % 4)));
  }
  return out;
}

// LZ4 in the crate's framing: a zero chunk count, then one block.
std::vector<std::uint8_t> lz4(const std::vector<std::uint8_t>& data) {
  std::vector<char> packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))) + 1);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), packed.data() + 1,
                                     static_cast<int>(data.size()), static_cast<int>(packed.size() - 1));
  packed[0] = 0;
  return std::vector<std::uint8_t>(packed.begin(), packed.begin() + n + 1);
}

class Writer {
 public:
  explicit Writer(const CrateWriteOptions& options) : options_(options) {
    out_.resize(88, 0);  // bootstrap, filled at the end
    token("");           // token 0 names the root
  }

  std::vector<std::uint8_t> write(const Layer& layer) {
    add_path(Path::absolute_root());
    for (const PrimSpec& prim : layer.prims) add_path(prim.path);
    // The pseudo-root.
    std::vector<Field> root;
    const LayerMetadata& m = layer.metadata;
    if (m.default_prim) root.push_back({"defaultPrim", rep(11, token(*m.default_prim), true)});
    if (m.up_axis) root.push_back({"upAxis", rep(11, token(*m.up_axis), true)});
    auto number = [&](const char* name, const std::optional<double>& v) {
      if (v) root.push_back({name, value_rep(Value::of_double(*v))});
    };
    number("startTimeCode", m.start_time_code);
    number("endTimeCode", m.end_time_code);
    number("timeCodesPerSecond", m.time_codes_per_second);
    number("framesPerSecond", m.frames_per_second);
    number("metersPerUnit", m.meters_per_unit);
    if (!m.doc.empty()) root.push_back({"documentation", rep(10, string(m.doc), true)});
    if (!m.sub_layers.empty()) {
      std::vector<std::string> assets;
      for (const SubLayer& sub : m.sub_layers) assets.push_back(sub.asset_path);
      root.push_back({"subLayers", names(string_vector, assets)});
      const std::uint64_t at = here();
      put<std::uint64_t>(m.sub_layers.size());
      for (const SubLayer& sub : m.sub_layers) {
        put(sub.offset.offset);
        put(sub.offset.scale);
      }
      root.push_back({"subLayerOffsets", rep(layer_offset_vector, at)});
    }
    std::vector<std::string> root_names;
    for (std::uint32_t r : layer.root_prims) root_names.push_back(layer.prims[r].name);
    if (!root_names.empty()) root.push_back({"primChildren", names(token_vector, root_names)});
    if (layer.root_order) root.push_back({"primOrder", names(token_vector, *layer.root_order)});
    other(root, m.other);
    spec(Path::absolute_root(), 7, std::move(root));
    for (const PrimSpec& prim : layer.prims) write_prim(layer, prim);
    return finish();
  }

 private:
  struct Field {
    std::string name;
    std::uint64_t rep;
  };

  std::uint64_t here() const { return out_.size(); }
  template <class T>
  void put(const T& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out_.insert(out_.end(), p, p + sizeof(T));
  }
  void put_bytes(const std::vector<std::uint8_t>& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  std::uint32_t token(const std::string& text) {
    auto [it, inserted] = token_index_.emplace(text, static_cast<std::uint32_t>(tokens_.size()));
    if (inserted) tokens_.push_back(text);
    return it->second;
  }
  std::uint32_t string(const std::string& text) {
    const std::uint32_t t = token(text);
    auto [it, inserted] = string_index_.emplace(t, static_cast<std::uint32_t>(strings_.size()));
    if (inserted) strings_.push_back(t);
    return it->second;
  }
  std::uint32_t add_path(const Path& path) {
    auto it = path_index_.find(path.text());
    if (it != path_index_.end()) return it->second;
    if (!path.is_absolute_root()) add_path(path.parent());
    const auto index = static_cast<std::uint32_t>(paths_.size());
    paths_.push_back(path);
    path_index_.emplace(path.text(), index);
    return index;
  }

  std::uint64_t names(std::uint32_t type, const std::vector<std::string>& items) {
    const std::uint64_t at = here();
    put<std::uint64_t>(items.size());
    for (const std::string& item : items) put<std::uint32_t>(type == string_vector ? string(item) : token(item));
    return rep(type, at);
  }

  // Any value the layer model holds, as a rep (its data written first when out of line).
  std::uint64_t value_rep(const Value& value) {
    if (value.is_block()) return rep(block_type, 0, true);
    const ValueType& type = *value.type();
    if (type.kind == ScalarKind::dictionary) return rep(31, dictionary(*value.as_dictionary()));
    const std::uint32_t number = crate_type_of(type);
    if (type.is_text()) {
      auto index = [&](std::string_view text) {
        return type.kind == ScalarKind::string ? string(std::string(text)) : token(std::string(text));
      };
      if (!value.is_array()) return rep(number, index(value.text_at(0)), true);
      const std::uint64_t at = here();
      put<std::uint64_t>(value.element_count());
      for (std::size_t i = 0; i < value.element_count(); ++i) put<std::uint32_t>(index(value.text_at(i)));
      return rep(number, at, false, true);
    }
    const std::size_t size = type.element_size();
    const std::size_t scalar = size / type.component_count;
    auto element_bytes = [&](std::size_t e) {
      std::vector<std::uint8_t> bytes(value.numeric_data() + e * size, value.numeric_data() + (e + 1) * size);
      if (type.shape == ValueShape::quaternion) {  // the file holds the imaginary part first
        std::vector<std::uint8_t> q(size);
        std::memcpy(q.data(), bytes.data() + scalar, 3 * scalar);
        std::memcpy(q.data() + 3 * scalar, bytes.data(), scalar);
        bytes = q;
      }
      return bytes;
    };
    if (!value.is_array()) {
      if (type.shape == ValueShape::scalar && scalar <= 4 && type.kind != ScalarKind::float64) {
        std::uint64_t payload = 0;
        std::memcpy(&payload, value.numeric_data(), scalar);
        return rep(number, payload, true);
      }
      const std::uint64_t at = here();
      put_bytes(element_bytes(0));
      return rep(number, at);
    }
    const std::size_t count = value.element_count();
    const std::uint64_t at = here();
    put<std::uint64_t>(count);
    const bool integer = type.shape == ValueShape::scalar &&
                         (type.kind == ScalarKind::int32 || type.kind == ScalarKind::uint32 ||
                          type.kind == ScalarKind::int64 || type.kind == ScalarKind::uint64);
    if (options_.compress && count >= 16 && integer) {
      std::vector<std::uint8_t> coded;
      if (size == 4) {
        std::vector<std::int32_t> v(count);
        std::memcpy(v.data(), value.numeric_data(), count * 4);
        coded = encode<std::int32_t>(v);
      } else {
        std::vector<std::int64_t> v(count);
        std::memcpy(v.data(), value.numeric_data(), count * 8);
        coded = encode<std::int64_t>(v);
      }
      const auto packed = lz4(coded);
      put<std::uint64_t>(packed.size());
      put_bytes(packed);
      return rep(number, at, false, true, true);
    }
    const bool floating = type.shape == ValueShape::scalar &&
                          (type.kind == ScalarKind::float32 || type.kind == ScalarKind::float64);
    if (options_.compress && count >= 16 && floating) {
      std::vector<double> v(count);
      bool integral = true;
      for (std::size_t i = 0; i < count; ++i) {
        v[i] = value.component(i, 0);
        integral = integral && std::isfinite(v[i]) && v[i] == std::trunc(v[i]) && std::abs(v[i]) < 2147483647.0;
      }
      if (integral) {
        out_.push_back('i');
        std::vector<std::int32_t> ints(count);
        for (std::size_t i = 0; i < count; ++i) ints[i] = static_cast<std::int32_t>(v[i]);
        const auto packed = lz4(encode<std::int32_t>(ints));
        put<std::uint64_t>(packed.size());
        put_bytes(packed);
        return rep(number, at, false, true, true);
      }
      // A table of the distinct values and an index per element, when that is smaller.
      std::map<std::vector<std::uint8_t>, std::uint32_t> table;
      std::vector<std::vector<std::uint8_t>> order;
      std::vector<std::int32_t> indexes(count);
      for (std::size_t i = 0; i < count; ++i) {
        auto bytes = element_bytes(i);
        auto [it, inserted] = table.emplace(bytes, static_cast<std::uint32_t>(order.size()));
        if (inserted) order.push_back(bytes);
        indexes[i] = static_cast<std::int32_t>(it->second);
      }
      if (order.size() * 4 < count) {
        out_.push_back('t');
        put<std::uint32_t>(static_cast<std::uint32_t>(order.size()));
        for (const auto& bytes : order) put_bytes(bytes);
        const auto packed = lz4(encode<std::int32_t>(indexes));
        put<std::uint64_t>(packed.size());
        put_bytes(packed);
        return rep(number, at, false, true, true);
      }
    }
    for (std::size_t i = 0; i < count; ++i) put_bytes(element_bytes(i));
    return rep(number, at, false, true);
  }

  std::uint64_t dictionary(const Dictionary& entries) {
    // Entry values first, so each entry's rep can follow its offset.
    std::vector<std::uint64_t> reps;
    for (const auto& [key, value] : entries) reps.push_back(value_rep(value));
    const std::uint64_t at = here();
    put<std::uint64_t>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      put<std::uint32_t>(string(entries[i].first));
      put<std::int64_t>(8);
      put(reps[i]);
    }
    return at;
  }

  template <class T, class Item>
  std::uint64_t list_op(std::uint32_t type, const ListOp<T>& op, Item item) {
    const std::uint64_t at = here();
    std::uint8_t header = op.is_explicit ? 1 : 0;
    const std::pair<std::uint8_t, ListOpKind> lists[] = {
        {2, ListOpKind::explicit_items}, {4, ListOpKind::added},   {32, ListOpKind::prepended},
        {64, ListOpKind::appended},      {8, ListOpKind::deleted}, {16, ListOpKind::ordered}};
    for (const auto& [bit, kind] : lists) {
      if (!op.items(kind).empty() || (kind == ListOpKind::explicit_items && op.is_explicit)) header |= bit;
    }
    out_.push_back(header);
    for (const auto& [bit, kind] : lists) {
      if (!(header & bit)) continue;
      const std::vector<T> items = op.items(kind);
      put<std::uint64_t>(items.size());
      for (const T& i : items) item(i);
    }
    return rep(type, at);
  }

  void reference(const Reference& ref, bool payload) {
    put<std::uint32_t>(string(ref.asset_path));
    put<std::uint32_t>(ref.prim_path.is_empty() ? 0 : add_path(ref.prim_path));
    put(ref.offset.offset);
    put(ref.offset.scale);
    if (!payload) {
      put<std::uint64_t>(0);  // custom data: reference dictionaries are not written
    }
  }

  void other(std::vector<Field>& fields, const Metadata& entries) {
    for (const MetadataEntry& entry : entries) {
      if (entry.op || (entry.value.type() == nullptr && !entry.value.is_block())) continue;
      if (!entry.value.is_block() &&
          (entry.value.type()->kind == ScalarKind::path || entry.value.type()->kind == ScalarKind::list)) {
        continue;  // no crate form
      }
      fields.push_back({entry.key, value_rep(entry.value)});
    }
  }

  void spec(const Path& path, std::uint32_t type, std::vector<Field> fields) {
    const auto set = static_cast<std::uint32_t>(fieldsets_.size());
    for (Field& field : fields) {
      fieldsets_.push_back(static_cast<std::uint32_t>(fields_.size()));
      fields_.push_back({token(field.name), field.rep});
    }
    fieldsets_.push_back(0xFFFFFFFFu);
    specs_.push_back({add_path(path), set, type});
  }

  void write_prim(const Layer& layer, const PrimSpec& prim) {
    std::vector<Field> fields;
    const bool variant = prim.path.is_variant_selection();
    fields.push_back({"specifier", rep(specifier_type, static_cast<std::uint64_t>(prim.specifier), true)});
    if (!prim.type_name.empty()) fields.push_back({"typeName", rep(11, token(prim.type_name), true)});
    if (prim.active) fields.push_back({"active", rep(1, *prim.active ? 1 : 0, true)});
    if (prim.instanceable) fields.push_back({"instanceable", rep(1, *prim.instanceable ? 1 : 0, true)});
    if (prim.kind) fields.push_back({"kind", rep(11, token(*prim.kind), true)});
    auto token_item = [&](const std::string& s) { put<std::uint32_t>(token(s)); };
    auto string_item = [&](const std::string& s) { put<std::uint32_t>(string(s)); };
    auto path_item = [&](const Path& p) { put<std::uint32_t>(add_path(p)); };
    if (prim.api_schemas.has_opinion()) fields.push_back({"apiSchemas", list_op(token_list_op, prim.api_schemas, token_item)});
    if (prim.variant_set_names.has_opinion()) {
      fields.push_back({"variantSetNames", list_op(string_list_op, prim.variant_set_names, string_item)});
    }
    if (prim.inherits.has_opinion()) fields.push_back({"inherits", list_op(path_list_op, prim.inherits, path_item)});
    if (prim.specializes.has_opinion()) fields.push_back({"specializes", list_op(path_list_op, prim.specializes, path_item)});
    if (prim.references.has_opinion()) {
      fields.push_back({"references", list_op(reference_list_op, prim.references, [&](const Reference& r) { reference(r, false); })});
    }
    if (prim.payload.has_opinion()) {
      fields.push_back({"payload", list_op(payload_list_op, prim.payload, [&](const Reference& r) { reference(r, true); })});
    }
    if (!prim.variant_selections.empty()) {
      const std::uint64_t at = here();
      put<std::uint64_t>(prim.variant_selections.size());
      for (const auto& [set, v] : prim.variant_selections) {
        put<std::uint32_t>(string(set));
        put<std::uint32_t>(string(v));
      }
      fields.push_back({"variantSelection", rep(selection_map, at)});
    }
    std::vector<std::string> children;
    for (std::uint32_t c : prim.children) children.push_back(layer.prims[c].name);
    if (!children.empty()) fields.push_back({"primChildren", names(token_vector, children)});
    if (prim.child_order) fields.push_back({"primOrder", names(token_vector, *prim.child_order)});
    if (prim.property_order) fields.push_back({"propertyOrder", names(token_vector, *prim.property_order)});
    std::vector<std::string> sets;
    for (const VariantSetSpec& set : prim.variant_sets) sets.push_back(set.name);
    if (!sets.empty()) fields.push_back({"variantSetChildren", names(token_vector, sets)});
    if (!prim.doc.empty()) fields.push_back({"documentation", rep(10, string(prim.doc), true)});
    other(fields, prim.other);
    spec(prim.path, variant ? 10 : 6, std::move(fields));
    for (const VariantSetSpec& set : prim.variant_sets) {
      std::vector<std::string> variants;
      for (const VariantSpec& v : set.variants) variants.push_back(v.name);
      spec(prim.path.append_variant_selection(set.name, ""), 11, {{"variantChildren", names(token_vector, variants)}});
    }
    for (const AttributeSpec& attribute : prim.attributes) write_attribute(prim, attribute);
    for (const RelationshipSpec& rel : prim.relationships) {
      std::vector<Field> rel_fields;
      if (rel.custom) rel_fields.push_back({"custom", rep(1, 1, true)});
      if (rel.variability == Variability::uniform) rel_fields.push_back({"variability", rep(variability_type, 1, true)});
      if (rel.targets.has_opinion()) rel_fields.push_back({"targetPaths", list_op(path_list_op, rel.targets, path_item)});
      if (!rel.doc.empty()) rel_fields.push_back({"documentation", rep(10, string(rel.doc), true)});
      other(rel_fields, rel.other);
      spec(prim.path.append_property(rel.name), 8, std::move(rel_fields));
    }
  }

  void write_attribute(const PrimSpec& prim, const AttributeSpec& attribute) {
    std::vector<Field> fields;
    fields.push_back({"typeName", rep(11, token(attribute.type_name()), true)});
    if (attribute.custom) fields.push_back({"custom", rep(1, 1, true)});
    if (attribute.variability == Variability::uniform) fields.push_back({"variability", rep(variability_type, 1, true)});
    if (attribute.default_value) fields.push_back({"default", value_rep(*attribute.default_value)});
    if (attribute.has_time_samples) {
      std::vector<std::uint64_t> reps;
      for (const TimeSample& sample : attribute.time_samples) reps.push_back(value_rep(sample.value));
      const std::uint64_t times = here();
      put<std::uint64_t>(attribute.time_samples.size());
      for (const TimeSample& sample : attribute.time_samples) put(sample.time);
      const std::uint64_t at = here();
      put<std::int64_t>(8);
      put(rep(double_vector, times));
      put<std::int64_t>(8);
      put<std::uint64_t>(reps.size());
      for (std::uint64_t r : reps) put(r);
      fields.push_back({"timeSamples", rep(time_samples_type, at)});
    }
    if (attribute.connections.has_opinion()) {
      fields.push_back({"connectionPaths", list_op(path_list_op, attribute.connections,
                                                   [&](const Path& p) { put<std::uint32_t>(add_path(p)); })});
    }
    if (attribute.interpolation) fields.push_back({"interpolation", rep(11, token(*attribute.interpolation), true)});
    if (attribute.element_size) {
      fields.push_back({"elementSize", rep(3, static_cast<std::uint32_t>(*attribute.element_size), true)});
    }
    if (!attribute.doc.empty()) fields.push_back({"documentation", rep(10, string(attribute.doc), true)});
    other(fields, attribute.other);
    spec(prim.path.append_property(attribute.name), 1, std::move(fields));
  }

  // Sections after the values, then the table of contents, then the bootstrap.
  std::vector<std::uint8_t> finish() {
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> sections;
    auto begin = [&] { return here(); };
    auto end = [&](const char* name, std::uint64_t start) { sections.push_back({name, {start, here() - start}}); };
    auto ints = [&](const std::vector<std::int32_t>& values) {
      const auto packed = lz4(encode<std::int32_t>(values));
      put<std::uint64_t>(packed.size());
      put_bytes(packed);
    };
    // Paths: depth first with jumps (-1 child only, 0 sibling only, -2 leaf, n: sibling at +n).
    std::vector<std::vector<std::uint32_t>> kids(paths_.size());
    for (std::uint32_t i = 1; i < paths_.size(); ++i) kids[path_index_.at(paths_[i].parent().text())].push_back(i);
    std::vector<std::int32_t> indexes, elements, jumps;
    auto walk = [&](auto&& self, std::uint32_t node, bool has_sibling) -> void {
      const std::size_t at = indexes.size();
      indexes.push_back(static_cast<std::int32_t>(node));
      const Path& p = paths_[node];
      if (node == 0) {
        elements.push_back(0);
      } else if (p.is_property()) {
        elements.push_back(-static_cast<std::int32_t>(token(std::string(p.name()))));
      } else {
        elements.push_back(static_cast<std::int32_t>(token(std::string(p.name()))));
      }
      jumps.push_back(0);
      const auto& children = kids[node];
      for (std::size_t c = 0; c < children.size(); ++c) self(self, children[c], c + 1 < children.size());
      const bool has_child = !children.empty();
      const auto size = static_cast<std::int32_t>(indexes.size() - at);
      jumps[at] = has_child && has_sibling ? size : has_child ? -1 : has_sibling ? 0 : -2;
    };
    walk(walk, 0, false);

    std::uint64_t start = begin();
    {
      std::vector<std::uint8_t> text;
      for (const std::string& t : tokens_) {
        text.insert(text.end(), t.begin(), t.end());
        text.push_back(0);
      }
      const auto packed = lz4(text);
      put<std::uint64_t>(tokens_.size());
      put<std::uint64_t>(text.size());
      put<std::uint64_t>(packed.size());
      put_bytes(packed);
    }
    end("TOKENS", start);
    start = begin();
    put<std::uint64_t>(strings_.size());
    for (std::uint32_t s : strings_) put(s);
    end("STRINGS", start);
    start = begin();
    put<std::uint64_t>(fields_.size());
    {
      std::vector<std::int32_t> names;
      std::vector<std::uint8_t> reps;
      for (const auto& [name, r] : fields_) {
        names.push_back(static_cast<std::int32_t>(name));
        reps.insert(reps.end(), reinterpret_cast<const std::uint8_t*>(&r), reinterpret_cast<const std::uint8_t*>(&r) + 8);
      }
      ints(names);
      const auto packed = lz4(reps);
      put<std::uint64_t>(packed.size());
      put_bytes(packed);
    }
    end("FIELDS", start);
    start = begin();
    put<std::uint64_t>(fieldsets_.size());
    ints(std::vector<std::int32_t>(fieldsets_.begin(), fieldsets_.end()));
    end("FIELDSETS", start);
    start = begin();
    put<std::uint64_t>(paths_.size());
    put<std::uint64_t>(indexes.size());
    ints(indexes);
    ints(elements);
    ints(jumps);
    end("PATHS", start);
    start = begin();
    put<std::uint64_t>(specs_.size());
    std::vector<std::int32_t> spec_paths, spec_sets, spec_types;
    for (const auto& s : specs_) {
      spec_paths.push_back(static_cast<std::int32_t>(s[0]));
      spec_sets.push_back(static_cast<std::int32_t>(s[1]));
      spec_types.push_back(static_cast<std::int32_t>(s[2]));
    }
    ints(spec_paths);
    ints(spec_sets);
    ints(spec_types);
    end("SPECS", start);

    const std::uint64_t toc = here();
    put<std::uint64_t>(sections.size());
    for (const auto& [name, range] : sections) {
      char padded[16] = {};
      std::memcpy(padded, name.data(), name.size());
      out_.insert(out_.end(), padded, padded + 16);
      put(range.first);
      put(range.second);
    }
    std::memcpy(out_.data(), "PXR-USDC", 8);
    out_[8] = 0;
    out_[9] = 8;
    out_[10] = 0;
    std::memcpy(out_.data() + 16, &toc, 8);
    return std::move(out_);
  }

  // Tokens' writes may happen while sections are written (path elements), so the token table
  // is written after the paths are encoded.
  const CrateWriteOptions& options_;
  std::vector<std::uint8_t> out_;
  std::vector<std::string> tokens_;
  std::unordered_map<std::string, std::uint32_t> token_index_;
  std::vector<std::uint32_t> strings_;
  std::unordered_map<std::uint32_t, std::uint32_t> string_index_;
  std::vector<Path> paths_;
  std::unordered_map<std::string, std::uint32_t> path_index_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> fields_;
  std::vector<std::uint32_t> fieldsets_;
  std::vector<std::array<std::uint32_t, 3>> specs_;
};

}  // namespace

std::vector<std::uint8_t> write_usdc(const Layer& layer, const CrateWriteOptions& options) {
  Writer writer(options);
  return writer.write(layer);
}

std::vector<std::uint8_t> encode_integers32(std::span<const std::int32_t> values) { return encode<std::int32_t>(values); }
std::vector<std::uint8_t> encode_integers64(std::span<const std::int64_t> values) { return encode<std::int64_t>(values); }

}  // namespace korvaine::usd::crate_test
