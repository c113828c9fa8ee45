#include "libs/base/worker.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

namespace korvaine::base {
namespace {

std::mutex hook_mutex;  // guards panic_hook
PanicHook panic_hook;

std::thread::id main_thread_id;
std::once_flag main_thread_once;

thread_local std::string thread_name;

}  // namespace

void print_panic_report(const PanicReport& report) {
  if (report.detail.empty()) {
    std::fprintf(stderr, "%s\n", report.message.c_str());
  } else {
    std::fprintf(stderr, "%s: %s\n", report.message.c_str(), report.detail.c_str());
  }
}

PanicHook replace_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  std::swap(panic_hook, hook);
  return hook;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  panic_hook = std::move(hook);
}

void report_panic(const PanicReport& report) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = panic_hook;
  }
  try {
    if (hook) {
      hook(report);
    } else {
      print_panic_report(report);
    }
  } catch (...) {
    print_panic_report(report);
  }
}

std::string worker_name(std::string_view role) {
  std::string name = "korvaine-";
  name.append(role);
  return name;
}

std::string os_thread_name(std::string_view role) { return std::string(role.substr(0, 15)); }

void mark_main_thread() {
  std::call_once(main_thread_once, [] { main_thread_id = std::this_thread::get_id(); });
}

bool is_main_thread() { return main_thread_id == std::this_thread::get_id(); }

const std::string& current_thread_name() { return thread_name; }

bool run_reporting_panic(const std::string& thread_name, const std::string& message,
                         const std::function<void()>& body) {
  PanicReport report;
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    report.detail = error.what();
  } catch (...) {
  }
  report.thread_name = thread_name;
  report.message = message;
  report.on_main_thread = is_main_thread();
  report_panic(report);
  return false;
}

bool run_guarded(const std::string& name, const std::function<void()>& body) {
  return run_reporting_panic(name, name + " worker panicked", body);
}

Result<Worker> Worker::spawn(std::string_view role, std::function<void()> body) {
  Worker worker;
  worker.name_ = worker_name(role);
  std::string name = worker.name_;
  std::string os_name = os_thread_name(role);
  try {
    worker.thread_ = std::thread([name, os_name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), os_name.c_str());
      thread_name = name;
      run_guarded(name, body);
    });
  } catch (const std::system_error& error) {
    return make_error("could not start " + worker.name_ + ": " + error.what());
  }
  return worker;
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    name_ = std::move(other.name_);
  }
  return *this;
}

Worker::~Worker() {
  if (thread_.joinable()) thread_.join();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace korvaine::base
