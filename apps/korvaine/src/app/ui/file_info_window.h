// The File Information window: what the open document is (path, format, size), its geometry
// counts and bounds, and for a 3D scene every surface material with the renderer's mapped values
// (and the authored record where the format kept one), the authored lights and the referenced
// textures with where their source was found. Read-only; rebuilt from the document every frame.
// The texture probes use non-throwing metadata calls and never open a file. The formatters are
// pure; the drawing runs on the GUI thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/korvaine/src/app/loader/document_loader.h"
#include "apps/korvaine/src/app/windows/windows.h"
#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/surface_material.h"

namespace korvaine::app::ui {

// ---- formatters ----

// Floats in their shortest round-trip form in brackets: "[1.0, 0.5]".
std::string float_list_text(std::span<const float> values);
// "#" and two upper-case hex digits each for red, green and blue: "#BEBEBE".
std::string hex_color_text(const document::Rgba8& color);
// A float with exactly `decimals` decimals.
std::string fixed_text(double value, int decimals);
// "Some(5.0)" or "None".
std::string optional_range_text(const document::SceneLight& light);
// "Coverage" for texture alpha with coverage when not transmissive; "Blend" when transmissive,
// with texture alpha, or opacity below 0.9999999; else "Opaque".
std::string alpha_handling_text(const document::SurfaceMaterial3d& material);
// "Material 2 · 3 mesh(es), 12 triangle(s)".
std::string material_section_title(std::size_t number, std::uint64_t meshes, std::uint64_t triangles);
// "1: Spot { inner_cone_angle: 0.1, outer_cone_angle: 0.5 } · color [1.0, 1.0, 1.0] · ...".
std::string light_text(std::size_t number, const document::SceneLight& light);
// The extents along each axis with three decimals, joined by " × ".
std::string bounds_text(const document::Bounds3d& bounds);
std::string bounds_text(const document::Extents2d& extents);

// The lines of an authored material, as the inspector shows them above the mapped values:
// name, workflow line, base, transmission, subsurface, clearcoat lines, two lines per present
// texture slot (images resolve the slot's image index), one per unsupported property.
std::vector<std::string> authored_material_lines(const document::Material3d& material,
                                                 std::span<const document::SceneTexture> images);

// The mapped renderer values as (label, value) rows.
std::vector<std::pair<std::string, std::string>> mapped_value_rows(const document::SurfaceMaterial3d& material);

// ---- textures ----

struct LoadedTexture {
  std::string name;
  std::uint32_t width = 0, height = 0;
};

// The texture names the scene references, in its order without repeats (its texture list, then
// names of the usage list's materials that are not in it), and those that were loaded.
std::vector<std::string> referenced_texture_names(const document::Scene3d& scene,
                                                  std::span<const loader::MaterialUsage> usage);
std::vector<LoadedTexture> loaded_textures(const document::Scene3d& scene);

// Where a reference's source was looked for and what the row shows below the size line.
struct TextureSource {
  enum class Kind : std::uint8_t { found, embedded, reference, none };
  Kind kind = Kind::none;
  std::filesystem::path path;  // with `found`
  std::string text;            // the line shown; empty with `none`
};

// The reference itself when absolute, else beside the model (the model's folder joined with
// it); when that is missing and the reference has a file name, the model's folder joined with
// the file name. Found: its path. Otherwise "Embedded or generated texture" for a reference of
// fewer than two components that was loaded, "Source: <reference>" for two or more, else none.
TextureSource resolve_texture_source(const std::filesystem::path& model_path, const std::string& reference,
                                     bool loaded);

// ---- window ----

// The body: header, separator and the scroll area with the grids and sections; `model` and
// `usage` are the displayed document's.
windows::WindowReport file_info_window(const windows::FileInformation& info, const document::LoadedModel& model,
                                       std::span<const loader::MaterialUsage> usage);

// The body for the window host.
windows::WindowReport file_information_window(UpdateContext& update, const windows::FileInformation& info);

}  // namespace korvaine::app::ui
