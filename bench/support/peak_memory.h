// Peak resident memory of one piece of work, measured in a forked child so that the figures of
// several benchmarks in one process do not mix. Benchmark code only.
//
// The child inherits the parent's threads as absent: fork before the parent has started a
// thread pool (oneTBB) when the measured work uses one, or the child may wait for workers that
// do not exist.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace korvaine::bench {

inline long status_kib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long value = 0;
  std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
  }
  std::fclose(f);
  return value;
}

// Peak resident memory that `work` adds, in MiB: freed heap is trimmed, the high-water mark
// reset, and the peak taken above the resident size at the start. -1 when the child fails.
inline double peak_mib(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    long before = status_kib("VmRSS:");
    work();
    long peak = status_kib("VmHWM:") - before;
    ssize_t written = write(fds[1], &peak, sizeof peak);
    _exit(written == sizeof peak ? 0 : 1);
  }
  close(fds[1]);
  long peak = -1;
  if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return double(peak) / 1024.0;
}

}  // namespace korvaine::bench
