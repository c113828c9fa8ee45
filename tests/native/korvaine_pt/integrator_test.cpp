#include "native/korvaine_pt/integrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "native/korvaine_pt/backend.h"
#include "native/korvaine_pt/bsdf.h"
#include "native/korvaine_pt/demodulation.h"
#include "native/korvaine_pt/denoise.h"
#include "tests/native/korvaine_pt/fixtures.h"

namespace korvaine::pt {
namespace {

using test::add_instance;
using test::as_meshes;
using test::MeshData;
using test::translation;

class IntegratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BackendOptions options;
    auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr, options);
    ASSERT_TRUE(backend) << backend.error();
    backend_ = std::move(*backend);
    setenv("KORVAINE_METAL_DENOISE", "off", 1);
  }
  void upload(const std::vector<Mesh>& meshes) {
    test::Maps maps;
    auto uploaded = backend_->scenes->upload(meshes.data(), meshes.size(), maps.data());
    ASSERT_TRUE(uploaded) << uploaded.error();
  }
  // Renders `samples` frames and returns the average as floats (4 per pixel).
  std::vector<float> render(const Frame& frame, int samples, Backend* backend = nullptr) {
    Backend& b = backend != nullptr ? *backend : *backend_;
    std::vector<uint16_t> out(size_t(frame.width) * frame.height * 4);
    for (int i = 0; i < samples; ++i) {
      auto rendered = render_cpu(b, frame, out.data(), out.size());
      EXPECT_TRUE(rendered) << (rendered ? "" : rendered.error());
    }
    std::vector<float> pixels(out.size());
    for (size_t i = 0; i < out.size(); ++i) pixels[i] = from_half(out[i]);
    return pixels;
  }

  std::unique_ptr<Backend> backend_;
};

MeshData white_sphere(void (*material)(Vertex&)) {
  MeshData sphere = test::sphere(1);
  for (Vertex& v : sphere.vertices) material(v);
  add_instance(sphere, translation(0, 0, 0));
  return sphere;
}

TEST_F(IntegratorTest, AWhiteRoughDielectricInAUniformFurnaceReadsOne) {
  MeshData sphere = white_sphere([](Vertex& v) {
    v.roughness = 1;
    v.specular[0] = v.specular[1] = v.specular[2] = 0;
  });
  upload(as_meshes(sphere));
  // A furnace path's value varies by about 0.4 per sample, so 2 per cent at every pixel takes
  // thousands of samples: a small view of the sphere's centre, 4096 of them.
  const uint32_t size = 8;
  Frame frame = test::camera_frame(size, size, 3, 0.2f);
  test::uniform_environment(frame, 1);
  std::vector<float> pixels = render(frame, 4096);
  for (uint32_t i = 0; i < size * size; ++i) {
    EXPECT_NEAR(pixels[i * 4], 1.0f, 0.02f) << "pixel " << i;
    EXPECT_EQ(pixels[i * 4 + 3], 1.0f);
  }
}

// In a uniform environment of radiance 1 a convex object never sees itself: each pixel reads
// the directional albedo of the material, integral of bsdf x cos over the sphere of
// directions, for the view and normal at the pixel.
double directional_albedo(const Surface& s, Vec3 view) {
  const int steps = 256;
  double sum = 0;
  for (int i = 0; i < steps; ++i) {
    double z = -1 + 2 * (i + 0.5) / steps;  // uniform in cos(theta): d(omega) = dz d(phi)
    double r = std::sqrt(std::max(0.0, 1 - z * z));
    for (int j = 0; j < 2 * steps; ++j) {
      double phi = kPi * (j + 0.5) / steps;
      Vec3 light = basis(s.normal, {float(r * std::cos(phi)), float(r * std::sin(phi)), float(z)});
      sum += bsdf(s, view, light, true).value.x * std::fabs(dot(s.normal, light));
    }
  }
  return sum * (2.0 / steps) * (kPi / steps);
}

