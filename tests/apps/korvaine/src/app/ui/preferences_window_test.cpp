// The Preferences window's CAD cache page as plain code, with fake workers whose results the
// test sends and an injected clock; the usage texts and the limit switch as tables; and the real
// workers over a cache folder of the test's own.
#include "apps/korvaine/src/app/ui/preferences_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "apps/korvaine/src/document/step_cache/step_cache.h"
#include "tests/support/temp_folder.h"

namespace korvaine::app::ui {
namespace {

using Kind = windows::CacheUsage::Kind;
using namespace std::chrono_literals;

// Workers that never run: the test holds their senders and sends (or drops) results itself.
struct FakeWorkers {
  // The senders are kept in the order the workers were asked for, so usage[1] belongs to the
  // second measurement. As long as a sender stays in its vector its channel is open and the
  // measurement counts as running; erasing it is how a test ends a worker without a result.
  std::vector<base::Sender<document::StepCacheUsage>> usage;
  std::vector<base::Sender<document::StepCacheCleared>> clear;
  // Read when a spawn is called, so a test may set it after the fixture is built. A failing spawn
  // returns before it stores its sender, which leaves the vectors unchanged.
  bool fail = false;
  // Both lambdas capture this and write to the vectors above, so a FakeWorkers must stay where it
  // was built: a copy would still record its senders in the original.
  CacheWorkers workers{
      .spawn_usage = [this](base::Sender<document::StepCacheUsage> s,
                            document::RepaintRequest) -> base::Result<base::Worker> {
        if (fail) return base::make_error("Resource temporarily unavailable");
        usage.push_back(std::move(s));
        return base::Worker{};
      },
      .spawn_clear = [this](base::Sender<document::StepCacheCleared> s,
                            document::RepaintRequest) -> base::Result<base::Worker> {
        if (fail) return base::make_error("Resource temporarily unavailable");
        clear.push_back(std::move(s));
        return base::Worker{};
      },
  };
};

class CachePolicy : public ::testing::Test {
 protected:
  // The empty last argument is the repaint request, which the fake spawns ignore; the tests poll
  // by hand instead of waiting for a frame.
  bool start_at(CacheClock::time_point t) { return start_cache_measurement_when_due(state, t, fakes.workers, {}); }

