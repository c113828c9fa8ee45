// The production format table: one row per model format this build imports, each bound to its
// importer, with the CAD mesh cache limit bound to the preferences. The application, the
// developer tools and the benchmarks build the table here and hand it to the dispatch
// (document/dispatch/model_dispatch.h); adding a format is one row in model_importers.cpp.
//
// The rows own copies of the settings; a table may be read by several loader threads at once.
#pragma once

#include <filesystem>
#include <vector>

#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"

namespace korvaine::app::loader {

struct ModelImporterSettings {
  // The CAD mesh cache limit the stores evict down to, asked for on the cache writer's thread
  // after each store; empty: `step_cache_limit_gib` read from the preferences file then.
  document::StepCacheLimitSource step_cache_limit_gib;
  // STEP and IGES loads bypass the CAD cache and print their read and tessellation time to
  // standard error (main sets it from KORVAINE_STEP_PROFILE).
  bool step_profile = false;
};

std::vector<document::ModelFormatRow> model_importers(const ModelImporterSettings& settings = {});

// The production rows with the default settings, built once: what the application asks of a
// format (the Open filter, the folder listing, the refusal texts, the loading stages). Loads go
// through the table the caller built with its settings.
const std::vector<document::ModelFormatRow>& model_formats();

// The production row of the path's extension (format_row_for_path over model_formats); null
// also for a name without an extension (".dxf" is a file name here, as in std::filesystem).
const document::ModelFormatRow* model_format_of(const std::filesystem::path& path);

}  // namespace korvaine::app::loader
