#include "native/korvaine_pt/lights.h"

#include <gtest/gtest.h>

#include <cmath>

#include "native/korvaine_pt/scene.h"
#include "tests/native/korvaine_pt/fixtures.h"

namespace korvaine::pt {
namespace {

using test::add_instance;
using test::as_meshes;
using test::Maps;
using test::MeshData;
using test::translation;

TEST(LightTableTest, AnUnlitWhiteEmitterHasOneEntryOfWeightOne) {
  auto device = test::make_device();
  ASSERT_NE(device, nullptr);
  MeshData lamp = test::triangle();
  for (Vertex& v : lamp.vertices) v.flags = KORV_PT_FLAG_UNLIT;
  add_instance(lamp, translation(0, 0, 0));
  Maps maps;
  std::vector<Mesh> meshes = as_meshes(lamp);
  auto scene = build_scene(*device, meshes.data(), 1, maps.data());
  ASSERT_TRUE(scene) << scene.error();
  const Scene& s = **scene;
  ASSERT_EQ(s.candidates[0].size(), 1u);
  EXPECT_EQ(s.candidates[0][0].weight, 1.0f);
  ASSERT_EQ(s.lights.light_count, 1u);
  EXPECT_EQ(s.lights.entries[0].cdf, 1.0f);
  EXPECT_FLOAT_EQ(s.lights.light_inverse, 2.0f);  // area 0.5 x weight 1
}

TEST(LightTableTest, ZeroAreaEmittersGiveNoEntries) {
  auto device = test::make_device();
  ASSERT_NE(device, nullptr);
  MeshData sliver = test::triangle();
  sliver.vertices[2].position[0] = 2;  // collinear with the first two
  sliver.vertices[2].position[1] = 0;
  for (Vertex& v : sliver.vertices) v.emission[0] = 5;
  add_instance(sliver, translation(0, 0, 0));
  Maps maps;
  std::vector<Mesh> meshes = as_meshes(sliver);
  auto scene = build_scene(*device, meshes.data(), 1, maps.data());
  ASSERT_TRUE(scene) << scene.error();
  EXPECT_EQ((*scene)->candidates[0].size(), 1u);
  EXPECT_EQ((*scene)->lights.light_count, 0u);
  EXPECT_EQ((*scene)->lights.light_inverse, 0.0f);
  EXPECT_TRUE((*scene)->lights.entries.empty());
}

TEST(LightTableTest, DoublingAnInstanceScaleQuadruplesItsShareWithoutARescan) {
  auto device = test::make_device();
  ASSERT_NE(device, nullptr);
  SceneCache cache(*device);
  MeshData lamp = test::triangle();
  for (Vertex& v : lamp.vertices) v.emission[1] = 1;
  add_instance(lamp, translation(0, 0, 0));
  add_instance(lamp, translation(3, 0, 0));
  Maps maps;
  std::vector<Mesh> meshes = as_meshes(lamp);
  ASSERT_TRUE(cache.upload(meshes.data(), 1, maps.data()));
  const Scene& scene = *cache.active();
  double before = scene.lights.total_power;
  EXPECT_FLOAT_EQ(scene.lights.entries[0].cdf, 0.5f);
  uint32_t rescans = scene.light_rescans;
  auto a = translation(0, 0, 0), b = translation(3, 0, 0, 2);
  std::vector<float> transforms(a.begin(), a.end());
  transforms.insert(transforms.end(), b.begin(), b.end());
  ASSERT_TRUE(cache.update_transforms(transforms.data(), 2));
  EXPECT_EQ(scene.light_rescans, rescans);
  EXPECT_NEAR(scene.lights.total_power, before / 2 * 5, 1e-6);
  EXPECT_FLOAT_EQ(scene.lights.entries[0].cdf, 0.2f);
  EXPECT_EQ(scene.lights.entries[1].cdf, 1.0f);
  EXPECT_FLOAT_EQ(scene.lights.light_inverse, float(1.0 / scene.lights.total_power));
}

Environment make_environment(uint32_t w, uint32_t h, const std::vector<float>& luminances) {
  std::vector<float> pixels;
  for (float l : luminances) pixels.insert(pixels.end(), {l, l, l, 1});
  EnvironmentDescriptor d{pixels.data(), w, h};
  auto environment = build_environment(d);
  EXPECT_TRUE(environment);
  return environment ? std::move(*environment) : Environment{};
}

TEST(EnvironmentTableTest, ABlackTexelKeepsAPositiveProbability) {
  Environment e = make_environment(2, 1, {0, 1});
  ASSERT_EQ(e.cdf.size(), 2u);
  EXPECT_EQ(e.cdf[1], 1.0f);
  // The black texel holds only its share of the uniform one per cent: half of it.
  EXPECT_NEAR(e.cdf[0], 0.005f, 1e-6f);
  Vec3 towards_black = {1, -1e-3f, 0};  // u just above 0: texel 0
  EXPECT_GT(environment_pdf(e, 0, normalize(towards_black)), 0.0f);
}

TEST(EnvironmentTableTest, AnAllBlackImageHasNoTable) {
  Environment e = make_environment(4, 2, std::vector<float>(8, 0.0f));
  EXPECT_TRUE(e.present);
  EXPECT_TRUE(e.cdf.empty());
  EXPECT_FLOAT_EQ(environment_pdf(e, 0, {0, 0, 1}), 1.0f / (4.0f * kPi));
  EnvironmentDescriptor none{nullptr, 0, 4};
  auto cleared = build_environment(none);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->present);
  EnvironmentDescriptor missing{nullptr, 2, 2};
  auto failed = build_environment(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Missing environment pixels");
}

TEST(EnvironmentTableTest, SamplesFollowThePdf) {
  const uint32_t w = 8, h = 4;
  std::vector<float> luminances(w * h);
  for (uint32_t i = 0; i < w * h; ++i) luminances[i] = float((i * 7) % 5) * 0.5f + (i == 9 ? 20.0f : 0.0f);
  Environment e = make_environment(w, h, luminances);
  const float rotation = 0.7f;
  // The pdf integrates to one: it is constant within a texel.
  double total = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      float theta = kPi * (y + 0.5f) / h;
      float phi = rotation - 2 * kPi * (x + 0.5f) / w;
      Vec3 d = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
      double solid_angle = 2 * kPi / w * (std::cos(kPi * y / h) - std::cos(kPi * (y + 1) / h));
      total += environment_pdf(e, rotation, d) * solid_angle;
    }
  }
  EXPECT_NEAR(total, 1.0, 1e-4);

