#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"

#include <array>
#include <cstring>
#include <exception>

#include "libs/base/user_folders.h"
#include "libs/base/worker.h"

namespace korvaine::gpu_3d_renderer::path_tracing {
namespace {

using korvaine::path_tracing::LoadedLibrary;
using korvaine::path_tracing::Renderer;

std::mutex g_publish_mutex;
// Never destroyed: the library's backend must not be torn down while the process exits (its
// worker pool may already be gone then).
std::shared_ptr<PathTracingState>& published() {
  static auto* state = new std::shared_ptr<PathTracingState>();
  return *state;
}

void finish(const std::shared_ptr<PathTracingState>& state, Status status) {
  PathTracingState::Lock lock = state->lock();
  if (lock.poisoned()) return;
  lock.status() = std::move(status);
}

void fail(const std::shared_ptr<PathTracingState>& state, std::string message) {
  finish(state, Failed{std::move(message)});
}

}  // namespace

PathTracingState::Lock::~Lock() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
}

PathTracingState::Lock PathTracingState::lock() { return Lock(this, std::unique_lock(mutex_)); }

std::optional<PathTracingState::Lock> PathTracingState::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Lock(this, std::move(lock));
}

std::shared_ptr<PathTracingState> published_path_tracing_state() {
  std::lock_guard lock(g_publish_mutex);
  return published();
}

void start_path_tracing_probe(const std::string& adapter_name) {
  auto state = std::make_shared<PathTracingState>(Clock::now());
  {
    std::lock_guard lock(g_publish_mutex);
    if (published()) return;
    published() = state;
  }
  auto worker = base::Worker::spawn("path-tracing-probe", [state, adapter_name] {
    auto folder = korvaine::path_tracing::executable_folder();
    if (!folder) return fail(state, folder.error());
    load_path_tracing_backend(state, adapter_name, *folder);
  });
  if (!worker) return fail(state, "Cannot start path-tracing availability check: " + worker.error());
  worker->detach();
}

void load_path_tracing_backend(const std::shared_ptr<PathTracingState>& state, const std::string& adapter_name,
                               const std::filesystem::path& library_folder) {
  // The library accepts and ignores the cache folder; it is made private to the user all the same.
  std::string cache;
  if (auto caches = base::user_folder(base::UserFolder::caches)) {
    const std::filesystem::path folder = *caches / "pt-cache";
    if (auto created = base::create_folders(folder, 0700); !created) {
      return fail(state, "Cannot create path-tracing cache: " + created.error());
    }
    cache = folder.string();
  }
  store_path_tracing_progress(*state, 0);
  if (adapter_name.find('\0') != std::string::npos) return fail(state, "Invalid GPU adapter name");
  auto loaded = korvaine::path_tracing::load_library(library_folder);
  if (!loaded) return fail(state, loaded.error());
  // From here on the library stays mapped, whatever creation does.
  loaded->handle->keep_mapped();
  std::array<char, korvaine::path_tracing::kErrorBufferBytes> err{};
  pt::KorvPtBackend* backend =
      loaded->entries.create_with_progress(KORV_PT_ABI_VERSION, adapter_name.c_str(), cache.c_str(),
                                           &path_tracing_progress_callback, state.get(), err.data(), err.size());
  if (backend == nullptr) return fail(state, korvaine::path_tracing::error_message(err));
  auto ready = std::make_unique<Ready>();
  ready->renderer = std::make_unique<Renderer>(std::move(*loaded), backend);
  PathTracingState::Lock lock = state->lock();
  if (lock.poisoned()) return;  // the renderer goes with `ready`
  lock.status() = std::move(ready);
}

void path_tracing_progress_callback(std::uint32_t stage, void* user) {
  if (user == nullptr || stage < 1 || stage > 8) return;
  store_path_tracing_progress(*static_cast<PathTracingState*>(user), static_cast<std::uint8_t>(stage));
}

void store_path_tracing_progress(PathTracingState& state, std::uint8_t stage) {
  PathTracingState::Lock lock = state.lock();
  if (lock.poisoned()) return;
  if (auto* loading = std::get_if<Loading>(&lock.status())) loading->stage = stage;
}

std::string path_tracing_progress_text(Clock::time_point started, std::uint8_t stage, Clock::time_point now) {
  static constexpr const char* kStages[] = {
      "Loading the path-tracing renderer",     "Initializing CUDA on the display GPU",
      "Loading the NVIDIA OptiX driver",       "Compiling the CPU ray-tracing shader",
      "Creating the CPU ray-tracing pipeline", "Initializing DLSS Ray Reconstruction",
      "Checking Ray Reconstruction support",   "Running the path-tracing test render",
      "Releasing test-render resources"};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
  std::string text = kStages[std::min<std::uint8_t>(stage, 8)];
  text += " (" + std::to_string(std::max<long long>(seconds, 0)) + " s elapsed)\xE2\x80\xA6";
  if (stage == 3 || stage == 4) text += " First preparation after a shader or driver update can take several minutes.";
  return text;
}

}  // namespace korvaine::gpu_3d_renderer::path_tracing
