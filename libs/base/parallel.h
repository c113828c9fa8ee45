// Data-parallel loops on oneTBB's shared worker pool, taken only where the pool pays for itself.
// Waking the workers, splitting the range and joining cost tens of microseconds, and spreading
// a loop's writes over many cores moves its cache lines and page faults between them: a loop
// whose whole work is smaller than that runs faster on the calling thread. Each loop says what
// its work costs; the choice between the calling thread and the pool, and the size of the
// pool's tasks, are made here from that estimate against one measured threshold.
//
// The bodies must not depend on the split (each iteration writes its own results), so a loop
// gives the same result on one thread as on many. Any thread; loops may nest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvaine::base {

// Work is estimated in nanoseconds of one core. The estimates are rough (a factor of two
// either way moves the switch by the same factor): what matters is which side of the
// threshold a loop falls.
struct ParallelWork {
  // The least serial work of one loop for which the pool beats the calling thread, from the
  // importers' vertex, facet and image loops (the import benchmarks time both sides by size).
  static constexpr double threshold_ns = 200'000;
  // The least work of one task on the pool: finer tasks cost more in scheduling than they
  // gain in balance.
  static constexpr double task_ns = 30'000;
};

// Whether a loop of `serial_ns` estimated work runs on the pool.
constexpr bool parallel_pays(double serial_ns) {
  return serial_ns >= ParallelWork::threshold_ns;
}

namespace detail {
using RangeCall = void (*)(const void* body, std::size_t begin, std::size_t end);
// Runs call(body, begin, end) over [0, count) in ranges of at least `grain` on the pool.
void run_on_pool(std::size_t count, std::size_t grain, RangeCall call, const void* body);
// The iterations per task for items of `item_ns` each.
std::size_t task_grain(std::size_t count, double item_ns);
}  // namespace detail

// Runs body(begin, end) over [0, count), each iteration costing about `item_ns`: in one call on
// the calling thread when the loop is below the threshold, else in ranges on the pool.
template <class Body>
void parallel_for_ranges(std::size_t count, double item_ns, const Body& body) {
  if (count == 0) return;
  if (count == 1 || !parallel_pays(double(count) * item_ns)) {
    body(std::size_t{0}, count);
    return;
  }
  detail::run_on_pool(
      count, detail::task_grain(count, item_ns),
      [](const void* b, std::size_t begin, std::size_t end) {
        (*static_cast<const Body*>(b))(begin, end);
      },
      &body);
}

// Runs body(i) for every i in [0, count), about `item_ns` each; as parallel_for_ranges.
template <class Body>
void parallel_for_each(std::size_t count, double item_ns, const Body& body) {
  parallel_for_ranges(count, item_ns, [&body](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) body(i);
  });
}

// Runs body(i) for every i in [0, count), items of differing cost that add up to about
// `total_ns` (images by their pixels, chunks by their bytes): in order on the calling thread
// when the total is below the threshold, else each item a task of its own on the pool.
template <class Body>
void parallel_for_each_weighted(std::size_t count, double total_ns, const Body& body) {
  if (count == 0) return;
  if (count == 1 || !parallel_pays(total_ns)) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  detail::run_on_pool(
      count, 1,
      [](const void* b, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i != end; ++i) (*static_cast<const Body*>(b))(i);
      },
      &body);
}

// Runs body(i) for every i in [0, count), each a task of its own on the pool: for readers that
// take a pool as a callback and have judged with parallel_pays that their work is large.
void for_each_on_pool(std::size_t count, const std::function<void(std::size_t)>& body);

// Tasks that run on the pool beside the calling thread's own work when `pooled`, else each at
// once on the calling thread in the order given. wait() (also run by the destructor) returns
// when every task has run.
class ParallelTasks {
 public:
  explicit ParallelTasks(bool pooled);
  ~ParallelTasks();
  ParallelTasks(const ParallelTasks&) = delete;
  ParallelTasks& operator=(const ParallelTasks&) = delete;

  bool pooled() const { return group_ != nullptr; }
  void run(std::function<void()> task);
  void wait();

 private:
  struct Group;
  std::unique_ptr<Group> group_;
};

}  // namespace korvaine::base
