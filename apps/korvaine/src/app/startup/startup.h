// Start-up before the window exists: the command-line rules, the preferences with the safe-mode
// overrides, the single-instance lock and the decision whether this process runs as the
// application or hands its request over, the hand-off listener, the cache folder and the
// open-request socket. Runs once on the main thread; the caller has installed crash reporting
// first and opens the window with the returned state.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/korvaine/src/app/loader/startup_load.h"
#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/instance/handoff.h"
#include "apps/korvaine/src/instance/instance_lock.h"
#include "apps/korvaine/src/instance/native_bridge.h"

namespace korvaine::app {

// What the command line asks for. Arguments are raw bytes, compared byte for byte: the first
// argument "--register" asks for file-type registration; a first argument "--safe-mode"
// turns safe mode on and the path is the second argument; otherwise the first argument, if
// any, is the path (even when it starts with "--"). Further arguments are ignored.
struct StartupArguments {
  bool help = false;     // first argument "--help": the usage, status 0
  bool version = false;  // first argument "--version": the version, status 0
  bool register_file_types = false;
  bool safe_mode = false;
  std::optional<std::filesystem::path> startup_path;
  bool operator==(const StartupArguments&) const = default;
};

// `arguments` excludes the program name.
StartupArguments parse_startup_arguments(std::span<const std::string_view> arguments);

// What "--help" prints on standard output (followed by a line break).
inline constexpr std::string_view usage_text =
    "Usage: korvaine [--safe-mode] [FILE]\n"
    "       korvaine --help | --version\n"
    "\n"
    "Opens FILE (3MF, COLLADA/DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, STEP/STP, STL,\n"
    "SVG/SVGZ or USD/USDZ) in the viewer, or the empty viewer without one.\n"
    "\n"
    "  --safe-mode  start with the simplest graphics settings (not saved)\n"
    "  --help       show this text and exit\n"
    "  --version    show the version and exit";

// What a registration request prints (followed by a line break) before exiting with status 1.
inline constexpr std::string_view registration_failure_text =
    "Failed to register Korvaine: file-type registration is only available on Windows";

// The safe renderer settings, applied in memory only: no multisampling, shadows, depth
// diagnostic, bloom or still-view anti-aliasing, simple shading, manual quality, profile 1.
void apply_safe_mode_overrides(Preferences& preferences);

// The process runs as the application when it holds the lock, when multiple instances are
// allowed or in safe mode; otherwise it hands its request over and ends.
bool runs_as_application(bool lock_held, const Preferences& preferences, bool safe_mode);

// What start-up hands to the application creator.
struct StartupState {
  // The start-up file's load, started while the window opens; present when a path was given.
  std::optional<loader::StartupLoad> startup_load;
  Preferences preferences;  // after the safe-mode overrides
  std::optional<std::filesystem::path> startup_path;
  std::shared_ptr<instance::OpenRequestSocket> open_socket;
  base::UniqueFd listener;        // the bound hand-off listener; invalid when this process has none
  bool start_fullscreen = false;  // a path was given and open_files_fullscreen is set
  std::optional<std::filesystem::path> request_log;  // StartupOptions::request_log
  loader::SharedFormatTable rows;                    // StartupOptions::rows
};

// Either the process goes on as the application with `state` (and keeps `lock` until it
// ends), or it ends now with `exit_status`.
struct StartupOutcome {
  std::optional<int> exit_status;
  std::unique_ptr<StartupState> state;
  instance::InstanceLock lock;
};

struct StartupOptions {
  instance::HandoffOptions handoff;  // the listener's port and the client's time-outs
  pid_t pid = ::getpid();  // names open-<pid>.sock
  // Writes one line to standard error (tests record it).
  std::function<void(std::string_view line)> print_error;
  // Writes one line to standard output (tests record it).
  std::function<void(std::string_view line)> print_output;
  // Test hook: the file every request taken from the request channel is appended to.
  std::optional<std::filesystem::path> request_log;
  // The format table the document workers load with; the start-up file's load starts over it
  // when a path was given.
  loader::SharedFormatTable rows;
};

// Runs the start-up steps. Ends the process (through the outcome) after "--help" and
// "--version" (status 0, the usage or "Korvaine <version>" on standard output), after "--register"
// (status 1), after handing the request to the running instance (status 0), and after every
// failure shown in an error dialog (status 1): "Could not check for another running
// instance: …", a failed hand-off, a listener that cannot be bound while multiple instances
// are off. With a path and format rows, the start-up file's loaders start before the cache
// folder is made (start_initial_loaders). A cache folder or socket failure is a start-up
// failure (report_startup_failure: crash log, plain error dialog), a loader thread that cannot
// start an application error (crash log, crash dialog); both print "Error: app creation error:
// …" (or the thread's start text) on standard error and end with status 1.
StartupOutcome prepare_startup(std::span<const std::string_view> arguments,
                               const StartupOptions& options = {});

}  // namespace korvaine::app
