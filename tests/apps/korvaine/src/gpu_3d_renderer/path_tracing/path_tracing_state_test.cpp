/*
 * Checks how a path-tracing library is loaded into a shared PathTracingState and how that state
 * reports loading, ready and failed. The loader or a progress callback writes to the state, and
 * the test then reads the status variant under the state's lock. Loader tests run in the test's
 * own thread against a real library or deliberately broken ones, while the last test starts the
 * probe and has to poll until the library is ready. Tests that load a library first redirect the
 * user cache folder, because loading creates a folder there.
 */
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/apps/korvaine/src/gpu_3d_renderer/path_tracing/client/test_renderers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"


namespace korvaine::gpu_3d_renderer::path_tracing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFakes = korvaine::path_tracing::testing::kFakeLibraries;

// Points the user cache folder at a private temporary folder for one test.
class CacheFolder {
 public:
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  test_support::TempFolder folder_;
  // Must stay below folder_: members are initialised in declaration order and this one reads the
  // folder's path. It is also destroyed first.
  test_support::ScopedEnv variable_{"XDG_CACHE_HOME", folder_.path().c_str()};
};

// Gives a marker text for any other status, so a comparison with an expected message fails
// readably. The message is copied into the result before the lock is released.
std::string failure_of(PathTracingState& state) {
  auto lock = state.lock();
  auto* failed = std::get_if<Failed>(&lock.status());
  return failed != nullptr ? failed->message : "(not failed)";
}

TEST(LoadPathTracingBackend, TheRealLibraryBecomesReadyWithAPrivateCacheFolder) {
  CacheFolder cache;
  auto state = std::make_shared<PathTracingState>();
  // The status is read right after this call without waiting, so loading must be complete when it
  // returns.
  load_path_tracing_backend(state, "lavapipe", korvaine::path_tracing::testing::kRealLibrary);
  {
    auto lock = state->lock();
    auto* ready = std::get_if<std::unique_ptr<Ready>>(&lock.status());
    ASSERT_NE(ready, nullptr) << failure_of(*state);
    EXPECT_EQ((*ready)->renderer->frame_transfer_status(), "CPU frame copy");
    EXPECT_FALSE((*ready)->driver.scene_key.has_value());
  }
  struct stat info {};
  ASSERT_EQ(stat((cache.path() / "Korvaine" / "pt-cache").c_str(), &info), 0);
  // The mask drops the file type bits; 0700 leaves access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LoadPathTracingBackend, FailuresBecomeTheFailedStatus) {
  CacheFolder cache;
  struct Case {
    const char* name;
    std::filesystem::path folder;
    std::string adapter;
    std::string expected;
    bool prefix;
  };
  // The explicit length 3 keeps the zero byte in the adapter name; built from the bare literal,
  // the string would end after "a".
  const Case cases[] = {
      {"creation fails", kFakes / "create_fails", "gpu", "boom", false},
      {"version 18", kFakes / "abi18", "gpu", "Incompatible Korvaine path tracing ABI: expected 19, found 18", false},
      {"absent", kFakes / "absent", "gpu", "Path tracing backend could not be loaded: ", true},
      {"zero byte in the adapter name", kFakes / "no_update_materials", std::string("a\0b", 3),
       "Invalid GPU adapter name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<PathTracingState>();
    load_path_tracing_backend(state, c.adapter, c.folder);
    const std::string message = failure_of(*state);
    if (c.prefix) {
      // rfind with position 0 can match at the very start alone, so this is a starts-with test.
      EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
  }
}

TEST(LoadPathTracingBackend, ACacheFolderThatCannotBeMadeFails) {
  CacheFolder cache;
  // The temporary stream closes at the end of the statement, leaving a plain file where the parent
  // folder of pt-cache has to be.
  std::ofstream(cache.path() / "Korvaine") << "a file in the way";
  auto state = std::make_shared<PathTracingState>();
  load_path_tracing_backend(state, "gpu", kFakes / "no_update_materials");
  EXPECT_EQ(failure_of(*state).rfind("Cannot create path-tracing cache: ", 0), 0u) << failure_of(*state);
}

TEST(PathTracingProgress, StagesAndTheirText) {
  const Clock::time_point start{};
  EXPECT_EQ(path_tracing_progress_text(start, 3, start + 12s + 400ms),
            "Compiling the CPU ray-tracing shader (12 s elapsed)\xE2\x80\xA6 First preparation after a shader or "
            "driver update can take several minutes.");
  EXPECT_EQ(path_tracing_progress_text(start, 7, start + 3s),
            "Running the path-tracing test render (3 s elapsed)\xE2\x80\xA6");
  EXPECT_EQ(path_tracing_progress_text(start, 0, start),
            "Loading the path-tracing renderer (0 s elapsed)\xE2\x80\xA6");
  EXPECT_EQ(path_tracing_progress_text(start, 12, start + 1s),
            "Releasing test-render resources (1 s elapsed)\xE2\x80\xA6");

  PathTracingState state(start);
  // Stage 4 is stored; the 0 and 9 that follow must leave it unchanged.
  path_tracing_progress_callback(4, &state);
  path_tracing_progress_callback(0, &state);
  path_tracing_progress_callback(9, &state);
  {
    auto lock = state.lock();
    EXPECT_EQ(std::get<Loading>(lock.status()).stage, 4);
    lock.status() = Failed{"gone"};
  }
  store_path_tracing_progress(state, 5);  // no longer loading: nothing changes
  EXPECT_EQ(failure_of(state), "gone");
}

TEST(PathTracingState, AHolderUnwindingWithAnExceptionPoisonsIt) {
  PathTracingState state;
  try {
    auto lock = state.lock();
    EXPECT_FALSE(lock.poisoned());
    throw std::runtime_error("fails inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.lock().poisoned());
  // On a poisoned state the report is dropped, so the stage below is still the initial 0.
  store_path_tracing_progress(state, 3);
  EXPECT_EQ(std::get<Loading>(state.lock().status()).stage, 0);
}

TEST(StartPathTracingProbe, PublishesOnceAndLoadsTheLibraryBesideTheExecutable) {
  CacheFolder cache;
  start_path_tracing_probe("lavapipe");
  auto state = published_path_tracing_state();
  ASSERT_NE(state, nullptr);
  // A second start, even with another adapter, must keep the state already published.
  start_path_tracing_probe("another");
  EXPECT_EQ(published_path_tracing_state(), state);
  bool ready = false;
  // At most 600 waits of 100 ms, about a minute. The lock is released before each sleep so that
  // the loader can get in.
  for (int i = 0; i < 600 && !ready; ++i) {
    {
      auto lock = state->lock();
      ASSERT_FALSE(std::holds_alternative<Failed>(lock.status())) << std::get<Failed>(lock.status()).message;
      ready = std::holds_alternative<std::unique_ptr<Ready>>(lock.status());
    }
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ready);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer::path_tracing
