/*
 * Checks the wording of the start-up failure text and what a panic leaves behind: an entry in
 * crash.log, the rotated previous log, a dialog, and a call of the hook that was in place before.
 * The hooks outlast a single test, so install_once sets recording ones a single time and
 * afterwards just empties the shared Recorder. Tests read the log back from a LogsFolder and split
 * it with entries_of, which strips the changing time stamps from the comparison. The death test
 * sets its own hooks in a forked child, and the parent reads the log that child wrote.
 */
#include "apps/korvaine/src/app/crash/crash_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apps/korvaine/src/app/crash/error_dialog.h"
#include "libs/base/worker.h"
#include "tests/support/logs_folder.h"

namespace korvaine::app {
namespace {
namespace fs = std::filesystem;

using test_support::LogsFolder;
using test_support::read_all;

// Records what reaches the hook that was in place before the crash hook, and every dialog.
struct Recorder {
  std::mutex mutex;  // guards both lists
  std::vector<base::PanicReport> previous_reports;
  std::vector<std::string> dialogs;
};

// The hooks capture nothing and reach the lists through this function. They may run on a worker's
// thread, so every access takes the mutex.
Recorder& recorder() {
  static Recorder instance;
  return instance;
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::mark_main_thread();
    // Set before install_crash_reporting, so that this is the hook crash reporting finds in place.
    // The test below counts on it still receiving the panics.
    base::set_panic_hook([](const base::PanicReport& report) {
      std::lock_guard lock(recorder().mutex);
      recorder().previous_reports.push_back(report);
    });
    install_crash_reporting();
    replace_error_dialog_hook([](const std::string& text) {
      std::lock_guard lock(recorder().mutex);
      recorder().dialogs.push_back(text);
    });
  });
  // Runs on every call, also when the hooks are already installed, so a test starts with empty
  // lists.
  std::lock_guard lock(recorder().mutex);
  recorder().previous_reports.clear();
  recorder().dialogs.clear();
}

// Length of an entry head "\n=== <s>.<9-digit ns> ===\n" at `at`, or 0 when there is none.
std::size_t head_length(const std::string& log, std::size_t at) {
  // Counts the run of decimal digits that starts at `from`; at the end of the text the count is 0.
  auto digits = [&](std::size_t from) {
    std::size_t end = from;
    while (end < log.size() && log[end] >= '0' && log[end] <= '9') ++end;
    return end - from;
  };
  if (log.compare(at, 5, "\n=== ") != 0) return 0;
  std::size_t pos = at + 5;
  std::size_t seconds = digits(pos);
  // The bound is tested before the index: a log cut off right after the seconds has no character
  // there.
  if (seconds == 0 || pos + seconds >= log.size() || log[pos + seconds] != '.') return 0;
  pos += seconds + 1;
  if (digits(pos) != 9) return 0;
  pos += 9;
  if (log.compare(pos, 5, " ===\n") != 0) return 0;
  // For "\n=== 12.000000345 ===\n" the sum is 5 + 2 + 1 + 9 + 5 = 22.
  return pos + 5 - at;
}

// The messages of the entries of a crash log, each with its final line break.
std::vector<std::string> entries_of(const std::string& log) {
  // Position and length of each head, in log order.
  std::vector<std::pair<std::size_t, std::size_t>> heads;
  for (std::size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) {
    if (std::size_t length = head_length(log, at)) heads.emplace_back(at, length);
  }
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    std::size_t start = heads[i].first + heads[i].second;
    // An entry ends where the next head begins. The line break that opens a head belongs to that
    // head, so the entry keeps just its own final one. Text before the first head is in no entry.
    std::size_t stop = i + 1 < heads.size() ? heads[i + 1].first : log.size();
    entries.push_back(log.substr(start, stop - start));
  }
  return entries;
}

// The first entry of this process (death tests write theirs in a child): the rotation
// happens on the first entry only.
struct StartupTextCase {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string error;
  std::string text;
};

class StartupFailureText : public ::testing::TestWithParam<StartupTextCase> {};

TEST_P(StartupFailureText, fits_the_screen) {
  const std::string text = startup_failure_text(GetParam().error);
  EXPECT_EQ(text, GetParam().text);
}

