#include "apps/korvaine/src/environment/hdr_selection.h"

#include <exception>
#include <mutex>

#include "apps/korvaine/src/environment/hdr_import.h"
#include "libs/base/channel.h"
#include "libs/base/worker.h"

namespace korvaine::environment {

namespace fs = std::filesystem;

namespace {

constexpr const char* broken_text = "HDR selection lock";
constexpr const char* unavailable_text = "HDR loader is unavailable";
constexpr const char* loading_text = "Loading HDRI…";

struct HdrRequest {
  std::uint64_t generation = 0;
  fs::path path;
};

}  // namespace

// The mutex-guarded state; every field behind `mutex`.
struct HdrSelectionShared {
  std::mutex mutex;
  std::function<void()> while_locked;
  bool broken = false;
  std::optional<fs::path> custom_path;
  std::optional<std::string> error;
  std::optional<std::string> notice;
  std::uint64_t loaded_generation = 0;
  std::optional<PreparedEnvironment> loaded_environment;
  LightEstimate light_estimate;
  std::uint64_t generation = 0;
  bool loading = false;
};

struct HdrSelection::Core {
  std::shared_ptr<HdrSelectionShared> state = std::make_shared<HdrSelectionShared>();
  base::Sender<HdrRequest> requests;
  base::Worker loader;
  ~Core() {
    requests = base::Sender<HdrRequest>();  // the last sender: the loader's queue closes
    if (loader.joinable()) loader.join();
  }
};

namespace {

// Holds the state's mutex; marks the state broken when it unwinds with an exception in flight.
class StateLock {
 public:
  explicit StateLock(HdrSelectionShared& state) : state_(state), lock_(state.mutex) {}
  ~StateLock() {
    if (std::uncaught_exceptions() > exceptions_) state_.broken = true;
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  HdrSelectionShared& state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_ = std::uncaught_exceptions();
};

// Runs `body` on the locked state; `broken` is the answer for a missing or broken state.
template <class T, class Body>
T with_state(const HdrSelection& selection, T broken, Body body) {
  HdrSelection::Core* core = selection.core();
  if (!core) return broken;
  HdrSelectionShared& state = *core->state;
  try {
    StateLock lock(state);
    if (state.broken) return broken;
    if (state.while_locked) state.while_locked();
    return body(state);
  } catch (...) {
    return broken;  // the lock's guard has marked the state broken
  }
}

void forget_lights(HdrSelectionShared& s) {
  s.light_estimate = {};
}

// Sends (generation, path); when the loader is gone, ends that request with its text.
void send_request(const HdrSelection& selection, std::uint64_t generation, const fs::path& path) {
  if (selection.core()->requests.send({generation, path})) return;
  with_state(selection, 0, [&](HdrSelectionShared& s) {
    if (s.generation == generation) {
      s.loading = false;
      s.error = unavailable_text;
    }
    return 0;
  });
}

void run_loader(const std::shared_ptr<HdrSelectionShared>& state, base::Receiver<HdrRequest>& queue,
                const HdrLoaderOptions& options) {
  while (true) {
    std::optional<HdrRequest> request = queue.recv();
    if (!request) return;  // every handle is gone
    // Only the newest of a burst goes on.
    for (auto next = queue.try_recv(); next.status == base::RecvStatus::value;
         next = queue.try_recv()) {
      request = std::move(next.value);
    }
    auto result = options.import ? options.import(request->path) : import_custom_hdr(request->path);
    try {
      StateLock lock(*state);
      if (state->broken) return;
      if (state->while_locked) state->while_locked();
      if (state->generation != request->generation) continue;  // superseded by a request or a clear
      state->loading = false;
      if (!result) {
        state->error = result.error();
        continue;
      }
      state->light_estimate = result->light_estimate;
      state->loaded_generation = request->generation;
      state->loaded_environment = std::move(*result);
    } catch (...) {
      return;  // the lock's guard has marked the state broken: the loader ends
    }
  }
}

}  // namespace

HdrSelection spawn_hdr_loader(HdrLoaderOptions options) {
  auto core = std::make_shared<HdrSelection::Core>();
  core->state->while_locked = options.while_locked;
  auto [sender, receiver] = base::make_channel<HdrRequest>();
  core->requests = std::move(sender);
  auto shared_receiver = std::make_shared<base::Receiver<HdrRequest>>(std::move(receiver));
  auto loader = base::Worker::spawn(
      "hdr-loader", [state = core->state, shared_receiver, options = std::move(options)] {
        // The queue closes as soon as the loop ends, before a panic is reported, so later requests
        // see the loader gone.
        base::Receiver<HdrRequest> queue = std::move(*shared_receiver);
        try {
          run_loader(state, queue, options);
        } catch (...) {
          queue.close();
          {
            StateLock lock(*state);
            if (state->loading && !state->broken) {
              state->loading = false;
              state->error = base::worker_name("hdr-loader") + " worker panicked";
            }
          }
          throw;
        }
      });
  if (loader) {
    core->loader = std::move(*loader);
  } else {
    shared_receiver->close();
    core->state->error = "could not start HDR loader: " + loader.error();
  }
  return HdrSelection(std::move(core));
}

void request_custom_hdr(const HdrSelection& selection, const fs::path& path) {
  const std::optional<std::uint64_t> generation =
      with_state(selection, std::optional<std::uint64_t>(), [&](HdrSelectionShared& s) {
        fs::path chosen = path;
        ++s.generation;
        s.custom_path = std::move(chosen);
        s.loaded_environment.reset();
        s.error.reset();
        s.notice.reset();
        s.loading = true;
        forget_lights(s);
        return std::optional<std::uint64_t>(s.generation);
      });
  if (generation) send_request(selection, *generation, path);
}

void clear_custom_hdr(const HdrSelection& selection) {
  with_state(selection, 0, [](HdrSelectionShared& s) {
    ++s.generation;
    s.custom_path.reset();
    s.loaded_environment.reset();
    s.error.reset();
    s.notice.reset();
    s.loading = false;
    forget_lights(s);
    return 0;
  });
}

std::optional<fs::path> custom_hdr_path(const HdrSelection& selection) {
  return with_state(selection, std::optional<fs::path>(),
                    [](HdrSelectionShared& s) { return s.custom_path; });
}

std::optional<std::uint64_t> hdr_selection_generation(const HdrSelection& selection) {
  return with_state(selection, std::optional<std::uint64_t>(), [](HdrSelectionShared& s) {
    return s.custom_path ? std::optional<std::uint64_t>(s.generation) : std::nullopt;
  });
}

bool hdr_loading(const HdrSelection& selection) {
  return with_state(selection, false, [](HdrSelectionShared& s) { return s.loading; });
}

LightEstimate custom_hdr_light_estimate(const HdrSelection& selection) {
  return with_state(selection, LightEstimate{},
                    [](HdrSelectionShared& s) { return s.light_estimate; });
}

std::optional<std::string> hdr_status_text(const HdrSelection& selection) {
  if (!selection.core()) return std::nullopt;
  return with_state(selection, std::optional<std::string>(broken_text), [](HdrSelectionShared& s) {
    if (s.error) return s.error;
    return s.loading ? std::optional<std::string>(loading_text) : std::nullopt;
  });
}

std::optional<std::string> hdr_selection_notice(const HdrSelection& selection) {
  return with_state(selection, std::optional<std::string>(),
                    [](HdrSelectionShared& s) { return s.notice; });
}

std::optional<LoadedEnvironment> take_loaded_environment(const HdrSelection& selection) {
  return with_state(selection, std::optional<LoadedEnvironment>(), [](HdrSelectionShared& s) {
    std::optional<LoadedEnvironment> taken;
    if (s.loaded_environment) {
      taken.emplace(LoadedEnvironment{s.loaded_generation, std::move(*s.loaded_environment)});
      s.loaded_environment.reset();
    }
    return taken;
  });
}

void publish_hdr_selection_notice(const HdrSelection& selection, std::uint64_t generation,
                                  std::optional<std::string> notice) {
  with_state(selection, 0, [&](HdrSelectionShared& s) {
    if (s.generation == generation && s.custom_path) s.notice = std::move(notice);
    return 0;
  });
}

void resend_idle_custom_hdr(const HdrSelection& selection) {
  std::optional<HdrRequest> request;
  with_state(selection, 0, [&](HdrSelectionShared& s) {
    if (s.loading || s.loaded_environment || s.error || !s.custom_path) return 0;
    s.loading = true;
    request = HdrRequest{s.generation, *s.custom_path};
    return 0;
  });
  if (request) send_request(selection, request->generation, request->path);
}

}  // namespace korvaine::environment
