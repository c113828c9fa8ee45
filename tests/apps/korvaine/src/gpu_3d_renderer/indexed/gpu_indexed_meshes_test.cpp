// Indexed meshes on lavapipe with validation on: buffers, the re-split under a small buffer
// limit, updates in place, lazy edges, transparent sorting, debug labels and the draws.
#include "apps/korvaine/src/gpu_3d_renderer/indexed/gpu_indexed_meshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"

namespace korvaine::gpu_3d_renderer {
namespace {


// Builds small CPU meshes with known numbers, turns them into GPU buffers and reads the buffers or
// pixels back to compare them with values worked out by hand. Tests that need a device share this
// fixture's gpu_ and keep their GPU objects in an inner block, because expect_clean must run after
// those objects are gone. soup and clip_quad supply the input, and read_buffer and same_vertices
// do the comparing. The sort-key and draw-planning tests touch no device and use plain TEST.
class GpuIndexedMeshes : public testing::LavapipeTest {
 protected:
  // Drops the device early (after the test dropped its objects) to check for leaks.
  void expect_clean() {
    // Finishing gives up the device, so a test calls this last. A buffer or texture still alive
    // here would be reported as a leak, and so fail the test.
    const auto messages = gpu_.finish();
    EXPECT_TRUE(messages.empty()) << gpu::testing::joined(messages);
  }
  template <class T>
  std::vector<T> read_buffer(const gpu::Buffer& buffer) {
    return testing::read_buffer<T>(gpu_.device(), buffer);
  }
};

// Compares bytes, not values, so −0 and +0 count as different. The size check comes first because
// memcmp reads a.size() elements from both lists.
bool same_vertices(std::span<const SurfaceInput> a, std::span<const SurfaceInput> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(SurfaceInput)) == 0;
}

// n unshared triangles; vertex i at (i, i % 7, 0) so every vertex differs.
std::vector<std::uint32_t> as_vector(const TriangleIndexList& list) { return {list.begin(), list.end()}; }

// Each corner gets its own vertex, so index, source id and material index are all the same number.
// soup(2) has 6 vertices and the indices 0 to 5, and triangle t has its centroid at x = 3t + 1,
// which the sorting test relies on.
CpuIndexedMesh soup(std::size_t triangles, IndexedMeshFlags flags = {}) {
  CpuIndexedMesh mesh;
  auto indices = std::make_shared<TriangleIndexList>();
  for (std::uint32_t i = 0; i < 3 * triangles; ++i) {
    SurfaceInput v;
    v.position = {float(i), float(i % 7), 0};
    v.material_index = i;
    mesh.vertices.push_back(v);
    mesh.source_vertex_ids.push_back(i);
    indices->push_back(i);
  }
  // A copy of the mesh copies this pointer, so copies share one index list while each has its own
  // vertices.
  mesh.triangle_indices = indices;
  mesh.flags = flags;
  return mesh;
}

TEST_F(GpuIndexedMeshes, buffers_hold_the_cpu_lists_and_labels_follow_markers) {
  {
    std::vector<CpuIndexedMesh> cpu{soup(2), soup(1), CpuIndexedMesh{}};
    cpu[1].instance_count = 4;
    // The option is given explicitly here, so this part does not depend on the process-wide marker
    // switch.
    auto meshes = create_gpu_indexed_meshes(gpu_.device(), cpu, {.markers = true});
    ASSERT_TRUE(meshes) << meshes.error();
    ASSERT_EQ(meshes->size(), 3u);
    // Stops before the third mesh, which is empty and has no buffer to read back.
    for (std::size_t m = 0; m < 2; ++m) {
      const GpuIndexedMesh& g = (*meshes)[m];
      EXPECT_TRUE(same_vertices(read_buffer<SurfaceInput>(g.vertex_buffer), cpu[m].vertices));
      EXPECT_EQ(read_buffer<std::uint32_t>(g.index_buffer), as_vector(*cpu[m].triangle_indices));
      EXPECT_EQ(g.vertex_buffer.label(), "korvaine indexed vertices");
      EXPECT_EQ(g.index_buffer.label(), "korvaine triangle indices");
    }
    // The label holds the mesh's place in the list, its triangle count and its instance count:
    // soup(1) at place 1, with the 4 instances set above.
    EXPECT_EQ((*meshes)[1].label, "mesh chunk 1: 1 triangles, 4 instances");
    EXPECT_FALSE((*meshes)[2].vertex_buffer);  // an empty mesh has no buffers
    auto plain = create_gpu_indexed_meshes(gpu_.device(), cpu, {.markers = false});
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*plain)[0].label.empty());
    // Without an option the process-wide switch decides.
    for (const bool on : {true, false}) {
      gpu::set_markers_enabled(on);
      auto meshes_now = create_gpu_indexed_meshes(gpu_.device(), cpu);
      ASSERT_TRUE(meshes_now);
      // The label must be empty exactly when the switch is off. The last round leaves the switch
      // off for the rest of the process.
      EXPECT_EQ((*meshes_now)[0].label.empty(), !on);
    }
  }
  expect_clean();
}

