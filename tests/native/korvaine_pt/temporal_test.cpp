#include "native/korvaine_pt/temporal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "native/korvaine_pt/backend.h"
#include "native/korvaine_pt/denoise.h"
#include "tests/native/korvaine_pt/fixtures.h"

namespace korvaine::pt {
namespace {

using test::surface_guides;

// The albedos the samples' own rays found: those of the pixels' guides.
std::vector<SampleAlbedo> albedos(const std::vector<PixelGuides>& guides) {
  std::vector<SampleAlbedo> result;
  for (const PixelGuides& g : guides) {
    const Vec3 a = g.instance == kGuideMiss ? Vec3{} : g.albedo + g.specular;
    result.push_back({a, a});
  }
  return result;
}

// Every position of a surface's pixel sees its surface, and none of the background's.
std::vector<SampleSurfaces> surfaces(const std::vector<PixelGuides>& guides) {
  std::vector<SampleSurfaces> result;
  for (const PixelGuides& g : guides) result.push_back(g.instance == kGuideMiss ? SampleSurfaces{} : SampleSurfaces{1, true});
  return result;
}

// An 8 x 8 history of instance 1 at depth 5 facing +z whose illumination is x + 10 y.
TemporalHistory ramp_history() {
  TemporalHistory h;
  h.width = h.height = 8;
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      h.pixels.push_back({splat(float(x + 10 * y)), splat(1), Vec2{1, 1}, 4, 4});
      h.normal.push_back({0, 0, 1});
      h.depth.push_back(5);
      h.instance.push_back(1);
    }
  }
  return h;
}

