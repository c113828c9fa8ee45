// Test-side glTF writer: builds a JSON root plus one binary buffer from code and writes them
// as a GLB container or as JSON text with the buffer in a base64 data URI. Fixtures of the
// glTF tests are made with it instead of stored files.
#pragma once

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

  // A triangle mesh node in scene 0 from positions and optional indices.
  std::uint32_t add_triangle_scene(const std::vector<float>& positions,
                                   const std::vector<std::uint32_t>& indices = {}) {
    nlohmann::json primitive;
    primitive["attributes"]["POSITION"] = add_data(positions, 5126, "VEC3", 3);
    if (!indices.empty()) primitive["indices"] = add_data(indices, 5125, "SCALAR", 1);
    std::uint32_t mesh = push("meshes", {{"primitives", {primitive}}});
    std::uint32_t node = push("nodes", {{"mesh", mesh}});
    push("scenes", {{"nodes", {node}}});
    root["scene"] = 0;
    return node;
  }

  // Root with the buffer declared (without a URI: the BIN chunk).
  nlohmann::json root_with_buffer(std::optional<std::string> uri) const {
    nlohmann::json out = root;
    if (!bin.empty()) {
      nlohmann::json buffer{{"byteLength", bin.size()}};
      if (uri) buffer["uri"] = *uri;
      out["buffers"] = nlohmann::json::array({buffer});
    }
    return out;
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

inline std::vector<std::uint8_t> text_bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace korvaine::gltf::testing
