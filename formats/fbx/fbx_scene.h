// The FBX scene as Korvaine reads it: nodes in a fixed order with their world matrices, meshes
// with face-corner-indexed attributes, lights, materials (classic channels and a PBR view),
// textures and animation stacks. Produced by read_fbx (fbx_reader.h) and valid by construction:
// every index is in range, every string is UTF-8, and every count matches its list, so
// consumers never re-check.
//
// Axes: the reader has already turned the file's axis system into +X right, +Z up, -Y front by
// adjusting the root transforms (units are left as the file has them). Geometric transforms are
// baked into each node's own mesh copy, so geometry_to_world equals node_to_world.
//
// Material mapping. Every material is offered twice: `fbx` holds the classic channels as the
// file names them, `pbr` a physically based view of them:
//   - classic Lambert and Phong: base colour = DiffuseColor × DiffuseFactor, specular colour =
//     SpecularColor × SpecularFactor, transmission factor = TransparencyFactor and colour =
//     TransparentColor, emission colour = EmissiveColor and factor = EmissiveFactor, normal
//     map = NormalMap; each has a value only where the file (or its property template) sets the
//     property; roughness, metalness, opacity and IOR get no value. The PBR feature is off.
//   - materials with PBR properties of their own (3ds Max Physical "3dsMax|Parameters|...",
//     Autodesk and Arnold standard surface "Maya|..."): the PBR maps come from those properties
//     and the PBR feature is on. Their specular colour is a tint, weighted by the specular
//     factor; base_factor weights the base colour.
// Textures connected to a property become that map's texture; the classic transparency map
// takes a texture connected to TransparencyFactor, else one connected to TransparentColor.
// The opacity feature is on when the opacity or transparency map has a texture or an opacity
// below 1; the double-sided feature is explicit only when the material has a DoubleSided
// property.
//
// Plain data with single ownership; safe to share read-only between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvaine::fbx {

using Vec2 = std::array<double, 2>;
using Vec3 = std::array<double, 3>;
using Vec4 = std::array<double, 4>;

// Column-major affine 4×4 matrix: cols[c][r]; the last row is (0, 0, 0, 1).
struct Matrix4 {
  std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double at(int row, int col) const { return m[col * 4 + row]; }
  double& at(int row, int col) { return m[col * 4 + row]; }
  bool operator==(const Matrix4&) const = default;
};

// N doubles per value, stored flat as the file stores them (so the reader moves the file's
// arrays in without a copy); values[i] reads value i.
template <std::size_t N>
class FbxValues {
 public:
  using Value = std::array<double, N>;
  FbxValues() = default;
  // Takes the array; a trailing incomplete value is dropped.
  explicit FbxValues(std::vector<double> flat) : flat_(std::move(flat)) { flat_.resize(flat_.size() / N * N); }
  std::size_t size() const { return flat_.size() / N; }
  bool empty() const { return flat_.empty(); }
  Value operator[](std::size_t i) const {
    Value v;
    for (std::size_t k = 0; k < N; ++k) v[k] = flat_[i * N + k];
    return v;
  }
  void set(std::size_t i, const Value& v) {
    for (std::size_t k = 0; k < N; ++k) flat_[i * N + k] = v[k];
  }
  void push_back(const Value& v) { flat_.insert(flat_.end(), v.begin(), v.end()); }
  void resize(std::size_t count) { flat_.resize(count * N); }
  const std::vector<double>& flat() const { return flat_; }

 private:
  std::vector<double> flat_;
};

// One attribute of a mesh read per face corner: corner i uses values[indices[i]], or values[i]
// when `identity` is set (one value per corner, as files store normals and UVs most often).
template <std::size_t N>
struct FbxCornerAttribute {
  FbxValues<N> values;
  std::vector<std::uint32_t> indices;  // one per face corner, each below values.size(); or empty
  bool identity = false;               // values.size() is at least the corner count
  bool exists() const { return identity || !indices.empty(); }
  std::size_t index_of(std::size_t corner) const { return identity ? corner : indices[corner]; }
  std::array<double, N> at_corner(std::size_t corner) const { return values[index_of(corner)]; }
};

struct FbxFace {
  std::uint32_t index_begin = 0;  // first face corner
  std::uint32_t num_indices = 0;
};

struct FbxSkinCluster {
  std::uint32_t bone_node = 0;  // index into FbxScene::nodes
  std::vector<std::uint32_t> vertices;  // control points, each below the mesh's vertex count
  std::vector<double> weights;          // parallel to vertices
  // The file's Transform: the mesh's bind-time world matrix in the bone's bind-time space
  // (TransformLink⁻¹ · mesh world), as writers store it.
  Matrix4 geometry_to_bone;
};

// How a skin blends its clusters: linear (and rigid) blend the cluster matrices; dual
// quaternion blends their rigid parts as dual quaternions and their scale linearly; blended mixes
// the two per control point by `blend_weights`.
enum class FbxSkinningType : std::uint8_t { Linear = 0, Rigid = 1, DualQuaternion = 2, Blended = 3 };