TEST_F(IntegratorTest, SpheresInAUniformFurnaceMatchTheQuadratureOfTheirMaterial) {
  struct Case {
    const char* name;
    void (*vertex)(Vertex&);
    void (*surface)(Surface&);
  };
  const Case cases[] = {
      {"rough dielectric", [](Vertex& v) { v.roughness = 0.5f; }, [](Surface& s) { s.roughness = 0.5f; }},
      {"metal",
       [](Vertex& v) {
         v.roughness = 0.5f;
         v.metallic = 1;
       },
       [](Surface& s) {
         s.roughness = 0.5f;
         s.metallic = 1;
       }},
      {"sheen",
       [](Vertex& v) {
         v.color[0] = v.color[1] = v.color[2] = 0.5f;
         v.sheen[0] = v.sheen[1] = v.sheen[2] = 1;
         v.sheen[3] = 0.5f;
       },
       [](Surface& s) {
         s.color = splat(0.5f);
         s.sheen = splat(1);
         s.sheen_roughness = 0.5f;
       }},
      {"coat",
       [](Vertex& v) {
         v.color[0] = v.color[1] = v.color[2] = 0.5f;
         v.clearcoat = 1;
         v.coat_roughness = 0.1f;
       },
       [](Surface& s) {
         s.color = splat(0.5f);
         s.coat = 1;
         s.coat_roughness = 0.1f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshData sphere = white_sphere(c.vertex);
    BackendOptions options;
    auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr, options);
    ASSERT_TRUE(backend);
    std::vector<Mesh> meshes = as_meshes(sphere);
    test::Maps maps;
    ASSERT_TRUE((*backend)->scenes->upload(meshes.data(), meshes.size(), maps.data()));
    const uint32_t size = 6;
    Frame frame = test::camera_frame(size, size, 3, 0.2f);
    test::uniform_environment(frame, 1);
    std::vector<float> pixels = render(frame, 4096, backend->get());
    for (uint32_t y = 0; y < size; ++y) {
      for (uint32_t x = 0; x < size; ++x) {
        const float sx = 2 * (x + 0.5f) / size - 1, sy = 1 - 2 * (y + 0.5f) / size;
        const Vec3 d = normalize(Vec3{sx * 0.2f, 1, sy * 0.2f});
        const Vec3 o = {0, -3, 0};
        const float b = dot(o, d), disc = b * b - (dot(o, o) - 1);
        ASSERT_GT(disc, 0.0f);
        Surface s;
        s.found = s.front = true;
        s.normal = s.coat_normal = s.geometric = normalize(o + d * (-b - std::sqrt(disc)));
        s.color = splat(1);
        s.specular = splat(0.04f);
        s.roughness = 0.5f;
        s.ior = 1.5f;
        c.surface(s);
        const double expected = directional_albedo(s, -d);
        EXPECT_NEAR(pixels[(y * size + x) * 4], expected, 0.02 * expected) << "pixel " << x << ", " << y;
      }
    }
  }
}

TEST_F(IntegratorTest, ADiffuseSphereUnderConstantLightReadsItsAlbedo) {
  MeshData sphere = white_sphere([](Vertex& v) {
    v.color[0] = v.color[1] = v.color[2] = 0.5f;
    v.roughness = 1;
    v.specular[0] = v.specular[1] = v.specular[2] = 0;
  });
  upload(as_meshes(sphere));
  Frame frame = test::camera_frame(64, 64);
  test::uniform_environment(frame, 2);
  frame.background[3] = 0.4f;  // misses stay transparent: only the sphere counts
  std::vector<float> pixels = render(frame, 32);
  double sum = 0;
  int count = 0;
  for (size_t i = 0; i < pixels.size(); i += 4) {
    if (pixels[i + 3] < 0.999f) continue;
    sum += pixels[i];
    ++count;
  }
  ASSERT_GT(count, 500);
  EXPECT_NEAR(sum / count, 1.0, 0.01);  // 0.5 x L
}

TEST_F(IntegratorTest, AFloorUnderAVastEmissiveCeilingReadsItsAlbedo) {
  MeshData floor = test::quad(0, 400);
  for (Vertex& v : floor.vertices) {
    v.color[0] = v.color[1] = v.color[2] = 0.5f;
    v.roughness = 1;
    v.specular[0] = v.specular[1] = v.specular[2] = 0;
  }
  add_instance(floor, translation(0, 0, 0));
  MeshData ceiling = test::quad(0, 400);
  for (Vertex& v : ceiling.vertices) {
    v.color[0] = v.color[1] = v.color[2] = 0;
    v.specular[0] = v.specular[1] = v.specular[2] = 0;
    v.emission[0] = v.emission[1] = v.emission[2] = 1;
  }
  add_instance(ceiling, {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 1});  // flipped to face down, at z = 1
  upload(as_meshes(floor, ceiling));
  Frame frame = test::camera_frame(32, 32, 0.5f);
  const float position[4] = {0, 0, 0.5f, 0}, forward[4] = {0, 0, -1, 0.5f}, up[4] = {0, 1, 0, 1};
  std::memcpy(frame.position, position, sizeof position);
  std::memcpy(frame.forward, forward, sizeof forward);
  std::memcpy(frame.up, up, sizeof up);
  std::vector<float> pixels = render(frame, 32);
  double sum = 0;
  for (size_t i = 0; i < pixels.size(); i += 4) sum += pixels[i];
  // Within 2 per cent: the black ceiling still reflects the floor at grazing angles (Schlick).
  EXPECT_NEAR(sum / (32 * 32), 0.5, 0.01);

}

TEST_F(IntegratorTest, OneBounceIsDirectLightOnly) {
  MeshData floor = test::quad(0, 5);
  for (Vertex& v : floor.vertices) v.color[0] = v.color[1] = v.color[2] = 0.5f;
  add_instance(floor, translation(0, 0, 0));
  MeshData lamp = test::quad(0, 0.5f);
  for (Vertex& v : lamp.vertices) {
    v.color[0] = v.color[1] = v.color[2] = 0;
    v.emission[0] = v.emission[1] = v.emission[2] = 4;
  }
  add_instance(lamp, translation(0, 0, 1));
  // A grey ceiling above the lamp: it reflects light onto the floor, which only paths of
  // two or more bounces can carry.
  MeshData ceiling = test::quad(0, 5);
  for (Vertex& v : ceiling.vertices) v.color[0] = v.color[1] = v.color[2] = 0.8f;
  add_instance(ceiling, translation(0, 0, 2));
  Frame frame = test::camera_frame(16, 16);
  const float position[4] = {0, 0, 0.9f, 0}, forward[4] = {0, 0, -1, 0.9f}, up[4] = {0, 1, 0, 1};
  std::memcpy(frame.position, position, sizeof position);
  std::memcpy(frame.forward, forward, sizeof forward);
  std::memcpy(frame.up, up, sizeof up);
  auto average = [](const std::vector<float>& pixels) {
    double sum = 0;
    for (size_t i = 0; i < pixels.size(); i += 4) sum += pixels[i];
    return sum / double(pixels.size() / 4);
  };
  // Fresh handles: the random numbers follow the frame counter.
  auto fresh = [](const std::vector<Mesh>& meshes) {
    auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr, {});
    EXPECT_TRUE(backend);
    test::Maps maps;
    EXPECT_TRUE((*backend)->scenes->upload(meshes.data(), meshes.size(), maps.data()));
    return std::move(*backend);
  };
  frame.max_bounces = 1;
  auto without = fresh(as_meshes(floor, lamp));
  std::vector<float> without_ceiling = render(frame, 8, without.get());
  upload(as_meshes(floor, lamp, ceiling));
  auto with = fresh(as_meshes(floor, lamp, ceiling));
  std::vector<float> direct = render(frame, 8, with.get());
  EXPECT_EQ(direct, without_ceiling);
  frame.max_bounces = 2;
  std::vector<float> bounced = render(frame, 8);
  // The ceiling's light adds about 4.6 % once converged (256 samples); 8 samples are within
  // 0.1 % of that.
  EXPECT_GT(average(bounced), average(direct) * 1.03);
}

