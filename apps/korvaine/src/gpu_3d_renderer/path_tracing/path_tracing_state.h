// The process-wide path-tracing state: published once, at graphics start-up, and consulted by
// every path-tracing operation of the application.
//
// Its status is loading (the probe thread runs: the library's progress stage and when the probe
// started), failed (a message) or ready (the client `Renderer` and the per-frame driver's
// cache). It never leaves failed or ready. The mutex is poisoned when a holder unwinds with an
// exception in flight; every later holder then treats the state as unusable.
//
// The GUI thread only try-locks; the probe and preload threads block briefly. A missing
// published state means path tracing is unavailable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/client/renderer.h"

namespace korvaine::gpu_3d_renderer::path_tracing {

using Clock = std::chrono::steady_clock;

// What the per-frame driver remembers about the library's active scene; each unknown value is
// empty. Reset whenever the library scene is released.
struct DriverCache {
  std::optional<std::uint64_t> scene_key;
  std::optional<std::uint64_t> geometry_generation;
  std::optional<std::uint64_t> atlas_identity;
  std::optional<std::uint64_t> transforms_hash;
  std::optional<std::uint64_t> lighting_hash;
  // The materials of the library's scene, for material-only updates: its records and every
  // mesh's packed material in library mesh order (empty when unknown).
  std::shared_ptr<const std::vector<MaterialRecord>> material_records;
  std::vector<korvaine::pt::MaterialUpdate> mesh_materials;
  // The accumulating view.
  std::optional<std::uint64_t> accumulation_identity;
  std::optional<Clock::time_point> first_accumulated_frame;  // none: not started
  std::uint32_t accumulated_frames = 0;                        // saturating
  bool settled = false;
  // The environment last sent.
  enum class EnvironmentKind : std::uint8_t { not_sent, no_image, image };
  EnvironmentKind environment_kind = EnvironmentKind::not_sent;
  std::uint8_t environment_source = 0;  // built-in panorama index, 255 for a custom file
  std::uint64_t environment_generation = 0;
};

struct Loading {
  std::uint8_t stage = 0;
  Clock::time_point started;
};
struct Failed {
  std::string message;
};
struct Ready {
  std::unique_ptr<korvaine::path_tracing::Renderer> renderer;
  DriverCache driver;
};
using Status = std::variant<Loading, Failed, std::unique_ptr<Ready>>;

class PathTracingState {
 public:
  explicit PathTracingState(Clock::time_point started = Clock::now()) : status_(Loading{0, started}) {}

  // Exclusive access to the status. Destroyed while an exception unwinds, it poisons the state.
  class Lock {
   public:
    Lock(Lock&&) = default;
    ~Lock();
    bool poisoned() const { return state_->poisoned_; }
    Status& status() { return state_->status_; }

   private:
    friend class PathTracingState;
    Lock(PathTracingState* state, std::unique_lock<std::mutex> lock)
        : state_(state), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PathTracingState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Lock lock();
  std::optional<Lock> try_lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  Status status_;
};

// The published state, or null before start-up published one.
std::shared_ptr<PathTracingState> published_path_tracing_state();

// Publishes a fresh loading state and starts the thread korvaine-path-tracing-probe, which
// loads libkorvaine_pt.so from the executable's folder. Every adapter is eligible (the library
// needs no GPU feature); its name is passed on. A second call does nothing. A thread that cannot
// start fails the state with "Cannot start path-tracing availability check: <text>".
void start_path_tracing_probe(const std::string& adapter_name);

// The probe's body: cache folder, library, version, entry points and creation, ending ready or
// failed. `library_folder` is where libkorvaine_pt.so is looked for (the probe passes the
// executable's real folder); `cache_folder` none means the user cache folder.
void load_path_tracing_backend(const std::shared_ptr<PathTracingState>& state, const std::string& adapter_name,
                               const std::filesystem::path& library_folder);

// The library's progress callback; `user` is the PathTracingState. Stages outside 1..8 are
// ignored.
void path_tracing_progress_callback(std::uint32_t stage, void* user);
// Sets the loading stage unless the state is poisoned or no longer loading.
void store_path_tracing_progress(PathTracingState& state, std::uint8_t stage);
// "<stage text> (<whole seconds since start> s elapsed)…", with the first-preparation hint
// for stages 3 and 4.
std::string path_tracing_progress_text(Clock::time_point started, std::uint8_t stage, Clock::time_point now);

}  // namespace korvaine::gpu_3d_renderer::path_tracing
