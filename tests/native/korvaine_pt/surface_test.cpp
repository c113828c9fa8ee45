/*
 * Builds tiny scenes of one or two quads and checks what a single traced ray, or a single texture
 * lookup, reports about them. Most tests fill vertex fields, place the quad with add_instance,
 * build a scene through the fixture, then call trace and compare the hit with numbers worked out
 * by hand. The texture tests skip the ray and call MaterialFilter::sample directly, so the
 * coordinate and the cone width are exact inputs. The last two tests need no scene and check the
 * random generator and the normal helpers alone. An instance must be added before the build, and
 * frame settings before the trace.
 */
#include "native/korvaine_pt/surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/native/korvaine_pt/fixtures.h"

namespace korvaine::pt {
namespace {

using test::add_instance;
using test::as_meshes;
using test::Maps;
using test::MeshData;
using test::quad;
using test::translation;

// GoogleTest creates a new fixture for each test, so frame settings and the random sequence never
// carry over from one test to another. They do carry over between the cases of a loop within a
// test.
class SurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here keeps the test body from running, so build can dereference the device
    // without a check.
    device_ = test::make_device();
    ASSERT_NE(device_, nullptr);
  }
  // Builds the scene and keeps it in scene_. The returned reference lasts until the next call
  // replaces that scene, so a loop has to take a new reference in each pass.
  const Scene& build(const std::vector<MeshData>& list, const Maps& maps = Maps()) {
    std::vector<Mesh> meshes = as_meshes(list);
    auto scene = build_scene(*device_, meshes.data(), meshes.size(), maps.data());
    EXPECT_TRUE(scene) << (scene ? "" : scene.error());
    scene_ = scene ? std::move(*scene) : nullptr;
    return *scene_;
  }
  // A ray straight down from height z. Its direction has length 1, so the reported distance is a
  // plain height difference: from 50 to a quad at z = 0 it is 50, to one at -1 it is 51.
  static Ray down(float x, float y, float z = 50) {
    Ray ray;
    ray.origin = {x, y, z};
    ray.direction = {0, 0, -1};
    return ray;
  }

  // Declared before scene_ because members are destroyed in reverse order: the scene goes first,
  // while the device it was built on still exists.
  std::unique_ptr<EmbreeDevice> device_;
  std::shared_ptr<Scene> scene_;
  Frame frame_{};
  // A fixed seed makes any random choice during a trace the same from run to run.
  Rng rng_{7};
};

TEST_F(SurfaceTest, AlphaExactlyAtTheCutoffIsAccepted) {
  const uint32_t steps = 64;
  // One step of the flag field is 2/255 of alpha, so 64 steps put the cutoff at 128/255, about
  // 0.502. Comparing at exactly this value tells "at least" from "greater than".
  const float cutoff = float(steps) * 2.0f / 255.0f;
  struct Case {
    float alpha;
    bool hit;
  };
  // nextafter gives the largest float below the cutoff, so the second case misses by the smallest
  // possible amount.
  for (Case c : {Case{cutoff, true}, Case{std::nextafter(cutoff, 0.0f), false}, Case{1.0f, true}}) {
    MeshData sheet = quad(0);
    for (Vertex& v : sheet.vertices) {
      v.color[3] = c.alpha;
      v.flags = steps << KORV_PT_FLAG_ALPHA_CUTOFF_SHIFT;
    }
    add_instance(sheet, translation(0, 0, 0));
    const Scene& scene = build({sheet});
    Surface hit = trace(scene, frame_, down(0.1f, 0.1f), rng_);
    EXPECT_EQ(hit.found, c.hit) << c.alpha;
    if (hit.found) {
      // A cutout is all or nothing: a surface that passes reports full alpha, not the 0.502 stored
      // in its vertices.
      EXPECT_EQ(hit.alpha, 1.0f);
    }
  }
}

