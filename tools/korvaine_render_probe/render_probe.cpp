#include "tools/korvaine_render_probe/render_probe.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <span>
#include <string_view>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "formats/images/image_codecs.h"

namespace korvaine::render_probe {

using gpu_3d_renderer::AtlasLayout;
using gpu_3d_renderer::GridAtlas;
using gpu_3d_renderer::CpuIndexedMesh;
using gpu_3d_renderer::MaterialAtlases;
using gpu_3d_renderer::MaterialRecord;
using gpu_3d_renderer::RendererScene;
using gpu_3d_renderer::SceneGpuData;
using Json = nlohmann::ordered_json;

namespace {

struct Subcommand {
  std::string_view name;
  std::string_view usage;
  int (*run)(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);
};

// One image to write: file stem, its layout, the page, and how its mips average.
struct AtlasImage {
  std::string stem;
  const AtlasLayout* layout;
  std::uint32_t page;
  bool alpha_weighted;
  bool srgb;
};

std::vector<AtlasImage> atlas_images(const MaterialAtlases& atlases) {
  std::vector<AtlasImage> out;
  for (std::uint32_t page = 0; page < atlases.diffuse_page_count; ++page) {
    out.push_back({"diffuse_page_" + std::to_string(page), &atlases.diffuse_pages, page, true, true});
  }
  for (std::size_t i = 0; i < gpu_3d_renderer::grid_atlas_count; ++i) {
    const auto which = GridAtlas(i);
    if (atlases.grid[i]) {
      out.push_back({gpu_3d_renderer::grid_atlas_name(which), &*atlases.grid[i], 0, false,
                     gpu_3d_renderer::grid_atlas_is_srgb(which)});
    }
  }
  if (atlases.diffuse_transmission_surface_layer) {
    out.push_back({"occlusion_clearcoat_diffuse_transmission",
                   &*atlases.diffuse_transmission_surface_layer, 0, false, false});
  }
  if (atlases.lifted_transmission_color) {
    out.push_back({"diffuse_transmission_color_lifted", &*atlases.lifted_transmission_color, 0,
                   false, true});
  }
  return out;
}

nlohmann::json rect_json(const gpu_3d_renderer::AtlasRect& r) {
  return nlohmann::json::array({r[0], r[1], r[2], r[3]});
}

int run_atlases(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  std::vector<std::string> positional;
  bool mips = false;
  for (const std::string& a : arguments) {
    if (a == "--mips") {
      mips = true;
    } else if (a.starts_with("--")) {
      err << "Unknown option \"" << a << "\"\nusage: korvaine-render-probe atlases FILE OUTDIR [--mips]\n";
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    err << "usage: korvaine-render-probe atlases FILE OUTDIR [--mips]\n";
    return 2;
  }
  const std::filesystem::path file = positional[0], folder = positional[1];
  const auto rows = app::loader::model_importers();
  const document::LoadedModel model = document::load_model_with_progress(file, nullptr, rows);
  if (model.failed()) {
    err << model.error << "\n";
    return 1;
  }
  if (!model.scene) {
    err << document::prefix_error_with_file_name(file, "the file holds no 3D scene") << "\n";
    return 1;
  }
  const auto atlases = gpu_3d_renderer::build_material_atlas_set(*model.scene);

  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    err << "Could not create " << folder.string() << ": " << error.message() << "\n";
    return 1;
  }
  for (const AtlasImage& image : atlas_images(*atlases)) {
    const AtlasLayout& layout = *image.layout;
    const auto levels = gpu_3d_renderer::atlas_page_mip_levels(layout, image.page,
                                                               image.alpha_weighted, image.srgb);
    for (std::uint32_t level = 0; level < (mips ? levels.size() : std::min<std::size_t>(levels.size(), 1));
         ++level) {
      const std::string name =
          image.stem + (level ? "_mip" + std::to_string(level) : std::string()) + ".png";
      const std::uint32_t w = std::max<std::uint32_t>(1, layout.page_width >> level);
      const std::uint32_t h = std::max<std::uint32_t>(1, layout.page_height >> level);
      if (auto written = images::write_png_rgba8(levels[level], w, h, folder / name); !written) {
        err << written.error() << "\n";
        return 1;
      }
      out << name << " " << w << "x" << h << "\n";
    }
  }
  std::ofstream json(folder / "layout.json", std::ios::binary);
  json << atlas_layout_json(*atlases);
  if (!json.flush()) {
    err << "Could not write " << (folder / "layout.json").string() << "\n";
    return 1;
  }
  out << "layout.json\n";
  return 0;
}

template <class T, std::size_t N>
Json array_of(const std::array<T, N>& values) {
  Json out = Json::array();
  for (const T& v : values) out.push_back(v);
  return out;
}

Json record_json(const MaterialRecord& r) {
  return {{"factors", array_of(r.factors)},
          {"emission", array_of(r.emission)},
          {"base_rect", array_of(r.base_rect)},
          {"base_selector", array_of(r.base_selector)},
          {"dielectric_specular", array_of(r.dielectric_specular)}};
}

Json chunk_json(const CpuIndexedMesh& m) {
  return {{"vertices", m.vertices.size()},
          {"indices", m.index_count()},
          {"source_mesh", m.source_mesh_index == gpu_3d_renderer::no_source_mesh
                              ? Json(nullptr)
                              : Json(m.source_mesh_index)},
          {"first_instance", m.first_instance},
          {"instance_count", m.instance_count},
          {"alpha_coverage", m.flags.alpha_coverage},
          {"sorted_transparent", m.flags.sorted_transparent},
          {"refractive", m.flags.refractive},
          {"double_sided", m.flags.double_sided}};
}

int run_scene(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  if (arguments.size() != 1 || arguments[0].starts_with("--")) {
    err << "usage: korvaine-render-probe scene FILE\n";
    return 2;
  }
  const std::filesystem::path file = arguments[0];
  const auto rows = app::loader::model_importers();
  const document::LoadedModel model = document::load_model_with_progress(file, nullptr, rows);
  if (model.failed()) {
    err << model.error << "\n";
    return 1;
  }
  if (!model.scene) {
    err << document::prefix_error_with_file_name(file, "the file holds no 3D scene") << "\n";
    return 1;
  }
  auto prepared = gpu_3d_renderer::build_material_atlases(*model.scene);
  if (!prepared) {
    err << document::prefix_error_with_file_name(file, prepared.error()) << "\n";
    return 1;
  }
  out << scene_json(*prepared) << "\n";
  return 0;
}

constexpr Subcommand subcommands[] = {
    {"atlases", "atlases FILE OUTDIR [--mips]", run_atlases},
    {"scene", "scene FILE", run_scene},
};

void print_usage(std::ostream& err) {
  err << "usage:\n";
  for (const Subcommand& s : subcommands) err << "  korvaine-render-probe " << s.usage << "\n";
}

}  // namespace

std::string atlas_layout_json(const MaterialAtlases& atlases) {
  nlohmann::json grid;
  grid["cell"] = atlases.grid_shape.cell;
  grid["columns"] = atlases.grid_shape.columns;
  grid["rows"] = atlases.grid_shape.rows;
  grid["width"] = atlases.grid_layout.page_width;
  grid["height"] = atlases.grid_layout.page_height;
  nlohmann::json names = nlohmann::json::array();
  for (std::size_t i = 0; i < gpu_3d_renderer::grid_atlas_count; ++i) {
    if (atlases.grid[i]) names.push_back(gpu_3d_renderer::grid_atlas_name(GridAtlas(i)));
  }
  grid["atlases"] = names;
  grid["rects"] = nlohmann::json::object();
  for (const auto& [key, rect] : atlases.grid_layout.rects) grid["rects"][key] = rect_json(rect);

  nlohmann::json diffuse;
  diffuse["page_side"] = atlases.diffuse_pages.page_width;
  diffuse["pages"] = atlases.diffuse_page_count;
  diffuse["entries"] = nlohmann::json::object();
  for (const auto& [key, entry] : atlases.base_entries) {
    diffuse["entries"][key] = {{"page", entry.selector >> 16},
                               {"selector", entry.selector},
                               {"rect", rect_json(entry.rect)}};
  }
  return nlohmann::json{{"grid", grid}, {"diffuse", diffuse}}.dump(2) + "\n";
}

std::string scene_json(const RendererScene& scene) {
  const SceneGpuData& data = *scene.gpu_data;
  Json out;
  out["statistics"] = {{"vertices", scene.statistics.vertex_count},
                       {"triangles", scene.statistics.triangle_count},
                       {"segments", scene.statistics.segment_count},
                       {"meshes", scene.statistics.mesh_count}};
  out["bounds"] = {{"min", array_of(scene.bounds.min)}, {"max", array_of(scene.bounds.max)}};
  out["center"] = array_of(scene.center);
  out["radius"] = scene.radius;
  out["ground_height"] = scene.ground_height;
  out["has_geometry"] = scene.has_geometry;
  out["has_textures"] = scene.has_textures;
  Json records = Json::array();
  for (const MaterialRecord& r : *data.materials) records.push_back(record_json(r));
  out["materials"] = std::move(records);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies(data.private_copy_of.begin(),
                                                             data.private_copy_of.end());
  std::sort(copies.begin(), copies.end());
  Json private_copies = Json::array();
  for (const auto& [shared, copy] : copies) private_copies.push_back({{"record", shared}, {"copy", copy}});
  out["private_copies"] = std::move(private_copies);
  std::uint64_t transparent = 0;
  for (const std::uint32_t b : data.transparent_batches) transparent += data.batches[b].vertices.size();
  out["vertex_counts"] = {{"opaque", data.opaque_vertices->size() - data.ground_vertex_count},
                          {"coverage", data.coverage_vertices->size()},
                          {"transparent", transparent},
                          {"ground", data.ground_vertex_count},
                          {"lines", data.line_vertices->size()}};
  Json transforms = Json::array();
  for (const auto& t : scene.transforms->transforms) transforms.push_back(array_of(t.model));
  out["transforms"] = std::move(transforms);
  Json chunks = Json::array();
  for (const CpuIndexedMesh& m : data.batches) chunks.push_back(chunk_json(m));
  out["indexed_chunks"] = std::move(chunks);
  // Relative to the texture set's: the build takes them in this order from one counter.
  const std::uint64_t base = scene.atlases ? scene.atlases->identity : 0;
  out["generations"] = {{"texture_set", 0},
                        {"scene_data", data.generation - base},
                        {"transforms", scene.transforms->generation - base}};
  return out.dump(2);
}

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (arguments.empty()) {
    print_usage(err);
    return 2;
  }
  for (const Subcommand& s : subcommands) {
    if (arguments[0] == s.name) return s.run(std::span(arguments).subspan(1), out, err);
  }
  err << "Unknown subcommand \"" << arguments[0] << "\"\n";
  print_usage(err);
  return 2;
}

}  // namespace korvaine::render_probe
