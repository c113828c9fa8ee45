#include "apps/korvaine/src/document/obj/obj_import.h"
#include "apps/korvaine/src/document/obj/obj_import_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>

#include "apps/korvaine/src/document/face_unification.h"
#include "apps/korvaine/src/document/normals.h"
#include "apps/korvaine/src/document/materials/material_textures.h"
#include "apps/korvaine/src/document/obj_triangulation/obj_triangulation.h"
#include "apps/korvaine/src/document/scene_bounds.h"
#include "formats/obj/obj_reader.h"
#include "libs/base/files.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using base::make_error;
using base::Result;
using obj::MtlMaterial;
using obj::ObjModel;

constexpr std::uint64_t obj_file_limit_bytes = 1ull << 30;
constexpr std::uint64_t obj_vertex_limit = 16'000'000;
constexpr std::uint64_t obj_triangle_limit = 20'000'000;
constexpr std::uint64_t obj_budget_bytes = 4'294'967'296ull;

std::uint8_t unit_to_byte(double x) {
  if (!(x > 0)) return 0;  // NaN and negatives
  if (x >= 1) return 255;
  return static_cast<std::uint8_t>(std::round(x * 255.0));
}

Rgba8 rgb_bytes(double r, double g, double b) {
  return {unit_to_byte(r), unit_to_byte(g), unit_to_byte(b), 255};
}

std::optional<float> parse_f32(std::string_view text) {
  text = base::trim_ascii(text);
  float value = 0;
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

const std::string* extra(const MtlMaterial& m, const char* key) {
  auto it = m.extra.find(key);
  return it == m.extra.end() ? nullptr : &it->second;
}

struct BumpStatement {
  std::optional<std::string> reference;
  float strength = 1.0f;
};

BumpStatement parse_bump(std::string_view text) {
  std::vector<std::string_view> tokens = split_ws(text);
  BumpStatement out;
  std::size_t i = 0;
  while (i < tokens.size() && !tokens[i].empty() && tokens[i][0] == '-') {
    if (tokens[i] == "-bm" && i + 1 < tokens.size()) {
      auto value = parse_f32(tokens[i + 1]);
      if (value && std::isfinite(*value)) {
        out.strength = *value;
        i += 2;
        continue;
      }
    }
    return {};  // any other option discards the statement
  }
  std::string reference;
  for (; i < tokens.size(); ++i) {
    if (!reference.empty()) reference.push_back(' ');
    reference.append(tokens[i]);
  }
  if (!reference.empty()) out.reference = std::move(reference);
  return out;
}

bool names_normal_map(const std::string& reference) {
  std::string stem = std::filesystem::path(reference).stem().string();
  if (!base::is_valid_utf8(stem)) stem = reference;
  stem = base::ascii_lowercase(stem);
  auto ends_with = [&](std::string_view suffix) {
    return stem.size() >= suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return stem.find("normal") != std::string::npos || stem.find("_nor_") != std::string::npos ||
         stem.find("-nor-") != std::string::npos || ends_with("_nor") || ends_with("-nor");
}



// Smooth normals for every model without corner normals, accumulated over all models so
// equal positions share one normal.
Result<void> generate_smooth_normals(std::vector<Mesh3d>& models) {
  bool all_have = std::all_of(models.begin(), models.end(),
                              [](const Mesh3d& m) { return !m.normal_indices.empty(); });
  if (all_have) return {};
  NormalAccumulator sums;
  for (const Mesh3d& m : models) {
    const std::vector<double>& p = m.positions;
    for (std::size_t t = 0; t + 3 <= m.indices.size(); t += 3) {
      const double* corner[3];
      for (int k = 0; k < 3; ++k) {
        std::uint64_t i = m.indices[t + k];
        if (3 * i + 3 > p.size()) return make_error("OBJ mesh " + m.name + ": position index is out of bounds");
        corner[k] = p.data() + 3 * i;
        if (!std::isfinite(corner[k][0]) || !std::isfinite(corner[k][1]) || !std::isfinite(corner[k][2])) {
          return make_error("OBJ mesh " + m.name + ": non-finite position");
        }
      }
      double u[3], v[3];
      for (int k = 0; k < 3; ++k) {
        u[k] = corner[1][k] - corner[0][k];
        v[k] = corner[2][k] - corner[0][k];
      }
      const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
      for (int k = 0; k < 3; ++k) {
        accumulate_normal(sums, {corner[k][0], corner[k][1], corner[k][2]},
                                    {n[0], n[1], n[2]});
      }
    }
  }
  for (Mesh3d& m : models) {
    if (!m.normal_indices.empty()) continue;
    std::size_t count = m.positions.size() / 3;
    m.normals.assign(3 * count, 0.0);
    for (std::size_t i = 0; i < count; ++i) {
      const double* p = m.positions.data() + 3 * i;
      auto it = sums.find(PositionKey::of({p[0], p[1], p[2]}));
      std::array<double, 3> n = it == sums.end() ? std::array<double, 3>{0, 0, 0} : it->second;
      double length = std::hypot(std::hypot(n[0], n[1]), n[2]);
      if (!std::isnormal(length)) {
        n = {0, 0, 1};
        length = 1;
      }
      for (int k = 0; k < 3; ++k) m.normals[3 * i + k] = n[k] / length;
    }
    m.normal_indices = m.indices;
  }
  return {};
}

}  // namespace

std::uint8_t obj_two_sided_flag(const MtlMaterial& material) {
  for (const auto& [key, value] : material.extra) {
    std::string folded;
    for (char c : key) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        folded.push_back(base::ascii_lower(c));
      }
    }
    std::vector<std::string_view> tokens = split_ws(value);
    if (tokens.empty()) continue;
    std::string word = base::ascii_lowercase(tokens[0]);
    std::optional<bool> flag;
    if (word == "1" || word == "on" || word == "yes" || word == "true") flag = true;
    if (word == "0" || word == "no" || word == "off" || word == "false") flag = false;
    if (!flag) continue;
    if (folded == "twosided" || folded == "doublesided") return *flag ? 1 : 0;
    if (folded == "backfaceculling") return *flag ? 0 : 1;
  }
  return 2;
}

