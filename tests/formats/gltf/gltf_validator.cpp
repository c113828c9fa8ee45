/*
 * Runs one Node.js child over a whole batch of glTF files and turns the JSON array it prints into
 * one report per file, in the order given. Paths go out on the command line and the answer comes
 * back through a pipe, which is read to its end before the child is reaped. A missing package, a
 * failed start, a non-zero exit and unusable output each become an error result, so a caller
 * cannot mistake them for a clean verdict.
 */
#include "tests/formats/gltf/gltf_validator.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

extern char** environ;

namespace korvaine::gltf::testing {
namespace {

// Set by the build to the tools/gltf-validator folder of the source tree.
const std::filesystem::path validator_folder = KORVAINE_GLTF_VALIDATOR_DIR;

// Closes whichever ends are still open on every return path; -1 marks an end that is not open.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

bool GltfValidatorReport::has_code(const std::string& code) const {
  for (const std::string& c : error_codes) {
    if (c == code) return true;
  }
  return false;
}

std::string GltfValidatorReport::summary() const {
  std::string out;
  for (const std::string& m : messages) out += (out.empty() ? "" : "; ") + m;
  return out;
}

base::Result<std::vector<GltfValidatorReport>> run_gltf_validator(
    const std::vector<std::filesystem::path>& files) {
  const std::filesystem::path script = validator_folder / "validate.js";
  if (!std::filesystem::exists(validator_folder / "node_modules" / "gltf-validator" / "package.json")) {
    return base::make_error("the glTF validator is not installed in " + validator_folder.string() +
                            ": run tools/install-deps");
  }
  // Comes after the install check, so even an empty batch fails when the package is missing.
  if (files.empty()) return std::vector<GltfValidatorReport>{};

  std::vector<std::string> args{"node", script.string()};
  for (const auto& f : files) args.push_back(f.string());
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out;
  // Close-on-exec, so the child keeps only the write end that becomes its standard output.
  if (::pipe2(out.fds, O_CLOEXEC) != 0) return base::make_error(std::string("could not create a pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (spawned != 0) {
    return base::make_error(std::string("could not start node (Node.js; run tools/install-deps): ") +
                            std::strerror(spawned));
  }
  ::close(out.fds[1]);
  // With its write end closed, the parent sees end of file once the child exits; -1 keeps the
  // destructor from closing it twice.
  out.fds[1] = -1;

  std::string text;
  char chunk[65536];
  // Draining before waitpid matters: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = ::read(out.fds[0], chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::make_error("the glTF validator failed (status " + std::to_string(status) +
                            "); its messages are on the standard error stream");
  }

  // With exceptions off, bad JSON gives a discarded value, which is no array and so fails the next
  // check.
  nlohmann::json reports = nlohmann::json::parse(text, nullptr, false);
  if (!reports.is_array() || reports.size() != files.size()) {
    return base::make_error("the glTF validator printed no report per file: " + text.substr(0, 200));
  }
  std::vector<GltfValidatorReport> result;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const nlohmann::json& r = reports[i];
    GltfValidatorReport report;
    report.file = files[i];
    report.error_count = r.value("errors", 0u);
    report.error_codes = r.value("codes", std::vector<std::string>{});
    report.messages = r.value("messages", std::vector<std::string>{});
    result.push_back(std::move(report));
  }
  return result;
}

}  // namespace korvaine::gltf::testing
