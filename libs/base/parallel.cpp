#include "libs/base/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

namespace korvaine::base {

namespace detail {

void run_on_pool(std::size_t count, std::size_t grain, RangeCall call, const void* body) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      call(body, range.begin(), range.end());
                    });
}

std::size_t task_grain(std::size_t count, double item_ns) {
  const double per_task = item_ns > 0 ? ParallelWork::task_ns / item_ns : double(count);
  if (per_task <= 1) return 1;
  return per_task >= double(count) ? count : static_cast<std::size_t>(per_task);
}

}  // namespace detail

void for_each_on_pool(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 1) {
    body(0);
    return;
  }
  tbb::parallel_for(std::size_t{0}, count, [&body](std::size_t i) { body(i); });
}

struct ParallelTasks::Group {
  tbb::task_group tasks;
};

ParallelTasks::ParallelTasks(bool pooled) : group_(pooled ? std::make_unique<Group>() : nullptr) {}

ParallelTasks::~ParallelTasks() {
  wait();
}

void ParallelTasks::run(std::function<void()> task) {
  if (group_) {
    group_->tasks.run(std::move(task));
  } else {
    task();
  }
}

void ParallelTasks::wait() {
  if (group_) group_->tasks.wait();
}

}  // namespace korvaine::base
