#include "apps/korvaine/src/document/dispatch/model_dispatch.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apps/korvaine/src/document/background_hint.h"
#include "apps/korvaine/src/document/drawing_bounds.h"
#include "libs/base/text.h"

namespace korvaine::document {

namespace {

LoadedModel with_file_name_prefix(LoadedModel model) {
  if (model.failed()) model.error = prefix_error_with_file_name(model.path, model.error);
  return model;
}

// Whether any geometry of the items holds a point at all, finite or not: a spline with no control
// points (one stored only as fit points) or an empty polyline draws nothing.
bool holds_any_point(std::span<const DrawingItem> items) {
  for (const DrawingItem& item : items) {
    for (const NativeGeometry& geometry : item.geometry) {
      if (!flatten_native_geometry(geometry).empty()) return true;
    }
  }
  return false;
}

}  // namespace

std::string format_name_list(ModelFormatTable rows, std::string_view conjunction) {
  std::string list;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      list += ", ";
      if (i + 1 == rows.size()) list.append(conjunction).append(" ");
    }
    list += rows[i].name;
  }
  return list;
}

std::string unsupported_extension_message(ModelFormatTable rows) {
  return "only " + format_name_list(rows, "and") + " files are supported";
}

const ModelFormatRow* format_row_for_path(ModelFormatTable rows, const std::filesystem::path& path) {
  const auto extension = path_extension_text(path);
  if (!extension) return nullptr;
  const std::string lower = base::ascii_lowercase(*extension);
  for (const ModelFormatRow& row : rows) {
    for (std::string_view candidate : row.extensions) {
      if (candidate == lower) return &row;
    }
  }
  return nullptr;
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
                            bool drawing_only, ModelFormatTable rows) {
  const ModelFormatRow* row = format_row_for_path(rows, path);
  if (!row) return LoadedModel::failure(path, unsupported_extension_message(rows));

  const std::string extension = base::ascii_lowercase(*path_extension_text(path));
  ImportedContent content;
  try {
    content = row->importer({.path = path,
                             .extension = extension,
                             .progress = row->stages != LoadStages::none ? progress : nullptr,
                             .drawing_only = drawing_only});
  } catch (const std::bad_alloc&) {
    // A file that asks for more memory than the machine gives ends its own load, not the
    // worker that runs it.
    content = ImportedContent::failure(std::string(row->name) + " import ran out of memory");
  } catch (const std::exception& error) {
    // Whatever else an importer throws ends the import with its text, named by the format's
    // first name ("COLLADA" of "COLLADA/DAE").
    const std::string_view format = row->name.substr(0, row->name.find('/'));
    content = ImportedContent::failure(std::string(format) + " import failed: " + error.what());
  }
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
    if (!bounds) {
      return LoadedModel::failure(path, holds_any_point(content.items) ? "the drawing has invalid bounds"
                                                                         : "contains no supported drawable geometry");
    }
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
  // The distinct names are gathered first, so that the list the document keeps has room for
  // them alone, not for one name per item.
  std::unordered_set<std::string_view> names;
  for (const DrawingItem& item : content.items) names.insert(item.name);
  model.layer_names.assign(names.begin(), names.end());
  std::sort(model.layer_names.begin(), model.layer_names.end());
  model.adapted_background = row->background;
  model.items = std::move(content.items);
  model.scene = std::move(content.scene);
  model.animation = std::move(content.animation);
  model.units_label = std::move(content.units_label);
  model.unit_scale = content.unit_scale;
  model.diagnostics = std::move(content.diagnostics);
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
                                     const SharedProgress& progress, ModelFormatTable rows) {
  return with_file_name_prefix(load_model_file(path, progress, false, rows));
}

LoadedModel load_drawing_file(const std::filesystem::path& path, ModelFormatTable rows) {
  return with_file_name_prefix(load_model_file(path, nullptr, true, rows));
}

}  // namespace korvaine::document
