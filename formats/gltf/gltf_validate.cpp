// Validation of a parsed root into the typed document: JSON types, index references, the
// node forest, and the bounds of accessors, views and buffers.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "formats/gltf/gltf_document.h"
#include "formats/gltf/gltf_json_internal.h"

namespace korvaine::gltf {
namespace {

using json = nlohmann::json;
using namespace json_detail;

// The extensions a document may require, each with the code that reads its data: this layer,
// the importer (from the members this layer keeps), or both.
struct RequiredExtension {
  std::string_view name;
  // Makes validate_gltf accept the extension in "extensionsRequired" without help from the caller.
  bool read_by_layer;
  // Does not make validate_gltf accept the extension by itself. EXT_texture_webp, for one, is
  // refused as a requirement unless the `caller_handles_extension` callback accepts it.
  bool read_by_importer;
};
// The table is searched linearly, so the order of the entries carries no meaning. An entry should
// set a flag only where code really reads the data, since the flags decide which documents are let
// through.
constexpr RequiredExtension required_extensions[] = {
    {"EXT_mesh_gpu_instancing", false, true},
    {"EXT_texture_webp", false, true},
    {"KHR_lights_punctual", true, false},
    {"KHR_materials_anisotropy", false, true},
    {"KHR_materials_clearcoat", false, true},
    {"KHR_materials_diffuse_transmission", false, true},
    {"KHR_materials_dispersion", true, false},
    {"KHR_materials_emissive_strength", true, true},
    {"KHR_materials_ior", true, false},
    {"KHR_materials_iridescence", false, true},
    {"KHR_materials_pbrSpecularGlossiness", true, false},
    {"KHR_materials_sheen", false, true},
    {"KHR_materials_specular", false, true},
    {"KHR_materials_transmission", true, false},
    {"KHR_materials_unlit", true, false},
    {"KHR_materials_volume", true, false},
    {"KHR_texture_transform", true, false},
};

// Matches the whole name, case included. The result points into the static table and stays valid
// for the life of the program; it is null for an unlisted name.
const RequiredExtension* find_required_extension(std::string_view name) {
  const auto found = std::find_if(std::begin(required_extensions), std::end(required_extensions),
                                  [name](const RequiredExtension& e) { return e.name == name; });
  return found == std::end(required_extensions) ? nullptr : &*found;
}

// State of one validation run. Each step reads `root`, appends checked records to `doc`, and
// throws Invalid at the first error. Steps use the sizes of collections filled by earlier ones as
// index limits, so the call order in validate_gltf is part of the contract. The members are
// references and must outlive the checker.
struct Checker {
  const json& root;
  Document& doc;
  const ValidateOptions& options;
  // Set by validate_gltf before nodes_and_scenes runs; left at 0, it would make every camera
  // reference out of range.
  std::size_t camera_count = 0;