struct FbxSkinDeformer {
  std::uint64_t element_id = 0;
  std::vector<FbxSkinCluster> clusters;
  FbxSkinningType skinning = FbxSkinningType::Linear;
  std::vector<double> blend_weights;  // Blended: dual-quaternion share per control point, or empty (0)
};

struct FbxBlendShape {
  std::vector<std::uint32_t> vertices;  // control points
  std::vector<Vec3> position_offsets;   // parallel to vertices
  std::vector<Vec3> normal_offsets;     // parallel to vertices, or empty
  double full_weight = 100.0;           // percent at which this shape applies fully
};

struct FbxBlendChannel {
  double deform_percent = 0.0;
  std::vector<FbxBlendShape> shapes;  // in ascending full weight
};

struct FbxBlendDeformer {
  std::uint64_t element_id = 0;
  std::vector<FbxBlendChannel> channels;
};

// Edge smoothing of a mesh: when `edge_smooth` is empty no smoothing was stored. Each edge is a
// face corner starting it (the edge runs to the next corner of the same face).
struct FbxEdges {
  std::vector<std::uint32_t> corners;
  std::vector<bool> edge_smooth;  // parallel to corners, or empty
};

struct FbxMesh {
  std::uint64_t element_id = 0;
  std::string name;
  std::vector<FbxFace> faces;
  std::vector<bool> face_hole;               // one per face (false when the file has none)
  std::vector<std::int32_t> face_material;   // one per face, or empty: no material entries
  std::size_t num_indices = 0;               // face corners
  FbxCornerAttribute<3> vertex_position;  // values = control points
  FbxCornerAttribute<3> vertex_normal;    // file's normals, else generated (smooth edges)
  FbxCornerAttribute<2> vertex_uv;        // UV set 0
  // Positions and normals with the skin and blend shapes of the file's pose applied; empty
  // without deformers. `skinned_is_local` clear: already in world space.
  FbxCornerAttribute<3> skinned_position;
  FbxCornerAttribute<3> skinned_normal;
  bool skinned_is_local = true;
  bool reversed_winding = false;  // a mirroring geometric transform was baked in
  bool generated_normals = false;
  FbxEdges edges;
  std::vector<bool> face_smoothing;  // per face, or empty
  std::vector<std::uint32_t> skin_deformers;   // indices into FbxScene::skins
  std::vector<std::uint32_t> blend_deformers;  // indices into FbxScene::blend_shapes
  std::uint32_t cache_deformer_count = 0;
};

enum class FbxLightType : std::uint8_t { Point = 0, Directional = 1, Spot = 2, Area = 3, Volume = 4 };

struct FbxLight {
  std::uint64_t element_id = 0;
  FbxLightType type = FbxLightType::Point;
  bool cast_light = true;
  Vec3 color{1.0, 1.0, 1.0};
  double intensity = 1.0;        // the file's Intensity / 100
  double inner_angle = 0.0;      // degrees, full cone
  double outer_angle = 45.0;     // degrees, full cone
  Vec3 local_direction{0.0, -1.0, 0.0};
};

struct FbxTexture {
  std::uint64_t element_id = 0;
  std::string name;
  std::string filename;           // absolute name as the file stores it, or empty
  std::string relative_filename;  // or empty
  std::vector<std::uint8_t> content;  // embedded image bytes, or empty
};

inline constexpr std::uint32_t no_texture = 0xFFFFFFFFu;

struct FbxMaterialMap {
  Vec4 value{0.0, 0.0, 0.0, 1.0};  // scalars in value[0]
  bool has_value = false;
  std::uint32_t texture = no_texture;  // index into FbxScene::textures
  bool has_texture() const { return texture != no_texture; }
};

struct FbxClassicMaps {
  FbxMaterialMap diffuse_color, diffuse_factor, specular_color, specular_factor, specular_exponent,
      transparency_factor, transparent_color, emission_color, emission_factor, normal_map, bump,
      bump_factor;
};

struct FbxPbrMaps {
  FbxMaterialMap base_color, base_factor, roughness, metalness, specular_color, specular_factor, specular_ior,
      transmission_factor, transmission_color, opacity, emission_color, emission_factor,
      normal_map;
};

struct FbxFeature {
  bool enabled = false;
  bool is_explicit = false;
};

struct FbxMaterialFeatures {
  FbxFeature pbr, opacity, double_sided;
};

struct FbxMaterial {
  std::uint64_t element_id = 0;
  std::string name;
  std::string shading_model;  // lower-cased, e.g. "phong", "lambert"
  FbxClassicMaps fbx;
  FbxPbrMaps pbr;
  FbxMaterialFeatures features;
};

enum class FbxInheritType : std::uint8_t { RrSs = 0, RSrs = 1, Rrs = 2 };

