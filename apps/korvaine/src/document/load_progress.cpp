/*
 * Turns stage values into counter units and raises the shared counter to them with a
 * compare-and-swap loop.
 */
#include "apps/korvaine/src/document/load_progress.h"

#include <algorithm>

namespace korvaine::document {

void LoadProgress::raise_counter(std::uint32_t counter) {
  if (!enabled_) return;
  const std::uint32_t target = std::min(counter, max_counter);
  std::uint32_t current = counter_.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the loop also ends once another writer has reached the
  // target.
  while (current < target &&
         !counter_.compare_exchange_weak(current, target, std::memory_order_relaxed)) {
  }
}

void LoadProgress::set_state(std::uint32_t v) {
  raise_counter(std::min(v, max_value) * 1000);
}

}  // namespace korvaine::document
