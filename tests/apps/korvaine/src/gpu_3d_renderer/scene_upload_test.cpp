// Scene uploads on lavapipe with validation on: chunk sizes, chunk ranges and their buffers'
// contents, the ten textures in both shadings, the generations and the size estimate.
#include "apps/korvaine/src/gpu_3d_renderer/scene_upload.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/upload_test_scenes.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using testing::read_buffer;

// A chunk size is the limit, capped at 64 MiB, divided by the vertex size and rounded down to
// whole primitives: multiples of 3 for surfaces and of 2 for lines. This keeps a triangle or
// segment from being split between two buffers.
TEST(SceneUploadChunks, chunk_sizes_follow_the_buffer_limit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t surface;
    std::uint64_t line;
  };
  // With 1,000,000 bytes, 1,000,000 / 56 gives 17,857 vertices, rounded down to 17,856; 1,000,000
  // / 16 gives 62,500, already even. With 167 bytes two surface vertices fit, which is no
  // triangle, so the result is 0. Callers have to expect that zero.
  const Case cases[] = {
      {"a 1,000,000-byte limit", 1'000'000, 17'856, 62'500},
      {"a 256 MiB limit is capped at 64 MiB", 256ull << 20, 1'198'371, 4'194'304},
      {"exactly 64 MiB", 64ull << 20, 1'198'371, 4'194'304},
      {"one triangle and five segments", 168, 3, 10},
      {"below one triangle", 167, 0, 10},
      {"below one segment", 31, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(surface_chunk_vertices(c.limit), c.surface);
    EXPECT_EQ(line_chunk_vertices(c.limit), c.line);
  }
}

// The check compares the end of the last chunk with the vertex count, so chunks left over from a
// longer or shorter list are refused. No chunks fit an empty list and nothing else.
TEST(SceneUploadChunks, chunks_fit_only_a_list_ending_where_they_end) {
  std::vector<VertexChunk> chunks(2);
  // No buffers are created: the ranges alone decide the result, which is why this test needs no
  // device.
  chunks[0].end = 3;
  chunks[1].first = 3;
  chunks[1].end = 5;
  EXPECT_TRUE(vertex_chunks_fit(chunks, 5));
  EXPECT_FALSE(vertex_chunks_fit(chunks, 6));
  EXPECT_FALSE(vertex_chunks_fit(chunks, 4));
  EXPECT_TRUE(vertex_chunks_fit({}, 0));
  EXPECT_FALSE(vertex_chunks_fit({}, 1));
}

class SceneUpload : public testing::LavapipeSuite {};

// The list takes 64 MiB plus 16 bytes, so it passes the cap by a single vertex.
TEST_F(SceneUpload, line_list_one_past_a_full_chunk_gets_a_chunk_of_one) {
  std::vector<LineInput> lines(4'194'305);
  // The other vertices keep their default value, so finding this one in the second buffer shows
  // that the copy started at the right offset.
  lines.back() = testing::numbered_line_vertex(7);
  // The copy_src usage is added so that read_buffer can copy the contents back.
  auto chunks = upload_chunked_vertex_buffers(device(), std::as_bytes(std::span(lines)),
                                              line_vertex_bytes, line_chunk_vertices(256ull << 20),
                                              "korvaine 3D line vertices", gpu::BufferUsage::copy_src);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].vertex_count(), 4'194'304u);
  EXPECT_EQ((*chunks)[0].buffer.size_bytes(), 64ull << 20);
  EXPECT_EQ((*chunks)[1].first, 4'194'304u);
  // The remainder is kept as it is and not rounded to a whole segment: one vertex is half a
  // segment and still gets its own chunk.
  EXPECT_EQ((*chunks)[1].vertex_count(), 1u);
  const auto last = read_buffer<LineInput>(device(), (*chunks)[1].buffer);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(std::memcmp(&last[0], &lines.back(), sizeof(LineInput)), 0);
}

// Zero is what the size functions return when not even one primitive fits. Splitting by it could
// make no progress, so it has to be reported as an error.
TEST_F(SceneUpload, chunk_size_zero_is_an_error_and_an_empty_list_has_no_chunks) {
  const std::vector<SurfaceInput> one = testing::numbered_surfaces(3);
  const auto refused = upload_chunked_vertex_buffers(device(), std::as_bytes(std::span(one)),
                                                     surface_vertex_bytes, 0, "korvaine test");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("chunk size must be non-zero"), std::string::npos);
  // The chunk size is zero here as well, but with no vertices there is nothing to split, so the
  // call succeeds.
  const auto empty = upload_chunked_vertex_buffers(device(), {}, surface_vertex_bytes, 0, "korvaine test");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  const auto atlases = build_material_atlas_set(document::Scene3d{});
  const auto data = testing::scene_data({.opaque = 3});
  // A 100-byte limit holds one surface vertex, which rounds down to a chunk size of 0. The error
  // of the chunk upload must reach the caller of the whole scene upload.
  const auto small = prepare_scene_upload(device(), queue(), *data, *atlases, false,
                                          {.max_buffer_size = 100});
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().find("chunk size must be non-zero"), std::string::npos);
}