  void accessors_views_buffers();
  void check_buffers();
  void check_buffer_views();
  void check_accessors();
  SparseAccessor check_sparse(const json& s, const std::string& where, const Accessor& acc,
                              std::uint32_t esize);
  void meshes();
  void nodes_and_scenes();
  void materials_textures_images();
  void skins();
  void animations();
  void forest();
  void check_semantic(std::uint32_t accessor, const std::string& what,
                      std::initializer_list<AccessorType> types,
                      std::initializer_list<ComponentType> plain,
                      std::initializer_list<ComponentType> normalized);
};

// The cast is valid because the enumerators carry the file's own numeric codes. The codes are not
// contiguous: 5124 lies between accepted values but gives nullopt.
std::optional<ComponentType> component_type_of(std::uint64_t value) {
  switch (value) {
    case 5120: case 5121: case 5122: case 5123: case 5125: case 5126:
      return static_cast<ComponentType>(value);
    default:
      return std::nullopt;
  }
}

// An exact, case-sensitive match; "vec3" gives nullopt and the caller reports it.
std::optional<AccessorType> accessor_type_of(std::string_view text) {
  static constexpr std::pair<std::string_view, AccessorType> names[] = {
      {"SCALAR", AccessorType::scalar}, {"VEC2", AccessorType::vec2}, {"VEC3", AccessorType::vec3},
      {"VEC4", AccessorType::vec4},     {"MAT2", AccessorType::mat2}, {"MAT3", AccessorType::mat3},
      {"MAT4", AccessorType::mat4}};
  for (auto [name, type] : names) {
    if (name == text) return type;
  }
  return std::nullopt;
}

using u128 = unsigned __int128;

// std::to_string has no 128-bit overload, so sums past the 64-bit range are shown as a fixed
// phrase in error texts.
std::string to_string128(u128 v) {
  if (v <= UINT64_MAX) return std::to_string(static_cast<std::uint64_t>(v));
  return "more than 2^64";
}

// Buffers, their views, then accessors (with their sparse parts), each checked against the one
// before.
void Checker::accessors_views_buffers() {
  check_buffers();
  check_buffer_views();
  check_accessors();
}

void Checker::check_buffers() {
  const json& buffers = array_member(root, "buffers", "the document");
  doc.buffers.reserve(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    std::string where = "buffer " + std::to_string(i);
    const json& b = require_object(buffers[i], where);
    Buffer buffer;
    const json* length = member(b, "byteLength");
    if (!length) fail(where + " has no \"byteLength\"");
    buffer.byte_length = to_u64(*length, where, "byteLength");
    if (buffer.byte_length == 0) fail(where + ": \"byteLength\" is 0");
    buffer.uri = optional_string(b, "uri", where);
    // A buffer without a URI takes its bytes from the BIN chunk, which is possible just for buffer
    // 0 of a GLB that has one.
    if (!buffer.uri) {
      if (i != 0 || !doc.bin_chunk_bytes) {
        fail(where + " has no \"uri\" and is not the first buffer of a GLB container with a BIN "
                     "chunk");
      }
      // The chunk may be longer than the buffer, as it can carry padding: a buffer of 1022 bytes
      // in a chunk of 1024 passes, one of 1025 does not.
      if (*doc.bin_chunk_bytes < buffer.byte_length) {
        fail(where + " declares " + std::to_string(buffer.byte_length) +
             " bytes but the GLB BIN chunk holds " + std::to_string(*doc.bin_chunk_bytes));
      }
    }
    doc.buffers.push_back(std::move(buffer));
  }
}

void Checker::check_buffer_views() {
  const json& views = array_member(root, "bufferViews", "the document");
  doc.buffer_views.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    std::string where = "buffer view " + std::to_string(i);
    const json& v = require_object(views[i], where);
    BufferView view;
    // The limit is the count of buffers already read, so check_buffers has to run first; the index
    // can then be used on `doc.buffers` below without another test.
    view.buffer = required_index(v, "buffer", doc.buffers.size(), where, "buffers");
    view.byte_offset = optional_u64(v, "byteOffset", where).value_or(0);
    const json* length = member(v, "byteLength");
    if (!length) fail(where + " has no \"byteLength\"");
    view.byte_length = to_u64(*length, where, "byteLength");
    if (view.byte_length == 0) fail(where + ": \"byteLength\" is 0");
    if (auto stride = optional_u64(v, "byteStride", where)) {
      // Strides of 12 or 16 pass; 14 fails the multiple-of-4 test and 256 the upper bound. The
      // range check also makes the narrowing below lossless.
      if (*stride < 4 || *stride > 252 || *stride % 4 != 0) {
        fail(where + ": \"byteStride\" " + std::to_string(*stride) +
             " is not a multiple of 4 between 4 and 252");
      }
      view.byte_stride = static_cast<std::uint32_t>(*stride);
    }
    // Both terms come from the file and may be close to 2^64. An offset of 2^64 - 4 plus a length
    // of 8 would wrap to 4 in 64 bits and seem to fit; in 128 bits it does not.
    u128 end = u128(view.byte_offset) + view.byte_length;
    std::uint64_t size = doc.buffers[view.buffer].byte_length;
    if (end > size) {
      fail(where + ": bytes " + std::to_string(view.byte_offset) + " to " + to_string128(end) +
           " are past the end of buffer " + std::to_string(view.buffer) + " (" +
           std::to_string(size) + " bytes)");
    }
    doc.buffer_views.push_back(view);
  }
}

void Checker::check_accessors() {
  const json& accessors = array_member(root, "accessors", "the document");
  doc.accessors.reserve(accessors.size());
  for (std::size_t i = 0; i < accessors.size(); ++i) {
    std::string where = "accessor " + std::to_string(i);
    const json& a = require_object(accessors[i], where);
    Accessor acc;
    // An accessor may do without a view; its byte range is then not checked, and the offset must
    // be 0.
    acc.buffer_view = optional_index(a, "bufferView", doc.buffer_views.size(), where,
                                     "buffer views");
    acc.byte_offset = optional_u64(a, "byteOffset", where).value_or(0);
    const json* ct = member(a, "componentType");
    if (!ct) fail(where + " has no \"componentType\"");
    auto component = component_type_of(to_u64(*ct, where, "componentType"));
    if (!component) fail(where + ": \"componentType\" " + ct->dump() + " is not a known type");
    acc.component_type = *component;
    acc.normalized = optional_bool(a, "normalized", false, where);
    // Normalizing maps small integers to fractions, so it is refused for floats and 32-bit
    // integers.
    if (acc.normalized && (acc.component_type == ComponentType::f32 ||
                           acc.component_type == ComponentType::u32)) {
      fail(where + " is normalized but its component type is not an 8- or 16-bit integer");
    }
    const json* count = member(a, "count");
    if (!count) fail(where + " has no \"count\"");
    acc.count = to_u64(*count, where, "count");
    // Beyond refusing empty accessors, this keeps `count - 1` in the range check below from
    // wrapping.
    if (acc.count == 0) fail(where + ": \"count\" is 0");
    auto type_text = optional_string(a, "type", where);
    if (!type_text) fail(where + " has no \"type\"");
    auto type = accessor_type_of(*type_text);
    if (!type) fail(where + ": \"type\" \"" + *type_text + "\" is not a known type");
    acc.type = *type;
    std::uint32_t esize = element_size(acc.component_type, acc.type);
    if (acc.buffer_view) {
      const BufferView& view = doc.buffer_views[*acc.buffer_view];
      // Without a "byteStride" the elements are tightly packed, so the stride is the element size.
      std::uint32_t stride = view.byte_stride.value_or(esize);
      // A smaller stride would make neighbouring elements overlap.
      if (stride < esize) {
        fail(where + ": \"byteStride\" " + std::to_string(stride) + " of buffer view " +
             std::to_string(*acc.buffer_view) + " is below the element size of " +
             std::to_string(esize) + " bytes");
      }
      // The last element needs its own bytes but no full stride after it. Three float VEC3 at
      // offset 0 with stride 16 end at 16 * 2 + 12 = 44, not 48, so a view of 44 bytes is enough.
      // The 128-bit product holds for any 64-bit count.
      u128 end = u128(acc.byte_offset) + u128(stride) * (acc.count - 1) + esize;
      if (end > view.byte_length) {
        fail(where + ": its " + std::to_string(acc.count) + " elements end at byte " +
             to_string128(end) + ", past the end of buffer view " +
             std::to_string(*acc.buffer_view) + " (" + std::to_string(view.byte_length) +
             " bytes)");
      }
    } else if (acc.byte_offset != 0) {
      fail(where + " has a \"byteOffset\" but no \"bufferView\"");
    }
    // Runs last because check_sparse needs the final count of `acc` and its element size.
    if (const json* s = member(a, "sparse")) acc.sparse = check_sparse(*s, where, acc, esize);
    doc.accessors.push_back(acc);
  }
}

// The sparse part of an accessor: its count within the accessor's, unsigned indices, and both
// views long enough for the substituted elements.
SparseAccessor Checker::check_sparse(const json& s, const std::string& where, const Accessor& acc,
                                     std::uint32_t esize) {
  std::string sw = where + " sparse";
  require_object(s, sw);
  SparseAccessor sparse;
  const json* sc = member(s, "count");
  if (!sc) fail(sw + " has no \"count\"");
  std::uint64_t scount = to_u64(*sc, sw, "count");
  // Each sparse entry replaces one element, so there cannot be more entries than elements.
  if (scount == 0 || scount > acc.count) {
    fail(sw + ": \"count\" " + std::to_string(scount) + " is not between 1 and " +
         std::to_string(acc.count));
  }
  sparse.count = static_cast<std::uint32_t>(scount);
  const json* indices = member(s, "indices");
  const json* values = member(s, "values");
  if (!indices) fail(sw + " has no \"indices\"");
  if (!values) fail(sw + " has no \"values\"");
  require_object(*indices, sw + " indices");
  require_object(*values, sw + " values");
  sparse.indices_view = required_index(*indices, "bufferView", doc.buffer_views.size(),
                                       sw + " indices", "buffer views");
  sparse.indices_offset = optional_u64(*indices, "byteOffset", sw + " indices").value_or(0);
  const json* ict = member(*indices, "componentType");
  if (!ict) fail(sw + " indices have no \"componentType\"");
  auto itype = component_type_of(to_u64(*ict, Name{sw, " indices", "componentType"}));
  // The empty optional is tested first, so an unknown code and a known but signed or float type
  // both end in the same error without dereferencing nothing.
  if (!itype || (*itype != ComponentType::u8 && *itype != ComponentType::u16 &&
                 *itype != ComponentType::u32)) {
    fail(sw + " indices are not unsigned bytes, shorts or ints");
  }
  sparse.indices_type = *itype;
  sparse.values_view = required_index(*values, "bufferView", doc.buffer_views.size(),
                                      sw + " values", "buffer views");
  sparse.values_offset = optional_u64(*values, "byteOffset", sw + " values").value_or(0);
  // Sparse data is tightly packed, so no stride enters: 10 u16 indices at offset 4 end at byte 4 +
  // 2 * 10 = 24. The 128-bit sum keeps a large offset from wrapping.
  u128 iend = u128(sparse.indices_offset) + u128(component_size(*itype)) * scount;
  if (iend > doc.buffer_views[sparse.indices_view].byte_length) {
    fail(sw + " indices run past the end of buffer view " + std::to_string(sparse.indices_view));
  }
  // The values have the layout of the accessor itself, hence its element size: 10 float VEC3 take
  // 120 bytes.
  u128 vend = u128(sparse.values_offset) + u128(esize) * scount;
  if (vend > doc.buffer_views[sparse.values_view].byte_length) {
    fail(sw + " values run past the end of buffer view " + std::to_string(sparse.values_view));
  }
  return sparse;
}

// The names are indexed by enumerator value, so their order must follow AccessorType.
std::string type_name(AccessorType type) {
  static constexpr const char* names[] = {"SCALAR", "VEC2", "VEC3", "VEC4",
                                          "MAT2",   "MAT3", "MAT4"};
  return names[static_cast<int>(type)];
}

// Checks that an accessor has a layout its use allows. `index` must already be range-checked, as
// it is used directly. The accessor's own flag picks the list of component types to search, so an
// empty `normalized` list refuses normalized data altogether. Throws Invalid with `what` naming
// the use.
void Checker::check_semantic(std::uint32_t index, const std::string& what,
                             std::initializer_list<AccessorType> types,
                             std::initializer_list<ComponentType> plain,
                             std::initializer_list<ComponentType> normalized) {
  const Accessor& a = doc.accessors[index];
  bool type_ok = std::find(types.begin(), types.end(), a.type) != types.end();
  bool component_ok =
      a.normalized
          ? std::find(normalized.begin(), normalized.end(), a.component_type) != normalized.end()
          : std::find(plain.begin(), plain.end(), a.component_type) != plain.end();
  if (!type_ok || !component_ok) {
    fail(what + " accessor " + std::to_string(index) + " has an unsupported layout (" +
         type_name(a.type) + " of component type " +
         std::to_string(static_cast<int>(a.component_type)) +
         (a.normalized ? ", normalized" : "") + ")");
  }
}

constexpr auto f32 = ComponentType::f32;
constexpr auto u8 = ComponentType::u8;
constexpr auto u16 = ComponentType::u16;
constexpr auto u32 = ComponentType::u32;

// substr clamps to the length of `text`, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void Checker::meshes() {
  const json& meshes = array_member(root, "meshes", "the document");
  doc.meshes.reserve(meshes.size());
  // The materials are read after the meshes, so `doc.materials` is still empty here and the limit
  // comes from the JSON array.
  std::size_t material_count = array_member(root, "materials", "the document").size();
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    std::string mwhere = "mesh " + std::to_string(m);
    const json& mj = require_object(meshes[m], mwhere);
    Mesh mesh;
    const json* prims = member(mj, "primitives");
    // Unlike collections read through array_member, an absent or empty list is an error here: a
    // mesh needs at least one primitive.
    if (!prims || !prims->is_array() || prims->empty()) {
      fail(mwhere + " has no \"primitives\" array");
    }
    for (std::size_t p = 0; p < prims->size(); ++p) {
      std::string where = mwhere + " primitive " + std::to_string(p);
      const json& pj = require_object((*prims)[p], where);
      Primitive prim;
      const json* attributes = member(pj, "attributes");
      if (!attributes) fail(where + " has no \"attributes\"");
      require_object(*attributes, where + ": \"attributes\"");
      // nlohmann::json keeps object keys sorted, so the attributes are stored in key order rather
      // than file order.
      for (auto it = attributes->begin(); it != attributes->end(); ++it) {
        std::uint32_t accessor = to_index(it.value(), doc.accessors.size(),
                                          Name{where, " attribute " + it.key()}, "accessors");
        std::string what = where + " " + it.key();
        const std::string& name = it.key();
        // The names tested here have a fixed set of layouts. Other names, such as COLOR_0 or
        // JOINTS_1, get the index range check alone.
        if (name == "POSITION" || name == "NORMAL") {
          check_semantic(accessor, what, {AccessorType::vec3}, {f32}, {});
        } else if (name == "TANGENT") {
          check_semantic(accessor, what, {AccessorType::vec4}, {f32}, {});
        } else if (starts_with(name, "TEXCOORD_")) {
          // Applies to any set number. Integer coordinates must be normalized, since the plain
          // list holds just f32.
          check_semantic(accessor, what, {AccessorType::vec2}, {f32}, {u8, u16});
        } else if (name == "JOINTS_0") {
          // Joint numbers are integers used as indices, so a normalized accessor is refused.
          check_semantic(accessor, what, {AccessorType::vec4}, {u8, u16}, {});
        } else if (name == "WEIGHTS_0") {
          // Weights are fractions: floats, or integers normalized to them.
          check_semantic(accessor, what, {AccessorType::vec4}, {f32}, {u8, u16});
        }
        // Kept for unrecognized names too, so that find_attribute can look them up by their name
        // in the file.
        prim.attributes.push_back({name, accessor});
      }
      prim.indices = optional_index(pj, "indices", doc.accessors.size(), where, "accessors");
      if (prim.indices) {
        // Vertex indices must be plain unsigned scalars; signed, float and normalized accessors
        // are refused.
        check_semantic(*prim.indices, where + " index", {AccessorType::scalar}, {u8, u16, u32}, {});
      }
      prim.material = optional_index(pj, "material", material_count, where, "materials");
      if (auto mode = optional_u64(pj, "mode", where)) {
        // Bounding the value to 0 through 6 has to come before the cast to PrimitiveMode. An
        // absent "mode" leaves the default of Primitive.
        if (*mode > 6) fail(where + ": \"mode\" " + std::to_string(*mode) + " is not a known mode");
        prim.mode = static_cast<PrimitiveMode>(*mode);
      }
      const json& targets = array_member(pj, "targets", where);
      for (std::size_t t = 0; t < targets.size(); ++t) {
        std::string twhere = where + " morph target " + std::to_string(t);
        const json& tj = require_object(targets[t], twhere);
        MorphTarget target;
        // Reads one optional displacement accessor of the target. An absent name stays empty, a
        // present one must be in range and hold plain floats of `type`.
        auto read = [&](const char* name, AccessorType type) -> std::optional<std::uint32_t> {
          auto index = optional_index(tj, name, doc.accessors.size(), twhere, "accessors");
          if (index) check_semantic(*index, twhere + " " + name, {type}, {f32}, {});
          return index;
        };
        target.position = read("POSITION", AccessorType::vec3);
        target.normal = read("NORMAL", AccessorType::vec3);
        // A VEC3, while the TANGENT of the primitive is a VEC4: a morph target moves the direction
        // and leaves the handedness in the fourth component alone.
        target.tangent = read("TANGENT", AccessorType::vec3);
        prim.targets.push_back(target);
      }
      mesh.primitives.push_back(std::move(prim));
    }
    for (const json& w : array_member(mj, "weights", mwhere)) {
      mesh.weights.push_back(to_float(w, mwhere + ": \"weights\""));
    }
    doc.meshes.push_back(std::move(mesh));
  }
}

