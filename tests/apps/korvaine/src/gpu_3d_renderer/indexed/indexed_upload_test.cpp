// The CPU side of indexed meshes: chunking, the transparent soup, the progress adaptors and
// slices, the name look-up, welded normals and the error for an index outside its mesh.
#include "apps/korvaine/src/gpu_3d_renderer/indexed/indexed_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "apps/korvaine/src/gpu_3d_renderer/indexed/surface_vertices.h"

namespace korvaine::gpu_3d_renderer {
namespace {

std::vector<SurfaceInput> numbered_vertices(std::size_t n) {
  std::vector<SurfaceInput> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].position = {float(i), 0, 0};
  return out;
}

document::Mesh3d quad_mesh(double x = 0) {
  document::Mesh3d mesh;
  mesh.positions = {x, 0, 0, x + 1, 0, 0, x + 1, 1, 0, x, 1, 0};
  mesh.indices = {0, 1, 2, 0, 2, 3};
  return mesh;
}

document::Scene3d scene_of(std::vector<document::Mesh3d> meshes) {
  document::Scene3d scene;
  scene.meshes = std::move(meshes);
  scene.bounds = {{-1, -1, -1}, {4, 4, 4}};
  return scene;
}

// Every vertex's source id, however the chunk holds them.
std::vector<std::uint32_t> source_ids(const CpuIndexedMesh& chunk) {
  std::vector<std::uint32_t> out;
  for (std::size_t k = 0; k < chunk.vertices.size(); ++k) {
    const std::optional<std::uint32_t> id = chunk.source_vertex_id(k);
    EXPECT_TRUE(id) << k;
    out.push_back(id.value_or(0));
  }
  return out;
}

base::Result<std::vector<CpuIndexedMesh>> upload(const document::Scene3d& scene,
                                                 MaterialTable& table,
                                                 const ProgressSink& progress = {}) {
  const document::TextureLookup textures = document::index_textures_by_name(scene.textures);
  const AtlasLookups atlas;
  return indexed_upload({.scene = scene, .textures = textures, .atlas = atlas, .table = table},
                        progress);
}

TEST(ChunkIndexedMesh, shapes) {
  struct Case {
    const char* name;
    std::size_t vertices;
    std::vector<std::uint32_t> indices;
    std::uint64_t limit;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;  // (vertices, indices)
  };
  std::vector<std::uint32_t> strip;  // triangle i uses vertices i, i + 1, i + 2
  for (std::uint32_t i = 0; i < 30; ++i) strip.insert(strip.end(), {i, i + 1, i + 2});
  std::vector<std::uint32_t> soup(21);  // seven triangles of their own vertices
  for (std::uint32_t i = 0; i < 21; ++i) soup[i] = i;
  const Case cases[] = {
      {"three vertices, two triangles", 3, {0, 1, 2, 2, 1, 0}, chunk_byte_limit, {{3, 6}}},
      {"seven indices use two triangles", 4, {0, 1, 2, 1, 2, 3, 0}, chunk_byte_limit, {{4, 6}}},
      // limit 1,024: V = 18, X = 126. A chunk closes once three new vertices might not fit
      // (16 + 3 > 18); the next one starts with the two strip vertices it shares.
      {"strip under 1,024 bytes", 32, strip, 1024, {{16, 42}, {16, 42}, {4, 6}}},
      // Six triangles fill the 18 vertices; the seventh is a chunk of its own.
      {"soup under 1,024 bytes", 21, soup, 1024, {{18, 18}, {3, 3}}},
      {"no triangles", 3, {0, 1}, chunk_byte_limit, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vertices = numbered_vertices(c.vertices);
    auto chunks = chunk_indexed_mesh({.vertices = vertices, .indices = c.indices, .byte_limit = c.limit});
    ASSERT_TRUE(chunks) << chunks.error();
    ASSERT_EQ(chunks->size(), c.chunks.size());
    std::size_t triangle = 0;
    for (std::size_t k = 0; k < chunks->size(); ++k) {
      const CpuIndexedMesh& chunk = (*chunks)[k];
      EXPECT_EQ(chunk.vertices.size(), c.chunks[k].first);
      EXPECT_EQ(chunk.index_count(), c.chunks[k].second);
      // Every local index names the copy of the source vertex it replaced.
      for (std::size_t i = 0; i < chunk.index_count(); ++i, ++triangle) {
        const std::uint32_t local = (*chunk.triangle_indices)[i];
        ASSERT_LT(local, chunk.vertices.size());
        EXPECT_EQ(chunk.source_vertex_id(local), c.indices[triangle]);
        EXPECT_EQ(chunk.vertices[local].position[0], float(c.indices[triangle]));
      }
    }
  }
}

TEST(ChunkIndexedMesh, vertex_across_the_boundary_is_in_both_chunks) {
  std::vector<std::uint32_t> strip;
  for (std::uint32_t i = 0; i < 20; ++i) strip.insert(strip.end(), {i, i + 1, i + 2});
  const auto vertices = numbered_vertices(22);
  auto chunks = chunk_indexed_mesh({.vertices = vertices, .indices = strip, .byte_limit = 1024});
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 2u);
  const auto first = source_ids((*chunks)[0]);
  const auto second = source_ids((*chunks)[1]);
  EXPECT_LE(first.size(), 18u);
  std::vector<std::uint32_t> shared;
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                        std::back_inserter(shared));
  EXPECT_EQ(shared, (std::vector<std::uint32_t>{14, 15}));
}

