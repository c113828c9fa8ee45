/*
 * Shows what is known about the open file: general data, geometry counts, materials, lights and
 * textures. The text functions turn document values into strings and rows without drawing, and the
 * drawing functions lay them out in a fixed header above a scrolling child window. For textures,
 * the referenced names are collected first, then matched by name with the textures that have
 * pixels, then looked up on disk. That lookup runs in every frame that draws the list, so a file
 * added or removed shows up without reopening the window.
 */
#include "apps/korvaine/src/app/ui/file_info_window.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "apps/korvaine/src/app/ui/window_text.h"
#include "apps/korvaine/src/app/ui_rows/ui_rows.h"
#include "apps/korvaine/src/document/diagnostic_text_internal.h"
#include "libs/base/text.h"

namespace korvaine::app::ui {

namespace fs = std::filesystem;
using document::OptionalSlot;

namespace {

constexpr const char* dot = " \xC2\xB7 ";      // " · "
constexpr const char* times = " \xC3\x97 ";    // " × "

std::string list3(const std::array<float, 3>& v) { return float_list_text(v); }
std::string list4(const std::array<float, 4>& v) { return float_list_text(v); }
std::string f3(double v) { return fixed_text(v, 3); }

// The channels are bytes, and std::to_string prints them as numbers rather than characters:
// channels 0 and 1 give "[0, 1]", no channels give "[]".
std::string channel_list(const std::vector<std::uint8_t>& channels) {
  std::string out = "[";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(channels[i]);
  }
  return out + "]";
}

// Holds a reference into the material, so a NamedSlot must not outlive the material it was made
// from.
struct NamedSlot {
  const char* name;
  const OptionalSlot& slot;
};

// Pairs each texture slot with its display name, empty slots included; authored_material_lines
// skips those. The order here is the order of the lines shown.
std::vector<NamedSlot> texture_slots(const document::Material3d& m) {
  return {{"Base color", m.base.color_map},
          {"Metalness", m.base.metalness_map},
          {"Specular color", m.base.specular_color_map},
          {"Specular strength", m.base.specular_strength_map},
          {"Roughness", m.base.roughness_map},
          {"Glossiness", m.base.glossiness_map},
          {"Normal", m.surface.normal},
          {"Bump", m.surface.bump},
          {"Displacement", m.surface.displacement},
          {"AO", m.surface.occlusion},
          {"Cavity", m.surface.cavity},
          {"Clearcoat", m.layers.clearcoat_map},
          {"Clearcoat roughness", m.layers.clearcoat_roughness_map},
          {"Clearcoat normal", m.layers.clearcoat_normal},
          {"Sheen color", m.layers.sheen_color_map},
          {"Sheen roughness", m.layers.sheen_roughness_map},
          {"Anisotropy", m.layers.anisotropy_map},
          {"Transmission", m.volume.transmission_map},
          {"Thickness", m.volume.thickness_map},
          {"Emission", m.emission.texture}};
}

// Counts the non-empty parts of a path, which tells a bare file name from one with folders:
// "wood.png" gives 1, "textures/wood.png" gives 2. A trailing slash yields an empty last part,
// which is not counted, so "textures/" gives 1.
std::size_t component_count(const fs::path& reference) {
  std::size_t n = 0;
  for (const fs::path& part : reference) {
    if (!part.empty()) ++n;
  }
  return n;
}

// Uses the error-code form of status, so a file system error does not throw. A failed query gives
// a status of type none, which counts as not existing.
bool exists_quietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

void grid(const char* id, const std::vector<std::pair<std::string, std::string>>& rows) {
  // EndTable may be called only when BeginTable returned true, hence the early return.
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp)) return;
  for (const auto& [label, value] : rows) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    plain_text(label);
    ImGui::TableNextColumn();
    wrapped_text(value);
  }
  ImGui::EndTable();
}

// The authored lines are drawn only for a material that kept its authored record; the mapped
// values are drawn for both kinds. The images are needed to turn the texture slots' indices into
// names.
void material_inspector_contents(const loader::MaterialUsage& usage, std::span<const document::SceneTexture> images) {
  const document::SurfaceMaterial3d& m = usage.material;
  if (m.authored) {
    const std::vector<std::string> lines = authored_material_lines(*m.authored, images);
    // The first line is the material's name and serves as the title, so authored_material_lines
    // must keep it in front.
    for (std::size_t i = 0; i < lines.size(); ++i) (i == 0 ? strong_text(lines[i]) : wrapped_text(lines[i]));
    ImGui::Separator();
    strong_text("Mapped renderer values");
  }
  grid("material_inspector_values", mapped_value_rows(m));
  if (!m.authored) secondary_text("Source UV sets, samplers, and unsupported properties were not preserved for this format.");
}

