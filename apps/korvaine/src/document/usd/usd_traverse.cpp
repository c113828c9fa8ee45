/*
 * Builds a complete scene from a stage at one time code, and holds the small prim, visibility and
 * axis helpers that this needs. The prim list is walked twice, first to group geometry subsets by
 * mesh and then to convert lights and meshes. Textures are then loaded or copied from an earlier
 * import, applied to the materials, shrunk and classified. Each of these passes reads what the
 * previous one left in the scene, so their order is fixed, and the first error abandons the scene.
 */
#include "apps/korvaine/src/document/usd/usd_traverse.h"

#include <cmath>
#include <unordered_map>

#include "apps/korvaine/src/document/scene_bounds.h"
#include "apps/korvaine/src/document/usd/usd_lights.h"
#include "apps/korvaine/src/document/usd/usd_mesh.h"
#include "apps/korvaine/src/document/usd/usd_texture_apply.h"
#include "apps/korvaine/src/document/usd/usd_textures.h"
#include "libs/base/text.h"

namespace korvaine::document {

bool read_usd_up_axis(const usd::Stage& stage) {
  std::optional<usd::Value> value = stage.metadata("upAxis");
  if (!value) return false;
  auto text = value->as_text();
  if (!text.ok() || text->size() != 1) return false;
  return (*text)[0] == 'Y' || (*text)[0] == 'y';
}

std::optional<usd::Prim> prim_as_type(const usd::Stage& stage, const usd::Path& path,
                                      std::string_view schema) {
  std::optional<usd::Prim> prim = stage.prim_at(path);
  if (prim && prim->is_a(schema)) return prim;
  return std::nullopt;
}

std::optional<usd::Prim> prim_as_any_type(const usd::Stage& stage, const usd::Path& path,
                                          std::span<const std::string_view> schemas) {
  std::optional<usd::Prim> prim = stage.prim_at(path);
  if (!prim) return std::nullopt;
  for (std::string_view schema : schemas) {
    if (prim->is_a(schema) || prim->has_api(schema)) return prim;
  }
  return std::nullopt;
}

std::optional<usd::Value> usd_default_value(const usd::Prim& prim, std::string_view name) {
  std::optional<usd::Attribute> attribute = prim.attribute(name);
  if (!attribute) return std::nullopt;
  std::optional<usd::Value> value = attribute->value();
  if (value && value->is_block()) return std::nullopt;
  return value;
}

std::vector<usd::Prim> usd_scene_prims(const usd::Stage& stage) {
  return stage.traverse(usd::default_prim_predicate);
}

bool usd_prim_invisible(const usd::Prim& prim) {
  // One "invisible" anywhere on the way up hides the prim, whatever its descendants say. A prim
  // whose attribute is absent, has no value or is not text decides nothing, and the search moves
  // on to its parent.
  for (std::optional<usd::Prim> at = prim; at && !at->is_pseudo_root(); at = at->parent()) {
    std::optional<usd::Attribute> visibility = at->attribute("visibility");
    if (!visibility) continue;
    std::optional<usd::Value> value = visibility->value();
    if (!value) continue;
    auto text = value->as_text();
    if (text.ok() && *text == "invisible") return true;
  }
  return false;
}

std::array<double, 3> map_up_axis(const std::array<double, 3>& p, bool y_up) {
  // Adding 0 keeps a mapped zero positive.
  return y_up ? std::array<double, 3>{p[0], -p[2] + 0.0, p[1]} : p;
}

// Each column of the model matrix is the image of a unit vector sent through U⁻¹, the world matrix
// and U. With Y up and an identity world, (0, 0, 1) becomes (0, 1, 0) and returns as (0, 0, 1), so
// an unplaced mesh gets an identity model.
MeshTransform usd_mesh_transform(const usd::Matrix4d& world, bool y_up) {
  // U⁻¹(x, y, z) = (x, z, −y).
  auto unmap = [y_up](const std::array<double, 3>& p) {
    return y_up ? std::array<double, 3>{p[0], p[2], -p[1]} : p;
  };
  auto linear = [&](const std::array<double, 3>& d) {
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c)
      out[c] = d[0] * world[c] + d[1] * world[4 + c] + d[2] * world[8 + c];
    return out;
  };
  double m[16] = {};  // column-major, double precision
  for (int i = 0; i < 3; ++i) {
    std::array<double, 3> e{};
    e[i] = 1.0;
    const std::array<double, 3> column = map_up_axis(linear(unmap(e)), y_up);
    for (int r = 0; r < 3; ++r) m[i * 4 + r] = column[r];
  }
  // U⁻¹ leaves the origin where it is, so the translation needs only the forward map.
  const std::array<double, 3> origin = map_up_axis({world[12], world[13], world[14]}, y_up);
  for (int r = 0; r < 3; ++r) m[12 + r] = origin[r];
  m[15] = 1.0;

