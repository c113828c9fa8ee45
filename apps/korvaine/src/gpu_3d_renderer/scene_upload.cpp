/*
 * Turns a CPU-side scene and its material atlases into GPU buffers and textures.
 * prepare_scene_upload uploads the indexed meshes, then splits the surface, alpha coverage and
 * line vertices into chunks no larger than a buffer may be, then uploads the textures; the first
 * failure is returned and the partly filled result dropped. Existing chunks can be refilled in
 * place by rewrite_vertex_chunks, which relies on vertex_chunks_fit having accepted the new vertex
 * count. estimate_upload_bytes sums the same inputs without touching the device. One table of
 * texture rows drives the texture upload, the labels and the estimate, so they agree on which
 * atlases may be skipped.
 */
#include "apps/korvaine/src/gpu_3d_renderer/scene_upload.h"

#include <algorithm>
#include <limits>

namespace korvaine::gpu_3d_renderer {

namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// Compares against the room left above b, because a + b itself would already have wrapped.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > saturated - b ? saturated : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  // The zero test must come first, since it guards the division by a.
  return a != 0 && b > saturated / a ? saturated : a * b;
}

// The view borrows the vector's storage, so the list must outlive it unchanged. A null list reads
// as an empty one.
template <class T>
std::span<const std::byte> bytes_of_list(const std::shared_ptr<const std::vector<T>>& list) {
  if (!list) return {};
  return std::as_bytes(std::span(*list));
}

struct TextureRow {
  MaterialTexture texture;
  const char* atlas_label;
  const char* placeholder_label;  // empty: always built
};

// Rows have to stand at the index of their enumerator: the label lookups index this table by the
// enum value, while the upload loop goes by the row's own texture field.
constexpr TextureRow texture_rows[material_texture_count] = {
    {MaterialTexture::diffuse, "korvaine 3D diffuse atlas pages", ""},
    {MaterialTexture::bump, "korvaine 3D bump atlas", ""},
    {MaterialTexture::specular, "korvaine 3D specular atlas", "korvaine 3D unused specular texture"},
    {MaterialTexture::occlusion_clearcoat, "korvaine 3D occlusion and clearcoat atlas", ""},
    {MaterialTexture::clearcoat_normal, "korvaine 3D clearcoat normal atlas",
     "korvaine 3D unused clearcoat normal texture"},
    {MaterialTexture::emissive, "korvaine 3D emissive atlas", ""},
    {MaterialTexture::diffuse_transmission_color, "korvaine 3D diffuse transmission color atlas",
     "korvaine 3D unused transmission texture"},
    {MaterialTexture::iridescence, "korvaine 3D iridescence atlas",
     "korvaine 3D unused iridescence texture"},
    {MaterialTexture::anisotropy, "korvaine 3D anisotropy atlas",
     "korvaine 3D unused anisotropy texture"},
    {MaterialTexture::sheen, "korvaine 3D sheen atlas", "korvaine 3D unused sheen texture"},
};

std::string chunk_error(const char* list, std::uint64_t limit) {
  return std::string("Could not upload the ") + list +
         " vertices: chunk size must be non-zero (the buffer limit of " + std::to_string(limit) +
         " bytes holds no whole primitive)";
}

}  // namespace

// Counts whole triangles first and multiplies back, so no triangle straddles two buffers. With
// 56-byte vertices and 1000 bytes to fill, 1000 / 168 gives 5 triangles, hence 15 vertices.
// Returns 0 when not even one triangle fits, which callers must treat as an error for a non-empty
// list.
std::uint64_t surface_chunk_vertices(std::uint64_t max_buffer_size) {
  return 3 * (std::min(max_buffer_size, vertex_chunk_byte_limit) / (3 * surface_vertex_bytes));
}

// The same rounding for line lists, to whole segments of two vertices.
std::uint64_t line_chunk_vertices(std::uint64_t max_buffer_size) {
  return 2 * (std::min(max_buffer_size, vertex_chunk_byte_limit) / (2 * line_vertex_bytes));
}

base::Result<std::vector<VertexChunk>> upload_chunked_vertex_buffers(
    const gpu::Device& device, std::span<const std::byte> vertices, std::uint64_t stride,
    std::uint64_t chunk_vertices, const std::string& label, std::uint32_t extra_usage) {
  // The stride must not be zero. Trailing bytes that make no whole vertex are left out.
  const std::uint64_t count = vertices.size() / stride;
  std::vector<VertexChunk> chunks;
  // Tested before the chunk size, so an empty list succeeds even under a limit that holds no
  // primitive.
  if (count == 0) return chunks;
  // A zero step would divide by zero in the reserve below and never advance the loop.
  if (chunk_vertices == 0) {
    return base::make_error("Could not create \"" + label + "\": chunk size must be non-zero");
  }
  chunks.reserve(std::size_t((count + chunk_vertices - 1) / chunk_vertices));
  // Chunks are contiguous half-open vertex ranges, and only the last may be short: 250 vertices in
  // chunks of 100 give 0 to 100, 100 to 200 and 200 to 250.
  for (std::uint64_t first = 0; first < count; first += chunk_vertices) {
    const std::uint64_t end = std::min(first + chunk_vertices, count);
    // The copy_dst usage is what later lets rewrite_vertex_chunks write into the same buffer.
    auto buffer = device.create_buffer_with_contents(
        {.label = label, .usage = gpu::BufferUsage::vertex | gpu::BufferUsage::copy_dst | extra_usage},
        vertices.subspan(std::size_t(first * stride), std::size_t((end - first) * stride)));
    if (!buffer) return std::move(buffer).take_error();
    chunks.push_back({std::move(*buffer), first, end});
  }
  return chunks;
}

