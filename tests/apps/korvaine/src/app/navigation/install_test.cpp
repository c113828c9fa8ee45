/*
 * Checks what happens to the application state when a prepared document becomes the shown one.
 * install_document replaces the model, clears what belonged to the previous document, records the
 * file in the saved preferences and picks the view and display mode. For drawings,
 * refresh_drawing_state derives shown_drawing from the untouched model whenever layers are hidden
 * or a background is chosen; when it is null, the model itself is shown. The remaining tests cover
 * stashing a 3D document behind its 2D view, dropping a custom environment and emptying the
 * preload cache.
 */
#include "apps/korvaine/src/app/navigation/install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/document/surface_material.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;
using DM = DisplayMode3d;

// Builds prepared documents in memory, so no importer runs and the paths need not exist on disk.
class app_core_install : public test_support::StateFixture {
 protected:
  // A drawing of one line per layer name, at `path`.
  static loader::PreparedDocument drawing(const fs::path& path, const std::vector<std::string>& layers) {
    document::LoadedModel model;
    model.path = path;
    for (const std::string& layer : layers) {
      geometry2d::GeometryList line;
      line.push_back(geometry2d::Line{{0, 0}, {10, 5}});
      model.items.push_back(geometry2d::new_drawing_item(layer, std::move(line), {}));
    }
    // Matches the box of the line from (0, 0) to (10, 5) that each layer holds.
    model.view_extents = {0, 0, 10, 5};
    loader::PreparedDocument document;
    // The model becomes const and shared once built. Hiding layers or adapting colours therefore
    // yields a second model in shown_drawing instead of editing this one.
    document.model = std::make_shared<const document::LoadedModel>(std::move(model));
    return document;
  }
  // A 3D document needs two parts here: the scene with its node, which gives the part tree, and
  // the atlases, which hold the render data. Both flags are set, so with no chosen mode it would
  // be shown as textured_fill.
  static loader::PreparedDocument scene(const fs::path& path) {
    document::LoadedModel model;
    model.path = path;
    model.scene.emplace();
    model.scene->nodes.push_back({.name = "part"});
    loader::PreparedDocument document;
    document.model = std::make_shared<const document::LoadedModel>(std::move(model));
    document.atlases = gpu_3d_renderer::RendererScene{.has_geometry = true, .has_textures = true};
    return document;
  }
  // Reads what is on display: the derived drawing if there is one, otherwise the model. Names come
  // in item order.
  std::vector<std::string> shown_layers() const {
    std::vector<std::string> names;
    const auto& model = state->shown_drawing ? state->shown_drawing : state->model;
    for (const auto& item : model->items) names.push_back(item.name);
    return names;
  }
};

TEST(app_core_display_mode, table) {
  struct Case {
    std::optional<DM> chosen;
    bool scene, surfaces, textures, path_tracing;
    DM expected;
  };
  // Without surfaces the answer is wireframe, whatever was chosen. With them, a choice that cannot
  // be met falls back to the default, which is textured_fill if there are textures and shaded_fill
  // if not. For example, path_tracing with textures but no path tracing support gives
  // textured_fill.
  const Case cases[] = {
      {std::nullopt, false, false, false, false, DM::wireframe},      // a drawing
      {DM::textured_fill, true, false, true, true, DM::wireframe},    // lines only
      {std::nullopt, true, true, true, false, DM::textured_fill},
      {std::nullopt, true, true, false, false, DM::shaded_fill},
      {DM::wireframe, true, true, true, false, DM::wireframe},
      {DM::shaded_wire, true, true, true, false, DM::shaded_wire},
      {DM::shaded_fill, true, true, true, false, DM::shaded_fill},
      {DM::textured_fill, true, true, true, false, DM::textured_fill},
      {DM::textured_fill, true, true, false, false, DM::shaded_fill},
      {DM::path_tracing, true, true, false, true, DM::path_tracing},
      {DM::path_tracing, true, true, true, false, DM::textured_fill},
      {DM::path_tracing, true, true, false, false, DM::shaded_fill},
  };
  for (const Case& c : cases) {
    const gpu_3d_renderer::RendererScene atlases{.has_geometry = c.surfaces, .has_textures = c.textures};
    // A null pointer stands for a drawing, which has no atlases. In the failure text, 9 marks a
    // row with no chosen mode.
    EXPECT_EQ(choose_display_mode(c.chosen, c.scene ? &atlases : nullptr, c.path_tracing), c.expected)
        << int(c.chosen.value_or(DM(9))) << c.surfaces << c.textures << c.path_tracing;
  }
}

