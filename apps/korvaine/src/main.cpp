// The process entry: crash reporting, start-up before the window (arguments, preferences, the
// single-instance lock and hand-off, the open-request socket), then the window and its event
// loop until the window closes, with the menu bar drawn at the top of the window. Exit status 0 on
// success; 1 after an application error, which is logged, shown in the crash dialog and written to
// standard error as "Error: …", and after a start-up failure the user can act on (no display, no
// GPU that can present, a cache folder that cannot be written), which is logged and shown in the
// plain error dialog without a backtrace.
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/app/crash/crash_report.h"
#include "apps/korvaine/src/app/creator/app_creator.h"
#include "apps/korvaine/src/app/graphics_startup/graphics_startup.h"
#include "apps/korvaine/src/app/icon/application_icon.h"
#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/app/state/viewer_app.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"
#include "apps/korvaine/src/app/startup/startup.h"
#include "apps/korvaine/src/native_menu/menu_bar.h"
#include "libs/base/user_folders.h"
#include "libs/base/worker.h"
#include "platform/gpu/device.h"
#include "platform/gpu/pipeline.h"
#include "platform/shell/shell.h"

namespace {

using namespace korvaine;

// The document workers load with the production importers (KORVAINE_STEP_PROFILE times the CAD
// kernel). Test hooks: KORVAINE_TEST_HANDOFF_PORT moves the hand-off listener and client off the fixed
// port, so tests running side by side do not meet each other's instances;
// KORVAINE_TEST_REQUEST_LOG names a file every received request is appended to.
app::StartupOptions startup_options() {
  app::StartupOptions options;
  if (const char* text = std::getenv("KORVAINE_TEST_HANDOFF_PORT")) {
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(text, text + std::strlen(text), port);
    if (error == std::errc() && *end == '\0' && port != 0) options.handoff.port = port;
  }
  if (const char* path = std::getenv("KORVAINE_TEST_REQUEST_LOG"); path && *path) options.request_log = path;
  app::loader::ModelImporterSettings importers;
  importers.step_profile = std::getenv("KORVAINE_STEP_PROFILE") != nullptr;
  options.rows = std::make_shared<const std::vector<document::ModelFormatRow>>(
      app::loader::model_importers(importers));
  return options;
}

// An application error: crash log, crash dialog and "Error: …" on standard error; status 1.
int end_with_application_error(const std::string& error) {
  app::report_application_error(error);
  std::fprintf(stderr, "Error: %s\n", error.c_str());
  return 1;
}

// A start-up failure the user can act on (no display, no GPU that can present): the plain error
// dialog with its text, the backtrace only in crash.log; "Error: …" on standard error; status 1.
int end_with_startup_failure(const std::string& error) {
  app::report_startup_failure(error);
  std::fprintf(stderr, "Error: %s\n", error.c_str());
  return 1;
}

int run_app(int argc, char** argv) {
  gpu::set_markers_enabled(gpu::markers_requested(std::getenv("KORVAINE_GPU_MARKERS")));
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::StartupOutcome outcome = app::prepare_startup(arguments, startup_options());
  if (outcome.exit_status) return *outcome.exit_status;
  // The shader compiler builds its tables while the window and the GPU open, off the path of
  // the first shader module; joined when the window has closed.
  auto shader_compiler = base::Worker::spawn("shader-compiler", [] { gpu::prepare_shader_compiler(); });
  // This share keeps open-<pid>.sock in place while the window runs; the socket file goes when
  // it is released after the loop (the datagram thread reads a duplicate descriptor).
  std::shared_ptr<instance::OpenRequestSocket> open_socket = outcome.state->open_socket;
  // The bar's socket exists before the application sends its first menu state.
  std::unique_ptr<native_menu::MenuBar> menu_bar = native_menu::MenuBar::open();

  auto icon = app::decode_icon(app::application_icon_png(), app::application_icon_size_px);
  if (!icon) {
    return end_with_application_error("app creation error: " + icon.error());
  }

  shell::WindowOptions options;
  options.title = "Korvaine";
  options.start_fullscreen = outcome.state->start_fullscreen;
  options.icon_rgba = std::move(*icon);
  options.icon_size_px = app::application_icon_size_px;
  // ImGui's memory of window positions lives beside the preferences; without a settings folder
  // it stays in memory.
  if (auto settings = base::ensure_user_folder(base::UserFolder::settings)) {
    options.imgui_ini_path = *settings / "imgui.ini";
  }
  shell::RunFailure failure = shell::RunFailure::none;
  base::Result<void> ran = shell::run(
      options, [&](shell::CreationContext& creation) -> base::Result<std::unique_ptr<shell::App>> {
        auto app = app::create_app(
            std::move(outcome.state), creation, app::new_viewer_app,
            [](const shell::RenderState& state, app::Preferences& preferences,
               const app::PreferencesReady& ready, const app::WaitForFirstView& wait_for_first_view) {
              app::run_graphics_startup(
                  state, preferences,
                  {.renderer_3d = {.start_path_tracing_probe = [](const shell::RenderState& render_state) {
                     gpu_3d_renderer::path_tracing::start_path_tracing_probe(render_state.adapter.info().name);
                   }},
                   .ready_early = ready,
                   .wait_for_first_view = wait_for_first_view});
            });
        if (!app) return std::move(app).take_error();
        return native_menu::with_menu_bar(std::move(*app), *menu_bar);
      },
      &failure);
  open_socket.reset();
  if (!ran && (failure == shell::RunFailure::window_system || failure == shell::RunFailure::gpu)) {
    return end_with_startup_failure(ran.error());
  }
  if (!ran) return end_with_application_error(ran.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::mark_main_thread();
  // A write past the user's file size limit then fails with EFBIG, which the export reports and
  // recovers from (its temporary is removed), instead of killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  app::install_crash_reporting();
  int status = 1;
  if (!app::run_main_guarded([&] { status = run_app(argc, argv); })) return 1;
  return status;
}