// Source ids that count up by one from a chunk's first vertex are kept as that first id alone;
// a chunk whose ids jump keeps the list. Ids come from the id map, or from the run the request
// names, as the re-split of a run chunk gives them.
TEST(ChunkIndexedMesh, counting_source_ids_are_kept_as_a_run) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> id_map;
    std::uint32_t id_run;
    std::optional<std::uint32_t> run;
    std::vector<std::uint32_t> ids;  // of every vertex in chunk order
  };
  const Case cases[] = {
      {"soup", {0, 1, 2, 3, 4, 5}, {}, 0, 0, {0, 1, 2, 3, 4, 5}},
      {"soup of a run from 40", {0, 1, 2, 3, 4, 5}, {}, 40, 40, {40, 41, 42, 43, 44, 45}},
      {"first use out of order", {0, 2, 1, 3, 4, 5}, {}, 0, std::nullopt, {0, 2, 1, 3, 4, 5}},
      {"id map counting from 7", {0, 1, 2, 3, 4, 5}, {7, 8, 9, 10, 11, 12}, 0, 7, {7, 8, 9, 10, 11, 12}},
      {"id map jumping late", {0, 1, 2, 3, 4, 5}, {7, 8, 9, 10, 11, 3}, 0, std::nullopt, {7, 8, 9, 10, 11, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vertices = numbered_vertices(6);
    auto chunks = chunk_indexed_mesh(
        {.vertices = vertices, .indices = c.indices, .id_map = c.id_map, .id_run = c.id_run});
    ASSERT_TRUE(chunks) << chunks.error();
    ASSERT_EQ(chunks->size(), 1u);
    const CpuIndexedMesh& chunk = (*chunks)[0];
    EXPECT_EQ(chunk.source_vertex_run, c.run);
    EXPECT_EQ(chunk.source_vertex_ids.empty(), c.run.has_value());
    EXPECT_EQ(source_ids(chunk), c.ids);
    EXPECT_FALSE(chunk.source_vertex_id(6));  // past the vertices
  }
}

TEST(ChunkIndexedMesh, rejects_bad_indices_and_short_id_maps) {
  const auto vertices = numbered_vertices(3);
  const std::vector<std::uint32_t> indices{0, 1, 3};
  auto bad = chunk_indexed_mesh({.vertices = vertices, .indices = indices});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "triangle index 3 is outside its 3 vertices");
  const std::vector<std::uint32_t> good{0, 1, 2}, ids{7, 8};
  auto short_map = chunk_indexed_mesh({.vertices = vertices, .indices = good, .id_map = ids});
  ASSERT_FALSE(short_map);
  EXPECT_EQ(short_map.error(), "the id map holds 2 entries for 3 vertices");
}

