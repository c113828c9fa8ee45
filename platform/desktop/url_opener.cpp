/*
 * Checks an address and passes it to xdg-open, or to the installed recorder when there is one.
 * recorder_mutex covers the whole choice in open_url, and started collects child processes until a
 * later call reaps them.
 */
#include "platform/desktop/url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace korvaine::desktop {
namespace {

std::mutex recorder_mutex;  // guards recorder and started
UrlRecorder* recorder = nullptr;
std::vector<pid_t> started;  // xdg-open processes not yet reaped

bool has_scheme(std::string_view url, std::string_view scheme) {
  // Needs at least one character after the colon: "http:" has 5 characters, not more than 4 + 1,
  // and is refused. The scheme passed in must be lower case.
  if (url.size() <= scheme.size() + 1 || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  return true;
}

void reap_finished() {
  // waitpid gives 0 while the child still runs; its pid or an error both mean there is nothing
  // left to wait for.
  std::erase_if(started, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace

bool is_openable_url(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return has_scheme(url, "https") || has_scheme(url, "http") || has_scheme(url, "mailto");
}

base::Result<void> open_url(std::string_view url) {
  if (!is_openable_url(url)) {
    return base::Error{"Cannot open " + std::string(url) + ": only http, https and mailto addresses are opened"};
  }
  std::lock_guard lock(recorder_mutex);
  if (recorder) {
    recorder->record(std::string(url));
    return {};
  }
  reap_finished();
  std::string program = "xdg-open";
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself and does not promise errno.
  if (error != 0) return base::Error{std::string("Cannot start xdg-open: ") + std::strerror(error)};
  started.push_back(pid);
  return {};
}

UrlRecorder::UrlRecorder() {
  std::lock_guard lock(recorder_mutex);
  recorder = this;
}

UrlRecorder::~UrlRecorder() {
  std::lock_guard lock(recorder_mutex);
  // A newer recorder may have taken the place, and it must stay installed.
  if (recorder == this) recorder = nullptr;
}

std::vector<std::string> UrlRecorder::urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

void UrlRecorder::record(std::string url) {
  std::lock_guard lock(mutex_);
  urls_.push_back(std::move(url));
}

}  // namespace korvaine::desktop