TEST(TemporalTest, ReprojectionFollowsMotionAndRejectsWhatDisagrees) {
  TemporalHistory other_right = ramp_history();
  other_right.instance[3 * 8 + 4] = 2;  // the pixel right of (3, 3) shows another instance
  struct Case {
    const char* name;
    Vec2 motion;
    PixelGuides guides;
    const TemporalHistory* history;
    float illumination;  // at pixel (3, 3); length 0 when negative
    float length;        // the history's 4 frames times the agreeing share of the footprint
  };
  const TemporalHistory ramp = ramp_history();
  const Case cases[] = {
      {"still", {0, 0}, surface_guides(), &ramp, 33, 4},
      {"one pixel right", {1, 0}, surface_guides(), &ramp, 34, 4},
      {"half a pixel down", {0, 0.5f}, surface_guides(), &ramp, 38, 4},
      {"a quarter pixel left and up", {-0.25f, -0.25f}, surface_guides(), &ramp, 33 - 2.75f, 4},
      {"half a pixel right, one tap of another instance", {0.5f, 0}, surface_guides(), &other_right, 33, 2},
      {"another instance", {0, 0}, surface_guides(2), &ramp, -1, 0},
      {"farther than before", {0, 0}, surface_guides(1, 6), &ramp, -1, 0},
      {"turned 90 degrees", {0, 0}, surface_guides(1, 5, {1, 0, 0}), &ramp, -1, 0},
      {"off screen", {16, 16}, surface_guides(), &ramp, -1, 0},
      {"not a number", {std::nanf(""), 0}, surface_guides(), &ramp, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelGuides g = c.guides;
    g.motion = c.motion;
    const HistoryPixel p = reproject_pixel(*c.history, 3, 3, g, 0);
    // The directly seen radiance follows the motion whatever surface the taps show.
    const bool inside = std::fabs(c.motion.x) < 4 && std::fabs(c.motion.y) < 4;
    EXPECT_EQ(p.direct_length, inside ? 4.0f : 0.0f);
    if (c.illumination < 0) {
      EXPECT_EQ(p.length, 0.0f);
    } else {
      EXPECT_NEAR(p.illumination.x, c.illumination, 1e-4f);
      EXPECT_NEAR(p.length, c.length, 1e-5f);
      EXPECT_NEAR(p.direct.y, 1.0f, 1e-5f);
    }
  }
}

TEST(TemporalTest, ReprojectionFallsBackToAnAgreeingNeighbour) {
  // Every tap under the footprint is another instance; one pixel of the 3 x 3 block agrees.
  TemporalHistory h = ramp_history();
  for (uint32_t& id : h.instance) id = 2;
  h.instance[2 * 8 + 2] = 1;
  PixelGuides g = surface_guides();
  g.motion = {0.2f, 0.2f};
  const HistoryPixel p = reproject_pixel(h, 3, 3, g, 0);
  EXPECT_NEAR(p.illumination.x, 22.0f, 1e-4f);
  EXPECT_EQ(p.length, 1.0f);  // a neighbour's history counts as one frame
}

TEST(TemporalTest, DirectRadianceIsResampledAcrossAnEmitterEdge) {
  // Columns 0-3 an emitter (instance 2, radiance 15), columns 4-7 a dark surface (instance 1):
  // half a pixel left of pixel (4, 3) the edge's anti-aliased value is half of each side, though
  // only the surface's own taps give its light.
  TemporalHistory h = ramp_history();
  for (uint32_t i = 0; i < 64; ++i) {
    const bool emitter = i % 8 < 4;
    h.instance[i] = emitter ? 2 : 1;
    h.pixels[i].direct = splat(emitter ? 15.0f : 0.0f);
  }
  PixelGuides g = surface_guides();
  g.motion = {-0.5f, 0};
  const HistoryPixel p = reproject_pixel(h, 4, 3, g, 0);
  EXPECT_NEAR(p.direct.x, 7.5f, 1e-4f);
  EXPECT_EQ(p.direct_length, 4.0f);
  EXPECT_NEAR(p.illumination.x, 34.0f, 1e-4f);  // the agreeing tap (4, 3) alone
  EXPECT_NEAR(p.length, 2.0f, 1e-5f);
}

TEST(TemporalTest, ThePixelsOfTheBackgroundTakeTheDirectRadianceOfTheBackground) {
  // Columns 0-3 the background (direct radiance 0.7: its whole samples), columns 4-7 a surface
  // (direct 0: its light is reflected). Half a pixel right of (3, 3) a pixel of the background
  // takes its two background taps; a surface's pixel there resamples across the edge; a pixel
  // of the background over surface taps only has no direct history.
  TemporalHistory h = ramp_history();
  for (uint32_t i = 0; i < 64; ++i) {
    const bool background = i % 8 < 4;
    h.instance[i] = background ? kGuideMiss : 1;
    h.pixels[i].direct = splat(background ? 0.7f : 0.0f);
  }
  struct Case {
    const char* name;
    uint32_t x;
    bool background;
    float direct;
    float length;
  };
  const Case cases[] = {
      {"background beside the surface", 3, true, 0.7f, 4},
      {"surface beside the background", 3, false, 0.35f, 4},
      {"background over the surface", 5, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelGuides g = c.background ? PixelGuides{} : surface_guides();
    g.motion = {0.5f, 0};
    const HistoryPixel p = reproject_pixel(h, c.x, 3, g, 0);
    EXPECT_NEAR(p.direct.x, c.direct, 1e-5f);
    EXPECT_NEAR(p.direct_length, c.length, 1e-5f);
  }
}

TEST(TemporalTest, BackgroundDirectRadianceFadesAsAnEdgeWhileTheViewMoves) {
  // A 3 x 3 block of the background with direct radiance 10 over 7 frames; it now sees 0 but
  // the corner 20, so the history stays within the block's range. Still: averaged as the
  // running average (1/8); moving: blended by 1/4 (a surface's pixel: 1/2).
  for (const bool still : {true, false}) {
    SCOPED_TRACE(still ? "still" : "moving");
    TemporalState state;
    state.allocate(3, 3);
    const std::vector<PixelGuides> guides(9);
    for (size_t i = 0; i < 9; ++i) state.history.pixels[i] = {Vec3{}, splat(10), Vec2{}, 0, 7};
    std::vector<Vec4> samples(9, Vec4{0, 0, 0, 1});
    std::vector<Vec3> direct(9);
    samples[8] = {20, 20, 20, 1};
    direct[8] = splat(20);
    temporal_accumulate(state, 3, samples.data(), direct.data(), albedos(guides).data(), surfaces(guides).data(), guides.data(), false, still,
                        0, 3);
    EXPECT_NEAR(state.current[4].direct.x, still ? 8.75f : 7.5f, 1e-4f);
  }
}

// A 4 x 3 frame: columns 0-1 a surface (albedo 0.5, light 2), columns 2-3 the background. Every
// background pixel's ray hit a surface (its sample is 1), and so did one of its four sub-pixel
// positions: a share of 0.4, and 0.42 of directly seen radiance from the other three. While the
// view moves a pixel of the background beside the surface shows that radiance plus 0.4 of the
// surface's reflected light (1), frame after frame: 0.82; in a still view's second frame the
// average of that and its whole sample. One with no surface beside it (a surface thinner than
// a pixel) shows its whole sample.
TEST(TemporalTest, TheBackgroundBesideASurfaceTakesTheSurfacesLightWhileTheViewMoves) {
  const uint32_t w = 4, h = 3;
  std::vector<PixelGuides> guides(w * h);
  std::vector<Vec4> samples(w * h, Vec4{1, 1, 1, 1});
  std::vector<Vec3> direct(w * h, splat(0.42f));
  for (uint32_t i = 0; i < w * h; ++i) {
    if (i % w >= 2) continue;
    guides[i] = surface_guides();
    direct[i] = {};
  }
  std::vector<SampleSurfaces> shares = surfaces(guides);
  for (uint32_t i = 0; i < w * h; ++i) {
    if (i % w >= 2) shares[i] = {0.4f, true};
  }
  struct Case {
    const char* name;
    bool still;
    float beside, apart;
  };
  const Case cases[] = {{"moving", false, 0.82f, 1.0f}, {"still", true, 0.91f, 1.0f}};
  auto rows = [](uint32_t height, auto body) { body(0, height); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporalState state;
    state.allocate(w, h);
    for (int frame = 0; frame < 2; ++frame) {
      denoise_temporal(state, w, h, samples.data(), direct.data(), albedos(guides).data(), shares.data(), guides.data(),
                       frame == 0, c.still && frame > 0, rows);
    }
    EXPECT_NEAR(state.output[w + 1].x, 1.0f, 1e-5f);  // the surface
    EXPECT_NEAR(state.output[w + 2].x, c.beside, 1e-5f);
    EXPECT_NEAR(state.output[w + 3].x, c.apart, 1e-5f);
  }
}

// A 4 x 3 frame: columns 0-1 a surface (albedo 0.5, light 2), columns 2-3 the background
// (radiance 0.7). Half of column 1's four sub-pixel positions see the background (0.35 of
// directly seen radiance): its light counts for half the pixel, 0.35 + 0.5 x 1, whether its
// sample's ray hits the surface (light 2) or, in the second frame, the background, whose
// sample holds no light of the surface and leaves its history as it was.
TEST(TemporalTest, ASurfacesLightCountsForTheShareOfThePixelThatShowsIt) {
  const uint32_t w = 4, h = 3;
  std::vector<PixelGuides> guides(w * h);
  for (uint32_t i = 0; i < w * h; ++i) {
    if (i % w < 2) guides[i] = surface_guides();
  }
  std::vector<Vec3> direct(w * h);
  for (uint32_t i = 0; i < w * h; ++i) direct[i] = splat(i % w >= 2 ? 0.7f : i % w == 1 ? 0.35f : 0.0f);
  auto rows = [](uint32_t height, auto body) { body(0, height); };
  for (const bool still : {false, true}) {
    SCOPED_TRACE(still ? "still" : "moving");
    TemporalState state;
    state.allocate(w, h);
    for (int frame = 0; frame < 2; ++frame) {
      SCOPED_TRACE(frame);
      std::vector<SampleSurfaces> shares = surfaces(guides);
      std::vector<Vec4> samples(w * h, Vec4{1, 1, 1, 1});
      for (uint32_t i = 0; i < w * h; ++i) {
        if (i % w >= 2) samples[i] = {0.7f, 0.7f, 0.7f, 1};
        if (i % w != 1) continue;
        const float v = frame == 0 ? 1.35f : 0.35f;
        samples[i] = {v, v, v, 1};
        shares[i] = {0.5f, frame == 0};
      }
      denoise_temporal(state, w, h, samples.data(), direct.data(), albedos(guides).data(), shares.data(), guides.data(),
                       frame == 0, still && frame > 0, rows);
      EXPECT_NEAR(state.output[w].x, 1.0f, 1e-5f);
      EXPECT_NEAR(state.output[w + 1].x, 0.85f, 1e-5f);
      EXPECT_NEAR(state.output[w + 2].x, 0.7f, 1e-5f);
    }
  }
}

// A 4 x 3 frame: columns 0-1 one surface (albedo 0.5, light 1), columns 2-3 another farther
// away (light 3, radiance 1.5). Half of column 1's positions see the other surface in the first
// frame, and in the second a quarter (or none), and its sample's ray sees it too (or not). The
// pixel takes that share's light from its neighbours there and its own light keeps the
// history of its surface (1): 0.5 x 0.5 + 0.5 x 1.5 in the first frame; in the second, while
// the view moves, by this frame's share (0.75), and in a still view by the frames' average
// (3/8 or 1/4), as the directly seen radiance's positions are averaged. Beside a surface
// without albedo (a black emitter, which reflects nothing) the moving pixel keeps its own light
// for the whole pixel, blended as an edge's by 1/2 with the black sample (0.5).
TEST(TemporalTest, AnEdgeTakesTheOtherSurfacesLightFromItsNeighbours) {
  const uint32_t w = 4, h = 3;
  struct Case {
    const char* name;
    bool still;
    float other_albedo;
    float second_share;  // of column 1's positions that see the other surface in the second frame
    bool second_hit;     // and whether its sample's ray does
    float second;        // column 1's output in the second frame
    float light;         // and its light after it
  };
  const Case cases[] = {
      {"moving", false, 0.5f, 0.25f, true, 0.75f, 1.0f},
      {"still", true, 0.5f, 0.25f, true, 0.875f, 1.0f},
      {"still, the positions off the other surface", true, 0.5f, 0, false, 0.75f, 1.0f},
      {"moving beside a black surface", false, 0.0f, 0, true, -1, 0.5f},
  };
  auto rows = [](uint32_t height, auto body) { body(0, height); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PixelGuides> guides(w * h);
    for (uint32_t i = 0; i < w * h; ++i) {
      guides[i] = i % w < 2 ? surface_guides(1, 5) : surface_guides(2, 9);
      if (i % w >= 2) guides[i].albedo = splat(c.other_albedo);
    }
    const float other_radiance = 3.0f * c.other_albedo;
    const bool reflects = c.other_albedo > 0;
    const std::vector<Vec3> direct(w * h);
    TemporalState state;
    state.allocate(w, h);
    for (int frame = 0; frame < 2; ++frame) {
      SCOPED_TRACE(frame);
      std::vector<SampleSurfaces> shares = surfaces(guides);
      std::vector<Vec4> samples(w * h);
      const bool other_hit = frame == 1 && c.second_hit;
      for (uint32_t i = 0; i < w * h; ++i) {
        const float v = i % w < 2 && !(i % w == 1 && other_hit) ? 0.5f : other_radiance;
        samples[i] = {v, v, v, 1};
        const float other = !reflects ? 0.0f : frame == 0 ? 0.5f : c.second_share;
        if (i % w == 1) shares[i] = {1, true, other, other_hit && reflects};
      }
      denoise_temporal(state, w, h, samples.data(), direct.data(), albedos(guides).data(), shares.data(), guides.data(),
                       frame == 0, c.still && frame > 0, rows);
      if (!reflects) continue;
      EXPECT_NEAR(state.output[w].x, 0.5f, 1e-5f);
      EXPECT_NEAR(state.output[w + 1].x, frame == 0 ? 1.0f : c.second, 1e-5f);
      EXPECT_NEAR(state.output[w + 2].x, other_radiance, 1e-5f);
    }
    EXPECT_NEAR(state.history.pixels[w + 1].illumination.x, c.light, 1e-5f);
  }
}

// A still view's resolved edge (pixel 0) hands over to the average of its whole samples as it
// settles; a pixel without another surface's share (pixel 1) and a moving view keep the
// denoiser's output.
TEST(TemporalTest, ResolvedEdgesHandOverToTheAverageAsAStillViewSettles) {
  struct Case {
    bool still;
    uint32_t samples;
    float edge;  // pixel 0's output afterwards
  };
  const Case cases[] = {{true, 16, 1}, {true, 144, 2}, {true, 256, 3}, {false, 256, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.still ? "still, " : "moving, ") << c.samples << " samples");
    TemporalState state;
    state.allocate(2, 1);
    state.still = c.still;
    state.history.pixels[0].other_share = 0.25f;
    state.output = {{1, 1, 1, 1}, {1, 1, 1, 1}};
    const std::vector<Vec4> average = {{3, 3, 3, 0.5f}, {3, 3, 3, 1}};
    temporal_settle_edges(state, 2, average.data(), c.samples, 0, 1);
    EXPECT_NEAR(state.output[0].x, c.edge, 1e-5f);
    EXPECT_NEAR(state.output[0].z, c.edge, 1e-5f);
    EXPECT_EQ(state.output[0].w, 1.0f);
    EXPECT_EQ(state.output[1].x, 1.0f);
  }
}

// A 3 x 3 frame: the centre's history is bounded by what the block shows while the view moves.
TEST(TemporalTest, MovingHistoryIsKeptWithinTheCurrentNeighbourhood) {
  struct Case {
    const char* name;
    bool still;
    bool edge;            // the corner pixel shows another instance
    float corner_direct;  // the corner's directly seen radiance (0 elsewhere)
    float direct;         // the centre's directly seen radiance afterwards
    float light;          // and its demodulated light
    float direct_length;  // the frames the directly seen radiance's history stands for
  };
  // History: direct 10 and light 5 over 7 frames; every pixel now sees light 1 and direct 0
  // but the corner. Still: averaged as the running average (weight 1/8). Moving: the light is
  // cut to the block's range (1, no spread), or at an edge blended with a weight of at least
  // 1/4; the direct radiance cut to the block's range, then blended with a weight of 1/2, which
  // stands for 3 frames (the length a still view after it goes on from).
  const Case cases[] = {
      {"still", true, false, 0, 8.75f, 4.5f, 8},
      {"moving", false, false, 0, 0, 1, 3},
      {"moving, an emitter in the corner", false, false, 20, 5, 1, 3},
      {"moving at an edge", false, true, 0, 0, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporalState state;
    state.allocate(3, 3);
    std::vector<PixelGuides> guides(9, surface_guides());
    if (c.edge) guides[8].instance = 2;
    for (size_t i = 0; i < 9; ++i) {
      state.history.pixels[i] = {splat(5), splat(10), Vec2{5, 25}, 7, 7};
      state.history.normal[i] = guides[i].normal;
      state.history.depth[i] = guides[i].linear;
      state.history.instance[i] = guides[i].instance;
    }
    std::vector<Vec4> samples(9, Vec4{0.5f, 0.5f, 0.5f, 1});  // light 1 at albedo 0.5
    std::vector<Vec3> direct(9);
    direct[8] = splat(c.corner_direct);
    samples[8] = {0.5f + c.corner_direct, 0.5f + c.corner_direct, 0.5f + c.corner_direct, 1};
    temporal_accumulate(state, 3, samples.data(), direct.data(), albedos(guides).data(), surfaces(guides).data(), guides.data(), false, c.still,
                        0, 3);
    EXPECT_NEAR(state.current[4].direct.x, c.direct, 1e-4f);
    EXPECT_NEAR(state.current[4].illumination.x, c.light, 1e-4f);
    EXPECT_EQ(state.current[4].direct_length, c.direct_length);
  }
}

TEST(TemporalTest, HistoryFadesFasterTheMoreOfItsLightIsSpecularWhileTheViewMoves) {
  // Light 0 and 2 in alternate pixels of a 3 x 3 block: the centre's history (1.5 over 7
  // frames) lies within the block's bounds and is kept; the centre sees 0 now. A diffuse
  // surface blends it by 1/8, a dielectric with a fifth of its albedo specular (whose sheen
  // moves over it with the view) by 1 / (1/32 + 1/5), one with nearly half of it specular by
  // 1/2 at the most, a metal (whose history follows its reflection) by 1/3. A weight t stands
  // for 2 / t - 1 frames: the length a still view after it goes on from, at most the 8 frames
  // averaged (a still view then weighs its next sample by 1/9, not by 1/9 of a history that
  // holds another view's light). A view that turned by ten orbit steps at the point in one
  // frame (a jump) counts the specular share ten times, and lets the floor of 2 frames go: the
  // dielectric's history is then dropped, and after three steps kept for 1 / (1/32 + 3/5)
  // frames, below that floor; the diffuse one's as before.
  struct Case {
    const char* name;
    Vec3 diffuse, specular;
    float turn;  // view_turn, in orbit steps
    float t;
    float length;
  };
  const Case cases[] = {
      {"diffuse", splat(0.5f), {}, 0.5f, 1.0f / 8, 8},
      {"dielectric", splat(0.4f), splat(0.1f), 1, 1.0f / 32 + 1.0f / 5, 2.0f / (1.0f / 32 + 1.0f / 5) - 1},
      {"half specular", splat(0.26f), splat(0.24f), 0, 1.0f / 2, 3},
      {"metal", {}, splat(0.8f), 10, 1.0f / 3, 5},
      {"diffuse, a jump", splat(0.5f), {}, 10, 1.0f / 8, 8},
      {"dielectric, a jump", splat(0.4f), splat(0.1f), 10, 1, 1},
      {"dielectric, three steps", splat(0.4f), splat(0.1f), 3, 1.0f / 32 + 3.0f / 5, 2.0f / (1.0f / 32 + 3.0f / 5) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporalState state;
    state.allocate(3, 3);
    PixelGuides g = surface_guides();
    g.albedo = c.diffuse;
    g.specular = c.specular;
    g.view_turn = c.turn * kHistoryTurn;
    const std::vector<PixelGuides> guides(9, g);
    const float albedo = c.diffuse.x + c.specular.x;
    std::vector<Vec4> samples(9);
    for (size_t i = 0; i < 9; ++i) {
      const float v = i % 2 == 0 ? 0.0f : 2.0f * albedo;
      samples[i] = {v, v, v, 1};
      state.history.pixels[i] = {splat(1.5f), Vec3{}, Vec2{1.5f, 2.25f}, 7, 7};
      state.history.normal[i] = g.normal;
      state.history.depth[i] = g.linear;
      state.history.instance[i] = g.instance;
    }
    const std::vector<Vec3> direct(9);
    temporal_accumulate(state, 3, samples.data(), direct.data(), albedos(guides).data(), surfaces(guides).data(), guides.data(), false, false,
                        0, 3);
    EXPECT_NEAR(state.current[4].illumination.x, 1.5f * (1.0f - c.t), 1e-4f);
    EXPECT_NEAR(state.current[4].length, c.length, 1e-4f);
  }
}

TEST(TemporalTest, HistoryBoundsComeFromTheBlocksSamples) {
  // Light 1 and 3 in alternate pixels of a 3 x 3 block (mean 17 / 9): one standard deviation
  // around the mean; direct radiance between its smallest and largest.
  std::vector<PixelGuides> guides(9, surface_guides());
  std::vector<Vec4> samples(9);
  std::vector<Vec3> direct(9);
  for (size_t i = 0; i < 9; ++i) {
    const float light = i % 2 == 0 ? 1.0f : 3.0f;
    direct[i] = splat(float(i));
    samples[i] = {0.5f * light + float(i), 0.5f * light + float(i), 0.5f * light + float(i), 1};
  }
  HistoryBounds b = history_bounds(3, 3, samples.data(), direct.data(), albedos(guides).data(), guides.data(), 1, 1);
  const float mean = 17.0f / 9.0f, deviation = std::sqrt(41.0f / 9.0f - mean * mean);
  ASSERT_TRUE(b.light);
  EXPECT_NEAR(b.light_lo.y, mean - deviation, 1e-4f);
  EXPECT_NEAR(b.light_hi.y, mean + deviation, 1e-4f);
  EXPECT_EQ(b.direct_lo.z, 0.0f);
  EXPECT_EQ(b.direct_hi.z, 8.0f);
  // A glossy centre (more specular than diffuse albedo; the block's light divided alike) is
  // bounded by 3 deviations.
  for (PixelGuides& g : guides) {
    g.albedo = splat(0.1f);
    g.specular = splat(0.4f);
  }
  b = history_bounds(3, 3, samples.data(), direct.data(), albedos(guides).data(), guides.data(), 1, 1);
  ASSERT_TRUE(b.light);
  EXPECT_NEAR(b.light_lo.y, mean - 3 * deviation, 1e-4f);
  EXPECT_NEAR(b.light_hi.y, mean + 3 * deviation, 1e-4f);
  guides = std::vector<PixelGuides>(9, surface_guides());
  // A corner of the frame sees its 2 x 2 block; another instance among them leaves the light free.
  guides[1].instance = 2;
  b = history_bounds(3, 3, samples.data(), direct.data(), albedos(guides).data(), guides.data(), 0, 0);
  EXPECT_FALSE(b.light);
  EXPECT_EQ(b.direct_hi.x, 4.0f);
}

// A 16 x 16 state of one surface whose pixels hold light light(x, y) over `length` frames.
template <typename Light>
TemporalState short_history(float length, Light&& light) {
  TemporalState state;
  state.allocate(16, 16);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const float v = light(x, y);
      state.current[y * 16 + x] = {splat(v), Vec3{}, {v, v * v}, length};
      state.filter_a[y * 16 + x] = {v, v, v, 0};
    }
  }
  return state;
}

TEST(TemporalTest, ShortHistoryVarianceIsTheSmallestAlongALine) {
  // Light 4 above row 8 and 1 from it on, 0.5 up and down in alternate columns: beside the step
  // the neighbourhood varies by 1.5 either way, along a row by the columns' 0.5 only. Seven taps
  // of a row hold four of one sign and three of the other: variance 0.25 - (0.5 / 7)^2 per
  // frame, over the frames averaged.
  const std::vector<PixelGuides> guides(256, surface_guides());
  for (float length : {1.0f, 2.0f}) {
    TemporalState state = short_history(length, [](uint32_t x, uint32_t y) {
      return (y < 8 ? 4.0f : 1.0f) + (x % 2 == 0 ? 0.5f : -0.5f);
    });
    temporal_variance(state, 16, 16, guides.data(), 0, 16);
    const float expected = (0.25f - 0.25f / 49.0f) / length;
    for (size_t i : {size_t(7 * 16 + 7), size_t(8 * 16 + 8), size_t(7 * 16 + 3), size_t(8 * 16 + 12)}) {
      EXPECT_NEAR(state.filter_a[i].w, expected, 1e-5f) << "length " << length << " pixel " << i;
    }
  }
}

TEST(TemporalTest, FromFourFramesTheVarianceIsThePixelsOwn) {
  // Light 2 everywhere; only (8, 8) has spread over its frames (moments 2 and 5: variance 1).
  // Below four frames its 7 x 7 neighbourhood (variance 1 / 49, less than the 1 / 7 of every
  // line through it) stands for it; from four on each pixel has its own, the neighbours none.
  struct Case {
    float length;
    size_t pixel;
    float variance;
  };
  const size_t centre = 8 * 16 + 8, beside = 8 * 16 + 7;
  for (Case c : {Case{3, centre, 1.0f / 49 / 3}, Case{4, centre, 1.0f / 4}, Case{4, beside, 0},
                 Case{6, centre, 1.0f / 6}}) {
    TemporalState state = short_history(c.length, [](uint32_t, uint32_t) { return 2.0f; });
    state.current[centre].moments = {2, 5};
    const std::vector<PixelGuides> guides(256, surface_guides());
    temporal_variance(state, 16, 16, guides.data(), 0, 16);
    EXPECT_NEAR(state.filter_a[c.pixel].w, c.variance, 1e-5f) << "length " << c.length << " pixel " << c.pixel;
  }
}

TEST(TemporalTest, AMovingViewsVarianceIsOverTheFramesItsHistoryAverages) {
  // 20 frames of history; (8, 8) has moments 2 and 5 (variance 1). A still view averages all
  // 20. While the view moves the history of a diffuse surface averages up to 63 frames, of a
  // metal (weight 1/3) 5, of an edge (1/4) 7, of a dielectric with a fifth of its albedo
  // specular 2 / (1/32 + 1/5) - 1: the variance of the mean is 1 over those frames.
  struct Case {
    const char* name;
    bool still;
    Vec3 diffuse, specular;
    bool edge;  // (9, 9) shows another instance
    float frames;
  };
  const Case cases[] = {
      {"still metal", true, {}, splat(0.8f), false, 20},
      {"moving diffuse", false, splat(0.5f), {}, false, 20},
      {"moving metal", false, {}, splat(0.8f), false, 5},
      {"moving edge", false, splat(0.5f), {}, true, 7},
      {"moving dielectric", false, splat(0.4f), splat(0.1f), false, 2.0f / (1.0f / 32 + 0.2f) - 1},
  };
  const size_t centre = 8 * 16 + 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporalState state = short_history(20, [](uint32_t, uint32_t) { return 2.0f; });
    state.still = c.still;
    state.current[centre].moments = {2, 5};
    std::vector<PixelGuides> guides(256, surface_guides());
    guides[centre].albedo = c.diffuse;
    guides[centre].specular = c.specular;
    if (c.edge) guides[9 * 16 + 9].instance = 2;
    temporal_variance(state, 16, 16, guides.data(), 0, 16);
    EXPECT_NEAR(state.filter_a[centre].w, 1.0f / c.frames, 1e-5f);
  }
}