void Checker::nodes_and_scenes() {
  const json& nodes = array_member(root, "nodes", "the document");
  doc.nodes.reserve(nodes.size());
  // Skins refer to nodes and are read after them, so their count is taken from the JSON array
  // instead of `doc.skins`.
  std::size_t skin_count = array_member(root, "skins", "the document").size();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::string where = "node " + std::to_string(i);
    const json& nj = require_object(nodes[i], where);
    Node node;
    for (const json& child : array_member(nj, "children", where)) {
      // The limit is the size of the JSON array, not of `doc.nodes`, because a child may come
      // later in the list than its parent. Cycles and shared children pass here and are caught by
      // forest().
      node.children.push_back(to_index(child, nodes.size(), Name{where, " child"}, "nodes"));
    }
    node.mesh = optional_index(nj, "mesh", doc.meshes.size(), where, "meshes");
    node.skin = optional_index(nj, "skin", skin_count, where, "skins");
    node.camera = optional_index(nj, "camera", camera_count, where, "cameras");
    // A matrix does not switch off the separate transform: translation, rotation and scale are
    // read below in either case.
    if (const json* matrix = member(nj, "matrix")) {
      node.matrix = float_array<16>(*matrix, where + ": \"matrix\"");
    }
    // The fallback is the value that Node starts with, so an absent member keeps the default.
    node.translation = optional_floats<3>(nj, "translation", node.translation, where);
    node.rotation = optional_floats<4>(nj, "rotation", node.rotation, where);
    node.scale = optional_floats<3>(nj, "scale", node.scale, where);
    // Read through member() rather than array_member(), so a node without weights leaves
    // `node.weights` untouched instead of being given an empty list.
    if (const json* weights = member(nj, "weights")) {
      if (!weights->is_array()) fail(where + ": \"weights\" is not an array");
      std::vector<float> w;
      for (const json& v : *weights) w.push_back(to_float(v, where + ": \"weights\""));
      node.weights = std::move(w);
    }
    // Needs `doc.lights` to be filled already; validate_gltf calls read_lights before this step.
    node.light = read_node_light(nj, doc.lights.size(), where);
    node.gpu_instancing = read_gpu_instancing(nj, doc.accessors.size(), where);
    doc.nodes.push_back(std::move(node));
  }
  const json& scenes = array_member(root, "scenes", "the document");
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    std::string where = "scene " + std::to_string(i);
    const json& sj = require_object(scenes[i], where);
    Scene scene;
    for (const json& n : array_member(sj, "nodes", where)) {
      scene.nodes.push_back(to_index(n, doc.nodes.size(), Name{where, " node"}, "nodes"));
    }
    doc.scenes.push_back(std::move(scene));
  }
  // Read after the scenes so that their count is known. The member is optional, and without it no
  // scene is chosen here.
  doc.scene = optional_index(root, "scene", doc.scenes.size(), "the document", "scenes");
}

