// Runs the HDR oracle (tools/hdr-oracle/oracle.mjs under Node.js: an independent Ultra HDR
// writer and reader and a set of real panoramas) and returns what it printed. The test target
// defines KORVAINE_HDR_ORACLE_DIR as that folder; tools/install-deps installs its packages.
// Header-only, POSIX; test code only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/base/result.h"

extern char** environ;

namespace korvaine::test_support {

inline base::Result<std::string> run_hdr_oracle(std::vector<std::string> arguments) {
  const std::filesystem::path folder = KORVAINE_HDR_ORACLE_DIR;
  if (!std::filesystem::exists(folder / "node_modules" / "hdrify" / "package.json")) {
    return base::make_error("the HDR oracle is not installed in " + folder.string() +
                            ": run tools/install-deps");
  }
  arguments.insert(arguments.begin(), {"node", (folder / "oracle.mjs").string()});
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return base::make_error(std::string("could not create a pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return base::make_error(std::string("could not start node: ") + std::strerror(spawned));
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::make_error("the HDR oracle failed: " + text);
  return text;
}

}  // namespace korvaine::test_support
