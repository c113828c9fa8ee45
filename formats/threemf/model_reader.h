// The 3MF model reader: one model part's XML (core, materials, production and beam-lattice
// elements, namespaces resolved from its xmlns declarations) as a plain parsed model. Slice
// stacks and other geometry are kept only as "other" objects; metadata is checked for
// repeated names but not kept.
//
// Whatever leaves the reader holds together: every triangle's vertex indices are numbers as
// written (the scene build checks them against the vertex count), every resource id is unique
// within the part, colours are RGBA8. Errors are texts with a category prefix: "Validation
// failed: " (the document breaks a rule of the format: "Missing required <build> element",
// "Duplicate metadata name '<name>'", bad numbers, repeated ids), "Invalid 3MF structure: "
// (not a model, not XML). Pure function of the bytes; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::threemf {

inline constexpr std::string_view validation_failed = "Validation failed: ";
inline constexpr std::string_view invalid_structure = "Invalid 3MF structure: ";
inline constexpr std::string_view io_error = "I/O error: ";

enum class ModelUnit : std::uint8_t { micron, millimeter, centimeter, inch, foot, meter };

// 4 × 4 column-major; elements 12 to 14 are the translation. Identity when the file gives none.
using Transform = std::array<float, 16>;
inline constexpr Transform identity_transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct BuildItem {
  std::uint32_t object_id = 0;
  Transform transform = identity_transform;
  std::optional<std::string> path;  // p:path, decoded, as written
};

struct Triangle {
  std::array<std::uint32_t, 3> v{};
  std::array<std::uint32_t, 3> p{};  // property indices; p[k] meaningful when has_p[k]
  std::uint32_t pid = 0;
  std::array<bool, 3> has_p{};
  bool has_pid = false;
};

enum class ClippingMode : std::uint8_t { none, inside, outside };

struct Beam {
  std::uint32_t v1 = 0;
  std::uint32_t v2 = 0;
  float r1 = 0.0f;
  float r2 = 0.0f;  // r1 when the file gives none
  std::optional<std::uint32_t> p1;
};

struct BeamLattice {
  float minlength = 0.0f;
  float radius = 0.0f;  // the lattice's default radius
  ClippingMode clipping = ClippingMode::none;
  std::vector<Beam> beams;
};

struct Mesh {
  std::vector<std::array<float, 3>> vertices;
  std::vector<Triangle> triangles;
  std::optional<BeamLattice> beam_lattice;
};

struct Component {
  std::uint32_t object_id = 0;
  Transform transform = identity_transform;
  std::optional<std::string> path;
};

enum class ObjectKind : std::uint8_t { mesh, components, other_geometry };
enum class ObjectType : std::uint8_t { model, support, solidsupport, surface, other };

struct Object {
  std::uint32_t id = 0;
  ObjectKind kind = ObjectKind::other_geometry;
  ObjectType type = ObjectType::model;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> pindex;
  Mesh mesh;
  std::vector<Component> components;
};

using Rgba8 = std::array<std::uint8_t, 4>;

struct Texture2d {
  std::string path;          // as written (percent-encoded)
  std::string content_type;  // as written
};

struct TextureCoordinateGroup {
  std::uint32_t texid = 0;
  std::vector<std::array<float, 2>> coordinates;  // (u, v)
};

struct Model {
  ModelUnit unit = ModelUnit::millimeter;
  std::vector<BuildItem> build;
  std::map<std::uint32_t, Object> objects;
  std::map<std::uint32_t, std::vector<Rgba8>> base_materials;  // display colours
  std::map<std::uint32_t, std::vector<Rgba8>> color_groups;
  std::map<std::uint32_t, Texture2d> textures;
  std::map<std::uint32_t, TextureCoordinateGroup> texture_groups;
  // Ids of property resources this reader knows only to exist (composite materials,
  // multi-properties).
  std::map<std::uint32_t, std::string> other_resources;
};

base::Result<Model> read_model(std::string_view part);

}  // namespace korvaine::threemf