  windows::PreferencesWindowState state;
  FakeWorkers fakes;
  // Read once, with the other times given as offsets from it, so the spacing rules are checked to
  // the millisecond without sleeping.
  const CacheClock::time_point t0 = CacheClock::now();
};

// The two seconds run from the moment the result is polled, not from the start. The result arrives
// at t0 + 100 ms, so 2099 ms is one millisecond too early and 2100 ms is due.
TEST_F(CachePolicy, measures_at_once_then_at_most_every_two_seconds) {
  ASSERT_TRUE(start_at(t0));
  EXPECT_EQ(state.usage.kind, Kind::measuring);
  EXPECT_FALSE(start_at(t0 + 5s)) << "never while a measurement runs";
  // A true return from send also shows that the state still holds the receiving end.
  ASSERT_TRUE(fakes.usage[0].send(document::StepCacheUsage(std::uint64_t(1536))));
  poll_cache_measurement(state, t0 + 100ms);
  EXPECT_EQ(state.usage, (windows::CacheUsage{.kind = Kind::bytes, .bytes = 1536}));
  EXPECT_FALSE(start_at(t0 + 2099ms));
  ASSERT_TRUE(start_at(t0 + 2100ms));
  EXPECT_EQ(state.usage.kind, Kind::bytes) << "a later measurement keeps the last size on display";
  EXPECT_EQ(fakes.usage.size(), 2u);
}

TEST_F(CachePolicy, no_measurement_starts_while_a_clearing_runs) {
  start_cache_clear(state, fakes.workers, {});
  ASSERT_TRUE(state.clearing);
  // The refusal has to come before any worker is asked for, which the empty usage vector confirms.
  EXPECT_FALSE(start_at(t0));
  EXPECT_TRUE(fakes.usage.empty());
}

// The first measurement leaves a size of 5000 in the state and the second is still running when
// the clearing finishes, so both an old size and an unfinished worker have to be dropped.
TEST_F(CachePolicy, a_clear_result_discards_the_running_measurement_and_the_next_frame_measures_afresh) {
  ASSERT_TRUE(start_at(t0));
  ASSERT_TRUE(fakes.usage[0].send(document::StepCacheUsage(std::uint64_t(5000))));
  poll_cache_measurement(state, t0);
  ASSERT_TRUE(start_at(t0 + 2s));
  start_cache_clear(state, fakes.workers, {});
  ASSERT_EQ(fakes.clear.size(), 1u) << "a clearing may start while a measurement runs";
  ASSERT_TRUE(fakes.clear[0].send(document::StepCacheCleared()));
  windows::poll_cache_clearing(state);
  EXPECT_EQ(state.cache_status, "CAD file cache cleared.");
  EXPECT_FALSE(state.cache_status_is_error);
  // False although the second worker never reported: the clear result itself ended the
  // measurement, because a size counted before the clearing may no longer be true.
  EXPECT_FALSE(state.measuring);
  // The abandoned measurement's late result goes nowhere.
  EXPECT_FALSE(fakes.usage[1].send(document::StepCacheUsage(std::uint64_t(5000))));
  ASSERT_TRUE(start_at(t0 + 2100ms)) << "the measurement time was forgotten";
  // Measuring, not bytes, because the old size of 5000 went with the clearing. After an ordinary
  // repeat the last size would have stayed on display.
  EXPECT_EQ(state.usage.kind, Kind::measuring);
  ASSERT_TRUE(fakes.usage[2].send(document::StepCacheUsage(std::uint64_t(0))));
  poll_cache_measurement(state, t0 + 2200ms);
  EXPECT_EQ(state.usage, (windows::CacheUsage{.kind = Kind::bytes, .bytes = 0}));
}

// The two flags span four failures: measurement picks measuring or clearing, and fail_start picks
// a worker that cannot start or one that starts and ends without a result.
struct LostCase {
  std::string name;
  bool fail_start = false;
  bool measurement = true;
  std::string text;
};

// Inheriting from CachePolicy gives each row a new state and new fakes, so no failure carries over
// into the next row.
class CacheWorkerFailures : public CachePolicy, public ::testing::WithParamInterface<LostCase> {};

TEST_P(CacheWorkerFailures, give_their_texts) {
  const LostCase& c = GetParam();
  fakes.fail = c.fail_start;
  if (c.measurement) {
    start_at(t0);
    if (!c.fail_start) fakes.usage.clear();  // the worker ends without a result
    // When the start failed there is no worker to read from, and this poll must leave the text set
    // by the failed start in place.
    poll_cache_measurement(state, t0 + 10ms);
    EXPECT_EQ(state.usage, (windows::CacheUsage{.kind = Kind::message, .message = c.text}));
    EXPECT_FALSE(start_at(t0 + 1s)) << "the failure counts as a measurement for the spacing";
  } else {
    start_cache_clear(state, fakes.workers, {});
    // Destroys the only sender, so the poll finds a closed channel with nothing in it and reports
    // the loss.
    if (!c.fail_start) fakes.clear.clear();
    windows::poll_cache_clearing(state);
    EXPECT_EQ(state.cache_status, c.text);
    EXPECT_TRUE(state.cache_status_is_error);
    // The flag must drop after a failure too, since no measurement starts while it is set.
    EXPECT_FALSE(state.clearing);
  }
}

// The name field becomes part of the GoogleTest test name, so it may hold only letters, digits and
// underscores and must be unique within the table.
INSTANTIATE_TEST_SUITE_P(
    Table, CacheWorkerFailures,
    ::testing::Values(
        LostCase{"measurement_lost", false, true, "The CAD cache measurement stopped unexpectedly."},
        LostCase{"measurement_not_started", true, true,
                 "Could not start CAD cache measurement: Resource temporarily unavailable"},
        LostCase{"clearing_lost", false, false, "The CAD cache cleanup stopped unexpectedly."},
        LostCase{"clearing_not_started", true, false,
                 "Could not start CAD cache cleanup: Resource temporarily unavailable"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CachePolicy, a_measurement_error_is_the_usage_message) {
  start_at(t0);
  // An error travels through the same sender as a size. Its text is shown as it stands, without
  // the prefix a failed start gets.
  ASSERT_TRUE(fakes.usage[0].send(base::make_error("Could not locate the CAD file cache.")));
  poll_cache_measurement(state, t0);
  EXPECT_EQ(state.usage, (windows::CacheUsage{.kind = Kind::message, .message = "Could not locate the CAD file cache."}));
}

struct UsageCase {
  std::uint64_t bytes;
  std::optional<std::uint32_t> limit;
  float fill;
  std::string text;
};

class CacheUsageBar : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CacheUsageBar, fills_and_labels) {
  const UsageCase& c = GetParam();
  EXPECT_FLOAT_EQ(cache_usage_fill(c.bytes, c.limit), c.fill);
  EXPECT_EQ(cache_usage_text(c.bytes, c.limit), c.text);
}

// 1610612736 bytes are 1.5 GiB: against a limit of 1 the fill is cut to 1.0 while the text keeps
// 1.50, and against 3 it is 0.5. A limit of 0 counts as 1 GiB, so 536870912 bytes fill half.
// Without a limit there is nothing to divide by and the bar stays empty.
INSTANTIATE_TEST_SUITE_P(Table, CacheUsageBar,
                         ::testing::Values(UsageCase{1610612736, 1u, 1.0f, "1.50 / 1 GiB used"},
                                           UsageCase{1610612736, 3u, 0.5f, "1.50 / 3 GiB used"},
                                           UsageCase{0, 3u, 0.0f, "0.00 / 3 GiB used"},
                                           UsageCase{536870912, 0u, 0.5f, "0.50 / 1 GiB used"},
                                           UsageCase{1610612736, std::nullopt, 0.0f, "1.50 GiB used (unlimited)"}));

TEST(CacheLimit, unlimited_off_gives_3_gib_whatever_was_stored) {
  Preferences p;
  // Ticking empties the optional, so the 40 is lost and unticking cannot bring it back.
  p.step_cache_limit_gib = 40;
  set_cache_unlimited(p, true);
  EXPECT_FALSE(p.step_cache_limit_gib);
  set_cache_unlimited(p, false);
  EXPECT_EQ(p.step_cache_limit_gib, 3u);
}

// The production workers over a cache folder of known content: XDG_CACHE_HOME points into the
// test's folder while it runs.
TEST(CacheWorkersForReal, measure_then_clear_a_cache_folder) {
  test_support::TempFolder home;
  const char* previous = std::getenv("XDG_CACHE_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned. The empty optional
  // records that the variable was not set at all, so it can be unset again afterwards.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  // Asked for only after the variable is set, so the path lies inside the test's folder and the
  // clearing below cannot reach the user's own cache.
  const std::optional<std::filesystem::path> folder = document::step_cache_dir();
  ASSERT_TRUE(folder);
  std::filesystem::create_directories(*folder);
  // Entries have names of 64 characters. Each stream is a temporary that closes at the end of its
  // statement, so the bytes are on disk before the measurement starts. The sizes add up to 1024,
  // and the 12 bytes of notes.txt must not be counted.
  std::ofstream(*folder / std::string(64, 'a'), std::ios::binary) << std::string(1000, 'x');
  std::ofstream(*folder / std::string(64, 'b'), std::ios::binary) << std::string(24, 'x');
  std::ofstream(*folder / "notes.txt") << "not an entry";

  windows::PreferencesWindowState state;
  const CacheWorkers production;
  // Results reach the state only through the polls, so both are called on each pass. The wait ends
  // after 5000 sleeps of at least 1 ms, and the last call of done() still counts a result that
  // arrived on the final pass.
  const auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      std::this_thread::sleep_for(1ms);
      poll_cache_measurement(state, CacheClock::now());
      windows::poll_cache_clearing(state);
    }
    return done();
  };
  ASSERT_TRUE(start_cache_measurement_when_due(state, CacheClock::now(), production, {}));
  ASSERT_TRUE(wait_for([&] { return !state.measuring; }));
  EXPECT_EQ(state.usage, (windows::CacheUsage{.kind = Kind::bytes, .bytes = 1024}));

  start_cache_clear(state, production, {});
  ASSERT_TRUE(wait_for([&] { return !state.clearing; }));
  EXPECT_EQ(state.cache_status, "CAD file cache cleared.");
  EXPECT_FALSE(std::filesystem::exists(*folder / std::string(64, 'a')));
  EXPECT_TRUE(std::filesystem::exists(*folder / "notes.txt")) << "only cache entries are removed";
  // Starts without waiting out the two seconds, because the clear result also dropped the time of
  // the last measurement.
  ASSERT_TRUE(start_cache_measurement_when_due(state, CacheClock::now(), production, {}));
  ASSERT_TRUE(wait_for([&] { return !state.measuring; }));
  EXPECT_EQ(state.usage, (windows::CacheUsage{.kind = Kind::bytes, .bytes = 0}));
  if (saved) {
    ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
}  // namespace korvaine::app::ui