void texture_reference_row(const std::string& reference, const std::vector<LoadedTexture>& loaded,
                           const fs::path& model_path) {
  // The names must be equal character for character. When several loaded textures share a name,
  // the first one supplies the size.
  const auto match = std::find_if(loaded.begin(), loaded.end(), [&](const LoadedTexture& t) { return t.name == reference; });
  ImGui::PushID(reference.c_str());
  // The group makes the lines of this row a single item, so that its rectangle can be read back
  // for the border.
  ImGui::BeginGroup();
  plain_text(reference);
  if (match != loaded.end()) {
    plain_text(std::to_string(match->width) + times + std::to_string(match->height) + " pixels");
  } else {
    secondary_text("Not loaded");
  }
  // Whether the texture is loaded matters only when no file is found: it then decides if a bare
  // name is described as embedded.
  const TextureSource source = resolve_texture_source(model_path, reference, match != loaded.end());
  if (source.kind == TextureSource::Kind::found) {
    wrapped_text(source.text);
  } else if (source.kind != TextureSource::Kind::none) {
    secondary_text(source.text);
  }
  ImGui::EndGroup();
  // This reads the last submitted item, so it must directly follow EndGroup.
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // The border reaches at least across the available width and further if the text is wider. With
  // the group starting at x 10 and 300 available, the right edge is at 314 unless the text ends
  // beyond 310.
  ImGui::GetWindowDrawList()->AddRect({min.x - 4, min.y - 2}, {std::max(max.x, min.x + ImGui::GetContentRegionAvail().x) + 4, max.y + 2},
                                      ImGui::GetColorU32(ImGuiCol_Border), 4);
  ImGui::PopID();
}

void file_info_window_contents(const windows::FileInformation& info, const document::LoadedModel& model,
                               std::span<const loader::MaterialUsage> usage) {
  std::vector<std::pair<std::string, std::string>> general{{"Path", base::utf8_lossy(info.path.native())},
                                                           {"Format", info.format}};
  // The row is left out when the size is unknown, rather than showing zero.
  if (info.file_size_bytes) general.emplace_back("File size", ui_rows::format_byte_size(*info.file_size_bytes));
  grid("korvaine_file_info_general", general);
  ImGui::Dummy({0, 12});
  heading_text("Geometry");
  // The bounds are three sizes for a 3D scene and two for a flat drawing, which has only its view
  // extents.
  grid("korvaine_file_info_geometry",
       {{"Vertices / control points", std::to_string(info.vertex_count)},
        {"Triangles", std::to_string(info.triangle_count)},
        {"Line segments", std::to_string(info.segment_count)},
        {"Meshes", std::to_string(info.mesh_count)},
        {"Vector objects", std::to_string(info.vector_object_count)},
        {"Bounds", model.scene ? bounds_text(model.scene->bounds) : bounds_text(model.view_extents)}});
  ImGui::Dummy({0, 12});
  const document::Scene3d* scene = model.scene ? &*model.scene : nullptr;
  if (scene) {
    heading_text("Materials (" + std::to_string(usage.size()) + ")");
    secondary_text("Read-only authored channels and mapped renderer values. Some formats expose only compatibility values.");
    for (std::size_t i = 0; i < usage.size(); ++i) {
      ImGui::PushID("material_inspector");
      // The "###section" suffix gives every header the same id whatever its title, so the index
      // pushed here is what keeps the materials apart. In return, a header stays open when the
      // counts in its title change. Both pushes need their own PopID, also when the header is
      // closed.
      ImGui::PushID(int(i));
      const std::string title = material_section_title(i + 1, usage[i].meshes, usage[i].triangles) + "###section";
      if (ImGui::CollapsingHeader(title.c_str())) material_inspector_contents(usage[i], scene->textures);
      ImGui::PopID();
      ImGui::PopID();
    }
    if (!scene->lights.empty()) {
      ImGui::Separator();
      heading_text("Authored lights (" + std::to_string(scene->lights.size()) + ")");
      secondary_text("These lights are used when Authored Lights is selected.");
      for (std::size_t i = 0; i < scene->lights.size(); ++i) wrapped_text(light_text(i + 1, scene->lights[i]));
    }
    ImGui::Dummy({0, 12});
  }
  // Without a scene the list stays empty, and the function returns below before the scene pointer
  // is used.
  const std::vector<std::string> references = scene ? referenced_texture_names(*scene, usage) : std::vector<std::string>{};
  heading_text("Textures (" + std::to_string(references.size()) + ")");
  if (references.empty()) {
    secondary_text("No textures referenced.");
    return;
  }
  // The scene is not null here, because only a scene can have produced references. The list is
  // built once and shared by the rows.
  const std::vector<LoadedTexture> loaded = loaded_textures(*scene);
  for (const std::string& reference : references) {
    texture_reference_row(reference, loaded, model.path);
    ImGui::Dummy({0, 4});
  }
}

}  // namespace

