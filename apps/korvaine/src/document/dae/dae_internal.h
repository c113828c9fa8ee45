// The pieces of the COLLADA importer shared by its source files: the conversion context, the
// node walk, source access, mesh and line building, materials, skins and channel reading.
// Everything runs on the caller's thread inside one conversion run (an import or a frame).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/dae/dae_animation.h"
#include "apps/korvaine/src/document/geometry/skinning.h"
#include "apps/korvaine/src/document/scene.h"
#include "formats/collada/collada_document.h"
#include "libs/base/result.h"

namespace korvaine::document::dae {

using base::Result;

inline constexpr DaeMatrix dae_identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
inline constexpr std::uint32_t dae_depth_limit = 256;
inline constexpr std::uint64_t dae_node_visit_limit = 1'000'000;

// The file-wide geometry limits; tests lower them to reach them with small files.
struct DaeLimits {
  std::uint64_t vertices = 16'000'000;
  std::uint64_t triangles = 20'000'000;
};

// Library nodes by id (nested library nodes included), the first of equal ids winning, so that instance_node lookups in large
// graphs cost one hash lookup instead of a scan of the libraries.
using DaeNodeIndex = std::unordered_map<std::string_view, const collada::Node*>;
DaeNodeIndex index_dae_library_nodes(const collada::Document& document);

// Geometry.
struct TexcoordRequest {
  bool requested = false;
  std::uint32_t set = 0;
};
// What a material shows beyond its diffuse and specular slots on the mesh's first UV set: a
// specular or emission texture on a second TEXCOORD set (the mesh's texcoords_1), and the
// emission texture, which the importer binds itself once the textures are loaded.
struct DaeSecondaryTextures {
  std::optional<std::uint32_t> second_set;
  bool specular_on_second = false;
  std::optional<std::string> emission;  // image path
  bool emission_on_second = false;
  bool any() const { return specular_on_second || emission.has_value(); }
};
// The secondary textures of one mesh of the scene under construction.
struct DaeMeshTextures {
  std::size_t mesh = 0;
  DaeSecondaryTextures textures;
};

struct DaeContext {
  Scene3d scene;
  std::vector<DaeMeshTextures> mesh_textures;
  const collada::Document& document;
  DaeNodeIndex library_nodes;
  std::uint64_t vertex_total = 0;
  std::uint64_t triangle_total = 0;
  double unit_scale = 1.0;
  const DaeMatrixMap* animated_local = nullptr;  // present during animation frames
  const DaeMatrixMap* joint_world = nullptr;     // present during animation frames
  std::uint8_t up_axis = 1;                      // 0 X_UP, 1 Y_UP, 2 Z_UP
  std::uint64_t node_visits = 0;
  DaeLimits limits;
  // Faces the triangulation could not cut, in total and per geometry label (first-met order).
  std::uint64_t skipped_faces = 0;
  std::vector<std::pair<std::string, std::uint64_t>> skipped_faces_by_geometry;
};

DaeContext make_dae_context(const collada::Document& document);

DaeMatrix dae_matrix_from_rows(std::span<const float> rows);
DaeMatrix multiply_dae_matrices(const DaeMatrix& a, const DaeMatrix& b);

// The fragment of a local url ("#id" → "id"); none for anything else.
std::optional<std::string_view> local_fragment(std::string_view url);

Result<void> convert_dae_scene(DaeContext& context);
Result<void> walk_dae_nodes(DaeContext& context, const collada::Node& node, const DaeMatrix& parent,
                            std::uint32_t depth);
Result<DaeMatrix> dae_node_local_transform(const collada::Node& node, const DaeMatrixMap* animated);
// The visual scene that the document's scene instances, if any.
const collada::VisualScene* chosen_visual_scene(const collada::Document& document);
struct JointWalk {
  const collada::Document& document;
  const DaeNodeIndex& library_nodes;
  const DaeMatrixMap* animated;
  DaeMatrixMap& joints;
  std::uint64_t node_visits = 0;
};
Result<void> collect_dae_joint_matrices(JointWalk& walk, const collada::Node& node, const DaeMatrix& parent,
                                        std::uint32_t depth);

// Skins.
// Joint -1 stands for the bind-shape position itself.
using DaeInfluence = geometry::JointInfluence<double>;
struct DaeSkin {
  std::vector<DaeMatrix> joint_matrices;
  std::vector<std::vector<DaeInfluence>> influences;
  DaeMatrix bind_shape = dae_identity;
};
DaeMatrix dae_bind_shape_matrix(const collada::Skin& skin);
Result<DaeSkin> read_dae_skin(const collada::Skin& skin, const DaeMatrixMap& joint_world);
Result<std::array<double, 3>> skin_dae_vertex(const DaeSkin& skin, std::uint32_t position_index,
                                              const std::array<double, 3>& position);

// Source access.
Result<const collada::Source*> find_dae_source(const std::vector<collada::Source>& sources, std::string_view url);
struct DaeComponent {
  std::string_view name;
  std::uint64_t default_column;
};
// Items of `components.size()` floats each.
Result<std::vector<float>> read_dae_float_source(const collada::Source& source, std::string_view label,
                                                 std::span<const DaeComponent> components);
Result<std::vector<std::string>> read_dae_name_source(const collada::Source& source, std::string_view label);
Result<std::vector<DaeMatrix>> read_dae_matrix_source(const collada::Source& source);

struct DaeMeshInputs {
  std::vector<float> positions;  // three per item
  std::optional<std::vector<float>> texcoords;  // two per item
  std::uint64_t vertex_offset = 0;
  std::uint64_t texcoord_offset = 0;
  std::optional<std::vector<float>> texcoords_1;  // the second set, two per item
  std::uint64_t texcoord_1_offset = 0;
};
// `second_set`, when given, is read into texcoords_1 (taken from the primitive's inputs, or from
// those of `vertices` for set 0).
Result<DaeMeshInputs> resolve_dae_mesh_inputs(const collada::Mesh& mesh, const std::vector<collada::Input>& inputs,
                                              TexcoordRequest request, bool read_texcoords = true,
                                              std::optional<std::uint32_t> second_set = {});
struct DaeCorner {
  std::uint32_t position = 0;
  std::optional<std::uint32_t> texcoord;
};
Result<DaeCorner> resolve_dae_corner(const DaeMeshInputs& inputs, std::span<const std::uint32_t> p,
                                     std::uint64_t corner, std::uint64_t stride);
// The second-set texture-coordinate index of a corner (inputs with texcoords_1 only).
Result<std::uint32_t> resolve_dae_second_texcoord(const DaeMeshInputs& inputs, std::span<const std::uint32_t> p,
                                                  std::uint64_t corner, std::uint64_t stride);

// The polygon sizes of one mesh: an explicit list, or `uniform_count` polygons of `uniform_size`.
struct DaePolygonSizes {
  std::span<const std::uint32_t> list;
  std::uint64_t uniform_count = 0;
  std::uint32_t uniform_size = 0;
};
struct DaePrimitiveCall {
  const collada::Mesh& mesh;
  const std::vector<collada::Input>& inputs;
  std::span<const std::uint32_t> p;
  const DaeMatrix& matrix;
  const DaeSkin* skin;
};
Result<void> triangulate_dae_mesh(DaeContext& context, const DaePrimitiveCall& call, DaePolygonSizes sizes,
                                  SurfaceMaterial3d material, TexcoordRequest request,
                                  DaeSecondaryTextures secondary = {});
Result<void> convert_dae_lines(DaeContext& context, const DaePrimitiveCall& call, bool strip,
                               const SurfaceMaterial3d& material);
// Dispatches one primitive by kind; faces it leaves out untriangulated are counted for the
// geometry.
Result<void> dispatch_dae_primitive(DaeContext& context, const collada::Geometry& geometry,
                                    const collada::Primitive& primitive, const DaeMatrix& matrix,
                                    const DaeSkin* skin, const SurfaceMaterial3d& material, TexcoordRequest request,
                                    const DaeSecondaryTextures& secondary = {});
// Placement of a source position: skin, node matrix, unit scale, up axis.
Result<std::array<double, 3>> place_dae_position(const DaeContext& context, const DaeMatrix& matrix,
                                                 const DaeSkin* skin, std::uint32_t position_index,
                                                 const float* position);

// Materials.
Result<void> convert_dae_materials(DaeContext& context, const collada::Geometry& geometry, const DaeMatrix& matrix,
                                   const collada::BindMaterial* bind, const DaeSkin* skin);
struct DaeMaterialChoice {
  SurfaceMaterial3d material;
  TexcoordRequest request;
  DaeSecondaryTextures secondary;
};
// Binds the secondary textures of the scene's meshes after the textures are loaded and the
// materials indexed: specular slots on the second set read it, emission textures fill the
// emission slot (noted when their image did not load, relative to `folder_text`).
void bind_dae_secondary_textures(Scene3d& scene, const std::vector<DaeMeshTextures>& mesh_textures,
                                 const std::string& folder_text);
DaeMaterialChoice resolve_dae_material(const collada::Document& document, const collada::Primitive& primitive,
                                       const collada::BindMaterial* bind);
struct DaeTexture {
  std::string path;
  std::uint32_t set = 0;
};
Result<DaeTexture> resolve_dae_texture(const collada::ColorOrTexture& texture, const collada::CommonProfile& profile,
                                       const collada::InstanceMaterial* instance, const collada::Document& document);
const collada::BindVertexInput* find_dae_vertex_binding(const std::vector<collada::BindVertexInput>& bindings,
                                                        std::string_view texcoord);
Result<std::uint32_t> dae_texcoord_set_of_binding(const collada::BindVertexInput* binding, std::string_view texcoord);

// Animation channels of a document.
struct DaeChannels {
  std::vector<DaeAnimationChannel> channels;
  float duration = 0.0f;
};
Result<DaeChannels> read_dae_channels(const collada::Document& document);
Result<DaeInterpolation> parse_dae_interpolation(std::string_view name);
Result<std::vector<DaeInterpolation>> collect_dae_interpolations(const std::vector<std::string>& names);

// A frame's scene (bounds included) with a given context limit set; evaluate_dae_animation uses
// the defaults.
Result<Scene3d> build_dae_frame(const DaeAnimation& animation, float time_s, const DaeLimits& limits);

}  // namespace korvaine::document::dae

#include <filesystem>

#include "apps/korvaine/src/document/document.h"

namespace korvaine::document::dae {

// load_dae_file with given geometry limits.
ImportedContent import_dae_file(const std::filesystem::path& path, const DaeLimits& limits);

}  // namespace korvaine::document::dae
