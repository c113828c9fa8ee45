// The graphics start-up work on lavapipe with validation on and the user folders in a
// temporary home: the quality report reaches standard error and quality.log, the vector
// renderer is installed, and the pipeline cache is on disk, valid, and taken up again by a
// second start.
#include "apps/korvaine/src/app/graphics_startup/graphics_startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/korvaine/src/app/startup/startup.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipeline_cache.h"
#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/support/temp_folder.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;
using gpu::testing::joined;
using gpu::testing::TestGpu;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The scene pipeline variant a model's first frame draws with under `p`.
gpu_3d_renderer::ScenePipelineKey first_frame_key(const Preferences& p, bool textures) {
  return gpu_3d_renderer::scene_pipeline_key(
      gpu_3d_renderer::msaa_sample_count(p.msaa_samples_3d), p.shadow_quality_3d,
      p.shading_mode_3d == ShadingMode3d::simple,
      {.debug_views = false,
       .image_lighting = gpu_3d_renderer::is_hdr_preset(p.default_lighting_scene_3d),
       .material_textures = textures});
}

class GraphicsStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
    }
    ::setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
    ASSERT_TRUE(gpu_.ok()) << gpu_.error;
    ASSERT_TRUE(gpu_.validation()) << "the Vulkan validation layer is not installed";
  }
  void TearDown() override {
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_STATE_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    const auto messages = gpu_.finish();
    EXPECT_TRUE(messages.empty()) << joined(messages);
  }
  shell::RenderState render_state() const {
    shell::RenderState state;
    state.adapter = gpu_.adapter();
    state.device = gpu_.device();
    state.queue = gpu_.queue();
    return state;
  }
  // One start: the report text and the adjusted preferences.
  std::string start(Preferences& preferences, shell::RenderState& state) {
    std::string err;
    run_graphics_startup(state, preferences,
                         {.report = {.also_to = [&](std::string_view t) { err = t; }}});
    return err;
  }
  fs::path quality_log() const {
    return home_.path() / "state" / "Korvaine" / "logs" / "quality.log";
  }
  fs::path cache_folder() const { return home_.path() / "cache" / "Korvaine" / "pipeline-cache"; }

  test_support::TempFolder home_;
  std::vector<std::pair<std::string, std::string>> saved_;
  TestGpu gpu_;
};

TEST_F(GraphicsStartup, report_renderers_and_pipeline_cache) {
  {
    shell::RenderState state = render_state();
    Preferences preferences;
    const std::string err = start(preferences, state);
    std::ifstream in(quality_log(), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log + "\n", err);
    const auto lines = lines_of(log);
    EXPECT_EQ(lines.size(), 29u);
    for (const char* line : {"  Type: Cpu", "  Backend: Vulkan", "  2x MSAA: false",
                             "  4x MSAA: true", "  Mode: Automatic"}) {
      EXPECT_TRUE(has_line(lines, line)) << line << "\n" << log;
    }
    // The report's selection is the preferences' state after the choice.
    EXPECT_EQ(has_line(lines, "  Lighting: Faster lighting"),
              preferences.shading_mode_3d == ShadingMode3d::simple);
    {
      std::shared_lock lock(state.resources->lock);
      EXPECT_NE(state.resources->map.get<gpu_renderer::VectorResources>(), nullptr);
      EXPECT_NE(state.resources->map.get<gpu_3d_renderer::Renderer3dResources>(), nullptr);
      EXPECT_NE(state.resources->map.get<pipeline_cache::PipelineCacheResource>(), nullptr);
    }
    const fs::path file = pipeline_cache::pipeline_cache_file_path(
        cache_folder(), state.adapter.pipeline_cache_key());
    std::ifstream cache(file, std::ios::binary);
    char magic[8] = {};
    cache.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), "KORVPC01");
    EXPECT_TRUE(pipeline_cache::read_pipeline_cache_file(file));
    state.resources->map.clear();  // the shell drops its resources at exit
  }
  {
    // A second start in safe mode takes the saved cache up and keeps the saved choices.
    shell::RenderState state = render_state();
    Preferences preferences;
    apply_safe_mode_overrides(preferences);
    const Preferences before = preferences;
    const auto lines = lines_of(start(preferences, state));
    EXPECT_TRUE(has_line(lines, "  Mode: Manual (benchmark results do not replace saved choices)"));
    EXPECT_EQ(preferences, before);
    const auto entry = pipeline_cache::pipeline_cache_lookup(state.device);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->cache.was_rejected());
    EXPECT_TRUE(pipeline_cache::read_pipeline_cache_file(entry->path));
    state.resources->map.clear();
  }
}