std::string float_list_text(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += document::diagnostic::text(values[i]);
  }
  return out + "]";
}

// Prints the first three components as two hex digits each, so 255, 128, 0 becomes "#FF8000"; the
// fourth is left out. The buffer fits the hash sign, six digits and the terminating zero exactly.
std::string hex_color_text(const document::Rgba8& c) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", c[0], c[1], c[2]);
  return buffer;
}

std::string fixed_text(double value, int decimals) {
  // The largest double has 309 digits before the point. With a sign, the point and the three
  // decimals used here that makes 314 characters, so the buffer holds any value in full; snprintf
  // would cut off a longer text.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string optional_range_text(const document::SceneLight& light) {
  // The flag alone decides: the range value is ignored when the light has none, even if it is not
  // zero.
  return light.has_range ? "Some(" + document::diagnostic::text(light.range) + ")" : "None";
}

std::string alpha_handling_text(const document::SurfaceMaterial3d& m) {
  // Coverage is tested first, so a material with texture alpha and coverage is reported as
  // "Coverage" even at opacity 0.5. Being transmissive rules coverage out, and the same material
  // then falls through to "Blend".
  if (m.uses_texture_alpha && m.alpha_coverage && !m.transmissive) return "Coverage";
  // The limit lies slightly below 1, so an opacity that misses 1 only by rounding still counts as
  // opaque.
  if (m.transmissive || m.uses_texture_alpha || m.opacity < 0.9999999f) return "Blend";
  return "Opaque";
}

// For number 2 with 3 meshes and 120 triangles the title reads "Material 2 · 3 mesh(es), 120
// triangle(s)". The number is printed as given, so callers pass the index plus one.
std::string material_section_title(std::size_t number, std::uint64_t meshes, std::uint64_t triangles) {
  return "Material " + std::to_string(number) + dot + std::to_string(meshes) + " mesh(es), " +
         std::to_string(triangles) + " triangle(s)";
}

std::string light_text(std::size_t number, const document::SceneLight& light) {
  return std::to_string(number) + ": " + document::diagnostic_text(light.kind) + dot + "color " + list3(light.color) +
         dot + "intensity " + f3(light.intensity) + dot + "range " + optional_range_text(light) + dot + "position " +
         list3(light.position) + dot + "direction " + list3(light.direction);
}

// Gives the size along each axis, not the corners: a box from -1 to 2 in x starts with "3.000".
std::string bounds_text(const document::Bounds3d& b) {
  return f3(b.max[0] - b.min[0]) + times + f3(b.max[1] - b.min[1]) + times + f3(b.max[2] - b.min[2]);
}

std::string bounds_text(const document::Extents2d& e) { return f3(e.width()) + times + f3(e.height()); }

