#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "apps/korvaine/src/document/step_cache/step_cache.h"
#include "libs/base/channel.h"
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

class StepCacheWriter {
 public:
  StepCacheWriter() = default;
  StepCacheWriter(const StepCacheWriter&) = delete;
  StepCacheWriter& operator=(const StepCacheWriter&) = delete;

  // Finishes every queued store, then joins the worker.
  ~StepCacheWriter() {
    {
      std::lock_guard lock(mutex_);
      sender_ = {};  // the worker's receiver then ends once the queue is drained
    }
    worker_.join();
  }

  void queue(StoreJob job) {
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) start_locked();
    if (worker_.joinable()) {
      ++queued_count_;
      if (sender_.send(std::move(job))) return;
      --queued_count_;  // the worker has ended, which only a panic outside a store does
      return;
    }
    lock.unlock();
    run_store(job);
  }

  void wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_count_;
    finished_.wait(lock, [&] { return finished_count_ >= target; });
  }

 private:
  void start_locked() {
    auto [sender, receiver] = base::make_channel<StoreJob>();
    auto jobs = std::make_shared<base::Receiver<StoreJob>>(std::move(receiver));
    auto worker = base::Worker::spawn("step-cache-store", [this, jobs] { drain(*jobs); });
    if (!worker) return;
    worker_ = std::move(worker).value();
    sender_ = std::move(sender);
  }

  void drain(base::Receiver<StoreJob>& jobs) {
    const std::string name = base::worker_name("step-cache-store");
    while (std::optional<StoreJob> job = jobs.recv()) {
      // A failing store is reported as a panic and must not end the later ones.
      base::run_guarded(name, [&] { run_store(*job); });
      job.reset();  // the tessellation is released before waiters wake
      {
        std::lock_guard lock(mutex_);
        ++finished_count_;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;  // guards sender_, worker_, queued_count_, finished_count_
  std::condition_variable finished_;
  base::Sender<StoreJob> sender_;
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
