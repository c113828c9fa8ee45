// The glTF 1.0 rewrite: id-keyed tables become arrays, id references become indices, strided
// accessors get views of their own, materials become flat or textured base colours and nodes
// with several meshes get one merged mesh.
#include "formats/gltf/gltf1_adapter.h"

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "formats/gltf/gltf_json_internal.h"

namespace korvaine::gltf {
namespace {

using base::make_error;
using json = nlohmann::json;

// Thrown by the steps of the rewrite; caught once at its top.
struct Refused {
  // Becomes the caller's error text word for word: finish copies it into make_error without a
  // prefix, so it has to read as a complete message.
  std::string message;
};

// Being noreturn lets callers dereference a pointer straight after `if (!p) refuse(...)`. It may
// only be reached from code running under the try block in finish.
[[noreturn]] void refuse(std::string message) { throw Refused{std::move(message)}; }

// The tables keyed by id, in the order they become arrays.
constexpr const char* tables[] = {"accessors", "bufferViews", "buffers", "images",  "materials",
                                  "meshes",    "nodes",       "samplers", "scenes", "textures"};

// id → array index, per table.
using Gltf1IdMap = std::map<std::string, std::map<std::string, std::uint64_t>>;

// Shifting byte by byte gives the same value on any host and needs no alignment. The caller has to
// guarantee four readable bytes at p.
std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// A string id becomes its index in the table; other values stay as they are.
void resolve_gltf1_reference(json& value, const char* table, const Gltf1IdMap& ids) {
  // A number passes unchecked, as do null and the other types, so a step that goes on to use the
  // value as an index tests is_number_unsigned itself.
  if (!value.is_string()) return;
  const std::string& id = value.get_ref<const std::string&>();
  auto t = ids.find(table);
  // A table that was not an object in the source has no entry in ids, so any string reference into
  // it ends in the refusal below.
  if (t != ids.end()) {
    auto found = t->second.find(id);
    if (found != t->second.end()) {
      // This assignment destroys the string that `id` refers to, so `id` must not be read after
      // it. The refusal below still can, because value is untouched on that path.
      value = found->second;
      return;
    }
  }
  refuse(std::string("missing glTF 1.0 ") + table + " reference: " + id);
}

// An absent key is accepted as an optional reference; a string that is present but names nothing
// in the table is refused.
void resolve_member(json& object, const char* key, const char* table, const Gltf1IdMap& ids) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end()) resolve_gltf1_reference(*it, table, ids);
}

void resolve_list(json& object, const char* key, const char* table, const Gltf1IdMap& ids) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  // A member that is not an array is left as it is, not refused.
  if (it == object.end() || !it->is_array()) return;
  for (json& entry : *it) resolve_gltf1_reference(entry, table, ids);
}