SurfaceMaterial3d obj_surface_material(const MtlMaterial& m) {
  SurfaceMaterial3d s;
  const obj::Rgb kd = m.kd.value_or(obj::Rgb{0.75, 0.75, 0.75});
  const obj::Rgb ks = m.ks.value_or(obj::Rgb{0.04, 0.04, 0.04});
  s.base_color = rgb_bytes(kd[0], kd[1], kd[2]);
  s.specular_color = rgb_bytes(ks[0] * 0.08, ks[1] * 0.08, ks[2] * 0.08);
  double opacity = m.d ? std::clamp(*m.d, 0.0, 1.0) : 1.0;
  double ior = m.ni ? std::clamp(*m.ni, 1.0, 10.0) : 1.0;
  s.opacity = static_cast<float>(opacity);
  s.index_of_refraction = static_cast<float>(ior);

  std::array<double, 3> tf{1, 1, 1};
  if (const std::string* text = extra(m, "Tf")) {
    auto tokens = split_ws(*text);
    std::array<double, 3> parsed{};
    bool ok = tokens.size() >= 3;
    for (int k = 0; ok && k < 3; ++k) {
      auto [end, error] = std::from_chars(tokens[k].data(), tokens[k].data() + tokens[k].size(), parsed[k]);
      ok = error == std::errc() && end == tokens[k].data() + tokens[k].size() && std::isfinite(parsed[k]);
    }
    if (ok) tf = parsed;
  }
  s.transmission_color = rgb_bytes(tf[0], tf[1], tf[2]);
  bool transmissive_model = m.illum && (*m.illum == 4 || *m.illum == 6 || *m.illum == 7 || *m.illum == 9);
  bool see_through = static_cast<float>(opacity) < 0.9999999f || static_cast<float>(ior) > 1.0000001f ||
                     tf[0] < 1 - 0x1p-52 || tf[1] < 1 - 0x1p-52 || tf[2] < 1 - 0x1p-52;
  s.transmissive = transmissive_model && see_through;

  float metallic = 0;
  if (const std::string* pm = extra(m, "Pm")) metallic = parse_f32(*pm).value_or(0.0f);
  metallic = std::clamp(metallic, 0.0f, 1.0f);
  if (static_cast<float>(opacity) < 0.9999999f && metallic >= 0.9999999f && s.transmissive &&
      !extra(m, "map_Pm")) {
    metallic = 0;
  }
  s.metallic = metallic;

  float roughness = 0.65f;
  if (const std::string* pr = extra(m, "Pr")) {
    roughness = parse_f32(*pr).value_or(0.65f);
  } else if (m.ns) {
    roughness = static_cast<float>(std::sqrt(2.0 / (std::max(*m.ns, 0.0) + 2.0)));
  }
  s.roughness = std::clamp(roughness, 0.04f, 1.0f);
  s.clearcoat = 0;
  s.clearcoat_roughness = 0;
  s.alpha_cutoff = 0.5f;
  s.diffuse_texture = m.map_kd;
  s.opacity_texture = m.map_d;
  if (m.bump) {
    BumpStatement bump = parse_bump(*m.bump);
    if (bump.reference) {
      if (names_normal_map(*bump.reference)) {
        s.normal_texture = bump.reference;
      } else {
        s.bump_texture = bump.reference;
      }
    }
    s.normal_strength = bump.strength;
    s.bump_strength = bump.strength;
  }
  if (const std::string* t = extra(m, "map_Pr")) s.roughness_texture = *t;
  if (const std::string* t = extra(m, "map_Pm")) s.metallic_texture = *t;
  s.specular_texture = m.map_ks;
  s.glossiness_texture = m.map_ns;
  s.texture_blend = m.map_kd ? 1.0f : 0.0f;

  Material3d authored = authored_material_from_surface(s);
  authored.name = m.name;
  authored.base.color = {static_cast<float>(kd[0]), static_cast<float>(kd[1]),
                         static_cast<float>(kd[2]), static_cast<float>(opacity)};
  authored.base.specular_color = {static_cast<float>(ks[0]), static_cast<float>(ks[1]),
                                  static_cast<float>(ks[2])};
  authored.sides = obj_two_sided_flag(m) == 0 ? MaterialSides3d::Front : MaterialSides3d::Both;
  s.authored = std::make_shared<const Material3d>(std::move(authored));
  return s;
}