  const int n = 1000000;
  std::vector<double> counts(w * h, 0);
  Rng rng{12345};
  for (int i = 0; i < n; ++i) {
    Vec3 d = sample_environment(e, rotation, rng);
    float u = (-std::atan2(d.y, d.x) + rotation) / (2 * kPi);
    uint32_t x = std::min(uint32_t(std::floor(fract(u) * w)), w - 1);
    uint32_t y = std::min(uint32_t(std::floor(std::acos(std::clamp(d.z, -1.0f, 1.0f)) * h / kPi)), h - 1);
    counts[y * w + x] += 1;
  }
  double chi2 = 0;
  for (uint32_t i = 0; i < w * h; ++i) {
    double expected = n * (e.cdf[i] - (i > 0 ? e.cdf[i - 1] : 0.0f));
    ASSERT_GT(expected, 5.0);
    chi2 += (counts[i] - expected) * (counts[i] - expected) / expected;
  }
  // 31 degrees of freedom: 61.1 is the 0.1 per cent critical value.
  EXPECT_LT(chi2, 61.1);
}

TEST(EnvironmentTableTest, RadianceIsBilinearAndWrapsInLongitude) {
  Environment e = make_environment(2, 1, {0, 1});
  // Texel centres sit at u = 0.25 and 0.75; u = 0.5 lies halfway.
  auto towards = [](float u) {
    float phi = -2 * kPi * u;
    return Vec3{std::cos(phi), std::sin(phi), 0};
  };
  EXPECT_NEAR(environment_texel_radiance(e, 0, towards(0.25f)).x, 0.0f, 1e-5f);
  EXPECT_NEAR(environment_texel_radiance(e, 0, towards(0.75f)).x, 1.0f, 1e-5f);
  EXPECT_NEAR(environment_texel_radiance(e, 0, towards(0.5f)).x, 0.5f, 1e-5f);
  EXPECT_NEAR(environment_texel_radiance(e, 0, towards(0.0f)).x, 0.5f, 1e-5f);  // wraps to texel 1
}

TEST(EnvironmentTableTest, TheGuidedSearchFindsWhatTheFullSearchFinds) {
  // 128 x 64 texels: black rows (flat runs of the table), a bright spot and a ramp.
  const uint32_t w = 128, h = 64;
  std::vector<float> luminances(size_t(w) * h, 0.0f);
  for (uint32_t y = 20; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) luminances[size_t(y) * w + x] = float(x) / w + (y == 40 && x == 7 ? 500.0f : 0);
  }
  Environment e = make_environment(w, h, luminances);
  ASSERT_FALSE(e.guide.empty());
  const uint32_t buckets = uint32_t(e.guide.size()) - 1;
  std::vector<float> us = {0.0f, std::nextafter(1.0f, 0.0f), e.cdf[0], e.cdf[100], e.cdf[w * 40 + 7]};
  for (uint32_t j = 0; j <= buckets; j += 7) {
    const float start = float(j) / float(buckets);
    us.insert(us.end(), {start, std::nextafter(start, 0.0f), std::nextafter(start, 1.0f)});
  }
  Rng rng{5};
  for (int i = 0; i < 20000; ++i) us.push_back(rng.next());
  for (float u : us) {
    if (!(u >= 0.0f && u < 1.0f)) continue;
    EXPECT_EQ(find_cdf_guided(e.cdf, e.guide, u), find_cdf(e.cdf.data(), uint32_t(e.cdf.size()), u)) << u;
  }
}

}  // namespace
}  // namespace korvaine::pt
