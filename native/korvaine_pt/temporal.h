// The temporal denoiser: one path-traced sample per pixel and frame, reprojected history and
// a variance-guided edge-stopping filter.
//
// Every frame the sample's reflected light is divided by the albedo its own ray found (textures
// stay sharp: only lighting is filtered), then blended with the history found where the surface
// was in the previous frame (the pixel's motion). History is rejected where the instance, the
// depth or the normal disagree, and while the view moves it is kept within what the current
// frame shows around the pixel (history_bounds). Luminance moments give the variance of each pixel's mean (or,
// while a pixel has little history, its neighbourhood's, and then light far above its neighbours
// is bounded as the spatial denoiser bounds it), which steers five a-trous passes
// guided by depth, normal and albedo: as history accumulates the variance falls and the filter
// stops smoothing, so a still view converges to the unfiltered average instead of keeping the
// filter's blur. The history keeps the unfiltered light for the same reason. The filtered light
// is multiplied back by the albedo of five positions in the pixel, averaged as the history is:
// the texture as the pixel's footprint shows it, not as its centre does. The directly seen
// radiance (emitters, the background) is reprojected but never filtered. Where a pixel shows
// both a surface and the background, the reflected light counts for the share of it that shows
// the surface: a surface's pixel takes its light only from samples whose ray hits a surface
// (the filter and the history would otherwise give it its neighbours' light over the whole
// pixel, on top of the background's radiance), and a pixel whose centre sees the background
// beside a surface holds, while the view moves, the directly seen radiance of five positions
// in it plus the share of them that see a surface times the light its neighbours of a surface
// reflect (filtered): its single sample would show that surface's light unfiltered, the
// noisiest value of all, every time its ray hits it. Likewise the positions of a surface's pixel
// that see another reflecting surface across an edge take the light of the neighbours that show
// that surface (this frame's positions while the view moves, their average over the frames in a
// still view).
//
// The functions work on whole images or on row ranges of them and are pure: rows may run on
// any number of threads. TemporalState belongs to one frame state (single caller).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/korvaine_pt/demodulation.h"
#include "native/korvaine_pt/integrator.h"
#include "native/korvaine_pt/vec.h"