TEST_F(IntegratorTest, MissesFollowTheBackgroundMode) {
  MeshData far_away = test::quad(0);
  add_instance(far_away, translation(1000, 1000, 1000));
  upload(as_meshes(far_away));
  Frame frame = test::camera_frame(4, 4);
  test::uniform_environment(frame, 3);
  frame.background[0] = 0.25f;
  struct Case {
    float mode;
    float red;
    float alpha;
  };
  for (Case c : {Case{0.4f, 0, 0}, Case{1.0f, 0.25f, 1}, Case{2.0f, 3, 1}}) {
    frame.background[3] = c.mode;
    std::vector<float> pixels = render(frame, 1);
    EXPECT_NEAR(pixels[0], c.red, 1e-3f) << c.mode;
    EXPECT_EQ(pixels[3], c.alpha) << c.mode;
  }
}

TEST_F(IntegratorTest, ATransparentPaneShowsTheBackgroundAndNanAddsNothing) {
  MeshData pane = test::quad(0, 10);
  for (Vertex& v : pane.vertices) v.color[3] = 0;
  add_instance(pane, {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0});  // upright, facing the camera
  upload(as_meshes(pane));
  Frame frame = test::camera_frame(4, 4);
  frame.background[0] = 0.75f;
  frame.background[3] = 1;
  std::vector<float> pixels = render(frame, 1);
  EXPECT_NEAR(pixels[0], 0.75f, 1e-3f);
  EXPECT_EQ(pixels[3], 1.0f);

  for (Vertex& v : pane.vertices) {
    v.color[3] = 1;
    v.emission[0] = std::nanf("");
  }
  upload(as_meshes(pane));
  pixels = render(frame, 2);
  for (float value : pixels) EXPECT_TRUE(std::isfinite(value));
  EXPECT_EQ(pixels[0], 0.0f);
  EXPECT_EQ(pixels[3], 1.0f);
}

