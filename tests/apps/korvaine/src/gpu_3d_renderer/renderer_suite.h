// A lavapipe suite with one 3D renderer record (1 sample, rgba16float colour, an rgba8 sRGB
// output of 4 samples) built once for the suite; tests reset what they change of it.
#pragma once

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"

namespace korvaine::gpu_3d_renderer::testing {

class RendererSuite : public LavapipeSuite {
 protected:
  static void SetUpTestSuite() {
    LavapipeSuite::SetUpTestSuite();
    if (!gpu_->ok()) return;
    auto r = create_renderer_3d(device(), queue(), {.target_format = gpu::TextureFormat::rgba8_srgb},
                                4, gpu::TextureFormat::rgba16f, 1, true);
    ASSERT_TRUE(r) << r.error();
    renderer_ = new Renderer3dResources(std::move(*r));
  }
  static void TearDownTestSuite() {
    delete renderer_;
    renderer_ = nullptr;
    LavapipeSuite::TearDownTestSuite();
  }
  void SetUp() override {
    LavapipeSuite::SetUp();
    ASSERT_NE(renderer_, nullptr);
  }
  static inline Renderer3dResources* renderer_ = nullptr;
};

}  // namespace korvaine::gpu_3d_renderer::testing
