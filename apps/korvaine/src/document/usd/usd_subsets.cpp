/*
 * Gathers the materials a USD mesh needs and works out which one each face uses. The mesh's
 * display colour and opacity form one fallback surface, which is cloned for each binding lookup.
 * The mesh's own binding goes in first and takes index 0; each accepted subset then appends its
 * material and writes that index into the faces it lists. The first error ends the build, so a
 * caller gets a complete table or none.
 */
#include "apps/korvaine/src/document/usd/usd_subsets.h"

#include <algorithm>

#include "apps/korvaine/src/document/usd/usd_traverse.h"

namespace korvaine::document {
namespace {

// A token attribute of a subset, or nothing.
base::Result<std::optional<std::string>> subset_token(const usd::Prim& subset,
                                                      std::string_view name) {
  std::optional<usd::Value> value = usd_default_value(subset, name);
  if (!value) return std::optional<std::string>();
  auto text = value->as_text();
  if (!text.ok()) {
    return base::make_error("could not read geometry subset " + subset.path().text() + ": " +
                            text.error());
  }
  return std::optional<std::string>(std::string(*text));
}

}  // namespace

base::Result<SurfaceMaterial3d> usd_fallback_surface(const usd::Prim& mesh) {
  SurfaceMaterial3d surface = default_surface_material();
  if (std::optional<usd::Value> value = usd_default_value(mesh, "primvars:displayColor")) {
    auto colors = value->as_float3_array();
    if (!colors.ok()) return base::make_error("could not read display color: " + colors.error());
    // A surface holds a single colour, so an array of any other length, such as one colour per
    // point, leaves the default colour and is_default as they were.
    if (colors->size() == 1) {
      const auto& c = (*colors)[0];
      surface.base_color = {linear_to_srgb_byte(c[0]), linear_to_srgb_byte(c[1]),
                            linear_to_srgb_byte(c[2]), 255};
      surface.is_default = false;
    }
  }
  if (std::optional<usd::Value> value = usd_default_value(mesh, "primvars:displayOpacity")) {
    const usd::ValueType* type = value->type();
    if (!value->is_array() || type == nullptr || !type->is_floating() ||
        type->component_count != 1) {
      return base::make_error("could not read display opacity: value of type " +
                              value->type_name() + " is not float[]");
    }
    if (value->element_count() == 1) {
      surface.opacity = std::clamp(static_cast<float>(value->component(0, 0)), 0.0f, 1.0f);
      surface.is_default = false;
    }
  }
  return surface;
}

base::Result<UsdMaterialGroups> build_usd_material_groups(const usd::Stage& stage,
                                                          const usd::Prim& mesh,
                                                          std::span<const usd::Path> subsets,
                                                          std::uint64_t face_count) {
  auto fallback = usd_fallback_surface(mesh);
  if (!fallback.ok()) return std::move(fallback).take_error();
  UsdMaterialGroups result;
  auto own = usd_material_binding(stage, mesh.path(), clone_surface_material(*fallback));
  if (!own.ok()) return std::move(own).take_error();
  result.groups.push_back(std::move(*own));
  // Zero serves twice: it means the mesh's own material and, in the overlap test below, a face
  // that no subset has claimed yet.
  result.face_groups.assign(face_count, 0);

  for (const usd::Path& path : subsets) {
    std::optional<usd::Prim> subset = prim_as_type(stage, path, "GeomSubset");
    if (!subset) continue;
    auto element_type = subset_token(*subset, "elementType");
    if (!element_type.ok()) return std::move(element_type).take_error();
    // An unauthored elementType is accepted as face, whereas an unauthored familyName further down
    // rules the subset out.
    if (*element_type && **element_type != "face") continue;
    auto family = subset_token(*subset, "familyName");
    if (!family.ok()) return std::move(family).take_error();
    if (!*family || **family != "materialBind") continue;
    std::optional<usd::Value> value = usd_default_value(*subset, "indices");
    if (!value) return base::make_error("has no subset indices");
    auto indices = value->as_int_array();
    if (!indices.ok()) return base::make_error("subset indices has an unsupported value type");

    // Taken before the push, so it equals the index the new material will get: 1 for the first
    // accepted subset.
    const std::uint64_t group = result.groups.size();
    auto bound = usd_material_binding(stage, path, clone_surface_material(*fallback));
    if (!bound.ok()) return std::move(bound).take_error();
    result.groups.push_back(std::move(*bound));
    for (std::int32_t face : *indices) {
      // Tested before the cast below, which would turn -1 into 18446744073709551615 and report it
      // as out of range instead.
      if (face < 0)
        return base::make_error("geometry subset " + path.text() +
                                " contains a negative face index");
      if (static_cast<std::uint64_t>(face) >= face_count) {
        return base::make_error("geometry subset " + path.text() +
                                " contains an out-of-range face index");
      }
      std::uint64_t& entry = result.face_groups[static_cast<std::size_t>(face)];
      // Subset groups start at 1, so a non-zero entry is already claimed. A face listed twice in
      // one subset fails too: with indices 4, 4 the second 4 finds the group the first one wrote.
      if (entry != 0)
        return base::make_error("material geometry subsets overlap at face " +
                                std::to_string(face));
      entry = group;
    }
  }
  return result;
}

}  // namespace korvaine::document
