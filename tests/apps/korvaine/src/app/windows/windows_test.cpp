// The window hosting without a window: the windows and the trash confirmation laid out in an
// ImGui context over the fake importers' state, FileInformation over the production importers,
// the confirmation's outcomes with a mover of the test's own, and the hosting rules as a table.
#include "apps/korvaine/src/app/windows/windows.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"
#include "tests/support/imgui_context.h"

namespace korvaine::app::windows {
namespace {

namespace fs = std::filesystem;
using Kind = OpenWindow::Kind;

// Holds what one frame of the hosting needs: the fixture's state, an ImGui context and the
// window-side objects. Tests set `window` and `host`, call frame() and then look at what the
// hosting changed.
class Windows : public test_support::StateFixture {
 protected:
  // The ImGui context is made after the state and, in TearDown, destroyed before it, so no frame
  // can outlive the state that it draws.
  void SetUp() override {
    StateFixture::SetUp();
    imgui.emplace(ImVec2{1100, 760});
  }
  void TearDown() override {
    imgui.reset();
    StateFixture::TearDown();
  }

  // One frame of the window steps (the trash prompt, then the open window).
  void frame() {
    ImGuiIO& io = ImGui::GetIO();
    // ImGui needs a positive time step for every frame after the first; a fixed one keeps the
    // layout independent of the machine's speed.
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    UpdateContext u{*state, window, context, hooks, std::chrono::steady_clock::now()};
    // The prompt is drawn only while it is set, whereas the window step runs each frame and has to
    // cope with no open window by itself.
    if (window.trash_prompt) show_trash_confirmation(u, host);
    show_open_window(u, host);
    // Ends the frame. ImGui requires this before the next NewFrame, and tests call frame() more
    // than once.
    ImGui::Render();
  }
  // Leaves a.dxf loaded and installed, with all three files in the folder list.
  void open_three_files() {
    const auto files = make_files({"a.dxf", "b.dxf", "c.dxf"});
    open_path(*state, files[0]);
    wait_until_installed();
  }

