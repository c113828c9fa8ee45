// Background writing of CAD mesh cache entries. A store syncs the entry to disk, which takes
// far longer than building the document, so the importer queues it here and returns without
// waiting. One process-wide worker, "korvaine-step-cache-store", runs the stores in the order
// they were queued (write, atomic rename, then eviction, as step_cache_store does); it is
// started when a store is queued and ends when the queue is empty. The tessellation is shared with the caller, never copied; neither
// side changes it.
// Until a store has renamed its entry into place, a load of the same file misses and reads
// the file again, which is correct, only slower. At process exit the writer finishes the
// queued stores and joins its thread; a process killed during a store leaves no partial
// entry (the rename is atomic), only a temporary file that eviction removes later.
// All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "apps/korvaine/src/document/step_cache/cad_tessellation.h"

namespace korvaine::document {

// The size limit in GiB the store evicts down to (none: unlimited). Called on the writer's
// thread after the entry is in place, so it must own everything it refers to.
using StepCacheLimitSource = std::function<std::optional<std::uint32_t>()>;

// Queues a store of `mesh` at `entry` and returns at once. When the worker cannot be started
// the store runs on the calling thread instead, so nothing is silently dropped.
void queue_step_cache_store(std::filesystem::path entry,
                            std::shared_ptr<const CadTessellation> mesh,
                            StepCacheLimitSource limit_gib);

// Blocks until every store queued before the call has finished (written and evicted, or
// given up). Tests and benchmarks use it to observe the cache; loads never need it.
void wait_for_step_cache_stores();

}  // namespace korvaine::document
