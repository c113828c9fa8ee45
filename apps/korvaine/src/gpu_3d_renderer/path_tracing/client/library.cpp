#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/client/library.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace korvaine::path_tracing {
namespace {

using base::make_error;

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

template <typename Function>
bool resolve(void* handle, const char* name, Function& out) {
  dlerror();
  void* address = dlsym(handle, name);
  if (address == nullptr) return false;
  out = reinterpret_cast<Function>(address);
  return true;
}

}  // namespace

LibraryHandle::~LibraryHandle() {
  if (handle_ != nullptr && !keep_) dlclose(handle_);
}

base::Result<LoadedLibrary> load_library(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kLibraryFileName;
  dlerror();
  void* raw = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (raw == nullptr) return make_error("Path tracing backend could not be loaded: " + loader_error());
  LoadedLibrary loaded;
  loaded.handle = std::make_unique<LibraryHandle>(raw);
  EntryPoints& e = loaded.entries;
  const std::string expected = "Incompatible Korvaine path tracing ABI: expected " + std::to_string(KORV_PT_ABI_VERSION);
  if (!resolve(raw, "korv_pt_abi_version", e.abi_version)) {
    return make_error(expected + "; rebuild " + kLibraryFileName + " with the viewer");
  }
  if (const uint32_t found = e.abi_version(); found != KORV_PT_ABI_VERSION) {
    return make_error(expected + ", found " + std::to_string(found));
  }
  struct Required {
    const char* name;
    bool (*bind)(void*, const char*, EntryPoints&);
  };
#define KORVAINE_PT_ENTRY(field, name) \
  Required { name, [](void* h, const char* n, EntryPoints& t) { return resolve(h, n, t.field); } }
  const Required required[] = {
      KORVAINE_PT_ENTRY(gpu_outputs, "korv_pt_gpu_outputs"),
      KORVAINE_PT_ENTRY(render_gpu, "korv_pt_render_gpu"),
      KORVAINE_PT_ENTRY(poll_gpu, "korv_pt_poll_gpu"),
      KORVAINE_PT_ENTRY(read_hdr, "korv_pt_read_hdr"),
      KORVAINE_PT_ENTRY(destroy, "korv_pt_destroy"),
      KORVAINE_PT_ENTRY(upload, "korv_pt_upload"),
      KORVAINE_PT_ENTRY(preload, "korv_pt_preload"),
      KORVAINE_PT_ENTRY(scene_status, "korv_pt_scene_status"),
      KORVAINE_PT_ENTRY(activate_scene, "korv_pt_activate_scene"),
      KORVAINE_PT_ENTRY(mark_scene, "korv_pt_mark_scene"),
      KORVAINE_PT_ENTRY(cache_stats, "korv_pt_cache_stats"),
      KORVAINE_PT_ENTRY(update_geometry, "korv_pt_update_geometry"),
      KORVAINE_PT_ENTRY(update_materials, "korv_pt_update_materials"),
      KORVAINE_PT_ENTRY(transforms, "korv_pt_transforms"),
      KORVAINE_PT_ENTRY(render, "korv_pt_render"),
      KORVAINE_PT_ENTRY(environment, "korv_pt_environment"),
      KORVAINE_PT_ENTRY(release, "korv_pt_release"),
      KORVAINE_PT_ENTRY(create_with_progress, "korv_pt_create_with_progress"),
  };
#undef KORVAINE_PT_ENTRY
  for (const Required& entry : required) {
    if (entry.bind(raw, entry.name, e)) continue;
    const bool optional = std::string_view(entry.name) == "korv_pt_update_materials";
    if (!optional) return make_error(loader_error());
  }
  return loaded;
}

base::Result<std::filesystem::path> executable_folder() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_error(error.message());
  const std::filesystem::path parent = executable.parent_path();
  if (parent.empty()) return make_error("Cannot locate the Korvaine executable directory");
  std::filesystem::path real = std::filesystem::canonical(parent, error);
  if (error) return make_error(error.message());
  return real;
}

}  // namespace korvaine::path_tracing
