#include "apps/korvaine/src/gpu_3d_renderer/generations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace korvaine::gpu_3d_renderer {
namespace {

TEST(UploadGenerations, values_are_unique_across_threads_and_increase_per_thread) {
  constexpr int threads = 8, per_thread = 2000;
  std::vector<std::vector<std::uint64_t>> taken(threads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) taken[t].push_back(next_upload_generation());
      });
    }
  }
  std::vector<std::uint64_t> all;
  for (const auto& list : taken) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_NE(all.front(), 0u);
  EXPECT_GT(next_upload_generation(), all.back());
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
