// The GPU preload: the scene upload of the document on screen, or of the one the user is likely
// to open next, prepared on the "korvaine-gpu-preload" worker ahead of its first frame and parked
// in the renderer's preload slot, where the frame takes it over (upload_frame_scene). A document
// that is not on screen is prepared only when the GPU's memory budget leaves room for it.
//
// start_gpu_preload runs on the GUI thread once per frame (the per-frame update's 3D preload
// hook, except in path tracing). It holds the callback resources' write lock while it decides
// and starts; the worker never takes that lock. At most one worker runs per renderer (the shared
// running flag); the renderer owns it and joins it before starting the next one or when it is
// dropped. The worker takes the slot's lock only to check its key and store the result, never
// across a GPU call. Skipped and failed preloads are silent: the frame uploads the document
// itself when it is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_upload.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"
#include "platform/gpu/instance.h"
#include "platform/shell/render_state.h"

namespace korvaine::gpu_3d_renderer {

struct PreloadState;

// At least this much of the working set stays free after a preload of a next document.
inline constexpr std::uint64_t preload_min_reserve_bytes = 256ull << 20;

// R = max(W / 8, 256 MiB) for a working set of W bytes.
std::uint64_t preload_reserve_bytes(std::uint64_t working_set_bytes);

struct PreloadBudgetCheck {
  gpu::DeviceType device_type = gpu::DeviceType::other;
  bool sole_hardware_gpu = false;
  gpu::MemoryBudget budget;  // W = budget_bytes, A = usage_bytes
  std::uint64_t estimate_bytes = 0;
};

// Whether a next document may be prepared: the budget is known, the adapter is the system's only
// hardware GPU, its memory is unified exactly when it is integrated (unified: the query says so
// or the GPU is integrated), the estimate S is not 0, and max(W − A, 0) ≥ R + 2 × S (saturating).
bool preload_budget_allows(const PreloadBudgetCheck& check);

// True when `adapter` is an integrated or discrete GPU and every integrated or discrete adapter
// of `all` has its vendor and device id.
bool sole_hardware_gpu_among(const gpu::AdapterInfo& adapter, std::span<const gpu::AdapterInfo> all);
// The same over the system's adapters, enumerated through a new instance once per process.
bool sole_hardware_gpu(const gpu::AdapterInfo& adapter);

// The job moved to the worker: shared references to the document, the shared preload state, and
// what the checks need.
struct GpuPreloadJob {
  gpu::Adapter adapter;  // for the budget query; may be empty (the budget is then unknown)
  gpu::AdapterInfo adapter_info;
  gpu::Device device;
  gpu::Queue queue;
  RendererScene scene;
  std::shared_ptr<PreloadState> preload;
  std::uint64_t key = 0;      // the document's material generation
  bool current = false;       // the document on screen: no budget check
  bool prepare_pbr_textures = true;
  std::uint64_t estimate_bytes = 0;
};

// Test hooks; each empty member means the real one.
struct GpuPreloadHooks {
  std::function<gpu::MemoryBudget(const gpu::Adapter&)> memory_budget;
  std::function<bool(const gpu::AdapterInfo&)> sole_hardware_gpu;
  std::function<base::Result<PreparedUpload>(const GpuPreloadJob&)> prepare;
  // Starts the body on a new thread; false when no thread could be started.
  std::function<bool(std::function<void()>)> spawn;
};

// The worker's body: budget (next documents only), the requested-key check, the preparation,
// then under the slot's lock the store when the key is still requested. Always ends by clearing
// the running flag, after the job's references are gone.
void run_gpu_preload_job(GpuPreloadJob job, const GpuPreloadHooks& hooks = {});

// Chooses the target (the current document unless it counts as installed, else the next one),
// records the request (a new one empties the slot), and starts a worker for it unless one runs
// or this key was started already. No renderer installed: nothing happens.
void start_gpu_preload(const shell::RenderState& render_state, const RendererScene* next,
                       const RendererScene* current, bool simple_shading,
                       const GpuPreloadHooks& hooks = {});

}  // namespace korvaine::gpu_3d_renderer