TEST_F(IntegratorTest, TheFirstSampleReplacesTheAverage) {
  MeshData sphere = white_sphere([](Vertex& v) { v.roughness = 0.5f; });
  upload(as_meshes(sphere));
  Frame frame = test::camera_frame(16, 16);
  test::uniform_environment(frame, 1);
  frame.key_color[0] = 5;
  frame.key_direction[2] = 1;
  render(frame, 3);
  frame.reset = 1;
  render(frame, 1);
  for (float v : backend_->frames.variance) EXPECT_EQ(v, 0.0f);
  frame.reset = 0;
  render(frame, 2);  // the first restarts (the frame changed), the second accumulates
  float total = 0;
  for (float v : backend_->frames.variance) total += v;
  EXPECT_GT(total, 0.0f);
}

TEST_F(IntegratorTest, OneThreadAndAllThreadsGiveTheSameImage) {
  MeshData sphere = white_sphere([](Vertex& v) { v.roughness = 0.3f; });
  MeshData floor = test::quad(-1, 5);
  add_instance(floor, translation(0, 0, 0));
  Frame frame = test::camera_frame(48, 32);
  test::uniform_environment(frame, 1);
  frame.key_color[0] = frame.key_color[1] = 3;
  frame.key_direction[2] = 1;
  frame.key_color[3] = 0.1f;
  BackendOptions single;
  single.threads = 1;
  auto one = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr, single);
  ASSERT_TRUE(one);
  std::vector<Mesh> meshes = as_meshes(sphere, floor);
  test::Maps maps;
  ASSERT_TRUE((*one)->scenes->upload(meshes.data(), meshes.size(), maps.data()));
  upload(meshes);
  std::vector<float> a = render(frame, 3, one->get());
  std::vector<float> b = render(frame, 3);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// Camera rays whose first search ran in a packet give every pixel the very sample a ray cast
// alone gives: through see-through and invisible layers, on partial blocks and on misses.
// The frame turned by `degrees` about the z axis through the origin.
Frame turned_about_z(Frame f, float degrees) {
  const float c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
  for (float* v : {f.position, f.right, f.up, f.forward}) {
    const float x = v[0], y = v[1];
    v[0] = c * x - s * y;
    v[1] = s * x + c * y;
  }
  return f;
}

