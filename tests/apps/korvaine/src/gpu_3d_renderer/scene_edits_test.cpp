// Edits of a prepared scene: the default-material refresh (copy-on-write, flags, generations),
// hidden solids, rigid and deforming animation frames.
#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

namespace korvaine::gpu_3d_renderer {
namespace {

using document::DefaultMaterial3d;
using document::Scene3d;

// The one triangle lies in the plane z = 0 with vertex 1 at (1, 0, 0) and vertex 2 at (0, 1, 0);
// the checks on unmoved vertices below rely on these positions.
document::Mesh3d triangle_mesh() {
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 2};
  return mesh;
}

// A failed build is recorded with its error text but doesn't stop the test: the caller goes on
// with an empty RendererScene.
RendererScene built(const Scene3d& scene) {
  auto out = build_scene_gpu_data(scene, {}, {});
  EXPECT_TRUE(out) << out.error();
  return out ? std::move(*out) : RendererScene{};
}

// A default-material mesh and a default-material loose triangle beside an ordinary mesh.
RendererScene default_material_scene() {
  Scene3d scene;
  scene.meshes = {triangle_mesh(), triangle_mesh()};
  scene.meshes[0].material = document::surface_material_from_default({});
  document::LooseTriangle3d loose;
  loose.corners = {{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}};
  scene.triangle_materials = {document::surface_material_from_default({})};
  scene.triangles = {loose};
  // The bounds are written by hand and must reach z = 1, where the loose triangle lies above the
  // two meshes.
  scene.bounds = {{0, 0, 0}, {1, 1, 1}};
  return built(scene);
}

TEST(RefreshEditedMaterials, unchanged_edit_keeps_the_generation) {
  RendererScene scene = default_material_scene();
  ASSERT_FALSE(scene.gpu_data->editable_records.empty());
  // Holding a second reference means a real edit would have to copy the data, so an unchanged
  // pointer shows that nothing was edited.
  const auto before = scene.gpu_data;
  refresh_edited_materials(scene, DefaultMaterial3d{});
  EXPECT_EQ(scene.gpu_data, before);
  EXPECT_EQ(scene.gpu_data->generation, before->generation);
}

TEST(RefreshEditedMaterials, opacity_marks_batches_transparent_and_back) {
  RendererScene scene = default_material_scene();
  const RendererScene held = scene;  // a frame still drawing the old version
  const std::uint64_t first = scene.gpu_data->generation;
  DefaultMaterial3d half;
  half.opacity = 0.5f;
  refresh_edited_materials(scene, half);
  const SceneGpuData& edited = *scene.gpu_data;
  EXPECT_GT(edited.generation, first);
  // Mesh 0 and the loose triangle's batch take the edit; the ordinary mesh 1 does not.
  ASSERT_EQ(edited.batches.size(), 3u);
  EXPECT_TRUE(edited.batches[0].flags.sorted_transparent);
  EXPECT_FALSE(edited.batches[1].flags.sorted_transparent);
  EXPECT_TRUE(edited.batches[2].flags.sorted_transparent);
  EXPECT_EQ(edited.transparent_batches, (std::vector<std::uint32_t>{0, 2}));
  // Opacity 0.5 gives 0.5 × 255 = 127.5, stored in the vertex alpha as 128.
  EXPECT_EQ(edited.batches[0].vertices[0].color[3], 128);
  EXPECT_EQ(edited.batches[1].vertices[0].color[3], 255);
  // The held version is untouched.
  EXPECT_EQ(held.gpu_data->generation, first);
  EXPECT_TRUE(held.gpu_data->transparent_batches.empty());
  EXPECT_EQ(held.gpu_data->batches[0].vertices[0].color[3], 255);

  // A raw pointer on purpose: a shared copy would be a second holder and force the next refresh to
  // copy instead of editing in place.
  const auto only_holder = scene.gpu_data.get();
  // Copied out now because `edited` refers to the very object the next refresh changes in place.
  const std::uint64_t half_generation = edited.generation;
  refresh_edited_materials(scene, DefaultMaterial3d{});
  EXPECT_EQ(scene.gpu_data.get(), only_holder);  // edited in place: this handle held it alone
  EXPECT_TRUE(scene.gpu_data->transparent_batches.empty());
  EXPECT_GT(scene.gpu_data->generation, half_generation);
  EXPECT_EQ(std::memcmp(&(*scene.gpu_data->materials)[scene.gpu_data->editable_records[0]],
                        &(*held.gpu_data->materials)[held.gpu_data->editable_records[0]],
                        sizeof(MaterialRecord)),
            0);
}

TEST(TransformsWithHiddenSolids, zero_each_hidden_mesh_instance_range) {
  Scene3d scene;
  scene.meshes = {triangle_mesh(), triangle_mesh()};
  // Mesh 0 has no instance list and takes one record, mesh 1 takes two. After the leading record 0
  // that makes four: mesh 0 is record 1, mesh 1 is records 2 and 3.
  scene.instance_transforms = {std::nullopt, std::vector<MeshTransform>(2)};
  const RendererScene base = built(scene);
  struct Case {
    const char* name;
    std::set<std::uint32_t> hidden;
    std::vector<bool> zero;  // per record
  };
  const Case cases[] = {
      {"solid 0 zeroes record 1, never 0", {0}, {false, true, false, false}},
      {"two instances both zeroed", {1}, {false, false, true, true}},
      {"an index beyond the list is ignored", {7}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RendererScene out =
        transforms_with_hidden_solids(base, {c.hidden.begin(), c.hidden.end()});
    const auto& list = out.transforms->transforms;
    // Hiding keeps the length of the list, so the records of the other meshes stay at their
    // indices.
    ASSERT_EQ(list.size(), c.zero.size());
    for (std::size_t r = 0; r < list.size(); ++r) {
      // A zeroed matrix sends every vertex to the same point, so the hidden instance covers no
      // area while its geometry stays in place.
      EXPECT_EQ(std::all_of(list[r].model.begin(), list[r].model.end(), [](float v) { return v == 0; }),
                c.zero[r])
          << "record " << r;
    }
    // The transforms get a new generation even when the hidden index matches no mesh, while the
    // geometry stays shared with the base.
    EXPECT_NE(out.transforms->generation, base.transforms->generation);
    EXPECT_EQ(out.gpu_data, base.gpu_data);
  }
}

TEST(AnimatedMeshTransforms, identity_then_the_records) {
  const RendererScene base = built(Scene3d{});
  MeshTransform moved;
  moved.model[13] = 2;
  const std::vector<MeshTransform> frame{moved, moved};
  const RendererScene out = animated_mesh_transforms(frame, base);
  // The frame's records follow a leading default record, so two records in give three out.
  EXPECT_EQ(out.transforms->transforms, (std::vector<MeshTransform>{MeshTransform{}, moved, moved}));
  EXPECT_EQ(out.gpu_data, base.gpu_data);
}

TEST(AnimatedMeshTransforms, generations_are_unique_across_threads) {
  const RendererScene base = built(Scene3d{});
  // Sized before the threads start and never resized after, so each thread appends to its own
  // inner list without a lock.
  std::vector<std::vector<std::uint64_t>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        seen[t].push_back(animated_mesh_transforms({}, base).transforms->generation);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : seen) {
    // Sorted order also accepts equal neighbours; duplicates, within a thread or between threads,
    // show up in the set's size below.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), 8u * 500u);
}

TEST(AnimatedSceneFrame, moves_the_leading_vertices_of_animated_batches) {
  Scene3d scene;
  scene.meshes = {triangle_mesh(), triangle_mesh()};
  RendererScene base = built(scene);
  auto data = std::make_shared<SceneGpuData>(*base.gpu_data);
  data->batches[1].source_vertex_run.reset();
  // Vertex 0 takes source 2, vertex 1 takes source 0, and vertex 2 has no entry and so must keep
  // its place.
  data->batches[1].source_vertex_ids = {2, 0};  // fewer source indices than vertices
  base.gpu_data = data;

  // One slot per mesh; slot 0 stays empty, which leaves mesh 0 as it was.
  AnimatedVertexFrame frame(2);
  // Positions first, then normals, three numbers per source vertex. Source 2 moves to (5, 6, 7)
  // with a normal of length 3, which must pack like the unit normal (0, 0, 1).
  frame[1] = AnimatedMeshVertices{{0, 0, 0, 1, 1, 1, 5, 6, 7}, {0, 0, 0, 0, 0, 0, 0, 0, 3}};
  auto out = animated_scene_frame(frame, base);
  ASSERT_TRUE(out) << out.error();
  const auto& moved = out->gpu_data->batches[1].vertices;
  EXPECT_EQ(moved[0].position, (Vec3{5, 6, 7}));
  EXPECT_EQ(moved[0].packed_normal, pack_octahedral_normal({0, 0, 1}));
  EXPECT_EQ(moved[1].position, (Vec3{0, 0, 0}));
  EXPECT_EQ(moved[2].position, base.gpu_data->batches[1].vertices[2].position);  // no source id
  EXPECT_EQ(out->gpu_data->batches[0].vertices[1].position, (Vec3{1, 0, 0}));  // not animated
  EXPECT_GT(out->gpu_data->generation, base.gpu_data->generation);
  EXPECT_EQ(out->transforms, base.transforms);
  EXPECT_EQ(base.gpu_data->batches[1].vertices[0].position, (Vec3{0, 0, 0}));  // copy, not edit

  // A built triangle's chunk keeps its counting source ids as a run: vertex k takes source k.
  const RendererScene plain = built(scene);
  ASSERT_TRUE(plain.gpu_data->batches[0].source_vertex_run);
  AnimatedVertexFrame run_frame(2);
  run_frame[0] = AnimatedMeshVertices{{1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 1, 0, 0, 1, 0, 0, 1}};
  auto ran = animated_scene_frame(run_frame, plain);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->gpu_data->batches[0].vertices[0].position, (Vec3{1, 2, 3}));
  EXPECT_EQ(ran->gpu_data->batches[0].vertices[2].position, (Vec3{7, 8, 9}));

  // Six numbers leave sources 0 and 1 only, so vertex 0's source 2 is out of range. The call must
  // return an error naming the source index, not read past the list.
  frame[1]->positions.resize(6);
  auto short_list = animated_scene_frame(frame, base);
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error(), "Animation frame: vertex 2 of mesh 1 is outside its 2 new positions");
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