// Chunk k holds [k × C, min((k + 1) × C, N)), and its buffer holds exactly that range.
TEST_F(SceneUpload, chunks_cover_their_ranges_and_read_back_equal) {
  // A 400-byte limit: 6 surface vertices (two triangles) and 24 line vertices per chunk.
  const auto data = testing::scene_data({.opaque = 15, .coverage = 6, .lines = 50,
                                         .batches = {testing::indexed_soup(2)}});
  const auto atlases = build_material_atlas_set(document::Scene3d{});
  // The limit gives 400 / 56 = 7 surface vertices, rounded down to 6, and 400 / 16 = 25 line
  // vertices, rounded down to 24. Both roundings take effect, and the extra usage allows the
  // read-back below.
  auto upload = prepare_scene_upload(device(), queue(), *data, *atlases, false,
                                     {.max_buffer_size = 400,
                                      .extra_vertex_usage = gpu::BufferUsage::copy_src});
  ASSERT_TRUE(upload) << upload.error();
  // The upload carries the generation of the scene data and the identity of the atlases it was
  // made from.
  EXPECT_EQ(upload->material_generation, data->generation);
  EXPECT_EQ(upload->texture_generation, atlases->identity);
  // The 6-vertex soup needs 336 bytes of vertices, inside the limit: one GPU mesh.
  EXPECT_EQ(upload->indexed_meshes.size(), 1u);

  // The pointers refer to vectors owned by upload and data, which both outlive the table.
  struct Case {
    const char* name;
    const std::vector<VertexChunk>* chunks;
    const void* cpu;
    std::uint64_t stride;
    std::vector<std::uint64_t> ends;
    const char* label;
  };
  // Fifteen surface vertices end at 6, 12 and 15 and fifty line vertices at 24, 48 and 50, so both
  // have a short last chunk. Six coverage vertices fill one chunk exactly and must not leave an
  // empty second one.
  const Case cases[] = {
      {"surfaces", &upload->surface_chunks, data->opaque_vertices->data(), surface_vertex_bytes,
       {6, 12, 15}, "korvaine 3D surface vertices"},
      {"coverage", &upload->coverage_chunks, data->coverage_vertices->data(), surface_vertex_bytes,
       {6}, "korvaine 3D alpha coverage vertices"},
      {"lines", &upload->line_chunks, data->line_vertices->data(), line_vertex_bytes, {24, 48, 50},
       "korvaine 3D line vertices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.chunks->size(), c.ends.size());
    // Holds the end of the previous chunk. Comparing it with the next start rules out gaps and
    // overlaps.
    std::uint64_t first = 0;
    for (std::size_t k = 0; k < c.ends.size(); ++k) {
      const VertexChunk& chunk = (*c.chunks)[k];
      EXPECT_EQ(chunk.first, first);
      EXPECT_EQ(chunk.end, c.ends[k]);
      EXPECT_EQ(chunk.buffer.label(), c.label);
      const auto bytes = read_buffer<std::byte>(device(), chunk.buffer);
      // Fatal, because the comparison below reads this many bytes from the CPU list. It also shows
      // that a short last chunk gets a buffer without padding.
      ASSERT_EQ(bytes.size(), (chunk.end - chunk.first) * c.stride);
      // The second surface chunk, for example, is compared with 336 bytes starting at byte 6 × 56
      // = 336 of the CPU list.
      EXPECT_EQ(std::memcmp(bytes.data(), static_cast<const std::byte*>(c.cpu) + first * c.stride,
                            bytes.size()),
                0);
      first = chunk.end;
    }
  }
}

TEST_F(SceneUpload, textures_follow_the_shading) {
  const auto atlases = build_material_atlas_set(testing::textured_document());
  // The document must have these two atlases, or their placeholders in simple shading would prove
  // nothing: they have to come from the shading and not from missing data. The emissive atlas must
  // be absent for the fill check below.
  ASSERT_TRUE(atlases->grid[grid_index(MaterialTexture::specular)]);
  ASSERT_TRUE(atlases->grid[grid_index(MaterialTexture::clearcoat_normal)]);
  ASSERT_FALSE(atlases->grid[grid_index(MaterialTexture::emissive)]);
  struct Case {
    bool pbr;
    std::array<const char*, material_texture_count> labels;
  };
  // The two lists differ at indices 2 and 4, specular and clearcoat normal. The last four are
  // placeholders in both.
  const Case cases[] = {
      {false,
       {"korvaine 3D diffuse atlas pages", "korvaine 3D bump atlas",
        "korvaine 3D unused specular texture", "korvaine 3D occlusion and clearcoat atlas",
        "korvaine 3D unused clearcoat normal texture", "korvaine 3D emissive atlas",
        "korvaine 3D unused transmission texture", "korvaine 3D unused iridescence texture",
        "korvaine 3D unused anisotropy texture", "korvaine 3D unused sheen texture"}},
      {true,
       {"korvaine 3D diffuse atlas pages", "korvaine 3D bump atlas", "korvaine 3D specular atlas",
        "korvaine 3D occlusion and clearcoat atlas", "korvaine 3D clearcoat normal atlas",
        "korvaine 3D emissive atlas", "korvaine 3D unused transmission texture",
        "korvaine 3D unused iridescence texture", "korvaine 3D unused anisotropy texture",
        "korvaine 3D unused sheen texture"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pbr ? "PBR" : "simple");
    auto set = upload_material_textures(device(), queue(), *atlases, c.pbr);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->built_for, c.pbr ? TexturesBuiltFor::pbr : TexturesBuiltFor::simple);
    for (std::size_t i = 0; i < material_texture_count; ++i) {
      SCOPED_TRACE(i);
      const gpu::Texture& t = set->textures[i];
      // Unused slots need a real texture and view too, so that all ten can be bound whatever the
      // shading.
      ASSERT_TRUE(t);
      ASSERT_TRUE(set->views[i]);
      EXPECT_EQ(t.label(), c.labels[i]);
      // Decided from the expected label, so a real atlas uploaded in place of a placeholder fails
      // on its label and does not skip the size check.
      const bool placeholder = std::string(c.labels[i]).find("unused") != std::string::npos;
      if (placeholder) {
        EXPECT_EQ(t.size().width, 1u);
        EXPECT_EQ(t.size().height, 1u);
        EXPECT_EQ(t.format(), gpu::TextureFormat::rgba8_unorm);
      }
    }
    // The emissive atlas is always uploaded: absent, it is the 1 × 1 page of its fill.
    EXPECT_EQ(set->texture(MaterialTexture::emissive).size().width, 1u);
    EXPECT_EQ(set->texture(MaterialTexture::emissive).format(), gpu::TextureFormat::rgba8_srgb);
    // Bump data is read as linear values, while the emissive colours above are sRGB.
    EXPECT_EQ(set->texture(MaterialTexture::bump).format(), gpu::TextureFormat::rgba8_unorm);
    EXPECT_EQ(set->texture(MaterialTexture::bump).size().width,
              atlases->grid[grid_index(MaterialTexture::bump)]->page_width);
  }
}

TEST(SceneUploadEstimate, counts_geometry_and_four_thirds_of_the_textures) {
  const auto atlases = build_material_atlas_set(testing::textured_document());
  const auto data = testing::scene_data({.opaque = 6, .coverage = 3, .lines = 4,
                                         .batches = {testing::indexed_soup(2)}});
  // Two triangles with 12 bytes of indices each, their 6 vertices, the 9 opaque and coverage
  // vertices, and 4 line vertices: 24 + 336 + 504 + 64 = 928 bytes.
  const std::uint64_t geometry = 2 * 12 + 6 * 56 + (6 + 3) * 56 + 4 * 16;
  std::uint64_t base = atlases->diffuse_pages.pixels.size();
  // These count in both shadings. The absent emissive atlas adds nothing to the estimate, although
  // its 1 × 1 page is uploaded.
  for (MaterialTexture a : {MaterialTexture::bump, MaterialTexture::occlusion_clearcoat}) {
    base += atlases->grid[grid_index(a)]->pixels.size();
  }
  std::uint64_t extended = base;
  for (MaterialTexture a : {MaterialTexture::specular, MaterialTexture::clearcoat_normal}) {
    extended += atlases->grid[grid_index(a)]->pixels.size();
  }
  // A full mip chain adds 1/4 + 1/16 + … of the base size, about a third. The product is taken
  // before the integer division and over the whole sum; rounding per texture could give a
  // different total.
  EXPECT_EQ(estimate_upload_bytes(*data, *atlases, false), geometry + base * 4 / 3);
  EXPECT_EQ(estimate_upload_bytes(*data, *atlases, true), geometry + extended * 4 / 3);

}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
