#include "native/korvaine_pt/backend.h"

#include <cstring>
#include <new>
#include <thread>

#include "native/korvaine_pt/denoise.h"

namespace korvaine::pt {
namespace {

using base::make_error;
using base::Result;

// The probe: one emissive triangle filling an 8 x 8 view; its centre pixel must come back
// brighter than 1.
Result<void> run_probe(Backend& backend, float emission) {
  Vertex v[3]{};
  const float positions[3][3] = {{-2, -2, 0}, {2, -2, 0}, {0, 2, 0}};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(v[i].position, positions[i], sizeof positions[i]);
    v[i].normal[2] = 1;
    v[i].color[3] = 1;
    v[i].emission[0] = emission;
    v[i].roughness = 0.5f;
    v[i].ior = 1.5f;
  }
  const uint32_t indices[3] = {0, 1, 2};
  const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const Mesh mesh = {v, 3, indices, 3, identity, 1};
  static const uint8_t white[4] = {255, 255, 255, 255};
  Texture maps[KORV_PT_MAP_COUNT];
  for (Texture& t : maps) t = Texture{white, 1, 1, 1, nullptr, 0};
  Result<void> uploaded = backend.arena->execute([&] { return backend.scenes->upload(&mesh, 1, maps); });
  if (!uploaded) return uploaded;

  Frame frame{};
  const float position[4] = {0, 0, 3, 0}, right[4] = {1, 0, 0, 0.5f}, up[4] = {0, 1, 0, 1}, forward[4] = {0, 0, -1, 3};
  std::memcpy(frame.position, position, sizeof position);
  std::memcpy(frame.right, right, sizeof right);
  std::memcpy(frame.up, up, sizeof up);
  std::memcpy(frame.forward, forward, sizeof forward);
  frame.offset[3] = 0.00001f;
  frame.width = frame.height = 8;
  frame.max_bounces = 1;
  uint16_t out[8 * 8 * 4];
  Result<void> rendered = render_cpu(backend, frame, out, std::size(out));
  if (!rendered) return rendered;
  // Positive halves order like their bit patterns: 0x3C00 is 1.0.
  if (!(out[144] > 0x3C00)) return make_error("CPU ray-tracing render probe missed its emissive triangle");
  backend.scenes->release();
  backend.frames.drop_buffers();
  backend.frames.has_previous = false;
  backend.scenes->resets().both();
  return {};
}

void finish_frame(Backend& backend, std::string failure) {
  std::lock_guard lock(backend.mutex);
  backend.failure = std::move(failure);
  backend.running = false;
  backend.finished = true;
  backend.finished_signal.notify_all();
}

void wait_finished(Backend& backend) {
  std::unique_lock lock(backend.mutex);
  backend.finished_signal.wait(lock, [&] { return !backend.running; });
}

}  // namespace

Backend::~Backend() {
  if (arena) cancel_frame(*this);
  scenes.reset();
}

Result<std::unique_ptr<Backend>> create_backend(uint32_t abi, KorvPtProgress progress, void* user,
                                                const BackendOptions& options) {
  if (abi != KORV_PT_ABI_VERSION) return make_error("Incompatible CPU path-tracing ABI");
  auto backend = std::make_unique<Backend>();
  auto device = EmbreeDevice::create();
  if (!device) return std::move(device).take_error();
  backend->device = std::move(*device);
  int threads = options.threads;
  if (threads <= 0) threads = std::max(1, int(std::thread::hardware_concurrency()) - 1);
  // No slot is reserved for the caller: background frames run on workers alone.
  backend->arena = std::make_unique<tbb::task_arena>(threads, 0);
  backend->scenes = std::make_unique<SceneCache>(*backend->device);
  if (progress != nullptr) progress(3, user);
  // The kernels are compiled into the library: nothing to build at this stage.
  if (progress != nullptr) progress(4, user);
  backend->environment = Environment{};
  if (progress != nullptr) progress(7, user);
  if (auto probe = run_probe(*backend, options.probe_emission); !probe) return std::move(probe).take_error();
  if (progress != nullptr) progress(8, user);
  return backend;
}

bool frame_in_flight(Backend& backend) {
  std::lock_guard lock(backend.mutex);
  return backend.running || backend.finished;
}

bool frame_running(Backend& backend) {
  std::lock_guard lock(backend.mutex);
  return backend.running;
}