// No node has two parents, nothing is cyclic, scene roots have no parent, and no chain is
// deeper than the limit: every later walk over the hierarchy is then finite and bounded.
void Checker::forest() {
  // Marks a node without a parent; real parents are node indices and lie below the node count.
  constexpr std::uint32_t none = UINT32_MAX;
  std::size_t n = doc.nodes.size();
  std::vector<std::uint32_t> parent(n, none);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t child : doc.nodes[i].children) {
      // Also catches a node listed twice among the children of the same parent.
      if (parent[child] != none) {
        fail("node " + std::to_string(child) + " has more than one parent");
      }
      parent[child] = static_cast<std::uint32_t>(i);
    }
  }
  std::vector<std::uint8_t> reached(n, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // node, depth
  for (std::size_t r = 0; r < n; ++r) {
    // Each walk starts at a node without a parent. As every node has at most one parent by now, no
    // node is reached twice and the walk ends even if the document has cycles elsewhere.
    if (parent[r] != none) continue;
    // A root counts as level 1. With a limit of 2, a root and its child pass, and a grandchild at
    // depth 3 fails.
    stack.push_back({static_cast<std::uint32_t>(r), 1});
    while (!stack.empty()) {
      auto [node, depth] = stack.back();
      stack.pop_back();
      reached[node] = 1;
      if (depth > options.max_node_depth) {
        fail("node hierarchy exceeds the depth limit of " +
             std::to_string(options.max_node_depth) + " levels at node " + std::to_string(node));
      }
      // An explicit stack is used instead of recursion, so the call stack does not grow with the
      // depth of the hierarchy.
      for (std::uint32_t child : doc.nodes[node].children) stack.push_back({child, depth + 1});
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (reached[i]) continue;
    // Every unreached node hangs below a cycle; follow parents until one repeats.
    std::uint32_t slow = static_cast<std::uint32_t>(i);
    std::vector<std::uint8_t> seen(n, 0);
    // An unreached node has a parent, or it would have been a root, so the walk cannot meet the
    // marker. The first repeated node lies on the cycle itself: if 1 and 2 are each other's
    // parents and 0 hangs below 1, starting at 0 visits 0, 1, 2 and then reports 1.
    while (!seen[slow]) {
      seen[slow] = 1;
      slow = parent[slow];
    }
    // Throws for the first unreached node, so the `seen` list is built at most once per document.
    fail("node " + std::to_string(slow) + " is part of a cycle");
  }
  for (std::size_t s = 0; s < doc.scenes.size(); ++s) {
    // Needs the complete parent table, which is why scene roots are checked here and not while the
    // scenes are read.
    for (std::uint32_t root_node : doc.scenes[s].nodes) {
      if (parent[root_node] != none) {
        fail("scene " + std::to_string(s) + " lists node " + std::to_string(root_node) +
             " as a root, but it has a parent");
      }
    }
  }
}

// Reads one texture slot of a material, or nullopt when the slot is absent. `scale_key` names the
// member that holds the slot's factor and is null for slots without one; `info.scale` then keeps
// its default.
std::optional<TextureInfo> texture_info(const json& object, const char* key,
                                        std::size_t texture_count, const std::string& where,
                                        const char* scale_key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  std::string w = where + " " + key;
  require_object(*value, w);
  TextureInfo info;
  info.index = required_index(*value, "index", texture_count, w, "textures");
  auto tex_coord = optional_u64(*value, "texCoord", w).value_or(0);
  // The value is read as 64 bits, so it is bounded before being narrowed; otherwise 2^32 would
  // turn into set 0.
  if (tex_coord > UINT32_MAX) fail(w + ": \"texCoord\" is too large");
  info.tex_coord = static_cast<std::uint32_t>(tex_coord);
  // The same field takes "scale" for normal maps and "strength" for occlusion maps, both 1 when
  // absent.
  if (scale_key) info.scale = optional_float(*value, scale_key, 1, w);
  info.transform = read_texture_transform(*value);
  return info;
}

// The order inside matters: textures are checked against the samplers and images read just before
// them, and materials against the textures.
void Checker::materials_textures_images() {
  const json& samplers = array_member(root, "samplers", "the document");
  for (std::size_t i = 0; i < samplers.size(); ++i) {
    std::string where = "sampler " + std::to_string(i);
    const json& sj = require_object(samplers[i], where);
    Sampler sampler;
    // Reads an optional number that must fit 32 bits. Just the width is checked, not whether the
    // value is a known filter or wrap code.
    auto small = [&](const char* key) -> std::optional<std::uint32_t> {
      auto v = optional_u64(sj, key, where);
      if (v && *v > UINT32_MAX) fail(where + ": " + quoted(key) + " is too large");
      return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
    };
    // An absent filter stays empty, so readers can tell that the file made no choice, while an
    // absent wrap mode is replaced by a fixed default.
    sampler.mag_filter = small("magFilter");
    sampler.min_filter = small("minFilter");
    sampler.wrap_s = small("wrapS").value_or(10497);
    sampler.wrap_t = small("wrapT").value_or(10497);
    doc.samplers.push_back(sampler);
  }
  const json& images = array_member(root, "images", "the document");
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string where = "image " + std::to_string(i);
    const json& ij = require_object(images[i], where);
    Image image;
    image.uri = optional_string(ij, "uri", where);
    image.buffer_view = optional_index(ij, "bufferView", doc.buffer_views.size(), where,
                                       "buffer views");
    image.mime_type = optional_string(ij, "mimeType", where);
    // The two has_value() results are equal when both members are present or both are missing, and
    // either case is an error.
    if (image.uri.has_value() == image.buffer_view.has_value()) {
      fail(where + " needs exactly one of \"uri\" and \"bufferView\"");
    }
    doc.images.push_back(std::move(image));
  }
  const json& textures = array_member(root, "textures", "the document");
  for (std::size_t i = 0; i < textures.size(); ++i) {
    std::string where = "texture " + std::to_string(i);
    const json& tj = require_object(textures[i], where);
    Texture texture;
    texture.sampler = optional_index(tj, "sampler", doc.samplers.size(), where, "samplers");
    // The list runs parallel to the textures and may be shorter, hence the size test. Where it has
    // an entry, that image is used and the core "source" is not even read.
    if (i < options.webp_sources.size() && options.webp_sources[i]) {
      texture.source = *options.webp_sources[i];
      texture.webp = true;
      // This index comes from the options and has not passed through to_index, so its range is
      // checked here.
      if (*texture.source >= doc.images.size()) {
        fail(where + ": EXT_texture_webp \"source\" " + std::to_string(*texture.source) +
             " is out of range (" + std::to_string(doc.images.size()) + " images)");
      }
    } else {
      // The core source is optional; a texture without one is kept with an empty `source`.
      texture.source = optional_index(tj, "source", doc.images.size(), where, "images");
    }
    doc.textures.push_back(texture);
  }
  const json& materials = array_member(root, "materials", "the document");
  doc.materials.reserve(materials.size());
  std::size_t tc = doc.textures.size();
  for (std::size_t i = 0; i < materials.size(); ++i) {
    std::string where = "material " + std::to_string(i);
    const json& mj = require_object(materials[i], where);
    Material material;
    material.name = optional_string(mj, "name", where);
    // Without this object the material keeps the default factors of Material and has no base color
    // or metallic-roughness texture.
    if (const json* pbr = member(mj, "pbrMetallicRoughness")) {
      std::string pw = where + " pbrMetallicRoughness";
      require_object(*pbr, pw);
      material.base_color_factor =
          optional_floats<4>(*pbr, "baseColorFactor", material.base_color_factor, pw);
      material.base_color_texture = texture_info(*pbr, "baseColorTexture", tc, pw, nullptr);
      material.metallic_factor = optional_float(*pbr, "metallicFactor", 1, pw);
      material.roughness_factor = optional_float(*pbr, "roughnessFactor", 1, pw);
      material.metallic_roughness_texture =
          texture_info(*pbr, "metallicRoughnessTexture", tc, pw, nullptr);
    }
    material.normal_texture = texture_info(mj, "normalTexture", tc, where, "scale");
    material.occlusion_texture = texture_info(mj, "occlusionTexture", tc, where, "strength");
    material.emissive_texture = texture_info(mj, "emissiveTexture", tc, where, nullptr);
    material.emissive_factor = optional_floats<3>(mj, "emissiveFactor", {0, 0, 0}, where);
    // The names are matched exactly, so "mask" is an error. An absent member leaves the default
    // mode.
    if (auto mode = optional_string(mj, "alphaMode", where)) {
      if (*mode == "OPAQUE") {
        material.alpha_mode = AlphaMode::opaque;
      } else if (*mode == "MASK") {
        material.alpha_mode = AlphaMode::mask;
      } else if (*mode == "BLEND") {
        material.alpha_mode = AlphaMode::blend;
      } else {
        fail(where + ": \"alphaMode\" \"" + *mode + "\" is not a known mode");
      }
    }
    // Read in every alpha mode, so a cutoff of the wrong type fails even if the material is
    // opaque.
    material.alpha_cutoff = optional_float(mj, "alphaCutoff", 0.5f, where);
    material.double_sided = optional_bool(mj, "doubleSided", false, where);
    material.extensions = read_material_extensions(mj, doc.textures.size());
    doc.materials.push_back(std::move(material));
  }
}