TEST(TemporalTest, ShortHistoryBoundsLightFarAboveItsNeighbours) {
  // Light 1 and 2 in alternate pixels and 40 at (8, 8): its eight neighbours bound it at
  // 1.5 + 3 x 0.5 = 3, fully up to 4 frames, halfway at 10, not at all from 16 on, nor on a
  // glossy surface. The history keeps it unbounded.
  struct Case {
    float length;
    bool glossy;
    float centre;
  };
  for (Case c : {Case{1, false, 3}, Case{4, false, 3}, Case{10, false, 21.5f}, Case{16, false, 40}, Case{1, true, 40}}) {
    std::vector<PixelGuides> guides(256, surface_guides());
    if (c.glossy) {
      guides[8 * 16 + 8].albedo = splat(0.1f);
      guides[8 * 16 + 8].specular = splat(0.9f);
    }
    TemporalState state = short_history(c.length, [](uint32_t x, uint32_t y) {
      return x == 8 && y == 8 ? 40.0f : (x + y) % 2 == 0 ? 1.0f : 2.0f;
    });
    temporal_variance(state, 16, 16, guides.data(), 0, 16);
    EXPECT_NEAR(state.filter_a[8 * 16 + 8].y, c.centre, 1e-3f) << c.length;
    EXPECT_EQ(state.current[8 * 16 + 8].illumination.y, 40.0f);
    EXPECT_EQ(state.filter_a[8 * 16 + 7].y, 2.0f);  // its neighbour, below the bound its own neighbours set
  }
}