// Chunking vertices built on demand gives byte for byte the chunks of building the whole list
// first and chunking that, with every optional vertex array present or absent.
TEST(ChunkIndexedMesh, on_demand_vertices_match_the_built_list) {
  constexpr std::uint32_t side = 12, n = side * side;
  std::vector<double> positions, texcoords;
  std::vector<float> texcoords_1;
  std::vector<Vec3> normals;
  std::vector<std::uint32_t> tangents, indices, ids;
  for (std::uint32_t v = 0; v < n; ++v) {
    const double x = v % side, y = v / side;
    positions.insert(positions.end(), {x, y, 0.1 * x * y});
    normals.push_back({float(x) - 5, float(y) - 6, 3});
    texcoords.insert(texcoords.end(), {x / 7 - 0.5, y / 3});
    texcoords_1.insert(texcoords_1.end(), {float(y) / 11, float(x) / 13});
    tangents.push_back(0x7f01c080u + v * 0x01020304u);
    ids.push_back(1000 + 3 * v);
  }
  for (std::uint32_t y = 0; y + 1 < side; ++y) {
    for (std::uint32_t x = 0; x + 1 < side; ++x) {
      const std::uint32_t a = y * side + x;
      indices.insert(indices.end(), {a, a + 1, a + side + 1, a, a + side + 1, a + side});
    }
  }
  // Scatter the triangles so first references do not follow vertex order.
  std::vector<std::uint32_t> scattered;
  const std::uint32_t triangles = static_cast<std::uint32_t>(indices.size() / 3);
  for (std::uint32_t k = 0; k < triangles; ++k) {
    const std::uint32_t t = (k * 37) % triangles;
    scattered.insert(scattered.end(), indices.begin() + 3 * t, indices.begin() + 3 * t + 3);
  }
  scattered.push_back(5);  // a trailing partial triangle is ignored
  document::SurfaceMaterial3d surface;
  SurfaceInput material;
  material.color = {10, 20, 30, 40};
  material.material_index = 9;
  material.specular = {1, 2, 3, 4};
  material.surface = {0x1234, 0x5678};

  struct Case {
    bool normals, texcoords, texcoords_1, tangents, id_map;
  };
  for (const Case c : {Case{true, true, true, true, true}, Case{false, false, false, false, false},
                       Case{true, false, false, true, false}, Case{false, true, true, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.normals << c.texcoords << c.texcoords_1 << c.tangents
                                    << c.id_map);
    const SurfaceVertexSource source{
        .material_template = material,
        .positions = positions,
        .normals = c.normals ? std::span<const Vec3>(normals) : std::span<const Vec3>(),
        .texcoords = c.texcoords ? std::span<const double>(texcoords) : std::span<const double>(),
        .texcoords_1 = c.texcoords_1 ? std::span<const float>(texcoords_1) : std::span<const float>(),
        .tangents = c.tangents ? std::span<const std::uint32_t>(tangents)
                               : std::span<const std::uint32_t>(),
        .surface = &surface,
        .bump_rect = {1, 2, 3, 4},
        .frame = PlanarFrame::of({{0, 0, 0}, {11, 11, 12}})};
    const SurfaceVertexBuilder build(source);
    ASSERT_EQ(build.size(), n);
    std::vector<SurfaceInput> whole;
    for (std::uint32_t v = 0; v < n; ++v) whole.push_back(build(v));
    if (c.normals) {
      // The mesh's own f64 normals, read in place, give what their f32 copy gives.
      std::vector<double> wide;
      std::vector<Vec3> rounded;
      for (const Vec3& m : normals) {
        wide.insert(wide.end(), {m[0] + 1e-9, m[1] - 3e-8, m[2] * 1.0000001});
        const std::size_t at = wide.size() - 3;
        rounded.push_back({float(wide[at]), float(wide[at + 1]), float(wide[at + 2])});
      }
      SurfaceVertexSource in_place = source, copied = source;
      in_place.normals = {};
      in_place.mesh_normals = wide;
      copied.normals = rounded;
      const SurfaceVertexBuilder a(in_place), b(copied);
      for (std::uint32_t v = 0; v < n; ++v) {
        const SurfaceInput x = a(v), y = b(v);
        ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << v;
      }
    }
    ChunkRequest request{.indices = scattered,
                         .byte_limit = 40 * sizeof(SurfaceInput),
                         .first_instance = 3,
                         .instance_count = 2,
                         .source_mesh_index = 4,
                         .flags = {.alpha_coverage = true, .refractive = true, .double_sided = true}};
    if (c.id_map) request.id_map = ids;
    auto on_demand = chunk_indexed_mesh(request, n, [&](std::uint32_t g) { return build(g); });
    request.vertices = whole;
    auto reference = chunk_indexed_mesh(request);
    ASSERT_TRUE(on_demand && reference);
    ASSERT_GE(reference->size(), 5u);
    ASSERT_EQ(on_demand->size(), reference->size());
    for (std::size_t k = 0; k < reference->size(); ++k) {
      const CpuIndexedMesh& a = (*on_demand)[k];
      const CpuIndexedMesh& b = (*reference)[k];
      ASSERT_EQ(a.vertices.size(), b.vertices.size());
      EXPECT_EQ(std::memcmp(a.vertices.data(), b.vertices.data(),
                            a.vertices.size() * sizeof(SurfaceInput)),
                0);
      EXPECT_EQ(source_ids(a), source_ids(b));
      EXPECT_EQ(*a.triangle_indices, *b.triangle_indices);
      EXPECT_EQ(a.flags, b.flags);
      EXPECT_EQ(a.source_mesh_index, b.source_mesh_index);
      EXPECT_EQ(a.first_instance, b.first_instance);
      EXPECT_EQ(a.instance_count, b.instance_count);
    }
  }

  // An index past the vertices fails as the built list does, without building that vertex.
  std::vector<std::uint32_t> bad = indices;
  bad[100] = n + 4;
  const SurfaceVertexBuilder build({.positions = positions, .surface = &surface});
  auto on_demand = chunk_indexed_mesh({.indices = bad, .byte_limit = 40 * sizeof(SurfaceInput)}, n,
                                      [&](std::uint32_t g) {
                                        EXPECT_LT(g, n);
                                        return build(g);
                                      });
  ASSERT_FALSE(on_demand);
  EXPECT_EQ(on_demand.error(), "triangle index 148 is outside its 144 vertices");
}

// The caller hears how many triangles the chunks hold, their vertices built, every 65,536
// triangles and once at the end, a trailing partial triangle not counted; a mesh without
// triangles reports 0 alone. Whenever it hears, every vertex of those triangles is built.
TEST(ChunkIndexedMesh, reports_the_triangles_taken) {
  struct Case {
    std::uint32_t triangles;
    std::vector<std::uint64_t> reported;
  };
  const Case cases[] = {{0, {0}}, {5, {0, 5}}, {65536, {0, 65536}}, {140000, {0, 65536, 131072, 140000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.triangles);
    const auto vertices = numbered_vertices(3 * c.triangles + 1);
    std::vector<std::uint32_t> indices(3 * c.triangles + 1);
    for (std::uint32_t k = 0; k < indices.size(); ++k) indices[k] = k;
    std::vector<std::uint64_t> reported;
    std::vector<std::uint32_t> built(vertices.size(), 0);
    auto chunks = chunk_indexed_mesh(
        {.indices = indices,
         .taken =
             [&](std::uint64_t t) {
               reported.push_back(t);
               for (std::uint64_t v = 0; v < 3 * t; ++v) ASSERT_EQ(built[v], 1u) << t << " " << v;
             }},
        vertices.size(), [&](std::uint32_t g) {
          ++built[g];  // each vertex once: one slot per vertex, written by one task
          return vertices[g];
        });
    ASSERT_TRUE(chunks);
    EXPECT_EQ(reported, c.reported);
  }
}

TEST(ConvertTransparentSoup, non_refractive_first_then_refractive) {
  std::vector<TransparentTriangle> soup(3);
  soup[1].refractive = true;
  for (std::size_t t = 0; t < soup.size(); ++t) soup[t].corners[0].position = {float(t), 0, 0};
  std::vector<CpuIndexedMesh> meshes(1);  // appended after what is there
  convert_transparent_soup(soup, meshes);
  ASSERT_EQ(meshes.size(), 3u);
  const CpuIndexedMesh& plain = meshes[1];
  const CpuIndexedMesh& refractive = meshes[2];
  EXPECT_EQ(plain.vertices.size(), 6u);
  EXPECT_EQ(*plain.triangle_indices, (TriangleIndexList{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(plain.vertices[3].position[0], 2.0f);
  EXPECT_EQ(plain.flags, (IndexedMeshFlags{.sorted_transparent = true, .double_sided = true}));
  EXPECT_EQ(refractive.flags, (IndexedMeshFlags{.sorted_transparent = true, .refractive = true,
                                                 .double_sided = true}));
  EXPECT_EQ(refractive.vertices[0].position[0], 1.0f);
  EXPECT_EQ(plain.source_mesh_index, no_source_mesh);
  EXPECT_EQ(plain.first_instance, 0u);
  EXPECT_EQ(plain.instance_count, 1u);
}

TEST(ProgressAdaptors, map_into_their_ranges) {
  std::vector<std::uint32_t> seen;
  const ProgressSink sink = [&](std::uint32_t v) { seen.push_back(v); };
  geometry_progress(sink, 999);
  geometry_progress(sink, 5000);
  upload_progress(sink, 999);
  upload_progress(sink, 0);
  remap_progress_350(sink, 999);
  remap_progress_350(sink, 2000);
  remap_progress_span(sink, 333, 333, 1000);
  remap_progress_span(sink, 0, 999, 3000);  // not clamped
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{699, 699, 849, 150, 349, 349, 499, 1498}));
  geometry_progress({}, 5);  // an absent target is a no-op
}

TEST(LookupU32ByName, stored_value_or_default) {
  U32NameMap map{.values = {}, .default_value = 7};
  EXPECT_EQ(lookup_u32_by_name(map, "a"), 7u);
  map.values["a"] = 3;
  EXPECT_EQ(lookup_u32_by_name(map, "a"), 3u);
  EXPECT_EQ(lookup_u32_by_name(map, "b"), 7u);
}

TEST(IndexedUpload, three_meshes_report_their_slices) {
  const auto scene = scene_of({quad_mesh(0), quad_mesh(1), quad_mesh(2)});
  MaterialTable table = new_material_table();
  std::vector<std::uint32_t> seen;
  auto meshes = upload(scene, table, [&](std::uint32_t v) { seen.push_back(v); });
  ASSERT_TRUE(meshes) << meshes.error();
  ASSERT_EQ(meshes->size(), 3u);
  for (std::uint32_t slice = 0; slice < 3; ++slice) {
    const std::uint32_t base = slice * 333;
    std::vector<std::uint32_t> inside;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(inside),
                 [&](std::uint32_t v) { return v >= base && v < base + 333; });
    EXPECT_FALSE(inside.empty()) << "slice " << slice;
    EXPECT_EQ(inside.front(), base);
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.back(), 999u);
  // Instances: transform 0 is the loose vertices', so mesh i draws transform i + 1.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*meshes)[i].first_instance, i + 1);
    EXPECT_EQ((*meshes)[i].source_mesh_index, i);
  }
}

TEST(IndexedUpload, instances_flags_and_welded_normals) {
  auto folded = quad_mesh();
  // Two triangles meeting at 90° along x = 1, the shared edge listed twice with −0 and +0.
  folded.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 0, -0.0, 1, 1, 0.0, 1, 0, 1};
  folded.indices = {0, 1, 2, 3, 5, 4};
  auto glass = quad_mesh(3);
  glass.material.transmissive = true;
  glass.double_sided = true;
  auto scene = scene_of({folded, glass});
  scene.instance_transforms = {std::nullopt, std::vector<MeshTransform>(3)};
  MaterialTable table = new_material_table();
  auto meshes = upload(scene, table);
  ASSERT_TRUE(meshes) << meshes.error();
  ASSERT_EQ(meshes->size(), 2u);
  EXPECT_EQ((*meshes)[1].first_instance, 2u);
  EXPECT_EQ((*meshes)[1].instance_count, 3u);
  EXPECT_EQ((*meshes)[1].flags, (IndexedMeshFlags{.sorted_transparent = true, .refractive = true,
                                                  .double_sided = true}));
  EXPECT_EQ((*meshes)[0].flags, IndexedMeshFlags{});
  // Vertices 1 and 3 share a position: both carry the sum of the two faces, (1, 0, 1)/√2 up to
  // the sign convention of the faces.
  const auto& v = (*meshes)[0].vertices;
  EXPECT_EQ(v[1].packed_normal, v[3].packed_normal);
  EXPECT_NE(v[0].packed_normal, v[1].packed_normal);
  EXPECT_EQ(v[0].packed_normal, pack_octahedral_normal({0, 0, 1}));
}