void Checker::skins() {
  const json& skins = array_member(root, "skins", "the document");
  for (std::size_t i = 0; i < skins.size(); ++i) {
    std::string where = "skin " + std::to_string(i);
    const json& sj = require_object(skins[i], where);
    Skin skin;
    const json& joints = array_member(sj, "joints", where);
    // array_member gives an empty array for an absent member, so this covers a missing list as
    // well as an empty one.
    if (joints.empty()) fail(where + " has no joints");
    for (const json& j : joints) {
      skin.joints.push_back(to_index(j, doc.nodes.size(), Name{where, " joint"}, "nodes"));
    }
    skin.inverse_bind_matrices =
        optional_index(sj, "inverseBindMatrices", doc.accessors.size(), where, "accessors");
    // The matrices are optional, but when given they must be plain float MAT4, 64 bytes each.
    if (skin.inverse_bind_matrices) {
      check_semantic(*skin.inverse_bind_matrices, where + " inverse-bind matrix",
                     {AccessorType::mat4}, {f32}, {});
    }
    skin.skeleton = optional_index(sj, "skeleton", doc.nodes.size(), where, "nodes");
    doc.skins.push_back(std::move(skin));
  }
}

void Checker::animations() {
  const json& animations = array_member(root, "animations", "the document");
  for (std::size_t i = 0; i < animations.size(); ++i) {
    std::string where = "animation " + std::to_string(i);
    const json& aj = require_object(animations[i], where);
    Animation animation;
    // Read before the channels, which refer to the samplers of their own animation and not to
    // those of the document.
    const json& samplers = array_member(aj, "samplers", where);
    for (std::size_t s = 0; s < samplers.size(); ++s) {
      std::string sw = where + " sampler " + std::to_string(s);
      const json& sj = require_object(samplers[s], sw);
      AnimationSampler sampler;
      sampler.input = required_index(sj, "input", doc.accessors.size(), sw, "accessors");
      sampler.output = required_index(sj, "output", doc.accessors.size(), sw, "accessors");
      if (auto interpolation = optional_string(sj, "interpolation", sw)) {
        if (*interpolation == "LINEAR") {
          sampler.interpolation = Interpolation::linear;
        } else if (*interpolation == "STEP") {
          sampler.interpolation = Interpolation::step;
        } else if (*interpolation == "CUBICSPLINE") {
          sampler.interpolation = Interpolation::cubic_spline;
        } else {
          fail(sw + ": \"interpolation\" \"" + *interpolation + "\" is not known");
        }
      }
      animation.samplers.push_back(sampler);
    }
    const json& channels = array_member(aj, "channels", where);
    for (std::size_t c = 0; c < channels.size(); ++c) {
      std::string cw = where + " channel " + std::to_string(c);
      const json& cj = require_object(channels[c], cw);
      AnimationChannel channel;
      channel.sampler = required_index(cj, "sampler", animation.samplers.size(), cw, "samplers");
      const json* target = member(cj, "target");
      if (!target) fail(cw + " has no \"target\"");
      require_object(*target, cw + " target");
      // The node is optional: a channel without one is still kept if its path is known.
      channel.node = optional_index(*target, "node", doc.nodes.size(), cw + " target", "nodes");
      auto path = optional_string(*target, "path", cw + " target");
      if (!path) fail(cw + " target has no \"path\"");
      if (*path == "translation") {
        channel.path = AnimationPath::translation;
      } else if (*path == "rotation") {
        channel.path = AnimationPath::rotation;
      } else if (*path == "scale") {
        channel.path = AnimationPath::scale;
      } else if (*path == "weights") {
        channel.path = AnimationPath::weights;
      } else {
        // Drops the channel without an error, so positions in `animation.channels` can differ from
        // those in the file. Its sampler and node references have been checked by then and can
        // still fail the document.
        continue;  // paths of extensions this layer does not read
      }
      animation.channels.push_back(channel);
    }
    doc.animations.push_back(std::move(animation));
  }
}

}  // namespace

