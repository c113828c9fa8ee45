#include "apps/korvaine/src/app/graphics_startup/graphics_startup.h"

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipeline_cache.h"
#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"
#include "libs/base/worker.h"

namespace korvaine::app {

namespace {

// The sample count of the window's render pass, which both renderers draw into.
constexpr std::uint32_t window_sample_count = 4;
// The largest sample count a still 3D view may use.
constexpr std::uint32_t max_still_samples_3d = 8;

void install_vector(const shell::RenderState& render_state) {
  auto vector = gpu_renderer::install_vector_renderer(render_state, window_sample_count);
  if (!vector) {
    std::fprintf(stderr, "Korvaine could not build the 2D renderer: %s\n", vector.error().c_str());
  }
}

void install_3d(const shell::RenderState& render_state, const GraphicsStartupOptions& options) {
  auto renderer_3d = gpu_3d_renderer::install_3d_renderer(
      render_state, window_sample_count, max_still_samples_3d, options.renderer_3d);
  if (!renderer_3d) {
    std::fprintf(stderr, "Korvaine could not build the 3D renderer: %s\n",
                 renderer_3d.error().c_str());
  }
}

void install_renderers(const shell::RenderState& render_state,
                       const GraphicsStartupOptions& options) {
  install_vector(render_state);
  install_3d(render_state, options);
}

// The quality choice once the probe has settled it, for the renderer set-up thread.
struct EarlyChoice {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Preferences> preferences;
  bool probe_done = false;
  bool handed_on = false;    // the early choice went to the GUI thread
  bool setup_ended = false;  // the renderer set-up thread's work is over, however it ended
};

// The scene pipelines the first frame of an opaque model draws with under `p` (one-sided
// surfaces, the ground and the wire pipelines), built while the probe still runs so that the
// frame does not wait for them: no material channel view, image lighting when the default
// lighting scene is a panorama, for an untextured model (`textures` false) or a textured one.
// A still view with progressive anti-aliasing picks its sample count per frame, so such a
// choice is left to the frame.
void build_first_frame_pipelines(const shell::RenderState& render_state, const Preferences& p,
                                 bool textures) {
  if (p.still_view_aa_3d || !render_state.resources) return;
  auto built = gpu_3d_renderer::build_scene_variant_ahead(
      *render_state.resources, render_state.device, msaa_sample_count(p.msaa_samples_3d),
      p.shadow_quality_3d, {gpu_3d_renderer::ScenePipelineSlot::surface_single_sided},
      p.shading_mode_3d == ShadingMode3d::simple,
      {.debug_views = false,
       .image_lighting = gpu_3d_renderer::is_hdr_preset(p.default_lighting_scene_3d),
       .material_textures = textures});
  if (!built) std::fprintf(stderr, "Korvaine: %s\n", built.error().c_str());
}

// Installs the renderers, then, when the probe settles the quality choice before it ends, the
// untextured first frame's scene pipelines of that choice, and hands the choice on: the probe's
// later measurements change no preference, so the first frame need not wait for them. The
// textured first frame's variant is built after that, while the GUI thread draws; a textured
// model's frame that asks for it meanwhile waits for this build instead of compiling it again.
// A choice still open when the renderers stand is guessed to be the fast defaults (what any
// measurement over its limit settles on, as on a CPU device), whose untextured first-frame
// variant is built while the probe measures: the settled choice then finds it built when the
// guess was right, and a realistic choice builds nothing ahead either way.
void set_up_renderers(const shell::RenderState& render_state, const GraphicsStartupOptions& options,
                      const Preferences& before_probe, EarlyChoice& early) {
  // The 2D renderer's pipelines compile on a thread of their own beside the 3D renderer's and
  // the first frame's; both renderers stand before the preferences are handed on.
  auto vector = base::Worker::spawn("vector-setup", [&render_state] { install_vector(render_state); });
  if (!vector) install_vector(render_state);
  install_3d(render_state, options);
  std::unique_lock lock(early.mutex);
  if (!early.preferences && !early.probe_done) {
    lock.unlock();
    Preferences guess = before_probe;
    apply_quality_choice(guess, QualityFacts{});
    build_first_frame_pipelines(render_state, guess, false);
    lock.lock();
  }
  if (vector) {
    lock.unlock();
    vector->join();
    lock.lock();
  }
  early.changed.wait(lock, [&] { return early.preferences || early.probe_done; });
  if (early.probe_done) return;
  const Preferences chosen = *early.preferences;
  lock.unlock();
  build_first_frame_pipelines(render_state, chosen, false);
  if (options.ready_early) {
    options.ready_early(chosen);
    std::lock_guard handed(early.mutex);
    early.handed_on = true;
    early.changed.notify_all();
  }
  build_first_frame_pipelines(render_state, chosen, true);
}

}  // namespace

void run_graphics_startup(const shell::RenderState& render_state, Preferences& preferences,
                          const GraphicsStartupOptions& options) {
  pipeline_cache::pipeline_cache_open(render_state);
  // Neither renderer depends on the quality choice, so their pipelines compile on a second
  // thread while the probe runs: the first frame waits for the longer of the two instead of
  // their sum. A probe whose first measurements already settle the choice (one failed) leaves
  // that thread the rest of its run to build the first frame's scene pipelines too and then to
  // hand the preferences to the GUI thread; the probe's remaining measurements, which only fill
  // the report, wait until the GUI thread has drawn its first view, and are left out when the
  // GUI is gone (the report then gives them as not measured). Without a second thread the
  // renderers are built after the probe, in turn.
  EarlyChoice early;
  const Preferences before_probe = preferences;
  auto renderers =
      base::Worker::spawn("renderer-setup", [&render_state, &options, &before_probe, &early] {
        // Also when the set-up fails by an exception, so that nothing waits for a hand-over
        // that will not come.
        struct Ended {
          EarlyChoice& early;
          ~Ended() {
            std::lock_guard lock(early.mutex);
            early.setup_ended = true;
            early.changed.notify_all();
          }
        } ended{early};
        set_up_renderers(render_state, options, before_probe, early);
      });
  QualityReportOptions report = options.report;
  const bool may_wait = renderers && options.ready_early && options.wait_for_first_view;
  report.on_early_choice = [&early, &options](const Preferences& chosen) {
    if (options.report.on_early_choice) options.report.on_early_choice(chosen);
    std::lock_guard lock(early.mutex);
    early.preferences = chosen;
    early.changed.notify_all();
  };
  bool view_waited_for = false;
  report.keep_measuring = [&early, &options, may_wait, &view_waited_for] {
    if (options.report.keep_measuring && !options.report.keep_measuring()) return false;
    if (!may_wait) return true;
    {
      std::unique_lock lock(early.mutex);
      // Only a view drawn with the handed-on choice is waited for.
      early.changed.wait(lock, [&] { return early.handed_on || early.setup_ended; });
      if (!early.handed_on) return true;
    }
    // Later: whether the GUI is still there.
    if (std::exchange(view_waited_for, true)) return options.wait_for_first_view();
    if (!options.wait_for_first_view()) return false;
    // What the first view's frame freed (the driver's per-draw memory of a large model) stays in
    // the heap otherwise; handed back now, the probe's 1080p targets do not stack on it.
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    return true;
  };
  write_quality_report(preferences, render_state, report);
  {
    std::lock_guard lock(early.mutex);
    early.probe_done = true;
    early.changed.notify_all();
  }
  if (renderers) {
    renderers->join();
  } else {
    install_renderers(render_state, options);
  }
  pipeline_cache::pipeline_cache_save(render_state.device);
}

}  // namespace korvaine::app