TEST_F(GpuIndexedMeshes, resplits_over_an_injected_1_mb_limit) {
  {
    constexpr std::uint64_t limit = 1 << 20;
    // 7,000 triangles, 21,000 vertices: 1,176,000 bytes of vertices, over the limit.
    const CpuIndexedMesh big = soup(7000, {.refractive = true});
    const std::vector<CpuIndexedMesh> cpu{big};
    auto meshes = create_gpu_indexed_meshes(gpu_.device(), cpu, {.max_buffer_size = limit});
    ASSERT_TRUE(meshes) << meshes.error();
    // 1,176,000 bytes for 21,000 vertices is 56 bytes each, so 1,048,576 bytes hold at most 18,724
    // vertices. One buffer is too few and two are enough.
    ASSERT_EQ(meshes->size(), 2u);
    std::uint64_t triangles = 0;
    std::vector<SurfaceInput> joined_vertices;
    for (const GpuIndexedMesh& g : *meshes) {
      EXPECT_LE(g.vertex_buffer.size_bytes(), limit);
      // The factor is 8 rather than the 4 bytes of an index because edges need more room: a
      // triangle with three unshared edges needs 6 edge indices, 24 bytes for its 3 triangle
      // indices. Pieces must leave room for that list too.
      EXPECT_LE(std::uint64_t(g.index_count) * 8, limit);
      EXPECT_TRUE(g.flags.refractive);
      triangles += g.index_count / 3;
      const auto vertices = read_buffer<SurfaceInput>(g.vertex_buffer);
      // Pieces are joined in list order, so the comparison below also fails if the split reorders
      // triangles or drops some.
      joined_vertices.insert(joined_vertices.end(), vertices.begin(), vertices.end());
    }
    EXPECT_EQ(triangles, 7000u);
    EXPECT_TRUE(same_vertices(joined_vertices, big.vertices));  // unshared: no vertex repeats
    // Three vertices of 56 bytes take 168 bytes, so no split can meet a limit of 100 and the call
    // has to return an error.
    auto tiny = create_gpu_indexed_meshes(gpu_.device(), cpu, {.max_buffer_size = 100});
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error(), "The GPU buffer limit of 100 bytes cannot hold one triangle of 3 vertices");
  }
  expect_clean();
}