// The floor is the intersection after the sheets. Behind 127 of them it is the 128th and is still
// found; behind 128 the limit is spent before the ray gets there, and the result is a miss
// although the floor lies in its path.
TEST_F(SurfaceTest, TransparentLayersStopAfter128Intersections) {
  for (int sheets : {127, 128}) {
    MeshData sheet = quad(0);
    for (Vertex& v : sheet.vertices) v.color[3] = 0;
    // The highest sheet is at 1 + 0.1 x 127 = 13.7, well below the ray's start at 50, so the ray
    // crosses all of them.
    for (int i = 0; i < sheets; ++i) add_instance(sheet, translation(0, 0, 1 + 0.1f * i));
    MeshData floor = quad(0);
    add_instance(floor, translation(0, 0, 0));
    const Scene& scene = build({sheet, floor});
    Ray ray = down(0.2f, 0.3f);
    ray.camera = true;
    ray.deterministic_alpha = true;
    Surface hit = trace(scene, frame_, ray, rng_);
    EXPECT_EQ(hit.found, sheets == 127) << sheets;
    if (hit.found) {
      // Instances are numbered in mesh order: the 127 sheets take 0 to 126 and the floor 127.
      EXPECT_EQ(hit.instance, uint32_t(sheets));
      EXPECT_NEAR(hit.distance, 50.0f, 1e-4f);
    } else {
      EXPECT_EQ(hit.distance, ray.maximum);
    }
  }
}

TEST_F(SurfaceTest, BackFaceCullingFollowsModeSidednessAndTransmission) {
  struct Case {
    uint32_t culling;
    bool double_sided;
    float transmission;
    bool camera;
    bool hit;
  };
  // Read as rules: mode 0 culls nothing, mode 1 culls single-sided back faces, mode 2 double-sided
  // ones too. Transmission above 0 exempts a surface, since rays must be able to leave it from
  // inside, and rays that are not camera rays are not culled in either mode.
  const Case cases[] = {
      {0, false, 0, true, true},   {1, false, 0, true, false},  {1, true, 0, true, true},
      {2, false, 0, true, false},  {2, true, 0, true, false},   {1, false, 0.5f, true, true},
      {2, true, 0.5f, true, true}, {2, false, 0, false, true},  {1, false, 0, false, true},
  };
  for (const Case& c : cases) {
    MeshData sheet = quad(0);
    for (Vertex& v : sheet.vertices) {
      v.flags = c.double_sided ? KORV_PT_FLAG_DOUBLE_SIDED : 0;
      v.transmission = c.transmission;
    }
    add_instance(sheet, translation(0, 0, 0));
    const Scene& scene = build({sheet});
    frame_.backface_culling = c.culling;
    Ray ray;
    ray.origin = {0.1f, 0.1f, -5};  // below: the quad's back face
    ray.direction = {0, 0, 1};
    ray.camera = c.camera;
    ray.deterministic_alpha = true;
    Surface hit = trace(scene, frame_, ray, rng_);
    EXPECT_EQ(hit.found, c.hit) << "culling " << c.culling << " double-sided " << c.double_sided
                                << " transmission " << c.transmission << " camera " << c.camera;
    if (hit.found) {
      EXPECT_FALSE(hit.front);
      EXPECT_LT(hit.normal.z, 0.0f);  // the shading normal faces the ray
    }
  }
}

TEST_F(SurfaceTest, OutlineShellsAreSkippedOnlyBySecondaryRaysWithCulling) {
  struct Case {
    bool camera;
    uint32_t culling;
    bool hit;
  };
  for (Case c : {Case{true, 1, true}, Case{false, 1, false}, Case{false, 2, false}, Case{false, 0, true},
                 Case{true, 0, true}}) {
    MeshData shell = quad(0);
    // The shell is double-sided and is met from above, on its front, so back-face culling cannot
    // explain a miss; what remains is the outline rule.
    for (Vertex& v : shell.vertices) v.flags = KORV_PT_FLAG_OUTLINE_SHELL | KORV_PT_FLAG_DOUBLE_SIDED;
    add_instance(shell, translation(0, 0, 0));
    const Scene& scene = build({shell});
    frame_.backface_culling = c.culling;
    Ray ray = down(0.1f, 0.1f);
    ray.camera = c.camera;
    EXPECT_EQ(trace(scene, frame_, ray, rng_).found, c.hit) << "camera " << c.camera << " culling " << c.culling;
  }
}

