// Backend: what one library handle owns: the Embree device, the task arena its kernels and
// structure builds run in, the scene cache, the environment, the frame state, the delivery
// registration and at most one background frame.
//
// One caller at a time (the application serialises its calls). A background frame runs on
// the arena's workers and touches only the frame state and the registered memory; every
// call that touches scenes, the environment or frame buffers first drains it.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "libs/base/result.h"
#include "native/korvaine_pt/api.h"
#include "native/korvaine_pt/device.h"
#include "native/korvaine_pt/frames.h"
#include "native/korvaine_pt/lights.h"
#include "native/korvaine_pt/scene.h"

namespace korvaine::pt {

struct BackendOptions {
  int threads = 0;               // 0: the hardware threads less one (at least 1)
  float probe_emission = 2.0f;   // emission of the start-up probe's triangle
};

struct Backend {
  Backend() = default;
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::unique_ptr<EmbreeDevice> device;
  std::unique_ptr<tbb::task_arena> arena;
  std::unique_ptr<SceneCache> scenes;
  Environment environment;
  FrameState frames;

  // The caller's half-float staging memory of a registered delivery.
  uint16_t* delivery = nullptr;
  uint32_t delivery_width = 0;
  uint32_t delivery_height = 0;

  // The background frame: running until finished; a failure keeps its text until drained.
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool running = false;
  bool finished = false;
  std::string failure;
  std::atomic<bool> cancel{false};
};

// Creation with the start-up probe. Stages 3, 4, 7 and 8 are reported through progress (may
// be null) on the caller's thread. Texts: "Incompatible CPU path-tracing ABI", "Cannot create
// the Embree ray-tracing device: ...", "CPU ray-tracing render probe missed its emissive
// triangle", and those of scene construction and rendering.
base::Result<std::unique_ptr<Backend>> create_backend(uint32_t abi, KorvPtProgress progress, void* user,
                                                      const BackendOptions& options = {});

// Waits for the background frame; its failure becomes this call's error (accumulation then
// restarts and the denoiser is dropped).
base::Result<void> drain(Backend& backend);
// Cancels the background frame, waits for it and drops its result.
void cancel_frame(Backend& backend);
// True from the start of a background frame until a drain or poll takes its result.
bool frame_in_flight(Backend& backend);
// True while a background frame still runs.
bool frame_running(Backend& backend);

// Renders synchronously (after draining) and copies width x height x 4 halves into out.
base::Result<void> render_cpu(Backend& backend, const Frame& frame, uint16_t* out, size_t out_len);
// Starts a frame on the arena that ends by copying into the registered memory.
base::Result<void> render_background(Backend& backend, const Frame& frame);
// Registers (count 1) or drops (count 0) the delivery memory.
base::Result<void> register_delivery(Backend& backend, const GpuDeliveryDescriptor* descriptors, size_t count);
// Installs or clears the environment (after draining).
base::Result<void> set_environment(Backend& backend, const EnvironmentDescriptor* descriptor);
// Drops scenes, frame buffers, the denoiser and the environment.
void release_all(Backend& backend);

}  // namespace korvaine::pt
