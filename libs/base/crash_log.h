// The crash log: crash.log in the user logs folder, holding entries of the form
// "\n=== <seconds>.<nanoseconds> ===\n<message>\n", each written with one write call. The first
// entry of a process copies the existing crash.log over crash.previous.log and starts crash.log
// afresh; later entries are appended. A process that writes no entry leaves both files
// untouched. Nothing here reports a failure: a missing logs folder or a file that cannot be
// written ends the attempt quietly. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvaine::base {

// The user logs folder (created on demand by write_crash_log); none when no home folder is
// known at all. There is no fallback to a shared temporary folder.
std::optional<std::filesystem::path> log_dir();

// log_dir() joined with "crash.log".
std::optional<std::filesystem::path> crash_log_path();

// Appends one entry to crash.log (rotating on the first entry of the process).
void write_crash_log(std::string_view message);

}  // namespace korvaine::base
