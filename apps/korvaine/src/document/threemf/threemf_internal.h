// The 3MF importer's steps, shared by its source files and its tests: the package access with
// its limits, the model-part parse with its two repairs and the three own XML passes, the
// scene-build context, and the per-triangle material, beam and clipping stages.
//
// Everything here belongs to one import on one thread; nothing is cached between imports.
// Every fallible step returns its message text; the first failure ends the import.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/document/scene.h"
#include "formats/threemf/model_reader.h"
#include "formats/zip/zip_archive.h"
#include "libs/base/result.h"

namespace korvaine::document::threemf_import {

using threemf::Model;
using Matrix4d = std::array<double, 16>;  // column-major, elements 12 to 14 the translation
using Point3d = std::array<double, 3>;

inline constexpr std::uint64_t max_package_bytes = 1073741824;
inline constexpr std::uint64_t max_package_entries = 100000;
inline constexpr std::uint64_t max_part_bytes = 268435456;
inline constexpr std::uint64_t max_model_part_bytes = 536870912;
inline constexpr std::size_t max_model_parts = 1024;

// --- Package ---------------------------------------------------------------------------------

struct Package3mf {
  zip::ZipArchive archive;
};

// The part's bytes: leading "/" stripped, declared size at most 256 MiB, at most 256 MiB
// inflated. Errors: "I/O error: <ZIP text>" or "Validation failed: <limit message>".
base::Result<std::vector<std::uint8_t>> read_3mf_part(const Package3mf& package,
                                                      std::string_view name);
bool has_3mf_part(const Package3mf& package, std::string_view name);
// Leading "/" stripped; refuses an empty rest, a backslash and "." or ".." components with
// "invalid 3MF model part path <stripped>". Doubled separators are kept.
base::Result<std::string> normalize_3mf_part_path(std::string_view path);

// --- Parsing -----------------------------------------------------------------------------------

enum class CapMode3mf : std::uint8_t { sphere = 0, hemisphere = 1, butt = 2, none = 255 };

struct BeamStyle3mf {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> pindex;
  std::optional<std::uint32_t> clipping_mesh;
  CapMode3mf cap1 = CapMode3mf::sphere;
  CapMode3mf cap2 = CapMode3mf::sphere;
};

using TextureSamplers = std::map<std::uint32_t, Sampler3d>;
using BeamStyles = std::map<std::uint32_t, std::vector<BeamStyle3mf>>;

// The model reader with two repairs: repeated top-level metadata names are removed, and a part
// other than the root that lacks a build gets an empty one.
base::Result<Model> parse_3mf_model(std::string_view part, bool not_root_part);
base::Result<TextureSamplers> read_3mf_textures(std::string_view part);
base::Result<std::string> read_3mf_metadata(std::string_view part);
base::Result<BeamStyles> read_3mf_beam_lattice(std::string_view part);
base::Result<TextureWrap3d> parse_tile_style(std::string_view value);
base::Result<CapMode3mf> parse_cap_mode(std::string_view value);
std::optional<Sampler3d> texture_sampler_lookup(const TextureSamplers& samplers,
                                                std::uint32_t texture_id);

// --- Scene build -------------------------------------------------------------------------------

struct TriangleProperty3mf {
  enum class Kind : std::uint8_t { none, color, texture };
  Kind kind = Kind::none;
  Rgba8 color{};
  std::array<std::array<double, 2>, 3> uv{};
  std::uint64_t texture = 0;
  Sampler3d sampler;
  bool has_alpha = false;
};

struct MaterialKey3mf {
  TriangleProperty3mf::Kind kind = TriangleProperty3mf::Kind::none;
  Rgba8 color{};
  std::uint64_t texture = 0;
  Sampler3d sampler;
  bool has_alpha = false;
  bool operator==(const MaterialKey3mf&) const = default;
};

MaterialKey3mf material_key_of(const TriangleProperty3mf& property);

struct MaterialKeyHash {
  std::size_t operator()(const MaterialKey3mf& key) const;
};

struct TextureEntry3mf {
  std::uint64_t index = 0;
  Sampler3d sampler;
  bool has_alpha = false;
};

struct Build3mfContext {
  Scene3d scene;
  std::vector<std::pair<std::string, std::uint32_t>> instance_path;
  const std::map<std::string, Model>& parts;
  const std::map<std::string, TextureSamplers>& texture_samplers;
  const std::map<std::string, BeamStyles>& beam_styles;
  const Package3mf& package;
  std::unordered_map<MaterialKey3mf, std::size_t, MaterialKeyHash> material_meshes;
  std::map<std::pair<std::string, std::uint32_t>, TextureEntry3mf> texture_keys;
  std::map<std::string, std::pair<std::uint64_t, bool>> texture_files;
  std::uint64_t triangle_total = 0;
  std::uint64_t instance_count = 0;
  color_space::DecodedImageBudget image_budget;
};

double unit_to_millimetres(threemf::ModelUnit unit);
Matrix4d item_matrix_millimetres(const threemf::Transform& transform, threemf::ModelUnit unit);
base::Result<void> build_3mf_components(Build3mfContext& context, const std::string& part,
                                        std::uint32_t object_id, const Matrix4d& matrix);
base::Result<void> build_3mf_mesh(Build3mfContext& context, const std::array<Point3d, 3>& points,
                                  const TriangleProperty3mf& property);

// The property of one triangle (its pid and p1 to p3, each optional).
struct TriangleProperties {
  std::optional<std::uint32_t> pid;
  std::array<std::optional<std::uint32_t>, 3> p;
  bool operator==(const TriangleProperties&) const = default;
};
base::Result<TriangleProperty3mf> build_3mf_materials(Build3mfContext& context,
                                                      const std::string& part, const Model& model,
                                                      const threemf::Object& object,
                                                      const TriangleProperties& triangle);

// --- Beams and clipping ------------------------------------------------------------------------

struct ClipPlane3mf {
  Point3d normal{};
  double offset = 0.0;
  TriangleProperty3mf property;
};

struct ClipVolume3mf {
  std::vector<ClipPlane3mf> planes;
  double epsilon = 0.0;
};

struct ShellTriangle {
  std::array<Point3d, 3> points{};
  TriangleProperty3mf property;
};

base::Result<void> build_beam_lattice(Build3mfContext& context, const std::string& part,
                                      const Model& model, const threemf::Object& object,
                                      const Matrix4d& matrix);
base::Result<ClipVolume3mf> clip_lattice_mesh(Build3mfContext& context, const std::string& part,
                                              const Model& model,
                                              const threemf::Object& clipping_object);
// Cuts one closed shell (each triangle carrying the beam's property) by every plane and closes
// each opening with a fan in that plane's property.
base::Result<std::vector<ShellTriangle>> clip_beams(const ClipVolume3mf& volume,
                                                    std::vector<ShellTriangle> shell);

}  // namespace korvaine::document::threemf_import
