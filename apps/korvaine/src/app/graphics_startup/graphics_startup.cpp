#include "apps/korvaine/src/app/graphics_startup/graphics_startup.h"

#include <cstdio>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"
#include "libs/base/worker.h"

namespace korvaine::app {

namespace {

// The sample count of the window's render pass, which both renderers draw into.
constexpr std::uint32_t window_sample_count = 4;
// The largest sample count a still 3D view may use.
constexpr std::uint32_t max_still_samples_3d = 8;

void install_renderers(const shell::RenderState& render_state,
                       const GraphicsStartupOptions& options) {
  auto vector = gpu_renderer::install_vector_renderer(render_state, window_sample_count);
  if (!vector) {
    std::fprintf(stderr, "Korvaine could not build the 2D renderer: %s\n", vector.error().c_str());
  }
  auto renderer_3d = gpu_3d_renderer::install_3d_renderer(
      render_state, window_sample_count, max_still_samples_3d, options.renderer_3d);
  if (!renderer_3d) {
    std::fprintf(stderr, "Korvaine could not build the 3D renderer: %s\n",
                 renderer_3d.error().c_str());
  }
}

}  // namespace

void run_graphics_startup(const shell::RenderState& render_state, Preferences& preferences,
                          const GraphicsStartupOptions& options) {
  pipeline_cache::pipeline_cache_open(render_state);
  // Neither renderer depends on the quality choice, so their pipelines compile on a second
  // thread while the probe runs: the first frame waits for the longer of the two instead of
  // their sum. Without a second thread they are built after the probe, in turn.
  auto renderers = base::Worker::spawn(
      "renderer-setup", [&render_state, &options] { install_renderers(render_state, options); });
  write_quality_report(preferences, render_state, options.report);
  if (renderers) {
    renderers->join();
  } else {
    install_renderers(render_state, options);
  }
  pipeline_cache::pipeline_cache_save(render_state.device);
}

}  // namespace korvaine::app
