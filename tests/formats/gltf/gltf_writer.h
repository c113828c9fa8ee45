// Test-side glTF writer: builds a JSON root plus one binary buffer from code and writes them
// as a GLB container or as JSON text with the buffer in a base64 data URI. Fixtures of the
// glTF tests are made with it instead of stored files.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvaine::gltf::testing {

class GltfWriter {
 public:
  nlohmann::json root;
  std::vector<std::uint8_t> bin;

  GltfWriter() { root["asset"]["version"] = "2.0"; }

  // Appends bytes to the buffer (4-byte aligned) and adds a view over them.
  std::uint32_t add_view(const void* data, std::size_t size,
                         std::optional<std::uint32_t> stride = std::nullopt) {
    while (bin.size() % 4 != 0) bin.push_back(0);
    std::size_t offset = bin.size();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    bin.insert(bin.end(), bytes, bytes + size);
    nlohmann::json view{{"buffer", 0}, {"byteOffset", offset}, {"byteLength", size}};
    if (stride) view["byteStride"] = *stride;
    return push("bufferViews", view);
  }

  std::uint32_t add_accessor(std::uint32_t view, std::uint64_t count, int component,
                             const char* type, std::uint64_t byte_offset = 0,
                             bool normalized = false) {
    nlohmann::json a{{"bufferView", view}, {"componentType", component}, {"count", count},
                     {"type", type}};
    if (byte_offset) a["byteOffset"] = byte_offset;
    if (normalized) a["normalized"] = true;
    return push("accessors", a);
  }

  // Values packed tightly into a new view and an accessor over all of them.
  template <class T>
  std::uint32_t add_data(const std::vector<T>& values, int component, const char* type,
                         std::uint32_t components, bool normalized = false) {
    std::uint32_t view = add_view(values.data(), values.size() * sizeof(T));
    return add_accessor(view, values.size() / components, component, type, 0, normalized);
  }

  std::uint32_t push(const char* collection, nlohmann::json value) {
    nlohmann::json& list = root[collection];
    if (list.is_null()) list = nlohmann::json::array();
    list.push_back(std::move(value));
    return static_cast<std::uint32_t>(list.size() - 1);
  }

  // A float SCALAR accessor of `count` zeros with `values` substituted at `indices` (unsigned
  // byte, short or int by the index type).
  template <class Index>
  std::uint32_t add_sparse_scalar(std::uint64_t count, const std::vector<Index>& indices,
                                  const std::vector<float>& values) {
    static_assert(sizeof(Index) == 1 || sizeof(Index) == 2 || sizeof(Index) == 4);
    int component = sizeof(Index) == 1 ? 5121 : sizeof(Index) == 2 ? 5123 : 5125;
    std::uint32_t iv = add_view(indices.data(), indices.size() * sizeof(Index));
    std::uint32_t vv = add_view(values.data(), values.size() * sizeof(float));
    return push("accessors",
                {{"componentType", 5126}, {"count", count}, {"type", "SCALAR"},
                 {"sparse", {{"count", indices.size()},
                             {"indices", {{"bufferView", iv}, {"componentType", component}}},
                             {"values", {{"bufferView", vv}}}}}});
  }

  // One mesh of one primitive in a node that is the only root of a new scene; returns the node.
  std::uint32_t add_primitive_scene(nlohmann::json primitive) {
    std::uint32_t mesh = push("meshes", {{"primitives", {std::move(primitive)}}});
    std::uint32_t node = push("nodes", {{"mesh", mesh}});
    push("scenes", {{"nodes", {node}}});
    return node;
  }

  // A triangle mesh node in scene 0 from positions and optional indices.
  std::uint32_t add_triangle_scene(const std::vector<float>& positions,
                                   const std::vector<std::uint32_t>& indices = {}) {
    nlohmann::json primitive;
    primitive["attributes"]["POSITION"] = add_data(positions, 5126, "VEC3", 3);
    if (!indices.empty()) primitive["indices"] = add_data(indices, 5125, "SCALAR", 1);
    std::uint32_t node = add_primitive_scene(std::move(primitive));
    root["scene"] = 0;
    return node;
  }

  // Root with the buffer declared (without a URI: the BIN chunk) and POSITION bounds filled.
  nlohmann::json root_with_buffer(std::optional<std::string> uri) const {
    nlohmann::json out = root;
    if (!bin.empty()) {
      nlohmann::json buffer{{"byteLength", bin.size()}};
      if (uri) buffer["uri"] = *uri;
      out["buffers"] = nlohmann::json::array({buffer});
    }
    fill_position_bounds(out);
    return out;
  }