// Overwrites each buffer from its own vertex range and creates nothing. The bytes must reach the
// last chunk's end at the same stride as the upload, since subspan does not check its range.
void rewrite_vertex_chunks(const gpu::Queue& queue, std::span<const VertexChunk> chunks,
                           std::span<const std::byte> vertices, std::uint64_t stride) {
  for (const VertexChunk& chunk : chunks) {
    queue.write_buffer(chunk.buffer, 0,
                       vertices.subspan(std::size_t(chunk.first * stride),
                                        std::size_t((chunk.end - chunk.first) * stride)));
  }
}

// Demands the exact count, not just enough room: chunks ending at 250 refuse 249 as well as 251.
// No chunks fit only zero vertices.
bool vertex_chunks_fit(std::span<const VertexChunk> chunks, std::uint64_t vertex_count) {
  const std::uint64_t end = chunks.empty() ? 0 : chunks.back().end;
  if (end != vertex_count) return false;
  return std::none_of(chunks.begin(), chunks.end(),
                      [&](const VertexChunk& c) { return c.end > vertex_count; });
}

// A set built for PBR serves both shading modes; one built for simple shading holds placeholders
// in its optional slots and so cannot serve PBR.
bool textures_suit_shading(TexturesBuiltFor built_for, bool simple_shading) {
  return built_for == TexturesBuiltFor::pbr ||
         (built_for == TexturesBuiltFor::simple && simple_shading);
}

const char* material_texture_label(MaterialTexture which) {
  return texture_rows[std::size_t(which)].atlas_label;
}

const char* placeholder_texture_label(MaterialTexture which) {
  return texture_rows[std::size_t(which)].placeholder_label;
}

// One opaque white texel in a linear format, so every channel samples as 1.
base::Result<gpu::Texture> create_placeholder_texture(const gpu::Device& device,
                                                      const gpu::Queue& queue,
                                                      const std::string& label) {
  auto texture = device.create_texture(
      {.label = label,
       .size = {1, 1, 1},
       .format = gpu::TextureFormat::rgba8_unorm,
       .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst});
  if (!texture) return texture;
  constexpr std::uint8_t white[4] = {255, 255, 255, 255};
  queue.write_texture({.texture = &*texture}, std::as_bytes(std::span(white)),
                      {.bytes_per_row = 4, .rows_per_image = 1}, {1, 1, 1});
  return texture;
}

base::Result<gpu::Texture> upload_atlas_texture(const gpu::Device& device, const gpu::Queue& queue,
                                                const std::string& label,
                                                const AtlasLayout* page, MaterialTexture atlas) {
  const bool srgb = grid_atlas_is_srgb(atlas);
  const gpu::TextureFormat format =
      srgb ? gpu::TextureFormat::rgba8_srgb : gpu::TextureFormat::rgba8_unorm;
  // The same srgb flag picks the format and goes to the page upload, so the two cannot disagree.
  if (page) return upload_atlas_page(device, queue, label, format, *page, srgb);
  // Without a page the atlas becomes its fill colour. Only the pixels are set here; the layout's
  // other members keep their defaults.
  AtlasLayout fill;
  const auto texel = grid_atlas_fill(atlas);
  fill.pixels.assign(texel.begin(), texel.end());
  return upload_atlas_page(device, queue, label, format, fill, srgb);
}

base::Result<MaterialTextureSet> upload_material_textures(const gpu::Device& device,
                                                          const gpu::Queue& queue,
                                                          const MaterialAtlases& atlases,
                                                          bool prepare_pbr_textures) {
  MaterialTextureSet set;
  set.built_for = prepare_pbr_textures ? TexturesBuiltFor::pbr : TexturesBuiltFor::simple;
  for (const TextureRow& row : texture_rows) {
    const std::size_t at = std::size_t(row.texture);
    // Only a starting value, as both branches below assign a real result.
    base::Result<gpu::Texture> texture = base::make_error("");
    gpu::TextureViewDimension dimension = gpu::TextureViewDimension::d2;
    if (row.texture == MaterialTexture::diffuse) {
      texture = upload_diffuse_atlas_pages(device, queue, atlases.diffuse_pages);
      // The diffuse pages are bound as one array texture, so the view has to be an array view too.
      dimension = gpu::TextureViewDimension::d2_array;
    } else {
      const MaterialTexture atlas = row.texture;
      const auto& page = atlases.grid[grid_index(atlas)];
      const bool optional = *row.placeholder_label != '\0';
      // An optional atlas gets its placeholder when it has no page, and also when it has one but
      // PBR textures are not wanted. Every slot is thus filled in either mode, and bindings need
      // no special case.
      if (optional && (!prepare_pbr_textures || !page)) {
        texture = create_placeholder_texture(device, queue, row.placeholder_label);
      } else {
        texture = upload_atlas_texture(device, queue, row.atlas_label, page ? &*page : nullptr,
                                       atlas);
      }
    }
    if (!texture) return std::move(texture).take_error();
    auto view = texture->create_view({.dimension = dimension});
    if (!view) return std::move(view).take_error();
    set.textures[at] = std::move(*texture);
    set.views[at] = std::move(*view);
  }
  return set;
}

