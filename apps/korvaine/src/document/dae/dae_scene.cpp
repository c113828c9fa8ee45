/*
 * Imports a COLLADA file as a Scene3d, plus an animation source when the file has usable channels.
 * import_scene parses the file, builds a DaeContext over the document, converts the geometry, then
 * loads textures, computes bounds and reads animation. Conversion recurses from the chosen visual
 * scene through child and instanced nodes, multiplying local transforms into the world matrix
 * handed to convert_dae_materials. The context points into the document, which therefore has to
 * outlive it. Matrices are stored by column and act on column vectors, so the right-hand factor
 * applies first.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "apps/korvaine/src/document/dae/dae_import.h"
#include "apps/korvaine/src/document/dae/dae_internal.h"
#include "apps/korvaine/src/document/materials/material_textures.h"
#include "apps/korvaine/src/document/obj_triangulation/obj_triangulation.h"
#include "apps/korvaine/src/document/scene_bounds.h"
#include "formats/collada/collada_reader.h"
#include "libs/base/files.h"
#include "libs/base/parallel.h"

namespace korvaine::document {

namespace dae {

namespace {

constexpr std::uint64_t dae_file_limit_bytes = std::uint64_t{1} << 30;
constexpr double axis_epsilon = 2.220446049250313e-16;

DaeMatrix translation(double x, double y, double z) {
  DaeMatrix m = dae_identity;
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

DaeMatrix scaling(double x, double y, double z) {
  DaeMatrix m = dae_identity;
  m[0] = x;
  m[5] = y;
  m[10] = z;
  return m;
}

// Builds an axis-angle matrix after scaling the axis to unit length. For axis (0, 0, 2) and 90
// degrees, z becomes 1, c is 0, s is 1 and t is 1, so m[1] is 1 and m[4] is -1: the point (1, 0,
// 0) lands on (0, 1, 0).
Result<DaeMatrix> rotation(double x, double y, double z, double angle_deg) {
  const double length = std::sqrt(x * x + y * y + z * z);
  // The axis is divided by its length below, so a zero axis would fill the matrix with NaN. The
  // isfinite test also stops NaN or infinite components.
  if (!std::isfinite(length) || length <= axis_epsilon) {
    return base::make_error("COLLADA rotation has an invalid axis");
  }
  x /= length;
  y /= length;
  z /= length;
  const double angle = angle_deg * 0.017453292519943295;
  const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
  DaeMatrix m = dae_identity;
  m[0] = t * x * x + c;
  m[1] = t * x * y + s * z;
  m[2] = t * x * z - s * y;
  m[4] = t * x * y - s * z;
  m[5] = t * y * y + c;
  m[6] = t * y * z + s * x;
  m[8] = t * x * z + s * y;
  m[9] = t * y * z - s * x;
  m[10] = t * z * z + c;
  return m;
}

// Linear search in which the first of several items with the same id wins. The result points into
// the vector and is valid only while the vector is unchanged; null means no match.
template <class Item>
const Item* find_by_id(const std::vector<Item>& items, std::string_view id) {
  for (const Item& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}


base::Error visit_limit_error() {
  return base::make_error("COLLADA scene graph exceeds the safety limit of " + std::to_string(dae_node_visit_limit) +
                          " node visits");
}

base::Error depth_error() {
  return base::make_error("COLLADA scene graph exceeds the depth limit of " + std::to_string(dae_depth_limit));
}

Result<const collada::Node*> resolve_instance_node(const DaeNodeIndex& nodes, std::string_view url) {
  const auto id = local_fragment(url);
  if (!id) return base::make_error("external COLLADA nodes are not supported");
  const auto found = nodes.find(*id);
  if (found == nodes.end()) return base::make_error("COLLADA node #" + std::string(*id) + " was not found");
  return found->second;
}

// The geometry a controller deforms. A morph's targets are not read, so a morph stands for its
// base geometry, and a skin over a morph deforms that base geometry.
Result<const collada::Geometry*> controller_geometry(const collada::Document& document, std::string_view source) {
  auto id = local_fragment(source);
  if (!id) return base::make_error("external COLLADA controller geometry is not supported");
  // A plain geometry is tried first, then a morph, whose source is followed one step and must
  // itself be a geometry. For a source #m where m is a morph over #base, id becomes base, so a
  // failed lookup reports #base and not #m.
  if (const collada::Geometry* geometry = find_by_id(document.geometries, *id)) return geometry;
  if (const collada::Controller* morph = find_by_id(document.controllers, *id); morph && morph->morph) {
    id = local_fragment(morph->morph_source);
    if (!id) return base::make_error("external COLLADA controller geometry is not supported");
    if (const collada::Geometry* geometry = find_by_id(document.geometries, *id)) return geometry;
  }
  return base::make_error("COLLADA geometry #" + std::string(*id) + " was not found");
}

// Resolves a controller instance to a geometry and a matrix, plus joint influences when joint
// matrices are available. A controller with neither skin nor morph draws nothing and is not an
// error.
Result<void> walk_skin_instance(DaeContext& context, const collada::Instance& instance, const DaeMatrix& world) {
  const auto id = local_fragment(instance.url);
  if (!id) return base::make_error("external COLLADA controllers are not supported");
  const collada::Controller* controller = find_by_id(context.document.controllers, *id);
  if (!controller) return base::make_error("COLLADA controller #" + std::string(*id) + " was not found");
  const collada::BindMaterial* bind = instance.bind_material ? &*instance.bind_material : nullptr;
  if (!controller->skin) {
    if (!controller->morph) return {};
    // The morph draws its base shape; its targets and weights are not imported.
    auto base_geometry = controller_geometry(context.document, controller->morph_source);
    if (!base_geometry) return std::move(base_geometry).take_error();
    return convert_dae_materials(context, **base_geometry, world, bind, nullptr);
  }
  const collada::Skin& skin = *controller->skin;
  auto found = controller_geometry(context.document, skin.source);
  if (!found) return std::move(found).take_error();
  const collada::Geometry* geometry = *found;
  if (context.joint_world) {
    auto read = read_dae_skin(skin, *context.joint_world);
    if (!read) return std::move(read).take_error();
    // The joint matrices already carry the positions into the world.
    return convert_dae_materials(context, *geometry, dae_identity, bind, &*read);
  }
  // Without joint matrices the mesh keeps its bind shape: the bind-shape matrix acts first, then
  // the world matrix of the instancing node.
  return convert_dae_materials(context, *geometry, multiply_dae_matrices(world, dae_bind_shape_matrix(skin)), bind,
                               nullptr);
}

// Converts to a scene with Z up, reading 0 as X up and 1 as Y up. With Y up, (1, 2, 3) becomes (1,
// -3, 2); with X up it becomes (-2, -3, 1). Both mappings are pure rotations, so triangle winding
// survives; changing a single sign would mirror the model.
std::array<double, 3> to_scene_axes(std::uint8_t up_axis, double x, double y, double z) {
  switch (up_axis) {
    case 0:
      return {-y, -z, x};
    case 1:
      return {x, -z, y};
    default:
      return {x, y, z};
  }
}

// The texture check after loading: a slot whose texture did not load gets its note.
void note_unloaded_textures(Scene3d& scene, const std::filesystem::path& folder) {
  auto loaded = [&scene](const std::string& path) {
    for (const SceneTexture& texture : scene.textures) {
      if (texture.name == path) return true;
    }
    return false;
  };
  const std::string folder_text = base::path_text(folder);
  for (Mesh3d& mesh : scene.meshes) {
    SurfaceMaterial3d& material = mesh.material;
    // Diffuse goes first, then specular. A mesh missing both gets both notes, because the second
    // pass clones the material that the first pass stored.
    for (const bool specular : {false, true}) {
      const TextureName& path = specular ? material.specular_texture : material.diffuse_texture;
      if (!path || loaded(*path)) continue;
      // The authored material is shared and const, so the note goes into a clone and this mesh is
      // pointed at the clone.
      if (material.authored) {
        Material3d copy = clone_authored_material(*material.authored);
        copy.unsupported_properties.push_back("COLLADA " + std::string(specular ? "specular" : "diffuse") +
                                              " image " + *path + " could not be loaded relative to " + folder_text);
        if (specular) copy.base.specular_color = {10.0f / 255.0f, 10.0f / 255.0f, 10.0f / 255.0f};
        material.authored = std::make_shared<const Material3d>(std::move(copy));
      }
      // A missing diffuse image keeps its name in the slot, while a missing specular one is
      // cleared in favour of a flat dark colour, the same 10 of 255 as in the authored copy. path
      // refers to the optional being reset, so the reset has to follow the last use of *path.
      if (specular) {
        material.specular_texture.reset();
        material.specular_color = {10, 10, 10, 255};
      }
    }
  }
}

// animation and diagnostics are outputs. animation is set in the last step before success, while
// diagnostics may already hold entries when an error is returned.
Result<Scene3d> import_scene(const std::filesystem::path& path, const DaeLimits& limits,
                             std::optional<AnimationSource>& animation, std::vector<std::string>& diagnostics) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return base::make_error("could not inspect COLLADA file: " + std::string(std::strerror(errno)));
  }
  if (static_cast<std::uint64_t>(info.st_size) > dae_file_limit_bytes) {
    return base::make_error("COLLADA file is too large (maximum size is 1024 MiB)");
  }
  base::RegularFile::Failure failure;
  // The limit is applied again because the file can grow or be replaced between the stat call and
  // the open.
  auto file = base::RegularFile::open(path, dae_file_limit_bytes, failure);
  if (!file) {
    switch (failure.step) {
      case base::RegularFile::Failure::Step::too_large:
        return base::make_error("COLLADA file is too large (maximum size is 1024 MiB)");
      case base::RegularFile::Failure::Step::not_regular:
        return base::make_error("could not parse COLLADA file: not a regular file");
      default:
        return base::make_error(failure.text("could not parse COLLADA file"));
    }
  }
  auto text = file->read_all_text();
  if (!text) return base::make_error("could not parse COLLADA file: " + text.error());
  collada::ReadOptions options;
  options.parallel = base::for_each_on_pool;
  auto document = collada::read_collada(std::move(*text), options);
  if (!document) return base::make_error("could not parse COLLADA file: " + document.error());

  DaeContext context = make_dae_context(*document);
  context.limits = limits;
  if (auto converted = convert_dae_scene(context); !converted) return std::move(converted).take_error();
  for (const auto& [label, faces] : context.skipped_faces_by_geometry) {
    diagnostics.push_back(untriangulated_faces_text("COLLADA mesh " + label, faces));
  }
  Scene3d scene = std::move(context.scene);
  // Meshes or segments alone are enough. This also catches a visual scene that draws nothing, for
  // which convert_dae_scene reports success.
  if (scene.meshes.empty() && scene.segments.empty()) {
    return base::make_error("COLLADA contains no supported polygon or line geometry");
  }
  // A bare name such as model.dae has no parent path, so the current directory is used;
  // a/model.dae gives a.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::vector<std::string> emission_textures;
  for (const DaeMeshTextures& entry : context.mesh_textures) {
    if (entry.textures.emission) emission_textures.push_back(*entry.textures.emission);
  }
  load_material_textures(scene, folder, nullptr, emission_textures);
  index_scene_materials(scene);
  bind_dae_secondary_textures(scene, context.mesh_textures, base::path_text(folder));
  note_unloaded_textures(scene, folder);
  scene.bounds = compute_scene_bounds(scene.segments, scene.triangles);
  finish_scene_bounds(scene);

  // A channel read error fails the import even though the scene is complete. Having no channels,
  // or a duration that is not finite or is close to zero, is no error and leaves animation unset.
  auto channels = read_dae_channels(*document);
  if (!channels) return std::move(channels).take_error();
  if (!channels->channels.empty() && std::isfinite(channels->duration) && channels->duration > 1.1920929e-7f) {
    // The document is given away here, so context, which refers to it, must not be used after this
    // point.
    animation = AnimationSource{box_dae_animation(std::move(*document), std::move(channels->channels),
                                                  channels->duration)};
  }
  return scene;
}

}  // namespace

// Walks with an explicit stack, so deep nesting does not use up the call stack. Pushing in reverse
// gives document order: for A with children B and C, followed by D, the visits run A, B, C, D.
// try_emplace relies on that order to keep the first of duplicate ids.
DaeNodeIndex index_dae_library_nodes(const collada::Document& document) {
  DaeNodeIndex index;
  // Nodes nested inside library nodes can be instanced too; the first in document order wins.
  std::vector<const collada::Node*> pending;
  for (auto node = document.library_nodes.rbegin(); node != document.library_nodes.rend(); ++node) {
    pending.push_back(&*node);
  }
  while (!pending.empty()) {
    const collada::Node* node = pending.back();
    pending.pop_back();
    if (node->id) index.try_emplace(*node->id, node);
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) pending.push_back(&*child);
  }
  return index;
}

DaeContext make_dae_context(const collada::Document& document) {
  DaeContext context{.document = document, .library_nodes = index_dae_library_nodes(document)};
  // Missing asset data falls back to one metre per unit and Y up. The enum value of up_axis goes
  // unchanged into the switch in to_scene_axes, so the two numberings have to agree.
  context.unit_scale = document.asset.unit_meter ? static_cast<double>(*document.asset.unit_meter) : 1.0;
  context.up_axis = document.asset.up_axis ? static_cast<std::uint8_t>(*document.asset.up_axis) : 1;
  return context;
}

// Transposes from the row order of the file to column storage: the X offset, fourth in the file at
// rows[3], ends up in m[12]. The span must hold at least 16 values.
DaeMatrix dae_matrix_from_rows(std::span<const float> rows) {
  DaeMatrix m{};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) m[column * 4 + row] = rows[row * 4 + column];
  }
  return m;
}

// Returns a * b, in which b acts on a point first. Callers rely on this for parent * local;
// swapped, a parent's offset would be applied before the child's rotation.
DaeMatrix multiply_dae_matrices(const DaeMatrix& a, const DaeMatrix& b) {
  DaeMatrix m{};
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[column * 4 + k];
      m[column * 4 + row] = sum;
    }
  }
  return m;
}

// Gives "mesh" for "#mesh" and nothing for "other.dae#mesh" or plain "mesh", which callers treat
// as external. The view points into url, so the string behind it has to stay alive.
std::optional<std::string_view> local_fragment(std::string_view url) {
  if (!url.starts_with('#')) return std::nullopt;
  return url.substr(1);
}

// Null covers a missing scene instance, an external url and an id that matches no scene.
// convert_dae_scene then converts the bare geometries instead, with no transforms, bindings or
// skins.
const collada::VisualScene* chosen_visual_scene(const collada::Document& document) {
  if (!document.instance_visual_scene) return nullptr;
  const auto id = local_fragment(*document.instance_visual_scene);
  if (!id) return nullptr;
  return find_by_id(document.visual_scenes, *id);
}

Result<void> convert_dae_scene(DaeContext& context) {
  if (const collada::VisualScene* scene = chosen_visual_scene(context.document)) {
    for (const collada::Node& node : scene->nodes) {
      if (auto walked = walk_dae_nodes(context, node, dae_identity, 0); !walked) return walked;
    }
    return {};
  }
  for (const collada::Geometry& geometry : context.document.geometries) {
    if (auto converted = convert_dae_materials(context, geometry, dae_identity, nullptr, nullptr); !converted) {
      return converted;
    }
  }
  return {};
}

// Converts what one node instances, then descends. An instanced node is walked like a child, so it
// inherits this node's world matrix. The first error ends the whole walk, and meshes converted
// before it stay in the context.
Result<void> walk_dae_nodes(DaeContext& context, const collada::Node& node, const DaeMatrix& parent,
                            std::uint32_t depth) {
  // Also ends cycles: a node that instances itself recurses with a growing depth until this
  // returns an error.
  if (depth > dae_depth_limit) return depth_error();
  // The count is shared by the whole walk because depth alone does not bound the work. If each of
  // 20 levels instances the next one twice, the last level is visited 2^20 times, about a million.
  if (++context.node_visits > dae_node_visit_limit) return visit_limit_error();
  auto local = dae_node_local_transform(node, context.animated_local);
  if (!local) return std::move(local).take_error();
  const DaeMatrix world = multiply_dae_matrices(parent, *local);
  for (const collada::Instance& instance : node.instance_geometries) {
    const auto id = local_fragment(instance.url);
    if (!id) return base::make_error("external COLLADA geometry is not supported");
    const collada::Geometry* geometry = find_by_id(context.document.geometries, *id);
    if (!geometry) return base::make_error("COLLADA geometry #" + std::string(*id) + " was not found");
    const collada::BindMaterial* bind = instance.bind_material ? &*instance.bind_material : nullptr;
    if (auto converted = convert_dae_materials(context, *geometry, world, bind, nullptr); !converted) return converted;
  }
  for (const collada::Instance& instance : node.instance_controllers) {
    if (auto converted = walk_skin_instance(context, instance, world); !converted) return converted;
  }
  for (const collada::Node& child : node.children) {
    if (auto walked = walk_dae_nodes(context, child, world, depth + 1); !walked) return walked;
  }
  for (const std::string& url : node.instance_nodes) {
    auto target = resolve_instance_node(context.library_nodes, url);
    if (!target) return std::move(target).take_error();
    if (auto walked = walk_dae_nodes(context, **target, world, depth + 1); !walked) return walked;
  }
  return {};
}

// An animated matrix replaces the node's whole transform list, not one step of it. The id is tried
// before the sid and the name, and a node without a match uses its own transforms.
Result<DaeMatrix> dae_node_local_transform(const collada::Node& node, const DaeMatrixMap* animated) {
  if (animated && !animated->empty()) {
    for (const std::optional<std::string>* key : {&node.id, &node.sid, &node.name}) {
      if (!*key) continue;
      if (auto found = animated->find(**key); found != animated->end()) return found->second;
    }
  }
  DaeMatrix local = dae_identity;
  // Steps multiply on the right, so the last one listed acts on a point first. With translate (1,
  // 0, 0) followed by scale 2, the point (1, 0, 0) is scaled to 2 and then moved to 3.
  for (const collada::Transform& transform : node.transforms) {
    const std::vector<float>& v = transform.values;
    DaeMatrix step = dae_identity;
    // The indexing relies on values holding 16 numbers for a matrix, 4 for a rotation (axis, then
    // degrees) and 3 for a scale or translation.
    switch (transform.kind) {
      case collada::TransformKind::Matrix:
        step = dae_matrix_from_rows(v);
        break;
      case collada::TransformKind::Rotate: {
        auto rotated = rotation(v[0], v[1], v[2], v[3]);
        if (!rotated) return rotated;
        step = *rotated;
        break;
      }
      case collada::TransformKind::Scale:
        step = scaling(v[0], v[1], v[2]);
        break;
      case collada::TransformKind::Translate:
        step = translation(v[0], v[1], v[2]);
        break;
      case collada::TransformKind::Lookat:
      case collada::TransformKind::Skew:
        return base::make_error("COLLADA look-at and skew transforms are not supported");
    }
    local = multiply_dae_matrices(local, step);
  }
  return local;
}

// Follows the same child and instance order as walk_dae_nodes, with its own visit count, but
// records world matrices instead of converting geometry. Unit scale and axis change are left out,
// since place_dae_position applies them after skinning.
Result<void> collect_dae_joint_matrices(JointWalk& walk, const collada::Node& node, const DaeMatrix& parent,
                                        std::uint32_t depth) {
  if (depth > dae_depth_limit) return depth_error();
  if (++walk.node_visits > dae_node_visit_limit) return visit_limit_error();
  auto local = dae_node_local_transform(node, walk.animated);
  if (!local) return std::move(local).take_error();
  const DaeMatrix world = multiply_dae_matrices(parent, *local);
  // A skin may refer to a joint by any of these names, so the matrix is stored under each one
  // present. try_emplace keeps the first node to claim a name, which also means the first
  // placement of a node instanced twice.
  for (const std::optional<std::string>* key : {&node.id, &node.sid, &node.name}) {
    if (*key) walk.joints.try_emplace(**key, world);
  }
  for (const collada::Node& child : node.children) {
    if (auto walked = collect_dae_joint_matrices(walk, child, world, depth + 1); !walked) return walked;
  }
  for (const std::string& url : node.instance_nodes) {
    auto target = resolve_instance_node(walk.library_nodes, url);
    if (!target) return std::move(target).take_error();
    if (auto walked = collect_dae_joint_matrices(walk, **target, world, depth + 1); !walked) return walked;
  }
  return {};
}

// Skinning comes first, then m, then unit scale, then the axis change. With an identity m, a unit
// of 0.01 and Y up, (100, 200, 300) becomes (1, 2, 3) and then (1, -3, 2). The bottom row of m is
// not read, so transforms are taken as affine.
Result<std::array<double, 3>> place_dae_position(const DaeContext& context, const DaeMatrix& m, const DaeSkin* skin,
                                                 std::uint32_t position_index, const float* position) {
  std::array<double, 3> p{position[0], position[1], position[2]};
  if (skin) {
    auto skinned = skin_dae_vertex(*skin, position_index, p);
    if (!skinned) return skinned;
    p = *skinned;
  }
  const double x = m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12];
  const double y = m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13];
  const double z = m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14];
  const double s = context.unit_scale;
  return to_scene_axes(context.up_axis, x * s, y * s, z * s);
}

// Turns errors and memory exhaustion into a failed ImportedContent. On failure the diagnostics
// gathered so far are dropped and just the error text is returned.
ImportedContent import_dae_file(const std::filesystem::path& path, const DaeLimits& limits) {
  std::optional<AnimationSource> animation;
  std::vector<std::string> diagnostics;
  try {
    auto scene = import_scene(path, limits, animation, diagnostics);
    if (!scene) return ImportedContent::failure(scene.error());
    ImportedContent content;
    content.scene = std::move(*scene);
    content.animation = std::move(animation);
    content.diagnostics = std::move(diagnostics);
    return content;
  } catch (const std::bad_alloc&) {
    return ImportedContent::failure("COLLADA import ran out of memory");
  }
}

}  // namespace dae

ImportedContent load_dae_file(const std::filesystem::path& path) { return dae::import_dae_file(path, {}); }

}  // namespace korvaine::document