  // Optional, so that the context's lifetime follows SetUp and TearDown and not the fixture
  // object's construction.
  std::optional<test_support::ImGuiTestContext> imgui;
  WindowState window;
  shell::Context context;
  UpdateHooks hooks;
  WindowsHost host;
};

TEST_F(Windows, file_information_and_layers_close_at_once_without_a_document) {
  // Both windows describe the loaded document, so without one a single frame is enough to close
  // them.
  for (Kind kind : {Kind::file_information, Kind::layers}) {
    window.open_window = {kind};
    frame();
    EXPECT_TRUE(window.open_window.none()) << int(kind);
  }
}

// A default report keeps the window open. Layers and preferences have no replacement here and run
// their own bodies, so the counter sees only the other four.
TEST_F(Windows, windows_stay_open_while_their_body_keeps_them) {
  open_three_files();
  int bodies = 0;
  const auto keep = [&](UpdateContext&) {
    ++bodies;
    return WindowReport{};
  };
  host.contents.help = keep;
  host.contents.licenses = keep;
  host.contents.about = keep;
  // This body also receives the information that the hosting gathered from the loaded a.dxf, hence
  // the format DXF.
  host.contents.file_information = [&](UpdateContext&, const FileInformation& info) {
    ++bodies;
    EXPECT_EQ(info.format, "DXF");
    return WindowReport{};
  };
  for (Kind kind : {Kind::help, Kind::licenses, Kind::about, Kind::file_information, Kind::layers,
                    Kind::preferences}) {
    window.open_window = {kind};
    frame();
    // The second frame shows that the window also survives a frame after the one in which it
    // appeared.
    frame();
    EXPECT_TRUE(window.open_window.is(kind)) << int(kind);
  }
  // Four replaced bodies, each drawn in two frames, make 8 calls.
  EXPECT_EQ(bodies, 8);
}

TEST_F(Windows, a_body_that_reports_closed_closes_its_window) {
  open_three_files();
  host.contents.help = [](UpdateContext&) { return WindowReport{.open = false}; };
  window.open_window = {Kind::help};
  frame();
  EXPECT_TRUE(window.open_window.none());
}

TEST_F(Windows, a_preferences_change_is_saved_and_its_error_kept) {
  // The body edits the preferences in the state directly; the `changed` flag in its report is what
  // leads the hosting to save them.
  host.contents.preferences = [](UpdateContext& u, WindowsHost&, float) {
    u.state.preferences.allow_multiple_instances = false;
    return WindowReport{.changed = true};
  };
  // The fixture's saver returns this error. The save is still recorded, the text goes to the
  // status error, and the window stays open.
  save_result = base::make_error("Could not write preferences.json: disk full");
  window.open_window = {Kind::preferences};
  frame();
  ASSERT_EQ(saved_preferences.size(), 1u);
  EXPECT_FALSE(saved_preferences[0].allow_multiple_instances);
  EXPECT_EQ(state->status_error, "Could not write preferences.json: disk full");
  EXPECT_TRUE(window.open_window.is(Kind::preferences));
}

struct HeightCase {
  float window_height;
  float content_height;
};

class PreferencesHeight : public ::testing::TestWithParam<HeightCase> {};

// The height less 180 is clamped at both ends: 300 gives 120, raised to 180; 500 gives 320, kept;
// 900 gives 720, cut to 360.
TEST_P(PreferencesHeight, is_the_window_height_less_180_within_180_to_360) {
  EXPECT_FLOAT_EQ(preferences_content_height(GetParam().window_height), GetParam().content_height);
}

INSTANTIATE_TEST_SUITE_P(Table, PreferencesHeight,
                         ::testing::Values(HeightCase{300, 180}, HeightCase{500, 320}, HeightCase{900, 360}));

TEST(CacheClearing, a_stopped_worker_gives_its_status_and_drops_the_receiver) {
  PreferencesWindowState preferences;
  {
    // The sender dies at the end of this block while the receiver lives on in `preferences`. That
    // is how a worker that ended without a result looks to the poll.
    auto [sender, receiver] = base::make_channel<document::StepCacheCleared>();
    preferences.clearing = std::move(receiver);
  }
  // This sender stays alive through the test, so the measurement is still running and nothing but
  // the poll could drop its receiver.
  auto [usage_sender, usage_receiver] = base::make_channel<document::StepCacheUsage>();
  preferences.measuring = std::move(usage_receiver);
  poll_cache_clearing(preferences);
  EXPECT_EQ(preferences.cache_status, "The CAD cache cleanup stopped unexpectedly.");
  EXPECT_FALSE(preferences.clearing);
  EXPECT_TRUE(preferences.measuring) << "only a result makes the measurement stale";
}

// Success and failure take the same path: the outcome becomes a status text, and both receivers
// go, because a size measured around the cleanup no longer describes the cache.
TEST(CacheClearing, a_result_becomes_the_status_and_drops_both_receivers) {
  struct Case {
    document::StepCacheCleared result;
    const char* status;
  };
  for (Case c : {Case{base::Result<void>(), "CAD file cache cleared."},
                 Case{base::make_error("Could not clear the CAD file cache: Permission denied"),
                      "Could not clear the CAD file cache: Permission denied"}}) {
    PreferencesWindowState preferences;
    auto [sender, receiver] = base::make_channel<document::StepCacheCleared>();
    auto [usage_sender, usage_receiver] = base::make_channel<document::StepCacheUsage>();
    preferences.clearing = std::move(receiver);
    preferences.measuring = std::move(usage_receiver);
    // The first poll finds an open but empty channel and must leave the status unset; only the
    // poll after the send picks up the result.
    poll_cache_clearing(preferences);
    EXPECT_FALSE(preferences.cache_status) << "nothing arrived yet";
    ASSERT_TRUE(sender.send(c.result));
    poll_cache_clearing(preferences);
    EXPECT_EQ(preferences.cache_status, c.status);
    EXPECT_FALSE(preferences.clearing);
    EXPECT_FALSE(preferences.measuring);
  }
}

TEST_F(Windows, layer_keys_select_and_toggle_layers) {
  // The model is put into the state directly. The layer keys need only its layer names, so no file
  // is loaded.
  auto model = std::make_shared<document::LoadedModel>();
  model->layer_names = {"Doors", "Walls", "walls"};
  state->model = model;
  LayersWindowState layers;
  struct Step {
    LayerKeys keys;
    std::optional<std::size_t> selected;
    std::set<std::string> hidden;
  };
  // The rows build on each other: each starts from the selection and hidden set that the row
  // before left. In the last row Down acts before Space: the selection goes from 0 to 1, then
  // Space shows the hidden Walls again, so only Doors stays hidden.
  const std::vector<Step> steps = {
      {{.up = true}, 2, {}},                    // Up without a selection: the last
      {{.down = true}, 2, {}},                  // Down on the last stays
      {{.up = true}, 1, {}},
      {{.space = true}, 1, {"Walls"}},          // names differing in case are two layers
      {{.up = true}, 0, {"Walls"}},
      {{.up = true}, 0, {"Walls"}},             // Up on the first stays
      {{.space = true}, 0, {"Doors", "Walls"}},
      {{.down = true, .space = true}, 1, {"Doors"}},
  };
  for (const Step& step : steps) {
    apply_layer_keys(*state, layers, step.keys);
    EXPECT_EQ(layers.selected, step.selected);
    EXPECT_EQ(state->hidden_layers, step.hidden);
  }
  // A separate window state brings back the case without a selection, which the rows above have
  // left behind.
  LayersWindowState fresh;
  apply_layer_keys(*state, fresh, {.down = true});
  EXPECT_EQ(fresh.selected, 0u) << "Down without a selection: the first";
}

struct FormatCase {
  const char* path;
  const char* format;
};

class FileFormatText : public ::testing::TestWithParam<FormatCase> {};

// The extension is taken without regard to case and shown in upper case, so part.StP gives STP. A
// name without an extension, a leading dot alone, a trailing dot, and an extension that is not
// valid UTF-8 all give Unknown.
TEST_P(FileFormatText, is_the_upper_case_extension) {
  EXPECT_EQ(file_format_text(GetParam().path), GetParam().format);
}

INSTANTIATE_TEST_SUITE_P(Table, FileFormatText,
                         ::testing::Values(FormatCase{"/a/plan.dxf", "DXF"}, FormatCase{"part.StP", "STP"},
                                           FormatCase{"/a/README", "Unknown"}, FormatCase{"/a/.hidden", "Unknown"},
                                           FormatCase{"/a/name.", "Unknown"},
                                           FormatCase{"/a/bad.\xFF\xFE", "Unknown"}));

// A binary STL of `triangles` facets.
std::vector<std::uint8_t> binary_stl(std::uint32_t triangles) {
  // The layout is an 80-byte header, a 4-byte facet count and 50 bytes per facet: a 12-byte
  // normal, 36 bytes of corners and a 2-byte attribute. Two facets make 84 + 100 = 184 bytes.
  // Whatever is not written below stays zero, normals included.
  std::vector<std::uint8_t> bytes(84 + 50 * triangles, 0);
  std::memcpy(bytes.data() + 80, &triangles, 4);
  for (std::uint32_t t = 0; t < triangles; ++t) {
    // Facet t lies in the plane z = t, so different facets share no corner. The offset of 12 below
    // skips the normal.
    float corners[9] = {0, 0, float(t), 1, 0, float(t), 0, 1, float(t)};
    std::memcpy(bytes.data() + 84 + 50 * t + 12, corners, sizeof corners);
  }
  return bytes;
}

TEST_F(Windows, file_information_counts_the_loaded_fixtures) {
  // The production importers, not the fixture's fake ones, because the counts have to come from
  // real parsing.
  const auto rows = loader::model_importers({});
  const fs::path dxf = folder.text_file(
      "plan.dxf",
      "0\nSECTION\n2\nENTITIES\n"
      "0\nLINE\n8\n0\n10\n0\n20\n0\n30\n0\n11\n10\n21\n0\n31\n0\n"
      "0\nLWPOLYLINE\n8\n0\n90\n3\n70\n0\n10\n0\n20\n0\n10\n5\n20\n5\n10\n10\n20\n0\n"
      "0\nENDSEC\n0\nEOF\n");
  const document::LoadedModel drawing = document::load_model_file(dxf, nullptr, false, rows);
  ASSERT_FALSE(drawing.failed()) << drawing.error;
  const FileInformation d = file_information(drawing, nullptr);
  EXPECT_EQ(d.format, "DXF");
  EXPECT_EQ(d.vector_object_count, 2u);
  EXPECT_EQ(d.vertex_count, 5u);  // the line's two ends and the polyline's three points
  EXPECT_EQ(d.triangle_count, 0u);
  EXPECT_EQ(d.file_size_bytes, fs::file_size(dxf));

  const fs::path stl = folder.file("part.stl", binary_stl(2));
  const document::LoadedModel part = document::load_model_file(stl, nullptr, false, rows);
  ASSERT_FALSE(part.failed()) << part.error;
  ASSERT_TRUE(part.scene);
  const FileInformation s = file_information(part, nullptr);
  EXPECT_EQ(s.format, "STL");
  EXPECT_EQ(s.triangle_count, 2u);
  // The vertex count is compared with the renderer's own statistics of the same scene instead of a
  // fixed number; the next line only sets a lower bound.
  EXPECT_EQ(s.vertex_count, gpu_3d_renderer::statistics_of(*part.scene).vertex_count);
  EXPECT_GE(s.vertex_count, 4u);
  EXPECT_EQ(s.mesh_count, part.scene->meshes.size());
  EXPECT_EQ(s.vector_object_count, 0u);
  // With the renderer's handle the counts are its statistics.
  gpu_3d_renderer::RendererScene handle;
  // These figures differ from the part's real ones, such as 3 triangles against 2, so the expected
  // values below can come only from the handle.
  handle.statistics = {.vertex_count = 7, .triangle_count = 3, .segment_count = 1, .mesh_count = 1};
  const FileInformation h = file_information(part, &handle);
  EXPECT_EQ(std::tuple(h.vertex_count, h.triangle_count, h.segment_count), std::tuple(7u, 3u, 1u));

  document::LoadedModel unnamed;
  // No file is written at this path, so the size stays empty, and the name has no extension to
  // give a format.
  unnamed.path = folder.path() / "README";
  EXPECT_EQ(file_information(unnamed, nullptr).format, "Unknown");
  EXPECT_FALSE(file_information(unnamed, nullptr).file_size_bytes);
}

TEST(GeometryPointCount, counts_the_defining_points) {
  using namespace geometry2d;
  Path path;
  path.segments = {LineTo{}, QuadraticTo{}, CubicTo{}, ArcTo{}};
  EXPECT_EQ(geometry_point_count(Line{}), 2u);
  EXPECT_EQ(geometry_point_count(Arc{}), 1u);
  EXPECT_EQ(geometry_point_count(Polyline{.points = {{}, {}, {}, {}}}), 4u);
  EXPECT_EQ(geometry_point_count(Spline{.control_points = {{}, {}, {}}}), 3u);
  // One for the path's start, then 1 for the line, 2 for the quadratic, 3 for the cubic and 1 for
  // the arc: 8 in all. Control points count, as they do for the spline.
  EXPECT_EQ(geometry_point_count(path), 1u + 1 + 2 + 3 + 1);
}

// ---- the trash confirmation ----

class TrashConfirmation : public Windows {
 protected:
  void SetUp() override {
    Windows::SetUp();
    // Stands in for the system trash. It records the path before deciding, so refused moves are
    // recorded too, and on success it deletes the file so that the disk agrees with the outcome.
    host.move_to_trash = [this](const fs::path& path) -> base::Result<void> {
      moved.push_back(path);
      if (refuse) return base::make_error("Permission denied");
      fs::remove(path);
      return base::Result<void>();
    };
  }
  std::vector<fs::path> moved;
  bool refuse = false;
};

TEST_F(TrashConfirmation, confirming_moves_the_entry_and_opens_the_one_at_its_place) {
  open_three_files();
  const auto files = state->folder_files;
  state->folder_index = 1;
  open_folder_entry(*state);
  wait_until_installed();
  // Set beforehand so that the check below can see the confirmation clear it.
  state->wrap_notice_time = Clock::now();
  window.trash_prompt = TrashPrompt{files[1], std::nullopt};
  // Removing index 1 from a, b, c leaves a, c. The index stays 1 and now points at c.dxf.
  EXPECT_EQ(confirm_move_to_trash(*state, window, host.move_to_trash), TrashOutcome::moved);
  EXPECT_EQ(moved, std::vector<fs::path>{files[1]});
  EXPECT_EQ(state->folder_files, (std::vector<fs::path>{files[0], files[2]}));
  EXPECT_EQ(state->folder_index, 1u);
  EXPECT_FALSE(state->wrap_notice_time);
  EXPECT_FALSE(window.trash_prompt);
  // The list and index change during the call, but the next file loads afterwards, so its path can
  // be checked only after this wait.
  wait_until_installed();
  EXPECT_EQ(state->current_path, files[2]);
}

TEST_F(TrashConfirmation, the_last_entry_closes_the_document) {
  const auto files = make_files({"only.dxf"});
  open_path(*state, files[0]);
  wait_until_installed();
  // A zoom other than 1 makes the reset of the view visible.
  state->view.zoom_factor = 3;
  window.trash_prompt = TrashPrompt{files[0], std::nullopt};
  EXPECT_EQ(confirm_move_to_trash(*state, window, host.move_to_trash), TrashOutcome::moved);
  EXPECT_TRUE(state->folder_files.empty());
  EXPECT_EQ(state->folder_index, 0u);
  EXPECT_FALSE(state->model);
  EXPECT_FALSE(state->current_path);
  EXPECT_FLOAT_EQ(state->view.zoom_factor, 1.0f);
}

TEST_F(TrashConfirmation, failures_keep_the_prompt_and_change_nothing) {
  open_three_files();
  const auto files = state->folder_files;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    fs::path prompt;
    TrashOutcome outcome;
    std::string error;
  };
  // The cases run in order on one state and their preparations are not undone: files[2] stays
  // deleted and `refuse` stays set. A case added at the end starts from there.
  const std::vector<Case> cases = {
      {"not in the list", [] {}, folder.path() / "elsewhere.dxf", TrashOutcome::not_in_folder_list,
       "The selected file is no longer in the current folder list."},
      {"gone from disk", [&] { fs::remove(files[2]); }, files[2], TrashOutcome::not_in_folder_list,
       "The selected file is no longer in the current folder list."},
      {"refused", [&] { refuse = true; }, files[0], TrashOutcome::failed,
       "Could not move " + files[0].string() + " to the trash: Permission denied"},
  };
  for (const Case& c : cases) {
    c.prepare();
    window.trash_prompt = TrashPrompt{c.prompt, std::nullopt};
    EXPECT_EQ(confirm_move_to_trash(*state, window, host.move_to_trash), c.outcome) << c.name;
    // Asserted, not expected, because the next line reads the prompt's error and needs the prompt
    // to exist.
    ASSERT_TRUE(window.trash_prompt) << c.name;
    EXPECT_EQ(window.trash_prompt->error, c.error) << c.name;
    EXPECT_EQ(state->folder_files, files) << c.name;
    EXPECT_EQ(state->current_path, files[0]) << c.name;
  }
  EXPECT_TRUE(fs::exists(files[0]));
}

}  // namespace
}  // namespace korvaine::app::windows
