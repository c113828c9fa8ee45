#include "apps/korvaine/src/gpu_3d_renderer/gpu_preload.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "libs/base/worker.h"

namespace korvaine::gpu_3d_renderer {

namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > saturated - b ? saturated : a + b; }

bool is_hardware(gpu::DeviceType type) {
  return type == gpu::DeviceType::integrated_gpu || type == gpu::DeviceType::discrete_gpu;
}

const std::vector<gpu::AdapterInfo>& system_adapters() {
  static const std::vector<gpu::AdapterInfo> adapters = [] {
    std::vector<gpu::AdapterInfo> out;
    auto instance = gpu::Instance::create({});
    if (!instance) return out;
    for (const gpu::Adapter& adapter : instance->enumerate_adapters()) out.push_back(adapter.info());
    return out;
  }();
  return adapters;
}

// Empties the slot; what it held is dropped after the lock is released.
void empty_slot(PreloadState& preload) {
  std::optional<PreparedUpload> dropped;
  std::lock_guard lock(preload.slot_lock);
  dropped.swap(preload.slot);
}

}  // namespace

std::uint64_t preload_reserve_bytes(std::uint64_t working_set_bytes) {
  return std::max(working_set_bytes / 8, preload_min_reserve_bytes);
}

bool preload_budget_allows(const PreloadBudgetCheck& check) {
  if (!check.budget.known || !check.sole_hardware_gpu) return false;
  const bool integrated = check.device_type == gpu::DeviceType::integrated_gpu;
  const bool unified = check.budget.unified_memory || integrated;
  if (integrated != unified || check.estimate_bytes == 0) return false;
  const std::uint64_t w = check.budget.budget_bytes, a = check.budget.usage_bytes;
  const std::uint64_t free_bytes = w > a ? w - a : 0;
  const std::uint64_t needed =
      add_sat(preload_reserve_bytes(w), add_sat(check.estimate_bytes, check.estimate_bytes));
  return free_bytes >= needed;
}

bool sole_hardware_gpu_among(const gpu::AdapterInfo& adapter,
                             std::span<const gpu::AdapterInfo> all) {
  if (!is_hardware(adapter.device_type)) return false;
  return std::all_of(all.begin(), all.end(), [&](const gpu::AdapterInfo& other) {
    return !is_hardware(other.device_type) ||
           (other.vendor_id == adapter.vendor_id && other.device_id == adapter.device_id);
  });
}

bool sole_hardware_gpu(const gpu::AdapterInfo& adapter) {
  if (!is_hardware(adapter.device_type)) return false;
  return sole_hardware_gpu_among(adapter, system_adapters());
}

void run_gpu_preload_job(GpuPreloadJob job, const GpuPreloadHooks& hooks) {
  std::shared_ptr<PreloadState> preload = std::move(job.preload);
  // Cleared on every way out, after the job's references are gone, so the owner's join is short.
  struct Finish {
    std::shared_ptr<PreloadState>& preload;
    GpuPreloadJob& job;
    ~Finish() {
      job = GpuPreloadJob{};
      preload->running.store(false);
    }
  } finish{preload, job};

  if (!job.current) {
    const gpu::AdapterInfo& info = job.adapter_info;
    const bool sole = hooks.sole_hardware_gpu ? hooks.sole_hardware_gpu(info) : sole_hardware_gpu(info);
    gpu::MemoryBudget budget;
    if (hooks.memory_budget) {
      budget = hooks.memory_budget(job.adapter);
    } else if (job.adapter) {
      budget = job.adapter.memory_budget();
    }
    if (!preload_budget_allows({.device_type = info.device_type,
                                .sole_hardware_gpu = sole,
                                .budget = budget,
                                .estimate_bytes = job.estimate_bytes})) {
      return;
    }
  }
  if (preload->requested_key.load() != job.key) return;
  auto upload = hooks.prepare ? hooks.prepare(job)
                              : prepare_scene_upload(job.device, job.queue, *job.scene.gpu_data,
                                                     *job.scene.atlases, job.prepare_pbr_textures,
                                                     {.scene_owner = job.scene.gpu_data});
  if (!upload) return;  // the frame uploads the document itself and meets the error there
  std::optional<PreparedUpload> dropped;
  {
    std::lock_guard lock(preload->slot_lock);
    if (preload->requested_key.load() == job.key) {
      dropped = std::exchange(preload->slot, std::move(*upload));
    } else {
      dropped = std::move(*upload);
    }
  }
}

void start_gpu_preload(const shell::RenderState& render_state, const RendererScene* next,
                       const RendererScene* current, bool simple_shading,
                       const GpuPreloadHooks& hooks) {
  if (!render_state.resources) return;
  std::unique_lock lock(render_state.resources->lock);
  Renderer3dResources* r = render_state.resources->map.get<Renderer3dResources>();
  if (!r) return;
  const std::shared_ptr<PreloadState> preload = r->preload;

  const auto usable = [](const RendererScene* s) { return s && s->gpu_data && s->atlases; };
  const RendererScene* target = nullptr;
  if (usable(current) && r->upload_key != current->gpu_data->generation &&
      r->texture_key != current->atlases->identity) {
    target = current;
  } else if (usable(next)) {
    target = next;
  }
  if (!target) {
    preload->requested_key.store(0);
    preload->started_key.store(0);
    empty_slot(*preload);
    return;
  }
  const std::uint64_t key = target->gpu_data->generation;
  if (preload->requested_key.exchange(key) != key) {
    preload->started_key.store(0);
    empty_slot(*preload);
  }
  bool idle = false;
  if (!preload->running.compare_exchange_strong(idle, true)) return;
  if (preload->started_key.exchange(key) == key) {
    preload->running.store(false);
    return;
  }

  GpuPreloadJob job{.adapter = render_state.adapter,
                    .adapter_info = render_state.adapter ? render_state.adapter.info()
                                                         : gpu::AdapterInfo{},
                    .device = render_state.device,
                    .queue = render_state.queue,
                    .scene = *target,
                    .preload = preload,
                    .key = key,
                    .current = target == current,
                    .prepare_pbr_textures = !simple_shading,
                    .estimate_bytes = estimate_upload_bytes(*target->gpu_data, *target->atlases,
                                                            !simple_shading)};
  auto body = [job = std::make_shared<GpuPreloadJob>(std::move(job)), hooks]() mutable {
    run_gpu_preload_job(std::move(*job), hooks);
    job.reset();
  };
  if (hooks.spawn) {
    if (!hooks.spawn(std::move(body))) preload->running.store(false);
    return;
  }
  // The previous worker has cleared the running flag: it is finishing or done.
  if (r->preload_worker.joinable()) r->preload_worker.join();
  auto worker = base::Worker::spawn("gpu-preload", std::move(body));
  if (!worker) {
    preload->running.store(false);
    return;
  }
  r->preload_worker = std::move(*worker);
}

}  // namespace korvaine::gpu_3d_renderer
