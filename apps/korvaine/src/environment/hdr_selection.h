// The user's choice of a custom HDR environment, shared by the GUI (the Lighting settings and
// the application), the loader thread `korvaine-hdr-loader` that imports the file
// (hdr_import.h), and the renderer's per-frame step that takes the prepared result and reads the
// light estimate. A generation counter, bumped by every request and every clear, decides which
// result is still wanted, so a slow import the user has already replaced never reaches the
// screen.
//
// HdrSelection is a cheap-to-copy handle: the sending end of the loader's request queue and a
// shared reference to one mutex-guarded state. Every operation locks that state for a short,
// bounded time and never waits for the loader. The loader coalesces bursts to the newest
// request and imports outside the lock. When the last handle goes, the queue closes and the
// loader is joined (after the import it may be running).
//
// A failure while the state is locked (an exception unwinding through the lock) marks the state
// broken: from then on every operation reports "HDR selection lock" as the selection's error and
// acts as if no custom file were chosen, and the loader ends. The caller's thread lives on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/korvaine/src/environment/environment_preparation.h"
#include "libs/base/result.h"

namespace korvaine::environment {

struct HdrSelectionShared;

class HdrSelection {
 public:
  // A handle without a loader or state: every query answers as the built-in environment.
  HdrSelection() = default;

  struct Core;
  explicit HdrSelection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Core* core() const { return core_.get(); }

 private:
  std::shared_ptr<Core> core_;
};

struct HdrLoaderOptions {
  // Reads and prepares one file on the loader thread; import_custom_hdr when unset.
  std::function<base::Result<PreparedEnvironment>(const std::filesystem::path&)> import;
  // Runs inside every operation while the state is locked; an exception it throws unwinds
  // through the lock like any failure there would (tests break the lock with it).
  std::function<void()> while_locked;
};

// Creates the state and the queue and starts `korvaine-hdr-loader`. When the thread cannot be
// started the error becomes "could not start HDR loader: <system text>" and the handle is still
// returned; requests then fail with "HDR loader is unavailable".
HdrSelection spawn_hdr_loader(HdrLoaderOptions options = {});

// Selects `path`: a new generation, the path set, anything loaded dropped, error and notice
// cleared, loading, both lights absent; then queues (generation, path). When the loader is gone
// the request ends at once (loading false, error "HDR loader is unavailable").
void request_custom_hdr(const HdrSelection& selection, const std::filesystem::path& path);
// Back to the built-in environment: a new generation, path, result, error and notice cleared,
// not loading, both lights absent.
void clear_custom_hdr(const HdrSelection& selection);

std::optional<std::filesystem::path> custom_hdr_path(const HdrSelection& selection);
// The current generation while a custom path is set; none otherwise.
std::optional<std::uint64_t> hdr_selection_generation(const HdrSelection& selection);
bool hdr_loading(const HdrSelection& selection);
// The light estimate of the last successful import; kept after the renderer takes the
// environment, both entries absent after a request or a clear.
LightEstimate custom_hdr_light_estimate(const HdrSelection& selection);
// The error when there is one; otherwise "Loading HDRI…" while loading; otherwise none.
std::optional<std::string> hdr_status_text(const HdrSelection& selection);
// A note from the GPU side about the applied environment's background.
std::optional<std::string> hdr_selection_notice(const HdrSelection& selection);

// The renderer's per-frame side.
struct LoadedEnvironment {
  std::uint64_t generation = 0;
  PreparedEnvironment environment;
};
// Takes the environment waiting to be applied (leaving none), with the generation of the
// request that produced it.
std::optional<LoadedEnvironment> take_loaded_environment(const HdrSelection& selection);
// Stores `notice` as the selection's notice when the generation is still `generation` and a
// custom path is still set (a newer choice keeps its own state).
void publish_hdr_selection_notice(const HdrSelection& selection, std::uint64_t generation,
                                  std::optional<std::string> notice);
// Requests the current path again when a custom path is set and nothing is loading, loaded or
// failed (the renderer lost what it had applied).
void resend_idle_custom_hdr(const HdrSelection& selection);

}  // namespace korvaine::environment
