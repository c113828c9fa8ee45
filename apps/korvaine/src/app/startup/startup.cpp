#include "apps/korvaine/src/app/startup/startup.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "apps/korvaine/src/app/crash/crash_report.h"
#include "apps/korvaine/src/app/crash/error_dialog.h"
#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "libs/base/user_folders.h"
#include "libs/base/version.h"

namespace korvaine::app {

using namespace instance;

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

void print_output_line(const StartupOptions& options, std::string_view line) {
  if (options.print_output) {
    options.print_output(line);
  } else {
    std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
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

StartupArguments parse_startup_arguments(std::span<const std::string_view> arguments) {
  StartupArguments parsed;
  if (arguments.empty()) return parsed;
  std::size_t path_index = 0;
  if (arguments[0] == "--help") {
    parsed.help = true;
    return parsed;
  }
  if (arguments[0] == "--version") {
    parsed.version = true;
    return parsed;
  }
  if (arguments[0] == "--register") {
    parsed.register_file_types = true;
    return parsed;
  }
  if (arguments[0] == "--safe-mode") {
    parsed.safe_mode = true;
    path_index = 1;
  }
  if (path_index < arguments.size()) parsed.startup_path = std::filesystem::path(arguments[path_index]);
  return parsed;
}

void apply_safe_mode_overrides(Preferences& preferences) {
  preferences.msaa_samples_3d = MsaaSamples3d::off;
  preferences.shadow_quality_3d = ShadowQuality3d::off;
  preferences.ssao_depth_diagnostic_3d = false;
  preferences.bloom_3d = false;
  preferences.shading_mode_3d = ShadingMode3d::simple;
  preferences.still_view_aa_3d = false;
  preferences.manual_quality_3d = true;
  preferences.quality_profile_version = current_quality_profile_version;
}

bool runs_as_application(bool lock_held, const Preferences& preferences, bool safe_mode) {
  return lock_held || preferences.allow_multiple_instances || safe_mode;
}

StartupOutcome prepare_startup(std::span<const std::string_view> arguments,
                               const StartupOptions& options) {
  StartupArguments parsed = parse_startup_arguments(arguments);
  if (parsed.help) {
    print_output_line(options, usage_text);
    return end_with(0);
  }
  if (parsed.version) {
    print_output_line(options, "Korvaine " + std::string(base::application_version()));
    return end_with(0);
  }
  if (parsed.register_file_types) {
    print_line(options, registration_failure_text);
    return end_with(1);
  }

  Preferences preferences = load_preferences();
  if (parsed.safe_mode) apply_safe_mode_overrides(preferences);

  auto lock = check_for_running_instance();
  if (!lock) {
    show_error_dialog("Could not check for another running instance: " + lock.error());
    return end_with(1);
  }

  if (!runs_as_application(lock->held(), preferences, parsed.safe_mode)) {
    auto sent = send_handoff_request(parsed.startup_path, options.handoff);
    if (!sent) {
      show_error_dialog(sent.error());
      return end_with(1);
    }
    return end_with(0);
  }

  base::UniqueFd listener;
  if (lock->held()) {
    auto bound = bind_handoff_listener(options.handoff.port);
    if (bound) {
      listener = std::move(*bound);
    } else if (preferences.allow_multiple_instances) {
      print_line(options, "Could not start instance handoff: " + bound.error());
    } else {
      show_error_dialog(bound.error());
      return end_with(1);
    }
  }

  std::optional<loader::StartupLoad> startup_load;
  if (parsed.startup_path && options.rows) {
    auto started = loader::start_initial_loaders(*parsed.startup_path, options.rows);
    if (!started) {
      report_application_error(started.error());
      print_line(options, "Error: " + started.error());
      return end_with(1);
    }
    startup_load.emplace(std::move(*started));
  }

  auto socket = open_request_socket(options.pid);
  if (!socket) {
    // A cache folder that cannot be written is the user's to mend: a plain dialog.
    std::string error = "app creation error: " + socket.error();
    report_startup_failure(error);
    print_line(options, "Error: " + error);
    return end_with(1);
  }

  auto state = std::make_unique<StartupState>();
  state->startup_load = std::move(startup_load);
  state->rows = options.rows;
  state->start_fullscreen = parsed.startup_path && preferences.open_files_fullscreen;
  state->preferences = std::move(preferences);
  state->startup_path = std::move(parsed.startup_path);
  state->open_socket = std::move(socket).value();
  state->listener = std::move(listener);
  state->request_log = options.request_log;

  StartupOutcome outcome;
  outcome.state = std::move(state);
  outcome.lock = std::move(lock).value();
  return outcome;
}

}  // namespace korvaine::app
