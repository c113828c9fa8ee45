#include "apps/korvaine/src/app/crash/crash_report.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "apps/korvaine/src/app/crash/error_dialog.h"
#include "libs/base/crash_log.h"
#include "libs/base/files.h"

namespace korvaine::app {

namespace {

std::atomic<bool> crash_reporting_installed{false};
std::terminate_handler previous_terminate = nullptr;

// "binary(_ZN3fooEv+0x1a) [0x4011]" → "binary(foo()+0x1a) [0x4011]".
std::string demangled_frame(const char* symbol) {
  std::string frame(symbol);
  std::size_t open = frame.find('(');
  std::size_t plus = frame.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return frame;
  std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) {
    frame.replace(open + 1, mangled.size(), name);
  }
  std::free(name);
  return frame;
}

std::string current_exception_detail() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

std::string calling_thread_name() {
  if (base::is_main_thread()) return "main";
  const std::string& name = base::current_thread_name();
  return name.empty() ? std::string("an unnamed thread") : name;
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    base::PanicReport report;
    report.thread_name = calling_thread_name();
    report.message = "uncaught exception on " + report.thread_name;
    report.detail = current_exception_detail();
    report.on_main_thread = base::is_main_thread();
    base::report_panic(report);
    if (previous_terminate != nullptr) previous_terminate();
  }
  std::abort();
}

}  // namespace

std::string capture_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    text += "  ";
    text += std::to_string(i - 1);
    text += ": ";
    text += symbols != nullptr ? demangled_frame(symbols[i]) : std::string("?");
    text += '\n';
  }
  std::free(symbols);
  if (!text.empty()) text.pop_back();
  return text;
}

std::string panic_message(const base::PanicReport& report, std::string_view backtrace) {
  std::string text = "Korvaine panicked: panicked on ";
  text += report.thread_name.empty() ? std::string("an unnamed thread") : report.thread_name;
  text += ":\n";
  text += report.message;
  if (!report.detail.empty()) {
    text += ": ";
    text += report.detail;
  }
  text += "\nBacktrace:\n";
  text += backtrace;
  return text;
}

std::string application_error_message(std::string_view error, std::string_view backtrace) {
  std::string text = "Korvaine exited with an application error: ";
  text += error;
  text += "\nBacktrace:\n";
  text += backtrace;
  return text;
}

std::string crash_dialog_text(std::string_view message) {
  auto path = base::crash_log_path();
  std::string text =
      "Korvaine encountered an error and must close. The crash report is saved at:\n";
  text += path ? base::path_text(*path) : std::string("(no logs folder could be located)");
  text += "\n\n";
  text += message;
  return text;
}

void show_crash_dialog(std::string_view message) {
  show_error_dialog(crash_dialog_text(message));
}

void crash_panic_hook(const base::PanicReport& report, const base::PanicHook& previous) {
  std::string message = panic_message(report, capture_backtrace());
  base::write_crash_log(message);
  if (report.on_main_thread) show_crash_dialog(message);
  if (previous) {
    previous(report);
  } else {
    base::print_panic_report(report);
  }
}

void install_crash_reporting() {
  if (crash_reporting_installed.exchange(true)) return;
  base::PanicHook previous = base::replace_panic_hook({});
  base::replace_panic_hook(
      [previous](const base::PanicReport& report) { crash_panic_hook(report, previous); });
  previous_terminate = std::set_terminate(on_terminate);
}

bool run_main_guarded(const std::function<void()>& body) {
  return base::run_reporting_panic("main", "main thread panicked", body);
}

void report_application_error(std::string_view error) {
  std::string message = application_error_message(error, capture_backtrace());
  base::write_crash_log(message);
  show_crash_dialog(message);
}

namespace {

// The code points of UTF-8 text (continuation bytes are not counted).
std::size_t code_points(std::string_view text) {
  return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The byte length of the first `count` code points of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((text[i] & 0xC0) != 0x80 && seen++ == count) break;
  }
  return i;
}

// Breaks one paragraph (no newlines) into lines of at most `width` code points.
void wrap_paragraph(std::string_view paragraph, std::size_t width, std::vector<std::string>& lines) {
  std::string line;
  while (!paragraph.empty()) {
    const std::size_t space = paragraph.find(' ');
    std::string_view word = paragraph.substr(0, space);
    paragraph = space == std::string_view::npos ? std::string_view() : paragraph.substr(space + 1);
    while (code_points(word) > width) {
      if (!line.empty()) lines.push_back(std::exchange(line, {}));
      const std::size_t cut = prefix_bytes(word, width);
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
    }
    if (!line.empty() && code_points(line) + 1 + code_points(word) > width) lines.push_back(std::exchange(line, {}));
    if (!line.empty()) line += ' ';
    line += word;
  }
  lines.push_back(std::move(line));
}

}  // namespace

std::string startup_failure_text(std::string_view error) {
  constexpr std::size_t width = 80, max_lines = 20;
  std::vector<std::string> lines{"Korvaine could not start.", ""};
  while (true) {
    const std::size_t newline = error.find('\n');
    wrap_paragraph(error.substr(0, newline), width, lines);
    if (newline == std::string_view::npos) break;
    error.remove_prefix(newline + 1);
  }
  if (lines.size() > max_lines) {
    lines.resize(max_lines);
    lines.back() = "\u2026";
  }
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

void report_startup_failure(std::string_view error) {
  base::write_crash_log(application_error_message(error, capture_backtrace()));
  show_error_dialog(startup_failure_text(error));
}

}  // namespace korvaine::app
