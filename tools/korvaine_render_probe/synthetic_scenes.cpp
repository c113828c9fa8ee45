#include "tools/korvaine_render_probe/synthetic_scenes.h"

#include <cmath>
#include <numbers>

#include "apps/korvaine/src/document/scene_bounds.h"
#include "apps/korvaine/src/document/surface_material.h"

namespace korvaine::render_probe {

namespace {

using document::Mesh3d;
using document::Scene3d;
using document::SurfaceMaterial3d;

SurfaceMaterial3d material(document::Rgba8 color, float roughness, float metallic,
                           float opacity = 1.0f) {
  SurfaceMaterial3d m;
  m.base_color = color;
  m.roughness = roughness;
  m.metallic = metallic;
  m.opacity = opacity;
  return document::attach_authored_material(m);
}

// One quad of a box: corners in counter-clockwise order seen from outside.
void add_quad(Mesh3d& mesh, const std::array<document::Vec3d, 4>& corners,
              const document::Vec3d& normal) {
  const auto base = std::uint32_t(mesh.positions.size() / 3);
  for (const auto& c : corners) {
    mesh.positions.insert(mesh.positions.end(), c.begin(), c.end());
    mesh.normals.insert(mesh.normals.end(), normal.begin(), normal.end());
  }
  for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) mesh.indices.push_back(base + i);
}

// An axis-aligned box [lo, hi]; `lid` false leaves out the top face.
Mesh3d box(const document::Vec3d& lo, const document::Vec3d& hi, bool lid) {
  Mesh3d m;
  const double x0 = lo[0], y0 = lo[1], z0 = lo[2], x1 = hi[0], y1 = hi[1], z1 = hi[2];
  add_quad(m, {{{x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0}}}, {0, 0, -1});
  if (lid) add_quad(m, {{{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}}}, {0, 0, 1});
  add_quad(m, {{{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}}}, {0, -1, 0});
  add_quad(m, {{{x1, y1, z0}, {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}}}, {0, 1, 0});
  add_quad(m, {{{x0, y1, z0}, {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}}}, {-1, 0, 0});
  add_quad(m, {{{x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}}}, {1, 0, 0});
  return m;
}

Mesh3d sphere(const document::Vec3d& centre, double radius, int rings, int segments) {
  Mesh3d m;
  constexpr double pi = std::numbers::pi;
  for (int i = 0; i <= rings; ++i) {
    const double theta = pi * i / rings;
    for (int j = 0; j <= segments; ++j) {
      const double phi = 2 * pi * j / segments;
      const document::Vec3d n{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                              std::cos(theta)};
      for (int k = 0; k < 3; ++k) m.positions.push_back(centre[k] + radius * n[k]);
      m.normals.insert(m.normals.end(), n.begin(), n.end());
    }
  }
  const auto row = std::uint32_t(segments + 1);
  for (std::uint32_t i = 0; i < std::uint32_t(rings); ++i) {
    for (std::uint32_t j = 0; j < std::uint32_t(segments); ++j) {
      const std::uint32_t a = i * row + j, b = a + row;
      for (std::uint32_t v : {a, b, a + 1, a + 1, b, b + 1}) m.indices.push_back(v);
    }
  }
  return m;
}

Scene3d cube_on_ground() {
  Scene3d s;
  Mesh3d cube = box({-0.5, -0.5, 0}, {0.5, 0.5, 1}, true);
  cube.material = material({200, 120, 70, 255}, 0.5f, 0.0f);
  s.push_mesh(std::move(cube));
  return s;
}

Scene3d spheres() {
  Scene3d s;
  struct Ball {
    double x;
    document::Rgba8 color;
    float roughness, metallic;
  };
  for (const Ball& b : {Ball{-1.2, {220, 60, 50, 255}, 0.35f, 0.0f},
                        Ball{0.0, {230, 230, 235, 255}, 0.15f, 1.0f},
                        Ball{1.2, {60, 120, 220, 255}, 0.8f, 0.0f}}) {
    Mesh3d m = sphere({b.x, 0, 0.5}, 0.5, 24, 48);
    m.material = material(b.color, b.roughness, b.metallic);
    s.push_mesh(std::move(m));
  }
  return s;
}

Scene3d transparent_stack() {
  Scene3d s;
  struct Pane {
    double x;
    document::Rgba8 color;
  };
  // One behind the other along x: seen from yaw 0 and 180 in opposite orders.
  for (const Pane& p : {Pane{-0.4, {230, 40, 40, 255}}, Pane{0.0, {40, 200, 60, 255}},
                        Pane{0.4, {40, 80, 230, 255}}}) {
    Mesh3d m = box({p.x - 0.05, -0.6, 0.1}, {p.x + 0.05, 0.6, 1.1}, true);
    m.material = material(p.color, 0.4f, 0.0f, 0.5f);
    m.double_sided = true;
    s.push_mesh(std::move(m));
  }
  return s;
}

Scene3d lines() {
  Scene3d s;
  auto segment = [&](document::Vec3d a, document::Vec3d b, std::uint32_t color) {
    s.segments.push_back({a, b, color, 0});
  };
  const std::uint32_t white = 0xFFE0E0E0u, orange = 0xFF2080F0u;
  for (int i = 0; i < 4; ++i) {
    const double a = i * std::numbers::pi / 2, b = (i + 1) * std::numbers::pi / 2;
    const double r = std::sqrt(0.5);
    const document::Vec3d p{r * std::cos(a + 0.785398), r * std::sin(a + 0.785398), 0};
    const document::Vec3d q{r * std::cos(b + 0.785398), r * std::sin(b + 0.785398), 0};
    segment(p, q, orange);
    segment({p[0], p[1], 1}, {q[0], q[1], 1}, orange);
    segment(p, {p[0], p[1], 1}, orange);
  }
  for (int i = -4; i <= 4; ++i) {
    segment({-2, i * 0.5, 0}, {2, i * 0.5, 0}, white);
    segment({i * 0.5, -2, 0}, {i * 0.5, 2, 0}, white);
  }
  s.bounds = document::compute_scene_bounds(s.segments, s.triangles);
  return s;
}

Scene3d open_box() {
  Scene3d s;
  Mesh3d m = box({-0.6, -0.6, 0}, {0.6, 0.6, 0.8}, false);
  m.material = material({90, 170, 120, 255}, 0.6f, 0.0f);
  m.double_sided = false;
  s.push_mesh(std::move(m));
  return s;
}

}  // namespace

std::optional<document::Scene3d> synthetic_scene(std::string_view name) {
  std::optional<Scene3d> scene;
  if (name == "cube-on-ground") scene = cube_on_ground();
  else if (name == "spheres") scene = spheres();
  else if (name == "transparent-stack") scene = transparent_stack();
  else if (name == "lines") scene = lines();
  else if (name == "open-box") scene = open_box();
  if (scene) document::finish_scene_bounds(*scene);
  return scene;
}

}  // namespace korvaine::render_probe
