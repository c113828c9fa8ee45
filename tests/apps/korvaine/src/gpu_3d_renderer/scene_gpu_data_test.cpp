// The scene build: loose-triangle smoothing, lists, ground, lines, transforms, statistics and
// progress, and the corner-normal gathering of the grouped smoothing.
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "apps/korvaine/src/gpu_3d_renderer/indexed/surface_vertices.h"
#include "libs/base/release_pages.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using document::LooseTriangle3d;
using document::Scene3d;
using document::Vec3d;

// Used only to turn the hinge angles from degrees to radians.
constexpr double pi = 3.14159265358979323846;

// The material index and the smoothing flag stay at their defaults, so a scene made of these
// triangles needs at least one entry in its triangle_materials table.
LooseTriangle3d triangle(Vec3d a, Vec3d b, Vec3d c) {
  LooseTriangle3d t;
  t.corners = {a, b, c};
  return t;
}

// Two unit right triangles sharing the edge (0,0,0)-(1,0,0), their faces θ apart.
Scene3d hinge(double degrees, bool unlimited = false, double zero = 0.0) {
  // The first face's normal is +z and the second's is (1,0,0) x (0,cos r,sin r) = (0,-sin r,cos
  // r), so r is the angle between the normals as well as between the faces.
  const double r = degrees * pi / 180;
  Scene3d scene;
  // Only the first triangle's first corner takes `zero`. With -0.0 that corner equals the other
  // triangle's (0,0,0) in value but differs in its bits, which tells matching by value from
  // matching by bytes.
  scene.triangles = {triangle({zero, 0, 0}, {1, 0, 0}, {0, 1, 0}),
                     triangle({0, 0, 0}, {1, 0, 0}, {0, std::cos(r), std::sin(r)})};
  for (auto& t : scene.triangles) t.smooth_without_limit = unlimited;
  scene.triangle_materials = {document::SurfaceMaterial3d{}};
  // The box covers the second triangle's free corner for angles from 0 to 180 degrees, since its y
  // is cos r and its z is sin r.
  scene.bounds = {{0, -1, 0}, {1, 1, 1}};
  return scene;
}

// Triangle t's material, made an entry of the table that only t names.
document::SurfaceMaterial3d& own_material(Scene3d& scene, std::size_t t) {
  // The returned reference points into the table, so the next call, which may reallocate it, can
  // leave an earlier reference dangling. Finish with one material before asking for another.
  scene.triangle_materials.push_back(scene.material_of(scene.triangles[t]));
  // The new index is the size after the push, less one: with one entry before the call the
  // triangle gets material 1, and triangles still naming entry 0 are untouched.
  scene.triangles[t].material = static_cast<std::uint32_t>(scene.triangle_materials.size() - 1);
  return scene.triangle_materials.back();
}

// The result of one build together with the progress values in the order they were reported, so
// that tests can look for a value as well as for the last one.
struct Built {
  RendererScene scene;
  std::vector<std::uint32_t> progress;
};

// Builds with one fixed set of atlas inputs. A failure is recorded with EXPECT, because a function
// that returns a value cannot use ASSERT; the caller then gets a default scene, so tests about
// doubtful input check gpu_data before they read through it.
Built build(const Scene3d& scene) {
  Built out;
  SceneAtlasInputs atlas;
  // The ground corners expected below come from these numbers: x is 0.5 plus or minus 1.9, y is 0
  // plus or minus 1.9, and z is the ground height, not the center's 0.5.
  atlas.center = {0.5f, 0, 0.5f};
  atlas.radius = 1;
  atlas.ground_height = -0.01f;
  auto built = build_scene_gpu_data(scene, atlas, [&](std::uint32_t v) { out.progress.push_back(v); });
  EXPECT_TRUE(built) << built.error();
  if (built) out.scene = std::move(*built);
  return out;
}

// The index counts vertices, not triangles. For the plain hinge 0 to 2 are the first triangle, 3
// to 5 the second, and the ground starts at 6. There is no bounds check, so the size has to be
// known first.
const SurfaceInput& opaque(const Built& b, std::size_t i) { return (*b.scene.gpu_data->opaque_vertices)[i]; }

