// Named worker threads. Every thread the application starts has the logical name
// "korvaine-<role>" (used in messages) and the OS name <role> cut to 15 bytes (the Linux
// limit). Its body runs under a catch-all: an escaped exception is reported once to the
// process-wide panic hook as "<name> worker panicked" and the process lives on.
// A Worker is owned by one object that joins it; destroying a joinable Worker joins it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "libs/base/result.h"

namespace korvaine::base {

struct PanicReport {
  std::string thread_name;  // "korvaine-<role>", or "main" for the main thread
  std::string message;      // "<name> worker panicked" (or the main thread's text)
  std::string detail;       // what the exception said, empty when it was not std::exception
  bool on_main_thread = false;
};

using PanicHook = std::function<void(const PanicReport&)>;

// Installs the hook every panic is reported to (the crash log); an empty hook restores the
// default, which writes the report to standard error. Safe from any thread.
void set_panic_hook(PanicHook hook);
// Installs `hook` and returns the hook it replaces (empty when the default was in place), so a
// new hook can keep the previous one and call it after its own work.
PanicHook replace_panic_hook(PanicHook hook);
// The default report: "<message>[: <detail>]" on standard error.
void print_panic_report(const PanicReport& report);

// Reports a panic through the installed hook. Used by workers and by the main loop's
// top-level catch.
void report_panic(const PanicReport& report);

// "korvaine-<role>".
std::string worker_name(std::string_view role);
// The OS thread name for a role: the role itself, cut to 15 bytes.
std::string os_thread_name(std::string_view role);

// Marks the calling thread as the main (GUI) thread; call once at start-up.
void mark_main_thread();
// True on the thread that called mark_main_thread; independent of thread names.
bool is_main_thread();
// The logical name of the calling thread ("korvaine-<role>"), or empty when unnamed.
const std::string& current_thread_name();

class Worker {
 public:
  Worker() = default;
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Starts `body` on a new thread named after `role`. Fails only when the system cannot
  // create a thread.
  static Result<Worker> spawn(std::string_view role, std::function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  void join();
  void detach();
  const std::string& name() const { return name_; }

 private:
  std::thread thread_;
  std::string name_;
};

// Runs `body` with the panic catch-all of a worker named `name` on the calling thread;
// returns false when it panicked. Used for scoped threads that are not Workers.
bool run_guarded(const std::string& name, const std::function<void()>& body);

// Runs `body` on the calling thread; an exception that escapes it is reported as a panic of
// thread `thread_name` with `message` (what the exception said as the detail), and false is
// returned. The catch-all behind run_guarded and the main thread's guard.
bool run_reporting_panic(const std::string& thread_name, const std::string& message,
                         const std::function<void()>& body);

}  // namespace korvaine::base
