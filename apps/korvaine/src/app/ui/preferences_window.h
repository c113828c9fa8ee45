// The Preferences window's body (drawn in the host's modal) and the CAD file cache page's state
// machine. Pages: General, 3D view defaults, CAD file cache, File associations. Every control
// that changes a setting reports it, and the host saves the preferences in the same frame.
//
// The cache page measures the cache on the worker "korvaine-step-cache-usage" and clears it on
// "korvaine-step-cache-clear", each sending one result through a one-shot channel and asking
// for a repaint. A measurement never starts while either worker runs and at most every 2 s; a
// clearing result discards a running measurement, so the next frame of the page measures
// afresh. The UI thread only polls. State lives in the host's PreferencesWindowState, so it
// survives closing the window. GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/app/windows/windows.h"
#include "apps/korvaine/src/document/step_cache/step_cache_usage.h"

namespace korvaine::app::ui {

using CacheClock = std::chrono::steady_clock;

// The cache workers' start calls; the production ones by default, tests give their own.
struct CacheWorkers {
  std::function<base::Result<base::Worker>(base::Sender<document::StepCacheUsage>, document::RepaintRequest)>
      spawn_usage = document::spawn_step_cache_usage;
  std::function<base::Result<base::Worker>(base::Sender<document::StepCacheCleared>, document::RepaintRequest)>
      spawn_clear = document::spawn_step_cache_clear;
};

inline constexpr std::chrono::seconds cache_measurement_interval{2};

// Takes a delivered measurement: its size or message becomes the usage and the time is noted;
// a worker gone without a result gives "The CAD cache measurement stopped unexpectedly.".
void poll_cache_measurement(windows::PreferencesWindowState& state, CacheClock::time_point now);

// Starts a measurement when neither worker runs and none was made yet, or the last is at least
// 2 s old. The first one, and the first after a clearing, shows as measuring; later ones keep
// the last size on display until they deliver. A start failure becomes the usage ("Could not
// start CAD cache measurement: <reason>") with the time noted. True when one started.
bool start_cache_measurement_when_due(windows::PreferencesWindowState& state, CacheClock::time_point now,
                                      const CacheWorkers& workers, const document::RepaintRequest& repaint);

// Starts the clearing unless one runs; a start failure becomes the status ("Could not start CAD
// cache cleanup: <reason>").
void start_cache_clear(windows::PreferencesWindowState& state, const CacheWorkers& workers,
                       const document::RepaintRequest& repaint);

// The usage bar: with a limit of L GiB, fill min(u / (max(L, 1) GiB), 1) and "1.50 / 1 GiB used";
// without one, fill 0 and "1.50 GiB used (unlimited)".
float cache_usage_fill(std::uint64_t bytes, std::optional<std::uint32_t> limit_gib);
std::string cache_usage_text(std::uint64_t bytes, std::optional<std::uint32_t> limit_gib);

// "Unlimited cache size": ticking stores no limit, clearing it stores 3 GiB whatever was set.
void set_cache_unlimited(Preferences& preferences, bool unlimited);

inline constexpr std::uint32_t default_cache_limit_gib = 3;

// The Linux texts of the File associations page.
inline constexpr const char* file_associations_texts[] = {
    "Korvaine opens the drawing or model named on its command line.",
    "To open files with Korvaine from your file manager, install its desktop entry (see the README), then choose "
    "Korvaine under Open With and set it as the default for the file type.",
};

// What the body needs besides the preferences.
struct PreferencesContext {
  windows::PreferencesWindowState& state;
  Preferences& preferences;
  const std::optional<std::string>& save_error;
  CacheClock::time_point now;
  const CacheWorkers& workers;
  document::RepaintRequest repaint;                   // for the workers, from their threads
  std::function<void(std::uint32_t)> repaint_after;  // the page's own repaint, in milliseconds
  // 3D view defaults applied to the current view at once.
  std::function<void(DragMode3d)> apply_drag_mode;
  std::function<void(LightingScene3d)> apply_lighting_scene;
  std::function<void()> open_default_material_editor;  // "Configure…"
};

// The body: heading, page list, divider, the selected page in its scroll area of `page_height`,
// the save error, "Changes are saved automatically." and Close.
windows::WindowReport preferences_dialog_body(PreferencesContext& context, float page_height);

// The body for the window host over the application state.
windows::WindowReport preferences_window(UpdateContext& update, windows::WindowsHost& host, float page_height);

}  // namespace korvaine::app::ui