Result<void> drain(Backend& backend) {
  wait_finished(backend);
  std::string failure;
  {
    std::lock_guard lock(backend.mutex);
    backend.finished = false;
    failure = std::move(backend.failure);
    backend.failure.clear();
  }
  if (failure.empty()) return {};
  backend.frames.denoiser = Denoiser::none;
  backend.scenes->resets().accumulation = true;
  return make_error(std::move(failure));
}

void cancel_frame(Backend& backend) {
  backend.cancel = true;
  wait_finished(backend);
  {
    std::lock_guard lock(backend.mutex);
    backend.finished = false;
    backend.failure.clear();
  }
  backend.cancel = false;
}

Result<void> render_cpu(Backend& backend, const Frame& frame, uint16_t* out, size_t out_len) {
  if (auto drained = drain(backend); !drained) return drained;
  if (out == nullptr || out_len != size_t(frame.width) * frame.height * 4) {
    return make_error("Invalid CPU output buffer");
  }
  auto rendered = render_frame(backend.frames, backend.scenes->resets(), backend.scenes->active().get(),
                               backend.environment, frame, *backend.arena, nullptr);
  if (!rendered) return rendered;
  copy_output(backend.frames, out, *backend.arena);
  return {};
}

Result<void> render_background(Backend& backend, const Frame& frame) {
  if (frame_in_flight(backend)) return make_error("A CPU frame is already in flight");
  if (backend.delivery == nullptr || frame.width != backend.delivery_width || frame.height != backend.delivery_height) {
    return make_error("GPU frame does not match its registered target");
  }
  if (!backend.scenes->active()) return make_error("No CPU path-tracing scene is active");
  {
    std::lock_guard lock(backend.mutex);
    backend.running = true;
    backend.finished = false;
    backend.failure.clear();
  }
  backend.arena->enqueue([&backend, frame] {
    std::string failure;
    try {
      auto rendered = render_frame(backend.frames, backend.scenes->resets(), backend.scenes->active().get(),
                                   backend.environment, frame, *backend.arena, &backend.cancel);
      if (!rendered) {
        failure = rendered.error();
      } else if (!backend.cancel) {
        copy_output(backend.frames, backend.delivery, *backend.arena);
      }
    } catch (const std::bad_alloc&) {
      failure = "CPU path-tracing buffer allocation failed";
    } catch (const std::exception& e) {
      failure = *e.what() ? e.what() : "Unknown CPU path-tracing failure";
    } catch (...) {
      failure = "Unknown CPU path-tracing failure";
    }
    if (backend.cancel) failure.clear();
    finish_frame(backend, std::move(failure));
  });
  return {};
}

Result<void> register_delivery(Backend& backend, const GpuDeliveryDescriptor* descriptors, size_t count) {
  cancel_frame(backend);
  if (count == 0) {
    backend.delivery = nullptr;
    backend.delivery_width = backend.delivery_height = 0;
    backend.frames.drop_buffers();
    backend.scenes->resets().accumulation = true;
    return {};
  }
  if (count != 1 || descriptors == nullptr || descriptors->kind != KORV_PT_DELIVERY_KIND) {
    return make_error("Invalid GPU delivery descriptor");
  }
  const GpuDeliveryDescriptor& d = *descriptors;
  if (d.texture == nullptr || d.queue == nullptr) return make_error("Missing GPU delivery objects");
  const uint64_t width = d.row_bytes / 8;
  const uint64_t height = d.row_bytes == 0 ? 0 : d.byte_size / d.row_bytes;
  if (width == 0 || height == 0 || width * height > kMaxFramePixels || d.row_bytes != width * 8 ||
      d.byte_size != width * height * 8) {
    return make_error("Invalid CPU delivery extent");
  }
  backend.delivery = static_cast<uint16_t*>(d.texture);
  backend.delivery_width = uint32_t(width);
  backend.delivery_height = uint32_t(height);
  backend.frames.drop_buffers();
  backend.scenes->resets().accumulation = true;
  return {};
}

Result<void> set_environment(Backend& backend, const EnvironmentDescriptor* descriptor) {
  if (auto drained = drain(backend); !drained) return drained;
  if (descriptor == nullptr) return make_error("Missing environment descriptor");
  auto environment = build_environment(*descriptor);
  if (!environment) return std::move(environment).take_error();
  backend.environment = std::move(*environment);
  backend.scenes->resets().both();
  return {};
}

void release_all(Backend& backend) {
  cancel_frame(backend);
  backend.scenes->release();
  backend.frames.drop_buffers();
  backend.frames.has_previous = false;
  backend.environment = Environment{};
  backend.scenes->resets().both();
}

}  // namespace korvaine::pt
