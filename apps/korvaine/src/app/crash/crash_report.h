// Crash reporting: the process-wide panic hook that records every panic (an exception that
// escaped a thread's body) in the crash log (libs/base/crash_log.h), and the crash dialog shown
// when the main thread fails. A panic on a worker thread is only logged; the main thread goes
// on. Nothing here reports a failure.
//
// Every function is safe from any thread; the dialog is shown only for main-thread panics.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "libs/base/worker.h"

namespace korvaine::app {

// A backtrace of the calling thread, one frame per line, innermost first.
std::string capture_backtrace();

// "Korvaine panicked: panicked on <thread>:\n<message>[: <detail>]\nBacktrace:\n<backtrace>".
std::string panic_message(const base::PanicReport& report, std::string_view backtrace);

// "Korvaine exited with an application error: <error>\nBacktrace:\n<backtrace>".
std::string application_error_message(std::string_view error, std::string_view backtrace);

// "Korvaine encountered an error and must close. The crash report is saved at:\n<crash.log>
// \n\n<message>".
std::string crash_dialog_text(std::string_view message);

// Shows crash_dialog_text(message) through show_error_dialog; waits until it is closed.
void show_crash_dialog(std::string_view message);

// The crash hook itself: captures a backtrace, writes the panic entry, shows the crash dialog
// when the report comes from the main thread, then hands the report to `previous` (or to the
// default report on standard error when `previous` is empty).
void crash_panic_hook(const base::PanicReport& report, const base::PanicHook& previous);

// Installs the crash hook in place of the current panic hook, which it keeps and calls, and a
// terminate handler so that an exception escaping a thread that has no catch-all (or a
// noexcept function) is logged as a panic before the process ends. Call once on the main
// thread at start-up, after base::mark_main_thread(); later calls do nothing.
void install_crash_reporting();

// Runs `body` on the main thread with a catch-all: an escaped exception is reported as a
// panic of "main" (crash log and crash dialog) and false is returned.
bool run_main_guarded(const std::function<void()>& body);

// Logs "Korvaine exited with an application error: …" with a fresh backtrace and shows the
// crash dialog. For an error that ends the application on the main thread.
void report_application_error(std::string_view error);

// "Korvaine could not start.\n\n<error>", its lines broken at spaces (or inside words longer
// than a line) to at most 80 characters and cut to 20 lines ending in "…", so that the dialog
// fits the screen.
std::string startup_failure_text(std::string_view error);

// A start-up failure the user can act on (no display, no GPU that can present, a cache folder
// that cannot be written): crash.log gets the application-error entry with its backtrace, the
// plain error dialog only startup_failure_text.
void report_startup_failure(std::string_view error);

}  // namespace korvaine::app
