// The inspect tool as a process over files that crash, hang or exhaust readers: each ends with
// an error text and exit status 1, never a signal, and the process stays far below 2 GB.
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_folder.h"

extern char** environ;

namespace korvaine {
namespace {

namespace fs = std::filesystem;

struct Finished {
  int status = 0;
  long peak_kib = 0;
  bool timed_out = false;
  std::string errors;
};

// Runs the inspect tool on `file` with its standard error in `log`; kills it after `limit`.
Finished inspect(const fs::path& file, const fs::path& log, std::chrono::seconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string tool = KORVAINE_INSPECT_TOOL;
  std::vector<char*> arguments{const_cast<char*>(tool.c_str()), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Finished out;
  if (spawned != 0) {
    out.errors = "could not start the inspect tool";
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &out.status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &out.status, 0, &usage);
      out.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out.peak_kib = usage.ru_maxrss;
  std::ifstream in(log);
  out.errors.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

TEST(InspectHostile, EveryHostileFileEndsInAnErrorText) {
  test_support::TempFolder temp;
  ::setenv("XDG_CACHE_HOME", (temp.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(KORVAINE_HOSTILE_FIXTURES)) {
    const std::string name = entry.path().filename().string();
    // The never-ending read is ended by the worker's time limit, tested with a short limit at
    // the importer; the default limit is ten minutes.
    if (name == "README.md" || entry.path().extension() == ".py" || name.starts_with("L_")) continue;
    files.push_back(entry.path());
  }
  // One record of 100,000 nested parentheses: a stack overflow in the CAD kernel.
  const fs::path deep = temp.path() / "deep.step";
  {
    std::ofstream out(deep, std::ios::binary);
    out << "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
           "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n#1=CARTESIAN_POINT('',(0.,0.,0.),"
        << std::string(100'000, '(') << std::string(100'000, ')') << ");\nENDSEC;\nEND-ISO-10303-21;\n";
  }
  files.push_back(deep);
  ASSERT_GE(files.size(), 14u);

  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Finished run = inspect(file, temp.path() / "errors.txt", std::chrono::seconds(300));
    EXPECT_FALSE(run.timed_out);
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.errors;
    // The tool's own line; the CAD worker's diagnostics (sanitiser reports) may come first.
    const std::string line = file.filename().string() + ": ";
    EXPECT_TRUE(run.errors.starts_with(line) || run.errors.find("\n" + line) != std::string::npos) << run.errors;
    EXPECT_LT(run.peak_kib, 2l << 20) << run.errors;
  }
}

}  // namespace
}  // namespace korvaine