struct Image {
  uint32_t width, height;
  std::vector<Vec4> pixels;
  std::vector<PixelGuides> guides;
  std::vector<float> gradient;
  Image(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h), guides(size_t(w) * h, surface_guides()),
                                  gradient(size_t(w) * h, 0.0f) {}
  std::vector<Vec4> filtered(int step) const {
    std::vector<Vec4> out(pixels.size());
    std::vector<float> blurred(pixels.size());
    std::vector<FilterGuide> packed(pixels.size());
    filter_guides(width, guides.data(), packed.data(), 0, height);
    blur_variance(width, height, pixels.data(), blurred.data(), 0, height);
    atrous_pass(width, height, step, pixels.data(), blurred.data(), out.data(), packed.data(), gradient.data(), 0,
                height);
    return out;
  }
};

TEST(TemporalTest, TheFilterKeepsFlatImagesAndEdges) {
  struct Case {
    const char* name;
    Vec3 right_normal;
    float right_depth;
    uint32_t right_instance;
    Vec3 right_albedo;
    float right_roughness;
    float right_value;
  };
  const Case cases[] = {
      {"flat", {0, 0, 1}, 5, 1, splat(0.5f), 0.5f, 1},
      {"normal edge", {1, 0, 0}, 5, 1, splat(0.5f), 0.5f, 4},
      {"depth edge", {0, 0, 1}, 7, 1, splat(0.5f), 0.5f, 4},
      {"albedo edge", {0, 0, 1}, 5, 1, {0.5f, 0, 0}, 0.5f, 4},
      {"background on the right", {0, 0, 1}, 5, kGuideMiss, splat(0.5f), 0.5f, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(12, 6);
    for (uint32_t y = 0; y < 6; ++y) {
      for (uint32_t x = 0; x < 12; ++x) {
        const size_t i = y * 12 + x;
        const bool right = x >= 6;
        const float value = right ? c.right_value : 1.0f;
        image.pixels[i] = {value, value, value, 0.01f};
        if (right) {
          image.guides[i] = surface_guides(c.right_instance, c.right_depth, c.right_normal);
          image.guides[i].albedo = c.right_albedo;
          image.guides[i].roughness = c.right_roughness;
        }
      }
    }
    for (int step : {1, 2, 4}) {
      const std::vector<Vec4> out = image.filtered(step);
      for (size_t i = 0; i < out.size(); ++i) {
        // An albedo edge lets a trace of the other side through: exp(-8 |difference|) is small, not 0.
        ASSERT_NEAR(out[i].x, image.pixels[i].x, 0.02f) << "step " << step << " pixel " << i;
      }
    }
  }
}

TEST(TemporalTest, TheFiltersNormalAndAlbedoWeights) {
  // A 5 x 1 row: the centre holds light 0, the other four light 1 with another normal or albedo;
  // a variance so large the luminance stops nothing. With tap weight t the centre becomes
  // 2 (1/4 + 1/16) t / (3/8 + 2 (1/4 + 1/16) t).
  struct Case {
    const char* name;
    float degrees;  // the taps' normal, turned from the centre's
    Vec3 tap_albedo;
    Vec3 centre_albedo;
    float weight;
  };
  const float c20 = std::cos(20 * kPi / 180), c45 = std::cos(45 * kPi / 180);
  const Case cases[] = {
      {"the same surface", 0, splat(0.5f), splat(0.5f), 1},
      {"normals 20 degrees apart", 20, splat(0.5f), splat(0.5f), std::pow(c20, 32.0f)},
      {"normals 45 degrees apart", 45, splat(0.5f), splat(0.5f), std::pow(c45, 32.0f)},
      {"albedo a quarter apart", 0, {0.75f, 0.5f, 0.5f}, splat(0.5f), std::exp(-1.0f)},
      {"taps without albedo", 0, Vec3{}, splat(0.5f), 0},
      {"a centre without albedo", 0, splat(0.5f), Vec3{}, 0},
      {"neither with albedo", 0, Vec3{}, Vec3{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(5, 1);
    const float a = c.degrees * kPi / 180;
    for (uint32_t x = 0; x < 5; ++x) {
      PixelGuides& g = image.guides[x];
      const bool centre = x == 2;
      g.normal = centre ? Vec3{0, 0, 1} : Vec3{std::sin(a), 0, std::cos(a)};
      g.albedo = centre ? c.centre_albedo : c.tap_albedo;
      const float v = centre ? 0.0f : 1.0f;
      image.pixels[x] = {v, v, v, 1e8f};
    }
    const float side = 2 * (1.0f / 4 + 1.0f / 16) * c.weight;
    EXPECT_NEAR(image.filtered(1)[2].x, side / (3.0f / 8 + side), 1e-4f);
  }
}

TEST(TemporalTest, SharpReflectionsPassTheFilterUnchanged) {
  // A noisy checkerboard (3 and 5, variance 1): smoothed towards 4 on a rough surface, kept as
  // it is on a sharp reflection, which the guides cannot follow.
  for (float roughness : {0.5f, 0.05f}) {
    Image image(9, 9);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
      const float v = (i % 9 + i / 9) % 2 == 0 ? 3.0f : 5.0f;
      image.pixels[i] = {v, v, v, 1.0f};
      image.guides[i].roughness = roughness;
    }
    const float centre = image.filtered(1)[40].x;
    if (roughness < 0.1f) {
      EXPECT_EQ(centre, 3.0f);
    } else {
      EXPECT_NEAR(centre, 4.0f, 0.5f);
    }
  }
}

TEST(TemporalTest, TheFilterSmoothsNoiseByItsVariance) {
  Image image(32, 32);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  for (Vec4& p : image.pixels) {
    const float v = 1.0f + noise(random);
    p = {v, v, v, 0.03f};  // the variance of the noise
  }
  auto spread = [](const std::vector<Vec4>& pixels) {
    double sum = 0;
    for (const Vec4& p : pixels) sum += double(p.x - 1.0f) * double(p.x - 1.0f);
    return std::sqrt(sum / double(pixels.size()));
  };
  const std::vector<Vec4> once = image.filtered(1);
  EXPECT_LT(spread(once), 0.6 * spread(image.pixels));
  EXPECT_LT(once[500].w, 0.03f * 0.5f);  // the variance falls with the noise
  // With no variance the luminance term stops every tap: the noise is kept.
  for (Vec4& p : image.pixels) p.w = 0;
  EXPECT_NEAR(spread(image.filtered(1)), spread(image.pixels), 1e-3);
}

// The variance blur with the lines' means, against the plain blur, on a 15 x 15 image of light
// 0.2 (variance 0.01) around a feature: a lit strip (row 7: 8 and 4 in alternate columns,
// variance 4) keeps its variance to itself and the dark rows beside it keep theirs (their lines'
// means differ by some eight standard deviations); a single bright, noisy pixel (8, variance
// 12: one of a few samples found a highlight) is no line, and its variance still reaches its
// neighbours, so they smooth it; noise without any feature keeps its blur.
TEST(TemporalTest, TheVarianceBlurKeepsToEachSideOfALineOfLight) {
  struct Case {
    const char* name;
    bool strip;  // else the bright pixel at (7, 7)
    uint32_t y;  // of the pixel (7, y) checked
    float with_lines, plain;
  };
  const Case cases[] = {
      {"beside the strip", true, 6, 0.1f, std::sqrt((12 * 0.01f + 4 * 4.0f) / 16)},
      {"on the strip", true, 7, 2.0f, std::sqrt((8 * 4.0f + 8 * 0.01f) / 16)},
      {"beside the bright pixel", false, 6, std::sqrt(0.125f * 12 + 0.875f * 0.01f),
       std::sqrt(0.125f * 12 + 0.875f * 0.01f)},
  };
  const uint32_t n = 15;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Vec4> image(n * n, Vec4{0.2f, 0.2f, 0.2f, 0.01f});
    for (uint32_t x = 0; x < n; ++x) {
      if (c.strip) image[7 * n + x] = x % 2 == 0 ? Vec4{8, 8, 8, 4} : Vec4{4, 4, 4, 4};
    }
    if (!c.strip) image[7 * n + 7] = {8, 8, 8, 12};
    std::vector<Vec2> lines(image.size());
    std::vector<float> with_lines(image.size()), plain(image.size());
    line_means(n, n, image.data(), lines.data(), 0, n);
    blur_variance(n, n, image.data(), with_lines.data(), 0, n, lines.data());
    blur_variance(n, n, image.data(), plain.data(), 0, n);
    EXPECT_NEAR(with_lines[c.y * n + 7], c.with_lines, 1e-4f);
    EXPECT_NEAR(plain[c.y * n + 7], c.plain, 1e-4f);
  }
  // Noise: 1 +- 0.3 (variance 0.03); the blurred deviations with the lines' means stay those of
  // the plain blur on average.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  const uint32_t m = 48;
  std::vector<Vec4> image(m * m);
  for (Vec4& p : image) {
    const float v = 1.0f + noise(random);
    p = {v, v, v, 0.03f};
  }
  std::vector<Vec2> lines(image.size());
  std::vector<float> with_lines(image.size()), plain(image.size());
  line_means(m, m, image.data(), lines.data(), 0, m);
  blur_variance(m, m, image.data(), with_lines.data(), 0, m, lines.data());
  blur_variance(m, m, image.data(), plain.data(), 0, m);
  double a = 0, b = 0;
  for (size_t i = 0; i < image.size(); ++i) {
    a += with_lines[i];
    b += plain[i];
  }
  EXPECT_NEAR(a / b, 1.0, 0.01);
}

// Four frames of a still view after a reset on one plane: row 8 is a lit strip whose samples
// either find the light (12) or not (0), the rows around it hold 0.3 (+- 0.05). The filter
// leaves the rows beside the strip their own light and the strip its own, instead of smoothing
// the strip's light into them as if the difference were the strip's noise.
TEST(TemporalTest, AStripsLightStaysOnTheStripWhileTheHistoryIsShort) {
  const uint32_t w = 32, h = 17;
  TemporalState state;
  state.allocate(w, h);
  const std::vector<PixelGuides> guides(size_t(w) * h, surface_guides());
  std::vector<Vec4> samples(guides.size());
  const std::vector<Vec3> direct(guides.size());
  std::vector<double> average(guides.size());
  std::mt19937 random(9);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto rows = [](uint32_t height, auto body) { body(0, height); };
  for (int frame = 0; frame < 4; ++frame) {
    for (size_t i = 0; i < samples.size(); ++i) {
      const float v = i / w == 8 ? (unit(random) < 0.5f ? 12.0f : 0.0f) : 0.25f + 0.1f * unit(random);
      samples[i] = {v, v, v, 1};
      average[i] += v / 4.0;
    }
    denoise_temporal(state, w, h, samples.data(), direct.data(), albedos(guides).data(), surfaces(guides).data(),
                     guides.data(), frame == 0, frame > 0, rows);
  }
  auto row_mean = [&](auto&& value, uint32_t y) {
    double sum = 0;
    for (uint32_t x = 4; x < w - 4; ++x) sum += value(size_t(y) * w + x);
    return sum / double(w - 8);
  };
  auto output = [&](size_t i) { return double(state.output[i].x); };
  auto samples_mean = [&](size_t i) { return average[i]; };
  // Without the lines' means the rows beside the strip took 0.6 more and the strip kept half of its light.
  for (uint32_t y : {7u, 9u}) EXPECT_NEAR(row_mean(output, y), row_mean(samples_mean, y), 0.1) << "row " << y;
  EXPECT_GT(row_mean(output, 8), 0.8 * row_mean(samples_mean, 8));
}

// Eight pixels at a time the pass gives the bits of one at a time, at every tap distance, on
// a frame of random light, variance and guides: misses, sharp reflections, black emitters,
// creases, depth steps and texture edges, in widths that leave pixels over at the sides.
TEST(TemporalTest, TheFiltersVectorPathGivesTheSameBitsAsItsPixelPath) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
#else
  GTEST_SKIP() << "no vector path";
#endif
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (uint32_t width : {77u, 141u}) {
    const uint32_t height = 23;
    Image image(width, height);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
      const float v = unit(random) < 0.05f ? 40.0f * unit(random) : unit(random);
      image.pixels[i] = {v, v * unit(random), v * unit(random), unit(random) < 0.1f ? 0.0f : 0.2f * unit(random)};
      PixelGuides& g = image.guides[i];
      const float kind = unit(random);
      g.instance = kind < 0.05f ? kGuideMiss : 1;
      g.roughness = kind < 0.1f ? 0.05f : 0.5f;
      const Vec3 n = {0.3f * (unit(random) - 0.5f), 0.3f * (unit(random) - 0.5f), 1.0f};
      g.normal = unit(random) < 0.1f ? Vec3{1, 0, 0} : normalize(n);
      g.linear = unit(random) < 0.1f ? 9.0f : 4.0f + 0.01f * unit(random);
      g.albedo = unit(random) < 0.05f ? Vec3{} : Vec3{unit(random), 0.5f, 0.25f};
      g.specular = splat(0.04f);
      image.gradient[i] = 0.02f * unit(random);
    }
    std::vector<float> blurred(image.pixels.size());
    std::vector<FilterGuide> packed(image.pixels.size());
    filter_guides(width, image.guides.data(), packed.data(), 0, height);
    blur_variance(width, height, image.pixels.data(), blurred.data(), 0, height);
    for (int step : {1, 2, 4, 8, 16}) {
      std::vector<Vec4> vectors(image.pixels.size()), pixels(image.pixels.size());
      atrous_pass(width, height, step, image.pixels.data(), blurred.data(), vectors.data(), packed.data(),
                  image.gradient.data(), 0, height, true);
      atrous_pass(width, height, step, image.pixels.data(), blurred.data(), pixels.data(), packed.data(),
                  image.gradient.data(), 0, height, false);
      size_t differing = 0;
      for (size_t i = 0; i < pixels.size(); ++i) differing += std::memcmp(&vectors[i], &pixels[i], sizeof(Vec4)) != 0;
      EXPECT_EQ(differing, 0u) << "width " << width << ", step " << step;
    }
  }
}

