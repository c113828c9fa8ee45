// Internal to the glTF document layer: the parsed JSON root behind `ParsedGltf`, and the
// strict value readers of the validation (its error texts name the place of the value). The
// readers throw `Invalid`; only code running inside validate_gltf may call them.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/gltf/gltf_document.h"

namespace korvaine::gltf {

struct JsonRoot {
  nlohmann::json value;  // always an object
};

// A JSON text parsed under the nesting limit of `options` (trailing NULs ignored); the error is
// the parser's message without its tag.
Result<nlohmann::json> parse_json_value(std::string_view text, const ParseOptions& options);

namespace json_detail {

using json = nlohmann::json;

// Thrown inside the validation only; validate_gltf turns it into the error result.
struct Invalid {
  std::string message;
};

[[noreturn]] inline void fail(std::string message) { throw Invalid{std::move(message)}; }

inline std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

inline const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline const json& require_object(const json& value, const std::string& where) {
  if (!value.is_object()) fail(where + " is not a JSON object");
  return value;
}

// The array member `key` of `object`, or an empty array when absent.
inline const json& array_member(const json& object, const char* key, const std::string& where) {
  static const json empty = json::array();
  const json* value = member(object, key);
  if (!value) return empty;
  if (!value->is_array()) fail(where + ": " + quoted(key) + " is not an array");
  return *value;
}

// Names a value for an error text: `where`, then `label`, then `: "key"` when a key is given.
// Joined only when an error is reported, so the common path builds no strings.
struct Name {
  const std::string& where;
  std::string_view label = {};
  const char* key = nullptr;
  std::string text() const {
    std::string out = where;
    out += label;
    if (key) out += std::string(": \"") + key + "\"";
    return out;
  }
};

inline std::uint64_t to_u64(const json& value, const Name& name) {
  if (!value.is_number_unsigned()) {
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    fail(name.text() + " is not a non-negative integer");
  }
  return value.get<std::uint64_t>();
}

inline std::uint64_t to_u64(const json& value, const std::string& where, const char* key) {
  return to_u64(value, Name{where, {}, key});
}

inline std::optional<std::uint64_t> optional_u64(const json& object, const char* key,
                                          const std::string& where) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  return to_u64(*value, Name{where, {}, key});
}

inline std::uint32_t to_index(const json& value, std::size_t limit, const Name& name,
                       const char* target) {
  std::uint64_t index = to_u64(value, name);
  if (index >= limit) {
    fail(name.text() + " " + std::to_string(index) + " is out of range (" +
         std::to_string(limit) + " " + target + ")");
  }
  return static_cast<std::uint32_t>(index);
}

inline std::optional<std::uint32_t> optional_index(const json& object, const char* key, std::size_t limit,
                                            const std::string& where, const char* target) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  return to_index(*value, limit, Name{where, {}, key}, target);
}

inline std::uint32_t required_index(const json& object, const char* key, std::size_t limit,
                             const std::string& where, const char* target) {
  const json* value = member(object, key);
  if (!value) fail(where + " has no " + quoted(key));
  return to_index(*value, limit, Name{where, {}, key}, target);
}

inline float to_float(const json& value, const std::string& what) {
  if (!value.is_number()) fail(what + " is not a number");
  return static_cast<float>(value.get<double>());
}

inline float optional_float(const json& object, const char* key, float fallback,
                     const std::string& where) {
  const json* value = member(object, key);
  return value ? to_float(*value, where + ": " + quoted(key)) : fallback;
}

template <std::size_t N>
inline std::array<float, N> float_array(const json& value, const std::string& what) {
  if (!value.is_array() || value.size() != N) {
    fail(what + " is not an array of " + std::to_string(N) + " numbers");
  }
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = to_float(value[i], what);
  return out;
}

template <std::size_t N>
inline std::array<float, N> optional_floats(const json& object, const char* key,
                                     std::array<float, N> fallback, const std::string& where) {
  const json* value = member(object, key);
  return value ? float_array<N>(*value, where + ": " + quoted(key)) : fallback;
}

inline bool optional_bool(const json& object, const char* key, bool fallback, const std::string& where) {
  const json* value = member(object, key);
  if (!value) return fallback;
  if (!value->is_boolean()) fail(where + ": " + quoted(key) + " is not a boolean");
  return value->get<bool>();
}

inline std::optional<std::string> optional_string(const json& object, const char* key,
                                           const std::string& where) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) fail(where + ": " + quoted(key) + " is not a string");
  return value->get<std::string>();
}

inline std::vector<std::string> string_list(const json& root, const char* key) {
  std::vector<std::string> out;
  for (const json& item : array_member(root, key, "the document")) {
    if (!item.is_string()) fail(quoted(key) + " holds a value that is not a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

inline const json* extension(const json& object, const char* name, const std::string& where) {
  const json* extensions = member(object, "extensions");
  if (!extensions) return nullptr;
  require_object(*extensions, where + ": \"extensions\"");
  return member(*extensions, name);
}

// The extension records (gltf_extensions.cpp). Lights fail like the core document; the other
// readers never fail.
std::vector<Light> read_lights(const json& root);
std::optional<std::uint32_t> read_node_light(const json& node, std::size_t light_count,
                                             const std::string& where);
TextureTransform read_texture_transform(const json& info);
MaterialExtensions read_material_extensions(const json& material, std::size_t texture_count);
std::optional<GpuInstancing> read_gpu_instancing(const json& node, std::size_t accessor_count,
                                                 const std::string& where);

}  // namespace json_detail
}  // namespace korvaine::gltf
