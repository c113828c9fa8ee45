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
  if (!step.cache_limit_gib) step.cache_limit_gib = [] { return load_preferences().step_cache_limit_gib; };
  step.profile = settings.step_profile;
  auto step_or_iges = [step](const ImportRequest& r) {
    return document::import_step_or_iges(r.path, r.progress, step);
  };

  // In the order of the unsupported-extension text.
  std::vector<document::ModelFormatRow> rows;
  rows.push_back({"3MF", {"3mf"}, [](const ImportRequest& r) { return document::load_3mf_file(r.path); }});
  rows.push_back({"COLLADA/DAE", {"dae"}, [](const ImportRequest& r) { return document::load_dae_file(r.path); }});
  rows.push_back({"DWG", {"dwg"}, [](const ImportRequest& r) {
                    return document::load_dwg_file(r.path, {.drawing_only = r.drawing_only});
                  }});
  rows.push_back({"DXF", {"dxf"}, [](const ImportRequest& r) {
                    return document::load_dxf_file(r.path, {.drawing_only = r.drawing_only});
                  }});
  rows.push_back({"FBX", {"fbx"}, [](const ImportRequest& r) { return document::load_fbx_file(r.path); }});
  rows.push_back({"glTF/GLB", {"gltf", "glb"},
                  [](const ImportRequest& r) { return document::load_gltf_file(r.path); }});
  rows.push_back({"IGES/IGS", {"igs", "iges"}, step_or_iges, true});
  rows.push_back({"OBJ", {"obj"}, [](const ImportRequest& r) { return document::load_obj_file(r.path, r.progress); },
                  true});
  rows.push_back({"STEP/STP", {"stp", "step"}, step_or_iges, true});
  rows.push_back({"STL", {"stl"}, [](const ImportRequest& r) { return document::load_stl(r.path); }});
  rows.push_back({"SVG/SVGZ", {"svg", "svgz"},
                  [](const ImportRequest& r) {
                    return r.extension == "svgz" ? document::load_svgz_file(r.path) : document::load_svg_file(r.path);
                  },
                  false, document::white_background});
  rows.push_back({"USD/USDZ", {"usd", "usda", "usdc", "usdz"},
                  [](const ImportRequest& r) { return document::load_usd_file(r.path); }});
  return rows;
}

}  // namespace korvaine::app::loader