// The filter's exponential against the library's: within 2 ulp over [0, 87), exactly 1 at 0,
// 0 beyond, NaN kept.
TEST(TemporalTest, TheFiltersExponentialIsWithinTwoUlpOfTheLibrarys) {
  int worst = 0;
  for (float x = 0; x < 87.0f; x = x < 1e-3f ? x + 1e-6f : x * 1.0001f + 1e-7f) {
    const float ours = exp_negative(x), library = std::exp(-x);
    int32_t a, b;
    std::memcpy(&a, &ours, 4);
    std::memcpy(&b, &library, 4);
    worst = std::max(worst, std::abs(a - b));
  }
  EXPECT_LE(worst, 2);
  EXPECT_EQ(exp_negative(0.0f), 1.0f);
  EXPECT_EQ(exp_negative(87.0f), 0.0f);
  EXPECT_EQ(exp_negative(INFINITY), 0.0f);
  EXPECT_TRUE(std::isnan(exp_negative(std::nanf(""))));
}

// Runs the denoiser on a w x h frame of still surfaces over `frames` frames of fresh noise.
TEST(TemporalTest, AStillNoisyFrameConvergesAndDirectLightStaysSharp) {
  const uint32_t w = 24, h = 24;
  TemporalState state;
  state.allocate(w, h);
  std::vector<PixelGuides> guides(size_t(w) * h, surface_guides());
  std::vector<Vec4> samples(guides.size());
  std::vector<Vec3> direct(guides.size());
  const size_t lamp = 12 * w + 12;
  guides[lamp].albedo = {};
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(0.0f, 1.0f);
  auto rows = [](uint32_t height, auto body) { body(0, height); };
  double first = 0, last = 0;
  for (int frame = 0; frame < 12; ++frame) {
    for (size_t i = 0; i < samples.size(); ++i) {
      const float v = i == lamp ? 10.0f : noise(random);  // mean 0.5
      samples[i] = {v, v, v, 1};
      direct[i] = i == lamp ? splat(10) : Vec3{};
    }
    denoise_temporal(state, w, h, samples.data(), direct.data(), albedos(guides).data(), surfaces(guides).data(),
                     guides.data(), frame == 0, frame > 0, rows);
    double sum = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      if (i != lamp) sum += double(state.output[i].x - 0.5f) * double(state.output[i].x - 0.5f);
    }
    (frame == 0 ? first : last) = std::sqrt(sum / double(samples.size() - 1));
    EXPECT_NEAR(state.output[lamp].x, 10.0f, 0.05f) << "frame " << frame;
    EXPECT_EQ(state.output[lamp].w, 1.0f);
  }
  const double raw = std::sqrt(1.0 / 12.0);  // the standard deviation of one sample
  EXPECT_LT(first, 0.6 * raw);
  EXPECT_LT(last, 0.1 * raw);
  EXPECT_EQ(state.current[0].length, 11.0f);  // the swapped buffer holds the frame before
  EXPECT_EQ(state.history.pixels[0].length, 12.0f);
}