namespace korvaine::pt {

// What one pixel keeps from frame to frame.
struct HistoryPixel {
  Vec3 illumination;  // demodulated reflected light
  Vec3 direct;        // directly seen radiance
  Vec2 moments;       // mean luminance of the illumination and of its square
  float length = 0;   // frames of history (0: none)
  float direct_length = 0;  // frames of the directly seen radiance's history (0: none)
  Vec3 albedo;        // average footprint albedo (SampleAlbedo) of the frames that saw a surface
  // The share of the pixel that shows a surface, which its reflected light counts for: that of
  // the positions of its directly seen radiance (SampleSurfaces), averaged as that radiance is,
  // but for a surface's pixel while the view moves (this frame's), and 0 for the background's
  // where its whole sample stands as that radiance.
  float surface_share = 0;
  // The share of the pixel that shows a surface of another instance beside it (SampleSurfaces),
  // which takes that surface's light from the pixels beside it that show it (temporal_finish):
  // this frame's while the view moves, averaged as surface_share in a still view; 0 where no
  // edge is resolved so.
  float other_share = 0;
};

// The previous frame's history and the guides it was made with.
struct TemporalHistory {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<HistoryPixel> pixels;
  std::vector<Vec3> normal;
  std::vector<float> depth;  // linear
  std::vector<uint32_t> instance;
};

// Frames after which the history's weight stops growing while the view moves: older frames
// fade out. At an edge (the neighbours show other surfaces, and the history found there is
// only that of the pixel's own surface, so a moving anti-aliased edge drifts) they fade
// faster, and the more of a surface's light its specular lobe reflects the faster they fade
// too: that light moves over the surface as the view turns (a rough floor's sheen towards a
// bright sky), and a long history would show it where it was frames ago. kMinSheenFrames at
// the least (the viewer's dark, half specular ground). A surface with more specular than
// diffuse albedo takes kMaxGlossyFrames: its history is found where its reflection was
// (the motion the integrator gives it), so it lags less.
constexpr float kMaxHistoryFrames = 32;
constexpr float kMaxEdgeFrames = 4;
constexpr float kMinSheenFrames = 2;
constexpr float kMaxGlossyFrames = 3;
// The view's turn per frame at a surface that those frames are for, an orbit's (2 degrees): a
// faster turn moves the light that moves with the view further in a frame, and the specular
// share counts as many times more.
constexpr float kHistoryTurn = 2.0f * kPi / 180.0f;
// The same for the albedo the filtered light is multiplied by: every frame sees five positions
// of the pixel, and a texture resampled frame after frame would blur (more than the five
// positions of the frame itself are noisy: each frame weighs 4/5).
constexpr float kMaxAlbedoFrames = 1.25f;
// The same for the directly seen radiance: its only noise is its coverage, and every frame's
// resampling blurs its edges (a bright emitter's most of all) a little more. A pixel whose
// centre sees the background holds its whole sample there, the noise of the surfaces sharing
// it included, and fades as an edge does (kMaxEdgeFrames).
constexpr float kMaxDirectFrames = 2;

// Which of the above applies to a pixel with guides g; `inside`: all its 3 x 3 neighbours show
// its instance (else it is an edge). Inside, 1 / (1 / kMaxHistoryFrames + s) frames for a
// specular share s (of the diffuse plus specular albedo's luminance) times
// n = max(1, view_turn / kHistoryTurn), at least kMinSheenFrames / n and 1; kMaxGlossyFrames for
// s above one half.
float moving_history_frames(const PixelGuides& g, bool inside);

// Whether pixel (x, y) of a w x h frame and its whole 3 x 3 block (inside the frame) show one
// instance, not the background.
bool whole_block_shows(const PixelGuides* guides, uint32_t width, uint32_t height, uint32_t x, uint32_t y);

// The history of pixel (x, y) of the current frame: the previous frame's pixels at the
// position its motion points to, over the taps whose instance, depth (within 2 per cent plus
// two pixels' depth change, `gradient`) and normal (within about 25 degrees) agree: bilinear,
// with the light and the albedo resampled by Catmull-Rom weights where enough of the 4 x 4
// footprint agrees and its length scaled by the agreeing share; else the agreeing pixels of the 3 x 3 block
// around it, as one frame; length 0 when none agrees. The directly seen radiance (and the shares
// of the pixel that show a surface and another one) is resampled over every tap of the
// footprint, whatever it shows: it is noise-free but for the pixel's
// coverage, and an anti-aliased emitter edge straddles two surfaces, so rejecting either
// would move the edge (the caller bounds it by what the current frame sees instead). Not for
// a pixel whose centre sees the background (guides a miss): its directly seen radiance is its
// whole sample (frames.h), a surface's pixel's only the part not reflected, so it takes the
// taps that saw the background too, and none (length 0) when there are none.
HistoryPixel reproject_pixel(const TemporalHistory& history, uint32_t x, uint32_t y, const PixelGuides& guides,
                             float gradient);

// The demodulation (demodulation.h) of a pixel's diffuse plus specular albedo.
Vec3 demodulation(const PixelGuides& guides);

// A sample's reflected light (colour less the directly seen radiance, at least 0) divided by
// the demodulation of its albedo (diffuse plus specular).
Vec3 demodulated_light(Vec4 sample, Vec3 direct, Vec3 albedo);

// Which of a pixel's positions saw a surface (the others saw the background): the share of the
// positions its directly seen radiance is taken over (FrameState::direct), and the sample's own
// ray. And of those, which saw a surface that reflects light (has an albedo) of another
// instance than the pixel's centre, across an edge; none where a position sees an emitter
// (its edge is resolved by the directly seen radiance, and the light beside an emitter
// changes too fast for a neighbour's to stand for it).
struct SampleSurfaces {
  float seen_share = 0;
  bool sample_hit = false;
  float other_share = 0;
  bool sample_other = false;
};

// The albedos (diffuse plus specular) a pixel's sample found: that of the sample's own ray,
// which its light is divided by, and the average of it (of the pixel's centre in the first
// frame of an average) and four more positions in the pixel, which the history averages and
// the filtered light is multiplied by. 0 where none is seen.
struct SampleAlbedo {
  Vec3 sample;
  Vec3 footprint;
};

// What a reprojected history is kept within while the view moves, from the current frame's
// 3 x 3 block around (x, y): its directly seen radiance between the block's smallest and
// largest (an emitter that moved away leaves no trail); its demodulated light within one
// standard deviation of the block's mean when all nine pixels show the pixel's instance (a
// reflection that moved, a surface lit differently now), and unbounded at an edge, whose
// neighbours see other surfaces. A glossy surface's light within kGlossyBoundSigma: its
// history follows its reflection (the motion the integrator gives it), and a highlight's own
// block of one-sample pixels varies by several deviations across it: held closer, the
// history of a moving highlight is clipped to the noise of a single frame.
constexpr float kGlossyBoundSigma = 3.0f;
struct HistoryBounds {
  Vec3 direct_lo, direct_hi;
  bool light = false;
  Vec3 light_lo, light_hi;
};
HistoryBounds history_bounds(uint32_t width, uint32_t height, const Vec4* samples, const Vec3* direct,
                             const SampleAlbedo* albedo, const PixelGuides* guides, uint32_t x, uint32_t y);

// How much a neighbour `distance_px` away looks like the same surface as the pixel of g:
// max(n . n_tap, 0)^128 exp(-|dz| / (2 |gradient| distance + 0.001 z)).
float surface_similarity(const PixelGuides& g, const PixelGuides& neighbour, float gradient, float distance_px);

// Calls visit(j, weight) for every pixel j of the 7 x 7 window around (x, y) of a w x h image
// that is, like the centre, a surface or a miss, weighted by its surface_similarity (the centre
// by 1). Both denoisers estimate a pixel's variance from such neighbours when it has too few
// samples of its own.
template <typename Visit>
void visit_similar_neighbours(const PixelGuides* guides, int w, int h, int x, int y, float gradient, Visit&& visit) {
  const size_t i = size_t(y) * w + x;
  const PixelGuides& g = guides[i];
  for (int ty = -3; ty <= 3; ++ty) {
    for (int tx = -3; tx <= 3; ++tx) {
      const int sx = x + tx, sy = y + ty;
      if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
      const size_t j = size_t(sy) * w + sx;
      const PixelGuides& gt = guides[j];
      if ((gt.instance == kGuideMiss) != (g.instance == kGuideMiss)) continue;
      visit(j, j == i ? 1.0f : surface_similarity(g, gt, gradient, std::sqrt(float(tx * tx + ty * ty))));
    }
  }
}

// The luminance the eight neighbours of pixel (x, y) of a w x h image that are surfaces bound a
// pixel with few samples at: their mean plus three standard deviations (lum(j) gives pixel j's
// luminance); infinity with fewer than three such neighbours. Above it a pixel holds a
// sub-pixel highlight or caustic that one of a few samples happened to hit, many times too
// bright, which the filter's edge-stopping would otherwise keep apart.
template <typename Luminance>
float neighbourhood_bound(const PixelGuides* guides, int w, int h, int x, int y, Luminance&& lum) {
  float m1 = 0, m2 = 0, n = 0;
  for (int ty = -1; ty <= 1; ++ty) {
    for (int tx = -1; tx <= 1; ++tx) {
      const int sx = x + tx, sy = y + ty;
      if ((tx == 0 && ty == 0) || sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
      const size_t j = size_t(sy) * w + sx;
      if (guides[j].instance == kGuideMiss) continue;
      const float l = lum(j);
      m1 += l;
      m2 += l * l;
      n += 1;
    }
  }
  if (n < 3) return INFINITY;
  m1 /= n;
  return m1 + 3.0f * std::sqrt(std::max(m2 / n - m1 * m1, 0.0f));
}

// The factor that leaves `keep` of the excess of luminance lum over bound (1 at or below it).
inline float bound_scale(float lum, float bound, float keep) {
  return lum > bound ? (bound + (lum - bound) * keep) / lum : 1.0f;
}

// Depth change per pixel of every pixel of a width x height image: the smaller of the forward
// and backward differences on each axis, the larger axis.
void depth_gradients(uint32_t width, uint32_t height, const PixelGuides* guides, float* gradient,
                     uint32_t row_begin, uint32_t row_end);

// The light along a line through every pixel of a width x height image of light (rgb) and the
// variance of its mean (w): of the rows, the columns and the two diagonals through it (7 taps
// each, those inside the image), the one whose luminances spread least against their variances
// (the sum of their squared deviations from their mean over the sum of their variances); its
// mean luminance (x) and the variance of that mean (y: the sum of the variances over the taps'
// count squared).
void line_means(uint32_t width, uint32_t height, const Vec4* source, Vec2* lines, uint32_t row_begin,
                uint32_t row_end);

// The square root of the 3 x 3 blur (1 2 1) of the variance (w) of every pixel: the standard
// deviation the a-trous pass after it reads. With `lines` (line_means of the same image), a
// neighbour whose line's mean differs from the pixel's by more than kLineSignificance standard
// deviations of that difference is left out: there the light itself changes (a lit strip beside
// a dark area of the same surface), and the variance of one side is not the noise of the other.
constexpr float kLineSignificance = 3.0f;
void blur_variance(uint32_t width, uint32_t height, const Vec4* source, float* blurred, uint32_t row_begin,
                   uint32_t row_end, const Vec2* lines = nullptr);

// What the a-trous passes read of a pixel's guides, packed for their 25 taps a pixel: the
// normal, the linear depth, the diffuse plus specular albedo and what kind of pixel it is.
struct FilterGuide {
  Vec3 normal;
  float linear = 1e20f;
  Vec3 albedo;
  uint32_t kind = 0;  // kFilter* bits
};
constexpr uint32_t kFilterSurface = 1;  // not a miss
constexpr uint32_t kFilterAlbedo = 2;   // an albedo above the demodulation's floor
constexpr uint32_t kFilterCopied = 4;   // passes unchanged: a miss or a sharp reflection

// The filter guides of rows [row_begin, row_end) of a frame `width` pixels wide.
void filter_guides(uint32_t width, const PixelGuides* guides, FilterGuide* out, uint32_t row_begin, uint32_t row_end);

// One a-trous pass with taps `step` pixels apart over illumination (rgb) and its variance (w).
// Weights: the 5-tap B3 kernel on both axes times exp(-|dz| / (2 |gradient| |offset| + 0.001 z)),
// max(n . n_tap, 0)^32, exp(-4 |albedo difference|) and exp(-|dl| / (5 sqrt(v) + 1e-6)) on
// luminance, v the smaller blurred variance of centre and tap (a bright, noisy feature next to
// a dark, quiet surface keeps to itself, seen from either side); the variance is filtered with
// the squared weights. A surface without albedo (a black emitter) and one with it do not mix.
// Missed pixels and sharp reflections (roughness below 0.1) are copied.
// Eight pixels at a time where the processor has AVX2 (with the same bits; `vectors` false:
// one at a time everywhere).
void atrous_pass(uint32_t width, uint32_t height, int step, const Vec4* source, const float* blurred,
                 Vec4* destination, const FilterGuide* guides, const float* gradient, uint32_t row_begin,
                 uint32_t row_end, bool vectors = true);

// The denoiser's buffers for one extent.
struct TemporalState {
  TemporalHistory history;
  std::vector<HistoryPixel> current;
  std::vector<float> gradient;
  std::vector<Vec4> filter_a, filter_b;
  std::vector<float> blurred;
  std::vector<Vec2> lines;  // line_means of the first pass's input
  std::vector<FilterGuide> filter_guides;
  std::vector<Vec4> output;  // remodulated colour and coverage
  bool has_history = false;
  bool still = false;  // the last frame's view was unchanged

  void allocate(uint32_t width, uint32_t height);
};

// Runs the denoiser over a frame whose samples (colour with coverage), direct radiance, albedos,
// surfaces (FrameState) and guides are given; reset drops the history. `still` says the view has not changed since
// the last frame: the history then averages every frame alike, as the running average does,
// instead of letting old frames fade. Writes state.output and the new history.
// `for_rows(height, body)` runs body(row_begin, row_end) over all rows, in parallel.
template <class ForRows>
void denoise_temporal(TemporalState& state, uint32_t width, uint32_t height, const Vec4* samples,
                      const Vec3* direct, const SampleAlbedo* albedo, const SampleSurfaces* surfaces,
                      const PixelGuides* guides, bool reset, bool still, ForRows for_rows);

// The steps denoise_temporal runs, for row ranges. A surface's pixel whose sample's ray saw the
// background keeps its light's history as it was. A pixel whose centre sees the background
// takes its directly seen radiance (`direct`) and surface share while the view moves and a
// neighbour shows a surface; else its whole sample as directly seen radiance.
void temporal_accumulate(TemporalState& state, uint32_t width, const Vec4* samples, const Vec3* direct,
                         const SampleAlbedo* albedo, const SampleSurfaces* surfaces, const PixelGuides* guides,
                         bool reset, bool still, uint32_t row_begin, uint32_t row_end);
// The filter's input: the light (bounded while short history) and the variance of its mean, from
// the pixel's moments from 4 frames on, else from its similar neighbours' (at most the smallest
// along one of the four lines through it). While the view moves a pixel's history averages at
// most 2 moving_history_frames - 1 frames, however long it is.
void temporal_variance(TemporalState& state, uint32_t width, uint32_t height, const PixelGuides* guides,
                       uint32_t row_begin, uint32_t row_end);
// The directly seen radiance plus the surface share times the reflected light: the filtered
// light times the demodulation of the history's albedo, or for the background the mean of that
// of the 3 x 3 neighbours that show a surface. The other_share of a surface's pixel takes the
// mean of that of the 3 x 3 neighbours that show a reflecting surface of another instance
// instead: the filter and the short history of an edge would otherwise give the whole pixel its
// centre's surface, and a moving edge would lose its anti-aliasing (a still one would show the
// few surfaces its first jittered rays hit).
void temporal_finish(TemporalState& state, uint32_t width, const Vec4* samples, const PixelGuides* guides,
                     uint32_t row_begin, uint32_t row_end);
// After denoise_temporal, in a still view: the edges whose other_share takes its light from the
// neighbours (temporal_finish) keep the difference between that light and what the pixel's
// own samples of that surface would average to, while the view's average of whole samples
// (`average`, over `samples` samples) converges. From 32 to 256 samples they hand over to it.
void temporal_settle_edges(TemporalState& state, uint32_t width, const Vec4* average, uint32_t samples,
                           uint32_t row_begin, uint32_t row_end);
// Keeps this frame's guides for the next frame's rejection (after every row is reprojected).
void temporal_keep(TemporalState& state, uint32_t width, const PixelGuides* guides, uint32_t row_begin,
                   uint32_t row_end);

template <class ForRows>
void denoise_temporal(TemporalState& state, uint32_t width, uint32_t height, const Vec4* samples,
                      const Vec3* direct, const SampleAlbedo* albedo, const SampleSurfaces* surfaces,
                      const PixelGuides* guides, bool reset, bool still, ForRows for_rows) {
  const bool no_history = reset || !state.has_history || state.history.width != width ||
                          state.history.height != height;
  state.still = still && !no_history;
  for_rows(height, [&](uint32_t b, uint32_t e) { depth_gradients(width, height, guides, state.gradient.data(), b, e); });
  for_rows(height, [&](uint32_t b, uint32_t e) {
    temporal_accumulate(state, width, samples, direct, albedo, surfaces, guides, no_history, state.still, b, e);
  });
  for_rows(height, [&](uint32_t b, uint32_t e) { temporal_variance(state, width, height, guides, b, e); });
  for_rows(height, [&](uint32_t b, uint32_t e) {
    temporal_keep(state, width, guides, b, e);
    filter_guides(width, guides, state.filter_guides.data(), b, e);
  });
  Vec4* source = state.filter_a.data();
  Vec4* destination = state.filter_b.data();
  // The first pass's pixels are independent means, whose spread along a line their variances
  // account for; after it every pixel shares taps with its neighbours, and their spread is no
  // longer measured against their variances.
  for_rows(height, [&](uint32_t b, uint32_t e) { line_means(width, height, source, state.lines.data(), b, e); });
  for (int pass = 0; pass < 5; ++pass) {
    const Vec2* lines = pass == 0 ? state.lines.data() : nullptr;
    for_rows(height, [&](uint32_t b, uint32_t e) {
      blur_variance(width, height, source, state.blurred.data(), b, e, lines);
    });
    for_rows(height, [&](uint32_t b, uint32_t e) {
      atrous_pass(width, height, 1 << pass, source, state.blurred.data(), destination, state.filter_guides.data(),
                  state.gradient.data(), b, e);
    });
    std::swap(source, destination);
  }
  if (source != state.filter_a.data()) state.filter_a.swap(state.filter_b);
  for_rows(height, [&](uint32_t b, uint32_t e) { temporal_finish(state, width, samples, guides, b, e); });
  std::swap(state.history.pixels, state.current);
  state.has_history = true;
}

}  // namespace korvaine::pt