// A metal sphere of radius 1 at the origin, the camera 4 away, the previous view 2 degrees
// round the sphere. A pixel's motion on the metal is that of its reflection: the point of the
// sphere whose normal mirrored the previous view into the direction this pixel's view is
// mirrored into (found here by iterating on the exact sphere); on a rough dielectric it is
// the surface's own.
TEST_F(IntegratorTest, AGlossySurfacesMotionIsThatOfItsReflection) {
  for (const bool metal : {true, false}) {
    SCOPED_TRACE(metal ? "metal" : "dielectric");
    MeshData sphere = white_sphere([](Vertex& v) { v.roughness = 0.3f; });
    if (metal) {
      for (Vertex& v : sphere.vertices) v.metallic = 1;
    }
    upload(as_meshes(sphere));
    const Scene& scene = *backend_->scenes->active();
    Parameters parameters;
    parameters.frame = test::camera_frame(64, 64);
    parameters.previous_frame = turned_about_z(parameters.frame, 2);
    const Frame& f = parameters.frame;
    const Frame& previous = parameters.previous_frame;
    const MotionHistory history = {scene.positions.data(), scene.positions.size(), scene.instances.data(),
                                   scene.instances.size()};
    for (const auto& [x, y] : {std::pair{40u, 28u}, std::pair{25u, 38u}, std::pair{33u, 33u}}) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
      PixelGuides guides;
      RayCounts counts;
      trace_pixel(scene, backend_->environment, parameters, x, y, {&guides, false, &history}, counts);
      ASSERT_NE(guides.instance, kGuideMiss);
      // The centre ray's hit on the exact sphere.
      const float sx = 2.0f * (x + 0.5f) / 64 - 1, sy = 1 - 2.0f * (y + 0.5f) / 64;
      const Vec3 eye = vec3(f.position);
      const Vec3 d = safe_normal(vec3(f.forward) + (vec3(f.right) * sx + vec3(f.up) * sy) * f.right[3]);
      const float along = -dot(eye, d), t = along - std::sqrt(along * along - (dot(eye, eye) - 1));
      const Vec3 hit = eye + d * t;
      const Vec2 centre = {x + 0.5f, y + 0.5f};
      const Vec2 surface = project_to_pixel(previous, hit) - centre;
      Vec3 point = hit;
      if (metal) {
        const Vec3 mirrored = reflect(d, hit);
        for (int k = 0; k < 50; ++k) point = safe_normal(safe_normal(vec3(previous.position) - point) + mirrored);
      }
      const Vec2 expected = project_to_pixel(previous, point) - centre;
      if (metal) {
        EXPECT_GT(length(Vec3{expected.x - surface.x, expected.y - surface.y, 0}), 0.3f);
      }
      EXPECT_NEAR(guides.motion.x, expected.x, 0.1f);
      EXPECT_NEAR(guides.motion.y, expected.y, 0.1f);
      EXPECT_NEAR(guides.previous_depth, dot(point - vec3(previous.position), vec3(previous.forward)), 0.01f);
      // How far the view turned at the surface's own point: more than the orbit's 2 degrees, as
      // the sphere's near side is nearer than the orbit's centre (about 4/3 of them).
      const float turn = std::acos(std::clamp(dot(d, safe_normal(hit - vec3(previous.position))), -1.0f, 1.0f));
      EXPECT_NEAR(guides.view_turn, turn, 2e-3f);
      EXPECT_NEAR(turn, 2.0f * kPi / 180.0f * 4 / 3, 0.25f * kPi / 180.0f);
    }
  }
}

// Calls body(xs, ys, count) for every block of up to 4 x 4 pixels of the frame, as the frame
// renderer makes them (partial ones at the right and bottom edges).
template <typename Body>
void for_each_block(const Frame& f, Body body) {
  for (uint32_t by = 0; by < f.height; by += 4) {
    for (uint32_t bx = 0; bx < f.width; bx += 4) {
      uint32_t xs[kCameraPacket], ys[kCameraPacket], count = 0;
      for (uint32_t y = by; y < std::min(by + 4, f.height); ++y) {
        for (uint32_t x = bx; x < std::min(bx + 4, f.width); ++x) {
          xs[count] = x;
          ys[count++] = y;
        }
      }
      body(xs, ys, count);
    }
  }
}