// With an owner of the lists, a vertex list of 64 KiB and more (page-aligned) is the buffer
// itself on the CPU device; smaller lists and re-split pieces are copies. Such a buffer is never
// written: the update refuses it and the caller makes new buffers.
TEST_F(GpuIndexedMeshes, large_lists_are_drawn_in_place_while_their_owner_lives) {
  {
    // 400 triangles give 1,200 vertices, 67,200 bytes and just over 64 KiB; the second mesh has 6
    // vertices, 336 bytes, and is copied.
    auto cpu = std::make_shared<std::vector<CpuIndexedMesh>>(
        std::vector<CpuIndexedMesh>{soup(400), soup(2)});
    const std::shared_ptr<const void> owner = cpu;
    // Page alignment is a precondition of drawing in place. Checking it first separates an
    // allocation that is not aligned from a fault in the buffer code.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>((*cpu)[0].vertices.data()) % 4096, 0u);
    auto meshes = create_gpu_indexed_meshes(gpu_.device(), *cpu, {.lists_owner = owner});
    ASSERT_TRUE(meshes) << meshes.error();
    ASSERT_EQ(meshes->size(), 2u);
    EXPECT_TRUE((*meshes)[0].vertices_over_host);
    EXPECT_FALSE((*meshes)[1].vertices_over_host);
    EXPECT_EQ(owner.use_count(), 3);  // this test's two and the in-place buffer's
    for (std::size_t m = 0; m < 2; ++m) {
      EXPECT_TRUE(same_vertices(read_buffer<SurfaceInput>((*meshes)[m].vertex_buffer), (*cpu)[m].vertices));
    }
    // The in-place buffer is the list's memory, from its first vertex: a change to the list
    // (no work in flight) shows in the buffer, and not in the copy of the small list.
    for (const std::size_t m : {0, 1}) {
      // The first and last vertices are both changed, so a buffer that starts at an offset or ends
      // short of the list would be noticed.
      const std::size_t last = (*cpu)[m].vertices.size() - 1;
      for (const std::size_t k : {std::size_t{0}, last}) (*cpu)[m].vertices[k].position[2] = 5;
      const auto read = read_buffer<SurfaceInput>((*meshes)[m].vertex_buffer);
      ASSERT_EQ(read.size(), last + 1);
      for (const std::size_t k : {std::size_t{0}, last}) {
        // Mesh 0 shows the 5 written through the list; mesh 1 still shows the 0 it was copied
        // with.
        EXPECT_EQ(read[k].position[2], m == 0 ? 5.0f : 0.0f) << m << " " << k;
        (*cpu)[m].vertices[k].position[2] = 0;
      }
    }
    // The copy has vertices of its own, so changing them leaves the owner's list alone. The layout
    // stays equal, which leaves the in-place buffer as the reason for the refusal.
    std::vector<CpuIndexedMesh> moved = *cpu;
    for (SurfaceInput& v : moved[0].vertices) v.position[2] = 3;
    EXPECT_FALSE(update_gpu_indexed_meshes(gpu_.queue(), *meshes, moved));
    // Nothing was written into the owner's list (the buffer's memory).
    EXPECT_TRUE(same_vertices(read_buffer<SurfaceInput>((*meshes)[0].vertex_buffer), soup(400).vertices));
    // Buffer and list are the same memory here, so both are checked against a freshly made soup
    // and not against each other.
    EXPECT_TRUE(same_vertices((*cpu)[0].vertices, soup(400).vertices));

    // The pieces of a re-split are copies; without an owner every buffer is.
    auto pieces = create_gpu_indexed_meshes(gpu_.device(), *cpu,
                                            {.max_buffer_size = 32 << 10, .lists_owner = owner});
    // 32 KiB hold 585 vertices of 56 bytes, so the 1,200 of mesh 0 must be split, although an
    // owner was given.
    ASSERT_TRUE(pieces) << pieces.error();
    auto plain = create_gpu_indexed_meshes(gpu_.device(), *cpu);
    ASSERT_TRUE(plain) << plain.error();
    for (const auto* list : {&*pieces, &*plain}) {
      for (const GpuIndexedMesh& g : *list) EXPECT_FALSE(g.vertices_over_host);
    }
    // Still the test's two references and the one of the first in-place buffer: the copies took no
    // share in the owner.
    EXPECT_EQ(owner.use_count(), 3);
    // Drops the in-place buffer, and with it its share in the owner, while the lists are still
    // alive.
    meshes->clear();
  }
  expect_clean();
}

// An index list of 64 KiB and more is the index buffer itself as well, except for a sorted mesh,
// whose indices the frames rewrite; the buffers hold what the lists hold.
TEST_F(GpuIndexedMeshes, large_index_lists_are_drawn_in_place_unless_sorted) {
  {
    auto cpu = std::make_shared<std::vector<CpuIndexedMesh>>(std::vector<CpuIndexedMesh>{
        soup(6000), soup(6000, {.sorted_transparent = true}), soup(2)});
    const std::shared_ptr<const void> owner = cpu;
    // 6,000 triangles have 18,000 indices of 4 bytes, 72,000 bytes, so size alone would let both
    // large meshes use their lists in place.
    ASSERT_GE((*cpu)[0].index_count() * 4u, 65536u);
    auto meshes = create_gpu_indexed_meshes(gpu_.device(), *cpu, {.lists_owner = owner});
    ASSERT_TRUE(meshes) << meshes.error();
    ASSERT_EQ(meshes->size(), 3u);
    // Mesh 1 is as large as mesh 0 and differs only in being sorted: writing its triangle order in
    // place would change the caller's list. Mesh 2 has just 24 bytes of indices.
    const bool expected[] = {true, false, false};
    for (std::size_t m = 0; m < 3; ++m) {
      SCOPED_TRACE(m);
      EXPECT_EQ((*meshes)[m].indices_over_host, expected[m]);
      EXPECT_EQ(read_buffer<std::uint32_t>((*meshes)[m].index_buffer), as_vector(*(*cpu)[m].triangle_indices));
    }
    auto plain = create_gpu_indexed_meshes(gpu_.device(), *cpu);
    ASSERT_TRUE(plain) << plain.error();
    for (const GpuIndexedMesh& g : *plain) EXPECT_FALSE(g.indices_over_host);
    meshes->clear();
  }
  expect_clean();
}