// Reads corner 0, which lies on the shared edge, and corner 2, which only the first triangle has.
// A 30 degree fold is averaged and a 90 degree one is kept sharp unless the triangles carry
// smooth_without_limit.
TEST(SceneGpuData, corner_smoothing) {
  const auto plus_z = pack_octahedral_normal({0, 0, 1});
  // The sum of the two face normals, (0,0,1) + (0,-sin r,cos r), brought to unit length. At 30
  // degrees that is (0,-0.5,1.866), or about (0,-0.259,0.966), tilted by half the angle. Both
  // triangles have the same area and the same right angle at corner 0, so weighting by either
  // would give the same result.
  const auto smoothed = [](double degrees) {
    const double r = degrees * pi / 180;
    return pack_octahedral_normal(normalized_or_zero({0, float(-std::sin(r)), float(1 + std::cos(r))}));
  };
  struct Case {
    const char* name;
    Scene3d scene;
    std::array<std::int16_t, 2> first_corner;
  };
  const Case cases[] = {
      {"90 degrees stays split", hinge(90), plus_z},
      {"30 degrees smooths", hinge(30), smoothed(30)},
      {"all flagged smooth at any angle", hinge(90, true), smoothed(90)},
      {"-0 and +0 share", hinge(30, false, -0.0), smoothed(30)},
      {"-0 and +0 share without limit", hinge(90, true, -0.0), smoothed(90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = build(c.scene);
    // Stops this test before opaque() would read through a missing result.
    ASSERT_TRUE(b.scene.gpu_data);
    EXPECT_EQ(opaque(b, 0).packed_normal, c.first_corner);
    // The corner away from the hinge keeps its own face normal.
    EXPECT_EQ(opaque(b, 2).packed_normal, plus_z);
  }
}

// The ground is six vertices appended to the opaque list behind the loose triangles, so it begins
// at 2 x 3 = 6 and the list ends at 12.
TEST(SceneGpuData, loose_triangles_only_has_ground_and_no_850) {
  const Built b = build(hinge(30));
  const SceneGpuData& data = *b.scene.gpu_data;
  // The value 850 is not reported when the scene has no meshes; the test with three meshes below
  // sees it exactly once.
  EXPECT_EQ(std::count(b.progress.begin(), b.progress.end(), 850u), 0);
  EXPECT_EQ(b.progress.back(), 950u);
  EXPECT_EQ(data.ground_first_vertex, 6u);
  EXPECT_EQ(data.ground_vertex_count, 6u);
  ASSERT_EQ(data.opaque_vertices->size(), 12u);
  const SurfaceInput& g = opaque(b, 6);
  EXPECT_EQ(g.color, (std::array<std::uint8_t, 4>{12, 14, 17, 255}));
  // The first ground corner is at x = 0.5 - 1.9 = -1.4 and y = -1.9; the third, checked next, is
  // the opposite one at (2.4, 1.9).
  EXPECT_EQ(g.position, (Vec3{0.5f - 1.9f, -1.9f, -0.01f}));
  EXPECT_EQ(opaque(b, 8).position, (Vec3{0.5f + 1.9f, 1.9f, -0.01f}));
  EXPECT_EQ(g.packed_normal, (std::array<std::int16_t, 2>{0, 0}));
  EXPECT_TRUE(b.scene.has_geometry);
  // The statistics count the scene's own 6 vertices and 2 triangles; the ground's 6 vertices are
  // left out.
  EXPECT_EQ(b.scene.statistics, (SceneStatistics{6, 2, 0, 0}));
}

// With nothing to draw there is no ground either, but the lists and the transform table still
// exist, and the table keeps one entry.
TEST(SceneGpuData, empty_scene_has_no_ground) {
  const Built b = build(Scene3d{});
  EXPECT_EQ(b.scene.gpu_data->ground_vertex_count, 0u);
  EXPECT_TRUE(b.scene.gpu_data->opaque_vertices->empty());
  EXPECT_FALSE(b.scene.has_geometry);
  EXPECT_EQ(b.scene.transforms->transforms.size(), 1u);  // the identity
}

TEST(SceneGpuData, nan_corner_builds) {
  Scene3d scene = hinge(30);
  // Corner 2 is off the shared edge, so its NaN spoils the first triangle's face normal while the
  // positions on the hinge still match.
  scene.triangles[0].corners[2] = {std::numeric_limits<double>::quiet_NaN(), 1, 0};
  const Built b = build(scene);
  ASSERT_TRUE(b.scene.gpu_data);
  // The ground still starts at 6, so the triangle with the NaN is kept and not dropped.
  EXPECT_EQ(b.scene.gpu_data->ground_first_vertex, 6u);
  // The second build takes the same corner through the smoothing without an angle limit.
  scene.triangles[1].smooth_without_limit = scene.triangles[0].smooth_without_limit = true;
  EXPECT_TRUE(build(scene).scene.gpu_data);
}

// Transmissive wins over coverage, and coverage counts only together with texture alpha. Texture
// alpha alone, or an opacity below 1, makes the triangle transparent; coverage alone leaves it
// opaque.
TEST(SceneGpuData, triangle_lists_in_order_of_tests) {
  struct Case {
    const char* name;
    bool transmissive, coverage, texture_alpha;
    float opacity;
    int list;  // 0 opaque, 1 coverage, 2 transparent, 3 transparent refractive
  };
  const Case cases[] = {
      {"coverage with texture alpha", false, true, true, 1, 1},
      {"the same, transmissive", true, true, true, 1, 3},
      {"texture alpha without coverage", false, false, true, 1, 2},
      {"coverage without texture alpha", false, true, false, 1, 0},
      {"half opaque", false, false, false, 0.5f, 2},
      {"opaque", false, false, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene3d scene = hinge(30);
    // With a single triangle its three vertices land in exactly one place, so the other sizes are
    // zero apart from the ground.
    scene.triangles.resize(1);
    auto& m = scene.triangle_materials[0];
    m.transmissive = c.transmissive;
    m.alpha_coverage = c.coverage;
    m.uses_texture_alpha = c.texture_alpha;
    m.opacity = c.opacity;
    const Built b = build(scene);
    const SceneGpuData& data = *b.scene.gpu_data;
    // The ground's 6 vertices are in the opaque list in each case, even when the triangle itself
    // went elsewhere: 3 + 6 = 9 for an opaque one, otherwise 6.
    EXPECT_EQ(data.opaque_vertices->size(), (c.list == 0 ? 3u : 0u) + 6u);
    EXPECT_EQ(data.coverage_vertices->size(), c.list == 1 ? 3u : 0u);
    // Opaque and coverage triangles make no batch here; only the two transparent kinds do. The
    // size is asserted because batches[0] is read next.
    ASSERT_EQ(data.batches.size(), c.list >= 2 ? 1u : 0u);
    if (c.list >= 2) {
      EXPECT_TRUE(data.batches[0].flags.sorted_transparent);
      EXPECT_EQ(data.batches[0].flags.refractive, c.list == 3);
      // transparent_batches holds positions in `batches`, not copies of them.
      EXPECT_EQ(data.transparent_batches, (std::vector<std::uint32_t>{0}));
    }
  }
}

TEST(SceneGpuData, default_material_triangle_is_drawn_from_a_batch) {
  Scene3d scene = hinge(30);
  // Only triangle 0 gets the default material. Triangle 1 keeps the first table entry and stays in
  // the opaque list.
  own_material(scene, 0) = document::surface_material_from_default({});
  const Built b = build(scene);
  const SceneGpuData& data = *b.scene.gpu_data;
  EXPECT_EQ(data.opaque_vertices->size(), 3u + 6u);
  ASSERT_EQ(data.batches.size(), 1u);
  EXPECT_EQ(data.batches[0].vertices.size(), 3u);
  EXPECT_FALSE(data.batches[0].flags.sorted_transparent);
  EXPECT_TRUE(data.transparent_batches.empty());
  ASSERT_EQ(data.editable_records.size(), 1u);
  // An entry of editable_records is an index into the material records, the same number the
  // batch's vertices carry.
  EXPECT_EQ(data.batches[0].vertices[0].material_index, data.editable_records[0]);
  // Vertex 0 of the opaque list is triangle 1's first corner here, because triangle 0 has moved to
  // the batch.
  EXPECT_NE(opaque(b, 0).material_index, data.editable_records[0]);
}

// Each axis is divided by its own extent of the bounds: the corner (10,5) gives 10/10 and 5/5, so
// (1,1), and not (1,0.5) as one common scale would.
TEST(SceneGpuData, planar_uvs_over_a_10_by_5_scene) {
  Scene3d scene;
  scene.triangles = {triangle({0, 0, 0}, {10, 0, 0}, {10, 5, 0})};
  scene.triangle_materials = {document::SurfaceMaterial3d{}};
  scene.bounds = {{0, 0, 0}, {10, 5, 0}};
  const Built b = build(scene);
  const std::array<Vec2, 3> expected{{{0, 0}, {1, 0}, {1, 1}}};
  for (int k = 0; k < 3; ++k) {
    // The coordinates are stored as 16-bit half floats. Both 0 and 1 are exact in that format, so
    // the bits can be compared without a tolerance.
    EXPECT_EQ(opaque(b, k).pbr_uv, (std::array<std::uint16_t, 2>{half_bits(expected[k][0]),
                                                                  half_bits(expected[k][1])}));
  }
}

TEST(SceneGpuData, meshes_lines_transforms_and_statistics) {
  Scene3d scene;
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 2};
  scene.meshes = {mesh, mesh, mesh};
  MeshTransform moved;
  // One element away from the identity is enough to tell this transform from the default one.
  moved.model[12] = 5;
  scene.mesh_transforms = {moved};  // mesh 2 falls back to identity
  // Mesh 0 has an entry without instances and uses its mesh transform, mesh 1 has two instances,
  // and mesh 2 lies past the end of both lists.
  scene.instance_transforms = {std::nullopt, std::vector<MeshTransform>{moved, moved}};
  scene.segments = {{{0, 0, 0}, {1, 2, 3}, 0x04030201u, 0}};
  scene.bounds = {{0, 0, 0}, {1, 2, 3}};
  const Built b = build(scene);
  EXPECT_EQ(std::count(b.progress.begin(), b.progress.end(), 850u), 1);
  const SceneGpuData& data = *b.scene.gpu_data;
  ASSERT_EQ(data.line_vertices->size(), 2u);
  EXPECT_EQ((*data.line_vertices)[1].position, (Vec3{1, 2, 3}));
  // The packed color is unpacked from its lowest byte up: 0x04030201 becomes 1, 2, 3, 4.
  EXPECT_EQ((*data.line_vertices)[1].color, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  const auto& t = b.scene.transforms->transforms;
  // The table is the identity, then one entry for mesh 0, two for mesh 1 and one for mesh 2: 1 + 1
  // + 2 + 1 = 5. So mesh 1 starts at 2 and mesh 2 at 4, which the instance ranges below must agree
  // with.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], MeshTransform{});
  EXPECT_EQ(t[1], moved);
  EXPECT_EQ(t[3], moved);
  EXPECT_EQ(t[4], MeshTransform{});
  EXPECT_EQ(data.mesh_instances[1].first, 2u);
  EXPECT_EQ(data.mesh_instances[1].count, 2u);
  EXPECT_EQ(data.batches[2].first_instance, 4u);
  EXPECT_EQ(data.ground_vertex_count, 6u);  // batches alone bring the ground
  // The 11 vertices are 3 x 3 of the meshes and 2 line ends, with 3 triangles, 1 segment and 3
  // meshes. The second instance of mesh 1 adds nothing, nor does the ground.
  EXPECT_EQ(b.scene.statistics, (SceneStatistics{11, 3, 1, 3}));
  // The transforms carry a generation of their own, so the two can be told apart although one
  // build made both.
  EXPECT_NE(b.scene.transforms->generation, data.generation);
}

// A strip of unit quads along x. As a soup every triangle has three vertices of its own with
// its normal (what the STL reader gives); shared, the quads share their corners, the mesh has
// texture coordinates, a second set and tangents but no normals (the build welds them), and a
// last triangle names the first vertices again, so no vertex may be let go before the end.
document::Mesh3d strip_mesh(std::uint32_t quads, bool soup) {
  document::Mesh3d mesh;
  mesh.name = soup ? "soup" : "shared";
  mesh.material.base_color = {200, 100, 50, 255};
  mesh.double_sided = !soup;
  // The height depends only on the column number, so neighbouring quads agree on their common
  // edge: quad q ends at z(q + 1), where quad q + 1 begins.
  const auto z = [](std::uint32_t q) { return 0.01 * (q % 13); };
  if (soup) {
    for (std::uint32_t q = 0; q < quads; ++q) {
      const double x = q;
      const std::array<Vec3d, 6> corners{{{x, 0, z(q)}, {x + 1, 0, z(q + 1)}, {x + 1, 1, z(q + 1)},
                                          {x, 0, z(q)}, {x + 1, 1, z(q + 1)}, {x, 1, z(q)}}};
      for (const Vec3d& c : corners) {
        // Must be taken before the insert: three numbers make a vertex, so the size divided by 3
        // is the index the new vertex is about to get.
        const auto v = static_cast<std::uint32_t>(mesh.positions.size() / 3);
        mesh.positions.insert(mesh.positions.end(), c.begin(), c.end());
        // The six corners of a quad share this normal, which varies with q but is neither of unit
        // length nor computed from the corners.
        mesh.normals.insert(mesh.normals.end(), {0.001 * (q % 7), -0.002 * (q % 5), 1});
        mesh.indices.push_back(v);
      }
    }
    return mesh;
  }
  // One more column than quads, two vertices each, so a strip of 3000 quads has 3001 x 2 = 6002
  // vertices.
  for (std::uint32_t q = 0; q <= quads; ++q) {
    for (const double y : {0.0, 1.0}) {
      mesh.positions.insert(mesh.positions.end(), {double(q), y, z(q)});
      mesh.texcoords.insert(mesh.texcoords.end(), {q / 8.0, y});
      mesh.texcoords_1.insert(mesh.texcoords_1.end(), {float(y), q / 16.0f});
      mesh.tangents.push_back(0x7f000081u + q);
    }
  }
  // As many values as the positions have, so three for each vertex.
  mesh.vertex_colors.assign(mesh.positions.size(), 0.5);
  for (std::uint32_t q = 0; q < quads; ++q) {
    // Column q holds vertices a (y = 0) and a + 1 (y = 1), and the next column a + 2 and a + 3.
    // For q = 1 the two triangles are 2, 4, 5 and 2, 5, 3.
    const std::uint32_t a = 2 * q;
    mesh.indices.insert(mesh.indices.end(), {a, a + 2, a + 3, a, a + 3, a + 1});
  }
  mesh.indices.insert(mesh.indices.end(), {2 * quads, 0, 1});
  return mesh;
}

bool same_bytes(std::span<const SurfaceInput> a, std::span<const SurfaceInput> b) {
  // The sizes are compared first, so memcmp does not read past the shorter list. Comparing bytes
  // is stricter than comparing values: -0 and +0 count as different.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// Whether the first whole 2 MiB page inside `list` is resident; none when it holds none.
std::optional<bool> first_page_resident(const double* list, std::size_t count) {
  constexpr std::uintptr_t page = base::released_page_bytes;
  // Rounds the address up to a page boundary, which works because the page size is a power of two.
  // With 2 MiB pages 0x2345678 becomes 0x2400000. mincore also needs an aligned address.
  const auto begin = (reinterpret_cast<std::uintptr_t>(list) + page - 1) & ~(page - 1);
  // The whole page has to lie inside the list, or memory of something else would be measured.
  if (begin + page > reinterpret_cast<std::uintptr_t>(list + count)) return std::nullopt;
  std::vector<unsigned char> pages(page / 4096);
  // Only the address is used and the list is not read, so a probe may come after the memory was
  // unmapped; mincore then fails and the probe gives no answer.
  if (::mincore(reinterpret_cast<void*>(begin), page, pages.data()) != 0) return std::nullopt;
  // mincore fills one byte for each 4096-byte page, 512 for 2 MiB, with residency in the lowest
  // bit. One absent page is enough for false.
  return std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

// Consuming the meshes gives the very data of the build that keeps them, statistics included,
// and leaves every mesh without geometry while its name, material and flags and the rest of the
// scene stay; the pages of a large mesh are given back while its chunks are built, not only at
// the end.
TEST(SceneGpuData, consuming_build_gives_the_same_data_and_empties_the_meshes) {
  Scene3d scene = hinge(30);
  // A large soup, a shared mesh whose normals have to be welded, and a one-quad soup, so both
  // layouts and very different sizes go through each build.
  scene.meshes = {strip_mesh(60000, true), strip_mesh(3000, false), strip_mesh(1, true)};
  scene.segments = {{{0, 0, 0}, {1, 2, 3}, 0x04030201u, 0}};
  scene.bounds = {{0, -1, 0}, {60001, 1, 1}};
  // 60000 quads x 6 corners x 3 doubles are 8,640,000 bytes, more than three pages of 2 MiB, so a
  // whole aligned page lies inside the list wherever it was allocated.
  ASSERT_GT(scene.meshes[0].positions.size() * sizeof(double), 3 * base::released_page_bytes);
  // The copy is needed before the consuming build empties `scene`; it feeds the other build and is
  // the reference for what must survive.
  const Scene3d original = scene;

  const auto watch = [](const Scene3d& watched, std::vector<bool>& resident) {
    // Pointer and length are taken before the build starts, because the consuming build empties
    // the vector while the callback still probes the old address.
    const double* list = watched.meshes[0].positions.data();
    const std::size_t count = watched.meshes[0].positions.size();
    return [&resident, list, count](std::uint32_t) {
      if (const auto r = first_page_resident(list, count)) resident.push_back(*r);
    };
  };
  std::vector<bool> kept_resident, consumed_resident;
  auto kept = build_scene_gpu_data(original, {}, watch(original, kept_resident));
  auto consumed = build_scene_gpu_data_consuming_meshes(scene, {}, watch(scene, consumed_resident));
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(consumed) << consumed.error();
  // Without at least one probe the next check would pass on an empty list.
  ASSERT_FALSE(kept_resident.empty());
  EXPECT_TRUE(std::all_of(kept_resident.begin(), kept_resident.end(), [](bool r) { return r; }));
  // One probe that finds the page gone is enough, and since probes run only from progress reports
  // it shows the release happened before the build returned.
  EXPECT_TRUE(std::find(consumed_resident.begin(), consumed_resident.end(), false) !=
              consumed_resident.end());

  EXPECT_EQ(consumed->statistics, kept->statistics);
  EXPECT_EQ(consumed->has_geometry, kept->has_geometry);
  const SceneGpuData& a = *consumed->gpu_data;
  const SceneGpuData& b = *kept->gpu_data;
  ASSERT_EQ(a.batches.size(), b.batches.size());
  ASSERT_GE(a.batches.size(), 3u);  // one chunk a mesh at least
  for (std::size_t k = 0; k < a.batches.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(same_bytes(a.batches[k].vertices, b.batches[k].vertices));
    EXPECT_EQ(a.batches[k].source_vertex_ids, b.batches[k].source_vertex_ids);
    EXPECT_EQ(a.batches[k].source_vertex_run, b.batches[k].source_vertex_run);
    EXPECT_EQ(*a.batches[k].triangle_indices, *b.batches[k].triangle_indices);
    EXPECT_EQ(a.batches[k].flags, b.batches[k].flags);
    EXPECT_EQ(a.batches[k].first_instance, b.batches[k].first_instance);
    EXPECT_EQ(a.batches[k].source_mesh_index, b.batches[k].source_mesh_index);
  }
  EXPECT_TRUE(same_bytes(*a.opaque_vertices, *b.opaque_vertices));
  EXPECT_EQ(a.line_vertices->size(), b.line_vertices->size());
  ASSERT_EQ(a.materials->size(), b.materials->size());
  EXPECT_EQ(std::memcmp(a.materials->data(), b.materials->data(), a.materials->size() * sizeof(MaterialRecord)), 0);
  EXPECT_EQ(consumed->transforms->transforms, kept->transforms->transforms);

  // The emptied meshes stay in the list, so mesh indices keep their meaning.
  ASSERT_EQ(scene.meshes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const document::Mesh3d& m = scene.meshes[i];
    EXPECT_TRUE(m.positions.empty() && m.normals.empty() && m.indices.empty() &&
                m.texcoords.empty() && m.texcoords_1.empty() && m.tangents.empty() &&
                m.vertex_colors.empty());
    EXPECT_EQ(m.name, original.meshes[i].name);
    EXPECT_EQ(m.material, original.meshes[i].material);
    EXPECT_EQ(m.double_sided, original.meshes[i].double_sided);
  }
  EXPECT_EQ(scene.triangles.size(), original.triangles.size());
  EXPECT_EQ(scene.segments.size(), 1u);
  EXPECT_EQ(scene.bounds, original.bounds);
}

// The results have unit length, so (0,0,2) becomes (0,0,1). Vertex 0's corner with number 2 gets
// the same normal as the one with number 0, and the all-zero record gives a zero vector, not NaN.
TEST(GatherCornerNormals, groups_fallbacks_and_errors) {
  const std::vector<NormalVertexRecord> records{
      {{0, 0, 2}, {{0, 1, 0, 0, 3, 0}}},
      {{0, 0, 0}, {}},
  };
  const std::vector<CornerRef> corners{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}};
  std::vector<Vec3> out;
  std::vector<std::uint32_t> seen;
  auto gathered = gather_corner_normals(corners, records, out, [&](std::uint32_t v) { seen.push_back(v); }, 5);
  ASSERT_TRUE(gathered) << gathered.error();
  const std::vector<Vec3> expected{{0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(out, expected);
  // Five corners give a single report, 150 + 385 = 535 in integer arithmetic.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{150 + 700 * 550 / 1000}));
  // The second corner names vertex 9 of only 2 records; the message counts corners from 0 and
  // gives both numbers.
  const std::vector<CornerRef> bad{{0, 0}, {9, 0}};
  auto failed = gather_corner_normals(bad, records, out, {}, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Corner 1: vertex 9 is outside the 2 position records");
}

TEST(BuildMaterialAtlases, records_read_the_atlas_entries) {
  Scene3d scene = hinge(30);
  document::SceneTexture texture;
  texture.name = "wood.png";
  texture.width = texture.height = 4;
  // 4 x 4 texels of four bytes each, 64 bytes, all with the value 200.
  texture.pixels = std::make_shared<const std::vector<std::uint8_t>>(4 * 4 * 4, 200);
  scene.textures = {texture};
  // The triangle gets its own table entry first; setting the texture on the shared entry would
  // texture the second triangle too.
  own_material(scene, 0).diffuse_texture = "wood.png";
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 2};
  mesh.material.diffuse_texture = "wood.png";
  scene.meshes = {mesh};
  std::vector<std::uint32_t> seen;
  auto built = build_material_atlases(scene, [&](std::uint32_t v) { seen.push_back(v); });
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(built->atlases);
  EXPECT_TRUE(built->has_textures);
  EXPECT_EQ(seen.front(), 100u);
  EXPECT_EQ(seen.back(), 950u);
  const DiffuseEntry* entry = find_base_entry(*built->atlases, "wood.png", std::nullopt);
  ASSERT_NE(entry, nullptr);
  const SceneGpuData& data = *built->gpu_data;
  // The GPU data and the result share one atlas set, so entries found in one describe the records
  // of the other.
  EXPECT_EQ(data.atlases, built->atlases);
  EXPECT_EQ(built->center, built->atlases->center);
  // One index comes from a loose triangle and one from the mesh's batch; both must lead to a
  // record with the rectangle and selector of the same atlas entry.
  for (const std::uint32_t index : {opaque(Built{*built, {}}, 0).material_index,
                                    data.batches[0].vertices[0].material_index}) {
    const MaterialRecord& record = (*data.materials)[index];
    EXPECT_EQ(record.base_rect, (Vec4{entry->rect[0], entry->rect[1], entry->rect[2], entry->rect[3]}));
    EXPECT_EQ(record.base_selector[0], entry->selector);
  }
  // The untextured second triangle reads no entry.
  EXPECT_EQ((*data.materials)[opaque(Built{*built, {}}, 3).material_index].base_selector[0], 0u);
}

TEST(SceneGpuData, bad_mesh_index_is_an_error) {
  Scene3d scene;
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Three vertices allow the indices 0 to 2, so 3 is the first one out of range.
  mesh.indices = {0, 1, 3};
  scene.meshes = {mesh};
  auto built = build_scene_gpu_data(scene, {}, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Scene mesh 0: triangle index 3 is outside its 3 vertices");
}

TEST(SceneGpuData, triangle_material_outside_the_table_is_an_error) {
  Scene3d scene = hinge(30);
  // The hinge's table has one entry, so 1 is the first invalid index. The error names the triangle
  // as well as the material.
  scene.triangles[1].material = 1;
  auto built = build_scene_gpu_data(scene, {}, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Loose triangle 1: material 1 is outside the 1 triangle materials");
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
