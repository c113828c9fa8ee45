/*
 * Runs a CAD import in a separate worker process, so that a crash or a hang in the kernel ends
 * that process and not the caller. run_cad_worker starts the child with one end of a socket pair,
 * sends one framed request, then loops over cancellation, the deadline and incoming messages.
 * Progress messages feed the callback; the first other message, or the end of the stream, ends the
 * loop, and the child is then reaped. The final message becomes a tessellation or an error text. A
 * process-wide mutex keeps this to one worker at a time.
 */
#include "apps/korvaine/src/document/step/cad_worker_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/step/cad_worker_protocol.h"
#include "apps/korvaine/src/document/step_cache/step_cache.h"
#include "libs/base/files.h"

extern char** environ;

namespace korvaine::document::step {
namespace {

// One worker at a time in the process.
std::mutex worker_mutex;

// The running child: killed and reaped when it is dropped before it has been waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Covers the early returns of run_cad_worker. wait() sets pid_ to -1, so a child already reaped
  // is not signalled under a number the system may have given to another process.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  pid_t pid() const { return pid_; }
  // Only sends the signal, so wait() has to follow to reap the child. Not to be called after
  // wait(), as kill with -1 addresses every process the caller may signal.
  void kill() { ::kill(pid_, SIGKILL); }
  // The exit status, after waiting for the child to end.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

std::string message_text(const CadWorkerMessage& message) {
  return {reinterpret_cast<const char*>(message.payload.data()), message.payload.size()};
}

// For a STEP file, signal 9 gives "STEP import failed: the CAD reader stopped unexpectedly (signal
// 9, Killed)".
std::string stopped_text(const std::string& kind, int status) {
  std::string reason;
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::strsignal(signal);
    reason = "signal " + std::to_string(signal) + (name ? std::string(", ") + name : std::string());
  } else if (WIFEXITED(status)) {
    reason = "exit status " + std::to_string(WEXITSTATUS(status));
  } else {
    reason = "status " + std::to_string(status);
  }
  return kind + " import failed: the CAD reader stopped unexpectedly (" + reason + ")";
}

std::string seconds_text(std::chrono::milliseconds time) {
  const double seconds = static_cast<double>(time.count()) / 1000.0;
  char text[32];
  if (time.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(time.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%g s", seconds);
  }
  return text;
}

}  // namespace

// Below 1 GiB the text is in whole MiB, rounded down; whole GiB print without a decimal, other
// sizes with one, as in 6.4 GiB.
std::string format_memory_limit(std::uint64_t bytes) {
  constexpr double gib = 1024.0 * 1024.0 * 1024.0;
  char text[32];
  if (bytes == 0) return "no limit";
  if (bytes < (1ull << 30)) {
    std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
  } else if (bytes % (1ull << 30) == 0) {
    std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(bytes >> 30));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / gib);
  }
  return text;
}

CadWorkerLimits default_cad_worker_limits(std::uint64_t file_bytes) {
  constexpr std::uint64_t megabyte = 1'000'000;
  // A large file may need the kernel's gigabytes; a small one that asks for them only swells.
  const bool large = file_bytes > 200 * megabyte;
  CadWorkerLimits limits;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  std::uint64_t limit = large ? 8ull << 30 : 4ull << 30;
  if (pages > 0 && page_size > 0) {
    const auto physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    // With 8 GiB of memory a small file gets four tenths, about 3.2 GiB; with 16 GiB that would be
    // 6.4, so the 4 GiB cap applies.
    limit = std::min(limit, physical / 10 * (large ? 6 : 4));
  }
  limits.address_space_bytes = limit;
  // One second per megabyte on top of 60: 250 MB gets 310 s, and from 540 MB on the cap of 600
  // holds.
  const std::uint64_t seconds = std::min<std::uint64_t>(600, 60 + file_bytes / megabyte);
  limits.time_limit = std::chrono::seconds(seconds);
  return limits;
}

std::filesystem::path cad_worker_executable() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = self.parent_path() / "korvaine-cad-worker";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return KORVAINE_CAD_WORKER_BUILD_PATH;
}

