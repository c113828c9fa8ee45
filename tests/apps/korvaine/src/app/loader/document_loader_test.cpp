/*
 * Checks the steps that turn a path into a PreparedDocument: progress, import, material usage,
 * atlases and, for a drawing given a view, its geometry and textures. Fake format rows stand in
 * for the real importers and a fake GUI for the GPU; the name of the file picks the outcome. Most
 * tests call the functions on their own thread, while the last two go through start_loader, where
 * jobs enter one channel and results leave by another.
 */
#include "apps/korvaine/src/app/loader/document_loader.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/apps/korvaine/src/app/loader/drawing_fixtures.h"
#include "tests/apps/korvaine/src/app/loader/fake_gui.h"
#include "tests/apps/korvaine/src/app/loader/fake_importers.h"
#include "tests/support/temp_folder.h"

namespace korvaine::app::loader {
namespace {

using test_support::FakeImports;
using test_support::TempFolder;

// Collects the panic reports of the test; restores the previous hook when it goes.
struct PanicRecorder {
  // Guards messages: the hook can append from a worker's thread while the test reads.
  std::mutex mutex;
  std::vector<std::string> messages;
  base::PanicHook previous;
  PanicRecorder() {
    // The hook keeps a pointer to this recorder, so the recorder must stay where it was built
    // until its destructor has put the previous hook back.
    previous = base::replace_panic_hook([this](const base::PanicReport& report) {
      std::lock_guard lock(mutex);
      messages.push_back(report.message);
    });
  }
  ~PanicRecorder() { base::set_panic_hook(previous); }
  // Returns a copy made under the lock, so the caller can compare it while reports may still come
  // in.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

TEST(app_core_loader, new_load_progress_only_for_staged_formats) {
  TempFolder folder;
  const auto step = folder.text_file("part.STEP", "0123456789");
  struct Case {
    std::filesystem::path path;
    bool has_progress;
    std::uint64_t argument;
  };
  // The argument is the file's size in bytes: 10 for the ten characters of part.STEP, and 0 where
  // the file does not exist, which is no error here. Extensions match in either case. A name with
  // an undecodable extension and the bare name "obj", which has no extension, get no progress.
  const Case cases[] = {
      {step, true, 10},
      {folder.path() / "missing.obj", true, 0},
      {folder.path() / "x.IGES", true, 0},
      {folder.path() / "x.stl", false, 0},
      {folder.path() / "x.dxf", false, 0},
      {folder.path() / "x.\xff", false, 0},
      {folder.path() / "obj", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const document::SharedProgress progress = new_load_progress(c.path);
    ASSERT_EQ(progress != nullptr, c.has_progress);
    if (progress) {
      EXPECT_EQ(progress->argument(), c.argument);
    }
  }
}

TEST(app_core_loader, atlas_progress_maps_into_the_last_stage) {
  struct Case {
    std::uint32_t v;
    std::uint32_t expected;
  };
  // The result is 3500 + v / 2 in whole numbers, held at 3999: 1 gives 3500, 500 gives 3750 and
  // 999 gives 3999, while 70000 would give 38500 and is cut to 3999.
  for (const Case c : {Case{0, 3500}, Case{1, 3500}, Case{500, 3750}, Case{999, 3999}, Case{70000, 3999}}) {
    auto progress = document::LoadProgress::create();
    atlas_progress_to_load_progress(progress, c.v);
    EXPECT_EQ(progress->value(), c.expected) << c.v;
  }
  atlas_progress_to_load_progress(nullptr, 10);  // no progress attached: nothing to set
}

TEST(app_core_loader, usage_merges_by_authored_identity_and_by_equal_values) {
  document::Scene3d scene;
  auto authored = std::make_shared<const document::Material3d>();
  auto mesh_with = [](document::SurfaceMaterial3d material, std::size_t triangles) {
    document::Mesh3d mesh;
    // Three indices make a triangle, so the list's length sets the count. The values can all be 0
    // because nothing here draws the mesh.
    mesh.indices.assign(triangles * 3, 0);
    mesh.material = std::move(material);
    return mesh;
  };
  document::SurfaceMaterial3d shared;
  shared.authored = authored;
  // Identity of the authored pointer outweighs the plain values, so this copy has to land in the
  // same entry as the first despite its other colour.
  document::SurfaceMaterial3d shared_other_colour = shared;  // same authored, other plain value
  shared_other_colour.base_color = {1, 2, 3, 255};
  document::SurfaceMaterial3d plain;
  plain.base_color = {10, 20, 30, 255};
  document::SurfaceMaterial3d other_plain = plain;
  other_plain.base_color = {10, 20, 31, 255};
  scene.push_mesh(mesh_with(shared, 2));
  scene.push_mesh(mesh_with(plain, 4));
  scene.push_mesh(mesh_with(shared_other_colour, 3));
  scene.push_mesh(mesh_with(plain, 1));
  scene.push_mesh(mesh_with(other_plain, 5));
  document::SurfaceMaterial3d loose_only;
  loose_only.base_color = {7, 7, 7, 255};
  scene.triangle_materials = {plain, loose_only};
  // Each number indexes triangle_materials, so loose triangles 0 and 2 use plain and triangle 1
  // uses loose_only.
  scene.triangles = {{.material = 0}, {.material = 1}, {.material = 0}};

  const std::vector<MaterialUsage> usage = collect_material_usage(scene);
  // Entries come in order of first appearance, meshes before loose triangles: authored, plain,
  // other_plain, loose_only. The last two plain colours stay apart from the first although one
  // differs from it by a single step of blue.
  ASSERT_EQ(usage.size(), 4u);
  EXPECT_EQ(usage[0].material.authored, authored);
  // 2 from the first mesh and 3 from the fourth colour variant that shares its authored material.
  EXPECT_EQ(usage[0].triangles, 5u);
  EXPECT_EQ(usage[0].meshes, 2u);
  EXPECT_EQ(usage[0].material.base_color, shared.base_color);  // the first mesh's copy
  EXPECT_EQ(usage[1].triangles, 7u);  // 4 + 1 + the two loose triangles naming it
  EXPECT_EQ(usage[1].meshes, 2u);
  EXPECT_EQ(usage[2].triangles, 5u);
  EXPECT_EQ(usage[2].meshes, 1u);
  EXPECT_EQ(usage[3].material.base_color, loose_only.base_color);
  EXPECT_EQ(usage[3].triangles, 1u);
  // Loose triangles add to the triangle count but not to the mesh count, so a material used by
  // them alone has no mesh.
  EXPECT_EQ(usage[3].meshes, 0u);
}

TEST(app_core_loader, scene_is_prepared_and_its_geometry_released) {
  auto fakes = std::make_shared<FakeImports>();
  const auto rows = test_support::fake_rows(fakes);
  TempFolder folder;
  // The text is never parsed: the extension selects the fake row, which returns one triangle, one
  // node and one texture. Its size does feed the progress argument.
  const auto path = folder.text_file("model.obj", "v 0 0 0\n");
  const auto progress = new_load_progress(path);
  const PreparedDocument document = load_and_prepare_document(path, std::nullopt, progress, *rows);

  ASSERT_TRUE(document.model);
  EXPECT_FALSE(document.error_text);
  // 3500 before the atlases, then 3500 + v / 2 for the builder's progress v
  EXPECT_GT(progress->value(), 3500u);
  EXPECT_LE(progress->value(), 3999u);
  ASSERT_TRUE(document.atlases);
  EXPECT_TRUE(document.atlases->has_geometry);
  EXPECT_FALSE(document.atlases->has_textures);  // no surface names the texture
  EXPECT_EQ(document.atlases->statistics.triangle_count, 1u);  // the renderer keeps what it draws
  EXPECT_TRUE(document.atlases->gpu_data);
  ASSERT_EQ(document.material_usage.size(), 1u);
  EXPECT_EQ(document.material_usage[0].triangles, 1u);
  const document::Scene3d& scene = *document.model->scene;
  // Mesh data goes once the atlases hold it, while the nodes and texture names stay readable. The
  // scene can therefore not be used to build the atlases a second time.
  EXPECT_TRUE(scene.meshes.empty());
  EXPECT_EQ(scene.nodes.size(), 1u);
  ASSERT_EQ(scene.textures.size(), 1u);
  EXPECT_EQ(scene.textures[0].name, "wood.png");
  ASSERT_TRUE(scene.textures[0].pixels);
  // The pixel pointer stays set and refers to an empty vector, so code that follows it need not
  // handle null, but must not expect width * height * 4 bytes.
  EXPECT_TRUE(scene.textures[0].pixels->empty());
  EXPECT_FALSE(document.shown_frame);
  EXPECT_EQ(document.view_prepared, 0u);
}

TEST(app_core_loader, failed_load_carries_the_file_name_and_nothing_else) {
  auto fakes = std::make_shared<FakeImports>();
  const auto rows = test_support::fake_rows(fakes);
  TempFolder folder;
  const PreparedDocument document =
      load_and_prepare_document(folder.text_file("fail.stl", ""), std::nullopt, nullptr, *rows);
  EXPECT_FALSE(document.model);
  ASSERT_TRUE(document.error_text);
  // The loader puts the file name, without its folder, in front of the importer's text. The null
  // progress passed above is allowed.
  EXPECT_EQ(*document.error_text, "fail.stl: fake import error");
  EXPECT_TRUE(document.material_usage.empty());
  const PreparedDocument drawing =
      load_and_prepare_document(folder.text_file("plan.dxf", ""), std::nullopt, nullptr, *rows);
  ASSERT_TRUE(drawing.model);
  EXPECT_EQ(drawing.model->items.size(), 1u);
  EXPECT_EQ(drawing.view_prepared, 0u);  // the foreground loader prepares no view
}

TEST(app_core_loader, a_drawing_given_a_view_is_prepared_for_it) {
  struct Case {
    geometry::ViewRect rect;
  };
  const Case cases[] = {{{0, 0, 1100, 760}}, {{0, 0, 30, 20}}};  // the second is below the margins
  for (const Case& c : cases) {
    auto gui = std::make_shared<test_support::FakeGui>();
    const document::LoadedModel model = test_support::glowing_squares(3);
    PreparedDocument prepared;
    prepare_drawing_for_view(model, {gui, c.rect}, prepared);
    // The three squares span 60 x 10 units, and the scale that fits them must stay positive even
    // in the 30 x 20 view, where the margins alone exceed the space.
    const float fit = geometry::world_to_view_scale(c.rect, model.view_extents, 1.0f);
    EXPECT_GT(fit, 0.0f);
    EXPECT_EQ(prepared.view_prepared, 1u);
    EXPECT_FLOAT_EQ(prepared.effect_scale, view_2d::effect_scale_for(fit));
    // Each square has its own glow id and so forms a run of its own: three items give three
    // geometries, three textures and three uploads.
    EXPECT_EQ(prepared.vector_drawing.item_geometry.size(), 3u);
    ASSERT_EQ(prepared.item_textures.size(), 3u);
    for (const auto& slot : prepared.item_textures) EXPECT_TRUE(slot.texture);
    ASSERT_EQ(gui->upload_count(), 3u);
    EXPECT_TRUE(gui->uploads[0].linear_filter);
  }
}

TEST(app_core_loader, worker_survives_a_throwing_importer) {
  // An importer that throws ends its load with the worker's stopped text; running out of
  // memory is the import's own error, and no panic.
  struct Case {
    const char* bad_name;
    const char* error;
    std::vector<std::string> panics;
  };
  // The dispatch turns an importer's std::exception into its own error; anything else thrown
  // reaches the worker's catch-all.
  const Case cases[] = {
      {"bad.stl", "bad.stl: the file loader stopped unexpectedly", {"korvaine-loader worker panicked"}},
      {"oom.stl", "oom.stl: STL import ran out of memory", {}},
      {"throws.stl", "throws.stl: STL import failed: fake importer failure", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad_name);
    // Declared before the loader, so it is destroyed after it and still records while the loader
    // is being torn down.
    PanicRecorder panics;
    auto fakes = std::make_shared<FakeImports>();
    TempFolder folder;
    const auto bad = folder.text_file(c.bad_name, "");
    const auto good = folder.text_file("good.stl", "");
    auto loader = start_loader(test_support::fake_rows(fakes));
    ASSERT_TRUE(loader) << loader.error();
    // Both jobs are queued before a result is read, so the good one is already waiting, or soon
    // will be, when the bad one fails. Generations 7 and 8 tie each result to its job.
    ASSERT_TRUE(loader->jobs.send({bad, 7, nullptr}));
    ASSERT_TRUE(loader->jobs.send({good, 8, nullptr}));

    std::optional<LoadResult> first = loader->results.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->load_generation, 7u);
    EXPECT_FALSE(first->document.model);
    EXPECT_EQ(first->document.error_text, c.error);
    std::optional<LoadResult> second = loader->results.recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, good);
    EXPECT_EQ(second->load_generation, 8u);
    EXPECT_TRUE(second->document.model);
    // The second result has arrived by now, so the first load, including its report, is over. An
    // empty list is the expected answer for the two exceptions the dispatch handles itself.
    EXPECT_EQ(panics.taken(), c.panics);
  }
}

TEST(app_core_loader, worker_ends_when_its_job_channel_closes) {
  auto fakes = std::make_shared<FakeImports>();
  auto loader = start_loader(test_support::fake_rows(fakes));
  ASSERT_TRUE(loader);
  loader->jobs = base::Sender<LoadJob>();  // the only sender goes: the worker leaves its loop
  // Returns only if the loop ended; the order matters, since joining while the sender is still
  // open would wait for a worker that waits for jobs.
  loader->worker.join();
  EXPECT_FALSE(loader->worker.joinable());
  EXPECT_FALSE(loader->results.recv().has_value());  // its result sender went with it
}

}  // namespace
}  // namespace korvaine::app::loader