TEST_F(IntegratorTest, PacketCameraSearchesGiveTheSameSamplesAsSingleRays) {
  MeshData sphere = white_sphere([](Vertex& v) { v.roughness = 0.3f; });
  MeshData floor = test::quad(-1, 5);
  add_instance(floor, translation(0, 0, 0));
  MeshData panes = test::quad(0, 0.6f);
  for (Vertex& v : panes.vertices) v.color[3] = 0.5f;
  add_instance(panes, {1, 0, 0, 0.3f, 0, 0, -1, -1.5f, 0, 1, 0, 0});  // upright before the sphere
  MeshData hidden = test::quad(0, 0.5f);
  for (Vertex& v : hidden.vertices) v.color[3] = 0;
  add_instance(hidden, {1, 0, 0, -0.4f, 0, 0, -1, -2, 0, 1, 0, 0});
  upload(as_meshes(sphere, floor, panes, hidden));
  const Scene& scene = *backend_->scenes->active();
  // Perspective and orthographic cameras, with and without a viewport offset.
  struct Case {
    const char* name;
    bool orthographic;
    float offset[2];
    float jitter[2];
  };
  const Case cases[] = {
      {"perspective", false, {0, 0}, {0.27f, -0.31f}},
      {"perspective with a viewport offset", false, {0.3f, -0.2f}, {-0.5f, 0.49f}},
      {"orthographic", true, {0, 0}, {0.1f, 0.2f}},
      {"orthographic with a viewport offset", true, {-0.4f, 0.25f}, {0.27f, -0.31f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.frame = test::camera_frame(19, 13);  // blocks of 4 x 4 leave partial ones
    test::uniform_environment(parameters.frame, 1);
    parameters.frame.position[3] = c.orthographic ? 1.0f : 0.0f;
    parameters.frame.offset[0] = c.offset[0];
    parameters.frame.offset[1] = c.offset[1];
    parameters.frame.max_bounces = 3;
    parameters.frame.key_color[0] = 2;
    parameters.frame.key_direction[2] = 1;
    parameters.previous_frame = parameters.frame;
    parameters.jitter[0] = c.jitter[0];
    parameters.jitter[1] = c.jitter[1];
    parameters.random_frame = 5;
    const Frame& f = parameters.frame;
    int layered = 0, missed = 0;
    for_each_block(f, [&](const uint32_t* xs, const uint32_t* ys, uint32_t count) {
      CameraHit hits[kCameraPacket];
      camera_first_hits(scene, parameters, xs, ys, count, hits);
      for (uint32_t k = 0; k < count; ++k) {
        SCOPED_TRACE(testing::Message() << "pixel " << xs[k] << ", " << ys[k]);
        RayCounts alone, packed;
        const PixelSample a = trace_pixel(scene, backend_->environment, parameters, xs[k], ys[k], {}, alone);
        const PixelSample b =
            trace_pixel(scene, backend_->environment, parameters, xs[k], ys[k], {}, packed, &hits[k]);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        EXPECT_EQ(alone.camera, packed.camera);
        EXPECT_EQ(alone.bounce + alone.shadow, packed.bounce + packed.shadow);
        layered += alone.camera > 1;
        missed += !hits[k].first.found;
      }
    });
    EXPECT_GT(layered, 0);  // some camera rays went on past a see-through pane
    EXPECT_GT(missed, 0);   // and some saw nothing at all
  }
}

// Whether two guides hold the same bits field by field (their padding is not copied).
bool same_bits(const PixelGuides& a, const PixelGuides& b) {
  auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  return same(a.depth, b.depth) && same(a.albedo, b.albedo) && same(a.normal, b.normal) &&
         same(a.roughness, b.roughness) && a.transmitted_receiver == b.transmitted_receiver &&
         same(a.specular, b.specular) && same(a.linear, b.linear) && same(a.previous_depth, b.previous_depth) &&
         same(a.motion, b.motion) && same(a.view_turn, b.view_turn) && a.instance == b.instance;
}

// A soft key light (radius 0.4) mirrored by a metal floor of roughness 0.2, whose lobe shows it
// as a highlight over the lower rows: a narrow lobe, which a sample of the light's disc rarely
// falls into. The sub-pixel positions sample the disc from the lobe too and cover it in strata:
// over 64 frames their average (footprint_small_lights, in units of the albedo) comes to what
// the sample's own estimate, from the disc alone, comes to, with a small part of its noise
// (five independent samples of the disc would leave a fifth).
TEST_F(IntegratorTest, TheFootprintSamplesASoftLightsHighlightOnAMetalFromItsLobe) {
  MeshData floor = test::quad(-1, 8);
  for (Vertex& v : floor.vertices) {
    v.metallic = 1;
    v.roughness = 0.2f;
  }
  add_instance(floor, translation(0, 0, 0));
  upload(as_meshes(floor));
  const Scene& scene = *backend_->scenes->active();
  const MotionHistory history = {scene.positions.data(), scene.positions.size(), scene.instances.data(),
                                 scene.instances.size()};
  Parameters parameters;
  parameters.frame = test::camera_frame(16, 16);
  Frame& f = parameters.frame;
  test::uniform_environment(f, 0);
  f.max_bounces = 1;
  const float key[4] = {0, 4, 1, 0}, colour[4] = {3, 3, 3, 0.4f};
  std::memcpy(f.key_direction, key, sizeof key);
  std::memcpy(f.key_color, colour, sizeof colour);
  parameters.previous_frame = f;
  constexpr int kFrames = 64;
  double own_mean = 0, own_variance = 0, footprint_mean = 0, footprint_variance = 0;
  int pixels = 0;
  for (uint32_t y = 10; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      double own[2] = {}, footprint[2] = {};
      bool lit = true;
      for (int frame = 0; frame < kFrames; ++frame) {
        parameters.random_frame = uint32_t(frame);
        PixelGuides guides;
        const GuideRequest request = {&guides, false, &history};
        RayCounts counts;
        const PixelSample s = trace_pixel(scene, backend_->environment, parameters, x, y, request, counts);
        lit = lit && s.footprint_lights;
        const double a = luminance(demodulated(s.small_lights, demodulation(s.albedo)));
        const double b = luminance(s.footprint_small_lights);
        own[0] += a, own[1] += a * a;
        footprint[0] += b, footprint[1] += b * b;
      }
      if (!lit) continue;
      ++pixels;
      own_mean += own[0] / kFrames;
      footprint_mean += footprint[0] / kFrames;
      own_variance += own[1] / kFrames - (own[0] / kFrames) * (own[0] / kFrames);
      footprint_variance += footprint[1] / kFrames - (footprint[0] / kFrames) * (footprint[0] / kFrames);
    }
  }
  ASSERT_GT(pixels, 60);
  ASSERT_GT(own_mean, 1.0);
  EXPECT_NEAR(footprint_mean, own_mean, 3.0 * std::sqrt(own_variance / kFrames));
  EXPECT_LT(footprint_variance, own_variance / 10);
}

bool same_bits(const PixelSample& a, const PixelSample& b) {
  auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  return same(a.radiance, b.radiance) && same(a.coverage, b.coverage) && same(a.direct, b.direct) &&
         same(a.seen, b.seen) && same(a.albedo, b.albedo) && same(a.footprint_albedo, b.footprint_albedo) &&
         same(a.small_lights, b.small_lights) && same(a.footprint_small_lights, b.footprint_small_lights) &&
         same(a.footprint_small_diffuse, b.footprint_small_diffuse) &&
         a.footprint_lights == b.footprint_lights && a.lights_follow_view == b.lights_follow_view &&
         same(a.seen_surfaces, b.seen_surfaces) && a.hit == b.hit;
}

// A block's samples, with its key and fill lights' shadow rays searched in packets, against
// each pixel traced alone: bit for bit, guides included. A half-transparent canopy over part
// of the scene makes those shadow rays draw random numbers where they cross it.
TEST_F(IntegratorTest, BlockSamplesAreThoseOfPixelsTracedAlone) {
  MeshData sphere = white_sphere([](Vertex& v) { v.roughness = 0.3f; });
  MeshData floor = test::quad(-1, 5);
  add_instance(floor, translation(0, 0, 0));
  MeshData canopy = test::quad(1.6f, 0.9f);
  for (Vertex& v : canopy.vertices) v.color[3] = 0.5f;
  add_instance(canopy, translation(0.6f, 0, 0));
  upload(as_meshes(sphere, floor, canopy));
  const Scene& scene = *backend_->scenes->active();
  const MotionHistory history = {scene.positions.data(), scene.positions.size(), scene.instances.data(),
                                 scene.instances.size()};
  enum class Guides { none, spatial, temporal };
  struct Case {
    const char* name;
    Guides guides;
    bool orthographic;
    bool scene_light;
    uint32_t sample;
  };
  const Case cases[] = {
      {"no guides", Guides::none, false, false, 0},
      {"spatial guides averaged over samples", Guides::spatial, false, true, 3},
      {"temporal guides", Guides::temporal, false, false, 0},
      {"temporal guides, a still view's later sample", Guides::temporal, false, true, 2},
      {"orthographic", Guides::none, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.frame = test::camera_frame(19, 13);  // blocks of 4 x 4 leave partial ones
    Frame& f = parameters.frame;
    test::uniform_environment(f, 0.5f);
    f.position[3] = c.orthographic ? 1.0f : 0.0f;
    f.max_bounces = 3;
    const float key[4] = {0.2f, -0.1f, 1, 0}, key_color[4] = {2, 2, 2, 0.05f};
    const float fill[4] = {-0.5f, -0.3f, 0.6f, 0}, fill_color[4] = {0.5f, 0.5f, 0.6f, 0.2f};
    std::memcpy(f.key_direction, key, sizeof key);
    std::memcpy(f.key_color, key_color, sizeof key_color);
    std::memcpy(f.fill_direction, fill, sizeof fill);
    std::memcpy(f.fill_color, fill_color, sizeof fill_color);
    if (c.scene_light) {
      const float point[16] = {1.5f, -1.5f, 1.5f, 1, 0, 0, -1, 0, 1, 0.9f, 0.8f, 4, 0, 0, 0, 0};
      std::memcpy(f.authored_lights[0], point, sizeof point);
      f.authored_light_count = 1;
    }
    parameters.previous_frame = f;
    parameters.jitter[0] = 0.27f;
    parameters.jitter[1] = -0.31f;
    parameters.random_frame = 7;
    parameters.sample = c.sample;
    int lit = 0, shadowed = 0;
    for_each_block(f, [&](const uint32_t* xs, const uint32_t* ys, uint32_t count) {
      // Both sides start from the same running average of the spatial guides.
      PixelGuides alone_guides[kCameraPacket], block_guides[kCameraPacket];
      GuideRequest alone_requests[kCameraPacket], block_requests[kCameraPacket];
      for (uint32_t k = 0; k < count; ++k) {
        alone_guides[k].depth = block_guides[k].depth = 0.5f + 0.01f * float(k);
        if (c.guides == Guides::spatial) {
          alone_requests[k] = {&alone_guides[k], true, nullptr};
          block_requests[k] = {&block_guides[k], true, nullptr};
        } else if (c.guides == Guides::temporal) {
          alone_requests[k] = {&alone_guides[k], false, &history};
          block_requests[k] = {&block_guides[k], false, &history};
        }
      }
      RayCounts alone, block;
      PixelSample samples[kCameraPacket];
      trace_block(scene, backend_->environment, parameters, xs, ys, count, block_requests, block, samples);
      for (uint32_t k = 0; k < count; ++k) {
        SCOPED_TRACE(testing::Message() << "pixel " << xs[k] << ", " << ys[k]);
        const PixelSample a =
            trace_pixel(scene, backend_->environment, parameters, xs[k], ys[k], alone_requests[k], alone);
        EXPECT_TRUE(same_bits(a, samples[k]));
        EXPECT_TRUE(same_bits(alone_guides[k], block_guides[k]));
        if (a.footprint_lights) (max_component(a.small_lights) > 0 ? lit : shadowed) += 1;
      }
      EXPECT_EQ(alone.camera, block.camera);
      EXPECT_EQ(alone.bounce, block.bounce);
      EXPECT_EQ(alone.shadow, block.shadow);
    });
    if (c.guides == Guides::temporal) {
      EXPECT_GT(lit, 0);       // the studio lights reach some first surfaces
      EXPECT_GT(shadowed, 0);  // and the canopy or the sphere hides them from others
    }
  }
}

}  // namespace
}  // namespace korvaine::pt
