#include "apps/korvaine/src/document/load_progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvaine::document {
namespace {

TEST(LoadProgress, raises_clamps_and_never_lowers) {
  struct Step {
    std::uint32_t set;
    std::uint32_t counter_after;
  };
  const Step steps[] = {
      {1000, 1'000'000}, {500, 1'000'000},  {3450, 3'450'000},
      {5000, 3'999'000}, {1000, 3'999'000}, {0, 3'999'000},
  };
  LoadProgress progress(7);
  EXPECT_EQ(progress.counter(), 0u);
  for (const Step& step : steps) {
    progress.set_state(step.set);
    EXPECT_EQ(progress.counter(), step.counter_after) << "after set_state(" << step.set << ")";
  }
  EXPECT_EQ(progress.value(), 3999u);
  EXPECT_EQ(progress.argument(), 7u);
}

TEST(LoadProgress, raw_counter_is_capped_and_disabled_progress_ignores_writes) {
  LoadProgress progress;
  progress.raise_counter(2'345'678);
  EXPECT_EQ(progress.value(), 2345u);
  progress.raise_counter(9'000'000);
  EXPECT_EQ(progress.counter(), LoadProgress::max_counter);

  LoadProgress disabled;
  disabled.set_enabled(false);
  disabled.set_state(2000);
  EXPECT_EQ(disabled.counter(), 0u);
}

TEST(LoadProgress, concurrent_writers_keep_the_maximum) {
  auto progress = LoadProgress::create();
  std::vector<std::thread> writers;
  for (std::uint32_t t = 0; t < 4; ++t) {
    writers.emplace_back([progress, t] {
      for (std::uint32_t v = t; v < 3000; v += 4) progress->set_state(v);
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(progress->value(), 2999u);
}

}  // namespace
}  // namespace korvaine::document
