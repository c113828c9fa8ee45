#include "apps/korvaine/src/instance/startup.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "apps/korvaine/src/app/crash/crash_report.h"
#include "apps/korvaine/src/app/crash/error_dialog.h"
#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "libs/base/user_folders.h"

namespace korvaine::instance {
namespace {

StartupOutcome end_with(int status) {
  StartupOutcome outcome;
  outcome.exit_status = status;
  return outcome;
}

void print_line(const StartupOptions& options, std::string_view line) {
  if (options.print_error) {
    options.print_error(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

// Cache folder and open-request socket; their failures are application errors.
base::Result<std::shared_ptr<OpenRequestSocket>> open_request_socket(pid_t pid) {
  auto folder = base::user_folder(base::UserFolder::caches);
  if (!folder) return base::make_error("could not locate the cache directory");
  if (auto created = base::create_folders(*folder, 0700); !created) {
    return std::move(created).take_error();
  }
  return bind_open_request_socket(*folder, pid);
}

}  // namespace

StartupOutcome prepare_startup(std::span<const std::string_view> arguments,
                               const StartupOptions& options) {
  StartupArguments parsed = parse_startup_arguments(arguments);
  if (parsed.register_file_types) {
    print_line(options, registration_failure_text);
    return end_with(1);
  }

  app::Preferences preferences = app::load_preferences();
  if (parsed.safe_mode) apply_safe_mode_overrides(preferences);

  auto lock = check_for_running_instance();
  if (!lock) {
    app::show_error_dialog("Could not check for another running instance: " + lock.error());
    return end_with(1);
  }

  if (!runs_as_application(lock->held(), preferences, parsed.safe_mode)) {
    auto sent = send_handoff_request(parsed.startup_path, options.handoff);
    if (!sent) {
      app::show_error_dialog(sent.error());
      return end_with(1);
    }
    return end_with(0);
  }

  int listener = -1;
  if (lock->held()) {
    auto bound = bind_handoff_listener(options.handoff.port);
    if (bound) {
      listener = *bound;
    } else if (preferences.allow_multiple_instances) {
      print_line(options, "Could not start instance handoff: " + bound.error());
    } else {
      app::show_error_dialog(bound.error());
      return end_with(1);
    }
  }

  auto socket = open_request_socket(options.pid);
  if (!socket) {
    if (listener >= 0) ::close(listener);
    std::string error = "app creation error: " + socket.error();
    app::report_application_error(error);
    print_line(options, "Error: " + error);
    return end_with(1);
  }

  auto state = std::make_unique<StartupState>();
  state->start_fullscreen = parsed.startup_path && preferences.open_files_fullscreen;
  state->preferences = std::move(preferences);
  state->startup_path = std::move(parsed.startup_path);
  state->open_socket = std::move(socket).value();
  state->listener_fd = listener;

  StartupOutcome outcome;
  outcome.state = std::move(state);
  outcome.lock = std::move(lock).value();
  return outcome;
}

}  // namespace korvaine::instance
