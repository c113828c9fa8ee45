// The shared check of an imported 3D scene, run after every successful load in the importer
// tests and the hostile-input sweeps:
//
//   auto content = load_stl(path);
//   ASSERT_FALSE(content.failed()) << content.error;
//   test_support::expect_valid_scene(*content.scene);
//
// It holds every importer to what Scene3d promises its consumers: attribute lists of whole
// tuples and of one length per vertex, triangle indices below the vertex count, finite
// positions, bounds that hold every placed position, part-tree and layer references in range,
// texture slots naming an existing texture and texture pixels of the stated size. Failures are
// GoogleTest non-fatal expectations naming the mesh, so one run lists every broken invariant.
// Test code only; single-thread.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/scene.h"

namespace korvaine::test_support {

namespace scene_invariants_detail {

using namespace korvaine::document;

inline bool holds(const Bounds3d& b, double x, double y, double z) {
  // The importers place vertices through f32 matrices; allow for rounding of the product.
  auto inside = [](double lo, double hi, double v) {
    const double slack = 1e-9 * std::fmax(1.0, std::fmax(std::fabs(lo), std::fabs(hi)));
    return v >= lo - slack && v <= hi + slack;
  };
  return inside(b.min[0], b.max[0], x) && inside(b.min[1], b.max[1], y) && inside(b.min[2], b.max[2], z);
}

inline void expect_positions_within(const Bounds3d& bounds, const Mesh3d& mesh, const MeshTransform* transform,
                                    const std::string& where) {
  std::size_t outside = 0;
  for (std::size_t v = 0; v + 2 < mesh.positions.size(); v += 3) {
    double x = mesh.positions[v], y = mesh.positions[v + 1], z = mesh.positions[v + 2];
    if (transform) {
      const auto& m = transform->model;
      const double px = m[0] * x + m[4] * y + m[8] * z + m[12];
      const double py = m[1] * x + m[5] * y + m[9] * z + m[13];
      const double pz = m[2] * x + m[6] * y + m[10] * z + m[14];
      x = px, y = py, z = pz;
    }
    if (!holds(bounds, x, y, z)) ++outside;
  }
  EXPECT_EQ(outside, 0u) << where << ": positions outside the scene bounds";
}

inline void expect_valid_slot(const OptionalSlot& slot, std::size_t texture_count, const std::string& where) {
  if (!slot) return;
  EXPECT_LT(slot->image, texture_count) << where << ": texture slot names a missing texture";
  for (std::uint8_t channel : slot->channels) EXPECT_LT(channel, 4u) << where << ": texture channel";
}

inline void expect_valid_material(const SurfaceMaterial3d& surface, std::size_t texture_count,
                                  const std::string& where) {
  EXPECT_TRUE(std::isfinite(surface.opacity)) << where;
  if (!surface.authored) return;
  const Material3d& m = *surface.authored;
  const std::string at = where + " material";
  for (const OptionalSlot* slot :
       {&m.base.color_map, &m.base.metalness_map, &m.base.roughness_map, &m.base.specular_color_map,
        &m.base.specular_strength_map, &m.base.glossiness_map, &m.surface.normal, &m.surface.bump,
        &m.surface.displacement, &m.surface.opacity, &m.surface.occlusion, &m.surface.cavity,
        &m.layers.clearcoat_map, &m.layers.clearcoat_roughness_map, &m.layers.clearcoat_normal,
        &m.layers.sheen_color_map, &m.layers.sheen_roughness_map, &m.layers.anisotropy_map,
        &m.layers.iridescence_map, &m.layers.iridescence_thickness_map, &m.volume.transmission_map,
        &m.volume.diffuse_transmission_map, &m.volume.diffuse_transmission_color_map,
        &m.volume.thickness_map, &m.emission.texture}) {
    expect_valid_slot(*slot, texture_count, at);
  }
}

}  // namespace scene_invariants_detail

inline void expect_valid_scene(const document::Scene3d& scene) {
  using namespace scene_invariants_detail;
  const std::size_t textures = scene.textures.size();

  for (std::size_t i = 0; i < scene.meshes.size(); ++i) {
    const Mesh3d& mesh = scene.meshes[i];
    const std::string where = "mesh " + std::to_string(i) + " \"" + mesh.name + "\"";
    ASSERT_EQ(mesh.positions.size() % 3, 0u) << where << ": positions are not whole triples";
    const std::size_t vertices = mesh.positions.size() / 3;
    std::size_t non_finite = 0;
    for (double p : mesh.positions) non_finite += std::isfinite(p) ? 0 : 1;
    EXPECT_EQ(non_finite, 0u) << where << ": non-finite positions";

    EXPECT_EQ(mesh.indices.size() % 3, 0u) << where << ": indices are not whole triangles";
    std::size_t out_of_range = 0;
    for (std::uint32_t index : mesh.indices) out_of_range += index < vertices ? 0 : 1;
    EXPECT_EQ(out_of_range, 0u) << where << ": indices at or past the vertex count " << vertices;

    auto expect_per_vertex = [&](std::size_t size, std::size_t per_vertex, const char* what) {
      if (size != 0) {
        EXPECT_EQ(size, per_vertex * vertices) << where << ": " << what << " per vertex";
      }
    };
    expect_per_vertex(mesh.normals.size(), 3, "three normal components");
    expect_per_vertex(mesh.vertex_colors.size(), 3, "three colour components");
    expect_per_vertex(mesh.texcoords.size(), 2, "two texture coordinates");
    expect_per_vertex(mesh.texcoords_1.size(), 2, "two second-set texture coordinates");
    expect_per_vertex(mesh.tangents.size(), 1, "one packed tangent");
    EXPECT_TRUE(mesh.texcoord_indices.empty()) << where << ": corner indices left after unification";
    EXPECT_TRUE(mesh.normal_indices.empty()) << where << ": corner indices left after unification";
    expect_valid_material(mesh.material, textures, where);

    if (i < scene.instance_transforms.size() && scene.instance_transforms[i]) {
      for (const MeshTransform& t : *scene.instance_transforms[i]) {
        expect_positions_within(scene.bounds, mesh, &t, where);
      }
    } else {
      const MeshTransform* t = i < scene.mesh_transforms.size() ? &scene.mesh_transforms[i] : nullptr;
      expect_positions_within(scene.bounds, mesh, t, where);
    }
  }
  EXPECT_LE(scene.mesh_transforms.size(), scene.meshes.size()) << "more mesh transforms than meshes";
  EXPECT_LE(scene.instance_transforms.size(), scene.meshes.size()) << "more instance lists than meshes";

  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    const SceneNode& node = scene.nodes[i];
    if (node.parent) {
      EXPECT_LT(*node.parent, i) << "node " << i << ": parent not listed before it";
    }
    for (std::uint32_t mesh : node.meshes) EXPECT_LT(mesh, scene.meshes.size()) << "node " << i;
  }
  for (const SceneLayer& layer : scene.layers) {
    for (std::uint32_t mesh : layer.meshes) EXPECT_LT(mesh, scene.meshes.size()) << "layer " << layer.name;
  }

