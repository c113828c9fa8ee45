#include "apps/korvaine/src/document/dispatch/model_dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "apps/korvaine/src/document/background_hint.h"
#include "apps/korvaine/src/document/dae/dae_import.h"
#include "apps/korvaine/src/document/drawing_bounds.h"
#include "apps/korvaine/src/document/fbx/fbx_import.h"
#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "apps/korvaine/src/document/obj/obj_import.h"
#include "apps/korvaine/src/document/step/step_import.h"
#include "apps/korvaine/src/document/stl/stl_import.h"
#include "apps/korvaine/src/document/svg/svg_import.h"
#include "apps/korvaine/src/document/threemf/threemf_import.h"
#include "apps/korvaine/src/document/usd/usd_import.h"
#include "libs/base/text.h"

namespace korvaine::document {

namespace {

struct FormatRow {
  std::string_view extension;
  ModelFormat format;
};

// Three-letter extensions first, then four-letter ones, in the order they are compared.
constexpr std::array<FormatRow, 19> format_rows{{
    {"3mf", ModelFormat::ThreeMf}, {"dae", ModelFormat::Collada},   {"dwg", ModelFormat::Dwg},
    {"dxf", ModelFormat::Dxf},     {"fbx", ModelFormat::Fbx},       {"glb", ModelFormat::Gltf},
    {"obj", ModelFormat::Obj},     {"stp", ModelFormat::StepIges},  {"igs", ModelFormat::StepIges},
    {"stl", ModelFormat::Stl},     {"svg", ModelFormat::Svg},       {"usd", ModelFormat::Usd},
    {"gltf", ModelFormat::Gltf},   {"step", ModelFormat::StepIges}, {"iges", ModelFormat::StepIges},
    {"svgz", ModelFormat::Svgz},   {"usda", ModelFormat::Usd},      {"usdc", ModelFormat::Usd},
    {"usdz", ModelFormat::Usd},
}};

constexpr std::string_view binary_dxf_prefix = "AutoCAD Binary DXF";

using Bytes = std::vector<std::uint8_t>;

// Whether rewriting carriage returns as line feeds can help a rejected DXF: never for a binary
// DXF or an empty file; otherwise when it has carriage returns and no line feed at all.
bool needs_line_ending_repair(const Bytes& bytes) {
  if (bytes.size() >= binary_dxf_prefix.size() &&
      std::equal(binary_dxf_prefix.begin(), binary_dxf_prefix.end(), bytes.begin())) {
    return false;
  }
  const bool has_lf = std::find(bytes.begin(), bytes.end(), 0x0A) != bytes.end();
  const bool has_cr = std::find(bytes.begin(), bytes.end(), 0x0D) != bytes.end();
  return !has_lf && has_cr;
}

ImportedContent dxf_route(const std::filesystem::path& path, bool drawing_only,
                          const ModelImporters& importers) {
  const DrawingReaders& readers = *importers.drawing_readers;
  auto drawing = readers.read_dxf_file(path, default_dxf_code_page);
  if (drawing.ok()) {
    return readers.convert_dxf_drawing(path, **drawing, std::nullopt, nullptr, drawing_only);
  }
  std::string first_error = drawing.error();

  // The repair needs the whole file in memory: refuse it past the file limit instead of reading
  // an unbounded amount.
  auto size = base::regular_file_size(path);
  if (!size.ok()) return ImportedContent::failure(size.error());
  if (*size > importers.dxf_file_limit_bytes) {
    return ImportedContent::failure("DXF file of " + std::to_string(*size) +
                                    " bytes exceeds the safety limit of " +
                                    std::to_string(importers.dxf_file_limit_bytes));
  }
  auto bytes = base::read_file(path, importers.dxf_file_limit_bytes);
  if (!bytes.ok()) return ImportedContent::failure(bytes.error());
  if (!needs_line_ending_repair(*bytes)) return ImportedContent::failure(std::move(first_error));

  Bytes repaired = std::move(*bytes);
  std::replace(repaired.begin(), repaired.end(), std::uint8_t{0x0D}, std::uint8_t{0x0A});
  auto reread = readers.read_dxf_bytes(repaired, default_dxf_code_page);
  if (!reread.ok()) return ImportedContent::failure(reread.error());
  return readers.convert_dxf_drawing(path, **reread, std::span<const std::uint8_t>(repaired),
                                     nullptr, drawing_only);
}

ImportedContent dwg_route(const std::filesystem::path& path, bool drawing_only,
                          const ModelImporters& importers) {
  const DrawingReaders& readers = *importers.drawing_readers;
  auto document = readers.read_dwg_file(path);
  if (!document.ok()) return ImportedContent::failure("could not read DWG: " + document.error());
  DwgDocumentData& dwg = **document;
  readers.restore_dwg_roundtrip_data(dwg);
  const bool grips = readers.has_alignment_grip_objects(dwg);

  auto binary = readers.write_dxf(dwg, DxfEncoding::Binary, newest_dxf_version);
  if (!binary.ok()) {
    return ImportedContent::failure("could not decode DWG geometry: " + binary.error());
  }
  Bytes dxf = std::move(*binary);
  if (grips) readers.repair_alignment_grip_codes(dxf);
  bool ascii = false;
  if (!readers.is_binary_dxf(dxf)) {
    auto text = readers.write_dxf(dwg, DxfEncoding::Ascii, newest_dxf_version);
    if (!text.ok()) return ImportedContent::failure("could not decode DWG text: " + text.error());
    dxf = std::move(*text);
    if (grips) readers.repair_alignment_grip_codes(dxf);
    ascii = true;
  }

  auto drawing = readers.read_dxf_bytes(dxf, default_dxf_code_page);
  if (!drawing.ok()) {
    return ImportedContent::failure("could not load decoded DWG geometry: " + drawing.error());
  }
  readers.convert_mtext_rotations_to_radians(**drawing);

  std::optional<Bytes> mesh_text;
  std::optional<std::span<const std::uint8_t>> dxf_text;
  if (ascii) {
    dxf_text = std::span<const std::uint8_t>(dxf);
  } else if (readers.dxf_has_mesh_entities(**drawing)) {
    auto text = readers.write_dxf(dwg, DxfEncoding::Ascii, newest_dxf_version);
    if (!text.ok()) {
      return ImportedContent::failure("could not decode DWG mesh geometry: " + text.error());
    }
    mesh_text = std::move(*text);
    dxf_text = std::span<const std::uint8_t>(*mesh_text);
  }
  return readers.convert_dxf_drawing(path, **drawing, dxf_text, &dwg, drawing_only);
}

ImportedContent run_importer(ModelFormat format, const std::filesystem::path& path,
                             const SharedProgress& progress, bool drawing_only,
                             const ModelImporters& importers) {
  switch (format) {
    case ModelFormat::ThreeMf:
      return importers.load_3mf(path);
    case ModelFormat::Collada:
      return importers.load_dae(path);
    case ModelFormat::Dwg:
      return dwg_route(path, drawing_only, importers);
    case ModelFormat::Dxf:
      return dxf_route(path, drawing_only, importers);
    case ModelFormat::Fbx:
      return importers.load_fbx(path);
    case ModelFormat::Gltf:
      return importers.load_gltf(path);
    case ModelFormat::Obj:
      return importers.load_obj(path, progress);
    case ModelFormat::StepIges:
      return importers.load_step_or_iges(path, progress);
    case ModelFormat::Stl:
      return importers.load_stl(path);
    case ModelFormat::Svg:
      return importers.load_svg(path);
    case ModelFormat::Svgz:
      return importers.load_svgz(path);
    case ModelFormat::Usd:
      return importers.load_usd(path);
  }
  return ImportedContent::failure(std::string(unsupported_extension_message));
}

LoadedModel with_file_name_prefix(LoadedModel model) {
  if (model.failed()) model.error = prefix_error_with_file_name(model.path, model.error);
  return model;
}

}  // namespace

std::optional<ModelFormat> model_format_for_path(const std::filesystem::path& path) {
  const auto extension = path_extension_text(path);
  if (!extension) return std::nullopt;
  const std::string lower = base::ascii_lowercase(*extension);
  for (const FormatRow& row : format_rows) {
    if (row.extension == lower) return row.format;
  }
  return std::nullopt;
}

const ModelImporters& production_model_importers() {
  static const ModelImporters importers{
      .load_3mf = load_3mf_file,
      .load_dae = load_dae_file,
      .load_fbx = load_fbx_file,
      .load_gltf = load_gltf_file,
      .load_obj = load_obj_file,
      .load_step_or_iges = load_step_or_iges,
      .load_stl = load_stl,
      .load_svg = load_svg_file,
      .load_svgz = load_svgz_file,
      .load_usd = load_usd_file,
      .drawing_readers = &production_drawing_readers(),
  };
  return importers;
}

ViewExtentChoice choose_view_extents(const Extents2d& e, const std::optional<Extents2d>& declared,
                                     bool declared_trusted) {
  if (!declared) return {e, false};
  const Extents2d& d = *declared;
  if (!declared_trusted && (e.width() > 1.5 * d.width() || e.height() > 1.5 * d.height())) {
    return {e, false};
  }
  const bool contains =
      d.min_x <= e.min_x && d.min_y <= e.min_y && e.max_x <= d.max_x && e.max_y <= d.max_y;
  if (e.width() > 0 && e.height() > 0 && d.width() >= 4 * e.width() &&
      d.height() >= 4 * e.height() && contains) {
    const double m = 0.05 * std::fmax(e.width(), e.height());
    return {{std::fmax(e.min_x - m, d.min_x), std::fmax(e.min_y - m, d.min_y),
             std::fmin(e.max_x + m, d.max_x), std::fmin(e.max_y + m, d.max_y)},
            true};
  }
  return {d, true};
}

LoadedModel load_model_file(const std::filesystem::path& path, const SharedProgress& progress,
                            bool drawing_only, const ModelImporters& importers) {
  const auto format = model_format_for_path(path);
  if (!format) return LoadedModel::failure(path, std::string(unsupported_extension_message));

  ImportedContent content = run_importer(*format, path, progress, drawing_only, importers);
  if (content.failed()) return LoadedModel::failure(path, std::move(content.error));
  if (content.items.empty() && !content.scene) {
    return LoadedModel::failure(path, "contains no supported drawable geometry");
  }

  Extents2d geometry;
  if (content.scene) {
    const Bounds3d& b = content.scene->bounds;
    geometry = {b.min[0], b.min[1], b.max[0], b.max[1]};
  } else {
    const auto bounds = compute_drawing_bounds(content.items);
    if (!bounds) return LoadedModel::failure(path, "the drawing has invalid bounds");
    geometry = *bounds;
  }
  std::optional<Extents2d> declared;
  if (content.outcome == ImportOutcome::LoadedWithExtents) declared = content.declared_extents;
  const ViewExtentChoice choice =
      choose_view_extents(geometry, declared, content.declared_extents_trusted);

  LoadedModel model;
  model.path = path;
  model.view_extents = choice.view_extents;
  if (choice.declared_kept) {
    model.outcome = ImportOutcome::LoadedWithExtents;
    model.declared_extents = *declared;
    model.declared_extents_trusted = true;
  }
  for (const DrawingItem& item : content.items) model.layer_names.push_back(item.name);
  std::sort(model.layer_names.begin(), model.layer_names.end());
  model.layer_names.erase(std::unique(model.layer_names.begin(), model.layer_names.end()),
                          model.layer_names.end());
  model.adapted_background = (*format == ModelFormat::Svg || *format == ModelFormat::Svgz)
                                 ? white_background
                                 : dark_canvas_background;
  model.items = std::move(content.items);
  model.scene = std::move(content.scene);
  model.animation = std::move(content.animation);
  model.units_label = std::move(content.units_label);
  model.unit_scale = content.unit_scale;
  if (page_background_hint(model)) adapt_item_colors(model, model.adapted_background);
  return model;
}

std::string prefix_error_with_file_name(const std::filesystem::path& path, std::string_view error) {
  const std::filesystem::path name = path.filename();
  std::string text = base::utf8_lossy(name.empty() ? path.native() : name.native());
  text += ": ";
  text += error;
  return text;
}

LoadedModel load_model_with_progress(const std::filesystem::path& path,
                                     const SharedProgress& progress,
                                     const ModelImporters& importers) {
  return with_file_name_prefix(load_model_file(path, progress, false, importers));
}

LoadedModel load_drawing_file(const std::filesystem::path& path, const ModelImporters& importers) {
  return with_file_name_prefix(load_model_file(path, nullptr, true, importers));
}

}  // namespace korvaine::document
