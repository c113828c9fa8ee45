// Opening a web or mail address with the desktop's handler: `xdg-open <url>` started with
// posix_spawnp and an argument array (no shell sees the address). Only http, https and mailto
// addresses are handed over; anything else is refused, so a text in a document cannot start a
// program or open a local file. The started process is not waited for; finished ones are reaped
// on the next call. Safe on any thread.
//
// Tests install a UrlRecorder: while it lives, open_url records the address instead of starting
// a process.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::desktop {

// True for an address with the scheme http, https or mailto (any case), something after the
// colon, and no control character or blank.
bool is_openable_url(std::string_view url);

// Starts xdg-open on the address. Errors: "Cannot open <url>: only http, https and mailto
// addresses are opened", or "Cannot start xdg-open: <reason>" (install xdg-utils).
base::Result<void> open_url(std::string_view url);

// Records the addresses open_url is given instead of opening them, while it lives (one at a
// time in a process).
class UrlRecorder {
 public:
  UrlRecorder();
  ~UrlRecorder();
  UrlRecorder(const UrlRecorder&) = delete;
  UrlRecorder& operator=(const UrlRecorder&) = delete;

  std::vector<std::string> urls() const;
  void record(std::string url);

 private:
  mutable std::mutex mutex_;  // guards urls_
  std::vector<std::string> urls_;
};

}  // namespace korvaine::desktop
