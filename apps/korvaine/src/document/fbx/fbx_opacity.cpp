#include "apps/korvaine/src/document/fbx/fbx_opacity.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <system_error>

#include "apps/korvaine/src/color_space/decoded_image.h"
#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/color_space/resize.h"
#include "libs/base/files.h"
#include "libs/base/text.h"

namespace korvaine::document {

namespace fs = std::filesystem;

std::vector<std::uint8_t> texture_luma_grid(const SceneTexture& texture, std::uint32_t n) {
  std::vector<std::uint8_t> grid(std::size_t{n} * n, 0);
  const std::uint64_t w = texture.width, h = texture.height;
  if (!texture.pixels || w == 0 || h == 0 || texture.pixels->size() < w * h * 4) return grid;
  const std::uint8_t* px = texture.pixels->data();
  auto range = [n](std::uint64_t r, std::uint64_t size) {
    std::uint64_t first = r * size / n;
    std::uint64_t last = std::max((r + 1) * size / n, first + 1) - 1;
    return std::pair{std::min(first, size - 1), std::min(last, size - 1)};
  };
  for (std::uint32_t r = 0; r < n; ++r) {
    auto [y0, y1] = range(r, h);
    for (std::uint32_t c = 0; c < n; ++c) {
      auto [x0, x1] = range(c, w);
      std::uint64_t sum = 0, count = 0;
      for (std::uint64_t y = y0; y <= y1; ++y) {
        for (std::uint64_t x = x0; x <= x1; ++x) {
          const std::uint8_t* p = px + (y * w + x) * 4;
          sum += (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) / 256u;
          ++count;
        }
      }
      grid[std::size_t{r} * n + c] = static_cast<std::uint8_t>(sum / std::max<std::uint64_t>(count, 1));
    }
  }
  return grid;
}

std::vector<FbxOpacityTexture> scan_opacity_candidates(const fs::path& folder,
                                                       const color_space::DecodedImageBudget& budget) {
  std::vector<FbxOpacityTexture> out;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return out;
  std::size_t examined = 0;
  for (; it != fs::directory_iterator() && examined < 128 && out.size() < 32; it.increment(error)) {
    if (error) break;
    ++examined;
    const fs::directory_entry& entry = *it;
    std::string name = base::ascii_lowercase(entry.path().filename().string());
    bool named = name.find("alpha") != std::string::npos || name.find("opacity") != std::string::npos ||
                 name.find("transparen") != std::string::npos;
    if (!named) continue;
    // Admit the size its header states before anything is decoded.
    auto bytes = base::read_file(entry.path());
    if (!bytes) continue;
    images::DecodeOptions probe;
    probe.format_hint = images::format_from_extension(entry.path());
    auto info = images::read_image_info(*bytes, probe);
    if (!info) continue;
    if (!budget.check(info->width, info->height, "FBX opacity candidate")) continue;
    if (auto candidate = find_fbx_opacity_texture(fbx_luma_grid_size, entry)) out.push_back(std::move(*candidate));
  }
  return out;
}

std::optional<std::size_t> best_opacity_candidate(const std::vector<std::uint8_t>& grid,
                                                  const std::vector<FbxOpacityTexture>& candidates) {
  if (candidates.empty()) return std::nullopt;
  auto score = [&](const std::vector<std::uint8_t>& other) {
    if (grid.empty() || other.size() != grid.size()) return 0.0;
    double ma = 0, mb = 0;
    for (std::size_t k = 0; k < grid.size(); ++k) ma += grid[k], mb += other[k];
    ma /= static_cast<double>(grid.size());
    mb /= static_cast<double>(grid.size());
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t k = 0; k < grid.size(); ++k) {
      double a = grid[k] - ma, b = other[k] - mb;
      sab += a * b, saa += a * a, sbb += b * b;
    }
    return sab / std::max(std::sqrt(saa * sbb), 0x1p-52);
  };
  std::size_t best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const images::Image& grey = candidates[k].grey;
    double s = grey.layout == images::PixelLayout::grey8 ? score(grey.pixels) : 0.0;
    // Later candidates win ties; NaN scores never win (total order puts NaN last).
    if (!std::isnan(s) && s >= best_score) best = k, best_score = s;
  }
  if (!(best_score >= 0.15)) return std::nullopt;
  return best;
}

namespace {

template <class F>
void for_each_material(Scene3d& scene, F&& f) {
  for (Mesh3d& mesh : scene.meshes) f(mesh.material);
  for (SurfaceMaterial3d& material : scene.triangle_materials) f(material);
}

}  // namespace

void attach_companion_opacity(Scene3d& scene, const fs::path& folder, color_space::DecodedImageBudget& budget) {
  std::set<std::string> keys;
  for_each_material(scene, [&](SurfaceMaterial3d& m) {
    if (m.diffuse_texture && m.opacity_texture && *m.diffuse_texture == *m.opacity_texture) keys.insert(*m.diffuse_texture);
  });
  if (keys.empty()) return;
  TextureLookup lookup = index_textures_by_name(scene.textures);
  std::map<std::string, std::vector<std::uint8_t>> grids;
  for (const std::string& key : keys) {
    if (auto found = lookup.find(key); found != lookup.end()) grids.emplace(key, texture_luma_grid(*found->second, fbx_luma_grid_size));
  }
  if (grids.empty()) return;
  std::vector<FbxOpacityTexture> candidates = scan_opacity_candidates(folder, budget);
  std::map<std::string, std::string> renamed;
  std::map<std::string, std::size_t> chosen;
  for (const auto& [key, grid] : grids) {
    auto best = best_opacity_candidate(grid, candidates);
    if (!best) continue;
    renamed.emplace(key, "opacity:" + base::path_text(candidates[*best].path));
    chosen.emplace(key, *best);
  }
  std::set<std::string> present;
  for (const SceneTexture& t : scene.textures) present.insert(t.name);
  std::map<std::string, std::string> applied;
  for (const auto& [key, new_key] : renamed) {
    if (!present.count(new_key)) {
      auto decoded = color_space::decode_image_file(candidates[chosen[key]].path);
      if (!decoded) continue;
      if (!admit_scene_texture(budget, scene.textures, new_key, std::move(*decoded), TextureResize::tent,
                               "FBX textures")) {
        continue;
      }
      present.insert(new_key);
    }
    applied.emplace(key, new_key);
  }
  for_each_material(scene, [&](SurfaceMaterial3d& m) {
    if (!m.opacity_texture) return;
    if (auto found = applied.find(*m.opacity_texture); found != applied.end()) m.opacity_texture = found->second;
  });
}

void clear_opaque_texture_alpha(Scene3d& scene) {
  std::set<std::string> all, with_alpha;
  for (const SceneTexture& t : scene.textures) {
    all.insert(t.name);
    if (!t.pixels) continue;
    const std::vector<std::uint8_t>& p = *t.pixels;
    for (std::size_t k = 3; k < p.size(); k += 4) {
      if (p[k] != 255) {
        with_alpha.insert(t.name);
        break;
      }
    }
  }
  for_each_material(scene, [&](SurfaceMaterial3d& m) {
    if (m.opacity_texture || !m.uses_texture_alpha || !m.diffuse_texture) return;
    if (all.count(*m.diffuse_texture) && !with_alpha.count(*m.diffuse_texture)) m.uses_texture_alpha = false;
  });
}

}  // namespace korvaine::document