// Longer than a line of 80 and without a space, so it has to be cut inside the word: 80 + 20.
const std::string long_word(100, 'a');
// 2000 characters; at 16 words to a line of 80 they need 25 lines, more than the twenty allowed.
const std::string many_words = [] {
  std::string s;
  for (int i = 0; i < 400; ++i) s += "word ";
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureText,
    ::testing::Values(
        StartupTextCase{"short", "No GPU adapter can present to the window",
                        "Korvaine could not start.\n\nNo GPU adapter can present to the window"},
        StartupTextCase{"broken_at_spaces", std::string(50, 'x') + " " + std::string(40, 'y'),
                        "Korvaine could not start.\n\n" + std::string(50, 'x') + "\n" + std::string(40, 'y')},
        StartupTextCase{"long_word_cut", long_word, "Korvaine could not start.\n\n" + std::string(80, 'a') + "\n" +
                                                        std::string(20, 'a')},
        // Two-byte characters count once: 80 of them fit a line.
        StartupTextCase{"utf8_counts_characters", [] {
                          // 81 characters are 162 bytes here; a count of bytes would break the
                          // line after 40 of them.
                          std::string s;
                          for (int i = 0; i < 81; ++i) s += "\xC3\xA9";
                          return s;
                        }(),
                        [] {
                          std::string s = "Korvaine could not start.\n\n";
                          for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
                          return s + "\n\xC3\xA9";
                        }()},
        StartupTextCase{"newlines_kept", "first\nsecond", "Korvaine could not start.\n\nfirst\nsecond"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupFailureText, a_long_text_is_cut_to_twenty_lines) {
  const std::string text = startup_failure_text(many_words);
  // Twenty lines have 19 breaks between them, the heading and the blank line below it included.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
  // The ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(text.substr(text.size() - 3), "\xE2\x80\xA6");
}

TEST(CrashReport, panics_are_logged_rotated_once_and_only_the_main_thread_shows_a_dialog) {
  LogsFolder folder;
  install_once();
  fs::create_directories(folder.logs());
  // Must exist before the first entry is written, or there would be nothing to rotate. The
  // temporary stream closes at the end of the statement, so the text is on disk by then.
  std::ofstream(folder.logs() / "crash.log", std::ios::binary) << "last run's report\n";

  auto worker =
      base::Worker::spawn("loader", [] { throw std::runtime_error("index 7 is past 3"); });
  ASSERT_TRUE(worker.ok());
  // The checks below need the worker's report to be finished, so the join comes before the log is
  // read.
  worker->join();

  EXPECT_EQ(read_all(folder.logs() / "crash.previous.log"), "last run's report\n");
  std::string log = read_all(folder.logs() / "crash.log");
  ASSERT_EQ(log.front(), '\n');
  ASSERT_EQ(log.back(), '\n');
  auto entries = entries_of(log);
  ASSERT_EQ(entries.size(), 1u) << log;
  // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise. The frames
  // after "0: " differ between builds, so they are left out.
  EXPECT_EQ(
      entries[0].rfind("Korvaine panicked: panicked on korvaine-loader:\n"
                       "korvaine-loader worker panicked: index 7 is past 3\nBacktrace:\n  0: ",
                       0),
      0u)
      << entries[0];
  {
    // The inner scope frees the mutex before run_main_guarded. The hooks lock it on this same
    // thread, and with the lock still held they would deadlock.
    std::lock_guard lock(recorder().mutex);
    EXPECT_TRUE(recorder().dialogs.empty());
    ASSERT_EQ(recorder().previous_reports.size(), 1u);
    EXPECT_EQ(recorder().previous_reports[0].message, "korvaine-loader worker panicked");
  }

  EXPECT_FALSE(run_main_guarded([] { throw std::logic_error("no render state"); }));
  report_application_error("app creation error: the icon could not be decoded");

  EXPECT_EQ(read_all(folder.logs() / "crash.previous.log"), "last run's report\n");
  std::string later = read_all(folder.logs() / "crash.log");
  // The second rotation that must not happen would show here too: the first entry would no longer
  // stand at the start.
  EXPECT_EQ(later.rfind(log, 0), 0u) << "later entries are appended";
  entries = entries_of(later);
  ASSERT_EQ(entries.size(), 3u) << later;
  EXPECT_EQ(entries[1].rfind(
                "Korvaine panicked: panicked on main:\nmain thread panicked: no render state\n"
                "Backtrace:\n  0: ",
                0),
            0u)
      << entries[1];
  EXPECT_EQ(entries[2].rfind("Korvaine exited with an application error: app creation error: "
                             "the icon could not be decoded\nBacktrace:\n  0: ",
                             0),
            0u)
      << entries[2];

  std::lock_guard lock(recorder().mutex);
  ASSERT_EQ(recorder().dialogs.size(), 2u);
  std::string head =
      "Korvaine encountered an error and must close. The crash report is saved at:\n" +
      (folder.logs() / "crash.log").string() + "\n\n";
  // The dialog shows the entry without its final line break, hence the size less one.
  EXPECT_EQ(recorder().dialogs[0], head + entries[1].substr(0, entries[1].size() - 1));
  EXPECT_EQ(recorder().dialogs[1], head + entries[2].substr(0, entries[2].size() - 1));
  // The worker's panic and the main thread's. The application error is logged and shown but is no
  // panic, so it does not reach the earlier hook.
  EXPECT_EQ(recorder().previous_reports.size(), 2u);
}

TEST(CrashReportDeathTest, an_exception_escaping_a_plain_thread_is_logged_before_the_end) {
  // The forking style keeps the child in this test's logs folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Created before the fork, so child and parent use the same folder.
  LogsFolder folder;
  // An exception that leaves a std::thread ends the process through std::terminate, so join does
  // not return in the child. The pattern is matched against the child's stderr. The parent shares
  // no memory with the child, which leaves stderr and the log on disk as the evidence.
  EXPECT_DEATH(
      {
        base::mark_main_thread();
        install_crash_reporting();
        replace_error_dialog_hook([](const std::string&) { std::fputs("DIALOG\n", stderr); });
        std::thread([] { throw std::runtime_error("raw thread failure"); }).join();
      },
      "uncaught exception on an unnamed thread: raw thread failure");
  auto entries = entries_of(read_all(folder.logs() / "crash.log"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("Korvaine panicked: panicked on an unnamed thread:\n"
                             "uncaught exception on an unnamed thread: raw thread failure\n"
                             "Backtrace:\n",
                             0),
            0u)
      << entries[0];
}

}  // namespace
}  // namespace korvaine::app
