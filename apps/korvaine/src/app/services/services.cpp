#include "apps/korvaine/src/app/services/services.h"

#include <algorithm>
#include <utility>

namespace korvaine::app::services {

namespace {

bool names_loaded_texture(const document::SurfaceMaterial3d& material,
                          const std::vector<document::SceneTexture>& textures) {
  if (!material.diffuse_texture) return false;
  return std::any_of(textures.begin(), textures.end(), [&](const document::SceneTexture& texture) {
    return texture.name == *material.diffuse_texture && texture.pixels && !texture.pixels->empty();
  });
}

}  // namespace

RendererScene build_material_atlases(document::Scene3d& scene, const ProgressSink& progress) {
  auto geometry = std::make_shared<SceneGeometry>();
  geometry->meshes = std::move(scene.meshes);
  geometry->mesh_transforms = std::move(scene.mesh_transforms);
  geometry->instance_transforms = std::move(scene.instance_transforms);
  geometry->segments = std::move(scene.segments);
  geometry->triangles = std::move(scene.triangles);
  geometry->triangle_uvs = std::move(scene.triangle_uvs);
  geometry->textures = scene.textures;  // the pixels are shared, not copied
  scene.meshes.clear();
  scene.mesh_transforms.clear();
  scene.instance_transforms.clear();
  scene.segments.clear();
  scene.triangles.clear();
  scene.triangle_uvs.clear();

  RendererScene out;
  out.bounds = scene.bounds;
  for (const document::Mesh3d& mesh : geometry->meshes) {
    if (mesh.indices.size() < 3) continue;
    out.has_surfaces = true;
    out.has_textures = out.has_textures || names_loaded_texture(mesh.material, geometry->textures);
  }
  for (const document::LooseTriangle3d& triangle : geometry->triangles) {
    out.has_surfaces = true;
    out.has_textures = out.has_textures || names_loaded_texture(triangle.material, geometry->textures);
  }
  out.geometry = std::move(geometry);
  if (progress) progress(999);
  return out;
}

RendererScene refresh_edited_materials(const RendererScene& scene,
                                       const document::DefaultMaterial3d&) {
  return scene;
}

bool path_tracing_possible() { return false; }

std::optional<std::string> path_tracing_status_text() { return std::nullopt; }

std::uint64_t render_mode_availability(const RendererScene*) {
  std::uint64_t bits = 0;
  for (int mode = 0; mode < 4; ++mode) bits |= std::uint64_t{1} << (8 * mode);
  return bits;
}

EnvironmentState spawn_hdr_loader() { return {}; }

void request_custom_hdr(EnvironmentState& state, const std::filesystem::path& path) {
  ++state.generation;
  state.custom_path = path;
}

std::optional<std::filesystem::path> custom_hdr_path(const EnvironmentState& state) {
  return state.custom_path;
}

void clear_custom_hdr(EnvironmentState& state) {
  ++state.generation;
  state.custom_path.reset();
}

}  // namespace korvaine::app::services