TEST_F(GpuIndexedMeshes, update_in_place_only_for_an_equal_layout) {
  {
    // The mesh is sorted so that it carries centroids, which the update must refresh along with
    // the vertices.
    std::vector<CpuIndexedMesh> cpu{soup(2, {.sorted_transparent = true})};
    auto meshes = create_gpu_indexed_meshes(gpu_.device(), cpu);
    ASSERT_TRUE(meshes) << meshes.error();
    std::vector<CpuIndexedMesh> moved = cpu;
    for (SurfaceInput& v : moved[0].vertices) v.position[2] = 3;
    // A new list with equal contents: the update has to accept it although the pointer differs.
    moved[0].triangle_indices = std::make_shared<const TriangleIndexList>(*cpu[0].triangle_indices);
    ASSERT_TRUE(update_gpu_indexed_meshes(gpu_.queue(), *meshes, moved));
    EXPECT_TRUE(same_vertices(read_buffer<SurfaceInput>((*meshes)[0].vertex_buffer), moved[0].vertices));
    // Triangle 1 has vertices 3, 4 and 5, whose x and y are both 3, 4 and 5, so the mean is 4 in
    // each. The z of 3 comes from the moved vertices; the centroid made at creation had 0.
    EXPECT_EQ((*meshes)[0].centroids[1], (Vec3{4, (3 + 4 + 5) / 3.0f, 3}));

    std::vector<CpuIndexedMesh> flagged = moved;
    flagged[0].flags.double_sided = true;
    // Another z than the buffer holds, so a write made before the refusal would show in the
    // comparison below.
    for (SurfaceInput& v : flagged[0].vertices) v.position[2] = 9;
    EXPECT_FALSE(update_gpu_indexed_meshes(gpu_.queue(), *meshes, flagged));
    EXPECT_TRUE(same_vertices(read_buffer<SurfaceInput>((*meshes)[0].vertex_buffer), moved[0].vertices));
    // No meshes against one: a different mesh count is a different layout too.
    EXPECT_FALSE(update_gpu_indexed_meshes(gpu_.queue(), *meshes, {}));
  }
  expect_clean();
}

TEST_F(GpuIndexedMeshes, lazy_edges_of_two_triangles_sharing_one) {
  {
    // soup(1) has three vertices; the resize adds a fourth so that two triangles can share the
    // edge 1–2.
    CpuIndexedMesh quad = soup(1);
    quad.vertices.resize(4);
    quad.triangle_indices = std::make_shared<const TriangleIndexList>(
        TriangleIndexList{0, 1, 2, 2, 1, 3, 3, 3, 1});  // the last is degenerate
    const std::vector<CpuIndexedMesh> cpu{quad, CpuIndexedMesh{}};
    auto meshes = create_gpu_indexed_meshes(gpu_.device(), cpu);
    ASSERT_TRUE(meshes) << meshes.error();
    ASSERT_TRUE(build_lazy_edge_indices(gpu_.device(), *meshes));
    const GpuIndexedMesh& g = (*meshes)[0];
    // Triangles 0 1 2 and 2 1 3 have six sides, and 1–2 is shared, which leaves five edges of two
    // indices. The degenerate 3 3 1 adds nothing: 3–3 is a point and 1–3 is already there.
    EXPECT_EQ(g.edge_index_count, 10u);
    // Each edge has its smaller index first and the edges are in ascending order, so the result
    // does not depend on the winding of the triangles.
    EXPECT_EQ(read_buffer<std::uint32_t>(g.edge_buffer),
              (std::vector<std::uint32_t>{0, 1, 0, 2, 1, 2, 1, 3, 2, 3}));
    EXPECT_EQ(g.edge_buffer.label(), "korvaine lazy edge indices");
    EXPECT_FALSE((*meshes)[1].edge_buffer);
  }
  expect_clean();
}

