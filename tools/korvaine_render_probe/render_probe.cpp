#include "tools/korvaine_render_probe/render_probe.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uploads.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_preload.h"
#include "apps/korvaine/src/app/graphics_startup/quality_report.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipelines.h"
#include "formats/images/image_codecs.h"
#include "tools/korvaine_render_probe/render_command.h"

namespace korvaine::render_probe {

using gpu_3d_renderer::AtlasLayout;
using gpu_3d_renderer::MaterialTexture;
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
    const auto which = gpu_3d_renderer::grid_atlas(i);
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

// Loads FILE and prepares its 3D scene; prints the error and returns none when that fails.
std::optional<RendererScene> prepare_scene_of(const std::filesystem::path& file, std::ostream& err) {
  const auto rows = app::loader::model_importers();
  const document::LoadedModel model = document::load_model_with_progress(file, nullptr, rows);
  if (model.failed()) {
    err << model.error << "\n";
    return std::nullopt;
  }
  if (!model.scene) {
    err << document::prefix_error_with_file_name(file, "the file holds no 3D scene") << "\n";
    return std::nullopt;
  }
  auto prepared = gpu_3d_renderer::build_material_atlases(*model.scene);
  if (!prepared) {
    err << document::prefix_error_with_file_name(file, prepared.error()) << "\n";
    return std::nullopt;
  }
  return std::move(*prepared);
}

int run_scene(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  if (arguments.size() != 1 || arguments[0].starts_with("--")) {
    err << "usage: korvaine-render-probe scene FILE\n";
    return 2;
  }
  const auto prepared = prepare_scene_of(arguments[0], err);
  if (!prepared) return 1;
  out << scene_json(*prepared) << "\n";
  return 0;
}

Json vertex_chunks_json(const std::vector<gpu_3d_renderer::VertexChunk>& chunks) {
  Json out = Json::array();
  for (const auto& c : chunks) {
    out.push_back({{"first", c.first}, {"end", c.end}, {"bytes", c.buffer.size_bytes()}});
  }
  return out;
}

constexpr const char* texture_names[gpu_3d_renderer::material_texture_count] = {
    "diffuse",  "bump",     "specular",   "occlusion_clearcoat", "clearcoat_normal",
    "emissive", "diffuse_transmission_color", "iridescence", "anisotropy", "sheen"};

// The installed upload of a renderer after the frame's uploads, relative to the scene's texture
// set generation (the counter is process-wide; differences are stable).
Json upload_json(const gpu_3d_renderer::Renderer3dResources& r, const RendererScene& scene,
                 const char* path, bool simple) {
  const gpu_3d_renderer::UploadedScene3d& u = r.scene_upload;
  const std::uint64_t base = scene.atlases->identity;
  Json out;
  out["path"] = path;
  out["shading"] = simple ? "simple" : "pbr";
  out["keys"] = {{"upload_key", r.upload_key ? Json(*r.upload_key - base) : Json(nullptr)},
                 {"texture_key", r.texture_key ? Json(*r.texture_key - base) : Json(nullptr)},
                 {"textures_built_for",
                  u.textures.built_for == gpu_3d_renderer::TexturesBuiltFor::pbr ? "pbr" : "simple"}};
  out["chunks"] = {{"surface", vertex_chunks_json(u.surface_chunks)},
                   {"alpha_coverage", vertex_chunks_json(u.coverage_chunks)},
                   {"lines", vertex_chunks_json(u.line_chunks)}};
  Json meshes = Json::array();
  for (const gpu_3d_renderer::GpuIndexedMesh& m : u.indexed_meshes) {
    meshes.push_back({{"vertices", m.vertex_count},
                      {"indices", m.index_count},
                      {"first_instance", m.first_instance},
                      {"instance_count", m.instance_count},
                      {"alpha_coverage", m.flags.alpha_coverage},
                      {"sorted_transparent", m.flags.sorted_transparent},
                      {"refractive", m.flags.refractive},
                      {"double_sided", m.flags.double_sided}});
  }
  out["indexed_meshes"] = std::move(meshes);
  Json textures = Json::array();
  for (std::size_t i = 0; i < gpu_3d_renderer::material_texture_count; ++i) {
    const gpu::Texture& t = u.textures.textures[i];
    textures.push_back({{"name", texture_names[i]},
                        {"label", t.label()},
                        {"width", t.size().width},
                        {"height", t.size().height},
                        {"layers", t.size().depth_or_array_layers},
                        {"mips", t.mip_level_count()},
                        {"format", gpu::format_name(t.format())}});
  }
  out["textures"] = std::move(textures);
  return out;
}

// Validation messages of the probe's device (any thread may report one).
struct ValidationMessages {
  std::mutex mutex;  // guards texts
  std::vector<std::string> texts;
};

// One frame's uploads of `scene` into a fresh renderer on `state`; prints the JSON.
int upload_in_a_frame(shell::RenderState& state, const RendererScene& scene,
                      const std::filesystem::path& file, bool simple, bool preload,
                      std::ostream& out, std::ostream& err) {
  if (auto installed = gpu_3d_renderer::install_3d_renderer(state, 4, 8); !installed) {
    err << "Could not build the 3D renderer: " << installed.error() << "\n";
    return 1;
  }
  auto* r = state.resources->map.get<gpu_3d_renderer::Renderer3dResources>();
  if (preload) {
    gpu_3d_renderer::start_gpu_preload(state, nullptr, &scene, simple);
    // The worker clears the flag when it is done; it never waits for anything of ours.
    while (r->preload->running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto frame = gpu_3d_renderer::upload_frame_scene(
      *r, state.device, state.queue, {.scene = &scene, .simple_shading = simple});
  if (!frame) {
    err << document::prefix_error_with_file_name(file, frame.error()) << "\n";
    return 1;
  }
  const char* path = frame->took_preloaded ? "preloaded" : "in_frame";
  out << upload_json(*r, scene, path, simple).dump(2) << "\n";
  state.device.poll(true);
  return 0;
}

// A headless CPU render state whose validation messages (with `validation`) land in `messages`.
base::Result<shell::RenderState> probe_render_state(bool validation,
                                                    const std::shared_ptr<ValidationMessages>& messages) {
  shell::GpuOptions options{.validation = validation};
  if (validation) {
    options.error_callback = [messages](gpu::MessageSeverity severity, const std::string& text) {
      if (severity == gpu::MessageSeverity::info) return;
      std::lock_guard lock(messages->mutex);
      messages->texts.push_back(text);
    };
  }
  return shell::create_headless_render_state(options);
}

// Prints the messages; the status, or 1 when there were any.
int status_with_messages(int status, ValidationMessages& messages, std::ostream& err) {
  std::lock_guard lock(messages.mutex);
  for (const std::string& text : messages.texts) err << "Validation: " << text << "\n";
  return messages.texts.empty() ? status : 1;
}

int run_upload(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  constexpr const char* usage =
      "usage: korvaine-render-probe upload FILE [--simple] [--preload] [--validate]\n";
  std::vector<std::string> positional;
  bool simple = false, preload = false, validate = false;
  for (const std::string& a : arguments) {
    if (a == "--simple") {
      simple = true;
    } else if (a == "--preload") {
      preload = true;
    } else if (a == "--validate") {
      validate = true;
    } else if (a.starts_with("--")) {
      err << "Unknown option \"" << a << "\"\n" << usage;
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1) {
    err << usage;
    return 2;
  }
  const std::filesystem::path file = positional[0];
  auto scene = prepare_scene_of(file, err);
  if (!scene) return 1;
  auto messages = std::make_shared<ValidationMessages>();
  int status = 1;
  {
    auto state = probe_render_state(validate, messages);
    if (!state) {
      err << "Could not create a GPU device: " << state.error() << "\n";
      return 1;
    }
    status = upload_in_a_frame(*state, *scene, file, simple, preload, out, err);
    scene.reset();  // its GPU objects go with the renderer; the device goes last
  }
  return status_with_messages(status, *messages, err);
}

// Every scene pipeline variant (each distinct shadow text at 1 and 4 samples, every slot), the
// depth prepasses and a shadow map's pipeline; one line per variant.
int run_pipelines(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  constexpr const char* usage = "usage: korvaine-render-probe pipelines [--validation]\n";
  bool validation = false;
  for (const std::string& a : arguments) {
    if (a != "--validation") {
      err << usage;
      return 2;
    }
    validation = true;
  }
  auto messages = std::make_shared<ValidationMessages>();
  int status = 0;
  {
    auto state = probe_render_state(validation, messages);
    if (!state) {
      err << "Could not create a GPU device: " << state.error() << "\n";
      return 1;
    }
    const gpu::Device& device = state->device;
    auto layout = gpu_3d_renderer::create_scene_bind_group_layout(device);
    if (!layout) {
      err << layout.error() << "\n";
      return 1;
    }
    using Q = app::ShadowQuality3d;
    for (std::uint32_t samples : {1u, 4u}) {
      std::vector<gpu_3d_renderer::ShadowSampleCounts> built;
      for (Q quality : {Q::off, Q::hard, Q::soft_low, Q::soft_medium, Q::soft_high, Q::soft_ultra}) {
        const auto counts = gpu_3d_renderer::shadow_sample_counts(quality);
        if (std::any_of(built.begin(), built.end(), [&](const auto& c) {
              return c.blocker == counts.blocker && c.filter == counts.filter;
            })) {
          continue;
        }
        built.push_back(counts);
        auto set = gpu_3d_renderer::build_scene_pipelines(device, *layout, gpu::TextureFormat::rgba16f,
                                                          samples, quality,
                                                          gpu_3d_renderer::ScenePipelineSlots::all(), false);
        if (!set) {
          err << set.error() << "\n";
          status = 1;
          continue;
        }
        out << "samples " << samples << ", shadow samples " << counts.blocker << "/" << counts.filter
            << ": " << gpu_3d_renderer::scene_pipeline_slot_count << " pipelines\n";
      }
    }
    auto prepasses = gpu_3d_renderer::create_depth_prepasses(device, *layout);
    auto transforms = device.create_buffer({.label = "korvaine probe transforms",
                                            .size_bytes = 128,
                                            .usage = gpu::BufferUsage::storage});
    if (!prepasses || !transforms) {
      err << (prepasses ? transforms.error() : prepasses.error()) << "\n";
      return 1;
    }
    auto shadow = gpu_3d_renderer::create_shadow_resources(device, *transforms);
    if (!shadow) {
      err << shadow.error() << "\n";
      return 1;
    }
    out << "depth prepasses: 4 pipelines\nshadow map: 1 pipeline\n";
    device.poll(true);
  }
  return status_with_messages(status, *messages, err);
}

// The start-up quality report of this machine's CPU device with the default preferences, on
// standard output; no file is written.
int run_quality_report(std::span<const std::string> arguments, std::ostream& out,
                       std::ostream& err) {
  if (!arguments.empty()) {
    err << "usage: korvaine-render-probe quality-report\n";
    return 2;
  }
  auto messages = std::make_shared<ValidationMessages>();
  auto state = probe_render_state(false, messages);
  if (!state) {
    err << "Could not create a GPU device: " << state.error() << "\n";
    return 1;
  }
  app::Preferences preferences;
  app::write_quality_report(
      preferences, *state,
      {.write_log_file = false, .also_to = [&out](std::string_view text) {
         // Standard error gets a blank line after the report; the report alone is printed.
         if (text.ends_with("\n\n")) text.remove_suffix(1);
         out << text;
       }});
  return 0;
}

constexpr Subcommand subcommands[] = {
    {"atlases", "atlases FILE OUTDIR [--mips]", run_atlases},
    {"scene", "scene FILE", run_scene},
    {"upload", "upload FILE [--simple] [--preload] [--validate]", run_upload},
    {"render", render_usage, run_render},
    {"pipelines", "pipelines [--validation]", run_pipelines},
    {"quality-report", "quality-report", run_quality_report},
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
    if (atlases.grid[i]) names.push_back(gpu_3d_renderer::grid_atlas_name(gpu_3d_renderer::grid_atlas(i)));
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
