/*
 * Builds the table that connects file extensions to importers, and looks paths up in it. Each row
 * wraps one import function in a lambda that passes on only the request fields this function
 * takes, along with flags telling the loader whether the format is a drawing and how its progress
 * is shown. model_formats keeps one table with default settings for the whole process, and
 * model_format_of searches that one.
 */
#include "apps/korvaine/src/app/loader/model_importers.h"

#include <utility>

#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "apps/korvaine/src/document/dae/dae_import.h"
#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_import.h"
#include "apps/korvaine/src/document/fbx/fbx_import.h"
#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "apps/korvaine/src/document/obj/obj_import.h"
#include "apps/korvaine/src/document/step/step_import.h"
#include "apps/korvaine/src/document/stl/stl_import.h"
#include "apps/korvaine/src/document/svg/svg_import.h"
#include "apps/korvaine/src/document/threemf/threemf_import.h"
#include "apps/korvaine/src/document/usd/usd_import.h"

namespace korvaine::app::loader {

using document::ImportedContent;
using document::ImportRequest;

std::vector<document::ModelFormatRow> model_importers(const ModelImporterSettings& settings) {
  document::StepImportOptions step;
  step.cache_limit_gib = settings.step_cache_limit_gib;
  // The default is a function, so the preferences are read when the importer asks for the limit,
  // not when the table is built. A changed setting can thus take effect without a new table.
  if (!step.cache_limit_gib) step.cache_limit_gib = [] { return load_preferences().step_cache_limit_gib; };
  step.profile = settings.step_profile;
  // Captures the options by copy, because the rows outlive this call. The IGES and STEP rows share
  // this importer and differ only in name and extensions.
  auto step_or_iges = [step](const ImportRequest& r) {
    return document::import_step_or_iges(r.path, r.progress, step);
  };

  // In the order of the Open dialog's filter and the refusal texts.
  using document::LoadStages;
  std::vector<document::ModelFormatRow> rows;
  rows.push_back({.name = "3MF",
                  .extensions = {"3mf"},
                  .importer = [](const ImportRequest& r) { return document::load_3mf_file(r.path); }});
  rows.push_back({.name = "COLLADA/DAE",
                  .extensions = {"dae"},
                  .importer = [](const ImportRequest& r) { return document::load_dae_file(r.path); }});
  rows.push_back({.name = "DWG",
                  .extensions = {"dwg"},
                  .importer = [](const ImportRequest& r) {
                    // drawing_only comes from the request, so one row serves both the full
                    // dispatch and the 2D-only one.
                    return document::load_dwg_file(r.path, {.drawing_only = r.drawing_only});
                  },
                  .drawing = true});
  rows.push_back({.name = "DXF",
                  .extensions = {"dxf"},
                  .importer = [](const ImportRequest& r) {
                    return document::load_dxf_file(r.path, {.drawing_only = r.drawing_only});
                  },
                  .drawing = true});
  rows.push_back({.name = "FBX",
                  .extensions = {"fbx"},
                  .importer = [](const ImportRequest& r) { return document::load_fbx_file(r.path); }});
  rows.push_back({.name = "glTF/GLB",
                  .extensions = {"gltf", "glb"},
                  .importer = [](const ImportRequest& r) { return document::load_gltf_file(r.path); }});
  rows.push_back(
      {.name = "IGES/IGS", .extensions = {"iges", "igs"}, .importer = step_or_iges, .stages = LoadStages::per_phase});
  // whole_load makes load_and_prepare_document carry the same progress on through the atlas build,
  // from 3500 upwards.
  rows.push_back({.name = "OBJ",
                  .extensions = {"obj"},
                  .importer = [](const ImportRequest& r) { return document::load_obj_file(r.path, r.progress); },
                  .stages = LoadStages::whole_load});
  rows.push_back(
      {.name = "STEP/STP", .extensions = {"step", "stp"}, .importer = step_or_iges, .stages = LoadStages::per_phase});
  rows.push_back({.name = "STL",
                  .extensions = {"stl"},
                  .importer = [](const ImportRequest& r) { return document::load_stl(r.path); }});
  rows.push_back({.name = "SVG/SVGZ",
                  .extensions = {"svg", "svgz"},
                  .importer = [](const ImportRequest& r) {
                    // The row covers two extensions, so the request's extension picks the reader:
                    // svgz goes to the compressed one, anything else to the plain one.
                    return r.extension == "svgz" ? document::load_svgz_file(r.path) : document::load_svg_file(r.path);
                  },
                  .background = document::white_background,
                  .drawing = true});
  rows.push_back({.name = "USD/USDZ",
                  .extensions = {"usd", "usda", "usdc", "usdz"},
                  .importer = [](const ImportRequest& r) { return document::load_usd_file(r.path); }});
  return rows;
}

const std::vector<document::ModelFormatRow>& model_formats() {
  // Built on first use and never changed afterwards, so row pointers handed out by model_format_of
  // stay valid until the program ends.
  static const std::vector<document::ModelFormatRow> rows = model_importers();
  return rows;
}

const document::ModelFormatRow* model_format_of(const std::filesystem::path& path) {
  // extension() includes the dot: "part.obj" gives ".obj" and passes, "part." gives "." with size
  // 1, and both "part" and a file named just ".obj" give an empty one.
  if (path.extension().native().size() < 2) return nullptr;  // none, or a bare trailing dot
  return document::format_row_for_path(model_formats(), path);
}

}  // namespace korvaine::app::loader