// True when this layer reads the data itself. validate_gltf asks this for each required extension
// that the caller does not claim.
bool is_supported_required_extension(std::string_view name) {
  const RequiredExtension* extension = find_required_extension(name);
  return extension && extension->read_by_layer;
}

// Independent of the check above: KHR_materials_emissive_strength is true for both,
// KHR_materials_unlit for that one alone.
bool is_importer_required_extension(std::string_view name) {
  const RequiredExtension* extension = find_required_extension(name);
  return extension && extension->read_by_importer;
}

// Turns a parsed root into a Document or the first error found. `parsed` is taken by value, so the
// JSON that the checker refers to stays alive until the call returns.
Result<Document> validate_gltf(ParsedGltf parsed, const ValidateOptions& options) {
  if (!parsed.root || !parsed.root->value.is_object()) {
    return base::make_error("the document root is not a JSON object");
  }
  Document doc;
  // Has to be set before the buffers are checked, since a buffer without a URI is measured against
  // it.
  if (parsed.bin_chunk) doc.bin_chunk_bytes = parsed.bin_chunk->size;
  const json& root = parsed.root->value;
  // The readers and the checker report errors by throwing; the handlers below turn that into a
  // Result, so no Invalid leaves this function.
  try {
    const json* asset = member(root, "asset");
    if (!asset) fail("the document has no \"asset\" object");
    require_object(*asset, "\"asset\"");
    auto version = optional_string(*asset, "version", "\"asset\"");
    if (!version) fail("\"asset\" has no \"version\"");
    // The parser accepts a document without a version, so the version is required here. As there,
    // "2.1" passes and "1.0" does not.
    if (version->size() < 2 || (*version)[0] != '2' || (*version)[1] != '.') {
      fail("asset version \"" + *version + "\" is not a 2.x version");
    }
    doc.extensions_used = string_list(root, "extensionsUsed");
    doc.extensions_required = string_list(root, "extensionsRequired");
    for (const std::string& name : doc.extensions_required) {
      // The callback may be unset, so it is tested before the call. It can add extensions but not
      // veto them: when it returns false, the table still decides.
      const bool accepted = options.caller_handles_extension && options.caller_handles_extension(name);
      if (!accepted && !is_supported_required_extension(name)) {
        fail("required extension \"" + name + "\" is not supported");
      }
    }
    Checker checker{root, doc, options};
    checker.camera_count = array_member(root, "cameras", "the document").size();
    // Each step relies on earlier ones. Primitives and skins need the accessors, nodes need the
    // meshes and lights, the forest check needs the nodes, and so do skins and animations. Where a
    // reference points forward, as from primitives to materials, the step takes the count from the
    // JSON instead.
    checker.accessors_views_buffers();
    doc.lights = read_lights(root);
    checker.meshes();
    checker.nodes_and_scenes();
    checker.forest();
    checker.skins();
    checker.materials_textures_images();
    checker.animations();
  } catch (const Invalid& invalid) {
    return base::make_error(invalid.message);
  } catch (const nlohmann::json::exception& e) {
    // Catches what the JSON library throws on its own, in case a value gets past the type checks
    // of the readers.
    return base::make_error(std::string("malformed JSON value: ") + e.what());
  }
  return doc;
}

