#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <unordered_map>

#include "libs/base/files.h"
#include "libs/base/sha256.h"
#include "libs/base/user_folders.h"
#include "libs/base/version.h"

namespace korvaine::pipeline_cache {

namespace fs = std::filesystem;

namespace {

constexpr char magic[8] = {'K', 'O', 'R', 'V', 'P', 'C', '0', '1'};

// Device identity: the shared device object's address. An entry holds its device, so the
// address cannot be reused while the entry (and its registry slot) lives.
const void* device_key(const gpu::Device& device) {
  return device.object().get();
}

struct Registry {
  std::mutex lock;  // guards entries
  std::unordered_map<const void*, std::weak_ptr<PersistentPipelineCache>> entries;
};

// Never destroyed: entries may die during process exit after static destructors ran.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

void forget_if_expired(const void* key) {
  Registry& r = registry();
  std::lock_guard lock(r.lock);
  auto it = r.entries.find(key);
  // A newer entry for the same device may have replaced ours: keep that one.
  if (it != r.entries.end() && it->second.expired()) r.entries.erase(it);
}

// Interrupted saves leave the atomic writer's temporary file (".<name>.tmp-…") behind.
void remove_stale_temporaries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] != '.' || name.find(".tmp") == std::string::npos) continue;
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    const auto written = entry.last_write_time(error);
    if (error || written >= cutoff) continue;
    fs::remove(entry.path(), error);
  }
}

std::span<const std::uint8_t> as_u8(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

PersistentPipelineCache::PersistentPipelineCache(fs::path path, gpu::Device device,
                                                 gpu::PipelineCache cache, PipelineCacheHooks hooks)
    : path(std::move(path)),
      device(std::move(device)),
      cache(std::move(cache)),
      hooks(std::move(hooks)) {}

PersistentPipelineCache::~PersistentPipelineCache() {
  forget_if_expired(device_key(device));
}

fs::path pipeline_cache_file_path(const fs::path& cache_folder, const std::string& key) {
  return cache_folder / (std::string(base::application_version()) + "-" + key + ".bin");
}

std::optional<std::vector<std::byte>> read_pipeline_cache_file(const fs::path& path,
                                                               const PipelineCacheHooks& hooks) {
  // The size check happens on the open descriptor before any byte is read; a FIFO or device
  // is refused without blocking.
  auto file = base::RegularFile::open(path, cache_file_header_bytes + max_cache_payload_bytes);
  if (!file || file->size() < cache_file_header_bytes) return std::nullopt;
  const std::uint64_t payload_bytes = file->size() - cache_file_header_bytes;

  std::uint8_t header[cache_file_header_bytes];
  auto got = file->read_at(0, header);
  if (hooks.on_file_read) hooks.on_file_read(sizeof header);
  if (!got || *got != sizeof header) return std::nullopt;
  if (std::memcmp(header, magic, sizeof magic) != 0) return std::nullopt;

  // One byte more than expected: a file that grew while it was read does not match.
  std::vector<std::byte> payload(std::size_t(payload_bytes) + 1);
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
  got = file->read_at(cache_file_header_bytes, out);
  if (hooks.on_file_read) hooks.on_file_read(out.size());
  if (!got || *got != payload_bytes) return std::nullopt;
  payload.resize(std::size_t(payload_bytes));

  const base::Sha256Digest digest = base::sha256(as_u8(payload));
  if (std::memcmp(digest.data(), header + sizeof magic, digest.size()) != 0) return std::nullopt;
  return payload;
}

std::shared_ptr<PersistentPipelineCache> pipeline_cache_lookup(const gpu::Device& device) {
  if (!device) return nullptr;
  Registry& r = registry();
  std::lock_guard lock(r.lock);
  auto it = r.entries.find(device_key(device));
  return it == r.entries.end() ? nullptr : it->second.lock();
}

void pipeline_cache_forget(const gpu::Device& device) {
  Registry& r = registry();
  std::lock_guard lock(r.lock);
  r.entries.erase(device_key(device));
}

void pipeline_cache_open(const shell::RenderState& render_state, const PipelineCacheHooks& hooks) {
  const gpu::Device& device = render_state.device;
  if (!device || !render_state.resources) return;
  auto caches = base::user_folder(base::UserFolder::caches);
  if (!caches) return;
  const fs::path folder = *caches / "pipeline-cache";

  std::shared_ptr<PersistentPipelineCache> entry = pipeline_cache_lookup(device);
  if (!entry) {
    const std::string key = hooks.cache_key ? hooks.cache_key(render_state.adapter)
                                            : render_state.adapter.pipeline_cache_key();
    if (key.empty()) return;
    remove_stale_temporaries(folder);
    const fs::path path = pipeline_cache_file_path(folder, key);
    const std::optional<std::vector<std::byte>> data = read_pipeline_cache_file(path, hooks);
    // Data the driver does not accept gives an empty cache; the next save replaces the file.
    auto cache = device.create_pipeline_cache(
        {.label = cache_object_label,
         .initial_data = data ? std::span(*data) : std::span<const std::byte>()});
    if (!cache) return;
    entry = std::make_shared<PersistentPipelineCache>(path, device, std::move(*cache), hooks);
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    r.entries[device_key(device)] = entry;
  }
  std::unique_lock lock(render_state.resources->lock);
  render_state.resources->map.insert(PipelineCacheResource{std::move(entry)});
}

void pipeline_cache_save(const gpu::Device& device) {
  std::shared_ptr<PersistentPipelineCache> entry = pipeline_cache_lookup(device);
  if (!entry) return;
  if (entry->hooks.on_save) entry->hooks.on_save();
  std::lock_guard lock(entry->save_lock);
  auto data = entry->hooks.cache_data ? entry->hooks.cache_data() : entry->cache.data();
  if (!data || data->size() > max_cache_payload_bytes) return;

  std::vector<std::uint8_t> file(cache_file_header_bytes + data->size());
  std::memcpy(file.data(), magic, sizeof magic);
  const base::Sha256Digest digest = base::sha256(as_u8(*data));
  std::memcpy(file.data() + sizeof magic, digest.data(), digest.size());
  if (!data->empty())
    std::memcpy(file.data() + cache_file_header_bytes, data->data(), data->size());
  data->clear();
  data->shrink_to_fit();

  if (!base::create_folders(entry->path.parent_path(), 0700)) return;
  // Failures are silent: the old file stays and pipelines are simply compiled again next time.
  (void)base::write_cache_file(entry->path, file);
}

base::Result<gpu::RenderPipeline> create_render_pipeline_cached(
    const gpu::Device& device, const gpu::RenderPipelineDescriptor& descriptor) {
  std::shared_ptr<PersistentPipelineCache> entry = pipeline_cache_lookup(device);
  if (!entry) return device.create_render_pipeline(descriptor);
  gpu::RenderPipelineDescriptor cached = descriptor;
  cached.cache = &entry->cache;
  return device.create_render_pipeline(cached);
}

base::Result<gpu::ComputePipeline> create_compute_pipeline_cached(
    const gpu::Device& device, const gpu::ComputePipelineDescriptor& descriptor) {
  std::shared_ptr<PersistentPipelineCache> entry = pipeline_cache_lookup(device);
  gpu::ComputePipelineDescriptor cached = descriptor;
  cached.cache = entry ? &entry->cache : nullptr;
  auto pipeline = device.create_compute_pipeline(cached);
  pipeline_cache_save(device);
  return pipeline;
}

}  // namespace korvaine::pipeline_cache
