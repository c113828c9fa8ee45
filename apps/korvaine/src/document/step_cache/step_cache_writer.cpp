#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apps/korvaine/src/document/step_cache/step_cache.h"
#include "libs/base/sha256.h"
#include "libs/base/worker.h"

namespace korvaine::document {
namespace {

struct StoreJob {
  std::filesystem::path entry;
  std::shared_ptr<const CadTessellation> mesh;
  StepCacheLimitSource limit_gib;
};

void run_store(const StoreJob& job) {
  step_cache_store(job.entry, *job.mesh, job.limit_gib);
}

// The worker lives while there is work: it ends once the queue is empty and the next store
// starts a new one.
class StepCacheWriter {
 public:
  StepCacheWriter() = default;
  StepCacheWriter(const StepCacheWriter&) = delete;
  StepCacheWriter& operator=(const StepCacheWriter&) = delete;

  // Finishes every queued store, then joins the worker.
  ~StepCacheWriter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !running_; });
    lock.unlock();
    worker_.join();
  }

  void queue(StoreJob job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    ++queued_count_;
    if (running_) return;
    // The previous worker has emptied the queue and is ending (or has ended).
    worker_.join();
    auto worker = base::Worker::spawn("step-cache-store", [this] { drain(); });
    if (worker) {
      worker_ = std::move(worker).value();
      running_ = true;
      return;
    }
    // No thread: this caller runs the store itself.
    StoreJob own = std::move(jobs_.back());
    jobs_.pop_back();
    lock.unlock();
    run_store(own);
    finish_one();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_count_;
    changed_.wait(lock, [&] { return finished_count_ >= target; });
  }

 private:
  void drain() {
    const std::string name = base::worker_name("step-cache-store");
    for (;;) {
      std::optional<StoreJob> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) {
          // The hashing state goes before the worker says it is done: the process may exit
          // as soon as it has said so.
          base::release_sha256_thread_state();
          running_ = false;
          changed_.notify_all();
          return;
        }
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      // A failing store is reported as a panic and must not end the later ones.
      base::run_guarded(name, [&] { run_store(*job); });
      job.reset();  // the tessellation is released before waiters wake
      finish_one();
    }
  }

  void finish_one() {
    {
      std::lock_guard lock(mutex_);
      ++finished_count_;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;  // guards jobs_, running_, worker_, queued_count_, finished_count_
  std::condition_variable changed_;
  std::deque<StoreJob> jobs_;
  bool running_ = false;  // a worker is draining jobs_
  base::Worker worker_;
  std::uint64_t queued_count_ = 0;
  std::uint64_t finished_count_ = 0;
};

StepCacheWriter& writer() {
  static StepCacheWriter instance;
  return instance;
}

}  // namespace

void queue_step_cache_store(std::filesystem::path entry,
                            std::shared_ptr<const CadTessellation> mesh,
                            StepCacheLimitSource limit_gib) {
  if (!mesh) return;
  writer().queue({std::move(entry), std::move(mesh), std::move(limit_gib)});
}

void wait_for_step_cache_stores() {
  writer().wait();
}

}  // namespace korvaine::document