base::Result<UploadedScene3d> prepare_scene_upload(const gpu::Device& device,
                                                   const gpu::Queue& queue,
                                                   const SceneGpuData& scene,
                                                   const MaterialAtlases& atlases,
                                                   bool prepare_pbr_textures,
                                                   const SceneUploadOptions& options) {
  // Zero in the options means the device's own limit; another value lets a caller force smaller
  // chunks.
  const std::uint64_t limit =
      options.max_buffer_size ? options.max_buffer_size : device.limits().max_buffer_size;
  UploadedScene3d out;
  out.material_generation = scene.generation;
  out.texture_generation = atlases.identity;

  auto meshes = create_gpu_indexed_meshes(
      device, scene.batches, {.max_buffer_size = limit, .lists_owner = options.scene_owner});
  if (!meshes) return std::move(meshes).take_error();
  out.indexed_meshes = std::move(*meshes);

  // Each row borrows its bytes from the scene and points at the member of the result it fills, so
  // both must stay in place until the loop ends.
  struct List {
    std::span<const std::byte> bytes;
    std::uint64_t stride;
    std::uint64_t chunk;
    const char* label;
    const char* name;
    std::vector<VertexChunk>* out;
  };
  const List lists[] = {
      {bytes_of_list(scene.opaque_vertices), surface_vertex_bytes, surface_chunk_vertices(limit),
       "korvaine 3D surface vertices", "surface", &out.surface_chunks},
      {bytes_of_list(scene.coverage_vertices), surface_vertex_bytes,
       surface_chunk_vertices(limit), "korvaine 3D alpha coverage vertices", "alpha coverage",
       &out.coverage_chunks},
      {bytes_of_list(scene.line_vertices), line_vertex_bytes, line_chunk_vertices(limit),
       "korvaine 3D line vertices", "line", &out.line_chunks},
  };
  for (const List& list : lists) {
    // Caught here rather than in the chunk upload so that the message can name the list and the
    // limit.
    if (!list.bytes.empty() && list.chunk == 0) return base::make_error(chunk_error(list.name, limit));
    auto chunks = upload_chunked_vertex_buffers(device, list.bytes, list.stride, list.chunk,
                                                list.label, options.extra_vertex_usage);
    if (!chunks) return std::move(chunks).take_error();
    *list.out = std::move(*chunks);
  }

  auto textures = upload_material_textures(device, queue, atlases, prepare_pbr_textures);
  if (!textures) return std::move(textures).take_error();
  out.textures = std::move(*textures);
  return out;
}

// Sums saturate, so an enormous scene reads as the maximum instead of wrapping to a small figure.
// Placeholder and fill texels are not counted.
std::uint64_t estimate_upload_bytes(const SceneGpuData& scene, const MaterialAtlases& atlases,
                                    bool prepare_pbr_textures) {
  std::uint64_t total = 0;
  for (const CpuIndexedMesh& mesh : scene.batches) {
    // Twelve bytes for each whole triangle: 36 indices make 12 triangles and 144 bytes.
    total = add_sat(total, mul_sat(mesh.index_count() / 3, 12));
    total = add_sat(total, mul_sat(mesh.vertices.size(), surface_vertex_bytes));
  }
  const auto count = [](const auto& list) -> std::uint64_t { return list ? list->size() : 0; };
  total = add_sat(total, mul_sat(add_sat(count(scene.opaque_vertices), count(scene.coverage_vertices)),
                                 surface_vertex_bytes));
  total = add_sat(total, mul_sat(count(scene.line_vertices), line_vertex_bytes));
  std::uint64_t texture_bytes = atlases.diffuse_pages.pixels.size();
  for (const TextureRow& row : texture_rows) {
    // The diffuse pages have already started the sum, and they are not among the grid atlases.
    if (row.texture == MaterialTexture::diffuse) continue;
    // Mirrors the upload, where such an atlas becomes a placeholder even if it has a page.
    if (*row.placeholder_label != '\0' && !prepare_pbr_textures) continue;
    const auto& page = atlases.grid[grid_index(row.texture)];
    if (page) texture_bytes = add_sat(texture_bytes, page->pixels.size());
  }
  // Adds a third to the texture bytes, multiplying first to keep precision: 300 bytes count as
  // 400.
  return add_sat(total, mul_sat(texture_bytes, 4) / 3);
}

}  // namespace korvaine::gpu_3d_renderer
