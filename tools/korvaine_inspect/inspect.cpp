#include "tools/korvaine_inspect/inspect.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <nlohmann/json.hpp>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include "apps/korvaine/src/app/loader/animation.h"
#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/environment/hdr_import.h"
#include "platform/shell/render_state.h"
#include "platform/shell/texture_upload.h"
#include "apps/korvaine/src/document/scene_bounds.h"
#include "libs/base/files.h"
#include "libs/geometry2d/glyph_run.h"
#include "tools/geometry_json/geometry_json.h"

namespace korvaine::inspect {

namespace {

using nlohmann::ordered_json;

const char* usage =
    "usage: korvaine-inspect [--json] [--items] [--meshes] [--materials] [--prepare[=WxH]]\n"
    "                        [--animate T]... [--environment] FILE...\n"
    "Loads each FILE as the viewer does and prints its kind, view extents, layer names,\n"
    "background word and counts, or its error text (exit status 1).\n"
    "--json prints the same as one JSON object per file, with the display unit (\"units\").\n"
    "--items prints every drawing item as one JSON line instead (with its clip list, blur and\n"
    "inner glow, and numbers of its shared clip list and gradients, where it has them).\n"
    "--meshes adds one line per 3D mesh: counts, instances, sidedness and attributes, then the\n"
    "scene bounds, the segment count, one line per loose-triangle material (triangles, base\n"
    "colour, roughness, default) and one line per light.\n"
    "--materials adds every mesh's material (surface fields, authored material, notes) and\n"
    "the texture list with keys and sizes.\n"
    "--prepare[=WxH] prepares each FILE as the viewer's preloader does for a view of W x H points\n"
    "(1100 x 760 when not given) and prints the material usage, whether the view was prepared,\n"
    "the effect scale, the filled effect slots and whether geometry and texture bytes were released.\n"
    "--animate T evaluates each FILE's animation at T seconds and prints the frame kind, each\n"
    "mesh's vertex count (its model matrix for a transforms frame) and the frame's bounds; an\n"
    "error frame prints its text (exit status 1). Repeat it for several times: they are\n"
    "evaluated in order with one animation cache, each after a line \"  at T s\".\n"
    "--environment imports each FILE (OpenEXR or Ultra HDR JPEG) as an HDR lighting environment and\n"
    "prints its size, scale, lights (present, direction, u, v), regions, level counts and\n"
    "importance entries, or its error text (exit status 1).";

const char* kind_of(const document::LoadedModel& model) {
  return model.scene ? "3D" : "2D";
}

namespace zm = geometry2d;
using geometry_json::geometry_json;
using geometry_json::hex_word;
using geometry_json::paint_json;

}  // namespace

std::uint64_t part_triangles(const document::Scene3d& scene, const document::SceneNode& node) {
  std::uint64_t triangles = 0;
  for (std::uint32_t mesh : node.meshes) {
    if (mesh < scene.meshes.size()) triangles += scene.meshes[mesh].indices.size() / 3;
  }
  return triangles;
}

ModelCounts count_model(const document::LoadedModel& model) {
  ModelCounts counts;
  counts.drawing_items = model.items.size();
  if (!model.scene) return counts;
  const document::Scene3d& scene = *model.scene;
  std::unordered_set<const document::Material3d*> materials;
  counts.meshes = scene.meshes.size();
  for (const document::Mesh3d& mesh : scene.meshes) {
    counts.vertices += mesh.positions.size() / 3;
    counts.triangles += mesh.indices.size() / 3;
    if (mesh.material.authored) materials.insert(mesh.material.authored.get());
  }
  counts.triangles += scene.triangles.size();
  for (const document::SurfaceMaterial3d& material : scene.triangle_materials) {
    if (material.authored) materials.insert(material.authored.get());
  }
  counts.line_segments = scene.segments.size();
  counts.materials = materials.size();
  counts.textures = scene.textures.size();
  counts.lights = scene.lights.size();
  return counts;
}

base::Result<Options> parse_arguments(const std::vector<std::string>& arguments) {
  Options options;
  bool only_files = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!only_files && argument == "--") {
      only_files = true;
    } else if (!only_files && argument == "--json") {
      options.json = true;
    } else if (!only_files && argument == "--items") {
      options.items = true;
    } else if (!only_files && argument == "--meshes") {
      options.meshes = true;
    } else if (!only_files && argument == "--materials") {
      options.materials = true;
    } else if (!only_files && (argument == "--prepare" || argument.starts_with("--prepare="))) {
      PrepareSize size;
      if (argument.size() > 9) {
        const std::string value = argument.substr(10);
        unsigned width = 0, height = 0;
        char tail = 0;
        if (std::sscanf(value.c_str(), "%ux%u%c", &width, &height, &tail) != 2 || width == 0 || height == 0 ||
            width > 65536 || height > 65536) {
          return base::make_error("--prepare takes a size like 1100x760, not \"" + value + "\"\n" + usage);
        }
        size = {width, height};
      }
      options.prepare = size;
    } else if (!only_files && argument == "--animate") {
      float time_s = 0;
      char tail = 0;
      if (i + 1 >= arguments.size() || std::sscanf(arguments[i + 1].c_str(), "%f%c", &time_s, &tail) != 1) {
        return base::make_error("--animate takes a time in seconds\n" + std::string(usage));
      }
      options.animate_s.push_back(time_s);
      ++i;
    } else if (!only_files && argument == "--environment") {
      options.environment = true;
    } else if (!only_files && (argument == "--help" || argument == "-h")) {
      return base::make_error(usage);
    } else if (!only_files && argument.starts_with("-") && argument != "-") {
      return base::make_error("Unknown option \"" + argument + "\"\n" + usage);
    } else {
      options.files.emplace_back(argument);
    }
  }
  if (options.files.empty()) return base::make_error(usage);
  return options;
}

