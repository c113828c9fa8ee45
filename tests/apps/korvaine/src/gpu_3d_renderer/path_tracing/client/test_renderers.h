// Test support of the path-tracing client: renderers over the real library or a stand-in one,
// a one-triangle scene and a camera looking at it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/client/renderer.h"

namespace korvaine::path_tracing::testing {

inline const std::filesystem::path kFakeLibraries = KORVAINE_FAKE_PT_FOLDER;
inline const std::filesystem::path kRealLibrary = KORVAINE_PT_FOLDER;

// A renderer over the library in `folder` (kept mapped), or null with a test failure.
inline std::unique_ptr<Renderer> make_renderer(const std::filesystem::path& folder) {
  auto loaded = load_library(folder);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
  if (!loaded) return nullptr;
  loaded->handle->keep_mapped();
  std::array<char, kErrorBufferBytes> err{};
  pt::KorvPtBackend* backend =
      loaded->entries.create_with_progress(KORV_PT_ABI_VERSION, "test", "", nullptr, nullptr, err.data(), err.size());
  EXPECT_NE(backend, nullptr) << error_message(err);
  if (backend == nullptr) return nullptr;
  return std::make_unique<Renderer>(std::move(*loaded), backend);
}

// One grey triangle in the plane y = 0, facing -y, and ten white 1 x 1 maps.
struct TinyScene {
  std::vector<pt::Vertex> vertices = std::vector<pt::Vertex>(3);
  std::vector<std::uint32_t> indices = {0, 1, 2};
  std::vector<float> transforms = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  std::vector<std::uint8_t> white = {255, 255, 255, 255};
  std::vector<PathTracingMesh> meshes;
  SceneMaps maps;

  TinyScene() {
    const float corners[3][3] = {{-1, 0, -1}, {1, 0, -1}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i) {
      pt::Vertex& v = vertices[i];
      std::memcpy(v.position, corners[i], sizeof v.position);
      v.normal[1] = -1;
      v.color[0] = v.color[1] = v.color[2] = v.color[3] = 0.8f;
      v.roughness = 0.5f;
      v.ior = 1.5f;
    }
    meshes.push_back({vertices, indices, transforms});
    for (PathTracingTexture& map : maps.maps) map = {white, 1, 1, 1};
  }
  TinyScene(const TinyScene&) = delete;
  TinyScene& operator=(const TinyScene&) = delete;
};

// A camera 4 units in front of the triangle under a uniform sky, two bounces.
inline pt::Frame camera(std::uint32_t width, std::uint32_t height) {
  pt::Frame f{};
  const float position[4] = {0, -4, 0, 0}, right[4] = {1, 0, 0, 0.4f},
              up[4] = {0, 0, 1, float(width) / float(height)}, forward[4] = {0, 1, 0, 4};
  std::memcpy(f.position, position, sizeof position);
  std::memcpy(f.right, right, sizeof right);
  std::memcpy(f.up, up, sizeof up);
  std::memcpy(f.forward, forward, sizeof forward);
  for (int k = 0; k < 3; ++k) f.ambient_low[k] = f.ambient_high[k] = 1;
  f.ambient_high[3] = 1;
  f.background[3] = 1;
  f.offset[3] = 1e-4f;
  f.width = width;
  f.height = height;
  f.max_bounces = 2;
  return f;
}

}  // namespace korvaine::path_tracing::testing
