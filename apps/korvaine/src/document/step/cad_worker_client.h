// Runs the CAD kernel's part of a STEP or IGES import in a `korvaine-cad-worker` child process
// and returns its tessellation, so that a fault, a hang or runaway memory of the kernel ends
// that import with an error text instead of the viewer. One worker runs at a time in the
// process (the kernel's translators were serialised in-process before, and still are).
//
// The child gets the socket as descriptor 3, its standard input and output on /dev/null and
// no other descriptor; it limits its own address space, dies with this process and is killed
// when the time limit passes or the caller cancels. Blocking; call from a worker thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "apps/korvaine/src/document/step/cad_meshing.h"
#include "apps/korvaine/src/document/step_cache/cad_tessellation.h"
#include "libs/base/result.h"

namespace korvaine::document::step {

struct CadWorkerLimits {
  std::uint64_t address_space_bytes = 0;  // 0: none
  std::chrono::milliseconds time_limit{600'000};
};

// For a file of `file_bytes`: an address space of the smaller of 4 GiB and 40 % of physical
// memory (above 200 MB of file: of 8 GiB and 60 %), and 60 s plus 1 s per MB, at most 600 s.
CadWorkerLimits default_cad_worker_limits(std::uint64_t file_bytes);

struct CadWorkerJob {
  std::filesystem::path path;
  bool iges = false;
  MeshingParameters meshing;
  CadWorkerLimits limits = default_cad_worker_limits(0);
  // Raised with every progress counter the worker reports. May be empty.
  std::function<void(std::uint32_t counter)> progress;
  // Asked a few times a second; true kills the worker and ends the import. May be empty.
  std::function<bool()> cancelled;
  // Told the worker's process id once it runs. May be empty.
  std::function<void(pid_t)> started;
};

// The worker's tessellation, or the error text of the import: the worker's own text (the
// same texts as reading in-process), or, with KIND "STEP" or "IGES":
//   "KIND import failed: the CAD reader stopped unexpectedly (signal 11, Segmentation fault)"
//   "KIND import failed: the CAD reader did not finish within 600 s"
//   "KIND import failed: the CAD reader ran out of memory (limit 4 GiB)"
//   "KIND import was cancelled"
base::Result<CadTessellation> run_cad_worker(const CadWorkerJob& job);

// "8 GiB", "4.8 GiB", "512 MiB".
std::string format_memory_limit(std::uint64_t bytes);

// The worker executable: `korvaine-cad-worker` beside this program's executable, else the one
// of the build tree this program was built in.
std::filesystem::path cad_worker_executable();

}  // namespace korvaine::document::step
