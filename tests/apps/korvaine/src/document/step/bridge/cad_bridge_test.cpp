#include "apps/korvaine/src/document/step/bridge/cad_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "apps/korvaine/src/document/step/bridge/cad_samples.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document::step {
namespace {
namespace fs = std::filesystem;

using test_support::TempFolder;

std::vector<SamplePart> box_and_cylinder() {
  return {
      {SamplePart::Shape::box, "Box", std::array{1.0, 0.0, 0.0}, "Frame", {0, 0, 0}, 10},
      {SamplePart::Shape::cylinder, "Cylinder", std::array{0.5, 0.5, 0.5}, "", {30, 0, 0}, 10},
  };
}

// Records the highest counter seen and whether it ever went down.
struct ProgressLog {
  std::mutex mutex;
  std::uint32_t highest = 0;
  bool lowered = false;
  ProgressSink sink() {
    return [this](std::uint32_t counter) {
      std::lock_guard lock(mutex);
      if (counter < highest) lowered = true;
      highest = std::max(highest, counter);
    };
  }
};

base::Result<CadModel> read_step(const fs::path& path, const ProgressSink& progress = {}) {
  std::ifstream stream(path, std::ios::binary);
  return read_step_stream(stream, path.filename().string(), progress);
}

TEST(CadBridge, reads_an_assembly_with_names_colours_and_layers) {
  TempFolder temp;
  const fs::path file = temp.path() / "assembly.step";
  ASSERT_TRUE(write_step_sample(file, "Assembly", box_and_cylinder()).ok());

  ProgressLog log;
  auto model = read_step(file, log.sink());
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ(log.highest, 1'999'000u);
  ASSERT_EQ(model->solid_count(), 2u);
  EXPECT_TRUE(model->has_true_solids());
  const std::vector<CachedNode> nodes = {
      {std::nullopt, "Assembly", {}}, {0, "Box", {0}}, {0, "Cylinder", {1}}};
  EXPECT_EQ(model->nodes(), nodes);
  const std::vector<CachedLayer> layers = {{"Frame", {0}}};
  EXPECT_EQ(model->layers(), layers);
  auto topology = model->list_faces_and_edges();
  ASSERT_EQ(topology.size(), 2u);
  EXPECT_EQ(topology[0].face_count, 6u);
  EXPECT_EQ(topology[0].edge_count, 12u);
  EXPECT_EQ(topology[1].face_count, 3u);  // side and two caps
  EXPECT_EQ(topology[1].edge_count, 3u);  // two circles and the seam

  auto mesh = tessellate_model(*model, {}, log.sink());
  ASSERT_TRUE(mesh.ok()) << mesh.error();
  EXPECT_FALSE(log.lowered);
  EXPECT_EQ(log.highest, 2'999'000u);
  const std::size_t triangles = mesh->indices.size() / 3;
  ASSERT_GT(triangles, 12u);
  ASSERT_EQ(mesh->triangle_faces.size(), triangles);
  ASSERT_EQ(mesh->triangle_solids.size(), triangles);
  ASSERT_EQ(mesh->normals.size(), mesh->positions.size());
  EXPECT_EQ(mesh->nodes, nodes);
  EXPECT_EQ(mesh->face_colors.size(), 9u);  // every face inherits its part's colour

  for (std::size_t t = 0; t < triangles; ++t) {
    const auto& color = mesh->face_colors.at(mesh->triangle_faces[t]);
    const std::uint32_t solid = mesh->triangle_solids[t];
    EXPECT_EQ(color, solid == 0 ? (std::array{1.0f, 0.0f, 0.0f}) : (std::array{0.5f, 0.5f, 0.5f}));
    // Box at the origin, cylinder axis at x = 30: normals and winding point outwards.
    const double cx = solid == 0 ? 5 : 30, cy = solid == 0 ? 5 : 0, cz = 5;
    const std::uint32_t* corner = &mesh->indices[3 * t];
    double p[3][3];
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) p[k][a] = mesh->positions[3 * corner[k] + a];
      const double* n = &mesh->normals[3 * corner[k]];
      const double outward = n[0] * (p[k][0] - cx) + n[1] * (p[k][1] - cy) + n[2] * (p[k][2] - cz);
      ASSERT_GT(outward, 0) << "triangle " << t;
    }
    const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const double face_normal[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                   u[0] * v[1] - u[1] * v[0]};
    const double* n = &mesh->normals[3 * corner[0]];
    EXPECT_GT(face_normal[0] * n[0] + face_normal[1] * n[1] + face_normal[2] * n[2], 0)
        << "winding of triangle " << t;
  }
}