  MeshTransform transform;
  for (int i = 0; i < 16; ++i) transform.model[i] = static_cast<float>(m[i]);
  // a(r, c) of the upper 3 × 3 of the stored model matrix.
  auto a = [&](int r, int c) { return static_cast<double>(transform.model[c * 4 + r]); };
  const double det = a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
                     a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                     a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
  transform.normal = {};
  transform.normal[15] = 1.0f;
  if (std::fabs(det) > 1.1920929e-7) {
    // The inverse transpose is the cofactor matrix divided by the determinant.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        // Taking the next two indices cyclically builds the cofactor's sign in, so no alternating
        // factor is needed. A uniform scale of 2 has determinant 8 and diagonal cofactors of 4,
        // which gives 0.5 on the diagonal.
        const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
        const double cofactor = a(r1, c1) * a(r2, c2) - a(r1, c2) * a(r2, c1);
        transform.normal[c * 4 + r] = static_cast<float>(cofactor / det);
      }
    }
  }
  return transform;
}

base::Result<Scene3d> usd_traverse_scene(const usd::Stage& stage,
                                         const std::filesystem::path& file_path,
                                         const UsdTraverseInputs& inputs) {
  const bool y_up = read_usd_up_axis(stage);
  const std::vector<usd::Prim> prims = usd_scene_prims(stage);

  // Subsets by the path of the mesh they divide, in walk order.
  std::unordered_map<std::string, std::vector<usd::Path>> subsets;
  // Needs its own pass: a subset is a child of its mesh and comes after it in pre-order, but the
  // mesh needs its subsets when it is built.
  for (const usd::Prim& prim : prims) {
    if (prim.is_a("GeomSubset")) subsets[prim.path().parent().text()].push_back(prim.path());
  }

  Scene3d scene;
  UsdMeshWalk walk{stage, inputs, y_up};
  // Gives meshes without subsets an empty list to refer to, so that the choice below copies no
  // vector.
  static const std::vector<usd::Path> no_subsets;
  for (const usd::Prim& prim : prims) {
    if (prim.is_a("DistantLight") || prim.is_a("SphereLight")) {
      auto light = convert_usd_light(stage, prim, inputs.time_code, y_up, scene.lights);
      if (!light.ok()) return std::move(light).take_error();
    }
    if (!prim.is_a("Mesh") || usd_prim_invisible(prim)) continue;
    auto found = subsets.find(prim.path().text());
    auto built =
        build_usd_mesh(walk, prim, found == subsets.end() ? no_subsets : found->second, scene);
    if (!built.ok()) return std::move(built).take_error();
  }
  // Lights alone do not make a scene: without at least one built mesh the walk fails.
  if (scene.meshes.empty())
    return base::make_error("USD contains no supported polygon mesh geometry");

  if (inputs.reuse_textures) {
    scene.textures.assign(inputs.reuse_textures->textures.begin(),
                          inputs.reuse_textures->textures.end());
  } else {
    // Has to follow the mesh loop, because it finds the preview surfaces through the material
    // names of the built meshes.
    auto emissive = collect_emissive_texture_references(stage, scene);
    if (!emissive.ok()) return std::move(emissive).take_error();
    auto loaded = usd_load_textures(file_path, scene, *emissive);
    if (!loaded.ok()) return std::move(loaded).take_error();
  }
  // Can add converted colour-space variants and changes which textures the materials use, so it
  // comes after the texture list is filled and before the two passes that read both.
  auto applied = usd_preview_material(stage, scene);
  if (!applied.ok()) return std::move(applied).take_error();
  downscale_oversized_textures(scene);
  // On a first import the lookup is null and each alpha source is scanned; on a re-walk the
  // recorded flags replace that scan.
  classify_texture_alpha(scene,
                         inputs.reuse_textures ? inputs.reuse_textures->alpha_lookup : nullptr);
  finish_scene_bounds(scene);
  return scene;
}

}  // namespace korvaine::document
