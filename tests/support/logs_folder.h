// A private user logs folder for one test: XDG_STATE_HOME points into a fresh temporary folder
// until the object goes. Test code only; single-thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace korvaine::test_support {

class LogsFolder {
 public:
  LogsFolder() {
    ::setenv("XDG_STATE_HOME", root_.path().c_str(), 1);
    logs_ = root_.path() / "Korvaine" / "logs";
  }
  ~LogsFolder() { ::unsetenv("XDG_STATE_HOME"); }
  LogsFolder(const LogsFolder&) = delete;
  LogsFolder& operator=(const LogsFolder&) = delete;

  const std::filesystem::path& logs() const { return logs_; }

 private:
  TempFolder root_;
  std::filesystem::path logs_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace korvaine::test_support
