#include "apps/korvaine/src/view_2d/vector_mesh.h"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/apps/korvaine/src/view_2d/vector_test_util.h"

namespace korvaine::view_2d {
namespace {

using testing::same_vertex_bytes;
using testing::wide_indices;
using testing::wide_vertices;

SharedItemMesh triangle_mesh(float x, std::uint32_t color) {
  auto mesh = std::make_shared<ItemMesh>();
  mesh->vertices = {{{x, 0}, {0, 0}, color}, {{x + 1, 0}, {0, 0}, color}, {{x, 1}, {0, 0}, color}};
  mesh->indices = {0, 1, 2};
  return mesh;
}

TEST(NewVectorMesh, empty_drawing_gives_an_empty_mesh_that_still_takes_an_id) {
  const CombinedVectorMesh first = new_vector_mesh({}, 2, 3, 4);
  EXPECT_TRUE(first.item_ranges.empty());
  EXPECT_EQ(first.mesh->vertex_count(), 0u);
  EXPECT_EQ(first.mesh->index_count(), 0u);
  EXPECT_FALSE(first.whole);
  const CombinedVectorMesh second = new_vector_mesh({}, 2, 3, 4);
  EXPECT_EQ(second.mesh->id, first.mesh->id + 1);
}

TEST(NewVectorMesh, appends_parts_in_order_with_ranges_and_shifted_indices) {
  std::vector<VectorItemMeshes> items(3);
  items[0].fill = triangle_mesh(0, 0xff0000ffu);
  items[0].screen_stroke = triangle_mesh(10, 0xff00ff00u);
  items[0].stroke_offsets = {{0.5f, 0.25f}};  // shorter than the three vertices
  // items[1] has nothing
  items[2].clipped_stroke = triangle_mesh(20, 0x80000080u);
  const CombinedVectorMesh combined = new_vector_mesh(items, 1.5f, 7, 8);
  ASSERT_EQ(combined.item_ranges.size(), 3u);
  EXPECT_EQ(combined.item_ranges[0].all, (IndexRange{0, 6}));
  EXPECT_EQ(combined.item_ranges[0].screen_stroke, (IndexRange{3, 6}));
  EXPECT_FALSE(combined.item_ranges[0].clipped_stroke);
  EXPECT_EQ(combined.item_ranges[1], ItemIndexRanges{});
  EXPECT_EQ(combined.item_ranges[2].clipped_stroke, (IndexRange{6, 9}));
  EXPECT_EQ(combined.item_ranges[2].all, (IndexRange{6, 9}));
  EXPECT_EQ(combined.whole, (IndexRange{0, 9}));
  ASSERT_FALSE(combined.mesh->is_compact());  // a vertex carries a stroke offset
  const auto& v = combined.mesh->vertices;
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(IndexReader(*combined.mesh)(6), 6u);
  // Offsets: the given one for screen-stroke vertex 0, zero for the rest and for fills.
  EXPECT_EQ(v[3].stroke_offset[0], 0.5f);
  EXPECT_EQ(v[3].stroke_offset[1], 0.25f);
  EXPECT_EQ(v[4].stroke_offset[0], 0.0f);
  EXPECT_EQ(v[0].stroke_offset[0], 0.0f);
  // Colour bytes R, G, B, A in vertex order.
  EXPECT_EQ(combined.mesh->vertex(0).color[0], 0xff);
  EXPECT_EQ(combined.mesh->vertex(0).color[3], 0xff);
  EXPECT_EQ(combined.mesh->vertex(6).color[0], 0x80);
  EXPECT_EQ(combined.mesh->vertex(6).color[1], 0);
  EXPECT_EQ(combined.scale, 1.5f);
  EXPECT_EQ(combined.origin[0], 7);
  // The same meshes again: equal contents, the next id.
  const CombinedVectorMesh again = new_vector_mesh(items, 1.5f, 7, 8);
  EXPECT_EQ(again.mesh->id, combined.mesh->id + 1);
  EXPECT_TRUE(same_vertex_bytes(wide_vertices(*again.mesh), wide_vertices(*combined.mesh)));
  EXPECT_EQ(wide_indices(*again.mesh), wide_indices(*combined.mesh));
}

// A strip of triangles whose vertex i has colour `color` + i × `color_step` (one colour for a
// step of 0, as a solid paint gives; one per vertex otherwise, as a gradient may).
SharedItemMesh strip_mesh(std::size_t vertex_count, float x, std::uint32_t color, std::uint32_t color_step = 1) {
  auto mesh = std::make_shared<ItemMesh>();
  mesh->vertices.reserve(vertex_count);
  mesh->indices.reserve(3 * vertex_count);
  for (std::size_t i = 0; i < vertex_count; ++i) {
    mesh->vertices.push_back({{x + float(i), float(i % 2)}, {0, 0}, color + std::uint32_t(i) * color_step});
  }
  for (std::size_t i = 0; i + 2 < vertex_count; ++i) {
    for (std::size_t k = 0; k < 3; ++k) mesh->indices.push_back(static_cast<std::uint32_t>(i + k));
  }
  return mesh;
}

// Items with random parts: fills, clipped strokes, screen strokes with offsets for every vertex,
// for half of them or none.
std::vector<VectorItemMeshes> random_items(std::mt19937& random, std::size_t count) {
  std::vector<VectorItemMeshes> items(count);
  for (std::size_t i = 0; i < items.size(); ++i) {
    VectorItemMeshes& item = items[i];
    const float x = float(i) * 10;
    // Solid parts of a few colours (so that neighbours share a colour now and then) and
    // parts coloured vertex by vertex.
    auto step = [&] { return random() % 3 == 0 ? 1u : 0u; };
    if (random() % 3 == 0) item.fill = strip_mesh(3 + random() % 40, x, 0x11000000u + random() % 3, step());
    if (random() % 4 == 0) item.clipped_stroke = strip_mesh(3 + random() % 40, x, 0x22000000u, step());
    if (random() % 2 == 0) {
      const std::size_t count = 3 + random() % 60;
      item.screen_stroke = strip_mesh(count, x, 0x33000000u + random() % 2, step());
      // Offsets shorter, equal or missing.
      item.stroke_offsets.resize(random() % 2 ? count : count / 2);
      for (Vec2& o : item.stroke_offsets) o = {float(random() % 100) / 7, -0.5f};
    }
  }
  return items;
}

// Colour runs as append_colour_run and per-vertex runs lay them out give every vertex its colour
// through the tile table, and through a reader, whatever the run lengths against the tiles' 64
// vertices.
TEST(VertexColours, every_vertex_finds_its_colour_through_the_tiles) {
  struct Run {
    std::uint32_t length;
    bool per_vertex;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::size_t run_count;  // after merging neighbours of one colour
  };
  auto repeated = [](std::size_t n, Run run) { return std::vector<Run>(n, run); };
  const std::vector<Case> cases = {
      {"one vertex", {{1, false}}, 1},
      {"one run over many tiles", {{1000, false}}, 1},
      {"runs of exactly one tile", repeated(5, {64, false}), 5},
      {"runs ending just before, at and after tile edges", {{63, false}, {1, false}, {64, false}, {65, false}, {127, false}, {2, false}}, 6},
      {"many runs in one tile", repeated(150, {1, false}), 150},
      {"per-vertex runs between solid ones", {{3, false}, {70, true}, {1, true}, {64, false}, {5, true}, {200, false}}, 6},
      {"a long per-vertex run", {{2, true}, {300, true}}, 2},
      {"solid neighbours of one colour merge", {{10, false}, {54, false}, {20, false}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VertexColours colours;
    std::vector<std::uint32_t> want;
    std::uint32_t run_index = 0;
    for (const Run& run : c.runs) {
      const auto start = static_cast<std::uint32_t>(want.size());
      // The merging case keeps one colour; the others give every run its own.
      const std::uint32_t colour = std::string(c.name).find("merge") != std::string::npos ? 0x80402010u
                                                                                           : 0xff000000u | ++run_index << 8;
      if (run.per_vertex) {
        colours.runs.push_back({start, static_cast<std::uint32_t>(colours.per_vertex.size()), 1});
        for (std::uint32_t k = 0; k < run.length; ++k) {
          colours.per_vertex.push_back(colour + k);
          want.push_back(colour + k);
        }
      } else {
        append_colour_run(colours.runs, start, colour);
        want.insert(want.end(), run.length, colour);
      }
    }
    index_colour_runs(colours, want.size());
    EXPECT_EQ(colours.runs.size(), c.run_count);
    EXPECT_EQ(colours.tiles.size(), (want.size() + 63) / 64 + 1);
    std::size_t wrong = 0, wrong_read = 0;
    for (std::uint32_t v = 0; v < want.size(); ++v) wrong += colours.colour_of(v) != want[v];
    // A reader gives the same in ascending order, and backwards.
    ColourReader read(colours);
    for (std::uint32_t v = 0; v < want.size(); ++v) wrong_read += read(v) != want[v];
    for (std::uint32_t v = static_cast<std::uint32_t>(want.size()); v-- > 0;) wrong_read += read(v) != want[v];
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(wrong_read, 0u);
  }
  VertexColours none;
  index_colour_runs(none, 0);
  EXPECT_TRUE(none.tiles.empty());
}

// The combined lists and ranges of appending every part in item order, one after the other.
struct Appended {
  VectorVertexList vertices;
  VectorIndexList indices;
  std::vector<ItemIndexRanges> ranges;
};

Appended append_every_part(const std::vector<VectorItemMeshes>& items) {
  Appended out;
  for (const VectorItemMeshes& item : items) {
    std::optional<IndexRange> part[3];
    if (item.fill) part[0] = append_vector_mesh(out.vertices, out.indices, *item.fill, nullptr);
    if (item.clipped_stroke) part[1] = append_vector_mesh(out.vertices, out.indices, *item.clipped_stroke, nullptr);
    if (item.screen_stroke) {
      part[2] = append_vector_mesh(out.vertices, out.indices, *item.screen_stroke, &item.stroke_offsets);
    }
    ItemIndexRanges r;
    r.clipped_stroke = part[1];
    r.screen_stroke = part[2];
    const auto& first = part[0] ? part[0] : part[1] ? part[1] : part[2];
    const auto& last = part[2] ? part[2] : part[1] ? part[1] : part[0];
    if (first) r.all = IndexRange{first->start, last->end};
    out.ranges.push_back(r);
  }
  return out;
}

// The combined mesh holds what appending every part gives, in whichever form (by value: a
// stroke offset of −0 is 0 in the compact form).
void expect_appended(const CombinedVectorMesh& combined, const Appended& appended) {
  EXPECT_EQ(combined.item_ranges, appended.ranges);
  const std::vector<VectorVertex> got = wide_vertices(*combined.mesh);
  ASSERT_EQ(got.size(), appended.vertices.size());
  std::size_t differing = 0;
  for (std::size_t v = 0; v < got.size(); ++v) {
    const VectorVertex &a = got[v], &b = appended.vertices[v];
    differing += a.position[0] != b.position[0] || a.position[1] != b.position[1] ||
                 std::memcmp(a.color, b.color, 4) != 0 || a.stroke_offset[0] != b.stroke_offset[0] ||
                 a.stroke_offset[1] != b.stroke_offset[1];
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_TRUE(wide_indices(*combined.mesh) ==
              std::vector<std::uint32_t>(appended.indices.begin(), appended.indices.end()));
  EXPECT_EQ(combined.whole, (IndexRange{0, static_cast<std::uint32_t>(appended.indices.size())}));
}

// The parallel combination equals appending every part in item order, one after the other.
TEST(NewVectorMesh, equals_appending_every_part_in_order) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  std::mt19937 random(5);
  std::vector<VectorItemMeshes> items = random_items(random, 400);
  // One part of megabytes among the small ones.
  items[200].screen_stroke = strip_mesh(450'000, 5, 0x44000000u);
  items[200].stroke_offsets.assign(1000, Vec2{0.25f, 0.75f});

  const CombinedVectorMesh combined = new_vector_mesh(items, 2, 3, 4);
  ASSERT_FALSE(combined.mesh->is_compact());
  expect_appended(combined, append_every_part(items));
}

void expect_restored(const PreparedVectorDrawing& prepared, const std::vector<VectorItemMeshes>& original);

// The items combined batch by batch at scale 2 and origin (3, 4), every one of them parked.
PreparedVectorDrawing combined_in_batches(const std::vector<VectorItemMeshes>& items, std::uint64_t batch_bytes) {
  PreparedVectorDrawing prepared;
  prepared.item_meshes = items;
  combine_and_park_item_meshes(prepared, std::vector<bool>(items.size(), true), 2, 3, 4, batch_bytes);
  return prepared;
}

// The combined mesh is compact exactly when no vertex gets a stroke offset that is not zero, and
// holds the vertices appending gives, with the same indices; so does one combined batch by batch,
// where batches without offsets are compact until a later one makes the mesh wide.
TEST(NewVectorMesh, is_compact_exactly_when_no_vertex_carries_a_stroke_offset) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  struct Case {
    const char* name;
    std::vector<Vec2> offsets;  // of the last item's screen stroke (12 vertices)
    bool compact;
  };
  const Vec2 zero{0, 0};
  const std::vector<Case> cases = {
      {"no offsets", {}, true},
      {"zero offsets for every vertex", std::vector<Vec2>(12, zero), true},
      {"negative zero", std::vector<Vec2>(12, Vec2{-0.0f, 0}), true},
      {"a non-zero offset past the vertices", [&] {
         std::vector<Vec2> o(13, zero);
         o[12] = {1, 0};
         return o;
       }(), true},
      {"one non-zero offset", [&] {
         std::vector<Vec2> o(12, zero);
         o[7] = {0, 0.5f};
         return o;
       }(), false},
      {"offsets for the first vertices only", {{0.7f, 0}, {-0.7f, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills, clipped strokes and screen strokes without offsets, then the case's stroke last.
    std::vector<VectorItemMeshes> items(200);
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].fill = strip_mesh(3 + i % 17, float(i), 0xff000000u | std::uint32_t(i));
      if (i % 3 == 0) items[i].clipped_stroke = strip_mesh(5, float(i), 0x80000000u);
      if (i % 4 == 0) items[i].screen_stroke = strip_mesh(4, float(i), 0x40000000u);
    }
    items.back().screen_stroke = strip_mesh(12, 1, 0xff00ff00u);
    items.back().stroke_offsets = c.offsets;
    const Appended appended = append_every_part(items);

    const CombinedVectorMesh combined = new_vector_mesh(items, 2, 3, 4);
    EXPECT_EQ(combined.mesh->is_compact(), c.compact);
    EXPECT_EQ(combined.mesh->vertex_count(), appended.vertices.size());
    EXPECT_EQ(combined.mesh->vertex_bytes().size(),
              appended.vertices.size() * (c.compact ? sizeof(CompactVectorVertex) : sizeof(StrokedVectorVertex)));
    EXPECT_EQ(c.compact ? combined.mesh->vertices.size() : combined.mesh->compact_vertices.size(), 0u);
    expect_appended(combined, appended);

    for (const std::uint64_t batch_bytes : {std::uint64_t{1}, std::uint64_t{2000}, combine_batch_bytes}) {
      SCOPED_TRACE(batch_bytes);
      PreparedVectorDrawing prepared = combined_in_batches(items, batch_bytes);
      ASSERT_TRUE(prepared.combined);
      EXPECT_EQ(prepared.combined->mesh->is_compact(), c.compact);
      expect_appended(*prepared.combined, appended);
      // The parked parts come back from either form as they were.
      EXPECT_TRUE(prepared.meshes_parked);
      restore_item_meshes(prepared);
      expect_restored(prepared, items);
    }
  }
}

// Every block of a short index list reaches only the 65,536 vertices from its base, the blocks
// cover the list in order, and no part straddles two blocks.
void expect_sound_blocks(const CombinedVectorMesh& combined) {
  const VectorMesh& mesh = *combined.mesh;
  ASSERT_FALSE(mesh.index_blocks.empty());
  EXPECT_EQ(mesh.index_blocks.back().index_end, mesh.index_count());
  IndexReader index(mesh);
  std::uint32_t start = 0;
  for (const IndexBlock& block : mesh.index_blocks) {
    EXPECT_LT(start, block.index_end);
    for (std::uint32_t i = start; i < block.index_end; ++i) {
      ASSERT_LT(index(i), std::uint64_t{block.vertex_base} + index_block_vertices) << i;
      ASSERT_GE(index(i), block.vertex_base) << i;
    }
    start = block.index_end;
  }
  for (const ItemIndexRanges& r : combined.item_ranges) {
    for (const auto& range : {r.clipped_stroke, r.screen_stroke}) {
      if (!range || range->start == range->end) continue;
      auto in = [&](std::uint32_t i) {
        return std::upper_bound(mesh.index_blocks.begin(), mesh.index_blocks.end(), i,
                                [](std::uint32_t at, const IndexBlock& b) { return at < b.index_end; });
      };
      EXPECT_EQ(in(range->start), in(range->end - 1));
    }
  }
}

// The combined mesh takes short indices exactly when every part's vertices fit in one block,
// cut into blocks as the parts come; combined batch by batch, batches of short indices in a
// mesh that cannot have them are widened. Either way it names the vertices appending gives.
TEST(NewVectorMesh, takes_short_indices_exactly_when_every_part_fits_a_block) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  struct Case {
    const char* name;
    std::vector<std::size_t> part_vertices;  // one screen stroke per item
    bool short_form;
    std::size_t min_blocks;
  };
  const std::vector<Case> cases = {
      {"small parts", {3, 40, 7, 12}, true, 1},
      {"parts past one block", std::vector<std::size_t>(40, 5000), true, 4},
      {"a part of a whole block between others", {100, 65536, 100}, true, 3},
      {"a part one vertex past a block", {100, 65537, 100}, false, 0},
      {"a part past a block after many small ones", [] {
         std::vector<std::size_t> parts(300, 50);
         parts.push_back(70000);
         return parts;
       }(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VectorItemMeshes> items(c.part_vertices.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].screen_stroke = strip_mesh(c.part_vertices[i], float(i), 0xff000000u);
      if (i % 3 == 0) items[i].fill = strip_mesh(4, float(i), 0x80000000u);
    }
    const Appended appended = append_every_part(items);
    const CombinedVectorMesh combined = new_vector_mesh(items, 2, 3, 4);
    EXPECT_EQ(combined.mesh->has_short_indices(), c.short_form);
    EXPECT_EQ(combined.mesh->index_bytes().size(), appended.indices.size() * (c.short_form ? 2 : 4));
    expect_appended(combined, appended);
    if (c.short_form) {
      EXPECT_GE(combined.mesh->index_blocks.size(), c.min_blocks);
      expect_sound_blocks(combined);
    }
    for (const std::uint64_t batch_bytes : {std::uint64_t{1}, std::uint64_t{100'000}, combine_batch_bytes}) {
      SCOPED_TRACE(batch_bytes);
      PreparedVectorDrawing prepared = combined_in_batches(items, batch_bytes);
      ASSERT_TRUE(prepared.combined);
      EXPECT_EQ(prepared.combined->mesh->has_short_indices(), c.short_form);
      EXPECT_EQ(prepared.combined->mesh->index_blocks, combined.mesh->index_blocks);
      expect_appended(*prepared.combined, appended);
      restore_item_meshes(prepared);
      expect_restored(prepared, items);
    }
  }
}

bool same_mesh(const ItemMesh& a, const ItemMesh& b) {
  return a.indices == b.indices && a.vertices.size() == b.vertices.size() &&
         std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(MeshVertex)) == 0;
}

// Every item has its parts and stroke offsets of `original` again, none of them parked.
void expect_restored(const PreparedVectorDrawing& prepared, const std::vector<VectorItemMeshes>& original) {
  ASSERT_EQ(prepared.item_meshes.size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    const VectorItemMeshes& was = original[i];
    const VectorItemMeshes& m = prepared.item_meshes[i];
    EXPECT_EQ(m.parked, 0) << i;
    EXPECT_EQ(m.stroke_offsets, was.stroke_offsets) << i;
    for (const auto part : {&VectorItemMeshes::fill, &VectorItemMeshes::clipped_stroke,
                            &VectorItemMeshes::screen_stroke}) {
      ASSERT_EQ(m.*part != nullptr, was.*part != nullptr) << i;
      if (was.*part) {
        EXPECT_TRUE(same_mesh(*(m.*part), *(was.*part))) << i;
      }
    }
  }
}

// Parked parts leave one copy, the combined mesh's, and come back from it as they were; items
// not accepted, or whose offsets the combined mesh cannot carry, keep their own meshes.
TEST(ParkItemMeshes, parked_parts_come_back_as_they_were) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  std::mt19937 random(9);
  PreparedVectorDrawing prepared;
  prepared.item_meshes = random_items(random, 300);
  prepared.item_meshes[0].screen_stroke = strip_mesh(30'000, 5, 0x44000000u);  // a large part
  prepared.item_meshes[0].stroke_offsets.assign(30'000, Vec2{0.25f, -0.75f});
  const std::vector<VectorItemMeshes> original = prepared.item_meshes;
  std::vector<bool> park(original.size());
  for (std::size_t i = 0; i < park.size(); ++i) park[i] = random() % 4 != 0;
  prepared.combined = new_vector_mesh(prepared.item_meshes, 2, 3, 4);
  const std::uint64_t before = vector_drawing_memory_size(prepared);

  const std::uint64_t released = park_item_meshes(prepared, park);
  EXPECT_TRUE(prepared.meshes_parked);
  EXPECT_GT(released, 30'000u * sizeof(MeshVertex));
  EXPECT_LE(vector_drawing_memory_size(prepared), before - 30'000u * sizeof(MeshVertex));
  std::size_t parked_items = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    const VectorItemMeshes& was = original[i];
    const VectorItemMeshes& m = prepared.item_meshes[i];
    const bool offsets_fit = was.stroke_offsets.empty() ||
                             (was.screen_stroke && was.stroke_offsets.size() == was.screen_stroke->vertices.size());
    const bool parked = park[i] && offsets_fit && (was.fill || was.clipped_stroke || was.screen_stroke);
    parked_items += parked;
    EXPECT_EQ(m.parked != 0, parked) << i;
    EXPECT_EQ(m.has_fill(), was.fill != nullptr) << i;
    EXPECT_EQ(m.has_clipped_stroke(), was.clipped_stroke != nullptr) << i;
    EXPECT_EQ(m.has_screen_stroke(), was.screen_stroke != nullptr) << i;
    if (parked) {
      EXPECT_FALSE(m.fill || m.clipped_stroke || m.screen_stroke) << i;
      EXPECT_TRUE(m.stroke_offsets.empty()) << i;
      EXPECT_EQ(m.stroke_offsets.capacity(), 0u) << i;  // released, not only emptied
      EXPECT_EQ(m.parked_offsets, !was.stroke_offsets.empty()) << i;
    } else {
      EXPECT_EQ(m.fill, was.fill) << i;
      EXPECT_EQ(m.screen_stroke, was.screen_stroke) << i;
    }
  }
  EXPECT_GT(parked_items, 100u);
  EXPECT_EQ(park_item_meshes(prepared, park), 0u);  // nothing left to park

  restore_item_meshes(prepared);
  EXPECT_FALSE(prepared.meshes_parked);
  expect_restored(prepared, original);
  // Without the combined mesh there is nothing to restore from: the parts are gone and the
  // view is dropped, so that the next preparation builds them again.
  ASSERT_GT(park_item_meshes(prepared, park), 0u);
  prepared.view = VectorView{2, 3, 4};
  prepared.combined.reset();
  restore_item_meshes(prepared);
  EXPECT_FALSE(prepared.view);
  for (const VectorItemMeshes& m : prepared.item_meshes) EXPECT_EQ(m.parked, 0);
}

// Combining and parking in one pass, in batches of any size, leaves what combining and then
// parking leaves: the same combined mesh and the same parts parked, which come back as they were.
// A combined mesh built at scale 2 and origin (3, 4) equals `want` in a mesh of its own.
void expect_same_combined_mesh(const CombinedVectorMesh& got, const CombinedVectorMesh& want) {
  EXPECT_EQ(got.item_ranges, want.item_ranges);
  EXPECT_EQ(got.whole, want.whole);
  EXPECT_EQ(got.scale, 2);
  EXPECT_EQ(got.origin, (Vec2{3, 4}));
  EXPECT_GT(got.mesh->id, want.mesh->id);
  EXPECT_EQ(got.mesh->is_compact(), want.mesh->is_compact());
  EXPECT_GT(got.mesh->vertex_count(), 0u);
  EXPECT_TRUE(same_vertex_bytes(wide_vertices(*got.mesh), wide_vertices(*want.mesh)));
  EXPECT_EQ(got.mesh->has_short_indices(), want.mesh->has_short_indices());
  EXPECT_TRUE(wide_indices(*got.mesh) == wide_indices(*want.mesh));
}

TEST(CombineAndParkItemMeshes, equals_combining_then_parking) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  std::mt19937 random(13);
  const std::vector<VectorItemMeshes> original = [&] {
    std::vector<VectorItemMeshes> items = random_items(random, 300);
    items[150].screen_stroke = strip_mesh(30'000, 5, 0x44000000u);  // larger than a small batch
    items[150].stroke_offsets.assign(30'000, Vec2{0.25f, -0.75f});
    return items;
  }();
  std::vector<bool> park(original.size());
  for (std::size_t i = 0; i < park.size(); ++i) park[i] = random() % 4 != 0;
  PreparedVectorDrawing two_steps;
  two_steps.item_meshes = original;
  two_steps.combined = new_vector_mesh(two_steps.item_meshes, 2, 3, 4);
  const std::uint64_t released = park_item_meshes(two_steps, park);
  const CombinedVectorMesh& want = *two_steps.combined;

  for (const std::uint64_t batch_bytes : {std::uint64_t{1}, std::uint64_t{4096}, combine_batch_bytes}) {
    SCOPED_TRACE(batch_bytes);
    PreparedVectorDrawing prepared;
    prepared.item_meshes = original;
    EXPECT_EQ(combine_and_park_item_meshes(prepared, park, 2, 3, 4, batch_bytes), released);
    ASSERT_TRUE(prepared.combined);
    expect_same_combined_mesh(*prepared.combined, want);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(prepared.meshes_parked, two_steps.meshes_parked);
    for (std::size_t i = 0; i < original.size(); ++i) {
      const VectorItemMeshes& m = prepared.item_meshes[i];
      const VectorItemMeshes& w = two_steps.item_meshes[i];
      EXPECT_EQ(m.parked, w.parked) << i;
      EXPECT_EQ(m.parked_offsets, w.parked_offsets) << i;
      EXPECT_EQ(m.stroke_offsets, w.stroke_offsets) << i;
      EXPECT_EQ(m.fill, w.fill) << i;
      EXPECT_EQ(m.clipped_stroke, w.clipped_stroke) << i;
      EXPECT_EQ(m.screen_stroke, w.screen_stroke) << i;
    }
    restore_item_meshes(prepared);
    expect_restored(prepared, original);
  }
}

// Meshes built batch by batch into the combined mesh: every item is built once, in order, and
// when a batch is built every accepted item of the batches before it has already given up its
// meshes; the result is what combining and parking all the built meshes at once leaves, and
// the estimate with the parked parts counted is the estimate before parking.
TEST(BuildCombinedItemMeshes, parks_each_batch_before_building_the_next) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  std::mt19937 random(17);
  const std::vector<VectorItemMeshes> original = [&] {
    std::vector<VectorItemMeshes> items = random_items(random, 500);
    items[250].fill = strip_mesh(20'000, 5, 0x55000000u);  // larger than a small batch
    return items;
  }();
  std::vector<bool> park(original.size());
  for (std::size_t i = 0; i < park.size(); ++i) park[i] = random() % 5 != 0;
  PreparedVectorDrawing all_at_once;
  all_at_once.item_meshes = original;
  const std::uint64_t unparked_size = vector_drawing_memory_size(all_at_once);
  const std::uint64_t released = combine_and_park_item_meshes(all_at_once, park, 2, 3, 4);
  ASSERT_TRUE(all_at_once.combined);
  const CombinedVectorMesh& want = *all_at_once.combined;

  for (const std::uint64_t batch_bytes : {std::uint64_t{1}, std::uint64_t{20'000}, combine_batch_bytes}) {
    SCOPED_TRACE(batch_bytes);
    PreparedVectorDrawing prepared;
    std::size_t next = 0, batches = 0;
    bool held_earlier_batches = false;
    const std::uint64_t got_released = build_combined_item_meshes(
        prepared, original.size(),
        [&](std::size_t first, std::size_t last) {
          EXPECT_EQ(first, next);
          EXPECT_LT(first, last);
          for (std::size_t i = 0; i < first; ++i) {
            const VectorItemMeshes& m = prepared.item_meshes[i];
            if (park[i] && (m.fill || m.clipped_stroke || m.screen_stroke) && m.parked == 0 &&
                all_at_once.item_meshes[i].parked != 0) {
              held_earlier_batches = true;
            }
          }
          for (std::size_t i = first; i < last; ++i) {
            EXPECT_FALSE(prepared.item_meshes[i].fill || prepared.item_meshes[i].screen_stroke) << i;
            prepared.item_meshes[i] = original[i];
          }
          next = last;
          ++batches;
        },
        [&](std::size_t i) { return bool(park[i]); }, 2, 3, 4, batch_bytes);
    EXPECT_EQ(next, original.size());
    if (batch_bytes < combine_batch_bytes) {
      EXPECT_GT(batches, 2u);
    }
    EXPECT_FALSE(held_earlier_batches);
    EXPECT_EQ(got_released, released);
    ASSERT_TRUE(prepared.combined);
    expect_same_combined_mesh(*prepared.combined, want);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(prepared.meshes_parked, all_at_once.meshes_parked);
    EXPECT_LT(vector_drawing_memory_size(prepared), unparked_size);
    EXPECT_EQ(vector_drawing_unparked_memory_size(prepared), unparked_size);
    restore_item_meshes(prepared);
    expect_restored(prepared, original);
    EXPECT_EQ(vector_drawing_unparked_memory_size(prepared), unparked_size);
  }
}

TEST(VectorDrawingMemory, counts_points_buffers_offsets_and_meshes) {
  PreparedVectorDrawing prepared;
  VectorItemGeometry g;
  const std::vector<Vec2> open_points = {{0, 0}, {1, 1}}, closed_points = {{0, 0}, {1, 1}, {2, 2}};
  append_outline(prepared.stroke_outlines, g.stroke_outlines, open_points, false);
  append_outline(prepared.stroke_outlines, g.stroke_outlines, closed_points, true);
  g.triangles = std::make_shared<const DetailTriangles>(
      DetailTriangles{TriangleBuffers{{{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2}}, std::nullopt});
  prepared.item_geometry.push_back(std::move(g));
  VectorItemMeshes m;
  m.stroke_offsets = {{0, 0}, {0, 0}};
  m.fill = triangle_mesh(0, 0);
  prepared.item_meshes.push_back(m);
  // 5 points · 8 + 3 positions · 8 + 3 indices · 4 + 2 offsets · 8 + (3 · 20 + 3 · 4 + 64)
  EXPECT_EQ(vector_drawing_memory_size(prepared), 40u + 24 + 12 + 16 + 136);
  EXPECT_EQ(vector_drawing_memory_size(PreparedVectorDrawing{}), 0u);
}

TEST(AllocVectorBuffers, reserves_without_content) {
  const TriangleBuffers b = alloc_vector_buffers(512, 1024);
  EXPECT_TRUE(b.positions.empty() && b.indices.empty());
  EXPECT_GE(b.positions.capacity(), 512u);
  EXPECT_GE(b.indices.capacity(), 1024u);
}

}  // namespace
}  // namespace korvaine::view_2d
