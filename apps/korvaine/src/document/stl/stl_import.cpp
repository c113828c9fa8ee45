#include "apps/korvaine/src/document/stl/stl_import.h"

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
  // The reader folded the bounds while it wrote the positions: the box finish_scene_bounds
  // gives for one untransformed mesh, without a second pass over them.
  scene.bounds = read->bounds;
  ImportedContent content;
  content.scene = std::move(scene);
  return content;
}

}  // namespace korvaine::document