// A Model's transform properties as the file sets them (degrees for rotations), kept so that
// animation can recompute the node's matrices.
struct FbxNodeTransform {
  Vec3 translation{0, 0, 0};
  Vec3 rotation{0, 0, 0};
  Vec3 rotation_offset{0, 0, 0};
  Vec3 rotation_pivot{0, 0, 0};
  Vec3 pre_rotation{0, 0, 0};
  Vec3 post_rotation{0, 0, 0};
  int rotation_order = 0;  // 0 XYZ, 1 XZY, 2 YZX, 3 YXZ, 4 ZXY, 5 ZYX, 6 spheric (as XYZ)
  Vec3 scaling_offset{0, 0, 0};
  Vec3 scaling_pivot{0, 0, 0};
  Vec3 scaling{1, 1, 1};
  Vec3 geometric_translation{0, 0, 0};
  Vec3 geometric_rotation{0, 0, 0};
  Vec3 geometric_scaling{1, 1, 1};
};

struct FbxNode {
  std::uint64_t element_id = 0;
  std::string name;
  std::optional<std::uint32_t> parent;  // below this node's index; none for the root
  std::vector<std::uint32_t> children;
  bool visible = true;
  bool is_root = false;
  Matrix4 node_to_world;
  Matrix4 geometry_to_world;
  std::optional<std::uint32_t> mesh;   // index into FbxScene::meshes
  std::optional<std::uint32_t> light;  // index into FbxScene::lights
  std::vector<std::uint32_t> materials;  // indices into FbxScene::materials, connection order
  FbxInheritType inherit_type = FbxInheritType::RrSs;
  FbxNodeTransform transform;  // identity for the root, whose node_to_world is the axis turn
};

enum class FbxInterpolation : std::uint8_t { Constant = 0, Linear = 1, Cubic = 2 };

// One key of a curve. Slopes are per second; weights are the tangents' lengths as fractions of
// the interval (1/3 when the file stores none).
struct FbxKeyframe {
  double time = 0.0;  // seconds
  double value = 0.0;
  FbxInterpolation interpolation = FbxInterpolation::Cubic;
  std::uint32_t flags = 0;  // the file's KeyAttrFlags: tangent mode, break, weights
  double right_slope = 0.0;
  double next_left_slope = 0.0;
  double right_weight = 1.0 / 3.0;
  double next_left_weight = 1.0 / 3.0;
};

// Keys in non-decreasing time, every value and tangent finite (the reader refuses others).
struct FbxAnimCurve {
  std::uint64_t element_id = 0;
  double default_value = 0.0;
  std::vector<FbxKeyframe> keys;
};

enum class FbxAnimTarget : std::uint8_t { Node, Light, BlendChannel };

inline constexpr std::uint32_t no_curve = 0xFFFFFFFFu;

// The animated channels of one property: up to three curves with their defaults.
struct FbxAnimCurveNode {
  std::uint64_t element_id = 0;
  FbxAnimTarget target = FbxAnimTarget::Node;
  std::uint32_t target_index = 0;  // node, light or blend channel (see FbxScene::blend_channels)
  std::string property;            // "Lcl Translation", "Visibility", "Color", "DeformPercent" …
  std::array<double, 3> defaults{0, 0, 0};
  std::array<std::uint32_t, 3> curves{no_curve, no_curve, no_curve};  // into anim_curves, or none
};

enum class FbxBlendMode : std::uint8_t { Additive = 0, Override = 1, OverridePassthrough = 2 };

struct FbxAnimLayer {
  std::uint64_t element_id = 0;
  std::string name;
  double weight = 100.0;  // percent
  FbxBlendMode blend_mode = FbxBlendMode::Additive;
  std::vector<std::uint32_t> curve_nodes;  // into anim_curve_nodes
};

struct FbxAnimStack {
  std::uint64_t element_id = 0;
  std::string name;
  double time_begin = 0.0;  // seconds
  double time_end = 0.0;
  std::vector<std::uint32_t> layers;  // into anim_layers, in stack order
};

// A blend-shape channel by its deformer and position, for animation targets.
struct FbxBlendChannelRef {
  std::uint32_t deformer = 0;
  std::uint32_t channel = 0;
};

struct FbxScene {
  std::uint32_t version = 0;  // e.g. 7400
  bool ascii = false;
  std::vector<FbxNode> nodes;  // root first, then depth-first, children in connection order
  std::vector<FbxMesh> meshes;
  std::vector<FbxLight> lights;
  std::vector<FbxMaterial> materials;
  std::vector<FbxTexture> textures;
  std::vector<FbxSkinDeformer> skins;
  std::vector<FbxBlendDeformer> blend_shapes;
  std::vector<FbxAnimStack> anim_stacks;
  std::vector<FbxAnimLayer> anim_layers;
  std::vector<FbxAnimCurveNode> anim_curve_nodes;
  std::vector<FbxAnimCurve> anim_curves;
  std::vector<FbxBlendChannelRef> blend_channels;
};

}  // namespace korvaine::fbx