TEST_F(app_core_install, records_the_file_clears_the_old_document_and_zooms) {
  const fs::path path = folder.path() / "part.stl";
  // Leftovers of a previous document, set so that the install has something to clear. The chosen
  // display mode is different: it is the user's choice and must survive.
  state->measure_mode = true;
  state->measurement.rulers.push_back({});
  state->hidden_layers = {"walls"};
  state->cad_visibility.hidden_nodes = {3};
  state->chosen_display_mode = DM::shaded_wire;
  install_document(*state, path, scene(path));
  // The one save comes from the new entry in the recent files.
  ASSERT_EQ(saved_preferences.size(), 1u);
  EXPECT_EQ(saved_preferences[0].recent_files, std::vector<fs::path>{path});
  EXPECT_FALSE(state->status_error);
  EXPECT_FALSE(state->measure_mode);
  EXPECT_TRUE(state->measurement.rulers.empty());
  EXPECT_TRUE(state->hidden_layers.empty());
  EXPECT_TRUE(state->cad_visibility.hidden_nodes.empty());
  // A 3D scene starts at zoom 1.5 and a drawing at 1.0, as the second half of the test shows.
  EXPECT_FLOAT_EQ(state->view.zoom_factor, 1.5f);
  EXPECT_EQ(state->display_mode, DM::shaded_wire);
  EXPECT_TRUE(state->cad_scene_slot);  // the scene has a part tree
  EXPECT_TRUE(state->view_change_time);

  // The same file again changes no list, so nothing is saved; a failed save is reported.
  install_document(*state, path, scene(path));
  EXPECT_EQ(saved_preferences.size(), 1u);
  // Makes the next save fail. The error goes to status_error, and the drawing is installed all the
  // same.
  save_result = base::make_error("disk full");
  install_document(*state, folder.path() / "other.dxf", drawing(folder.path() / "other.dxf", {"0"}));
  EXPECT_EQ(state->status_error, "disk full");
  EXPECT_FLOAT_EQ(state->view.zoom_factor, 1.0f);
  // shaded_wire is still the chosen mode, but a drawing has no surfaces to shade.
  EXPECT_EQ(state->display_mode, DM::wireframe);
  EXPECT_FALSE(state->cad_scene_slot);
  EXPECT_FALSE(state->view_change_time);
}

TEST_F(app_core_install, default_surfaces_take_the_default_material) {
  // Must be set before the install, which is when surfaces marked is_default are given this
  // material.
  state->preferences.default_material_3d.color = {10, 20, 30};
  loader::PreparedDocument document = scene(folder.path() / "a.stl");
  document::SurfaceMaterial3d authored_default;
  authored_default.is_default = true;
  document::SurfaceMaterial3d own;
  own.base_color = {1, 2, 3, 255};
  // One surface with the importer's default and one with its own colour: the first is replaced,
  // the second keeps its base_color.
  document.material_usage = {{.material = authored_default}, {.material = own}};
  install_document(*state, folder.path() / "a.stl", std::move(document));
  ASSERT_EQ(state->material_usage.size(), 2u);
  // Comparing the diagnostic texts covers more of the material than the single colour component
  // checked below.
  EXPECT_EQ(document::diagnostic_text(state->material_usage[0].material),
            document::diagnostic_text(
                document::surface_material_from_default(state->preferences.default_material_3d)));
  EXPECT_EQ(state->material_usage[0].material.base_color[0], 10);
  EXPECT_EQ(state->material_usage[1].material.base_color, own.base_color);
}

TEST_F(app_core_install, hidden_layers_fold_ascii_case_only) {
  const fs::path path = folder.path() / "plan.dxf";
  install_document(*state, path, drawing(path, {"Walls", "WALLS", "doors", "\xC3\x84rea", "\xC3\xA4rea"}));
  EXPECT_FALSE(state->shown_drawing);  // nothing hidden, no background chosen
  const auto generation = state->document_generation;
  // "walls" hides both "Walls" and "WALLS". The other entry starts with the bytes C3 A4, so it
  // hides only the layer spelled with them; the upper-case letter, C3 84, is a different name and
  // stays visible.
  state->hidden_layers = {"walls", "\xC3\xA4rea"};
  // Any value but 0 would do: the refresh has to reset it, because a view prepared for the old
  // drawing no longer fits.
  state->view_prepared = 1;
  refresh_drawing_state(*state);
  EXPECT_GT(state->document_generation, generation);
  // The shared atomic copy has to follow the state's own counter.
  EXPECT_EQ(state->shared_document_generation->load(), state->document_generation);
  EXPECT_EQ(state->view_prepared, 0u);
  EXPECT_EQ(shown_layers(), (std::vector<std::string>{"doors", "\xC3\x84rea"}));
  // With nothing hidden there is nothing to derive, so shown_drawing goes back to null instead of
  // becoming a full copy.
  state->hidden_layers.clear();
  refresh_drawing_state(*state);
  EXPECT_FALSE(state->shown_drawing);
}