// Light 2 everywhere on a surface whose centre guides say albedo 0.5, but whose samples' rays
// find a texture finer than the pixel: albedo 0.2 and 0.8 in turn, and 0.4 and 0.6 over the
// five positions of the footprint (a frame that sees no surface: 0 and no light). The light is
// the sample's over its own albedo, 2 every frame; the output is its average times the
// footprint albedos' (averaged alike in a still view, blended by at least 4/5 in a moving one:
// 0.4, 0.56, 0.432, then 0.5664).
TEST(TemporalTest, LightIsDividedByTheSamplesAlbedoAndMultipliedByTheFootprints) {
  struct Case {
    const char* name;
    bool still;
    std::vector<float> footprint;  // per frame; 0: the samples saw no surface
    float light;                   // the history's light afterwards
    float output;
  };
  const Case cases[] = {
      {"still", true, {0.4f, 0.6f, 0.4f, 0.6f}, 2, 1},
      {"moving", false, {0.4f, 0.6f, 0.4f, 0.6f}, 2, 2 * 0.5664f},
      {"still, one frame without a surface", true, {0.4f, 0.6f, 0, 0.5f}, 1.5f, 0.75f},
  };
  const uint32_t w = 8, h = 8;
  auto rows = [](uint32_t height, auto body) { body(0, height); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporalState state;
    state.allocate(w, h);
    const std::vector<PixelGuides> guides(size_t(w) * h, surface_guides());
    std::vector<Vec4> samples(guides.size());
    std::vector<SampleAlbedo> albedo(guides.size());
    const std::vector<Vec3> direct(guides.size());
    for (size_t frame = 0; frame < c.footprint.size(); ++frame) {
      const bool seen = c.footprint[frame] > 0;
      const float own = !seen ? 0.0f : frame % 2 == 0 ? 0.2f : 0.8f;
      for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = {2 * own, 2 * own, 2 * own, 1};
        albedo[i] = {splat(own), splat(c.footprint[frame])};
      }
      denoise_temporal(state, w, h, samples.data(), direct.data(), albedo.data(), surfaces(guides).data(),
                       guides.data(), frame == 0, c.still && frame > 0, rows);
    }
    for (size_t i : {size_t(0), size_t(3 * w + 4), size_t(w * h - 1)}) {
      EXPECT_NEAR(state.history.pixels[i].illumination.y, c.light, 1e-5f) << i;
      EXPECT_NEAR(state.output[i].y, c.output, 1e-5f) << i;
    }
  }
}

// Frames through the library: a floor seen from above, 64 pixels a side.
class TemporalFrameTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KORVAINE_METAL_DENOISE");
    auto created = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr);
    ASSERT_TRUE(created) << created.error();
    backend = std::move(*created);
    floor = test::quad(0, 3);
    test::add_instance(floor, test::translation(0, 0, 0));
    Mesh mesh = test::as_mesh(floor);
    ASSERT_TRUE(backend->scenes->upload(&mesh, 1, maps.data()));
    frame = test::camera_frame(64, 64);
    const float position[4] = {0, 0, 4, 0}, forward[4] = {0, 0, -1, 4}, up[4] = {0, 1, 0, 1};
    std::memcpy(frame.position, position, sizeof position);
    std::memcpy(frame.forward, forward, sizeof forward);
    std::memcpy(frame.up, up, sizeof up);
    test::uniform_environment(frame, 1);
    frame.max_bounces = 1;
  }
  void render(const Frame& f) { ASSERT_TRUE(render_cpu(*backend, f, out.data(), out.size())); }
  Vec2 motion_at_centre() const { return backend->frames.guides[32 * 64 + 32].motion; }

  std::unique_ptr<Backend> backend;
  test::MeshData floor;
  test::Maps maps;
  Frame frame{};
  std::vector<uint16_t> out = std::vector<uint16_t>(64 * 64 * 4);
};

// At depth 4 with tan(fov / 2) = 0.4 a pixel spans 3.2 / 64 = 0.05 units of the floor.
TEST_F(TemporalFrameTest, MotionFollowsTheCameraTheInstancesAndTheVertices) {
  ASSERT_EQ(backend->frames.denoiser, Denoiser::none);
  render(frame);
  ASSERT_EQ(backend->frames.denoiser, Denoiser::temporal);
  EXPECT_EQ(motion_at_centre().x, 0.0f);  // a reset frame has no motion

  render(frame);
  EXPECT_NEAR(motion_at_centre().x, 0.0f, 1e-3f);
  EXPECT_NEAR(motion_at_centre().y, 0.0f, 1e-3f);

  Frame moved = frame;
  moved.position[0] += 0.1f;  // the camera two pixels to the right: the floor was two pixels right
  render(moved);
  EXPECT_FALSE(backend->frames.last_reset_history);
  EXPECT_NEAR(motion_at_centre().x, 2.0f, 1e-2f);
  EXPECT_NEAR(motion_at_centre().y, 0.0f, 1e-2f);

  // The instance two pixels to the right: it was two pixels left.
  const std::array<float, 12> shifted = test::translation(0.1f, 0, 0);
  ASSERT_TRUE(backend->scenes->update_transforms(shifted.data(), 1));
  render(moved);
  EXPECT_NEAR(motion_at_centre().x, -2.0f, 1e-2f);
  render(moved);
  EXPECT_NEAR(motion_at_centre().x, 0.0f, 1e-2f);  // the history caught up

  // The vertices two pixels up (+y): they were two rows lower.
  for (Vertex& v : floor.vertices) v.position[1] += 0.1f;
  Mesh mesh = test::as_mesh(floor);
  mesh.transforms = shifted.data();
  ASSERT_EQ(*backend->scenes->update_geometry(&mesh, 1), 1);
  render(moved);
  EXPECT_NEAR(motion_at_centre().x, 0.0f, 1e-2f);
  EXPECT_NEAR(motion_at_centre().y, 2.0f, 1e-2f);
}

// The floor's right edge a quarter pixel into column 52 (x = 1.0125; the floor ends at x = 1,
// moved 0.0125 right), then three quarters: the albedos its samples found are the floor's
// where the pixel's centre sees it, whatever the sample's own ray and the four sub-pixel
// positions see, and none where it does not.
TEST_F(TemporalFrameTest, TheSamplesAlbedosAreThoseOfTheCentresSurface) {
  test::MeshData small = test::quad(0, 1);
  for (const float shift : {0.0125f, 0.0375f}) {
    SCOPED_TRACE(shift);
    test::MeshData placed = small;
    test::add_instance(placed, test::translation(shift, 0, 0));
    Mesh mesh = test::as_mesh(placed);
    ASSERT_TRUE(backend->scenes->upload(&mesh, 1, maps.data()));
    testing::internal::CaptureStderr();
    render(frame);
    testing::internal::GetCapturedStderr();
    for (uint32_t x : {30u, 51u, 52u, 53u}) {
      const size_t i = 32 * 64 + x;
      const PixelGuides& g = backend->frames.guides[i];
      const SampleAlbedo& a = backend->frames.albedo[i];
      const bool floor_seen = g.instance != kGuideMiss;
      EXPECT_EQ(floor_seen, x < 52 || (x == 52 && shift > 0.025f)) << x;
      const Vec3 expected = floor_seen ? g.albedo + g.specular : Vec3{};
      for (const Vec3& v : {a.sample, a.footprint}) {
        EXPECT_NEAR(v.x, expected.x, 1e-6f) << x;
        EXPECT_NEAR(v.y, expected.y, 1e-6f) << x;
        EXPECT_NEAR(v.z, expected.z, 1e-6f) << x;
      }
      if (floor_seen) {
        EXPECT_GT(a.footprint.y, 0.1f) << x;
      }
      // Which positions see the floor: one of four positions half a turn apart lies more than
      // a quarter pixel left of the centre, in the floor where a quarter of the pixel shows it.
      // A pixel of the background holds the directly seen radiance of the others of its five
      // (its sample's ray and the four; the environment's 1 each).
      const SampleSurfaces& seen = backend->frames.surfaces[i];
      if (x < 52) {
        EXPECT_EQ(seen.seen_share, 1.0f);
        EXPECT_TRUE(seen.sample_hit);
      } else if (x == 53) {
        EXPECT_EQ(seen.seen_share, 0.0f);
        EXPECT_FALSE(seen.sample_hit);
      } else {
        EXPECT_GT(seen.seen_share, 0.0f) << x;
        EXPECT_LT(seen.seen_share, 1.0f) << x;
      }
      if (!floor_seen) {
        EXPECT_NEAR(seen.seen_share * 5, std::round(seen.seen_share * 5), 1e-4f) << x;
        EXPECT_NEAR(backend->frames.direct[i].y, 1 - seen.seen_share, 1e-4f) << x;
      }
    }
  }
}