TEST(IndexedUpload, index_outside_its_mesh_is_an_error) {
  auto mesh = quad_mesh();
  mesh.positions.resize(800 * 3);
  mesh.indices = {0, 1, 812};
  const auto scene = scene_of({quad_mesh(), quad_mesh(), quad_mesh(), mesh});
  MaterialTable table = new_material_table();
  auto meshes = upload(scene, table);
  ASSERT_FALSE(meshes);
  EXPECT_EQ(meshes.error(), "Scene mesh 3: triangle index 812 is outside its 800 vertices");
}

TEST(SurfaceVertices, planar_projection_and_wrapping) {
  const PlanarFrame frame = PlanarFrame::of({{0, 0, 0}, {10, 5, 0}});
  EXPECT_EQ(frame.extent[2], 2.220446049250313e-16);
  const Vec2 corner = planar_uv({10, 5, 0}, {0, 0, 1}, frame);
  EXPECT_FLOAT_EQ(corner[0], 1.0f);
  EXPECT_FLOAT_EQ(corner[1], 1.0f);
  const Vec2 side = planar_uv({5, 2.5, 0}, {1, 0, 0}, frame);  // x dominant: (y, z)
  EXPECT_FLOAT_EQ(side[0], 0.5f);
  EXPECT_FLOAT_EQ(wrap_unit(1.25f), 0.25f);
  EXPECT_FLOAT_EQ(wrap_unit(-0.25f), 0.75f);
  EXPECT_FLOAT_EQ(wrap_unit(1.0f), 1.0f);
  EXPECT_EQ(normalized_or_zero({0, 0, 0}), (Vec3{0, 0, 0}));
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