// A choice settled before the probe's measurements (too little memory for the realistic
// defaults) reaches the GUI thread while the probe still runs: once, with the renderers
// installed and the untextured first frame's scene pipelines built (the textured one's follow),
// and equal to what the start-up leaves at its end.
TEST_F(GraphicsStartup, a_choice_settled_early_is_handed_on_before_the_probe_ends) {
  shell::RenderState state = render_state();
  Preferences preferences;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Preferences> early;
  bool renderers_ready = false;
  bool variant_ready = false;
  bool textured_later = false;  // the textured model's variant is built after the hand-over
  bool probe_saw_early = false;
  GraphicsStartupOptions options;
  options.report.memory_bytes = 1ull << 30;
  options.report.write_log_file = false;
  options.report.run_probe = [&](bool) {
    std::unique_lock lock(mutex);
    probe_saw_early = changed.wait_for(lock, std::chrono::seconds(60), [&] { return !early.empty(); });
    return QualityProbeResults{};
  };
  options.ready_early = [&](const Preferences& chosen) {
    bool installed = false;
    bool built = false;
    {
      std::shared_lock lock(state.resources->lock);
      if (const auto* r = state.resources->map.get<gpu_3d_renderer::Renderer3dResources>()) {
        installed = state.resources->map.get<gpu_renderer::VectorResources>() != nullptr;
        built = r->pipeline_variants.variants.contains(first_frame_key(chosen, false));
        textured_later = !r->pipeline_variants.variants.contains(first_frame_key(chosen, true));
      }
    }
    std::lock_guard lock(mutex);
    early.push_back(chosen);
    renderers_ready = installed;
    variant_ready = built;
    changed.notify_all();
  };
  run_graphics_startup(state, preferences, options);
  EXPECT_TRUE(probe_saw_early);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0], preferences);
  EXPECT_EQ(preferences.shading_mode_3d, ShadingMode3d::simple);
  EXPECT_TRUE(renderers_ready);
  EXPECT_TRUE(variant_ready);
  EXPECT_TRUE(textured_later);
  {
    std::shared_lock lock(state.resources->lock);
    const auto* r = state.resources->map.get<gpu_3d_renderer::Renderer3dResources>();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->pipeline_variants.variants.contains(first_frame_key(preferences, true)));
    EXPECT_TRUE(r->pipeline_variants.building_ahead.empty());
  }
  state.resources->map.clear();
}

