// The 3D document: meshes, the CAD part tree and layers, per-mesh and instance transforms, line
// segments, loose triangles with their shared material table, textures, punctual lights and
// bounds.
//
// A Scene3d is a plain value with single ownership, moved whole from the importer to the
// dispatch, the loader, the renderer's preparation and finally the clean-up thread; one thread
// owns it at a time. Only texture pixels and authored materials inside it are shared (immutable,
// reference-counted). Positions, normals, texture coordinates and bounds are f64; transforms,
// lights and per-triangle texture coordinates are f32. Scene axes are Z-up.
//
// Vocabulary: "line sets" are the `segments`; the loose triangles (`triangles`) are the records
// beside the meshes that each name one SurfaceMaterial3d of `triangle_materials`; per-scene
// "materials" are the SurfaceMaterial3d of the meshes and of that table.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/korvaine/src/document/scene_texture.h"
#include "apps/korvaine/src/document/surface_material.h"

namespace korvaine::document {

// Model matrix then normal matrix, f32, column-major; the GPU reads this layout directly.
struct MeshTransform {
  std::array<float, 16> model{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::array<float, 16> normal{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  bool operator==(const MeshTransform&) const = default;
};
static_assert(sizeof(MeshTransform) == 128);

// One triangle mesh. After face-index unification every attribute is per vertex and
// `indices` holds three vertex indices per triangle.
struct Mesh3d {
  std::optional<std::uint32_t> material_index;  // the importer's own material index
  std::string name;                             // empty when the file names none
  std::vector<double> positions;                // three per vertex
  std::vector<double> vertex_colors;            // three per vertex (as many as positions), or empty
  std::vector<double> normals;                  // three per normal, or empty (renderer derives)
  std::vector<double> texcoords;                // texture-coordinate set 0, two per coordinate
  std::vector<std::uint32_t> indices;
  // Polygon layout before unification (OBJ, USD): corner counts per face (empty = triangles),
  // and per-corner normal and texture-coordinate indices when the file indexes those
  // separately. Unification consumes the two corner-index lists and leaves them empty.
  std::vector<std::uint32_t> face_arities;
  std::vector<std::uint32_t> texcoord_indices;
  std::vector<std::uint32_t> normal_indices;
  // Packed tangents, one per vertex or empty: signed bytes round(clamp(c, -1, 1)·127) of x, y,
  // z and w, x in the lowest byte (glTF only).
  std::vector<std::uint32_t> tangents;
  std::vector<float> texcoords_1;  // texture-coordinate set 1, two f32 per vertex, or empty
  SurfaceMaterial3d material;
  bool double_sided = false;  // drawn without back-face culling when the culling mode allows
};

// A node of the CAD part tree; a parent is always listed before its children.
struct SceneNode {
  std::optional<std::uint32_t> parent;
  std::string name;
  std::vector<std::uint32_t> meshes;
};

struct SceneLayer {
  std::string name;
  std::vector<std::uint32_t> meshes;
};

struct LineSegment3d {
  std::array<double, 3> start{};
  std::array<double, 3> end{};
  std::uint32_t color = 0;  // RGBA8, red in the lowest byte
  std::uint32_t flags = 0;  // importer-defined; 0 unless the importer documents a bit
};

using Vec3f = std::array<float, 3>;
using Vec3d = std::array<double, 3>;

struct LooseTriangle3d {
  std::optional<std::array<Vec3f, 3>> corner_normals;
  std::array<Vec3d, 3> corners{};
  std::uint32_t material = 0;  // into Scene3d::triangle_materials
  // The renderer smooths this triangle's corner normals with every triangle sharing the
  // position, without an angle limit.
  bool smooth_without_limit = false;
};

// Per-corner (u, v) of one loose triangle.
using TriangleUvs = std::optional<std::array<std::array<float, 2>, 3>>;

enum class LightType3d : std::uint32_t { Directional = 0, Point = 1, Spot = 2 };

// The kind of a punctual light; the cone angles (radians) mean something for Spot only.
struct LightKind3d {
  LightType3d type = LightType3d::Directional;
  float inner_cone_angle = 0.0f;
  float outer_cone_angle = 0.0f;
  bool operator==(const LightKind3d&) const = default;
};

// Fifteen 32-bit words; lights are copied into GPU and path-tracer buffers as they are.
struct SceneLight {
  std::uint32_t has_range = 0;  // 1 when `range` is present
  float range = 0.0f;
  LightKind3d kind;
  Vec3f color{1.0f, 1.0f, 1.0f};  // linear RGB
  float intensity = 1.0f;
  Vec3f position{0.0f, 0.0f, 0.0f};
  Vec3f direction{0.0f, 0.0f, 1.0f};  // unit length; (0, 0, 1) when the source is degenerate
  bool operator==(const SceneLight&) const = default;
};
static_assert(sizeof(SceneLight) == 15 * 4);

inline constexpr std::size_t max_scene_lights = 256;  // importers refuse more

// An axis-aligned box; empty is +infinity minima and -infinity maxima.
struct Bounds3d {
  Vec3d min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
  Vec3d max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity()};
  bool operator==(const Bounds3d&) const = default;
};

struct Scene3d {
  std::vector<Mesh3d> meshes;
  std::vector<SceneNode> nodes;
  std::vector<SceneLayer> layers;
  // Set by the CAD importer when the file had an assembly structure to show.
  bool has_cad_structure = false;
  // One per mesh in mesh order; a mesh past the end uses the identity.
  std::vector<MeshTransform> mesh_transforms;
  // One entry per mesh (or shorter): when present the mesh is drawn once per listed transform
  // and its mesh_transforms entry is not used.
  std::vector<std::optional<std::vector<MeshTransform>>> instance_transforms;
  std::vector<LineSegment3d> segments;
  std::vector<LooseTriangle3d> triangles;
  // What the loose triangles name: the importers add each distinct material once, in order of
  // first use, and no entry that no triangle names.
  std::vector<SurfaceMaterial3d> triangle_materials;
  std::vector<TriangleUvs> triangle_uvs;  // parallel to triangles; past the end = none
  std::vector<SceneTexture> textures;
  std::vector<SceneLight> lights;  // at most max_scene_lights
  Bounds3d bounds;

  void push_mesh(Mesh3d mesh) { meshes.push_back(std::move(mesh)); }
  const SurfaceMaterial3d& material_of(const LooseTriangle3d& triangle) const {
    return triangle_materials[triangle.material];
  }
};

// Builds a loose-triangle material table: one entry per distinct material (SurfaceMaterial3d's
// equality, `authored` by identity), in order of first use. Single-thread.
class TriangleMaterialTable {
 public:
  // The entry equal to `material`, added as clone_surface_material of it when there is none.
  std::uint32_t index_of(const SurfaceMaterial3d& material);
  const std::vector<SurfaceMaterial3d>& entries() const { return entries_; }
  // The entries, in order; the table is empty afterwards.
  std::vector<SurfaceMaterial3d> take();

 private:
  std::vector<SurfaceMaterial3d> entries_;
  std::unordered_multimap<std::size_t, std::uint32_t> by_hash_;
  std::uint32_t last_ = 0;  // the entry found last: runs of one material look up nothing
};

const char* variant_name(LightType3d value);
// "Directional", "Point", or "Spot { inner_cone_angle: a, outer_cone_angle: b }".
std::string diagnostic_text(const LightKind3d& value);

}  // namespace korvaine::document