// Builds the authored part of the inspector as plain lines: the title, six lines of material
// values, two lines for each texture slot in use, and one for each unsupported property.
std::vector<std::string> authored_material_lines(const document::Material3d& m,
                                                 std::span<const document::SceneTexture> images) {
  using document::variant_name;
  std::vector<std::string> lines;
  // An unnamed material still needs a first line, because the inspector draws that line as the
  // title.
  lines.push_back(m.name ? *m.name : "Authored material");
  lines.push_back(std::string("Workflow: ") + variant_name(m.workflow) + dot + "alpha: " + variant_name(m.alpha) +
                  " (cutoff " + f3(m.alpha_cutoff) + ")" + dot + "sides: " + variant_name(m.sides));
  lines.push_back("Base " + list4(m.base.color) + dot + "metalness " + f3(m.base.metalness) + dot + "roughness " +
                  f3(m.base.roughness) + dot + "specular " + list3(m.base.specular_color) + times +
                  f3(m.base.specular_strength) + dot + "glossiness " + f3(m.base.glossiness));
  lines.push_back("Transmission " + f3(m.volume.transmission) + dot + "IOR " + f3(m.volume.ior) + dot + "thickness " +
                  f3(m.volume.thickness) + dot + "attenuation " + list3(m.volume.attenuation_color) + " / " +
                  f3(m.volume.attenuation_distance));
  lines.push_back("Subsurface " + list3(m.volume.subsurface_color) + " / " + f3(m.volume.subsurface_distance) + dot +
                  "emission " + list3(m.emission.color) + times + f3(m.emission.strength));
  lines.push_back("Clearcoat " + f3(m.layers.clearcoat) + " / " + f3(m.layers.clearcoat_roughness) + dot + "sheen " +
                  list3(m.layers.sheen_color) + " / " + f3(m.layers.sheen_roughness) + dot + "anisotropy " +
                  f3(m.layers.anisotropy) + " / " + f3(m.layers.anisotropy_rotation) + " rad");
  for (const NamedSlot& named : texture_slots(m)) {
    if (!named.slot) continue;
    const document::TextureSlot3d& slot = *named.slot;
    // A slot refers to its image by index. An index past the end of the images gets a placeholder
    // text instead of reading outside the span.
    const std::string image = slot.image < images.size() ? images[slot.image].name : "[unresolved image]";
    lines.push_back(std::string(named.name) + ": " + image + dot + "UV " + std::to_string(slot.uv_set) + dot +
                    channel_list(slot.channels) + " " + variant_name(slot.color_space) + dot +
                    document::diagnostic_text(slot.sampler) + dot + "invert " + (slot.invert ? "true" : "false"));
    // The two leading spaces set the transform off as a continuation of the slot line above.
    lines.push_back("  offset " + float_list_text(slot.transform.offset) + dot + "rotation " +
                    f3(slot.transform.rotation) + " rad" + dot + "scale " + float_list_text(slot.transform.scale));
  }
  for (const std::string& property : m.unsupported_properties) lines.push_back("Unsupported: " + property);
  return lines;
}

// Lists the values the renderer works with, as label and value pairs. The rows up to the UV
// transform are present for every material; a map gets a row only when the material names one.
std::vector<std::pair<std::string, std::string>> mapped_value_rows(const document::SurfaceMaterial3d& m) {
  std::vector<std::pair<std::string, std::string>> rows{
      {"Workflow", document::variant_name(m.texture_mode)},
      {"Base color", hex_color_text(m.base_color)},
      {"Specular color", hex_color_text(m.specular_color)},
      {"Roughness", f3(m.roughness)},
      {"Metalness", f3(m.metallic)},
      {"Clearcoat", f3(m.clearcoat)},
      {"Clearcoat roughness", f3(m.clearcoat_roughness)},
      {"Opacity", f3(m.opacity)},
      {"Alpha handling", alpha_handling_text(m)},
      {"Transmission", m.transmissive ? "true" : "false"},
      {"Transmission tint", hex_color_text(m.transmission_color)},
      {"IOR", f3(m.index_of_refraction)},
      {"Texture blend", f3(m.texture_blend)},
      {"Normal strength", f3(m.normal_strength)},
      {"Bump strength", f3(m.bump_strength)},
      {"Surface UV transform", "offset [" + f3(m.surface_texture_offset[0]) + ", " + f3(m.surface_texture_offset[1]) +
                                   "], rotation " + f3(m.surface_texture_rotation) + " rad, scale [" +
                                   f3(m.surface_texture_scale[0]) + ", " + f3(m.surface_texture_scale[1]) + "]"},
  };
  // The pairs refer to the names inside the material, so no strings are copied before it is known
  // which maps are set.
  const std::pair<const char*, const document::TextureName&> maps[] = {
      {"Base color map", m.diffuse_texture}, {"Opacity map", m.opacity_texture},     {"Normal map", m.normal_texture},
      {"Bump map", m.bump_texture},          {"Roughness map", m.roughness_texture}, {"Metalness map", m.metallic_texture},
  };
  for (const auto& [label, name] : maps) {
    if (!name) continue;
    // The label is compared as a string_view because comparing two char pointers would test
    // addresses, not text. Of these maps only the base color is marked as sRGB.
    rows.emplace_back(label, *name + (std::string_view(label) == "Base color map" ? " (sRGB)" : " (linear)"));
  }
  return rows;
}

