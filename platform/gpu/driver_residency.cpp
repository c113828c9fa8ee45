// Sanitizer builds only: keeps every Vulkan driver and layer the loader may open resident for
// the life of the process, and tells LeakSanitizer that their allocations are not ours.
//
// The loader opens each installed driver to ask for devices and closes the ones without a
// device (and, at instance destruction, the rest). Memory a closed driver still holds is then
// reported from "<unknown module>", which no suppression by library name can match. Opening
// each manifest's library once with RTLD_NODELETE first keeps the module mapped, so its frames
// keep their names, its globals stay leak-check roots, and the suppressions below match only
// the driver stack's own allocations: leaks of Korvaine's code still fail.
#include "platform/gpu/driver_residency.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // Substrings of module names: the loader (libvulkan.so.1), every Mesa driver
  // (libvulkan_lvp.so, libvulkan_intel.so, libvulkan_radeon.so …), every layer and LLVM's JIT.
  return "leak:libvulkan\n"
         "leak:libVkLayer_\n"
         "leak:libLLVM\n";
}

namespace korvaine::gpu::detail {
namespace {

namespace fs = std::filesystem;

// The folders the loader reads manifests from, in the loader's order of environment first.
std::vector<fs::path> manifest_folders() {
  std::vector<fs::path> folders;
  auto add_list = [&](const char* variable, const char* suffix) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return;
    std::string list = value;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) folders.push_back(fs::path(list.substr(start, end - start)) / suffix);
      start = end + 1;
    }
  };
  for (const char* kind : {"icd.d", "explicit_layer.d", "implicit_layer.d"}) {
    const std::string suffix = std::string("vulkan/") + kind;
    add_list("XDG_CONFIG_DIRS", suffix.c_str());
    folders.push_back(fs::path("/etc/xdg") / suffix);
    folders.push_back(fs::path("/etc") / suffix);
    add_list("XDG_DATA_DIRS", suffix.c_str());
    folders.push_back(fs::path("/usr/local/share") / suffix);
    folders.push_back(fs::path("/usr/share") / suffix);
  }
  // Explicit driver and layer lists name manifest files or folders directly.
  for (const char* variable : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES", "VK_LAYER_PATH",
                               "VK_ADD_DRIVER_FILES", "VK_ADD_LAYER_PATH"}) {
    add_list(variable, "");
  }
  return folders;
}

// The "library_path" a manifest names, resolved as the loader resolves it: absolute as is, a
// relative path with a slash against the manifest's folder, a bare name through dlopen's search.
std::string library_of(const fs::path& manifest) {
  std::ifstream in(manifest);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  static const std::regex pattern(R"re("library_path"\s*:\s*"([^"]+)")re");
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return {};
  const std::string path = match[1];
  if (path.find('/') == std::string::npos || path.front() == '/') return path;
  return (manifest.parent_path() / path).lexically_normal().string();
}

void open_manifest_libraries(const fs::path& entry) {
  std::error_code error;
  if (fs::is_regular_file(entry, error) && entry.extension() == ".json") {
    const std::string library = library_of(entry);
    // Never closed: RTLD_NODELETE keeps the module when the loader closes its own handle.
    if (!library.empty()) dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    return;
  }
  if (!fs::is_directory(entry, error)) return;
  for (const auto& child : fs::directory_iterator(entry, error)) {
    if (fs::is_regular_file(child.path(), error) && child.path().extension() == ".json") {
      open_manifest_libraries(child.path());
    }
  }
}

}  // namespace

void keep_vulkan_drivers_resident() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& folder : manifest_folders()) open_manifest_libraries(folder);
  });
}

}  // namespace korvaine::gpu::detail
