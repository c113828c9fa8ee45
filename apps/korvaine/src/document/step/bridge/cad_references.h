// The external references of multi-file STEP assemblies, found in the files' text before the
// kernel reads them, so that a reference cycle ends in an error text instead of a read without
// end. Pure file reading; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::document::step {

// The file names a STEP file's text references (DOCUMENT_FILE and external identification
// assignments), each once, in the order met.
std::vector<std::string> step_file_references(const std::string& text);

// Walks the files `path` references, each relative to the folder of the file that names it, to
// any depth and each file once; fails with "STEP assembly references form a cycle through
// <name>" when a file references one that is still being walked. Files that are missing are
// left to the reader, which names them.
base::Result<void> check_step_reference_graph(const std::filesystem::path& path);

}  // namespace korvaine::document::step
