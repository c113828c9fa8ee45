// The process entry: crash reporting, start-up before the window (arguments, preferences, the
// single-instance lock and hand-off, the open-request socket), then the window and its event
// loop until the window closes. Exit status 0 on success; 1 after an application error, which
// is logged, shown in the crash dialog and written to standard error as "Error: …".
#include <cstdio>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/app/crash/crash_report.h"
#include "apps/korvaine/src/app/creator/app_creator.h"
#include "apps/korvaine/src/app/state/viewer_app.h"
#include "apps/korvaine/src/instance/startup.h"
#include "libs/base/worker.h"
#include "platform/shell/shell.h"

namespace {

using namespace korvaine;

int run_app(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  instance::StartupOutcome outcome = instance::prepare_startup(arguments);
  if (outcome.exit_status) return *outcome.exit_status;

  shell::WindowOptions options;
  options.title = "Korvaine";
  options.start_fullscreen = outcome.state->start_fullscreen;
  base::Result<void> ran = shell::run(options, [&](shell::CreationContext& creation) {
    return app::create_app(std::move(outcome.state), creation, app::new_viewer_app);
  });
  if (!ran) {
    app::report_application_error(ran.error());
    std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::mark_main_thread();
  app::install_crash_reporting();
  int status = 1;
  if (!app::run_main_guarded([&] { status = run_app(argc, argv); })) return 1;
  return status;
}
