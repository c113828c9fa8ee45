#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/client/renderer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/apps/korvaine/src/gpu_3d_renderer/path_tracing/client/test_renderers.h"

namespace korvaine::path_tracing {
namespace {

using testing::camera;
using testing::make_renderer;
using testing::TinyScene;

const std::filesystem::path kFakes = testing::kFakeLibraries;

std::string error_of(const base::Result<void>& r) { return r ? "" : r.error(); }

TEST(ErrorMessage, StopsAtTheFirstZeroAndReplacesBadBytes) {
  const char stops[] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(error_message(stops), "ab");
  const char whole[] = {'x', 'y', 'z'};
  EXPECT_EQ(error_message(whole), "xyz");
  const char bad[] = {'o', '\xFF', 'k', 0};
  EXPECT_EQ(error_message(bad), "o\xEF\xBF\xBDk");
}

TEST(ValidateFrame, ChecksInOrder) {
  struct Case {
    const char* name;
    void (*edit)(pt::Frame&);
    const char* error;  // null: valid
  };
  const Case cases[] = {
      {"stationary before extent",
       [](pt::Frame& f) {
         f.stationary = 4;
         f.width = 0;
       },
       "Invalid stationary path tracing flags"},
      {"stationary 3", [](pt::Frame& f) { f.stationary = 3; }, nullptr},
      {"seven bounces", [](pt::Frame& f) { f.max_bounces = 7; }, "Path tracing bounce budget exceeds six"},
      {"six bounces", [](pt::Frame& f) { f.max_bounces = 6; }, nullptr},
      {"4K exactly",
       [](pt::Frame& f) {
         f.width = 3840;
         f.height = 2160;
       },
       nullptr},
      {"one pixel more",
       [](pt::Frame& f) {
         f.width = 8'294'401;
         f.height = 1;
       },
       "Path tracing viewport exceeds the 4K pixel budget"},
      {"empty", [](pt::Frame& f) { f.height = 0; }, "Path tracing viewport exceeds the 4K pixel budget"},
      {"camera NaN", [](pt::Frame& f) { f.forward[2] = std::nanf(""); },
       "Non-finite path tracing camera or lighting"},
      {"ground style infinite", [](pt::Frame& f) { f.ground_style[3] = INFINITY; },
       "Non-finite path tracing camera or lighting"},
      {"nine lights", [](pt::Frame& f) { f.authored_light_count = 9; }, "Invalid path tracing lights"},
      {"an unused light NaN", [](pt::Frame& f) { f.authored_lights[7][15] = std::nanf(""); },
       "Invalid path tracing lights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::Frame f = camera(16, 16);
    c.edit(f);
    auto checked = validate_frame(f);
    if (c.error == nullptr) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, std::size_t(f.width) * f.height * 4);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(ValidateVertex, RefusesBadFieldsPagesAndSamplers) {
  struct Case {
    const char* name;
    void (*edit)(pt::Vertex&);
    bool valid;
  };
  const Case cases[] = {
      {"zero vertex", [](pt::Vertex&) {}, true},
      {"page 1 of 2", [](pt::Vertex& v) { v.texture_page = 1; }, true},
      {"page 2 of 2", [](pt::Vertex& v) { v.texture_page = 2; }, false},
      {"NaN position", [](pt::Vertex& v) { v.position[0] = std::nanf(""); }, false},
      {"NaN rough uv", [](pt::Vertex& v) { v.rough_uv[1] = std::nanf(""); }, false},
      {"NaN subsurface", [](pt::Vertex& v) { v.subsurface[3] = INFINITY; }, false},
      {"sampler 511", [](pt::Vertex& v) { v.samplers[17] = 511 & ~(3u << 1) & ~(3u << 3); }, true},
      {"sampler 512", [](pt::Vertex& v) { v.samplers[4] = 512; }, false},
      {"wrap u 3", [](pt::Vertex& v) { v.samplers[0] = 3u << 1; }, false},
      {"wrap v 3", [](pt::Vertex& v) { v.samplers[0] = 3u << 3; }, false},
      {"flags and pitch are not floats",
       [](pt::Vertex& v) {
         v.flags = 0xFFFFFFFFu;
         v.texture_pitch[0] = 0x7FC00000u;  // a NaN's bits, but an integer field
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::Vertex v{};
    c.edit(v);
    auto checked = validate_vertex(v, 2);
    EXPECT_EQ(bool(checked), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error(), "Invalid path tracing vertex");
    }
  }
}

TEST(ValidateMeshes, GeometryInstancesAndVertices) {
  std::vector<pt::Vertex> three(3);
  const std::vector<std::uint32_t> good = {0, 1, 2}, out_of_range = {0, 1, 3}, partial = {0, 1};
  const std::vector<float> one = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  std::vector<float> nan_transform = one;
  nan_transform[5] = std::nanf("");
  EXPECT_TRUE(validate_meshes(std::vector<PathTracingMesh>{{three, good, one}}, 1));
  EXPECT_EQ(error_of(validate_meshes(std::vector<PathTracingMesh>{{three, out_of_range, one}}, 1)),
            "Invalid path tracing geometry or instances");
  EXPECT_EQ(error_of(validate_meshes(std::vector<PathTracingMesh>{{three, partial, one}}, 1)),
            "Invalid path tracing geometry or instances");
  EXPECT_EQ(error_of(validate_meshes(std::vector<PathTracingMesh>{{three, good, nan_transform}}, 1)),
            "Invalid path tracing geometry or instances");
  three[2].texture_page = 1;
  EXPECT_EQ(error_of(validate_meshes(std::vector<PathTracingMesh>{{three, good, one}}, 1)),
            "Invalid path tracing vertex");
}

TEST(ValidateMeshes, InstanceLimit) {
  // 256 meshes sharing one list of 65,536 identity transforms: 16,777,216 instances.
  std::vector<float> shared(std::size_t(65'536) * 12, 0.0f);
  for (std::size_t i = 0; i < 65'536; ++i) shared[i * 12] = shared[i * 12 + 5] = shared[i * 12 + 10] = 1;
  std::vector<PathTracingMesh> meshes(256, PathTracingMesh{{}, {}, shared});
  EXPECT_EQ(error_of(validate_meshes(meshes, 1)), "Too many path tracing instances");
  meshes.back().transforms = std::span<const float>(shared).first(shared.size() - 12);
  EXPECT_TRUE(validate_meshes(meshes, 1));
}

TEST(ValidateTextures, ExtentLengthAndMipChains) {
  std::vector<std::uint8_t> pixels(5 * 5 * 4), three(3 * 3 * 4), two(2 * 2 * 4), one(4), two_layers(2 * 2 * 4 * 2);
  const PathTracingTexture base{pixels, 5, 5, 1};
  EXPECT_TRUE(validate_texture(base));
  EXPECT_EQ(error_of(validate_texture({pixels, 5, 4, 1})), "Invalid path tracing texture length");
  EXPECT_EQ(error_of(validate_texture({{}, 0, 0, 0})), "Invalid path tracing texture length");
  EXPECT_EQ(error_of(validate_texture({pixels, 1u << 31, 1u << 31, 1})), "Invalid path tracing texture extent");
  const PathTracingTexture level2{two, 2, 2, 1}, level1{one, 1, 1, 1};
  EXPECT_TRUE(validate_mips(base, std::vector<PathTracingTexture>{level2, level1}));
  EXPECT_EQ(error_of(validate_mips(base, std::vector<PathTracingTexture>{level2, level1, level1})),
            "Too many path tracing mip levels");
  EXPECT_EQ(error_of(validate_mips(base, std::vector<PathTracingTexture>{{three, 3, 3, 1}})),
            "Invalid path tracing mip dimensions");
  EXPECT_EQ(error_of(validate_mips(base, std::vector<PathTracingTexture>{{two_layers, 2, 2, 2}})),
            "Invalid path tracing mip dimensions");
}

TEST(Renderer, ChecksInputsBeforeTheLibrary) {
  auto renderer = make_renderer(kFakes / "no_update_materials");
  ASSERT_NE(renderer, nullptr);
  TinyScene scene;
  ASSERT_TRUE(renderer->upload_full_materials_with_mips(scene.meshes, scene.maps));
  EXPECT_EQ(renderer->instance_count(), 1u);
  EXPECT_EQ(renderer->page_count(), 1u);
  // Without the library's entry, material updates report that nothing was done.
  pt::MaterialUpdate update{};
  update.vertex_count = 3;
  auto updated = renderer->update_materials(std::span(&update, 1));
  ASSERT_TRUE(updated);
  EXPECT_FALSE(*updated);

  auto preload = renderer->preload_scene_with_mips(0, scene.meshes, scene.maps, false);
  ASSERT_FALSE(preload);
  EXPECT_EQ(preload.error(), "Invalid path tracing scene cache key");
  EXPECT_EQ(renderer->activate_cached_scene(0, 1, 1).error(), "Invalid path tracing scene cache key");
  EXPECT_EQ(renderer->set_transforms(std::vector<float>(24, 0.0f)).error(), "Invalid path tracing instance transforms");
  EXPECT_TRUE(renderer->set_transforms(scene.transforms));

  struct Environment {
    float value;
    bool valid;
  };
  for (Environment e : {Environment{-0.0f, true}, Environment{std::nanf(""), false}, Environment{-1.0f, false}}) {
    std::vector<float> pixels(2 * 1 * 4, 0.5f);
    pixels[5] = e.value;
    auto set = renderer->set_environment(pixels, 2, 1);
    EXPECT_EQ(bool(set), e.valid) << e.value;
    if (!set) {
      EXPECT_EQ(set.error(), "Invalid path tracing environment pixels");
    }
  }
  EXPECT_EQ(renderer->set_environment(std::vector<float>(4, 0.5f), 2, 1).error(),
            "Invalid path tracing environment pixels");
  EXPECT_TRUE(renderer->set_environment({}, 0, 0));  // clears it

  renderer->release_scene();
  EXPECT_EQ(renderer->instance_count(), 0u);
  EXPECT_EQ(renderer->page_count(), 0u);
  // No scene: geometry updates ask for a full upload without calling the library.
  auto geometry = renderer->update_geometry(scene.meshes);
  ASSERT_TRUE(geometry);
  EXPECT_FALSE(*geometry);
}

TEST(Renderer, ARefusedDeliveryFallsBackToCopiesWithOneMessage) {
  auto renderer = make_renderer(kFakes / "register_fails");
  ASSERT_NE(renderer, nullptr);
  const pt::Frame frame = camera(8, 8);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    auto step = renderer->transfer_frame(frame, 1, TransferMode::automatic, false);
    ASSERT_TRUE(step) << step.error();
    ASSERT_EQ(step->upload.size(), 8u * 8 * 4);
    EXPECT_EQ(step->upload[0], 0x3C00u);  // the copy the library rendered
    EXPECT_FALSE(step->clear_target);
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "Korvaine path tracing uses CPU frame copies: delivery memory refused\n");
  EXPECT_EQ(renderer->frame_transfer_status(), "CPU frame copy (delivery memory refused)");
  // Delivery only: the reason is the error.
  auto strict = renderer->transfer_frame(frame, 1, TransferMode::delivery_only, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "delivery memory refused");
}

TEST(Renderer, BackgroundDeliveryAndCopiesOfTheRealLibraryMatchItsFrame) {
  auto renderer = make_renderer(testing::kRealLibrary);
  ASSERT_NE(renderer, nullptr);
  TinyScene scene;
  ASSERT_TRUE(renderer->upload_full_materials_with_mips(scene.meshes, scene.maps));
  pt::Frame frame = camera(16, 12);
  EXPECT_EQ(renderer->frame_transfer_status(), "CPU frame copy");

  // The first call registers (the target is cleared) and starts a frame; with `wait` its result
  // comes back at once.
  auto first = renderer->transfer_frame(frame, 7, TransferMode::automatic, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->clear_target);
  EXPECT_FALSE(first->previous_frame_in_flight);
  ASSERT_EQ(first->upload.size(), 16u * 12 * 4);
  const std::vector<std::uint16_t> delivered(first->upload.begin(), first->upload.end());
  EXPECT_EQ(renderer->frame_transfer_status(), "background frame delivery");
  auto hdr = renderer->read_hdr(16, 12);
  ASSERT_TRUE(hdr) << hdr.error();
  EXPECT_EQ(delivered, *hdr);
  EXPECT_NE(delivered[(6 * 16 + 8) * 4 + 3], 0u);  // the triangle covers the centre

  // Without waiting: either the previous frame is still running, or the finished one comes
  // back while the next starts.
  for (int i = 0; i < 50; ++i) {
    auto step = renderer->transfer_frame(frame, 7, TransferMode::automatic, false);
    ASSERT_TRUE(step) << step.error();
    EXPECT_FALSE(step->clear_target);
    if (!step->previous_frame_in_flight && !step->upload.empty()) break;
  }

  // Another target retires the registration and registers again.
  auto other = renderer->transfer_frame(frame, 8, TransferMode::automatic, true);
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(other->clear_target);

  // Copies only: the registration stays unused and the copy equals the library's frame.
  auto copied = renderer->transfer_frame(frame, 8, TransferMode::cpu_copy_only, false);
  ASSERT_TRUE(copied) << copied.error();
  const std::vector<std::uint16_t> copy(copied->upload.begin(), copied->upload.end());
  auto again = renderer->read_hdr(16, 12);
  ASSERT_TRUE(again);
  EXPECT_EQ(copy, *again);

  renderer->release_scene();
  EXPECT_FALSE(renderer->delivery_registered());
}

TEST(Renderer, CopiesOnlyNeverRegister) {
  auto renderer = make_renderer(testing::kRealLibrary);
  ASSERT_NE(renderer, nullptr);
  TinyScene scene;
  ASSERT_TRUE(renderer->upload_full_materials_with_mips(scene.meshes, scene.maps));
  for (int i = 0; i < 2; ++i) {
    auto step = renderer->transfer_frame(camera(8, 8), 1, TransferMode::cpu_copy_only, false);
    ASSERT_TRUE(step) << step.error();
    EXPECT_FALSE(step->clear_target);
    EXPECT_EQ(step->upload.size(), 8u * 8 * 4);
  }
  EXPECT_FALSE(renderer->delivery_registered());
  EXPECT_EQ(renderer->frame_transfer_status(), "CPU frame copy");
}

TEST(Renderer, UploadTimingAveragesFrames32To63OfEach64) {
  auto renderer = make_renderer(kFakes / "register_fails");
  ASSERT_NE(renderer, nullptr);
  EXPECT_FALSE(renderer->record_upload_time(true, 1000.0));
  for (int frame = 1; frame < 63; ++frame) EXPECT_FALSE(renderer->record_upload_time(false, frame)) << frame;
  auto line = renderer->record_upload_time(false, 63);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Korvaine CPU frame copy: staging/enqueue 47.50 ms per warmed frame");  // (32 + 63) / 2
  // The next window starts from zero: frames 32..63 of it are 32 frames later again.
  for (int frame = 0; frame < 63; ++frame) EXPECT_FALSE(renderer->record_upload_time(false, 2.0));
  EXPECT_EQ(renderer->record_upload_time(false, 2.0), "Korvaine CPU frame copy: staging/enqueue 2.00 ms per warmed frame");
}

}  // namespace
}  // namespace korvaine::path_tracing
