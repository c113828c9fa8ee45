// A private temporary folder for one test, removed with everything in it when the object goes.
// Test code only; single-thread.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace korvaine::test_support {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvaine-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to the file `name` in the folder and returns its path.
  std::filesystem::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::filesystem::path target = path_ / name;
    std::ofstream(target, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return target;
  }
  std::filesystem::path text_file(const std::string& name, std::string_view text) const {
    std::filesystem::path target = path_ / name;
    std::ofstream(target, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace korvaine::test_support
