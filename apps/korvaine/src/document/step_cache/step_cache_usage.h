// Measuring and clearing the CAD mesh cache for the preferences window. Both touch the file
// system, so the window runs each on its own short-lived worker ("korvaine-step-cache-usage",
// "korvaine-step-cache-clear"), which sends one result through a channel and asks for a
// repaint. Only entries (names of 64 hex digits, regular files, links not followed) are
// counted or removed; clearing also removes temporary files of crashed writes older than an
// hour. A missing cache folder is 0 bytes and clears successfully.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "libs/base/channel.h"
#include "libs/base/result.h"
#include "libs/base/worker.h"

namespace korvaine::document {

using StepCacheUsage = base::Result<std::uint64_t>;
using StepCacheCleared = base::Result<void>;

// The bytes the entries of the cache folder take, saturating at 2^64 - 1.
StepCacheUsage step_cache_measure();
// Removes every entry; the folder itself stays.
StepCacheCleared step_cache_clear();

// The same on a given folder (the two above pass step_cache_dir()).
StepCacheUsage measure_step_cache_folder(const std::filesystem::path& folder);
StepCacheCleared clear_step_cache_folder(const std::filesystem::path& folder);

// Asks the GUI for a repaint; may be empty.
using RepaintRequest = std::function<void()>;

// Worker bodies: run the operation once, send the result (ignored when the window has
// dropped its receiver), request a repaint, release everything and return.
void step_cache_usage_worker(base::Sender<StepCacheUsage> results, RepaintRequest repaint);
void step_cache_clear_worker(base::Sender<StepCacheCleared> results, RepaintRequest repaint);

// Starts the named workers.
base::Result<base::Worker> spawn_step_cache_usage(base::Sender<StepCacheUsage> results,
                                                  RepaintRequest repaint);
base::Result<base::Worker> spawn_step_cache_clear(base::Sender<StepCacheCleared> results,
                                                  RepaintRequest repaint);

}  // namespace korvaine::document