// Collects each non-empty texture name once, in order of first appearance: the scene's own
// textures, then the names used by the materials. With a.png and b.png in the scene and a material
// using b.png and c.png, the result is a.png, b.png, c.png.
std::vector<std::string> referenced_texture_names(const document::Scene3d& scene,
                                                  std::span<const loader::MaterialUsage> usage) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  const auto add = [&](const std::string& name) {
    // The set only detects repeats; the vector keeps the order, which a sorted set would lose.
    if (!name.empty() && seen.insert(name).second) names.push_back(name);
  };
  for (const document::SceneTexture& texture : scene.textures) add(texture.name);
  for (const loader::MaterialUsage& u : usage) {
    const document::SurfaceMaterial3d& m = u.material;
    // A texture field missing from this list would be shown only if its name also stands among the
    // scene's textures.
    for (const document::TextureName* name :
         {&m.diffuse_texture, &m.opacity_texture, &m.normal_texture, &m.bump_texture, &m.roughness_texture,
          &m.metallic_texture, &m.specular_texture, &m.glossiness_texture, &m.occlusion_texture, &m.clearcoat_texture,
          &m.clearcoat_roughness_texture, &m.clearcoat_normal_texture, &m.transmission_texture,
          &m.diffuse_transmission_texture, &m.thickness_texture}) {
      if (*name) add(**name);
    }
  }
  return names;
}

std::vector<LoadedTexture> loaded_textures(const document::Scene3d& scene) {
  std::vector<LoadedTexture> loaded;
  for (const document::SceneTexture& t : scene.textures) {
    // A texture without pixels or with a zero dimension is left out, so its row says "Not loaded"
    // although the name is still listed.
    if (t.pixels && t.width > 0 && t.height > 0) loaded.push_back({t.name, t.width, t.height});
  }
  return loaded;
}

// Looks for the file where the reference points, then beside the model under its bare file name.
// For a model in /m/car and the reference tex/wood.png it tries /m/car/tex/wood.png, then
// /m/car/wood.png. If neither exists, a reference with folders is shown as written, and a bare
// name is called embedded or generated when its texture is loaded.
TextureSource resolve_texture_source(const fs::path& model_path, const std::string& reference, bool loaded) {
  const fs::path ref(reference);
  const fs::path folder = model_path.parent_path();
  fs::path candidate = ref.is_absolute() ? ref : folder / ref;
  // A reference ending in a slash has no file name. Joining the empty name would give the model's
  // folder itself, which exists and would pass as a match.
  if (!exists_quietly(candidate) && ref.has_filename()) {
    const fs::path beside = folder / ref.filename();
    if (exists_quietly(beside)) candidate = beside;
  }
  // The candidate may have been replaced above, so this covers both places; when both checks
  // failed it is still the first path, and the fallbacks below apply.
  if (exists_quietly(candidate)) {
    return {.kind = TextureSource::Kind::found, .path = candidate, .text = base::utf8_lossy(candidate.native())};
  }
  if (component_count(ref) < 2) {
    if (loaded) return {.kind = TextureSource::Kind::embedded, .text = "Embedded or generated texture"};
    return {};
  }
  return {.kind = TextureSource::Kind::reference, .text = "Source: " + reference};
}

windows::WindowReport file_info_window(const windows::FileInformation& info, const document::LoadedModel& model,
                                       std::span<const loader::MaterialUsage> usage) {
  windows::WindowReport report;
  const std::string name = base::utf8_lossy(info.path.filename().native());
  heading_text(name);
  const float close_width = ImGui::CalcTextSize("Close").x + 2 * ImGui::GetStyle().FramePadding.x;
  // Right-aligns the button: with the content ending at 500 and a button 50 wide, it starts at
  // 450. The max keeps it from moving left of the line's start in a narrow window.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - close_width));
  // The click only marks the report; the rest of the window is still drawn in this frame, and
  // closing is left to the caller.
  if (ImGui::Button("Close##file_info_close_button")) report.open = false;
  ImGui::Separator();
  // The zero size fills the remaining space, so only this part scrolls and the name and button
  // stay in view. EndChild is required even when BeginChild returns false, unlike EndTable in the
  // grid.
  if (ImGui::BeginChild("korvaine_file_info_scroll", {0, 0})) file_info_window_contents(info, model, usage);
  ImGui::EndChild();
  return report;
}

windows::WindowReport file_information_window(UpdateContext& u, const windows::FileInformation& info) {
  // The model is dereferenced below, so without one nothing is drawn and a default report is
  // returned.
  if (!u.state.model) return {};
  return file_info_window(info, *u.state.model, u.state.material_usage);
}

}  // namespace korvaine::app::ui
