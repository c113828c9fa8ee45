// The About window: the animated night picture (700 × 430 points) with the lens model rendered
// over it, bobbing and, after ten seconds on screen, turning; then the name, version, tagline,
// copyright line, web and mail links and the Close button. The lens is prepared once per run on
// a worker ("korvaine-about-scene") that hands its result back through a one-shot channel
// polled every frame; a failure is kept and shown again. Without a 3D renderer the picture says
// "3D rendering is unavailable" and no loader starts. GUI thread, except the loader body.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/korvaine/src/app/ui/hyperlink.h"
#include "apps/korvaine/src/app/update/update_context.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "libs/about_scene/about_background.h"
#include "libs/base/channel.h"
#include "libs/base/result.h"
#include "libs/base/worker.h"

struct ImDrawList;

namespace korvaine::app::ui {

// Who the About box names (no person: the project itself, on a reserved example domain).
inline constexpr std::string_view about_copyright = "\xC2\xA9 2026 The Korvaine developers";
inline constexpr std::string_view about_web_domain = "korvaine.example";
inline constexpr std::string_view about_web_url = "https://korvaine.example";
inline constexpr std::string_view about_email = "hello@korvaine.example";
inline constexpr std::string_view about_mail_url = "mailto:hello@korvaine.example";

// The prepared lens: its scene with the material atlases, and the renderer record made for it.
struct AboutLens {
  gpu_3d_renderer::RendererScene scene;
  gpu_3d_renderer::Renderer3dResources renderer;
};
using AboutLensResult = base::Result<AboutLens>;

enum class AboutSceneStatus : std::uint8_t { not_started, loading, ready, failed };

// Kept by the shell across frames and openings.
struct AboutSceneState {
  AboutSceneStatus status = AboutSceneStatus::not_started;
  std::optional<base::Receiver<AboutLensResult>> results;  // while the loader runs
  std::string failure;                                     // failed: the text shown
  std::optional<gpu_3d_renderer::RendererScene> scene;     // ready: the lens to draw
  std::optional<float> lens_start_s;  // elapsed time of the opening's first lens frame
  bool drawn = false;                 // the lens was drawn since the window opened
  base::Worker loader;                // joined when the state goes
};

// What the loader does and where its result goes; the production ones come from the frame's
// render state, tests give fakes.
struct AboutSceneServices {
  std::function<AboutLensResult()> load;                               // on the loader thread
  std::function<void(gpu_3d_renderer::Renderer3dResources)> install;  // GUI thread
  std::function<void()> repaint;                                       // any thread
};

// The lens preparation on the loader thread: the embedded GLB imported, its material atlases
// built, a renderer record with 4× multisampling created and the pipeline cache saved.
AboutLensResult load_about_scene(const shell::RenderState& render_state);

// Starts the loader when nothing was started, then polls its channel without blocking: a lens
// is installed (ready), an error kept (failed); a loader gone without a result, or one that could
// not start, fails with "About scene loading failed".
void advance_about_scene(AboutSceneState& state, const AboutSceneServices& services);

// The text the picture shows instead of the lens: "3D rendering is unavailable" without a
// renderer, "Loading lens…" while it loads, the failure; none when the lens is ready.
std::optional<std::string> about_picture_text(const AboutSceneState& state, bool has_renderer);

// The lens's turn about the vertical axis after `d` seconds on screen (radians): still for
// ten seconds, a smooth start, then 0.32 rad/s.
float about_lens_turn(float d_s);
// Its vertical offset (points) for a picture `height_pt` high.
float about_lens_bob(float d_s, float height_pt);

// Draws the background shapes on the draw list.
void paint_background(ImDrawList& list, const about_scene::Rect& rect, double time_s);

// One frame of the picture: `input_time_s` drives the background, `elapsed_s` (since the window
// opened) the lens.
struct AboutFrame {
  double input_time_s = 0;
  float elapsed_s = 0;
  const AboutSceneServices* services = nullptr;  // none: no 3D renderer
  shell::ImGuiRenderer* renderer = nullptr;      // where the lens's paint callback goes
  DrawnItems* drawn = nullptr;                   // receives the links (by address) and "Close"
};

// The picture in `rect` on the draw list: the background, then the lens or the picture's text.
void paint_about_box(AboutSceneState& state, ImDrawList& list, const about_scene::Rect& rect, const AboutFrame& frame);

// The window's contents: the picture, 10 points, the text block. True when Close was clicked.
bool show_about_window(AboutSceneState& state, const AboutFrame& frame);

// For every frame in which the window is not open: the lens clock restarts with the next
// opening, and the About renderer's large targets are released once after it was drawn.
void about_window_closed(AboutSceneState& state, const std::function<void()>& release_targets);

// The production services for a frame (none without a frame or a 3D renderer).
std::optional<AboutSceneServices> about_scene_services(UpdateContext& update);

}  // namespace korvaine::app::ui
