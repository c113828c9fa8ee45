// The glTF 2.0 scene conversion and its parts: the node walk (transforms, lights, GPU
// instancing), primitive conversion, the surface material of a glTF material, and the pixel
// formats of decoded images. The document reaching these functions is validated, so indices
// are in range and the node graph is a forest; errors are the texts the import ends with.
// Pure functions over values the caller owns (a conversion context belongs to one thread);
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/gltf/gltf_import_internal.h"
#include "apps/korvaine/src/document/scene.h"

namespace korvaine::document {

using Mat4 = std::array<float, 16>;  // column-major: element (r, c) at 4c + r
inline constexpr Mat4 identity_mat4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Running counts of one import; the limits below are checked as they grow.
struct GltfImportTotals {
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
  std::uint64_t instances = 0;
};
inline constexpr std::uint64_t gltf_vertex_limit = 16'000'000;
inline constexpr std::uint64_t gltf_triangle_limit = 20'000'000;
// Indices of one primitive: three per triangle at the triangle limit.
inline constexpr std::uint64_t gltf_index_limit = 3 * gltf_triangle_limit;
inline constexpr std::uint64_t gltf_instance_limit = 262'144;
inline constexpr std::uint64_t gltf_buffer_budget_bytes = 4ull << 30;

// An animated pose of one node.
struct NodePose {
  std::vector<float> weights;
  std::array<float, 4> rotation{0, 0, 0, 1};
  std::array<float, 3> translation{0, 0, 0};
  std::array<float, 3> scale{1, 1, 1};
};

Mat4 mat4_mul(const Mat4& a, const Mat4& b);
// T·R·S of a pose; the quaternion is normalised, or the identity when it cannot be.
Mat4 trs_to_matrix(const NodePose& pose);
float determinant3(const Mat4& m);

// Writes the world matrix of `node` (parent · local, by the poses when given) and of its
// subtree into `out` (sized by the document's node count).
void compute_gltf_world_matrices(const gltf::Document& document, std::uint32_t node,
                                 const Mat4& parent, const std::vector<NodePose>* poses,
                                 std::vector<Mat4>& out);
std::vector<Mat4> node_world_matrices(const gltf::Document& document, const gltf::Scene& scene,
                                      const std::vector<NodePose>* poses);
std::vector<float> node_morph_weights(const gltf::Document& document, const gltf::Node& node);
bool uses_gpu_instancing(const gltf::Document& document);

// Instance matrices of the node's EXT_mesh_gpu_instancing object; none without one.
base::Result<std::optional<std::vector<Mat4>>> read_gltf_instancing(
    const gltf::Node& node, const gltf::Document& document, const gltf::BufferData& buffers);

// A skinned primitive's JOINTS_0 and WEIGHTS_0 (four influences per vertex) and its skin's
// inverse-bind matrices, one per joint (identity when the skin has none).
struct GltfSkinAttributes {
  std::vector<std::array<std::uint16_t, 4>> joints;
  std::vector<std::array<float, 4>> weights;
  std::vector<Mat4> inverse_bind;
};
base::Result<GltfSkinAttributes> read_gltf_skin_attributes(const gltf::Document& document,
                                                           const gltf::Skin& skin,
                                                           const gltf::Primitive& primitive,
                                                           const gltf::BufferData& buffers);

// One scene conversion in progress: what it reads (the validated document, its buffers, the
// world matrix of every node of the chosen scene and, for an animated frame, the pose of every
// node) and what it builds (the scene and the running totals).
struct GltfConversion {
  const gltf::Document& document;
  const gltf::BufferData& buffers;
  const std::vector<Mat4>& world_matrices;
  const std::vector<NodePose>* poses = nullptr;  // none: the nodes' own transforms
  Scene3d& scene;
  GltfImportTotals totals{};
};

// Converts the node below `parent` and its subtree: lights, meshes (GPU instances included).
base::Result<void> walk_gltf_nodes(GltfConversion& conversion, std::uint32_t node,
                                   const Mat4& parent);

// Converts one primitive placed by `world` (or by the joints of `skin`), with the node's
// morph weights, into a mesh or line segments of the scene.
base::Result<void> convert_gltf_primitive(GltfConversion& conversion,
                                          const gltf::Primitive& primitive,
                                          std::span<const float> morph_weights,
                                          std::optional<std::uint32_t> skin, const Mat4& world);

// The primitive's indices widened to u32: in place when the accessor already holds packed u32
// values, else an owned copy; without an index accessor 0 … vertex_count − 1 ("glTF vertex
// index exceeds u32" when that does not fit). `values` stays valid when the record is moved.
struct GltfIndices {
  std::vector<std::uint32_t> owned;
  std::span<const std::uint32_t> values;
};
base::Result<GltfIndices> read_gltf_indices(const gltf::Document& document,
                                            const gltf::BufferData& buffers,
                                            const gltf::Primitive& primitive,
                                            std::uint64_t vertex_count);
// world · p in document axes: (x, y, z) → (x, −z, y), computed in f32.
std::array<double, 3> place_gltf_point(const Mat4& world, const float* p);
// The inverse of the upper 3×3 (column-major 3×3); none when its determinant is not finite or
// at most 2^-23 in magnitude. A normal n maps to transpose(inverse) · n.
std::optional<std::array<float, 9>> gltf_normal_inverse3(const Mat4& m);
// (x, y, z) normalised and put into document axes; (0, 0, 1) when its length is at most 2^-23
// or not finite.
std::array<float, 3> gltf_normal_z_up(float x, float y, float z);
// Triangle lists of TRIANGLES (whole triangles only), TRIANGLE_STRIP (odd windows swapped) and
// TRIANGLE_FAN; other modes give none.
std::vector<std::uint32_t> triangulate_gltf_indices(gltf::PrimitiveMode mode,
                                                    std::span<const std::uint32_t> indices);
// Removes triangles with two equal indices, keeping the order of the others.
void drop_degenerate_triangles(std::vector<std::uint32_t>& triangles);

// One texture channel of a material: the texture reference with its KHR_texture_transform, UV
// set and sampler; none when absent or not naming a texture with a source image.
std::optional<TextureSlot3d> read_gltf_texture_slot(const std::optional<gltf::TextureInfo>& info,
                                                    const gltf::Document& document,
                                                    std::vector<std::uint8_t> channels,
                                                    TextureColorSpace3d color_space);

// The authored description of a material with its notes; none without a material.
std::optional<Material3d> gltf_material_extensions(std::optional<std::uint32_t> material,
                                                   const gltf::Document& document);

SurfaceMaterial3d convert_gltf_material(std::optional<std::uint32_t> material,
                                        const gltf::Document& document,
                                        std::span<const SceneTexture> textures);

// The images whose channels the materials read: set A (metallic-roughness images), set B
// (specular-glossiness images) and set C (image, channel name) of the extension slots.
struct GltfChannelRequests {
  std::set<std::uint32_t> metallic_roughness;
  std::set<std::uint32_t> specular_glossiness;
  std::set<std::pair<std::uint32_t, std::string>> channels;
};
GltfChannelRequests gltf_channel_requests(const gltf::Document& document);

// Per base texture in order, its derived channel textures in table order, keyed
// "gltf-image-{}-{suffix}"; each the size of its image, grey (v, v, v, 255) except specular.
std::vector<SceneTexture> derive_gltf_channel_textures(const std::vector<SceneTexture>& base,
                                                       const GltfChannelRequests& requests);

// RGBA8 bytes of a decoded image by the pixel-format table; whole source pixels only.
std::vector<std::uint8_t> gltf_image_to_rgba8(const GltfImageData& image);

// Estimated cost of decoding one image pixel (a PNG's inflate and filters, a JPEG's transform):
// the images are decoded on the pool when there are several and their pixels' cost pays for
// it (libs/base/parallel.h).
inline constexpr double gltf_decode_pixel_ns = 10;
bool gltf_images_decode_on_pool(std::size_t images, double pixels);

// The base textures: every image as "gltf-image-<i>" in RGBA8; fails with "glTF texture
// contains incomplete pixel data". The images' pixels are taken over or released. Budget
// admissions are the image import's (collect_gltf_image_data).
base::Result<std::vector<SceneTexture>> build_gltf_base_textures(std::vector<GltfImageData> images);
// Appends the derived channel textures of the base textures at the front of `textures`.
void append_gltf_derived_textures(std::vector<SceneTexture>& textures,
                                  const gltf::Document& document);

ImportedContent convert_gltf_scene(GltfImport import);

}  // namespace korvaine::document