  for (std::size_t i = 0; i < scene.segments.size(); ++i) {
    const LineSegment3d& s = scene.segments[i];
    EXPECT_TRUE(holds(scene.bounds, s.start[0], s.start[1], s.start[2]) &&
                holds(scene.bounds, s.end[0], s.end[1], s.end[2]))
        << "segment " << i << " outside the scene bounds";
  }
  // Loose triangles name table entries in order of first use; every entry is named, and no two
  // entries are equal.
  std::uint32_t named = 0;
  for (std::size_t i = 0; i < scene.triangles.size(); ++i) {
    const std::string where = "loose triangle " + std::to_string(i);
    for (const Vec3d& c : scene.triangles[i].corners) {
      EXPECT_TRUE(std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2])) << where << ": corner";
      EXPECT_TRUE(holds(scene.bounds, c[0], c[1], c[2])) << where << " outside the scene bounds";
    }
    const std::uint32_t material = scene.triangles[i].material;
    EXPECT_LE(material, named) << where << ": material " << material << " named before " << named;
    if (material == named) ++named;
  }
  EXPECT_EQ(named, scene.triangle_materials.size()) << "triangle materials named by no triangle";
  for (std::size_t m = 0; m < scene.triangle_materials.size(); ++m) {
    const std::string where = "triangle material " + std::to_string(m);
    expect_valid_material(scene.triangle_materials[m], textures, where);
    for (std::size_t k = 0; k < m; ++k) {
      EXPECT_FALSE(scene.triangle_materials[k] == scene.triangle_materials[m]) << where << " repeats " << k;
    }
  }
  EXPECT_LE(scene.triangle_uvs.size(), scene.triangles.size()) << "more triangle UVs than triangles";
  EXPECT_LE(scene.lights.size(), max_scene_lights);

  for (std::size_t i = 0; i < textures; ++i) {
    const SceneTexture& t = scene.textures[i];
    if (t.pixels) {
      EXPECT_EQ(t.pixels->size(), std::size_t{4} * t.width * t.height)
          << "texture " << i << " \"" << t.name << "\": pixel bytes for " << t.width << "x" << t.height;
    }
  }
}

// The scene of a successful import, when it has one.
inline void expect_valid_content(const document::ImportedContent& content) {
  ASSERT_FALSE(content.failed()) << content.error;
  if (content.scene) expect_valid_scene(*content.scene);
}

}  // namespace korvaine::test_support
