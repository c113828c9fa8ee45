// Where preferences.json lives, how it is found, repaired, migrated and saved.
//
// The file is <settings folder>/preferences.json, the settings folder being the user settings
// folder ($XDG_CONFIG_HOME/Korvaine, by default ~/.config/Korvaine). An earlier 2D-only
// edition kept the same file under the name "Korvaine2D"; such a file is taken over once and
// then removed. Only the primary file is ever written.
//
// Threads: load_preferences runs at start-up and again on the CAD mesh cache writer's thread,
// while saves run on the GUI thread. One process-wide lock covers every load and save, and a
// save replaces the file atomically (temporary file beside it, renamed over it), so a reader
// never meets a partly written file and a crash mid-save leaves the old file whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "libs/base/result.h"

namespace korvaine::app {

inline constexpr std::string_view application_name = "Korvaine";
inline constexpr std::string_view earlier_application_name = "Korvaine2D";
inline constexpr std::size_t recent_files_limit = 10;

// <configuration home>/<name>/preferences.json; none when no home folder is known.
std::optional<std::filesystem::path> preferences_path(std::string_view name);

// <home>/.config/<name with every white-space character replaced by "-">/preferences.json,
// the home folder coming from HOME or else the password database; none when neither names
// one. The same path as preferences_path when XDG_CONFIG_HOME is unset.
std::optional<std::filesystem::path> legacy_preferences_path(std::string_view name);

// The candidates in the order they are tried: the primary and legacy paths of "Korvaine",
// then of "Korvaine2D"; unknown and repeated paths left out.
std::vector<std::filesystem::path> preferences_candidates();

// Finds the first candidate that reads and parses, repairs it (default material clamped,
// recent files cut to 10, a quality profile of 0 updated to 1 with manual quality off) and
// returns it; a record found elsewhere than in the primary file is written to the primary
// file and, once written, its old file is deleted. A primary file that does not parse is
// first copied to preferences.json.bad, since the next save replaces it. Never fails: with no
// usable candidate the result is a fresh record and nothing is written.
Preferences load_preferences();

// Writes the record's text to `path`, creating the folder when missing. Errors:
// "the settings path has no parent directory", "could not create the settings directory: …",
// "could not serialize preferences: path contains invalid UTF-8 characters" (the file is
// untouched) and "could not save preferences: …".
base::Result<void> save_preferences(const Preferences& preferences,
                                    const std::filesystem::path& path);

// save_preferences to the primary file; "could not locate the settings directory" when no
// home folder is known.
base::Result<void> persist_preferences(const Preferences& preferences);

// Saves onto the file as it is now only what this window changed: the keys whose values in
// `preferences` differ from `baseline` (the record the window last read or wrote) replace the
// file's, every other key keeps the file's value, so the saved change of another instance
// survives. A file that is missing or does not parse takes the whole record. The read, merge
// and atomic replacement run under an advisory lock on "<path>.lock", so two processes saving
// at once do not lose either change. Errors as save_preferences.
base::Result<void> merge_preferences_into(const Preferences& preferences, const Preferences& baseline,
                                          const std::filesystem::path& path);

// A saver for the application state: merge_preferences_into the primary file with the record
// last saved (first `loaded`) as its baseline.
std::function<base::Result<void>(const Preferences&)> merging_preferences_saver(Preferences loaded);

// Puts `path` at the front of the recent files (removing its other entries) and keeps the
// first 10. Returns false, changing nothing, when the path is already first or cannot be
// stored (not UTF-8).
bool add_recent_file(std::vector<std::filesystem::path>& recent_files, std::filesystem::path path);

}  // namespace korvaine::app