std::string text_summary(const document::LoadedModel& model) {
  const ModelCounts c = count_model(model);
  const document::Extents2d& e = model.view_extents;
  std::string out = base::path_text(model.path) + ": " + kind_of(model) + "\n";
  auto line = [&out](const std::string& name, const std::string& value) {
    out += "  " + name + ": " + value + "\n";
  };
  auto number = [](double v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return std::string(buffer);
  };
  line("view extents",
       number(e.min_x) + " " + number(e.min_y) + " " + number(e.max_x) + " " + number(e.max_y));
  std::string layers;
  for (const std::string& name : model.layer_names) {
    if (!layers.empty()) layers += ", ";
    layers += '"' + name + '"';
  }
  line("layers", layers.empty() ? "(none)" : layers);
  line("background", hex_word(model.adapted_background));
  line("meshes", std::to_string(c.meshes));
  line("vertices", std::to_string(c.vertices));
  line("triangles", std::to_string(c.triangles));
  line("line segments", std::to_string(c.line_segments));
  line("drawing items", std::to_string(c.drawing_items));
  line("materials", std::to_string(c.materials));
  line("textures", std::to_string(c.textures));
  line("lights", std::to_string(c.lights));
  // What the import left out without failing.
  for (const std::string& diagnostic : model.diagnostics) line("left out", diagnostic);
  // The CAD part tree, one line per node, indented by depth (parents come first).
  if (model.scene && !model.scene->nodes.empty()) {
    const auto& nodes = model.scene->nodes;
    line("parts", std::to_string(nodes.size()));
    std::vector<std::size_t> depth(nodes.size(), 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].parent && *nodes[i].parent < i) depth[i] = depth[*nodes[i].parent] + 1;
      out += std::string(4 + 2 * depth[i], ' ') + (nodes[i].name.empty() ? "(unnamed)" : nodes[i].name) +
             ": " + std::to_string(part_triangles(*model.scene, nodes[i])) + " triangles\n";
    }
  }
  return out;
}

