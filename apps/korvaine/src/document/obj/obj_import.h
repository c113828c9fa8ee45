// The OBJ/MTL importer entry: a scene; raises the progress (may be null) while it reads and loads
// material textures. Safe to call from any worker thread; never throws and never panics on bad
// input: every failure is an ImportedContent with outcome Failed and an error text (the dispatch
// adds the file name in front).
#pragma once

#include <filesystem>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/load_progress.h"

namespace korvaine::document {

ImportedContent load_obj_file(const std::filesystem::path& path, const SharedProgress& progress);

}  // namespace korvaine::document
