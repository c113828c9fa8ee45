/*
 * Imports a STEP or IGES file, from the cache when an entry loads and through the CAD worker
 * process otherwise. The file is checked first, then the cache is tried, and on a miss the
 * worker's tessellation is queued for storing and turned into a scene; both routes end in
 * build_step_document. Progress runs through one shared counter that the worker raises and this
 * code sets to 3000 before building the scene and 3999 after it. Profiling bypasses the cache in
 * both directions.
 */
#include "apps/korvaine/src/document/step/step_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "apps/korvaine/src/document/step/cad_worker_client.h"
#include "apps/korvaine/src/document/step/step_document.h"
#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"
#include "libs/base/files.h"

namespace korvaine::document {
namespace {

constexpr std::uint64_t max_cad_file_bytes = 1'073'741'824;

ImportedContent fail(std::string message) { return ImportedContent::failure(std::move(message)); }

}  // namespace

// Picks the largest unit that fits and prints the remainder as a fraction without trailing zeros:
// 1500000 gives "1.5ms", 2000000 gives "2ms" and 999 gives "999ns".
std::string format_profile_duration(std::uint64_t nanoseconds) {
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  // Has to run from the largest unit to the smallest, because the first match is used.
  constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const Unit& unit : units) {
    if (nanoseconds < unit.size) continue;
    std::string text = std::to_string(nanoseconds / unit.size);
    std::string fraction = std::to_string(nanoseconds % unit.size);
    // Restores the leading zeros that to_string drops: for 1050000 the remainder 50000 becomes
    // "050000", and the result is "1.05ms" instead of "1.5ms".
    fraction.insert(0, static_cast<std::size_t>(unit.digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + unit.name;
  }
  return std::to_string(nanoseconds) + "ns";
}

ImportedContent load_step_or_iges(const std::filesystem::path& path,
                                  const SharedProgress& progress) {
  return import_step_or_iges(path, progress, StepImportOptions{});
}

ImportedContent import_step_or_iges(const std::filesystem::path& path,
                                    const SharedProgress& caller_progress,
                                    const StepImportOptions& options) {
  const bool iges = is_iges_path(path);
  const std::string kind = iges ? "IGES" : "STEP";

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail("could not inspect " + kind + " file: " + std::strerror(errno));
  }
  // A FIFO or device would block the loader in open or read.
  if (!S_ISREG(info.st_mode)) return fail("could not inspect " + kind + " file: not a regular file");
  // Comes after the file type check because st_size has a dependable meaning for regular files
  // only.
  if (static_cast<std::uint64_t>(info.st_size) > max_cad_file_bytes) {
    return fail(kind + " file exceeds the 1 GiB size limit");
  }

  const bool profile = options.profile;
  const step::MeshingParameters meshing{.parallel = options.parallel_meshing};
  std::optional<std::filesystem::path> cache_entry;
  // Left empty when profiling, so the time measured is that of a real import and nothing is stored
  // afterwards.
  if (!profile) cache_entry = step_cache_path(path, iges, step::cad_bridge_version(meshing));

  SharedProgress progress =
      caller_progress ? caller_progress
                      : LoadProgress::create(static_cast<std::uint64_t>(info.st_size));
  const auto started = std::chrono::steady_clock::now();

  if (cache_entry) {
    // An entry that does not load counts as a miss, and the import goes on with the worker.
    if (auto cached = step_cache_load(*cache_entry)) {
      progress->set_state(3000);
      ImportedContent content = build_step_document(*cached, path);
      progress->set_state(3999);
      return content;
    }
  }

  const step::CadWorkerLimits limits =
      options.worker_limits ? *options.worker_limits
                            : step::default_cad_worker_limits(static_cast<std::uint64_t>(info.st_size));
  step::CadWorkerJob job{.path = path, .iges = iges, .meshing = meshing, .limits = limits};
  // The callbacks hold a reference to the local progress. That works because run_cad_worker blocks
  // and job does not outlive this function.
  job.progress = [&progress](std::uint32_t counter) { progress->raise_counter(counter); };
  job.cancelled = [&progress] { return progress->cancelled(); };
  job.started = options.worker_started;
  auto fresh = step::run_cad_worker(job);
  // Returns before the store below, so a failed or cancelled import leaves no cache entry.
  if (!fresh) return fail(fresh.error());
  progress->set_state(3000);

  if (profile) {
    // Taken before the scene is built, so the figure covers the worker's run but not
    // build_step_document.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    std::fprintf(stderr, "%s read + tessellation: %s, triangles: %zu\n", kind.c_str(),
                 format_profile_duration(static_cast<std::uint64_t>(elapsed.count())).c_str(),
                 fresh->indices.size() / 3);
  }

  // The store syncs the entry to disk; it runs on the cache writer, reading the same record
  // the document is built from.
  auto mesh = std::make_shared<const CadTessellation>(std::move(fresh).value());
  if (cache_entry) {
    // An empty source in the options is replaced by one that returns the default limit.
    StepCacheLimitSource limit = options.cache_limit_gib;
    if (!limit) limit = [] { return std::optional<std::uint32_t>(default_step_cache_limit_gib); };
    // The entry's path is moved out and must not be used after this. The mesh is shared and const,
    // so the writer can read it while the scene is built here.
    queue_step_cache_store(std::move(*cache_entry), mesh, std::move(limit));
  }

  ImportedContent content = build_step_document(*mesh, path);
  progress->set_state(3999);
  return content;
}

}  // namespace korvaine::document