// The value at a JSON pointer of plain member names ("/asset/version"); none when a step is
// missing or passes through something that is not an object.
const json* find_pointer(const json& root, std::string_view pointer) {
  // For "/asset/version" the first pass takes the key "asset" and leaves "/version"; the second
  // takes "version" and leaves nothing, which ends the loop. An empty pointer returns the root
  // itself.
  const json* at = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the '/'
    const std::size_t end = pointer.find('/');
    const std::string key(pointer.substr(0, end));
    // With no further '/', `end` is npos. substr accepts that as "to the end", but remove_prefix
    // must not exceed the length, hence the switch to size().
    pointer.remove_prefix(end == std::string_view::npos ? pointer.size() : end);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

json* find_pointer(json& root, std::string_view pointer) {
  // The cast to const selects the overload above; without it this function would call itself
  // forever. Casting const away again is valid because root came in as non-const.
  return const_cast<json*>(find_pointer(static_cast<const json&>(root), pointer));
}

void check_gltf1_version(const json& root) {
  if (!root.is_object()) refuse("glTF 1.0 JSON root is not an object");
  const json* version = find_pointer(root, "/asset/version");
  bool accepted = false;
  if (version) {
    // A number counts only when it is stored as the unsigned integer 1.
    if (version->is_number_unsigned()) {
      accepted = version->get<std::uint64_t>() == 1;
    } else if (version->is_string()) {
      const std::string& text = version->get_ref<const std::string&>();
      // "1.0" and "1.0.1" pass, while "1.01" and "1.1" do not, since anything longer than "1.0"
      // needs a dot as its fourth character.
      accepted = text == "1.0" || (text.size() > 3 && text.compare(0, 4, "1.0.") == 0);
    }
  }
  if (!accepted) refuse("not a glTF 1.0 asset");
}

// Bytes per component. An unknown type yields none, which convert_accessors treats as not packed,
// so the accessor's stride is then kept through a view copy.
std::optional<std::uint32_t> component_size_of(const json& type) {
  if (!type.is_number_unsigned()) return std::nullopt;
  switch (type.get<std::uint64_t>()) {
    case 5120:
    case 5121:
      return 1;
    case 5122:
    case 5123:
      return 2;
    case 5125:
    case 5126:
      return 4;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint32_t> component_count_of(const json& type) {
  if (!type.is_string()) return std::nullopt;
  static const std::pair<const char*, std::uint32_t> counts[] = {
      {"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4}, {"MAT2", 4}, {"MAT3", 9}, {"MAT4", 16}};
  for (const auto& [name, count] : counts) {
    if (type.get_ref<const std::string&>() == name) return count;
  }
  return std::nullopt;
}

// Sets the `mimeType` of every binary image by the signature of its bytes in the body.
void repair_image_types(json& root, std::span<const std::uint8_t> body) {
  // Runs while the tables are still objects keyed by id and the view references are still strings,
  // so it has to come before tables_to_arrays.
  const json views = root.contains("bufferViews") ? root["bufferViews"] : json();
  auto images = root.find("images");
  if (images == root.end() || !images->is_object()) return;
  for (auto& [id, image] : images->items()) {
    (void)id;
    json* extension = find_pointer(image, "/extensions/KHR_binary_glTF");
    if (!extension) continue;
    const json* view_id = extension->is_object() ? find_pointer(*extension, "/bufferView") : nullptr;
    if (!view_id || !view_id->is_string() || !views.is_object() ||
        !views.contains(view_id->get_ref<const std::string&>())) {
      refuse("missing glTF 1.0 image buffer view");
    }
    // operator[] on a const json requires the key to exist; the contains test above guarantees it.
    const json& view = views[view_id->get_ref<const std::string&>()];
    std::uint64_t offset = 0;
    if (view.is_object()) {
      auto it = view.find("byteOffset");
      if (it != view.end() && it->is_number_unsigned()) offset = it->get<std::uint64_t>();
    }
    // An offset equal to the body size passes and gives an empty span, which matches neither
    // signature.
    if (offset > body.size()) refuse("glTF 1.0 image is out of bounds");
    const std::span<const std::uint8_t> bytes = body.subspan(static_cast<std::size_t>(offset));
    static const std::uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    static const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
    // The size tests come first so that memcmp stays inside the body. When neither signature
    // matches, a declared mimeType stays; if there is none, convert_binary_images refuses the
    // image later.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), png, 8) == 0) {
      (*extension)["mimeType"] = "image/png";
    } else if (bytes.size() >= 3 && std::memcmp(bytes.data(), jpeg, 3) == 0) {
      (*extension)["mimeType"] = "image/jpeg";
    }
  }
}

// Tables to arrays, ids numbered in ascending byte order.
Gltf1IdMap tables_to_arrays(json& root) {
  Gltf1IdMap ids;
  for (const char* table : tables) {
    json array = json::array();
    auto it = root.find(table);
    if (it != root.end() && it->is_object()) {
      // Creates the numbering even for an empty table.
      auto& numbering = ids[table];
      for (auto& [id, value] : it->items()) {
        // The size before the push is the index the value is about to get: ids "b" and "a" are
        // visited as "a", "b" and become 0 and 1.
        numbering.emplace(id, array.size());
        array.push_back(std::move(value));
      }
    }
    // Every listed table ends up as an array, empty if it was missing or not an object, so the
    // later steps can loop over it without testing for it.
    root[table] = std::move(array);
  }
  return ids;
}

// The asset, and what 2.0 has no place for.
void replace_asset(json& root) {
  // Overwrites the version that check_gltf1_version reads, so that check has to run first.
  root["asset"] = {{"version", "2.0"}, {"generator", "Korvaine glTF 1.0 adapter"}};
  for (const char* key : {"programs", "shaders", "techniques", "extensionsUsed", "cameras", "animations", "skins"}) {
    root.erase(key);
  }
}

// Buffers; those of a binary file all refer to its body.
void convert_buffers(json& root, std::optional<std::uint64_t> body_length) {
  for (json& buffer : root["buffers"]) {
    if (!buffer.is_object()) refuse("invalid glTF 1.0 buffer");
    buffer.erase("type");
    // glTF 2.0 takes the bytes of a buffer without a uri from the binary chunk, so the uri goes
    // and the length becomes that of the whole body. Text files have no body_length and keep both
    // members.
    if (body_length) {
      buffer["byteLength"] = *body_length;
      buffer.erase("uri");
    }
  }
}

// Buffer views name their buffer by index and drop the 1.0 target.
void convert_buffer_views(json& root, const Gltf1IdMap& ids) {
  for (json& view : root["bufferViews"]) {
    if (!view.is_object()) refuse("invalid glTF 1.0 buffer view");
    resolve_member(view, "buffer", "buffers", ids);
    view.erase("target");
  }
}

// Accessors; a stride other than the packed element size moves to a copy of the
// view, one copy per (view, stride).
void convert_accessors(json& root, const Gltf1IdMap& ids) {
  // A snapshot taken after convert_buffer_views, so copies made from it already carry a numeric
  // buffer index. Its size stays fixed during the loop, which keeps the indices computed below
  // correct.
  const json views = root["bufferViews"];
  if (!views.is_array()) refuse("invalid glTF 1.0 buffer views");
  // Maps (source view, stride) to the index the copy will have in the final bufferViews array.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> copies;
  json appended = json::array();
  for (json& accessor : root["accessors"]) {
    if (!accessor.is_object()) refuse("invalid glTF 1.0 accessor");
    resolve_member(accessor, "bufferView", "bufferViews", ids);
    auto stride_it = accessor.find("byteStride");
    if (stride_it == accessor.end()) continue;
    // Copied before the erase, which invalidates the iterator. The member goes in every case,
    // because glTF 2.0 keeps the stride on the buffer view.
    const json stride = *stride_it;
    accessor.erase(stride_it);
    // A stride of zero means tightly packed, which is also what glTF 2.0 assumes when none is
    // given.
    if (!stride.is_number_unsigned() || stride.get<std::uint64_t>() == 0) continue;
    const std::uint64_t bytes = stride.get<std::uint64_t>();
    auto size = component_size_of(accessor.value("componentType", json()));
    auto count = component_count_of(accessor.value("type", json()));
    // A VEC3 of 4-byte components packs to 12 bytes: stride 12 needs nothing more, stride 24 goes
    // on to get its own view.
    if (size && count && bytes == std::uint64_t{*size} * *count) continue;
    auto view_it = accessor.find("bufferView");
    if (view_it == accessor.end() || !view_it->is_number_unsigned()) {
      refuse("strided glTF 1.0 accessor has no buffer view");
    }
    const std::uint64_t view = view_it->get<std::uint64_t>();
    if (view >= views.size()) refuse("strided glTF 1.0 buffer view is missing");
    // With 5 original views and 1 already appended, a new pair gets index 6. For a pair seen
    // before, emplace keeps the earlier index and `created` is false, so nothing is appended
    // twice.
    auto [copy, created] = copies.emplace(std::pair(view, bytes), views.size() + appended.size());
    if (created) {
      json strided = views[static_cast<std::size_t>(view)];
      // Only the stride differs from the source view. Its buffer and offset are inherited, so the
      // accessor's own byteOffset still counts from the same place.
      strided["byteStride"] = bytes;
      appended.push_back(std::move(strided));
    }
    *view_it = copy->second;
  }
  // Appending in creation order is what makes the indices handed out above come true.
  for (json& view : appended) root["bufferViews"].push_back(std::move(view));
}

// Binary images name their view and type directly.
void convert_binary_images(json& root, const Gltf1IdMap& ids) {
  for (json& image : root["images"]) {
    // A non-null result also proves that image is an object, so the member writes below are valid.
    json* extension = find_pointer(image, "/extensions/KHR_binary_glTF");
    if (!extension) continue;
    const json* view = extension->is_object() ? find_pointer(*extension, "/bufferView") : nullptr;
    if (!view) refuse("missing binary image buffer view");
    const json* mime = find_pointer(*extension, "/mimeType");
    if (!mime) refuse("missing binary image MIME type");
    // view and mime point into the extensions member erased below, so their values are copied out
    // first.
    json view_value = *view, mime_value = *mime;
    image["bufferView"] = std::move(view_value);
    image["mimeType"] = std::move(mime_value);
    image.erase("uri");
    image.erase("extensions");
    // Has to follow the assignment above, since it looks for bufferView directly on the image.
    resolve_member(image, "bufferView", "bufferViews", ids);
  }
}

// Textures name their image and sampler by index; the 1.0 format and target members go.
void convert_textures(json& root, const Gltf1IdMap& ids) {
  for (json& texture : root["textures"]) {
    if (!texture.is_object()) refuse("invalid glTF 1.0 texture");
    resolve_member(texture, "source", "images", ids);
    resolve_member(texture, "sampler", "samplers", ids);
    for (const char* key : {"format", "internalFormat", "target", "type"}) texture.erase(key);
  }
}

// Materials: a flat or textured base colour, rough, not metallic, double-sided.
void convert_materials(json& root, const Gltf1IdMap& ids) {
  for (json& material : root["materials"]) {
    // Starts as null and turns into an object at the first member write. Nothing of the old
    // material survives except what is copied over here: diffuse and name.
    json out;
    out["pbrMetallicRoughness"] = {{"metallicFactor", 0.0}, {"roughnessFactor", 0.85}};
    if (const json* diffuse = find_pointer(material, "/values/diffuse")) {
      // In 1.0 a string here is a texture id and an array is a colour, which is passed on as it
      // stands. With any other type, or no diffuse at all, no base colour is written.
      if (diffuse->is_string()) {
        json index = *diffuse;
        resolve_gltf1_reference(index, "textures", ids);
        out["pbrMetallicRoughness"]["baseColorTexture"] = {{"index", std::move(index)}};
      } else if (diffuse->is_array()) {
        out["pbrMetallicRoughness"]["baseColorFactor"] = *diffuse;
      }
    }
    out["doubleSided"] = true;
    if (material.is_object() && material.contains("name")) out["name"] = material["name"];
    // Frees the old material that `diffuse` points into, so this has to stay the last step.
    material = std::move(out);
  }
}

// Mesh primitives name their indices, material and attribute accessors by index.
void convert_meshes(json& root, const Gltf1IdMap& ids) {
  for (json& mesh : root["meshes"]) {
    json* primitives = mesh.is_object() ? find_pointer(mesh, "/primitives") : nullptr;
    if (!primitives || !primitives->is_array()) refuse("missing glTF 1.0 mesh primitives");
    for (json& primitive : *primitives) {
      // Indices and material are optional, unlike the attributes below, whose absence is refused.
      resolve_member(primitive, "indices", "accessors", ids);
      resolve_member(primitive, "material", "materials", ids);
      json* attributes = primitive.is_object() ? find_pointer(primitive, "/attributes") : nullptr;
      if (!attributes || !attributes->is_object()) refuse("missing glTF 1.0 attributes");
      for (auto& [name, value] : attributes->items()) {
        (void)name;
        resolve_gltf1_reference(value, "accessors", ids);
      }
    }
  }
}

// Node meshes: one becomes `mesh`, several one merged mesh; an empty list none. 1.0
// camera and skin references go with the cameras and skins.
void convert_node_meshes(json& root, const Gltf1IdMap& ids) {
  if (!root["meshes"].is_array()) refuse("invalid glTF 1.0 meshes");
  // A working copy that grows as merged meshes are added. convert_meshes has to run earlier, so
  // that the primitives copied from here already hold numeric references.
  json meshes = root["meshes"];
  for (json& node : root["nodes"]) {
    if (!node.is_object()) refuse("invalid glTF 1.0 node");
    for (const char* key : {"camera", "skin", "skeletons"}) node.erase(key);
    auto it = node.find("meshes");
    if (it == node.end()) continue;
    json listed = std::move(*it);
    node.erase("meshes");
    if (!listed.is_array()) refuse("invalid glTF 1.0 node meshes");
    for (json& entry : listed) {
      resolve_gltf1_reference(entry, "meshes", ids);
      if (!entry.is_number_unsigned()) refuse("invalid glTF 1.0 mesh index");
    }
    if (listed.empty()) continue;
    if (listed.size() == 1) {
      node["mesh"] = listed[0];
      continue;
    }
    json merged = json::array();
    for (const json& entry : listed) {
      const std::uint64_t index = entry.get<std::uint64_t>();
      if (index >= meshes.size()) refuse("glTF 1.0 mesh index is out of bounds");
      const json* primitives = find_pointer(meshes[static_cast<std::size_t>(index)], "/primitives");
      if (!primitives || !primitives->is_array()) refuse("missing glTF 1.0 mesh primitives");
      // Primitives are copied, not moved, because other nodes may use the same source mesh.
      for (const json& primitive : *primitives) merged.push_back(primitive);
    }
    // The size before the push is the new mesh's index. With 3 meshes, a node listing 0 and 2 gets
    // mesh 3, holding the primitives of 0 followed by those of 2. Nodes with equal lists each get
    // a mesh of their own.
    node["mesh"] = meshes.size();
    meshes.push_back({{"primitives", std::move(merged)}});
  }
  root["meshes"] = std::move(meshes);
}

// Node children by index; the 1.0 joint names go with the skins.
void convert_node_children(json& root, const Gltf1IdMap& ids) {
  for (json& node : root["nodes"]) {
    if (!node.is_object()) refuse("invalid glTF 1.0 node");
    resolve_list(node, "children", "nodes", ids);
    node.erase("jointName");
  }
}

void convert_gltf1_to_gltf2(json& root, std::optional<std::uint64_t> body_length) {
  // Every later step resolves against this numbering. It stays right because the steps after it
  // only append to bufferViews and meshes and never reorder or remove entries.
  const Gltf1IdMap ids = tables_to_arrays(root);
  replace_asset(root);
  // The scene (absent stays absent).
  resolve_member(root, "scene", "scenes", ids);
  convert_buffers(root, body_length);
  convert_buffer_views(root, ids);
  convert_accessors(root, ids);
  convert_binary_images(root, ids);
  convert_textures(root, ids);
  convert_materials(root, ids);
  convert_meshes(root, ids);
  convert_node_meshes(root, ids);
  convert_node_children(root, ids);
  // Scene roots.
  for (json& scene : root["scenes"]) resolve_list(scene, "nodes", "nodes", ids);
}

// Failure to parse comes back as a Result, not as a Refused, so this can be called outside the try
// block in finish.
Result<json> parse_gltf1_json(std::string_view text, const ParseOptions& options) {
  auto parsed = gltf::parse_json_value(text, options);
  if (!parsed) return make_error("could not parse glTF 1.0 JSON: " + parsed.error());
  return std::move(*parsed);
}

// Turns exceptions from the rewrite into an error Result. The root is owned here and changed in
// place, so a half-converted one is simply dropped on failure.
Result<ParsedGltf> finish(json root, std::optional<SharedBytes> body) {
  try {
    check_gltf1_version(root);
    if (body) repair_image_types(root, body->span());
    // An empty body still counts as present: its buffers lose their uri and get a byteLength of 0.
    convert_gltf1_to_gltf2(root, body ? std::optional<std::uint64_t>(body->size) : std::nullopt);
  } catch (const Refused& refused) {
    return make_error(refused.message);
  } catch (const json::exception& e) {
    // A value of an unexpected JSON type that a step touched without checking.
    return make_error(std::string("could not convert glTF 1.0: ") + e.what());
  }
  ParsedGltf parsed;
  parsed.root = std::make_unique<JsonRoot>();
  parsed.root->value = std::move(root);
  // Moved last, after the steps above have read the body's bytes and size.
  parsed.bin_chunk = std::move(body);
  return parsed;
}

}  // namespace

Result<ParsedGltf> rewrite_gltf1_text(std::span<const std::uint8_t> text, const ParseOptions& options) {
  auto root = parse_gltf1_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), options);
  if (!root) return std::move(root).take_error();
  // Without a body the image types are not examined and the buffers keep their uri.
  return finish(std::move(*root), std::nullopt);
}

Result<ParsedGltf> rewrite_binary_gltf1(std::shared_ptr<const std::vector<std::uint8_t>> file,
                                        const ParseOptions& options) {
  // Static so that the reference below stays valid; a null file then fails the size test like an
  // empty one, and `file` is known to be non-null further down.
  static const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t>& bytes = file ? *file : empty;
  // The 20-byte minimum also covers the two length reads below, at offsets 8 and 12, and the start
  // of the JSON at 20.
  if (bytes.size() < 20 || std::memcmp(bytes.data(), "glTF", 4) != 0) {
    return make_error("invalid binary glTF 1.0 header");
  }
  const std::uint64_t total = read_u32_le(bytes.data() + 8);
  const std::uint64_t content = read_u32_le(bytes.data() + 12);
  // The lengths are held in 64 bits, so adding 20 to the largest 32-bit content length cannot wrap
  // round and slip past the test.
  if (total != bytes.size() || content + 20 > bytes.size()) return make_error("invalid binary glTF 1.0 length");
  auto root = parse_gltf1_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data() + 20), static_cast<std::size_t>(content)), options);
  if (!root) return std::move(root).take_error();
  SharedBytes body;
  // Shares ownership of the file, so the body refers to its bytes in place without a copy.
  body.storage = file;
  // The body is whatever follows the JSON: a 100-byte file with 60 bytes of content has its body
  // at offset 80, 20 bytes long. The length test above keeps the subtraction from going below
  // zero.
  body.offset = static_cast<std::size_t>(20 + content);
  body.size = bytes.size() - body.offset;
  return finish(std::move(*root), std::move(body));
}

}  // namespace korvaine::gltf
