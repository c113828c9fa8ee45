// The C boundary of libkorvaine_pt.so: every function catches everything and turns it into
// the caller's error text and a 0 (or null) result.
#include <cstdio>
#include <exception>
#include <new>

#include "native/korvaine_pt/api.h"
#include "native/korvaine_pt/backend.h"

namespace korvaine::pt {

struct KorvPtBackend {
  std::unique_ptr<Backend> backend;
};

namespace {

void write_error(char* err, size_t err_len, const char* text) {
  if (err != nullptr && err_len != 0) std::snprintf(err, err_len, "%s", text);
}

// Runs body (returning Result<int>) and reports its error; exceptions never escape.
template <class Body>
int32_t guarded(char* err, size_t err_len, Body body) {
  try {
    base::Result<int> result = body();
    if (result) return *result;
    write_error(err, err_len, result.error().c_str());
  } catch (const std::bad_alloc&) {
    write_error(err, err_len, "CPU path-tracing buffer allocation failed");
  } catch (const std::exception& e) {
    write_error(err, err_len, *e.what() != '\0' ? e.what() : "Unknown CPU path-tracing failure");
  } catch (...) {
    write_error(err, err_len, "Unknown CPU path-tracing failure");
  }
  return 0;
}

base::Error missing_renderer() { return base::make_error("Missing CPU renderer"); }

base::Result<int> done(base::Result<void> result) {
  if (!result) return std::move(result).take_error();
  return 1;
}

}  // namespace

using base::Result;

extern "C" {

uint32_t korv_pt_abi_version(void) { return KORV_PT_ABI_VERSION; }

KorvPtBackend* korv_pt_create_with_progress(uint32_t abi, const char* /*device_name*/, const char* /*cache_dir*/,
                                            KorvPtProgress progress, void* user, char* err, size_t err_len) {
  KorvPtBackend* handle = nullptr;
  guarded(err, err_len, [&]() -> Result<int> {
    auto backend = create_backend(abi, progress, user);
    if (!backend) return std::move(backend).take_error();
    handle = new KorvPtBackend{std::move(*backend)};
    return 1;
  });
  return handle;
}

KorvPtBackend* korv_pt_create(uint32_t abi, const char* device_name, const char* cache_dir, char* err,
                              size_t err_len) {
  return korv_pt_create_with_progress(abi, device_name, cache_dir, nullptr, nullptr, err, err_len);
}

void korv_pt_destroy(KorvPtBackend* handle) {
  try {
    delete handle;
  } catch (...) {
  }
}

int32_t korv_pt_upload(KorvPtBackend* h, const Mesh* meshes, size_t mesh_count, const Texture* maps, char* err,
                       size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    Backend& b = *h->backend;
    if (auto drained = drain(b); !drained) return std::move(drained).take_error();
    return done(b.arena->execute([&] { return b.scenes->upload(meshes, mesh_count, maps); }));
  });
}

int32_t korv_pt_preload(KorvPtBackend* h, uint64_t key, const Mesh* meshes, size_t mesh_count, const Texture* maps,
                        bool check_budget, char* err, size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    // The active scene is not touched: a frame in flight goes on.
    auto preloaded = h->backend->scenes->preload(key, meshes, mesh_count, maps, check_budget);
    if (!preloaded) return std::move(preloaded).take_error();
    return *preloaded ? 1 : 0;
  });
}

int32_t korv_pt_scene_status(KorvPtBackend* h, uint64_t key) {
  try {
    return h != nullptr && h->backend->scenes->status(key) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t korv_pt_activate_scene(KorvPtBackend* h, uint64_t key, char* err, size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    Backend& b = *h->backend;
    const auto& active = b.scenes->active();
    if (!(active && active->key == key) && b.scenes->status(key)) {
      if (auto drained = drain(b); !drained) return std::move(drained).take_error();
    }
    return b.scenes->activate(key);
  });
}

