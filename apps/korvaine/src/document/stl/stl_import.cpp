#include "apps/korvaine/src/document/stl/stl_import.h"

#include "apps/korvaine/src/document/scene_bounds.h"
#include "apps/korvaine/src/document/stl/stl_reader.h"

namespace korvaine::document {

ImportedContent load_stl(const std::filesystem::path& path) {
  auto read = read_stl_file(path);
  if (!read) return ImportedContent::failure(read.error());
  Mesh3d mesh;
  mesh.positions = std::move(read->positions);
  mesh.normals = std::move(read->normals);
  mesh.indices = std::move(read->indices);
  mesh.material = default_surface_material();
  Scene3d scene;
  scene.push_mesh(std::move(mesh));
  finish_scene_bounds(scene);
  ImportedContent content;
  content.scene = std::move(scene);
  return content;
}

}  // namespace korvaine::document
