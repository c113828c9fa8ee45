// The progress of one load, written by the load job and read by the loading overlay.
//
// The value v runs 0..3999: its thousands digit is the stage and the rest the progress within
// the stage in thousandths. Stage values the loaders use: 1000, 2000, 3000, 3400, 3450, 3500 and
// 3999, and 3000..3450 while material textures load. The counter holds min(v, 3999) × 1000 and
// is only ever raised, with one atomic maximum, so writers on any thread and readers on the GUI
// thread need no lock. Shared between the job and the overlay through std::shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace korvaine::document {

class LoadProgress {
 public:
  static constexpr std::uint32_t max_value = 3999;
  static constexpr std::uint32_t max_counter = max_value * 1000;

  explicit LoadProgress(std::uint64_t argument = 0) : argument_(argument) {}
  static std::shared_ptr<LoadProgress> create(std::uint64_t argument = 0) {
    return std::make_shared<LoadProgress>(argument);
  }

  LoadProgress(const LoadProgress&) = delete;
  LoadProgress& operator=(const LoadProgress&) = delete;

  // Raises the counter to min(v, 3999) × 1000 when that is higher; never lowers it. Does
  // nothing while the progress is disabled.
  void set_state(std::uint32_t v);
  // Raises the counter directly (fine-grained progress of the CAD bridge), capped at
  // max_counter.
  void raise_counter(std::uint32_t counter);
  // The stage value 0..3999 (counter / 1000).
  std::uint32_t value() const { return counter() / 1000; }
  std::uint32_t counter() const { return counter_.load(std::memory_order_relaxed); }

  // Asks the load to stop; loads that run long outside this process (the CAD worker) end
  // with a cancelled error. Any thread.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  std::uint64_t argument() const { return argument_; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }

 private:
  std::atomic<std::uint32_t> counter_{0};
  std::atomic<bool> cancelled_{false};
  std::uint64_t argument_ = 0;  // given at creation, carried unchanged
  bool enabled_ = true;         // set once by the owner before the progress is shared
};

using SharedProgress = std::shared_ptr<LoadProgress>;

}  // namespace korvaine::document
