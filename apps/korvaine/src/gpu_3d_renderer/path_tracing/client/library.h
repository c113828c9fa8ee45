// Loading the path-tracer library: libkorvaine_pt.so from one folder (the executable's, never a
// search path), its interface version and its entry points.
//
// The file is opened with lazy binding and local symbols. A library whose version or entry
// points do not match is unloaded again before the load returns. Once a backend has been asked
// for (korv_pt_create_with_progress, even when that fails) the file stays mapped for the life
// of the process: its worker threads may outlive the call, and unloading code a thread still
// runs would crash.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "libs/base/result.h"
#include "native/korvaine_pt/api.h"

namespace korvaine::path_tracing {

inline constexpr const char* kLibraryFileName = "libkorvaine_pt.so";

// The resolved entry points. `update_materials` is optional (null when the library lacks it);
// every other entry is set after a successful load.
struct EntryPoints {
  decltype(&pt::korv_pt_abi_version) abi_version = nullptr;
  decltype(&pt::korv_pt_gpu_outputs) gpu_outputs = nullptr;
  decltype(&pt::korv_pt_render_gpu) render_gpu = nullptr;
  decltype(&pt::korv_pt_poll_gpu) poll_gpu = nullptr;
  decltype(&pt::korv_pt_read_hdr) read_hdr = nullptr;
  decltype(&pt::korv_pt_destroy) destroy = nullptr;
  decltype(&pt::korv_pt_upload) upload = nullptr;
  decltype(&pt::korv_pt_preload) preload = nullptr;
  decltype(&pt::korv_pt_scene_status) scene_status = nullptr;
  decltype(&pt::korv_pt_activate_scene) activate_scene = nullptr;
  decltype(&pt::korv_pt_mark_scene) mark_scene = nullptr;
  decltype(&pt::korv_pt_cache_stats) cache_stats = nullptr;
  decltype(&pt::korv_pt_update_geometry) update_geometry = nullptr;
  decltype(&pt::korv_pt_update_materials) update_materials = nullptr;
  decltype(&pt::korv_pt_transforms) transforms = nullptr;
  decltype(&pt::korv_pt_render) render = nullptr;
  decltype(&pt::korv_pt_environment) environment = nullptr;
  decltype(&pt::korv_pt_release) release = nullptr;
  decltype(&pt::korv_pt_create_with_progress) create_with_progress = nullptr;
};

// An open library file. Closes it on destruction unless `keep_mapped` was called.
class LibraryHandle {
 public:
  explicit LibraryHandle(void* handle) : handle_(handle) {}
  ~LibraryHandle();
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;

  void* get() const { return handle_; }
  // The file stays mapped for the life of the process.
  void keep_mapped() { keep_ = true; }

 private:
  void* handle_ = nullptr;
  bool keep_ = false;
};

struct LoadedLibrary {
  std::unique_ptr<LibraryHandle> handle;
  EntryPoints entries;
};

// Opens `folder`/libkorvaine_pt.so and resolves its entry points, in this order of failure:
// "Path tracing backend could not be loaded: <loader text>", the ABI texts ("Incompatible
// Korvaine path tracing ABI: expected 19; rebuild libkorvaine_pt.so with the viewer" without a
// version function, "…: expected 19, found N" for another version), then the loader's text for
// the first missing required entry point.
base::Result<LoadedLibrary> load_library(const std::filesystem::path& folder);

// The real folder of the running executable (/proc/self/exe): the system's text when it cannot
// be read, "Cannot locate the Korvaine executable directory" when it has no parent.
base::Result<std::filesystem::path> executable_folder();

}  // namespace korvaine::path_tracing