TEST_F(app_core_install, a_chosen_background_adapts_the_drawing) {
  struct Case {
    std::optional<bool> white_cad;
    const char* name;
    bool adapted;
    std::uint32_t background;
  };
  const Case cases[] = {
      {true, "plan.dxf", true, document::white_background},
      {false, "plan.dxf", false, document::dark_canvas_background},  // already dark
      {std::nullopt, "plan.dxf", false, document::dark_canvas_background},
      {true, "logo.svg", false, document::dark_canvas_background},  // SVG follows its own flag
  };
  for (const Case& c : cases) {
    state->preferences.white_background_cad = c.white_cad;
    const fs::path path = folder.path() / c.name;
    install_document(*state, path, drawing(path, {"0"}));
    EXPECT_EQ(static_cast<bool>(state->shown_drawing), c.adapted) << c.name;
    // When nothing was adapted, the model itself is checked and must still carry the dark
    // background.
    const auto& shown = state->shown_drawing ? state->shown_drawing : state->model;
    EXPECT_EQ(shown->adapted_background, c.background) << c.name;
    // The adaptation goes into shown_drawing only, so a later install or refresh starts from the
    // original colours.
    EXPECT_EQ(state->model->adapted_background, document::dark_canvas_background);
  }
}

TEST_F(app_core_install, the_2d_view_of_a_3d_file_returns_to_3d) {
  const fs::path path = folder.path() / "part.dxf";
  install_document(*state, path, scene(path));
  // Keeps the pointer so that the return can be checked by identity: the very same model must come
  // back, not a reloaded one.
  const auto model = state->model;
  // Values that differ from the 3D starting view, so a restored view can be told from a reset one.
  state->view.zoom_factor = 2.5f;
  state->view.pan_x = 7.0f;
  stash_3d_document(*state, *drawing(path, {"0"}).model);
  EXPECT_FALSE(state->model->scene);
  EXPECT_FALSE(state->atlases);
  EXPECT_FLOAT_EQ(state->view.zoom_factor, 1.0f);
  // State gathered in the 2D view belongs to that drawing and must not leak into the 3D document
  // on return.
  state->measure_mode = true;
  state->hidden_layers = {"0"};
  const auto generation = state->document_generation;
  return_to_3d_view(*state);
  EXPECT_EQ(state->model, model);
  EXPECT_TRUE(state->atlases);
  EXPECT_FLOAT_EQ(state->view.zoom_factor, 2.5f);
  EXPECT_FLOAT_EQ(state->view.pan_x, 7.0f);
  EXPECT_FALSE(state->measure_mode);
  EXPECT_TRUE(state->hidden_layers.empty());
  // The generation goes up even though the model is an old one, because the shown document has
  // changed.
  EXPECT_GT(state->document_generation, generation);
  EXPECT_FALSE(state->stashed_3d);
  return_to_3d_view(*state);  // nothing stashed: nothing changes
  EXPECT_EQ(state->model, model);
}

TEST_F(app_core_install, a_custom_environment_is_forgotten_once) {
  // The path is held in two places, the preferences and the environment, and both must be cleared.
  // The second call below finds nothing to forget and so does not save again.
  state->preferences.custom_environment_path_3d = "/hdr/sky.exr";
  environment::request_custom_hdr(state->environment, "/hdr/sky.exr");
  forget_custom_environment(*state);
  EXPECT_FALSE(environment::custom_hdr_path(state->environment));
  EXPECT_FALSE(state->preferences.custom_environment_path_3d);
  ASSERT_EQ(saved_preferences.size(), 1u);
  forget_custom_environment(*state);
  EXPECT_EQ(saved_preferences.size(), 1u);
}

TEST_F(app_core_install, cached_scenes_are_collected_at_exit) {
  insert_preloaded(state->preload_cache, "/a.stl", scene("/a.stl"));
  insert_preloaded(state->preload_cache, "/b.dxf", drawing("/b.dxf", {"0"}));
  insert_preloaded(state->preload_cache, "/c.stl", scene("/c.stl"));
  // Only the two entries with atlases yield a scene. The drawing is dropped with the rest, since
  // the cache must end up empty in both its map and its order.
  EXPECT_EQ(collect_cached_scenes(state->preload_cache).size(), 2u);
  EXPECT_TRUE(state->preload_cache.documents.empty());
  EXPECT_TRUE(state->preload_cache.order.empty());
}

}  // namespace
}  // namespace korvaine::app