TEST(SortEntries, total_order_descending) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::size_t count : {std::size_t(6), std::size_t(300)}) {  // insertion and radix paths
    SCOPED_TRACE(count);
    std::vector<SortEntry> entries;
    // In descending order these must come out as nan, 1.5, 0, −0, −2, −nan; the sign of a NaN
    // decides which end it goes to.
    const float specials[] = {-0.0f, 0.0f, nan, -nan, 1.5f, -2.0f};
    for (std::size_t i = 0; i < count; ++i) {
      // The other keys are multiples of 0.25 from −12.5 to 12.5; i = 6 gives 222 % 101 = 20 and so
      // −7.5. At 300 entries 294 keys share 101 values, so equal keys occur. The cast to int comes
      // before the subtraction because an unsigned 20 − 50 would wrap.
      const float key = i < 6 ? specials[i] : float(int(i * 37 % 101) - 50) * 0.25f;
      entries.push_back({key, {std::uint32_t(i), 0, 0}});
    }
    std::vector<SortEntry> scratch;
    sort_entries_descending(entries, scratch);
    ASSERT_EQ(entries.size(), count);
    for (std::size_t i = 1; i < count; ++i) {
      // Compares key bits because each float comparison with a NaN is false, and because −0 and +0
      // are equal as floats.
      EXPECT_GE(sortable_key_bits(entries[i - 1].key), sortable_key_bits(entries[i].key)) << i;
    }
    EXPECT_TRUE(std::isnan(entries.front().key) && !std::signbit(entries.front().key));
    EXPECT_TRUE(std::isnan(entries.back().key) && std::signbit(entries.back().key));
  }
  EXPECT_LT(sortable_key_bits(-0.0f), sortable_key_bits(0.0f));
  // The raw bits of −1.0 are larger than those of −0.5, so negative keys have to be reversed to
  // sort by value.
  EXPECT_LT(sortable_key_bits(-1.0f), sortable_key_bits(-0.5f));
}

TEST_F(GpuIndexedMeshes, sorts_transparent_triangles_and_meshes_back_to_front) {
  {
    const IndexedMeshFlags sorted{.sorted_transparent = true};
    // Mesh 0: triangles along x at 0, 1, 2, ... (centroid x = 3t + 1); mesh 1 shifted by its
    // transform to x ≥ 100; mesh 2 opaque; mesh 3 sorted without triangles.
    std::vector<CpuIndexedMesh> cpu{soup(3, sorted), soup(2, sorted), soup(2), CpuIndexedMesh{}};
    // Mesh 1 draws with transform 1, whose model[12], the x translation, is set to 100 below.
    cpu[1].first_instance = 1;
    cpu[3].flags = sorted;
    cpu[3].triangle_indices = std::make_shared<const TriangleIndexList>();
    std::vector<MeshTransform> transforms(2);
    transforms[1].model[12] = 100;
    auto meshes = create_gpu_indexed_meshes(gpu_.device(), cpu);
    ASSERT_TRUE(meshes) << meshes.error();
    std::vector<std::uint32_t> order;
    // The vector is a view direction, so a larger x is farther away. Mesh 1, near 100, comes
    // first. Opaque mesh 2 is left out, and mesh 3, which has no triangles, comes last.
    sort_transparent_meshes(gpu_.queue(), *meshes, transforms, {1, 0, 0}, order);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 0, 3}));
    // Centroids lie at x = 1, 4 and 7, so the whole triangles are written in reverse while the
    // corners inside each keep their order.
    EXPECT_EQ(read_buffer<std::uint32_t>((*meshes)[0].index_buffer),
              (std::vector<std::uint32_t>{6, 7, 8, 3, 4, 5, 0, 1, 2}));
    sort_transparent_meshes(gpu_.queue(), *meshes, transforms, {-1, 0, 0}, order);
    // Looking the other way swaps the two meshes that have triangles; the empty one stays last.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 3}));
    // The sort rewrites the GPU buffer and not the CPU list, so the list still gives the original
    // order to compare with.
    EXPECT_EQ(read_buffer<std::uint32_t>((*meshes)[0].index_buffer), as_vector(*cpu[0].triangle_indices));
  }
  expect_clean();
}

