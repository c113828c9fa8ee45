#include "libs/base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace korvaine::base {
namespace {

// Every index of [0, count) is visited exactly once, small loops and large, ranges or items.
TEST(Parallel, every_index_runs_once_below_and_above_the_threshold) {
  struct Case {
    std::size_t count;
    double item_ns;
  };
  const Case cases[] = {{1, 1e9}, {7, 1}, {5000, 1}, {5000, 1000}, {100000, 50}, {100000, 0}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> visits(c.count);
    parallel_for_ranges(c.count, c.item_ns, [&](std::size_t begin, std::size_t end) {
      ASSERT_LT(begin, end);
      ASSERT_LE(end, c.count);
      for (std::size_t i = begin; i != end; ++i) visits[i].fetch_add(1);
    });
    std::vector<std::atomic<int>> items(c.count);
    parallel_for_each(c.count, c.item_ns, [&](std::size_t i) { items[i].fetch_add(1); });
    std::vector<std::atomic<int>> weighted(c.count);
    parallel_for_each_weighted(c.count, double(c.count) * c.item_ns,
                               [&](std::size_t i) { weighted[i].fetch_add(1); });
    for (std::size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(visits[i].load(), 1) << c.count << " items of " << c.item_ns << " ns, index " << i;
      ASSERT_EQ(items[i].load(), 1) << c.count << " items of " << c.item_ns << " ns, index " << i;
      ASSERT_EQ(weighted[i].load(), 1)
          << c.count << " items of " << c.item_ns << " ns, index " << i;
    }
  }
  parallel_for_ranges(0, 1e9,
                      [](std::size_t, std::size_t) { FAIL() << "an empty loop runs no body"; });
}

// Below the threshold the loop is one call, or the items in order, on the calling thread.
TEST(Parallel, small_loops_stay_on_the_calling_thread_in_order) {
  const std::thread::id caller = std::this_thread::get_id();
  const double below = ParallelWork::threshold_ns / 2;
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  parallel_for_ranges(1000, below / 1000, [&](std::size_t begin, std::size_t end) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    calls.emplace_back(begin, end);
  });
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1000}}));

  std::vector<std::size_t> order;
  parallel_for_each_weighted(50, below, [&](std::size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  ASSERT_EQ(order.size(), 50u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

// Above the threshold the ranges are cut no finer than one task's worth of work.
TEST(Parallel, large_loops_split_into_tasks_of_at_least_the_task_cost) {
  const double item_ns = 2;
  const std::size_t count = std::size_t(20 * ParallelWork::threshold_ns / item_ns);
  const std::size_t grain = std::size_t(ParallelWork::task_ns / item_ns);
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  parallel_for_ranges(count, item_ns, [&](std::size_t begin, std::size_t end) {
    std::lock_guard lock(mutex);
    sizes.push_back(end - begin);
  });
  std::size_t total = 0;
  for (std::size_t size : sizes) {
    total += size;
    EXPECT_GE(size, grain / 2);  // a range is halved only while it holds more than the grain
  }
  EXPECT_EQ(total, count);
  EXPECT_GT(sizes.size(), 1u);
}

// Tasks run at once in order without the pool, and all by wait() with it.
TEST(Parallel, tasks_run_inline_or_on_the_pool) {
  std::vector<int> order;
  {
    ParallelTasks tasks(false);
    EXPECT_FALSE(tasks.pooled());
    for (int i = 0; i < 4; ++i) {
      tasks.run([&order, i] { order.push_back(i); });
      EXPECT_EQ(order.size(), std::size_t(i + 1));  // already run
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

  std::atomic<int> done{0};
  ParallelTasks tasks(true);
  EXPECT_TRUE(tasks.pooled());
  for (int i = 0; i < 64; ++i) tasks.run([&done] { done.fetch_add(1); });
  tasks.wait();
  EXPECT_EQ(done.load(), 64);

  std::vector<std::atomic<int>> visits(9);
  for_each_on_pool(visits.size(), [&](std::size_t i) { visits[i].fetch_add(1); });
  for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
}

}  // namespace
}  // namespace korvaine::base