// A square whose right edge lies three quarters into pixel 52 of the centre row, before another
// one that shows to its right. Of pixel 52's four positions, turned by any angle, at least one
// lies more than a quarter pixel right of its centre, on the other square: they count as
// another reflecting surface's, unless that square emits. Pixels off the edge count none.
TEST_F(TemporalFrameTest, AnEdgeCountsThePositionsOnAnotherReflectingSurface) {
  for (const bool emits : {false, true}) {
    SCOPED_TRACE(emits ? "the other square emits" : "the other square reflects");
    test::MeshData near = test::quad(0, 1), far = test::quad(0, 1);
    test::add_instance(near, test::translation(0.0375f, 0, 0));
    test::add_instance(far, test::translation(2.0375f, 0, -0.5f));
    if (emits) {
      for (Vertex& v : far.vertices) v.emission[0] = v.emission[1] = v.emission[2] = 1;
    }
    const std::vector<Mesh> meshes = test::as_meshes(near, far);
    ASSERT_TRUE(backend->scenes->upload(meshes.data(), meshes.size(), maps.data()));
    testing::internal::CaptureStderr();
    render(frame);
    testing::internal::GetCapturedStderr();
    for (uint32_t x : {30u, 52u, 54u}) {
      const SampleSurfaces& seen = backend->frames.surfaces[32 * 64 + x];
      EXPECT_EQ(seen.seen_share, 1.0f) << x;
      if (x == 52 && !emits) {
        EXPECT_GE(seen.other_share, 0.25f) << x;
        EXPECT_LE(seen.other_share, 0.5f) << x;
      } else {
        EXPECT_EQ(seen.other_share, 0.0f) << x;
        EXPECT_FALSE(seen.sample_other) << x;
      }
    }
  }
}

// A floor whose colour changes linearly across it (red with x, green with y): the four
// sub-pixel positions are point-symmetric about the pixel's centre, so with the centre they
// average to the centre's albedo exactly. In the first frame of an average (every frame of a
// moving view) the footprint is that average, whatever the jittered sample's ray found; in a
// still view's later frames it holds the jittered sample's albedo instead, which differs.
TEST_F(TemporalFrameTest, AMovingViewsFootprintIsCentredOnThePixel) {
  for (Vertex& v : floor.vertices) {
    v.color[0] = 0.5f + 0.1f * v.position[0];
    v.color[1] = 0.5f + 0.1f * v.position[1];
  }
  Mesh mesh = test::as_mesh(floor);
  ASSERT_TRUE(backend->scenes->upload(&mesh, 1, maps.data()));
  testing::internal::CaptureStderr();
  struct Step {
    float shift;  // of the camera along x, per frame
    bool centred;
  };
  const Step steps[] = {{0, true}, {0.01f, true}, {0.01f, true}, {0.01f, true}, {0, false}, {0, false}};
  Frame f = frame;
  for (size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE(k);
    f.position[0] += steps[k].shift;
    render(f);
    float largest = 0;
    for (uint32_t x : {10u, 32u, 45u}) {
      const size_t i = 20 * 64 + x;
      const PixelGuides& g = backend->frames.guides[i];
      const Vec3 centre = g.albedo + g.specular, footprint = backend->frames.albedo[i].footprint;
      largest = std::max({largest, std::fabs(footprint.x - centre.x), std::fabs(footprint.y - centre.y)});
    }
    // One sixth of a pixel of jitter (0.05 units a pixel, 0.1 of colour a unit) is a
    // difference of 3e-4 over the five positions.
    if (steps[k].centred) {
      EXPECT_LT(largest, 2e-5f);
    } else {
      EXPECT_GT(largest, 1e-4f);
    }
  }
  testing::internal::GetCapturedStderr();
}

// The key light from +x, 45 degrees up, and a board at height 2 over x from 2.52 on (out of
// view) that shades the floor from x = 0.52 on: 0.4 pixels into column 42, lit left of it.
// Where the floor is lit the denoiser's light is the same whatever the floor's colour (it
// changes across the floor, and the specular albedo is 0, so the light is divided by exactly
// what reflects it); where it is shaded, none. The edge's pixel shows in every frame, moving or
// still, the share of its sample's ray and four sub-pixel positions that the key light
// reaches, where the sample alone shows it lit or dark: at least one of four positions half
// a turn apart lies on either side of an edge 0.1 pixels from the centre.
TEST_F(TemporalFrameTest, TheStudioLightsAreAveragedOverTheFootprint) {
  for (Vertex& v : floor.vertices) {
    v.color[0] = 0.5f + 0.1f * v.position[0];
    v.color[1] = 0.5f + 0.1f * v.position[1];
    v.specular[0] = v.specular[1] = v.specular[2] = 0;
  }
  test::MeshData board = test::quad(0, 1);
  test::add_instance(board, test::translation(3.52f, 0, 2));
  const std::vector<Mesh> meshes = test::as_meshes(floor, board);
  ASSERT_TRUE(backend->scenes->upload(meshes.data(), meshes.size(), maps.data()));
  Frame f = frame;
  test::uniform_environment(f, 0);
  const float key[4] = {std::sqrt(0.5f), 0, std::sqrt(0.5f), 0}, colour[4] = {3, 3, 3, 0};
  std::memcpy(f.key_direction, key, sizeof key);
  std::memcpy(f.key_color, colour, sizeof colour);
  auto light_at = [&](uint32_t x) {
    const size_t i = 32 * 64 + x;
    const Vec4 noisy = backend->frames.noisy[i];
    return demodulated({noisy.x, noisy.y, noisy.z}, demodulation(backend->frames.albedo[i].sample));
  };
  testing::internal::CaptureStderr();
  const float shifts[] = {0, 0.01f, 0.01f, 0.01f, 0, 0, 0};  // of the camera along y: columns stay
  for (size_t k = 0; k < std::size(shifts); ++k) {
    SCOPED_TRACE(k);
    f.position[1] += shifts[k];
    render(f);
    const Vec3 lit = light_at(30);
    ASSERT_GT(lit.y, 0.1f);
    for (uint32_t x : {20u, 36u}) {
      EXPECT_NEAR(light_at(x).x, lit.x, 1e-4f * lit.x) << x;
      EXPECT_NEAR(light_at(x).y, lit.y, 1e-4f * lit.y) << x;
    }
    EXPECT_EQ(light_at(50).y, 0.0f);
    const float share = light_at(42).y / lit.y;
    EXPECT_GT(share, 0.1f);
    EXPECT_LT(share, 0.9f);
    EXPECT_NEAR(share * 5, std::round(share * 5), 1e-3f);
  }
  testing::internal::GetCapturedStderr();
}

// The floor lit by the key light alone, straight from above, one bounce: a metal's highlight
// (it reflects more specularly than diffusely) or a coated surface's moves with the view, so
// the light of the studio lights counts as directly seen there and none is left to the
// filtered light (the sample less it). A plain dielectric's specular lobe reflects a part of
// it, which counts as directly seen too, and its diffuse lobe the rest, which stays in the
// filtered light; a floor without specular reflection leaves all of it there.
TEST_F(TemporalFrameTest, AHighlightThatFollowsTheViewCountsAsDirectlySeen) {
  enum class Seen { all, part, none };
  struct Case {
    const char* name;
    float metallic, coat, specular;
    Seen seen;
  };
  const Case cases[] = {{"metal", 1, 0, 0.5f, Seen::all},
                        {"coated", 0, 1, 0.5f, Seen::all},
                        {"dielectric", 0, 0, 0.2f, Seen::part},
                        {"diffuse", 0, 0, 0, Seen::none}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MeshData lit = floor;
    for (Vertex& v : lit.vertices) {
      v.metallic = c.metallic;
      v.clearcoat = c.coat;
      v.roughness = 0.4f;
      v.specular[0] = v.specular[1] = v.specular[2] = c.specular;
    }
    Mesh mesh = test::as_mesh(lit);
    ASSERT_TRUE(backend->scenes->upload(&mesh, 1, maps.data()));
    Frame f = frame;
    test::uniform_environment(f, 0);
    const float key[4] = {0, 0, 1, 0}, colour[4] = {3, 3, 3, 0};
    std::memcpy(f.key_direction, key, sizeof key);
    std::memcpy(f.key_color, colour, sizeof colour);
    testing::internal::CaptureStderr();
    render(f);
    testing::internal::GetCapturedStderr();
    for (uint32_t x : {20u, 32u, 40u}) {
      const size_t i = 32 * 64 + x;
      const Vec4 noisy = backend->frames.noisy[i];
      const Vec3 seen = backend->frames.direct[i];
      ASSERT_GT(noisy.y, 0.01f) << x;
      switch (c.seen) {
        case Seen::all:
          EXPECT_NEAR(seen.y, noisy.y, 1e-5f) << x;
          break;
        case Seen::part:
          EXPECT_GT(seen.y, 0.05f * noisy.y) << x;
          EXPECT_LT(seen.y, 0.95f * noisy.y) << x;
          break;
        case Seen::none:
          EXPECT_EQ(seen.y, 0.0f) << x;
          break;
      }
    }
  }
}

TEST_F(TemporalFrameTest, TheDebugSettingPrintsEachHistoryDecision) {
  setenv("KORVAINE_PT_TEMPORAL_DEBUG", "1", 1);
  Frame turned = frame;
  const float a = 46 * kPi / 180;
  turned.forward[1] = std::sin(a);
  turned.forward[2] = -std::cos(a);
  testing::internal::CaptureStderr();
  render(frame);
  render(frame);
  render(turned);
  const std::string printed = testing::internal::GetCapturedStderr();
  unsetenv("KORVAINE_PT_TEMPORAL_DEBUG");
  EXPECT_EQ(printed,
            "Korvaine CPU path tracing: temporal denoising enabled (64 x 64)\n"
            "Korvaine CPU temporal denoising history: reset\n"
            "Korvaine CPU temporal denoising history: reproject\n"
            "Korvaine CPU temporal denoising history: reset\n");
}