TEST(PlanIndexedDraws, kinds_sidedness_and_hidden_instances) {
  std::vector<GpuIndexedMesh> meshes(5);
  // Planning needs counts, flags and transforms but no buffers, so these meshes are made without a
  // device.
  for (auto& m : meshes) m.index_count = 3;
  meshes[0].first_instance = 1, meshes[0].instance_count = 2;  // both hidden
  meshes[1].first_instance = 3, meshes[1].instance_count = 3;  // one visible among hidden
  meshes[2].first_instance = 1, meshes[2].flags.alpha_coverage = true;
  meshes[3].first_instance = 6, meshes[3].flags.double_sided = true;  // outside: drawn
  meshes[4].flags.sorted_transparent = true;
  MeshTransform hidden;
  hidden.model.fill(0);
  hidden.model[15] = 1;  // only the first 12 floats count
  // Slots 0 and 4 are visible; 1, 2, 3 and 5 are hidden. Mesh 1 covers slots 3 to 5 and is kept
  // for slot 4, while mesh 3 names slot 6, past the end of the list.
  std::vector<MeshTransform> transforms{MeshTransform{}, hidden, hidden, hidden, MeshTransform{}, hidden};
  const auto meshes_of = [](const std::vector<IndexedDraw>& draws) {
    std::vector<std::uint32_t> out;
    for (const auto& d : draws) out.push_back(d.mesh);
    return out;
  };
  using K = IndexedDrawKind;
  using S = SidednessFilter;
  // Mesh 0 is dropped because its instances are hidden, mesh 2 because it is alpha coverage and
  // mesh 4 because it is sorted.
  EXPECT_EQ(meshes_of(plan_indexed_draws(meshes, K::opaque, transforms, S::all)),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(meshes_of(plan_indexed_draws(meshes, K::opaque, transforms, S::single_sided)),
            (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(meshes_of(plan_indexed_draws(meshes, K::opaque, transforms, S::double_sided)),
            (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(plan_indexed_draws(meshes, K::alpha_coverage, transforms, S::all).empty());  // hidden
  const auto one_visible = plan_indexed_draws(meshes, K::opaque, transforms, S::all);
  // The range is not narrowed to the visible slot 4: it still starts at 3.
  EXPECT_EQ(one_visible[0].first_instance, 3u);
  EXPECT_EQ(one_visible[0].instance_count, 3u);  // all of its instances
  EXPECT_TRUE(plan_indexed_draws(meshes, K::edges, transforms, S::all).empty());  // no edges yet
  // The given order is kept. Mesh 0 is skipped as hidden and 9 because there are only five meshes;
  // mesh 3 is drawn although it lacks the sorted flag, as the flag is not checked here.
  const std::vector<std::uint32_t> order{4, 0, 9, 3};
  EXPECT_EQ(meshes_of(plan_sorted_draws(meshes, order, transforms)),
            (std::vector<std::uint32_t>{4, 3}));
}

// The shader uses no transform, so a hidden mesh that was drawn anyway would show up at full size.
// That makes the pixel checks below a test of the skipping on the CPU.
constexpr const char* position_vertex = R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 v_color;
void main() {
  v_color = color;
  gl_Position = vec4(position, 1.0);
}
)";
constexpr const char* color_fragment = R"(#version 450
layout(location = 0) in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() { out_color = v_color; }
)";

// A quad over x in [x0, x0 + 1] of clip space, in one colour.
CpuIndexedMesh clip_quad(float x0, std::array<std::uint8_t, 4> color) {
  CpuIndexedMesh mesh;
  // The corners go round the quad, so triangles 0 1 2 and 0 2 3 cover it without overlap. It spans
  // the full height, which keeps the result independent of the direction of y.
  for (const auto& [x, y] : {std::pair{x0, -1.0f}, {x0 + 1, -1.0f}, {x0 + 1, 1.0f}, {x0, 1.0f}}) {
    SurfaceInput v;
    v.position = {x, y, 0.5f};
    v.color = color;
    mesh.vertices.push_back(v);
  }
  mesh.source_vertex_ids = {0, 1, 2, 3};
  mesh.triangle_indices = std::make_shared<const TriangleIndexList>(TriangleIndexList{0, 1, 2, 0, 2, 3});
  return mesh;
}

TEST_F(GpuIndexedMeshes, draws_visible_meshes_and_skips_hidden_ones) {
  const gpu::Device& device = gpu_.device();
  {
    auto vs = device.create_shader_module(
        {.label = "korvaine test shader", .stage = gpu::ShaderStageKind::vertex, .source = position_vertex});
    auto fs = device.create_shader_module(
        {.label = "korvaine test shader", .stage = gpu::ShaderStageKind::fragment, .source = color_fragment});
    ASSERT_TRUE(vs && fs);
    auto layout = device.create_pipeline_layout({.label = "korvaine test layout"});
    ASSERT_TRUE(layout) << layout.error();
    // The stride is a whole SurfaceInput, with position read at byte 0 and colour at byte 20; the
    // other fields are stepped over. The offsets must follow the struct's layout.
    auto pipeline = device.create_render_pipeline(
        {.label = "korvaine test indexed meshes",
         .layout = &*layout,
         .vertex = &*vs,
         .buffers = {{.array_stride = sizeof(SurfaceInput),
                      .attributes = {{gpu::VertexFormat::float32x3, 0, 0},
                                     {gpu::VertexFormat::unorm8x4, 20, 1}}}},
         .fragment = &*fs,
         .targets = {{.format = gpu::TextureFormat::rgba8_unorm}}});
    ASSERT_TRUE(pipeline) << pipeline.error();
    // Left half red (visible), right half green (its only transform hidden).
    std::vector<CpuIndexedMesh> cpu{clip_quad(-1, {255, 0, 0, 255}), clip_quad(0, {0, 255, 0, 255}),
                                    clip_quad(0, {0, 0, 255, 255})};
    cpu[0].first_instance = 0;
    cpu[1].first_instance = 1;
    cpu[2].first_instance = 0;
    // Blue covers the same right half as the hidden green mesh. Its sorted flag keeps it out of
    // the opaque pass, so that half must stay clear there.
    cpu[2].flags.sorted_transparent = true;
    MeshTransform hidden;
    hidden.model.fill(0);
    const std::vector<MeshTransform> transforms{MeshTransform{}, hidden};
    auto meshes = create_gpu_indexed_meshes(device, cpu, {.markers = true});
    ASSERT_TRUE(meshes) << meshes.error();
    // copy_src is needed because the pixels are read back from this texture.
    auto target = device.create_texture({.label = "korvaine test target",
                                         .size = {8, 8, 1},
                                         .format = gpu::TextureFormat::rgba8_unorm,
                                         .usage = gpu::TextureUsage::render_attachment |
                                                  gpu::TextureUsage::copy_src});
    ASSERT_TRUE(target) << target.error();
    auto view = target->create_view();
    ASSERT_TRUE(view);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      const auto bytes = gpu::testing::read_texture(device, *target);
      std::array<std::uint8_t, 4> rgba{};
      // Rows are 8 texels of 4 bytes without padding, so pixel (6, 4) starts at byte (4 * 8 + 6) *
      // 4 = 152.
      std::memcpy(rgba.data(), bytes.data() + (y * 8 + x) * 4, 4);
      return rgba;
    };
    const std::array<std::uint8_t, 4> clear{0, 0, 0, 0};
    {
      auto encoder = device.create_command_encoder("korvaine test indexed meshes");
      gpu::RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test indexed pass",
           .color_attachments = {{.view = &*view, .clear_value = {0, 0, 0, 0}}}});
      pass.set_pipeline(*pipeline);
      draw_indexed_meshes(pass, *meshes, IndexedDrawKind::opaque, transforms, SidednessFilter::all);
      // The pass has to end before its encoder is submitted, and the pixels are read after that.
      pass.end();
      gpu::testing::submit(device, encoder);
    }
    // Column 1 has its centre at x = −0.625 in clip space and column 6 at 0.625, so both samples
    // lie well inside their half.
    EXPECT_EQ(pixel(1, 4), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(6, 4), clear);
    {
      const std::vector<std::uint32_t> order{2};
      // Both slots hold the same pipeline, so the result does not depend on which of the two a
      // mesh is drawn with.
      const SortedPipelinePair pair{&*pipeline, &*pipeline};
      auto encoder = device.create_command_encoder("korvaine test sorted meshes");
      gpu::RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test sorted pass",
           .color_attachments = {{.view = &*view, .clear_value = {0, 0, 0, 0}}}});
      draw_sorted_indexed_meshes(pass, *meshes, order, transforms, &pair);
      pass.end();
      gpu::testing::submit(device, encoder);
    }
    EXPECT_EQ(pixel(6, 4), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
    // The second pass clears the target again and draws only mesh 2, so the red of the first pass
    // must be gone.
    EXPECT_EQ(pixel(1, 4), clear);
  }
  expect_clean();
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
