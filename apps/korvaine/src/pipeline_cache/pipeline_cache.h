// The persistent pipeline cache: one driver pipeline cache per GPU device, filled from and
// saved to a file in the per-user cache folder so that a second start does not compile every
// pipeline again.
//
// File: <caches>/pipeline-cache/<version>-<adapter key>.bin, written whole on every save:
//   0   8  magic "KORVPC01"
//   8  32  SHA-256 of the payload
//   40  n  the driver's cache data (n at most 128 MiB); the length is the file's length - 40.
// A missing, short, oversized, corrupt or foreign file only means an empty cache; a failed save
// leaves the old file in place. Nothing here reports an error: the cache is an optimisation.
//
// Ownership: the GUI shell's callback resources hold the strong reference (inserted by
// pipeline_cache_open); a process-wide registry maps each device (by identity) to a weak
// reference, and an entry leaves the registry when its last strong reference goes.
// Threads: every function is safe from any thread. The registry lock is held only for map
// access, never while the file is read or written; saves of one device are serialised by the
// entry's save lock (the last save to finish wins; the rename keeps the file whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "platform/gpu/device.h"
#include "platform/shell/render_state.h"

namespace korvaine::pipeline_cache {

inline constexpr std::size_t cache_file_header_bytes = 40;
inline constexpr std::uint64_t max_cache_payload_bytes = 128ull << 20;
inline constexpr const char* cache_object_label = "Korvaine persistent shader pipelines";

// Test hooks, empty in the application.
struct PipelineCacheHooks {
  // Called after every read of the cache file with the number of bytes asked for.
  std::function<void(std::size_t)> on_file_read;
  // Replaces the adapter's pipeline_cache_key(); an empty key means no cache file.
  std::function<std::string(const gpu::Adapter&)> cache_key;
  // Replaces the driver cache's data() when saving.
  std::function<base::Result<std::vector<std::byte>>()> cache_data;
  // Called once by every pipeline_cache_save that finds the device's entry.
  std::function<void()> on_save;
};

struct PersistentPipelineCache {
  PersistentPipelineCache(std::filesystem::path path, gpu::Device device, gpu::PipelineCache cache,
                          PipelineCacheHooks hooks);
  // Removes the registry's (by then expired) reference before the fields go.
  ~PersistentPipelineCache();
  PersistentPipelineCache(const PersistentPipelineCache&) = delete;
  PersistentPipelineCache& operator=(const PersistentPipelineCache&) = delete;

  const std::filesystem::path path;
  const gpu::Device device;
  const gpu::PipelineCache cache;  // labelled cache_object_label
  std::mutex save_lock;            // held for the whole of one save
  const PipelineCacheHooks hooks;
};

// What the callback resources hold under its type: the strong reference.
struct PipelineCacheResource {
  std::shared_ptr<PersistentPipelineCache> entry;
};

// Opens the device's cache once before pipelines are built: reuses a live registry entry, or
// reads and validates the file and creates the driver cache from it (empty when there is no
// file, no valid data or the driver rejects it). Then stores the entry in the render state's
// callback resources, replacing an earlier one. Without a cache folder or an adapter key
// nothing happens. Also removes temporary files of interrupted saves older than one hour.
void pipeline_cache_open(const shell::RenderState& render_state,
                         const PipelineCacheHooks& hooks = {});

// The device's live entry, or none.
std::shared_ptr<PersistentPipelineCache> pipeline_cache_lookup(const gpu::Device& device);

// Writes the device's current cache data to its file (atomically); nothing when the device has
// no entry, the driver has no data or the data exceeds 128 MiB. Failures are silent.
void pipeline_cache_save(const gpu::Device& device);

// Removes the device's registry entry.
void pipeline_cache_forget(const gpu::Device& device);

// The cache file's path for an adapter key: <cache_folder>/<version>-<key>.bin.
std::filesystem::path pipeline_cache_file_path(const std::filesystem::path& cache_folder,
                                               const std::string& key);

// Reads and validates a cache file. The payload (possibly empty) when the file is a regular
// file with the magic, a length within the limit and a matching digest; none otherwise. Reads
// at most 128 MiB + 1 payload bytes, so a file growing meanwhile is refused, not followed.
std::optional<std::vector<std::byte>> read_pipeline_cache_file(
    const std::filesystem::path& path, const PipelineCacheHooks& hooks = {});

// Render and compute pipelines through the device's persistent cache (uncached when the device
// has none). The render creator never saves (callers save once after a batch); the compute
// creator saves after every pipeline.
base::Result<gpu::RenderPipeline> create_render_pipeline_cached(
    const gpu::Device& device, const gpu::RenderPipelineDescriptor& descriptor);
base::Result<gpu::ComputePipeline> create_compute_pipeline_cached(
    const gpu::Device& device, const gpu::ComputePipelineDescriptor& descriptor);

}  // namespace korvaine::pipeline_cache
