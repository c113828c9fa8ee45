// Scene uploads: a prepared document's scene GPU data turned into GPU objects. The uploaded
// scene holds the GPU indexed meshes, three lists of vertex chunks (opaque surfaces with the
// ground quad, alpha-coverage surfaces, lines) and the ten material textures of the atlases,
// tagged with the material generation of the scene data and the generation of its texture set.
//
// prepare_scene_upload runs on the GPU preload thread or on the GUI thread inside the frame;
// it only creates objects and queues writes (the queue serialises them), it never submits. The
// result is a plain move-only value: whoever holds it owns the GPU objects, which stay alive
// while a submitted frame still uses them. Failures are the GPU layer's (a refused buffer or
// texture) or a device buffer limit too small to hold one primitive; nothing is half-installed
// because the caller only installs a complete result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/indexed/gpu_indexed_meshes.h"
#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

inline constexpr std::uint64_t surface_vertex_bytes = sizeof(SurfaceInput);  // 56
inline constexpr std::uint64_t line_vertex_bytes = sizeof(LineInput);        // 16
// No vertex buffer is larger than this, whatever the device allows.
inline constexpr std::uint64_t vertex_chunk_byte_limit = 64ull << 20;

// One GPU vertex buffer (vertex and copy-destination usage) holding the range [first, end) of
// a CPU vertex list.
struct VertexChunk {
  gpu::Buffer buffer;
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint32_t vertex_count() const { return std::uint32_t(end - first); }
};

// Vertices per chunk for a device buffer limit L, with L' = min(L, 64 MiB): whole triangles of
// 56-byte vertices, 3 × floor(L' / 168), and whole segments of 16-byte vertices,
// 2 × floor(L' / 32). 0 when L cannot hold one primitive.
std::uint64_t surface_chunk_vertices(std::uint64_t max_buffer_size);
std::uint64_t line_chunk_vertices(std::uint64_t max_buffer_size);

// Chunk k of the list holds [k × C, min((k + 1) × C, N)), where N = bytes / stride; one buffer
// each, created with its contents and labelled `label`. An empty list gives no chunks; a chunk
// size of 0 is an error. `extra_usage` adds buffer usages (copy-source for a readback).
base::Result<std::vector<VertexChunk>> upload_chunked_vertex_buffers(
    const gpu::Device& device, std::span<const std::byte> vertices, std::uint64_t stride,
    std::uint64_t chunk_vertices, const std::string& label, std::uint32_t extra_usage = 0);

// Writes each chunk's range of `vertices` into its buffer (one write per chunk). The caller has
// checked that the list still ends where the last chunk ends.
void rewrite_vertex_chunks(const gpu::Queue& queue, std::span<const VertexChunk> chunks,
                           std::span<const std::byte> vertices, std::uint64_t stride);

// True when a list of `vertex_count` vertices can keep these chunks: it ends where the last
// chunk ends (0 without chunks) and no chunk reaches past it.
bool vertex_chunks_fit(std::span<const VertexChunk> chunks, std::uint64_t vertex_count);

// The textures were made for PBR shading (every atlas the scene has), for simple shading (six of
// them 1 × 1 placeholders), or not at all. PBR textures also serve simple shading.
enum class TexturesBuiltFor : std::uint8_t { none = 0, simple = 1, pbr = 2 };
bool textures_suit_shading(TexturesBuiltFor built_for, bool simple_shading);

struct MaterialTextureSet {
  std::array<gpu::Texture, material_texture_count> textures;
  std::array<gpu::TextureView, material_texture_count> views;  // the diffuse one a 2D array
  TexturesBuiltFor built_for = TexturesBuiltFor::none;

  const gpu::Texture& texture(MaterialTexture which) const { return textures[std::size_t(which)]; }
  const gpu::TextureView& view(MaterialTexture which) const { return views[std::size_t(which)]; }
};

// "korvaine 3D bump atlas", ...: the label of an uploaded atlas; and of the placeholder that
// stands for it ("korvaine 3D unused specular texture", ...; empty for the four textures that
// are always built).
const char* material_texture_label(MaterialTexture which);
const char* placeholder_texture_label(MaterialTexture which);

// A 1 × 1 rgba8unorm texture holding (255, 255, 255, 255).
base::Result<gpu::Texture> create_placeholder_texture(const gpu::Device& device,
                                                      const gpu::Queue& queue,
                                                      const std::string& label);
// The grid atlas page with its mip levels in the atlas's format (rgba8 sRGB for colour atlases,
// rgba8unorm for data); a missing page uploads the 1 × 1 page of the atlas's empty-texel fill.
base::Result<gpu::Texture> upload_atlas_texture(const gpu::Device& device, const gpu::Queue& queue,
                                                const std::string& label,
                                                const AtlasLayout* page, MaterialTexture atlas);

// All ten textures of `atlases`. Without `prepare_pbr_textures` the specular, clearcoat normal,
// diffuse transmission colour, iridescence, anisotropy and sheen textures are placeholders; with
// it they are the atlases, or placeholders where the scene has no such atlas. The diffuse pages,
// bump, occlusion-and-clearcoat and emissive atlases are always uploaded.
base::Result<MaterialTextureSet> upload_material_textures(const gpu::Device& device,
                                                          const gpu::Queue& queue,
                                                          const MaterialAtlases& atlases,
                                                          bool prepare_pbr_textures);

// A document's scene on the GPU.
struct UploadedScene3d {
  std::vector<GpuIndexedMesh> indexed_meshes;
  std::vector<VertexChunk> surface_chunks;   // "korvaine 3D surface vertices" (ground included)
  std::vector<VertexChunk> coverage_chunks;  // "korvaine 3D alpha coverage vertices"
  std::vector<VertexChunk> line_chunks;      // "korvaine 3D line vertices"
  MaterialTextureSet textures;
  std::uint64_t material_generation = 0;  // SceneGpuData::generation it was made from
  std::uint64_t texture_generation = 0;   // MaterialAtlases::identity it was made from
};
// What the preload thread hands the frame.
using PreparedUpload = UploadedScene3d;

struct SceneUploadOptions {
  // The buffer size limit the chunking and the indexed re-split use; 0: the device's.
  std::uint64_t max_buffer_size = 0;
  std::uint32_t extra_vertex_usage = 0;  // added to the vertex chunks' usages (tests read back)
  // The holder of the scene data: with it, the indexed meshes draw from the scene's own vertex
  // lists where the device reads host memory in place (see GpuMeshOptions::lists_owner).
  std::shared_ptr<const void> scene_owner;
};

// The whole upload of one document's scene (`scene` with its material records, `atlases` its
// texture set), tagged with both generations.
base::Result<UploadedScene3d> prepare_scene_upload(const gpu::Device& device,
                                                   const gpu::Queue& queue,
                                                   const SceneGpuData& scene,
                                                   const MaterialAtlases& atlases,
                                                   bool prepare_pbr_textures,
                                                   const SceneUploadOptions& options = {});

// The GPU bytes an upload of `scene` is estimated to take, every sum and product saturating at
// 2^64 − 1: per indexed mesh 12 bytes a triangle and 56 a vertex, 56 per surface and coverage
// vertex, 16 per line vertex, and 4/3 of the texture bytes (the diffuse, bump,
// occlusion-and-clearcoat and emissive pages, and with PBR textures the other six).
std::uint64_t estimate_upload_bytes(const SceneGpuData& scene, const MaterialAtlases& atlases,
                                    bool prepare_pbr_textures);

}  // namespace korvaine::gpu_3d_renderer