namespace {

std::string system_error_text() { return std::strerror(errno); }

void set_progress(const SharedProgress& progress, std::uint32_t value) {
  if (progress) progress->set_state(value);
}

Mesh3d to_face_mesh(ObjModel&& model) {
  Mesh3d mesh;
  mesh.name = std::move(model.name);
  mesh.material_index = model.material_index;
  mesh.positions = std::move(model.positions);
  mesh.vertex_colors = std::move(model.vertex_colors);
  mesh.normals = std::move(model.normals);
  mesh.texcoords = std::move(model.texcoords);
  mesh.indices = std::move(model.indices);
  mesh.face_arities = std::move(model.face_arities);
  mesh.normal_indices = std::move(model.normal_indices);
  mesh.texcoord_indices = std::move(model.texcoord_indices);
  return mesh;
}

bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Builds the scene mesh of one unified model; returns an error text or adds the mesh and its
// line elements to the scene.
Result<void> build_scene_mesh(Mesh3d&& mesh, const std::vector<MtlMaterial>& materials,
                              Scene3d& scene) {
  const std::size_t vertex_count = mesh.positions.size() / 3;
  bool valid = all_finite(mesh.positions) && all_finite(mesh.normals) && all_finite(mesh.texcoords) &&
               std::all_of(mesh.indices.begin(), mesh.indices.end(),
                           [&](std::uint32_t i) { return i < vertex_count; });
  if (!valid) return make_error("OBJ mesh " + mesh.name + " contains invalid geometry");

  if (mesh.material_index && *mesh.material_index < materials.size()) {
    const MtlMaterial& source = materials[*mesh.material_index];
    mesh.material = obj_surface_material(source);
    mesh.double_sided = obj_two_sided_flag(source) != 0;
  } else {
    mesh.material = attach_authored_material(default_surface_material());
    mesh.double_sided = true;
  }
  if (mesh.normals.size() != mesh.positions.size()) mesh.normals.clear();
  if (mesh.texcoords.size() != 2 * vertex_count) mesh.texcoords.clear();

  // OBJ is Y-up; the document is Z-up: (x, y, z) → (x, −z, y).
  auto to_z_up = [](std::vector<double>& values) {
    for (std::size_t i = 0; i + 2 < values.size(); i += 3) {
      double y = values[i + 1];
      values[i + 1] = -values[i + 2];
      values[i + 2] = y;
    }
  };
  to_z_up(mesh.positions);
  to_z_up(mesh.normals);
  for (std::size_t i = 0; i + 2 < mesh.normals.size(); i += 3) {
    double n2 = mesh.normals[i] * mesh.normals[i] + mesh.normals[i + 1] * mesh.normals[i + 1] +
                mesh.normals[i + 2] * mesh.normals[i + 2];
    if (!(n2 > 0x1p-23)) {
      mesh.normals.clear();
      break;
    }
  }
  for (std::size_t i = 1; i < mesh.texcoords.size(); i += 2) mesh.texcoords[i] = 1.0 - mesh.texcoords[i];

  // Triangles (a, b, b) with a ≠ b are line elements.
  const std::uint32_t line_color = std::uint32_t(mesh.material.base_color[0]) |
                                   std::uint32_t(mesh.material.base_color[1]) << 8 |
                                   std::uint32_t(mesh.material.base_color[2]) << 16 |
                                   std::uint32_t(mesh.material.base_color[3]) << 24;
  std::size_t kept = 0;
  for (std::size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
    std::uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
    if (a != b && b == c) {
      LineSegment3d segment;
      for (int k = 0; k < 3; ++k) {
        segment.start[k] = mesh.positions[3 * a + k];
        segment.end[k] = mesh.positions[3 * b + k];
      }
      segment.color = line_color;
      scene.segments.push_back(segment);
      continue;
    }
    mesh.indices[kept++] = a;
    mesh.indices[kept++] = b;
    mesh.indices[kept++] = c;
  }
  mesh.indices.resize(kept);
  if (kept > 0) scene.push_mesh(std::move(mesh));
  return {};
}

Result<Scene3d> import_obj(const std::filesystem::path& path, const SharedProgress& progress,
                           std::vector<std::string>& diagnostics) {
  auto open_failed = [&](const std::string& open_error) -> Result<Scene3d> {
    if (progress) return make_error("could not open OBJ file: " + open_error);
    return make_error("could not parse OBJ file: " + open_error);
  };
  // Opened once, without a limit, so that the refusals below keep their order: a file that
  // cannot be opened is reported as its status query reports it.
  base::RegularFile::Failure failure;
  auto file = base::RegularFile::open(path, std::numeric_limits<std::uint64_t>::max(), failure);
  if (!file) {
    if (failure.step == base::RegularFile::Failure::Step::not_regular) {
      return make_error("could not open OBJ file: not a regular file");
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      return make_error("could not inspect OBJ file: " + system_error_text());
    }
    if (static_cast<std::uint64_t>(info.st_size) > obj_file_limit_bytes) {
      return make_error("OBJ file is too large (maximum size is 1024 MiB)");
    }
    if (!S_ISREG(info.st_mode)) return make_error("could not open OBJ file: not a regular file");
    return open_failed(file.error());
  }
  const std::uint64_t length = file->size();
  if (length > obj_file_limit_bytes) {
    return make_error("OBJ file is too large (maximum size is 1024 MiB)");
  }

  auto text = file->read_all_text();
  if (!text) {
    if (progress) return make_error("could not open OBJ file: " + text.error());
    return make_error("could not parse OBJ file: " + text.error());
  }
  obj::ObjReadOptions options;
  std::filesystem::path folder = path.parent_path();
  options.load_material_library = [&folder](std::string_view name) -> Result<std::string> {
    return base::read_text_file(folder.empty() ? std::filesystem::path(name) : folder / name,
                                obj_file_limit_bytes);
  };
  // Parsing raises the progress from 0 to 999 as the reader consumes the file.
  std::optional<ProgressReader> reporter;
  if (progress) {
    reporter.emplace(progress, 0, 999, length);
    options.progress = [&reporter](std::uint64_t parsed) { reporter->consumed(parsed); };
  }
  auto document = obj::read_obj(*text, options);
  if (!document) return make_error("could not parse OBJ file: " + document.error());
  text->clear();
  text->shrink_to_fit();
  set_progress(progress, 1000);

  std::vector<Mesh3d> models;
  models.reserve(document->models.size());
  for (ObjModel& model : document->models) models.push_back(to_face_mesh(std::move(model)));
  document->models.clear();

  for (Mesh3d& m : models) {
    auto skipped = triangulate_obj_polygon(m);
    if (!skipped) return make_error("OBJ mesh " + m.name + ": " + skipped.error());
    if (*skipped > 0) {
      diagnostics.push_back(untriangulated_faces_text("OBJ mesh " + m.name, *skipped));
    }
  }
  if (auto normals = generate_smooth_normals(models); !normals) return std::move(normals).take_error();
  const std::size_t n = models.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto unified = unify_face_indices(models[i]);
    if (!unified) return make_error("OBJ mesh " + models[i].name + ": " + unified.error());
    set_progress(progress, static_cast<std::uint32_t>(1000 + 999 * (i + 1) / n));
  }
  set_progress(progress, 2000);