// A choice the probe has not settled when the renderers stand (enough memory, 4x MSAA to
// measure): the fast defaults' untextured first-frame variant is built while the probe still
// runs, so a probe that ends on them (as every CPU device's does) hands over a choice whose
// first frame is built already; the choice itself is still the probe's.
TEST_F(GraphicsStartup, the_fast_defaults_first_frame_is_built_while_the_probe_runs) {
  shell::RenderState state = render_state();
  Preferences preferences;
  Preferences fast = preferences;
  apply_quality_choice(fast, QualityFacts{});
  ASSERT_NE(fast, preferences) << "the default preferences are the fast defaults already";
  bool built_during_probe = false;
  GraphicsStartupOptions options;
  options.report.memory_bytes = 8ull << 30;
  options.report.write_log_file = false;
  options.report.run_probe = [&](bool with_msaa4) {
    EXPECT_TRUE(with_msaa4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!built_during_probe && std::chrono::steady_clock::now() < deadline) {
      {
        std::shared_lock lock(state.resources->lock);
        const auto* r = state.resources->map.get<gpu_3d_renderer::Renderer3dResources>();
        built_during_probe = r && r->pipeline_variants.variants.contains(first_frame_key(fast, false));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return QualityProbeResults{};
  };
  run_graphics_startup(state, preferences, options);
  EXPECT_TRUE(built_during_probe);
  EXPECT_EQ(preferences, fast);
  {
    std::shared_lock lock(state.resources->lock);
    const auto* r = state.resources->map.get<gpu_3d_renderer::Renderer3dResources>();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->pipeline_variants.building_ahead.empty());
  }
  state.resources->map.clear();
}

// The probe's measurements that follow an early choice only fill the report: they wait until
// the GUI has drawn its first view with the choice (here a stand-in that waits for the early
// send), so that they do not hold the GPU queue while that view is drawn, and they are left out
// once the GUI is gone (the window closed), before that view or between two measurements after
// it; the ones that settle the choice run before. A clock that makes every run last a second
// fails the compute measurement, which settles the choice on the fast defaults; too little
// memory settles it before any measurement. The report gives what was left out as not measured,
// and the pipeline cache is saved either way.
TEST_F(GraphicsStartup, measurements_after_an_early_choice_wait_for_the_first_view_and_end_with_the_gui) {
  struct Case {
    const char* name;
    std::uint64_t memory;
    // What the GUI answers: the first wait, then each later question whether it is still there
    // (past the list: still there).
    std::vector<bool> gui_there;
    std::size_t submissions_before_view;  // the compute warm-up and its two timed runs, or none
    std::size_t submissions_after_view;   // a raster run is a warm-up and three timed runs
    const char* compute_line;
    const char* raster_line;
    const char* msaa_line_start;
  };
  const char* compute_failed = "  Compute: 1000.000 ms (maximum 2.000 ms) [FAIL]";
  const char* raster_failed = "  1080p textured shading: 333.333 ms (maximum 4.000 ms) [FAIL]";
  const char* raster_left_out = "  1080p textured shading: not measured";
  const char* msaa_measured = "  1080p textured shading with 4x MSAA: 333.333 ms";
  const char* msaa_left_out = "  1080p textured shading with 4x MSAA: not measured";
  const Case cases[] = {
      {"compute over its limit", 8ull << 30, {}, 3, 8, compute_failed, raster_failed, msaa_measured},
      {"too little memory", 1ull << 30, {}, 0, 7, compute_failed, raster_failed, msaa_left_out},
      {"window closed before the first view", 8ull << 30, {false}, 3, 0, compute_failed, raster_left_out,
       msaa_left_out},
      {"window closed after the first view", 8ull << 30, {true, false}, 3, 4, compute_failed, raster_failed,
       msaa_left_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_folder());
    shell::RenderState state = render_state();
    Preferences preferences;
    std::mutex mutex;
    std::condition_variable changed;
    bool sent_early = false;
    bool view_drawn = false;
    std::size_t answers = 0;
    std::vector<bool> submitted_after_view;
    std::string report;
    GraphicsStartupOptions options;
    options.report.memory_bytes = c.memory;
    options.report.write_log_file = false;
    // The standard-error copy: the report and one more line feed.
    options.report.also_to = [&](std::string_view text) { report = text.substr(0, text.size() - 1); };
    auto ticks = std::make_shared<std::int64_t>(0);
    options.report.probe.clock = [ticks] { return ProbeDuration(std::chrono::seconds(++*ticks)); };
    options.report.probe.wait = [&](const gpu::Device& device, gpu::SubmissionIndex index) {
      {
        std::lock_guard lock(mutex);
        submitted_after_view.push_back(view_drawn);
      }
      device.wait_for(index);
      return !device.is_lost();
    };
    options.ready_early = [&](const Preferences&) {
      std::lock_guard lock(mutex);
      sent_early = true;
      changed.notify_all();
    };
    options.wait_for_first_view = [&] {
      std::unique_lock lock(mutex);
      const bool there = answers < c.gui_there.size() ? c.gui_there[answers] : true;
      if (answers++ == 0) {
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return sent_early; }));
        view_drawn = there;
      }
      return there;
    };
    run_graphics_startup(state, preferences, options);
    EXPECT_GE(answers, 1u);
    const auto before = std::size_t(std::count(submitted_after_view.begin(), submitted_after_view.end(), false));
    EXPECT_EQ(before, c.submissions_before_view);
    EXPECT_EQ(submitted_after_view.size() - before, c.submissions_after_view);
    EXPECT_TRUE(std::is_sorted(submitted_after_view.begin(), submitted_after_view.end()))
        << "a submission before the view came after one that waited for it";
    EXPECT_EQ(preferences.shading_mode_3d, ShadingMode3d::simple);
    const auto lines = lines_of(report);
    ASSERT_EQ(lines.size(), 29u) << report;
    EXPECT_EQ(lines[12], c.compute_line);
    EXPECT_EQ(lines[13], c.raster_line);
    EXPECT_EQ(lines[14].rfind(c.msaa_line_start, 0), 0u) << lines[14];
    EXPECT_TRUE(has_line(lines, "  Lighting: Faster lighting")) << report;
    EXPECT_TRUE(fs::exists(pipeline_cache::pipeline_cache_file_path(cache_folder(), state.adapter.pipeline_cache_key())))
        << "the pipeline cache was not saved";
    state.resources->map.clear();
  }
}

// Without an early send nothing draws a view before the start-up ends, so nothing waits for one:
// when no early send is asked for, and when the renderer set-up ends by an exception before it
// hands the settled choice on. The report is written either way.
TEST_F(GraphicsStartup, without_an_early_send_nothing_waits_for_a_view) {
  struct Case {
    const char* name;
    bool ask_early_send;
    bool setup_throws;
  };
  const Case cases[] = {{"no early send asked for", false, false},
                        {"renderer set-up ends by an exception", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell::RenderState state = render_state();
    Preferences preferences;
    bool waited = false;
    bool sent_early = false;
    std::string report;
    GraphicsStartupOptions options;
    options.report.memory_bytes = 1ull << 30;
    options.report.write_log_file = false;
    options.report.also_to = [&](std::string_view text) { report = text; };
    options.report.run_probe = [](bool) { return QualityProbeResults{}; };
    if (c.ask_early_send) options.ready_early = [&](const Preferences&) { sent_early = true; };
    if (c.setup_throws) {
      options.renderer_3d.start_path_tracing_probe = [](const shell::RenderState&) {
        throw std::runtime_error("no 3D renderer for this test");
      };
    }
    options.wait_for_first_view = [&] {
      waited = true;
      return true;
    };
    run_graphics_startup(state, preferences, options);
    EXPECT_FALSE(waited);
    EXPECT_FALSE(sent_early);
    EXPECT_EQ(lines_of(report).size(), 30u) << report;  // 29 lines and the extra line feed
    state.resources->map.clear();
  }
}

}  // namespace
}  // namespace korvaine::app
