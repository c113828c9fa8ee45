// A temporary folder that is the user cache and configuration home while it lives, for tests
// of imports that store CAD mesh cache entries.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"
#include "tests/support/temp_folder.h"

namespace korvaine::test_support {

// A temporary folder that is also the user cache home for the test's duration.
class Sandbox {
 public:
  Sandbox() {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) old_ = old;
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  ~Sandbox() {
    // Stores queued by the test's loads write into this folder and read the settings from it:
    // let them finish before the folder and the environment go.
    document::wait_for_step_cache_stores();
    if (old_) {
      ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::filesystem::path file(const std::string& name) const { return root_ / name; }
  std::filesystem::path cache() const { return root_ / "cache" / "Korvaine" / "step-mesh-v4"; }
  std::vector<std::filesystem::path> entries() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(cache())) return out;
    for (const auto& entry : std::filesystem::directory_iterator(cache())) out.push_back(entry.path());
    return out;
  }

 private:
  TempFolder temp_;
  std::filesystem::path root_ = temp_.path();
  std::optional<std::string> old_;
  std::optional<std::string> old_config_;
};

}  // namespace korvaine::test_support