// An emitter (radiance 4, black) whose left edge runs through the centres of column 32 of a
// 64 x 64 view: on the first frame, one sample per pixel, both denoisers show the edge column
// half lit, from the directly seen radiance at four sub-pixel positions, where the sample alone
// shows it lit or dark.
// A black emitter of radiance 4, upright and facing the camera of test::camera_frame, from x =
// left to left + 2 (a pixel spans 0.05 at distance 4; column 32's centre is at x = 0.025).
test::MeshData edge_lamp(float left) {
  test::MeshData lamp = test::quad(0);
  for (Vertex& v : lamp.vertices) {
    v.color[0] = v.color[1] = v.color[2] = 0;
    v.specular[0] = v.specular[1] = v.specular[2] = 0;
    v.emission[0] = v.emission[1] = v.emission[2] = 4;
  }
  test::add_instance(lamp, {1, 0, 0, left + 1, 0, 0, -1, 0, 0, 1, 0, 0});
  return lamp;
}

// A backend with that emitter uploaded and the denoiser `setting`; null on failure.
std::unique_ptr<Backend> edge_lamp_backend(float left, const char* setting) {
  const test::MeshData lamp = edge_lamp(left);
  const Mesh mesh = test::as_mesh(lamp);
  test::Maps maps;
  setenv("KORVAINE_METAL_DENOISE", setting, 1);
  auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr);
  if (!backend || !(*backend)->scenes->upload(&mesh, 1, maps.data())) return nullptr;
  return std::move(*backend);
}

TEST(DenoiserEdgeTest, BothDenoisersShowAnEmittersEdgeAntiAliasedAtOneSample) {
  Frame frame = test::camera_frame(64, 64);
  frame.background[3] = 1;  // black
  for (const char* setting : {"spatial", "temporal", "off"}) {
    SCOPED_TRACE(setting);
    const std::unique_ptr<Backend> backend = edge_lamp_backend(0.025f, setting);
    ASSERT_TRUE(backend);
    std::vector<uint16_t> out(64 * 64 * 4);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(render_cpu(*backend, frame, out.data(), out.size()));
    testing::internal::GetCapturedStderr();
    auto red = [&](int x) { return from_half(out[(32 * 64 + x) * 4]); };
    if (std::strcmp(setting, "off") == 0) {
      EXPECT_TRUE(red(32) == 0 || red(32) == 4) << red(32);
    } else {
      EXPECT_NEAR(red(31), 0, 0.01f);
      EXPECT_NEAR(red(32), 2, 0.01f);
      EXPECT_NEAR(red(33), 4, 0.01f);
    }
  }
  unsetenv("KORVAINE_METAL_DENOISE");
}

// The same emitter with its edge 0.3 pixels left of column 32's centre: the pixel is 0.8 lit
// (3.2). The frame counter's first frame is the backend's start-up probe. The view's first
// frame puts its four sub-pixel positions 0.109, -0.380, -0.109 and 0.380 pixels right of the
// centre: three see the emitter (3). The second frame of the still view moves them to 0.375,
// -0.056, -0.375 and 0.056 (three again) and its jittered sample to 0.25, which sees the
// emitter too: that frame's five positions give 3.2, and the two frames 3.1.
TEST(DenoiserEdgeTest, AStillViewCountsTheSamplesOwnRayAmongTheEdgesPositions) {
  Frame frame = test::camera_frame(64, 64);
  frame.background[3] = 1;  // black
  const std::unique_ptr<Backend> backend = edge_lamp_backend(0.01f, "temporal");
  ASSERT_TRUE(backend);
  std::vector<uint16_t> out(64 * 64 * 4);
  auto red = [&](int x) { return from_half(out[(32 * 64 + x) * 4]); };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(render_cpu(*backend, frame, out.data(), out.size()));
  EXPECT_NEAR(red(32), 3.0f, 0.01f);
  ASSERT_TRUE(render_cpu(*backend, frame, out.data(), out.size()));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(backend->frames.last_restart);
  EXPECT_NEAR(red(32), 3.1f, 0.01f);
  EXPECT_NEAR(red(33), 4.0f, 0.01f);
  unsetenv("KORVAINE_METAL_DENOISE");
}

// A white diffuse floor seen from above, lit by the key light alone (no softness, one bounce:
// every sample of it has the same radiance), in front of a flat background of that radiance.
// The floor's right edge lies a quarter into column 52 (x = 1.0125; a pixel spans 0.05), whose
// centre sees the background: the pixel shows that radiance on every frame, though three of
// the four sub-pixel positions of the first frame see the background and one the floor.
TEST(DenoiserEdgeTest, APixelOfTheBackgroundBesideAsBrightASurfaceKeepsItsRadiance) {
  test::MeshData floor = test::quad(0, 1);
  for (Vertex& v : floor.vertices) v.specular[0] = v.specular[1] = v.specular[2] = 0;
  test::add_instance(floor, test::translation(0.0125f, 0, 0));
  const Mesh mesh = test::as_mesh(floor);
  test::Maps maps;
  Frame frame = test::camera_frame(64, 64);
  const float position[4] = {0, 0, 4, 0}, forward[4] = {0, 0, -1, 4}, up[4] = {0, 1, 0, 1};
  std::memcpy(frame.position, position, sizeof position);
  std::memcpy(frame.forward, forward, sizeof forward);
  std::memcpy(frame.up, up, sizeof up);
  frame.key_direction[2] = 1;
  frame.key_color[0] = frame.key_color[1] = frame.key_color[2] = 1;
  frame.max_bounces = 1;
  frame.background[3] = 1;  // flat
  auto render = [&](const char* setting, int frames) {
    setenv("KORVAINE_METAL_DENOISE", setting, 1);
    auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr);
    EXPECT_TRUE(backend);
    std::vector<float> red;
    if (!backend || !(*backend)->scenes->upload(&mesh, 1, maps.data())) return red;
    std::vector<uint16_t> out(64 * 64 * 4);
    testing::internal::CaptureStderr();
    for (int k = 0; k < frames; ++k) {
      EXPECT_TRUE(render_cpu(**backend, frame, out.data(), out.size()));
      red.push_back(from_half(out[(32 * 64 + 52) * 4]));
      red.push_back(from_half(out[(32 * 64 + 30) * 4]));
    }
    testing::internal::GetCapturedStderr();
    return red;
  };
  const std::vector<float> lit = render("off", 1);
  ASSERT_EQ(lit.size(), 2u);
  EXPECT_EQ(lit[0], 0.0f);  // the background is black so far
  const float radiance = lit[1];
  ASSERT_GT(radiance, 0.1f);
  for (int k = 0; k < 3; ++k) frame.background[k] = radiance;
  const std::vector<float> denoised = render("temporal", 4);
  ASSERT_EQ(denoised.size(), 8u);
  for (size_t k = 0; k < denoised.size(); ++k) EXPECT_NEAR(denoised[k], radiance, 2e-3f) << k;
  unsetenv("KORVAINE_METAL_DENOISE");
}

TEST(TemporalTest, TheDemodulationOfEachKindOfSurface) {
  // Emitters and misses (no albedo) by 1; a black dielectric's 4 per cent specular by 0.1; the
  // dark channels of a coloured surface by themselves, down to 0.02, so that a texture's cells
  // and grain in them are divided out too.
  struct Case {
    const char* name;
    Vec3 albedo, specular;
    Vec3 expected;
  };
  const Case cases[] = {
      {"a miss", {}, {}, splat(1)},
      {"a black dielectric", {}, splat(0.04f), splat(0.1f)},
      {"nearly black", {0.05f, 0.002f, 0.09f}, {}, {0.1f, 0.1f, 0.1f}},
      {"terracotta", {0.5f, 0.05f, 0.03f}, splat(0.01f), {0.51f, 0.06f, 0.04f}},
      {"a red one without green", {0.5f, 0, 0.005f}, {0, 0, 0.005f}, {0.5f, 1, 0.02f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelGuides g;
    g.albedo = c.albedo;
    g.specular = c.specular;
    const Vec3 d = demodulation(g);
    EXPECT_FLOAT_EQ(d.x, c.expected.x);
    EXPECT_FLOAT_EQ(d.y, c.expected.y);
    EXPECT_FLOAT_EQ(d.z, c.expected.z);
  }
}

// A checker of 2 x 2 cells whose green and blue channels are dark and swap from cell to cell
// (0.05 and 0.03), under noisy light of mean 1: the filter mixes the cells (their albedos are
// close), so it keeps the checker only where each channel's texture is divided out.
TEST(TemporalTest, TheFilterKeepsACheckerOfDarkChannels) {
  const uint32_t w = 16, h = 16;
  TemporalState state;
  state.allocate(w, h);
  std::vector<PixelGuides> guides(size_t(w) * h, surface_guides());
  auto cell_a = [&](size_t i) { return ((i % w) / 2 + (i / w) / 2) % 2 == 0; };
  for (size_t i = 0; i < guides.size(); ++i) guides[i].albedo = cell_a(i) ? Vec3{0.6f, 0.05f, 0.03f} : Vec3{0.6f, 0.03f, 0.05f};
  std::vector<Vec4> samples(guides.size());
  const std::vector<Vec3> direct(guides.size());
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(0.5f, 1.5f);
  for (size_t i = 0; i < samples.size(); ++i) {
    const Vec3 v = guides[i].albedo * noise(random);
    samples[i] = {v.x, v.y, v.z, 1};
  }
  auto rows = [](uint32_t height, auto body) { body(0, height); };
  denoise_temporal(state, w, h, samples.data(), direct.data(), albedos(guides).data(), surfaces(guides).data(),
                   guides.data(), true, false, rows);
  double green_a = 0, green_b = 0, blue_a = 0, blue_b = 0;
  for (size_t i = 0; i < guides.size(); ++i) {
    (cell_a(i) ? green_a : green_b) += state.output[i].y;
    (cell_a(i) ? blue_a : blue_b) += state.output[i].z;
  }
  EXPECT_NEAR(green_a / green_b, 5.0 / 3.0, 0.05);
  EXPECT_NEAR(blue_b / blue_a, 5.0 / 3.0, 0.05);
}

}  // namespace
}  // namespace korvaine::pt