void korv_pt_mark_scene(KorvPtBackend* h, uint64_t key) {
  if (h != nullptr) h->backend->scenes->mark(key);
}

void korv_pt_cache_stats(KorvPtBackend* h, SceneCacheStats* out) {
  if (h != nullptr && out != nullptr) *out = h->backend->scenes->stats();
}

int32_t korv_pt_update_geometry(KorvPtBackend* h, const Mesh* meshes, size_t mesh_count, char* err, size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    Backend& b = *h->backend;
    if (auto drained = drain(b); !drained) return std::move(drained).take_error();
    return b.arena->execute([&] { return b.scenes->update_geometry(meshes, mesh_count); });
  });
}

int32_t korv_pt_update_materials(KorvPtBackend* h, const MaterialUpdate* updates, size_t count, char* err,
                                 size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    Backend& b = *h->backend;
    if (auto drained = drain(b); !drained) return std::move(drained).take_error();
    return b.scenes->update_materials(updates, count);
  });
}

int32_t korv_pt_transforms(KorvPtBackend* h, const float* transforms, size_t instance_count, char* err,
                           size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    Backend& b = *h->backend;
    if (auto drained = drain(b); !drained) return std::move(drained).take_error();
    return done(b.arena->execute([&] { return b.scenes->update_transforms(transforms, instance_count); }));
  });
}

int32_t korv_pt_render(KorvPtBackend* h, const Frame* frame, uint16_t* out, size_t out_len, char* err,
                       size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    if (frame == nullptr || out == nullptr) return korvaine::base::make_error("Invalid CPU output buffer");
    return done(render_cpu(*h->backend, *frame, out, out_len));
  });
}

int32_t korv_pt_read_hdr(KorvPtBackend* h, uint32_t width, uint32_t height, uint16_t* out, size_t out_len,
                         char* err, size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    Backend& b = *h->backend;
    if (auto drained = drain(b); !drained) return std::move(drained).take_error();
    const FrameState& f = b.frames;
    if (out == nullptr || f.output.empty() || f.width != width || f.height != height ||
        out_len != size_t(width) * height * 4) {
      return korvaine::base::make_error("No matching CPU HDR frame");
    }
    std::copy(f.output.begin(), f.output.end(), out);
    return 1;
  });
}

int32_t korv_pt_environment(KorvPtBackend* h, const EnvironmentDescriptor* descriptor, char* err, size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    return done(set_environment(*h->backend, descriptor));
  });
}

void korv_pt_release(KorvPtBackend* h) {
  try {
    if (h != nullptr) release_all(*h->backend);
  } catch (...) {
  }
}

int32_t korv_pt_gpu_outputs(KorvPtBackend* h, const GpuDeliveryDescriptor* descriptors, size_t count, char* err,
                            size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    return done(register_delivery(*h->backend, descriptors, count));
  });
}

int32_t korv_pt_render_gpu(KorvPtBackend* h, const Frame* frame, uint32_t slot, char* err, size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    if (frame_in_flight(*h->backend)) return korvaine::base::make_error("A CPU frame is already in flight");
    if (slot != 0 || frame == nullptr) {
      return korvaine::base::make_error("GPU frame does not match its registered target");
    }
    const uint64_t pixels = uint64_t(frame->width) * frame->height;
    if (frame->width == 0 || frame->height == 0 || pixels > kMaxFramePixels) {
      return korvaine::base::make_error("Invalid CPU render extent");
    }
    return done(render_background(*h->backend, *frame));
  });
}

int32_t korv_pt_poll_gpu(KorvPtBackend* h, uint32_t slot, bool wait, char* err, size_t err_len) {
  return guarded(err, err_len, [&]() -> Result<int> {
    if (h == nullptr) return missing_renderer();
    if (slot != 0) return korvaine::base::make_error("Invalid CPU frame slot");
    Backend& b = *h->backend;
    if (!wait && frame_running(b)) return 0;
    return done(drain(b));
  });
}

}  // extern "C"
}  // namespace korvaine::pt
