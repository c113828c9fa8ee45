// Test helper: holds the process-wide CAD cache writer inside one store until released (or
// destroyed), so a test can observe what happens while later stores wait behind it.
// Test code only; create and release on the test's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"

namespace korvaine::document {

class StepCacheWriterGate {
 public:
  // Queues a store of `mesh` at `entry` whose eviction step waits for release(); returns once
  // the writer has written the entry and is waiting there (holding() is then true), or after
  // half a minute when the store failed (holding() false, the test should stop).
  StepCacheWriterGate(const std::filesystem::path& entry,
                      std::shared_ptr<const CadTessellation> mesh)
      : state_(std::make_shared<State>()) {
    std::future<void> entered = state_->entered.get_future();
    queue_step_cache_store(entry, std::move(mesh),
                           [state = state_]() -> std::optional<std::uint32_t> {
                             state->entered.set_value();
                             state->released.wait();
                             return std::nullopt;
                           });
    holding_ = entered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  ~StepCacheWriterGate() { release(); }
  StepCacheWriterGate(const StepCacheWriterGate&) = delete;
  StepCacheWriterGate& operator=(const StepCacheWriterGate&) = delete;

  bool holding() const { return holding_; }

  void release() {
    if (released_) return;
    released_ = true;
    state_->release.set_value();
  }

 private:
  struct State {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state_;
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace korvaine::document
