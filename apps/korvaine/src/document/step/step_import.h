// The STEP and IGES importer entry (extensions stp, step, igs, iges): a scene with its part tree
// and layers; raises the progress (may be null) through the CAD stages: 1000 reading, 1999 read,
// 2000 meshing (STEP), 3000 tessellation available (fresh or cached), 3999 document built.
// Reading and meshing run in the CAD worker process (cad_worker_client.h); a cancelled progress
// ends the import.
// Safe to call from any worker thread; never throws and never panics on bad input: every failure
// is an ImportedContent with outcome Failed and an error text (the dispatch adds the file name in
// front). Validated tessellations are kept in the CAD mesh cache; the store is queued on the
// cache writer (step_cache_writer.h) and may finish after the load has returned. With `profile`
// set in the options the cache is bypassed and a timing line goes to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/load_progress.h"
#include "apps/korvaine/src/document/step/cad_worker_client.h"
#include "apps/korvaine/src/document/step_cache/step_cache.h"

namespace korvaine::document {

struct StepImportOptions {
  // The cache size limit in GiB the store evicts down to (none: unlimited), asked for after a
  // successful store on the cache writer's thread, possibly after the load has returned (so
  // it must own what it refers to); when empty, default_step_cache_limit_gib. The application
  // binds it to the preferences (app/loader).
  std::function<std::optional<std::uint32_t>()> cache_limit_gib;
  bool parallel_meshing = true;
  // Bypass the cache and print "<STEP|IGES> read + tessellation: <duration>, triangles: <n>"
  // to standard error.
  bool profile = false;
  // The address-space and time limits of the CAD worker process; none: those of the file's
  // size (default_cad_worker_limits).
  std::optional<step::CadWorkerLimits> worker_limits;
  // Told the worker's process id once it runs (tests). May be empty.
  std::function<void(pid_t)> worker_started;
};

// With the default options.
ImportedContent load_step_or_iges(const std::filesystem::path& path,
                                  const SharedProgress& progress);
ImportedContent import_step_or_iges(const std::filesystem::path& path,
                                    const SharedProgress& progress,
                                    const StepImportOptions& options);

// "1.25s", "12.5ms", "80µs", "300ns": the duration with its largest whole unit.
std::string format_profile_duration(std::uint64_t nanoseconds);

}  // namespace korvaine::document