std::string json_summary(const document::LoadedModel& model) {
  ordered_json object;
  object["path"] = base::path_text(model.path);
  if (model.failed()) {
    object["error"] = model.error;
    return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
  const ModelCounts c = count_model(model);
  const document::Extents2d& e = model.view_extents;
  object["kind"] = kind_of(model);
  object["view_extents"] = {e.min_x, e.min_y, e.max_x, e.max_y};
  object["layers"] = model.layer_names;
  object["background"] = hex_word(model.adapted_background);
  object["units"] = model.units_label.empty() ? ordered_json(nullptr) : ordered_json(model.units_label);
  object["counts"] = {{"meshes", c.meshes},
                      {"vertices", c.vertices},
                      {"triangles", c.triangles},
                      {"line_segments", c.line_segments},
                      {"drawing_items", c.drawing_items},
                      {"materials", c.materials},
                      {"textures", c.textures},
                      {"lights", c.lights}};
  if (!model.diagnostics.empty()) object["diagnostics"] = model.diagnostics;
  if (model.scene && !model.scene->nodes.empty()) {
    ordered_json parts = ordered_json::array();
    for (const document::SceneNode& node : model.scene->nodes) {
      ordered_json part;
      part["name"] = node.name;
      part["parent"] = node.parent ? ordered_json(*node.parent) : ordered_json(nullptr);
      part["triangles"] = part_triangles(*model.scene, node);
      parts.push_back(std::move(part));
    }
    object["parts"] = std::move(parts);
  }
  // Layer names may hold bytes that are not UTF-8; replace them rather than fail.
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string mesh_lines(const document::LoadedModel& model) {
  std::string out;
  if (!model.scene) return out;
  const document::Scene3d& scene = *model.scene;
  for (std::size_t i = 0; i < scene.meshes.size(); ++i) {
    const document::Mesh3d& mesh = scene.meshes[i];
    std::size_t instances = 0;
    if (i < scene.instance_transforms.size() && scene.instance_transforms[i]) {
      instances = scene.instance_transforms[i]->size();
    }
    auto yes_no = [](bool v) { return v ? "yes" : "no"; };
    out += "  mesh " + std::to_string(i) + ": vertices " + std::to_string(mesh.positions.size() / 3) +
           ", triangles " + std::to_string(mesh.indices.size() / 3) + ", instances " +
           std::to_string(instances) + ", double-sided " + yes_no(mesh.double_sided) +
           ", normals " + yes_no(!mesh.normals.empty()) + ", uv0 " +
           yes_no(!mesh.texcoords.empty()) + ", uv1 " + yes_no(!mesh.texcoords_1.empty()) +
           ", tangents " + yes_no(!mesh.tangents.empty()) + "\n";
  }
  auto number = [](double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    return std::string(buffer);
  };
  auto triple = [&](const auto& v) {
    return "(" + number(v[0]) + ", " + number(v[1]) + ", " + number(v[2]) + ")";
  };
  out += "  bounds: min " + triple(scene.bounds.min) + ", max " + triple(scene.bounds.max) + "\n";
  out += "  segments: " + std::to_string(scene.segments.size()) + "\n";
  // Loose triangles by the material values shown, in order of first use.
  struct LooseMaterial {
    document::Rgba8 base_color;
    float roughness;
    bool is_default;
    std::uint64_t triangles;
  };
  std::vector<LooseMaterial> loose;
  for (const document::LooseTriangle3d& triangle : scene.triangles) {
    const document::SurfaceMaterial3d& m = scene.material_of(triangle);
    auto same = [&](const LooseMaterial& l) {
      return l.base_color == m.base_color && l.roughness == m.roughness && l.is_default == m.is_default;
    };
    if (!loose.empty() && same(loose.back())) {
      ++loose.back().triangles;
    } else if (auto found = std::find_if(loose.begin(), loose.end(), same); found != loose.end()) {
      ++found->triangles;
    } else {
      loose.push_back({m.base_color, m.roughness, m.is_default, 1});
    }
  }
  for (std::size_t i = 0; i < loose.size(); ++i) {
    const LooseMaterial& l = loose[i];
    out += "  loose material " + std::to_string(i) + ": triangles " + std::to_string(l.triangles) +
           ", base colour (" + std::to_string(l.base_color[0]) + ", " + std::to_string(l.base_color[1]) + ", " +
           std::to_string(l.base_color[2]) + ", " + std::to_string(l.base_color[3]) + "), roughness " +
           number(l.roughness) + ", default " + (l.is_default ? "yes" : "no") + "\n";
  }
  for (std::size_t i = 0; i < scene.lights.size(); ++i) {
    const document::SceneLight& light = scene.lights[i];
    out += "  light " + std::to_string(i) + ": range " +
           (light.has_range ? number(light.range) : std::string("none")) + ", kind " +
           document::diagnostic_text(light.kind) + ", color " + triple(light.color) + ", intensity " +
           number(light.intensity) + ", position " + triple(light.position) + ", direction " +
           triple(light.direction) + "\n";
  }
  return out;
}

namespace {

// The parts of a diagnostic list or record body split at its top-level ", " (outside quotes
// and brackets).
std::vector<std::string_view> top_level_parts(std::string_view body) {
  std::vector<std::string_view> parts;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ')' || c == ']') {
      --depth;
    } else if (depth == 0 && c == ',' && i + 1 < body.size() && body[i + 1] == ' ') {
      parts.push_back(body.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  if (start < body.size()) parts.push_back(body.substr(start));
  return parts;
}

// A diagnostic text with the material records (and lists of texts) laid out one field per
// line; texture slots and other small records stay on their line.
std::string expand_record(std::string_view text, const std::string& indent) {
  static constexpr std::string_view expanded[] = {"SurfaceMaterial3d", "Material3d", "Base3d",
                                                  "Surface3d",         "Layers3d",   "Volume3d",
                                                  "Emission3d"};
  if (text.starts_with("Some(") && text.ends_with(")")) {
    return "Some(" + expand_record(text.substr(5, text.size() - 6), indent) + ")";
  }
  if (text.size() > 2 && text.front() == '[' && text[1] == '"' && text.back() == ']') {
    std::string out = "[\n";
    for (std::string_view part : top_level_parts(text.substr(1, text.size() - 2))) {
      out += indent + "  " + std::string(part) + "\n";
    }
    return out + indent + "]";
  }
  std::size_t brace = text.find(" { ");
  if (brace == std::string_view::npos || !text.ends_with(" }")) return std::string(text);
  std::string_view name = text.substr(0, brace);
  if (std::find(std::begin(expanded), std::end(expanded), name) == std::end(expanded)) {
    return std::string(text);
  }
  std::string out = std::string(name) + " {\n";
  std::string_view body = text.substr(brace + 3, text.size() - brace - 5);
  for (std::string_view field : top_level_parts(body)) {
    std::size_t colon = field.find(": ");
    if (colon == std::string_view::npos) {
      out += indent + "  " + std::string(field) + "\n";
      continue;
    }
    out += indent + "  " + std::string(field.substr(0, colon + 2)) +
           expand_record(field.substr(colon + 2), indent + "  ") + "\n";
  }
  return out + indent + "}";
}

}  // namespace

std::string material_lines(const document::LoadedModel& model) {
  std::string out;
  if (!model.scene) return out;
  const document::Scene3d& scene = *model.scene;
  for (std::size_t i = 0; i < scene.meshes.size(); ++i) {
    out += "  mesh " + std::to_string(i) + " material: " +
           expand_record(document::diagnostic_text(scene.meshes[i].material), "  ") + "\n";
  }
  for (std::size_t i = 0; i < scene.textures.size(); ++i) {
    const document::SceneTexture& texture = scene.textures[i];
    out += "  texture " + std::to_string(i) + ": \"" + texture.name + "\" " +
           std::to_string(texture.width) + " x " + std::to_string(texture.height) + "\n";
  }
  return out;
}

std::string items_lines(const document::LoadedModel& model) {
  std::string out;
  // Shared values are numbered in order of first use, so equal numbers mean one shared value.
  std::unordered_map<const void*, std::uint64_t> clip_numbers;
  std::unordered_map<const void*, std::uint64_t> gradient_numbers;
  auto number = [](std::unordered_map<const void*, std::uint64_t>& numbers, const void* key) {
    return numbers.emplace(key, numbers.size()).first->second;
  };
  auto gradient_number = [&](const std::optional<zm::Paint>& paint) -> ordered_json {
    if (!paint) return nullptr;
    const auto* gradient = std::get_if<std::shared_ptr<const zm::GradientPaint>>(&*paint);
    if (!gradient) return nullptr;
    return number(gradient_numbers, gradient->get());
  };
  for (const zm::DrawingItem& item : model.items) {
    ordered_json line;
    line["name"] = item.name;
    const zm::PaintStyle& style = item.style;
    ordered_json st;
    st["stroke_width"] = style.stroke_width ? ordered_json(*style.stroke_width) : ordered_json(nullptr);
    st["stroke"] = paint_json(style.stroke);
    st["fill"] = paint_json(style.fill);
    st["stroke_opacity"] = style.stroke_opacity;
    st["fill_opacity"] = style.fill_opacity;
    st["fill_rule"] = static_cast<int>(style.fill_rule);
    line["style"] = std::move(st);
    ordered_json geometry = ordered_json::array();
    geometry2d::for_each_drawn_geometry(item.geometry, [&](const auto& g) { geometry.push_back(geometry_json(g)); });
    line["geometry"] = std::move(geometry);
    // Clips, effects and gradient numbers only where an item has them.
    const ordered_json stroke_gradient = gradient_number(style.stroke);
    const ordered_json fill_gradient = gradient_number(style.fill);
    if (!stroke_gradient.is_null() || !fill_gradient.is_null()) {
      line["gradients"] = {{"stroke", stroke_gradient}, {"fill", fill_gradient}};
    }
    if (item.clip && !item.clip->empty()) {
      ordered_json clips = ordered_json::array();
      for (const zm::SvgClipPath& clip : *item.clip) {
        ordered_json shapes = ordered_json::array();
        for (const auto& g : clip.geometry) shapes.push_back(geometry_json(g));
        clips.push_back({{"geometry", std::move(shapes)}, {"even_odd", clip.even_odd}});
      }
      line["clip_list"] = number(clip_numbers, item.clip.get());
      line["clip"] = std::move(clips);
    }
    if (const zm::SvgGaussianBlur* blur = item.blur()) {
      line["blur"] = {{"transform", geometry_json::affine_json(blur->transform)}, {"id", blur->id},
                      {"opacity", blur->opacity}, {"std_dev_x", blur->std_dev_x}, {"std_dev_y", blur->std_dev_y}};
    }
    if (const zm::SvgInnerGlow* glow = item.inner_glow()) {
      line["inner_glow"] = {{"transform", geometry_json::affine_json(glow->transform)}, {"id", glow->id},
                            {"std_dev_x", glow->std_dev_x}, {"std_dev_y", glow->std_dev_y},
                            {"color", {glow->color[0], glow->color[1], glow->color[2]}}};
    }
    out += line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    out += "\n";
  }
  return out;
}

namespace {

// Texture uploads through a headless render state, as the preloader's GUI context does in the
// window; repaints go nowhere.
class HeadlessGui : public app::loader::GuiContext {
 public:
  explicit HeadlessGui(std::optional<shell::RenderState> state) : state_(std::move(state)) {}
  void request_repaint() override {}
  base::Result<shell::TextureHandle> upload_texture(const shell::TextureUpload& upload) override {
    if (!state_) return base::make_error("no GPU to upload to");
    return shell::upload_texture(*state_, upload);
  }

 private:
  std::optional<shell::RenderState> state_;
};

bool pixels_released(const document::Scene3d& scene) {
  return std::all_of(scene.textures.begin(), scene.textures.end(),
                     [](const document::SceneTexture& t) { return !t.pixels || t.pixels->empty(); });
}

}  // namespace

std::string preparation_lines(const app::loader::PreparedDocument& prepared, const PrepareSize& size) {
  std::string out = "  prepared for " + std::to_string(size.width) + " x " + std::to_string(size.height) + "\n";
  out += "  material usage: " + std::to_string(prepared.material_usage.size()) + "\n";
  for (std::size_t i = 0; i < prepared.material_usage.size(); ++i) {
    const app::loader::MaterialUsage& usage = prepared.material_usage[i];
    const document::SurfaceMaterial3d& m = usage.material;
    const std::string name = m.authored && m.authored->name ? *m.authored->name : std::string();
    out += "    usage " + std::to_string(i) + ": \"" + name + "\" triangles " + std::to_string(usage.triangles) +
           " meshes " + std::to_string(usage.meshes) + (m.is_default ? " default" : "") + "\n";
  }
  out += "  view prepared: " + std::to_string(prepared.view_prepared) + "\n";
  char scale[64];
  std::snprintf(scale, sizeof scale, "%.9g", prepared.effect_scale);
  out += std::string("  effect scale: ") + scale + "\n";
  const std::size_t filled = std::count_if(prepared.item_textures.begin(), prepared.item_textures.end(),
                                           [](const auto& slot) { return static_cast<bool>(slot.texture); });
  out += "  effect slots filled: " + std::to_string(filled) + " of " + std::to_string(prepared.item_textures.size()) + "\n";
  const document::Scene3d* scene = prepared.model && prepared.model->scene ? &*prepared.model->scene : nullptr;
  if (scene) {
    const bool geometry = scene->meshes.empty() && scene->segments.empty() && scene->triangles.empty() &&
                          scene->mesh_transforms.empty() && scene->instance_transforms.empty();
    out += std::string("  geometry released: ") + (geometry ? "yes" : "no") + "\n";
    out += std::string("  texture bytes released: ") + (pixels_released(*scene) ? "yes" : "no") + "\n";
  } else {
    out += "  geometry released: no 3D scene\n";
  }
  return out;
}

base::Result<std::string> animation_lines(const document::LoadedModel& model, float time_s) {
  app::loader::AnimationCache cache;
  return animation_lines(model, time_s, cache);
}

base::Result<std::string> animation_lines(const document::LoadedModel& model, float time_s,
                                          app::loader::AnimationCache& cache) {
  if (!model.animation) return base::make_error("the file has no animation");
  document::AnimatedFrame frame = app::loader::evaluate_animation(*model.animation, cache, time_s);
  if (auto* error = std::get_if<document::AnimationError>(&frame)) return base::make_error(error->text);
  std::string out;
  document::Bounds3d bounds;
  if (auto* scene = std::get_if<document::Scene3d>(&frame)) {
    out += "  frame: scene\n";
    for (std::size_t m = 0; m < scene->meshes.size(); ++m) {
      out += "  mesh " + std::to_string(m) + ": " + std::to_string(scene->meshes[m].positions.size() / 3) + " vertices\n";
    }
    bounds = scene->bounds;
  } else if (auto* transforms = std::get_if<document::AnimatedMeshTransforms>(&frame)) {
    out += "  frame: mesh transforms\n";
    out += "  transforms: " + std::to_string(transforms->transforms.size()) + "\n";
    for (std::size_t m = 0; m < transforms->transforms.size(); ++m) {
      out += "  mesh " + std::to_string(m) + ": model";
      for (float v : transforms->transforms[m].model) {
        char number[32];
        std::snprintf(number, sizeof number, " %.6g", v);
        out += number;
      }
      out += "\n";
    }
    bounds = transforms->bounds;
    if (document::is_empty(bounds) && model.scene) bounds = model.scene->bounds;
  } else {
    const auto& updates = std::get<document::AnimatedVertexUpdates>(frame);
    out += "  frame: vertex updates\n";
    for (std::size_t m = 0; m < updates.meshes.size(); ++m) {
      const std::size_t vertices = updates.meshes[m] ? updates.meshes[m]->positions.size() / 3 : 0;
      out += "  mesh " + std::to_string(m) + ": " + std::to_string(vertices) + " vertices\n";
    }
    bounds = updates.bounds;
  }
  char line[256];
  std::snprintf(line, sizeof line, "  bounds: %.6f %.6f %.6f to %.6f %.6f %.6f\n", bounds.min[0], bounds.min[1],
                bounds.min[2], bounds.max[0], bounds.max[1], bounds.max[2]);
  out += line;
  return out;
}

int run(const Options& options, std::ostream& out, std::ostream& err) {
  return run(options, out, err, app::loader::model_importers({.step_profile = options.step_profile}));
}

std::string environment_lines(const environment::PreparedEnvironment& prepared) {
  const auto number = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", v);
    return std::string(text);
  };
  const environment::RgbaFloatImage* level0 =
      prepared.source_mips.empty() ? nullptr : &prepared.source_mips.front();
  const environment::HalfFloatLevel* background =
      prepared.background_mips.empty() ? nullptr : &prepared.background_mips.front();
  std::string out = "  size: " + std::to_string(background ? background->width : 0) + " x " +
                    std::to_string(background ? background->height : 0) + " (lighting " +
                    std::to_string(level0 ? level0->width : 0) + " x " + std::to_string(level0 ? level0->height : 0) +
                    ")\n";
  out += "  scale: " + number(prepared.scale) + "\n";
  const auto light = [&](const char* name, const environment::EstimatedLight& l) {
    std::string line = std::string("  ") + name + ": present " + std::to_string(l.present);
    if (l.present) {
      const auto& d = l.direction;
      double u = std::atan2(-double(d[1]), double(d[0])) / (2 * std::numbers::pi);
      if (u < 0) u += 1;
      const double v = std::acos(std::clamp(double(d[2]), -1.0, 1.0)) / std::numbers::pi;
      line += " direction " + number(d[0]) + " " + number(d[1]) + " " + number(d[2]) + " u " + number(u) + " v " +
              number(v);
    }
    return line + "\n";
  };
  out += light("key", prepared.light_estimate.key) + light("fill", prepared.light_estimate.fill);
  const auto region = [&](const environment::EnvironmentRegion& r) {
    return number(r.min_u) + " " + number(r.min_v) + " " + number(r.max_u) + " " + number(r.max_v);
  };
  out += "  regions: key " + region(prepared.regions.key) + " fill " + region(prepared.regions.fill) + "\n";
  out += "  levels: source " + std::to_string(prepared.source_mips.size()) + " background " +
         std::to_string(prepared.background_mips.size()) + "\n";
  out += "  importance entries: " + std::to_string(prepared.importance_samples.size()) + "\n";
  return out;
}

int run(const Options& options, std::ostream& out, std::ostream& err, document::ModelFormatTable rows) {
  int status = 0;
  if (options.environment) {
    for (const std::filesystem::path& file : options.files) {
      auto prepared = environment::import_custom_hdr(file);
      if (!prepared) {
        err << base::path_text(file) << ": " << prepared.error() << "\n";
        status = 1;
        continue;
      }
      out << base::file_name_text(file) << ": environment\n" << environment_lines(*prepared);
    }
    return status;
  }
  if (options.prepare) {
    auto state = shell::create_headless_render_state({});
    if (!state) err << "Effect textures will not be uploaded: " << state.error() << "\n";
    auto gui = std::make_shared<HeadlessGui>(state ? std::optional(std::move(*state)) : std::nullopt);
    const app::loader::PreparationView view{
        gui, {0.0f, 0.0f, float(options.prepare->width), float(options.prepare->height)}};
    for (const std::filesystem::path& file : options.files) {
      const auto prepared =
          app::loader::load_and_prepare_document(file, view, document::LoadProgress::create(), rows);
      if (prepared.error_text) {
        err << *prepared.error_text << "\n";
        status = 1;
        continue;
      }
      out << file.filename().string() << ":\n" << preparation_lines(prepared, *options.prepare);
    }
    return status;
  }
  for (const std::filesystem::path& file : options.files) {
    const document::LoadedModel model =
        document::load_model_with_progress(file, document::LoadProgress::create(), rows);
    if (model.failed()) status = 1;
    if (!options.animate_s.empty()) {
      if (model.failed()) {
        err << model.error << "\n";
        continue;
      }
      app::loader::AnimationCache cache;
      bool header = false;
      for (float time_s : options.animate_s) {
        auto lines = animation_lines(model, time_s, cache);
        if (!lines) {
          err << lines.error() << "\n";
          status = 1;
          continue;
        }
        if (!header) out << file.filename().string() << ":\n";
        header = true;
        if (options.animate_s.size() > 1) {
          char at[48];
          std::snprintf(at, sizeof at, "  at %g s\n", time_s);
          out << at;
        }
        out << *lines;
      }
      continue;
    }
    if (options.items && !model.failed()) {
      out << items_lines(model);
    } else if (options.json) {
      out << json_summary(model) << "\n";
    } else if (model.failed()) {
      err << model.error << "\n";
    } else {
      out << text_summary(model);
      if (options.meshes) out << mesh_lines(model);
      if (options.materials) out << material_lines(model);
    }
  }
  return status;
}

}  // namespace korvaine::inspect