// A linear search that returns the accessor index of the first match, or nullopt if the primitive
// has no such attribute.
std::optional<std::uint32_t> Primitive::find_attribute(std::string_view name) const {
  for (const Attribute& a : attributes) {
    if (a.name == name) return a.accessor;
  }
  return std::nullopt;
}

std::uint32_t component_size(ComponentType type) {
  switch (type) {
    case ComponentType::i8:
    case ComponentType::u8:
      return 1;
    case ComponentType::i16:
    case ComponentType::u16:
      return 2;
    case ComponentType::u32:
    case ComponentType::f32:
      return 4;
  }
  // Reached only with a value outside the enumerators; the switch itself has no default.
  return 4;
}

std::uint32_t component_count(AccessorType type) {
  // Indexed by enumerator value like the table in type_name, so a change to AccessorType has to
  // update both.
  static constexpr std::uint32_t counts[] = {1, 2, 3, 4, 4, 9, 16};
  return counts[static_cast<int>(type)];
}

// Bytes of one element including the padding inside matrices, but none after the element. The
// bounds checks for accessors and sparse values depend on this size.
std::uint32_t element_size(ComponentType component, AccessorType type) {
  std::uint32_t size = component_size(component);
  // Matrix columns start on 4-byte boundaries.
  switch (type) {
    case AccessorType::mat2:
      // With 1-byte components a column of two bytes is padded to 4, giving 8 in total. Larger
      // components need no padding: 2 columns * 2 rows * size gives 8 for 16-bit and 16 for
      // 32-bit.
      return size == 1 ? 8 : 4 * size;
    case AccessorType::mat3:
      // Rounds each column of three up to a multiple of 4. For 1-byte components (3 + 3) / 4 * 4 =
      // 4, so 12 bytes in all; for 2-byte ones (6 + 3) / 4 * 4 = 8, so 24.
      return size == 4 ? 36 : 3 * ((3 * size + 3) / 4 * 4);
    default:
      // Covers MAT4 as well, whose columns of four components already fill a multiple of 4 bytes.
      return component_count(type) * size;
  }
}

}  // namespace korvaine::gltf
