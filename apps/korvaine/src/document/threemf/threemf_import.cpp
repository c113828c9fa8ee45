/*
 * Loads a 3MF package from disk into a scene in millimetres. The archive is opened under size and
 * entry limits, the root model part is located, and then each part reachable from it is read and
 * parsed before any geometry is built. The scene step walks only the root's build items and looks
 * parts up by name in the maps filled earlier. Its context refers to those maps and to the
 * package, so both must outlive it. The first error ends the import, and its text becomes the
 * failure result.
 */
#include "apps/korvaine/src/document/threemf/threemf_import.h"

#include <cstring>
#include <memory>

#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/document/scene_bounds.h"
#include "apps/korvaine/src/document/threemf/threemf_internal.h"
#include "formats/threemf/package_reader.h"
#include "libs/base/files.h"

namespace korvaine::document {

namespace threemf_import {

namespace {

// Returns a view into the caller's text, so it is valid only as long as that text is.
// "//3D/a.model" becomes "3D/a.model", and a name made only of slashes becomes empty.
std::string_view strip_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

}  // namespace

bool has_3mf_part(const Package3mf& package, std::string_view name) {
  return package.archive.find(strip_slashes(name)).has_value();
}

base::Result<std::vector<std::uint8_t>> read_3mf_part(const Package3mf& package,
                                                      std::string_view name) {
  const std::string_view stripped = strip_slashes(name);
  const auto index = package.archive.find(stripped);
  if (!index)
    return base::make_error(std::string(threemf::io_error) + "the package has no part " +
                            std::string(stripped));
  // The size declared in the archive is checked first, so an oversized part is refused before
  // anything is inflated.
  if (package.archive.entries()[*index].size > max_part_bytes) {
    return base::make_error(std::string(threemf::validation_failed) + "3MF part " +
                            std::string(name) + " exceeds the 256 MiB safety limit");
  }
  // The limit is applied again to the bytes actually produced, because the declared size need not
  // match them.
  auto read = package.archive.read_at_most(*index, max_part_bytes);
  if (!read.ok()) return base::make_error(std::string(threemf::io_error) + read.error());
  if (read->over_limit) {
    return base::make_error(std::string(threemf::validation_failed) +
                            "3MF decompressed part exceeds the safety limit");
  }
  return std::move(read->bytes);
}

base::Result<std::string> normalize_3mf_part_path(std::string_view path) {
  const std::string_view stripped = strip_slashes(path);
  auto invalid = [&] {
    return base::make_error("invalid 3MF model part path " + std::string(stripped));
  };
  if (stripped.empty() || stripped.find('\\') != std::string_view::npos) return invalid();
  std::size_t start = 0;
  // The bound is inclusive so that the empty component after a trailing slash is visited as well.
  // min() turns "not found" into the end of the text, after which start becomes size + 1 and the
  // loop ends. In "3D/../x" the components "3D" and ".." are tested and the second is refused.
  while (start <= stripped.size()) {
    const std::size_t slash = std::min(stripped.find('/', start), stripped.size());
    const std::string_view component = stripped.substr(start, slash - start);
    if (component == "." || component == "..") return invalid();
    start = slash + 1;
  }
  return std::string(stripped);
}

namespace {

// The package's archive, within the package size and entry limits.
base::Result<Package3mf> open_package(const std::filesystem::path& path) {
  // Filled in by open() when it fails; the step recorded there selects the message below.
  base::RegularFile::Failure failure;
  auto opened = base::RegularFile::open(path, max_package_bytes, failure);
  if (!opened.ok()) {
    switch (failure.step) {
      case base::RegularFile::Failure::Step::open:
        return base::make_error(failure.text("could not open 3MF file"));
      case base::RegularFile::Failure::Step::status:
        return base::make_error(failure.text());
      case base::RegularFile::Failure::Step::too_large:
        return base::make_error("3MF package exceeds the 1 GiB safety limit");
      case base::RegularFile::Failure::Step::not_regular:
        return std::move(opened).take_error();
    }
  }
  auto file = std::make_shared<const base::RegularFile>(std::move(opened).value());
  // The same text is handed to the archive reader and compared with its error afterwards. That
  // lets the entry limit be reported as it stands, while other archive errors get the "invalid 3MF
  // package" prefix.
  const std::string too_many = "3MF package contains too many entries";
  auto archive = zip::ZipArchive::open_regular_file(file, {.max_archive_bytes = max_package_bytes,
                                                           .max_entries = max_package_entries,
                                                           .too_many_entries_text = too_many});
  if (!archive.ok()) {
    if (archive.error() == too_many) return std::move(archive).take_error();
    return base::make_error("invalid 3MF package: " + archive.error());
  }
  return Package3mf{std::move(archive).value()};
}

// The model parts the root reaches, by part name, with the texture samplers and beam styles of
// the parts that have them.
struct ModelParts {
  // All three maps are keyed by part name. A part without textures has no entry in samplers, and
  // one without beam lattices has none in beam_styles.
  std::map<std::string, Model> parts;
  std::map<std::string, TextureSamplers> samplers;
  std::map<std::string, BeamStyles> beam_styles;
};

// Appends the parts that the model's build items and components name to `work`.
base::Result<void> queue_referenced_parts(const Model& model, std::vector<std::string>& work) {
  for (const threemf::BuildItem& item : model.build) {
    if (!item.path) continue;
    auto normalized = normalize_3mf_part_path(*item.path);
    if (!normalized.ok()) return std::move(normalized).take_error();
    work.push_back(std::move(normalized).value());
  }
  for (const auto& [id, object] : model.objects) {
    if (object.kind != threemf::ObjectKind::components) continue;
    for (const threemf::Component& component : object.components) {
      if (!component.path) continue;
      auto normalized = normalize_3mf_part_path(*component.path);
      if (!normalized.ok()) return std::move(normalized).take_error();
      work.push_back(std::move(normalized).value());
    }
  }
  return {};
}

// Reads the root part and every part it reaches, each once, within the model part limits.
base::Result<ModelParts> read_model_parts(const Package3mf& package, const std::string& root) {
  ModelParts read;
  // Used as a stack: the part queued last is read first. The reading order does not affect the
  // result, because parts are stored by name.
  std::vector<std::string> work{root};
  std::uint64_t tally = 0;
  while (!work.empty()) {
    std::string part = std::move(work.back());
    work.pop_back();
    // This also ends reference cycles: if A names B and B names A, A is already stored when its
    // name comes up again.
    if (read.parts.contains(part)) continue;
    auto bytes = read_3mf_part(package, part);
    if (!bytes.ok()) return std::move(bytes).take_error();
    tally += bytes->size();
    // The tally counts decompressed bytes over all parts, so two parts of 256 MiB just fit the 512
    // MiB limit. The part count is taken before this part is added: with 1023 stored it becomes
    // the 1024th, with 1024 stored it is refused.
    if (tally > max_model_part_bytes || read.parts.size() > max_model_parts - 1) {
      return base::make_error("3MF model parts exceed the safety limit");
    }
    // A view of the bytes read above, used by each of the passes below; the buffer must stay alive
    // and unchanged until they finish.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto model = parse_3mf_model(text, part != root);
    if (!model.ok())
      return base::make_error("invalid 3MF model part " + part + ": " + model.error());
    // Samplers come from a separate pass over the same text, made only when the parsed model
    // declares textures. Beam styles below follow the same pattern.
    if (!model->textures.empty()) {
      auto textures = read_3mf_textures(text);
      if (!textures.ok()) return std::move(textures).take_error();
      read.samplers[part] = std::move(textures).value();
    }
    bool has_lattice = false;
    for (const auto& [id, object] : model->objects) {
      has_lattice =
          has_lattice || (object.kind == threemf::ObjectKind::mesh && object.mesh.beam_lattice);
    }
    if (has_lattice) {
      auto styles = read_3mf_beam_lattice(text);
      if (!styles.ok()) return std::move(styles).take_error();
      read.beam_styles[part] = std::move(styles).value();
    }
    // Must run before the model is moved into the map below. Moving the part name comes last for
    // the same reason, as the sampler and style maps use it as a key.
    if (auto queued = queue_referenced_parts(*model, work); !queued.ok())
      return std::move(queued).take_error();
    read.parts.emplace(std::move(part), std::move(model).value());
  }
  return read;
}

// The scene of the root part's build items, each placed in millimetres.
base::Result<Scene3d> build_scene(const Package3mf& package, const std::string& root,
                                  const ModelParts& read) {
  const std::map<std::string, Model>& parts = read.parts;
  // One context serves all build items, so meshes, texture entries and the image budget are shared
  // across the whole import. The maps and the package are held by reference, and the counters not
  // listed here start at zero.
  Build3mfContext context{.scene = {},
                          .instance_path = {},
                          .parts = parts,
                          .texture_samplers = read.samplers,
                          .beam_styles = read.beam_styles,
                          .package = package,
                          .material_meshes = {},
                          .texture_keys = {},
                          .texture_files = {},
                          .image_budget = {color_space::decoded_image_budget_pixels()}};
  // Every part the build names was read above; a miss is reported, never thrown.
  auto part_named = [&](const std::string& name) -> const Model* {
    auto found = parts.find(name);
    return found == parts.end() ? nullptr : &found->second;
  };
  const Model* root_part = part_named(root);
  if (!root_part) return base::make_error("3MF build names unknown model part " + root);
  const Model& root_model = *root_part;
  for (const threemf::BuildItem& item : root_model.build) {
    // An item without a path refers to an object in the root part itself.
    std::string item_part = root;
    if (item.path) {
      auto normalized = normalize_3mf_part_path(*item.path);
      if (!normalized.ok()) return std::move(normalized).take_error();
      item_part = std::move(normalized).value();
    }
    const Model* item_model = part_named(item_part);
    if (!item_model) return base::make_error("3MF build names unknown model part " + item_part);
    const Model& model = *item_model;
    auto built = build_3mf_components(context, item_part, item.object_id,
                                      item_matrix_millimetres(item.transform, model.unit));
    if (!built.ok()) return std::move(built).take_error();
    // The next item must start from an empty path, because the context carries over from one item
    // to the next.
    context.instance_path.clear();
  }
  // Also catches a root with no build items, as well as items that produced no mesh.
  if (context.scene.meshes.empty())
    return base::make_error("3MF contains no supported drawable geometry");
  // Runs after the last item, once all the geometry is in place.
  finish_scene_bounds(context.scene);
  // The explicit move is needed because the scene is a member of a local object, and returning it
  // plainly would copy it.
  return std::move(context.scene);
}

base::Result<Scene3d> import_package(const std::filesystem::path& path,
                                     std::vector<std::string>& diagnostics) {
  auto opened = open_package(path);
  if (!opened.ok()) return std::move(opened).take_error();
  const Package3mf package = std::move(opened).value();

  // Both callbacks hold the package by reference, so this object must not be used after the
  // package is gone. They give the root search the same name handling and size limits as the later
  // part reads.
  threemf::PackageAccess access{
      [&](std::string_view name) { return has_3mf_part(package, name); },
      [&](std::string_view name) { return read_3mf_part(package, name); },
  };
  std::vector<std::string> warnings;
  auto root = threemf::find_root_model_part(access, &warnings);
  // Copied before the result is tested, so the caller's list has the warnings even when no root
  // part is found.
  for (const std::string& warning : warnings) diagnostics.push_back("3MF package: " + warning);
  if (!root.ok()) return std::move(root).take_error();

  auto parts = read_model_parts(package, *root);
  if (!parts.ok()) return std::move(parts).take_error();
  return build_scene(package, *root, *parts);
}

}  // namespace

}  // namespace threemf_import

// Turns the result into the form used by callers outside this namespace: either the error text
// alone, or the scene together with the warnings gathered on the way.
ImportedContent load_3mf_file(const std::filesystem::path& path) {
  std::vector<std::string> diagnostics;
  auto scene = threemf_import::import_package(path, diagnostics);
  if (!scene.ok()) return ImportedContent::failure(scene.error());
  ImportedContent content;
  content.scene = std::move(scene).value();
  content.diagnostics = std::move(diagnostics);
  return content;
}

}  // namespace korvaine::document
