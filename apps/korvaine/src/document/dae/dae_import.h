// The COLLADA importer entry: a scene, with an animation source of kind Collada when animated.
// Safe to call from any worker thread; never throws and never panics on bad input: every
// failure is an ImportedContent with outcome Failed and an error text (the dispatch adds the
// file name in front).
#pragma once

#include <filesystem>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/load_progress.h"

namespace korvaine::document {

ImportedContent load_dae_file(const std::filesystem::path& path);

}  // namespace korvaine::document