  std::uint64_t vertices = 0, triangles = 0;
  for (const Mesh3d& m : models) {
    if (m.positions.size() % 3 != 0 || m.indices.size() % 3 != 0) {
      return make_error("OBJ mesh " + m.name + " contains incomplete geometry");
    }
    vertices += m.positions.size() / 3;
    if (vertices > obj_vertex_limit) {
      return make_error("OBJ vertex count exceeds the safety limit of " + std::to_string(obj_vertex_limit));
    }
    triangles += m.indices.size() / 3;
    if (triangles > obj_triangle_limit) {
      return make_error("OBJ triangle count exceeds the safety limit of " + std::to_string(obj_triangle_limit));
    }
  }
  if (192 * vertices + 96 * triangles > obj_budget_bytes) {
    return make_error("OBJ exceeds the 4 GiB geometry working-set budget");
  }

  Scene3d scene;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto built = build_scene_mesh(std::move(models[i]), document->materials, scene); !built) {
      return std::move(built).take_error();
    }
    set_progress(progress, static_cast<std::uint32_t>(2000 + 999 * (i + 1) / n));
  }
  set_progress(progress, 3000);
  if (scene.meshes.empty() && scene.segments.empty()) {
    return make_error("OBJ contains no supported drawable geometry");
  }
  scene.bounds = compute_scene_bounds(scene.segments, scene.triangles);
  finish_scene_bounds(scene);
  load_material_textures(scene, folder.empty() ? std::filesystem::path(".") : folder, progress);
  collect_obj_material_textures(scene);
  index_scene_materials(scene);
  return scene;
}

}  // namespace

ImportedContent load_obj_file(const std::filesystem::path& path, const SharedProgress& progress) {
  std::vector<std::string> diagnostics;
  auto scene = import_obj(path, progress, diagnostics);
  if (!scene) return ImportedContent::failure(scene.error());
  ImportedContent content;
  content.scene = std::move(*scene);
  content.diagnostics = std::move(diagnostics);
  return content;
}

}  // namespace korvaine::document
