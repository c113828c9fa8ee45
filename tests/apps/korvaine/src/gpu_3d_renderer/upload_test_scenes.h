// Scene data for the upload tests, built in code: numbered vertices (every vertex differs, so a
// misplaced range shows in a readback), small indexed soups and a textured document whose
// atlases include a specular and a clearcoat-normal page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/generations.h"
#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"

namespace korvaine::gpu_3d_renderer::testing {

// Builds small deterministic inputs for upload tests, from single vertices up to a whole scene.
// The vertex builders derive every field from the index, and the list and soup builders repeat
// them, so element i can be recomputed when checking a readback. A shape struct gathers counts,
// ready-made batches and a shift into shared scene data, while a separate path makes textures and
// a document. The last helper joins scene data, atlases and transforms into one renderer scene.
inline SurfaceInput numbered_surface_vertex(std::uint32_t i, float shift = 0) {
  SurfaceInput v;
  v.position = {float(i) + shift, float(i % 7), 1};
  v.material_index = i;
  return v;
}

inline LineInput numbered_line_vertex(std::uint32_t i) {
  LineInput v;
  v.position = {float(i), -float(i % 5), 2};
  // The cast keeps the low 8 bits, so red repeats after 256 vertices: vertex 256 has red 0 again,
  // and x is what tells it from vertex 0.
  v.color = {std::uint8_t(i), 0, 0, 255};
  return v;
}

inline std::vector<SurfaceInput> numbered_surfaces(std::uint32_t count, float shift = 0) {
  std::vector<SurfaceInput> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(numbered_surface_vertex(i, shift));
  return out;
}

// `triangles` unshared triangles.
inline CpuIndexedMesh indexed_soup(std::uint32_t triangles, IndexedMeshFlags flags = {},
                                   float shift = 0) {
  CpuIndexedMesh mesh;
  auto indices = std::make_shared<TriangleIndexList>();
  // Vertices, source ids and indices grow in step, so index i names vertex i; 2 triangles give 6
  // of each, and 0 triangles give empty lists.
  for (std::uint32_t i = 0; i < 3 * triangles; ++i) {
    mesh.vertices.push_back(numbered_surface_vertex(i, shift));
    mesh.source_vertex_ids.push_back(i);
    indices->push_back(i);
  }
  mesh.triangle_indices = indices;
  mesh.flags = flags;
  return mesh;
}

struct SceneDataShape {
  std::uint32_t opaque = 0;
  std::uint32_t coverage = 0;
  std::uint32_t lines = 0;
  std::vector<CpuIndexedMesh> batches;
  std::uint32_t materials = 1;
  float shift = 0;  // added to every x: moved positions with equal counts
};

// Scene data of that shape with a fresh generation.
inline std::shared_ptr<SceneGpuData> scene_data(SceneDataShape shape) {
  auto data = std::make_shared<SceneGpuData>();
  data->opaque_vertices =
      std::make_shared<const std::vector<SurfaceInput>>(numbered_surfaces(shape.opaque, shape.shift));
  // The extra half keeps the two lists apart at equal indices: with shift 0, opaque vertex 3 has x
  // 3 and coverage vertex 3 has x 3.5.
  data->coverage_vertices = std::make_shared<const std::vector<SurfaceInput>>(
      numbered_surfaces(shape.coverage, shape.shift + 0.5f));
  std::vector<LineInput> lines;
  for (std::uint32_t i = 0; i < shape.lines; ++i) lines.push_back(numbered_line_vertex(i));
  data->line_vertices = std::make_shared<const std::vector<LineInput>>(std::move(lines));
  // Batches keep the positions they were built with; a moved batch needs its shift passed to
  // indexed_soup.
  data->batches = std::move(shape.batches);
  data->materials = std::make_shared<const std::vector<MaterialRecord>>(
      std::vector<MaterialRecord>(shape.materials, default_material_record()));
  data->generation = next_upload_generation();
  return data;
}

inline document::SceneTexture ramp_texture(std::string name, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Texels are four bytes each, row by row without padding. In a 16 by 16 texture, texel (15,
      // 2) is 135, 14, 30, 210; red wraps from x = 29.
      pixels.insert(pixels.end(), {std::uint8_t(x * 9), std::uint8_t(y * 7), std::uint8_t(x * y),
                                   std::uint8_t(255 - x * 3)});
    }
  }
  return {std::move(name), std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)), w,
          h};
}

// One mesh with a base colour, a specular and a clearcoat-normal map.
inline document::Scene3d textured_document() {
  document::Scene3d scene;
  scene.textures = {ramp_texture("base", 16, 16), ramp_texture("spec", 8, 8),
                    ramp_texture("coat", 8, 8)};
  document::Mesh3d mesh;
  // These names must match the ones given to the textures above.
  mesh.material.diffuse_texture = std::string("base");
  mesh.material.specular_texture = std::string("spec");
  mesh.material.clearcoat_normal_texture = std::string("coat");
  scene.meshes.push_back(std::move(mesh));
  return scene;
}

inline RendererScene renderer_scene(std::shared_ptr<const SceneGpuData> data,
                                    std::shared_ptr<const MaterialAtlases> atlases,
                                    std::shared_ptr<const TransformSet> transforms = nullptr) {
  RendererScene scene;
  scene.gpu_data = std::move(data);
  scene.atlases = std::move(atlases);
  // Without transforms the scene gets a set holding one default MeshTransform.
  scene.transforms = transforms ? std::move(transforms) : new_transform_set({MeshTransform{}});
  return scene;
}

}  // namespace korvaine::gpu_3d_renderer::testing