base::Result<CadTessellation> run_cad_worker(const CadWorkerJob& job) {
  const std::string kind = job.iges ? "IGES" : "STEP";
  auto failure = [&](const std::string& reason) { return base::make_error(kind + " import failed: " + reason); };
  // Held until the result is decoded, so a second import waits here; its time limit starts only
  // once its own request is sent.
  std::lock_guard lock(worker_mutex);

  int sockets[2];
  // Close-on-exec keeps both ends out of other programs this process starts; a stray copy of the
  // worker's end would hold the stream open after the worker died.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return failure(std::string("could not start the CAD reader: ") + std::strerror(errno));
  }
  base::UniqueFd ours(sockets[0]);
  base::UniqueFd theirs(sockets[1]);

  const std::string executable = cad_worker_executable().string();
  const std::string parent = std::to_string(::getpid());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The kernel writes translation messages to standard output; the caller's output stays clean.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), cad_worker_socket_fd);
  // Must follow the dup2, whose source may be one of the higher descriptors closed here.
  posix_spawn_file_actions_addclosefrom_np(&actions, cad_worker_socket_fd + 1);
  // The worker gets the default signal dispositions and an empty mask whatever this thread has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these two flags the mask and the default set are ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> arguments{const_cast<char*>(executable.c_str()), const_cast<char*>(parent.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) return failure("could not start the CAD reader " + executable + ": " + std::strerror(spawned));
  Child child(pid);
  // The worker's end must be closed here, or read() would not report the end of the stream when
  // the worker exits.
  theirs = base::UniqueFd();
  if (job.started) job.started(pid);

  CadWorkerRequest request{job.path, job.iges, job.meshing, job.limits.address_space_bytes};
  if (!write_all(ours.get(), frame_cad_worker_message(CadWorkerMessageKind::request, encode_cad_worker_request(request)))) {
    return base::make_error(stopped_text(kind, child.wait()));
  }

  const auto deadline = std::chrono::steady_clock::now() + job.limits.time_limit;
  CadWorkerMessageReader reader(max_cad_worker_payload_bytes);
  std::optional<CadWorkerMessage> last;
  std::vector<std::uint8_t> chunk(1 << 20);
  bool closed = false;
  while (!closed && !last) {
    if (job.cancelled && job.cancelled()) {
      child.kill();
      child.wait();
      return base::make_error(kind + " import was cancelled");
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      child.kill();
      child.wait();
      return failure("the CAD reader did not finish within " + seconds_text(job.limits.time_limit));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd readable{ours.get(), POLLIN, 0};
    // Waits at most 100 ms, so cancellation and the deadline are looked at about ten times a
    // second even when the worker is silent.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno != EINTR) return failure(std::string("could not watch the CAD reader: ") + std::strerror(errno));
    if (ready <= 0) continue;
    const ssize_t got = ::read(ours.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closed = true;
      break;
    }
    reader.append(std::span(chunk.data(), static_cast<std::size_t>(got)));
    // One read can hold several messages or a part of one, so complete ones are taken until next()
    // comes back empty.
    for (;;) {
      auto message = reader.next();
      if (!message) return failure(message.error());
      if (!*message) break;
      if ((*message)->kind == CadWorkerMessageKind::progress && (*message)->payload.size() == 4) {
        std::uint32_t counter = 0;
        std::memcpy(&counter, (*message)->payload.data(), 4);
        if (job.progress) job.progress(counter);
        continue;
      }
      // Anything but a four-byte progress message is final, so a progress message of another size
      // ends as unexpected below.
      last = std::move(**message);
      break;
    }
  }
  ours = base::UniqueFd();
  // After its last message the worker only exits: nothing of its status is needed then.
  if (last) child.kill();
  // With no last message the stream has ended without an answer, and the worker's own exit status
  // goes into the error text.
  const int status = child.wait();
  if (!last) return base::make_error(stopped_text(kind, status));
  switch (last->kind) {
    case CadWorkerMessageKind::failure:
      return base::make_error(message_text(*last));
    case CadWorkerMessageKind::out_of_memory:
      return failure("the CAD reader ran out of memory (limit " + format_memory_limit(job.limits.address_space_bytes) + ")");
    case CadWorkerMessageKind::result: {
      // The result travels in the step cache's entry format, so a payload the cache decoder
      // rejects becomes an import error.
      auto mesh = decode_step_cache_entry(last->payload);
      if (!mesh) return failure("the CAD reader sent an invalid tessellation");
      return std::move(*mesh);
    }
    default:
      return failure("the CAD reader sent an unexpected message");
  }
}

}  // namespace korvaine::document::step
