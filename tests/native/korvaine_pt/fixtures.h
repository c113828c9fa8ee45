// Small scenes for the path-tracer core tests, built in code: vertices with neutral
// materials, quads and triangles, instance transforms and ten 1 x 1 white maps.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <vector>

#include "native/korvaine_pt/api.h"
#include "native/korvaine_pt/device.h"
#include "native/korvaine_pt/integrator.h"
#include "native/korvaine_pt/scene.h"
#include "native/korvaine_pt/vec.h"

namespace korvaine::pt::test {

// The guides of a grey (albedo 0.5), rough surface pixel facing the camera, still since the
// previous frame.
inline PixelGuides surface_guides(uint32_t instance = 1, float depth = 5, Vec3 normal = {0, 0, 1}) {
  PixelGuides g;
  g.instance = instance;
  g.linear = g.previous_depth = depth;
  g.normal = normal;
  g.albedo = splat(0.5f);
  g.roughness = 0.5f;
  return g;
}

inline Vertex make_vertex(float x, float y, float z) {
  Vertex v{};
  v.position[0] = x;
  v.position[1] = y;
  v.position[2] = z;
  v.normal[2] = 1;
  for (float& c : v.color) c = 1;
  v.roughness = 0.5f;
  v.ior = 1.5f;
  v.specular[0] = v.specular[1] = v.specular[2] = 0.04f;
  v.bump_rect[2] = v.bump_rect[3] = 1;
  v.texture_rect[2] = v.texture_rect[3] = 1;
  return v;
}

// A square of side 2 * half in the plane z, uv 0..1 across it, two triangles.
struct MeshData {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  std::vector<float> transforms;
};

inline MeshData quad(float z, float half = 1) {
  MeshData m;
  m.vertices = {make_vertex(-half, -half, z), make_vertex(half, -half, z), make_vertex(half, half, z),
                make_vertex(-half, half, z)};
  const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    Vertex& v = m.vertices[i];
    for (float* slot : {v.uv, v.rough_uv, v.metal_uv, v.normal_uv, v.emission_uv}) {
      slot[0] = uv[i][0];
      slot[1] = uv[i][1];
    }
  }
  m.indices = {0, 1, 2, 0, 2, 3};
  return m;
}

inline MeshData triangle(float z = 0) {
  MeshData m;
  m.vertices = {make_vertex(0, 0, z), make_vertex(1, 0, z), make_vertex(0, 1, z)};
  m.indices = {0, 1, 2};
  return m;
}

inline std::array<float, 12> translation(float x, float y, float z, float scale = 1) {
  return {scale, 0, 0, x, 0, scale, 0, y, 0, 0, scale, z};
}

inline void add_instance(MeshData& m, const std::array<float, 12>& t) {
  m.transforms.insert(m.transforms.end(), t.begin(), t.end());
}

inline Mesh as_mesh(const MeshData& m) {
  return {m.vertices.data(), uint32_t(m.vertices.size()), m.indices.data(), uint32_t(m.indices.size()),
          m.transforms.data(), uint32_t(m.transforms.size() / 12)};
}

// The records point into the given meshes, which must outlive them.
inline std::vector<Mesh> as_meshes(const std::vector<MeshData>& list) {
  std::vector<Mesh> out;
  for (const MeshData& m : list) out.push_back(as_mesh(m));
  return out;
}
template <class... M>
std::vector<Mesh> as_meshes(const MeshData& first, const M&... rest) {
  return {as_mesh(first), as_mesh(rest)...};
}

// Ten 1 x 1 single-layer white maps; map(i) may be replaced by a test.
struct Maps {
  uint8_t white[4] = {255, 255, 255, 255};
  std::array<Texture, KORV_PT_MAP_COUNT> maps{};
  Maps() {
    for (Texture& t : maps) t = Texture{white, 1, 1, 1, nullptr, 0};
  }
  const Texture* data() const { return maps.data(); }
};

inline std::unique_ptr<EmbreeDevice> make_device() {
  auto device = EmbreeDevice::create();
  if (!device) return nullptr;
  return std::move(*device);
}

}  // namespace korvaine::pt::test

namespace korvaine::pt::test {

// A UV sphere of the given radius around the origin with outward normals.
inline MeshData sphere(float radius, int rings = 48, int segments = 96) {
  MeshData m;
  for (int r = 0; r <= rings; ++r) {
    float theta = kPi * r / rings;
    for (int s = 0; s <= segments; ++s) {
      float phi = 2 * kPi * s / segments;
      Vec3 n = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
      Vertex v = make_vertex(n.x * radius, n.y * radius, n.z * radius);
      v.normal[0] = n.x;
      v.normal[1] = n.y;
      v.normal[2] = n.z;
      m.vertices.push_back(v);
    }
  }
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      uint32_t a = r * (segments + 1) + s, b = a + segments + 1;
      m.indices.insert(m.indices.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
  }
  return m;
}

// A perspective camera on the -y axis looking at the origin.
inline Frame camera_frame(uint32_t width, uint32_t height, float distance = 4, float tan_half_fov = 0.4f) {
  Frame f{};
  const float position[4] = {0, -distance, 0, 0}, right[4] = {1, 0, 0, tan_half_fov},
              up[4] = {0, 0, 1, float(width) / float(height)}, forward[4] = {0, 1, 0, distance};
  std::memcpy(f.position, position, sizeof position);
  std::memcpy(f.right, right, sizeof right);
  std::memcpy(f.up, up, sizeof up);
  std::memcpy(f.forward, forward, sizeof forward);
  f.offset[3] = 1e-4f;
  f.width = width;
  f.height = height;
  return f;
}

// A uniform environment of radiance `level` everywhere, seen by the camera.
inline void uniform_environment(Frame& f, float level) {
  for (int k = 0; k < 3; ++k) f.ambient_low[k] = f.ambient_high[k] = level;
  f.ambient_high[3] = 1;
  f.background[3] = 2;
}

}  // namespace korvaine::pt::test
