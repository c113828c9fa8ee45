#include "libs/base/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace korvaine::base {
namespace {

struct PanicRecorder {
  std::mutex mutex;
  std::vector<PanicReport> reports;
  PanicRecorder() {
    set_panic_hook([this](const PanicReport& report) {
      std::lock_guard lock(mutex);
      reports.push_back(report);
    });
  }
  ~PanicRecorder() { set_panic_hook({}); }
};

TEST(Worker, names_follow_the_role) {
  EXPECT_EQ(worker_name("loader"), "korvaine-loader");
  EXPECT_EQ(os_thread_name("step-cache-usage"), "step-cache-usag");
  EXPECT_EQ(os_thread_name("path-tracing-probe").size(), 15u);

  std::string seen_name;
  char os_name[32] = {};
  auto worker = Worker::spawn("step-cache-usage", [&] {
    seen_name = current_thread_name();
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
  });
  ASSERT_TRUE(worker.ok());
  worker->join();
  EXPECT_EQ(seen_name, "korvaine-step-cache-usage");
  EXPECT_STREQ(os_name, "step-cache-usag");
}

TEST(Worker, an_escaped_exception_is_reported_once_and_the_process_lives) {
  PanicRecorder recorder;
  {
    auto worker = Worker::spawn("loader", [] { throw std::runtime_error("index out of range"); });
    ASSERT_TRUE(worker.ok());
  }  // destruction joins
  auto other = Worker::spawn("preloader", [] { throw 42; });
  ASSERT_TRUE(other.ok());
  other->join();

  std::lock_guard lock(recorder.mutex);
  ASSERT_EQ(recorder.reports.size(), 2u);
  EXPECT_EQ(recorder.reports[0].message, "korvaine-loader worker panicked");
  EXPECT_EQ(recorder.reports[0].detail, "index out of range");
  EXPECT_FALSE(recorder.reports[0].on_main_thread);
  EXPECT_EQ(recorder.reports[1].message, "korvaine-preloader worker panicked");
  EXPECT_EQ(recorder.reports[1].detail, "");
}

TEST(Worker, main_thread_is_known_without_names) {
  mark_main_thread();
  EXPECT_TRUE(is_main_thread());
  bool on_main = true;
  auto worker = Worker::spawn("main", [&] { on_main = is_main_thread(); });
  ASSERT_TRUE(worker.ok());
  worker->join();
  EXPECT_FALSE(on_main);
}

TEST(Worker, run_guarded_reports_panics_on_the_calling_thread) {
  PanicRecorder recorder;
  EXPECT_TRUE(run_guarded("korvaine-animation", [] {}));
  EXPECT_FALSE(run_guarded("korvaine-animation", [] { throw std::logic_error("bad"); }));
  std::lock_guard lock(recorder.mutex);
  ASSERT_EQ(recorder.reports.size(), 1u);
  EXPECT_EQ(recorder.reports[0].message, "korvaine-animation worker panicked");
}

}  // namespace
}  // namespace korvaine::base