TEST(CadBridge, a_bare_shell_counts_as_a_part) {
  TempFolder temp;
  const fs::path file = temp.path() / "shell.stp";
  ASSERT_TRUE(write_step_sample(file, "", {{SamplePart::Shape::shell, "Skin", std::nullopt, "",
                                            {0, 0, 0}, 4}})
                  .ok());
  auto model = read_step(file);
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ(model->solid_count(), 1u);
  EXPECT_FALSE(model->has_true_solids());
  auto mesh = tessellate_model(*model, {.parallel = false}, {});
  ASSERT_TRUE(mesh.ok()) << mesh.error();
  EXPECT_EQ(mesh->indices.size(), 6u * 2 * 3);  // six planar faces, two triangles each
  EXPECT_TRUE(mesh->face_colors.empty());
}

TEST(CadBridge, reads_and_meshes_iges_with_colours) {
  TempFolder temp;
  const fs::path file = temp.path() / "parts.igs";
  ASSERT_TRUE(write_iges_sample(file, box_and_cylinder()).ok());
  auto mesh = read_and_tessellate_iges(file, {}, {});
  ASSERT_TRUE(mesh.ok()) << mesh.error();
  ASSERT_FALSE(mesh->indices.empty());
  std::size_t red = 0, grey = 0;
  for (const auto& [face, color] : mesh->face_colors) {
    red += color == std::array{1.0f, 0.0f, 0.0f};
    grey += color == std::array{0.5f, 0.5f, 0.5f};
  }
  EXPECT_EQ(red, 6u);
  EXPECT_EQ(grey, 3u);
}

TEST(CadBridge, unreadable_input_is_an_error_text) {
  TempFolder temp;
  const fs::path junk = temp.path() / "junk.igs";
  std::ofstream(junk) << "this is not a CAD file\n";
  auto step = read_step(junk);
  ASSERT_FALSE(step.ok());
  EXPECT_FALSE(step.error().empty());
  auto iges = read_and_tessellate_iges(junk, {}, {});
  ASSERT_FALSE(iges.ok());
  EXPECT_FALSE(read_and_tessellate_iges(temp.path() / "missing.igs", {}, {}).ok());
}

TEST(CadBridge, concurrent_reads_are_serialised_and_both_succeed) {
  TempFolder temp;
  const fs::path file = temp.path() / "assembly.step";
  ASSERT_TRUE(write_step_sample(file, "Assembly", box_and_cylinder()).ok());
  std::atomic<int> solids{0};
  auto job = [&] {
    auto model = read_step(file);
    if (!model.ok()) return;
    auto mesh = tessellate_model(*model, {}, {});
    if (mesh.ok()) solids += static_cast<int>(model->solid_count());
  };
  std::thread a(job), b(job);
  a.join();
  b.join();
  EXPECT_EQ(solids.load(), 4);
}

TEST(CadBridge, version_text_covers_the_meshing_parameters) {
  EXPECT_NE(cad_bridge_version({}), cad_bridge_version({.linear_deflection = 0.002}));
  EXPECT_EQ(cad_bridge_version({}), cad_bridge_version({.parallel = false}));
  EXPECT_NE(cad_bridge_version().find("7.6"), std::string::npos);
}

TEST(CadBridge, assembles_the_flat_hierarchy) {
  FlatHierarchy flat;
  flat.nodes = {{-1, "root"}, {0, "a"}, {7, "dangling parent kept"}};
  flat.solid_nodes = {1, -1, 1, 0, 9};
  flat.layers = {"L0", "L1"};
  flat.layer_solids = {{1, 3}, {0, 2}, {1, 0}, {1, 3}, {2, 0}, {0, 5}};
  std::vector<CachedNode> nodes;
  std::vector<CachedLayer> layers;
  assemble_hierarchy(flat, nodes, layers);
  const std::vector<CachedNode> want_nodes = {
      {std::nullopt, "root", {3}}, {0, "a", {0, 2}}, {7, "dangling parent kept", {}}};
  const std::vector<CachedLayer> want_layers = {{"L0", {2}}, {"L1", {3, 0}}};
  EXPECT_EQ(nodes, want_nodes);
  EXPECT_EQ(layers, want_layers);
}

}  // namespace
}  // namespace korvaine::document::step