  // glTF requires "min" and "max" on POSITION accessors (of meshes and morph targets). Where a
  // fixture leaves them out they are computed from its float VEC3 data in the buffer; accessors
  // that a test has made unreadable on purpose are left as they are.
  void fill_position_bounds(nlohmann::json& out) const try {
    if (!out.contains("meshes") || !out["meshes"].is_array()) return;
    auto fill = [&](const nlohmann::json& attributes) {
      if (!attributes.is_object() || !attributes.contains("POSITION")) return;
      const nlohmann::json& index = attributes["POSITION"];
      if (!index.is_number_unsigned() || !out.contains("accessors") || index >= out["accessors"].size()) return;
      nlohmann::json& a = out["accessors"][index.get<std::size_t>()];
      if (!a.is_object() || a.contains("min") || a.contains("max") || a.contains("sparse")) return;
      if (a.value("componentType", 0) != 5126 || a.value("type", "") != "VEC3") return;
      const nlohmann::json& view_index = a.value("bufferView", nlohmann::json());
      std::uint64_t count = a.value("count", nlohmann::json()).is_number_unsigned() ? a["count"].get<std::uint64_t>() : 0;
      if (!view_index.is_number_unsigned() || !out.contains("bufferViews") ||
          view_index >= out["bufferViews"].size() || count == 0) {
        return;
      }
      const nlohmann::json& view = out["bufferViews"][view_index.get<std::size_t>()];
      std::uint64_t start = view.value("byteOffset", std::uint64_t{0}) + a.value("byteOffset", std::uint64_t{0});
      std::uint64_t stride = view.value("byteStride", std::uint64_t{12});
      std::uint64_t view_end = view.value("byteOffset", std::uint64_t{0}) + view.value("byteLength", std::uint64_t{0});
      if (stride < 12 || start + (count - 1) * stride + 12 > std::min<std::uint64_t>(view_end, bin.size())) return;
      std::vector<float> low(3, INFINITY), high(3, -INFINITY);
      for (std::uint64_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) {
          float v;
          std::memcpy(&v, bin.data() + start + i * stride + 4 * c, 4);
          low[c] = std::min(low[c], v);
          high[c] = std::max(high[c], v);
        }
      }
      a["min"] = low;
      a["max"] = high;
    };
    for (const nlohmann::json& mesh : out["meshes"]) {
      if (!mesh.is_object() || !mesh.contains("primitives") || !mesh["primitives"].is_array()) continue;
      for (const nlohmann::json& primitive : mesh["primitives"]) {
        if (!primitive.is_object()) continue;
        if (primitive.contains("attributes")) fill(primitive["attributes"]);
        if (primitive.contains("targets") && primitive["targets"].is_array()) {
          for (const nlohmann::json& target : primitive["targets"]) fill(target);
        }
      }
    }
  } catch (const nlohmann::json::exception&) {
    // A field of the wrong JSON type is a test's deliberate fault: leave the bounds out.
  }

  std::vector<std::uint8_t> glb() const {
    std::string text = root_with_buffer(std::nullopt).dump();
    while (text.size() % 4 != 0) text.push_back(' ');
    std::vector<std::uint8_t> padded_bin = bin;
    while (padded_bin.size() % 4 != 0) padded_bin.push_back(0);
    std::uint32_t total = 12 + 8 + static_cast<std::uint32_t>(text.size()) +
                          (padded_bin.empty() ? 0 : 8 + static_cast<std::uint32_t>(padded_bin.size()));
    std::vector<std::uint8_t> out;
    put_u32(out, 0x46546C67);
    put_u32(out, 2);
    put_u32(out, total);
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    put_u32(out, 0x4E4F534A);
    out.insert(out.end(), text.begin(), text.end());
    if (!padded_bin.empty()) {
      put_u32(out, static_cast<std::uint32_t>(padded_bin.size()));
      put_u32(out, 0x004E4942);
      out.insert(out.end(), padded_bin.begin(), padded_bin.end());
    }
    return out;
  }

  std::string gltf_text() const {
    return root_with_buffer("data:application/octet-stream;base64," + base64(bin)).dump();
  }

  static void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  static std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
      for (int s = 18; s >= 0; s -= 6) out.push_back(table[(v >> s) & 63]);
    }
    if (i < bytes.size()) {
      std::uint32_t v = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
      out.push_back(table[(v >> 18) & 63]);
      out.push_back(table[(v >> 12) & 63]);
      out.push_back(i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=');
      out.push_back('=');
    }
    return out;
  }
};

// A writer with one primitive of the given mode over the first `count` of the unit square's
// corners (0,0,0), (1,0,0), (1,1,0), (0,1,0), with u32 indices unless `indices` is empty.
inline GltfWriter unit_square_writer(int mode, const std::vector<std::uint32_t>& indices, int count = 4) {
  GltfWriter w;
  std::vector<float> corners{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  corners.resize(3 * static_cast<std::size_t>(count));
  nlohmann::json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(corners, 5126, "VEC3", 3);
  if (!indices.empty()) primitive["indices"] = w.add_data(indices, 5125, "SCALAR", 1);
  primitive["mode"] = mode;
  w.add_primitive_scene(std::move(primitive));
  return w;
}

inline std::vector<std::uint8_t> text_bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace korvaine::gltf::testing