TEST_F(SurfaceTest, GroundHidesOnlyWithinItsRadius) {
  // A wide quad one unit under the ground plane gives both rays something to hit. Inside the
  // radius the ground at distance 50 must win over it; outside, the ray must pass on to the quad
  // at 51.
  MeshData below = quad(-1, 10);
  add_instance(below, translation(0, 0, 0));
  const Scene& scene = build({below});
  frame_.ground[3] = 1;
  frame_.offset[2] = 2;  // radius
  frame_.ground_style[1] = 0.01f;
  Surface inside = trace(scene, frame_, down(1.5f, 0), rng_);
  ASSERT_TRUE(inside.found);
  EXPECT_TRUE(inside.ground);
  EXPECT_NEAR(inside.distance, 50.0f, 1e-4f);
  EXPECT_EQ(inside.roughness, 0.05f);
  EXPECT_EQ(inside.color.x, 0.045f);
  EXPECT_EQ(inside.normal.z, 1.0f);
  Surface outside = trace(scene, frame_, down(2.5f, 0), rng_);
  ASSERT_TRUE(outside.found);
  EXPECT_FALSE(outside.ground);
  EXPECT_NEAR(outside.distance, 51.0f, 1e-4f);
}

// A 4 x 1 atlas: a red cell (texels 0, 1) and a green cell at the right edge (texels 2, 3).
struct TwoCellAtlas {
  uint8_t texels[16] = {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
  Maps maps;
  // The last two values are the next smaller level and the number of such levels; this texture has
  // none.
  TwoCellAtlas() { maps.maps[0] = Texture{texels, 4, 1, 1, nullptr, 0}; }
};

TEST_F(SurfaceTest, ARepeatWrappedEdgeCellNeverReadsItsNeighbour) {
  TwoCellAtlas atlas;
  MeshData sheet = quad(0);
  for (Vertex& v : sheet.vertices) {
    // The rectangle selects the right half of the atlas, the green cell. Both of its sides are
    // risky: at u = 0 linear filtering would blend in red texel 1, and at u = 1 repeating over the
    // whole atlas would blend in red texel 0.
    const float rect[4] = {0.5f, 0, 1, 1};
    std::memcpy(v.texture_rect, rect, sizeof rect);
  }
  add_instance(sheet, translation(0, 0, 0));
  const Scene& scene = build({sheet}, atlas.maps);
  const Material& a = scene.vertex_material(0);
  MaterialFilter filter{&scene, triangle_coordinates(scene, 0, 0, 1, 2), {2, 0, 0}, {2, 2, 0}, {0, 0, 1}, {0, 0, -1},
                        0, true};
  for (float cone : {0.0f, 0.01f, 0.5f}) {
    filter.cone_width = cone;
    // Coordinates outside 0 to 1 must wrap within the cell: 1.5 reads as 0.5 and -0.25 as 0.75.
    for (float u : {0.0f, 0.01f, 0.25f, 0.5f, 0.75f, 0.99f, 0.999f, 1.0f, 1.5f, -0.25f}) {
      Vec4 c = filter.sample(KORV_PT_MAP_BASE_COLOR, a, {u, 0.5f}, 0, true);
      EXPECT_EQ(c.x, 0.0f) << "u " << u << " cone " << cone;
      EXPECT_NEAR(c.y, 1.0f, 1e-6f);
    }
  }
}

TEST_F(SurfaceTest, SamplerWordZeroReadsAs481) {
  TwoCellAtlas atlas;
  MeshData sheet = quad(0);
  add_instance(sheet, translation(0, 0, 0));
  const Scene& scene = build({sheet}, atlas.maps);
  Material zero = scene.vertex_material(0), explicit_word = zero, nearest = zero;
  explicit_word.samplers[0] = 481;
  // An explicit word whose filter bits are left at zero, with clamping along u, serves as a
  // contrast to the default.
  nearest.samplers[0] = KORV_PT_SAMPLER_EXPLICIT | (KORV_PT_WRAP_CLAMP_TO_EDGE << KORV_PT_SAMPLER_WRAP_U_SHIFT);
  MaterialFilter filter{&scene, triangle_coordinates(scene, 0, 0, 1, 2), {2, 0, 0}, {2, 2, 0}, {0, 0, 1}, {0, 0, -1},
                        0.2f, true};
  bool nearest_differs = false;
  for (float u : {0.0f, 0.1f, 0.375f, 0.5f, 0.9f, 1.3f}) {
    Vec4 a = filter.sample(0, zero, {u, 0.5f}, 0, true);
    Vec4 b = filter.sample(0, explicit_word, {u, 0.5f}, 0, true);
    // Compared bit for bit, because both words must take the same path and not merely give close
    // colours.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << u;
    Vec4 c = filter.sample(0, nearest, {u, 0.5f}, 0, true);
    // One difference over the whole list is enough, since two samplers can agree inside a cell of
    // even colour. Without this check the test would also pass if the sampler word were ignored.
    nearest_differs = nearest_differs || std::memcmp(&a, &c, sizeof a) != 0;
  }
  EXPECT_TRUE(nearest_differs);
  // 481: repeat (u = 0 blends the last and first texel), linear.
  filter.cone_width = 0;
  // u = 0 lies half a texel before the centre of texel 0, so red texel 0 and green texel 3 weigh
  // 1/2 each. Clamping would give pure red.
  Vec4 edge = filter.sample(0, zero, {0.0f, 0.5f}, 0, true);
  EXPECT_NEAR(edge.x, 0.5f, 1e-6f);
  EXPECT_NEAR(edge.y, 0.5f, 1e-6f);
}

TEST_F(SurfaceTest, MipLevelsStayInsideTheCell) {
  // Level 1 of the two-cell atlas: a red and a green texel; a wide footprint reads level 1.
  uint8_t level0[16] = {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
  uint8_t level1[8] = {255, 0, 0, 255, 0, 255, 0, 255};
  // At this level the green cell is a single texel, so any blend across its left side would show
  // red at once.
  Texture mip = {level1, 2, 1, 1, nullptr, 0};
  Maps maps;
  maps.maps[0] = Texture{level0, 4, 1, 1, &mip, 1};
  MeshData sheet = quad(0);
  for (Vertex& v : sheet.vertices) {
    const float rect[4] = {0.5f, 0, 1, 1};
    std::memcpy(v.texture_rect, rect, sizeof rect);
  }
  add_instance(sheet, translation(0, 0, 0));
  const Scene& scene = build({sheet}, maps);
  MaterialFilter filter{&scene, triangle_coordinates(scene, 0, 0, 1, 2), {2, 0, 0}, {2, 2, 0}, {0, 0, 1}, {0, 0, -1},
                        4.0f, false};
  for (float u : {0.0f, 0.5f, 0.99f}) {
    Vec4 c = filter.sample(0, scene.vertex_material(0), {u, 0.5f}, 0, true);
    EXPECT_EQ(c.x, 0.0f) << u;
    EXPECT_NEAR(c.y, 1.0f, 1e-6f);
  }
}

TEST_F(SurfaceTest, AHeightRampTiltsTheNormal) {
  // Map 1 red channel rises 0, 1/3, 2/3, 1 across u: a slope of 4/3 per unit of u.
  uint8_t ramp[16] = {0, 0, 0, 255, 85, 0, 0, 255, 170, 0, 0, 255, 255, 0, 0, 255};
  Maps maps;
  maps.maps[1] = Texture{ramp, 4, 1, 1, nullptr, 0};
  MeshData sheet = quad(0);
  for (Vertex& v : sheet.vertices) {
    v.flags = KORV_PT_FLAG_BUMP_MAP;
    v.bump_strength = 1;
  }
  add_instance(sheet, translation(0, 0, 0));
  const Scene& scene = build({sheet}, maps);
  // u = 0.5 lies midway between the centres of texels 1 and 2 (0.375 and 0.625), where the ramp is
  // linear, away from the wrap from 1 back to 0.
  Surface hit = trace(scene, frame_, down(0.0f, -0.5f), rng_);  // u = 0.5 in the first triangle
  ASSERT_TRUE(hit.found);
  // The quad spans 2 units per unit of u: dh/dx = 2/3, so n = normalize(-2/3, 0, 1).
  Vec3 expected = normalize(Vec3{-2.0f / 3.0f, 0, 1});
  EXPECT_NEAR(hit.normal.x, expected.x, 1e-4f);
  EXPECT_NEAR(hit.normal.y, expected.y, 1e-4f);
  EXPECT_NEAR(hit.normal.z, expected.z, 1e-4f);
  EXPECT_EQ(hit.coat_normal.z, 1.0f);  // the coat keeps the vertex normal
}

TEST_F(SurfaceTest, MaterialValuesAreResolvedFromTheFirstVertexAndTheMaps) {
  MeshData sheet = quad(0);
  for (Vertex& v : sheet.vertices) {
    // The roughness, metallic and ior set here lie outside the accepted ranges and come back as
    // 0.035, 1 and 1.001.
    v.roughness = 0.01f;
    v.metallic = 1.5f;
    v.ior = 1.0f;
    v.attenuation[0] = v.attenuation[1] = v.attenuation[2] = 0.5f;
    v.attenuation[3] = 2.0f;
    v.clearcoat = 0.5f;
    v.coat_roughness = 0.2f;
  }
  // The flag is set on the first vertex alone, yet the whole triangle must turn unlit: flags are
  // read from that vertex.
  sheet.vertices[0].flags = KORV_PT_FLAG_UNLIT;
  sheet.vertices[0].color[0] = 0.25f;
  sheet.vertices[1].color[0] = 0.25f;
  sheet.vertices[2].color[0] = 0.25f;
  add_instance(sheet, translation(0, 0, 0));
  const Scene& scene = build({sheet});
  Surface hit = trace(scene, frame_, down(0.5f, -0.5f), rng_);
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(hit.roughness, 0.035f);
  EXPECT_EQ(hit.metallic, 1.0f);
  EXPECT_EQ(hit.ior, 1.001f);
  // Absorption per unit of distance is -ln(colour) / distance: a colour of 0.5 reached after 2
  // units gives ln(2) / 2, about 0.347.
  EXPECT_NEAR(hit.absorption.x, std::log(2.0f) / 2.0f, 1e-6f);
  EXPECT_EQ(hit.coat, 0.5f);
  EXPECT_EQ(hit.coat_roughness, 0.2f);
  // Unlit: the colour moved into the emission.
  EXPECT_EQ(hit.color.x, 0.0f);
  EXPECT_NEAR(hit.emission.x, 0.25f, 1e-6f);
  EXPECT_EQ(hit.specular.x, 0.0f);
  EXPECT_GT(hit.emitter_luminance, 0.0f);
  Ray shadow = down(0.5f, -0.5f);
  shadow.shadow = true;
  Surface occluder = trace(scene, frame_, shadow, rng_);
  EXPECT_TRUE(occluder.found);
  EXPECT_EQ(occluder.emission.x, 0.0f);  // shadow rays resolve no material
}

TEST(RandomTest, TheGeneratorMatchesItsDefinition) {
  Rng rng{0};
  uint32_t state = 0;
  for (int i = 0; i < 4; ++i) {
    // The reference relies on unsigned arithmetic wrapping at 32 bits. The state advances first
    // and the output is then scrambled from it, with a shift of 4 to 19 chosen by the state's own
    // top four bits.
    state = state * 747796405u + 2891336453u;
    uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    word = ((word >> 22u) ^ word) >> 8u;
    float value = rng.next();
    // The word keeps 24 bits, which a float holds exactly, so equality is fair and the largest
    // value, (2^24 - 1) / 2^24, stays below 1.
    EXPECT_EQ(value, float(word) / 16777216.0f);
    EXPECT_GE(value, 0.0f);
    EXPECT_LT(value, 1.0f);
  }
}

TEST(BasisTest, SafeNormalAndBasis) {
  // A zero vector has no direction, so +z stands in for it instead of a division by zero.
  EXPECT_EQ(safe_normal({0, 0, 0}).z, 1.0f);
  EXPECT_FLOAT_EQ(safe_normal({3, 0, 4}).x, 0.6f);
  // Straight down is included because basis formulas that divide by 1 + n.z break down there.
  for (Vec3 n : {Vec3{0, 0, 1}, Vec3{0, 0, -1}, normalize(Vec3{1, 2, 3}), Vec3{1, 0, 0}}) {
    Vec3 x = basis(n, {1, 0, 0}), y = basis(n, {0, 1, 0}), z = basis(n, {0, 0, 1});
    EXPECT_NEAR(dot(x, y), 0.0f, 1e-6f);
    EXPECT_NEAR(dot(x, n), 0.0f, 1e-6f);
    EXPECT_NEAR(dot(z, n), 1.0f, 1e-6f);
    EXPECT_NEAR(length(x), 1.0f, 1e-6f);
  }
}

}  // namespace
}  // namespace korvaine::pt
