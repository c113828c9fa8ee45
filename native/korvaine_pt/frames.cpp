#include "native/korvaine_pt/frames.h"

#include <oneapi/tbb/blocked_range2d.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "native/korvaine_pt/denoise.h"

namespace korvaine::pt {
namespace {

constexpr uint32_t kTile = 16;

float radical_inverse(uint32_t n, uint32_t base) {
  double inverse = 1.0 / base, factor = inverse, value = 0;
  while (n > 0) {
    value += (n % base) * factor;
    n /= base;
    factor *= inverse;
  }
  return float(value);
}

bool history_resets(const Frame& frame, const Frame& previous) {
  if ((frame.position[3] > 0.5f) != (previous.position[3] > 0.5f)) return true;
  if (dot(vec3(frame.forward), vec3(previous.forward)) < 0.707f) return true;
  if (length(vec3(frame.position) - vec3(previous.position)) > 4.0f * frame.forward[3]) return true;
  const size_t from = offsetof(Frame, key_direction);
  return std::memcmp(reinterpret_cast<const char*>(&frame) + from, reinterpret_cast<const char*>(&previous) + from,
                     sizeof(Frame) - from) != 0;
}

// Runs body over bands of a few rows (the filter passes).
template <class Body>
void for_rows(tbb::task_arena& arena, uint32_t height, Body body) {
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, height, 4),
                      [&](const tbb::blocked_range<uint32_t>& rows) { body(rows.begin(), rows.end()); });
  });
}

// Runs body over 16 x 16 tiles (rows, then columns).
template <class Body>
void for_tiles(tbb::task_arena& arena, uint32_t width, uint32_t height, Body body) {
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range2d<uint32_t>(0, height, kTile, 0, width, kTile),
                      [&](const tbb::blocked_range2d<uint32_t>& tile) {
                        body(tile.rows().begin(), tile.rows().end(), tile.cols().begin(), tile.cols().end());
                      });
  });
}

// Copies the scene's vertex positions, (x, y, z, 1) each, into the motion history.
void snapshot_positions(tbb::task_arena& arena, const std::vector<Vec4>& scene_positions, std::vector<Vec4>& positions) {
  positions.resize(scene_positions.size());
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, scene_positions.size(), 4096),
                      [&](const tbb::blocked_range<size_t>& r) {
                        std::copy(scene_positions.begin() + r.begin(), scene_positions.begin() + r.end(),
                                  positions.begin() + r.begin());
                      });
  });
}

}  // namespace

void FrameState::drop_buffers() {
  width = height = 0;
  accumulation = {};
  variance = {};
  output = {};
  guides = {};
  noisy = {};
  ping = {};
  denoised = {};
  direct = {};
  seen = {};
  albedo = {};
  surfaces = {};
  gradient = {};
  blurred = {};
  filter_guides = {};
  denoiser = Denoiser::none;
  temporal = {};
  previous_positions = {};
  previous_instances = {};
  sample = 0;
}

Denoiser choose_denoiser(uint32_t width, uint32_t height, const char* setting) {
  if (width < 64 || height < 64) return Denoiser::none;
  const std::string_view value = setting != nullptr ? setting : "";
  if (value == "off") return Denoiser::none;
  if (value == "spatial") return Denoiser::spatial;
  return Denoiser::temporal;
}

void halton_jitter(uint32_t n, float out[2]) {
  if (n == 0) {
    out[0] = out[1] = -0.5f;
    return;
  }
  out[0] = radical_inverse(n, 2) - 0.5f;
  out[1] = radical_inverse(n, 3) - 0.5f;
}

namespace {

// Sizes the frame's buffers for a new extent, with those of the denoiser chosen for it.
base::Result<void> allocate_buffers(FrameState& state, const Frame& frame, uint64_t pixels) {
  try {
    state.accumulation.assign(pixels, Vec4{});
    state.variance.assign(pixels, 0.0f);
    state.output.assign(pixels * 4, 0);
    state.denoiser = choose_denoiser(frame.width, frame.height, std::getenv("KORVAINE_METAL_DENOISE"));
    state.guides = {};
    state.noisy = {};
    state.ping = {};
    state.denoised = {};
    state.direct = {};
    state.seen = {};
    state.albedo = {};
    state.surfaces = {};
    state.gradient = {};
    state.blurred = {};
    state.filter_guides = {};
    state.temporal = {};
    state.previous_positions = {};
    state.previous_instances = {};
    if (state.denoiser != Denoiser::none) {
      state.guides.assign(pixels, PixelGuides{});
      state.noisy.assign(pixels, Vec4{});
      state.direct.assign(pixels, Vec3{});
      state.seen.assign(pixels, Vec3{});
    }
    if (state.denoiser == Denoiser::spatial) {
      state.ping.assign(pixels, Vec4{});
      state.denoised.assign(pixels, Vec4{});
      state.gradient.assign(pixels, 0.0f);
      state.blurred.assign(pixels, 0.0f);
      state.filter_guides.assign(pixels, FilterGuide{});
      std::fprintf(stderr, "Korvaine CPU path tracing: guided spatial denoising enabled (%u x %u)\n", frame.width,
                   frame.height);
    } else if (state.denoiser == Denoiser::temporal) {
      state.albedo.assign(pixels, SampleAlbedo{});
      state.surfaces.assign(pixels, SampleSurfaces{});
      state.temporal.allocate(frame.width, frame.height);
      std::fprintf(stderr, "Korvaine CPU path tracing: temporal denoising enabled (%u x %u)\n", frame.width,
                   frame.height);
    }
  } catch (const std::bad_alloc&) {
    state.drop_buffers();
    return base::make_error("CPU path-tracing buffer allocation failed");
  }
  state.width = frame.width;
  state.height = frame.height;
  return {};
}

Parameters frame_parameters(const FrameState& state, const Scene& scene, const Environment& environment,
                            const Frame& frame, bool reset_history) {
  Parameters parameters;
  parameters.frame = frame;
  parameters.previous_frame = reset_history || !state.has_previous ? frame : state.previous;
  parameters.sample = state.sample;
  parameters.environment = environment.present ? 1 : 0;
  halton_jitter(state.frame_counter + 1, parameters.jitter);
  parameters.denoise = state.denoiser == Denoiser::spatial ? 2 : state.denoiser == Denoiser::temporal ? 1 : 0;
  parameters.environment_texels = uint32_t(environment.cdf.size());
  parameters.light_count = scene.lights.light_count;
  parameters.light_inverse = scene.lights.light_inverse;
  parameters.reset_history = reset_history ? 1 : 0;
  parameters.random_frame = state.frame_counter;
  return parameters;
}

// Where the scene was at the previous frame, for the temporal denoiser's motion. The first
// frame of a history sees everything where it is now.
MotionHistory motion_history(FrameState& state, const Scene& scene, tbb::task_arena& arena, bool reset_history) {
  if (reset_history || state.previous_positions.size() != scene.vertex_count()) {
    snapshot_positions(arena, scene.positions, state.previous_positions);
  }
  if (reset_history || state.previous_instances.size() != scene.instances.size()) {
    state.previous_instances = scene.instances;
  }
  return {state.previous_positions.data(), state.previous_positions.size(), state.previous_instances.data(),
          state.previous_instances.size()};
}

// Folds the sample of pixel i into its running average and variance and its half-float output,
// and keeps what the denoiser takes of it. A sample that is not finite counts as black.
inline void accumulate_sample(FrameState& state, const Parameters& parameters, size_t i, PixelSample& s, bool spatial,
                              bool temporal) {
  Vec4 value = {s.radiance.x, s.radiance.y, s.radiance.z, s.coverage};
  if (!std::isfinite(value.x) || !std::isfinite(value.y) || !std::isfinite(value.z) || !std::isfinite(value.w)) {
    value = {};
    s.direct = {};
    s.footprint_lights = false;
  }
  if (!std::isfinite(s.seen.x) || !std::isfinite(s.seen.y) || !std::isfinite(s.seen.z)) s.seen = {};
  if (!is_finite(s.albedo) || !is_finite(s.footprint_albedo)) s.albedo = s.footprint_albedo = {};
  Vec4& average = state.accumulation[i];
  if (parameters.sample > 0) {
    const float t = 1.0f / (float(parameters.sample) + 1.0f);
    Vec4 updated = {mix(average.x, value.x, t), mix(average.y, value.y, t), mix(average.z, value.z, t),
                    mix(average.w, value.w, t)};
    float deviation = (value.x - average.x) * (value.x - updated.x) + (value.y - average.y) * (value.y - updated.y) +
                      (value.z - average.z) * (value.z - updated.z);
    state.variance[i] = std::max(state.variance[i] + deviation, 0.0f);
    average = updated;
  } else {
    average = value;
    state.variance[i] = 0;
  }
  uint16_t* out = &state.output[i * 4];
  to_half4(average, out);
  if (spatial) {
    // The filter sees the reflected light; the directly seen part is added back after it.
    const float t = parameters.sample > 0 ? 1.0f / (float(parameters.sample) + 1.0f) : 1.0f;
    state.direct[i] = mix(state.direct[i], s.direct, t);
    state.seen[i] = mix(state.seen[i], s.seen, t);
  } else if (temporal) {
    // The sample with the sub-pixel directly seen radiance in place of its own, and the light
    // of the studio and scene lights over the pixel's footprint in place of the sample's (in
    // units of its albedo). Where that light follows the view it counts as directly seen: the
    // history of the light is long and would lag behind a moving highlight, while five
    // positions see it well enough to be kept only as briefly as the directly seen radiance
    // is (in units of the footprint's albedo, for the share of the pixel that shows a
    // surface). So does the part of it a mostly diffuse surface's specular lobes reflect (a
    // studio light's highlight on a rough floor, which moves as the view turns); the part its
    // diffuse lobes reflect stays in the filtered light. Not where the pixel's centre sees the
    // background: the four positions see the surfaces sharing such a pixel as black, while the
    // sample's reflected light covers them only when its own ray hits one, so the two would count
    // those surfaces' share of the pixel by different positions (a horizon under a bright sky would
    // darken). There the whole sample is kept, with the directly seen radiance of the five
    // positions, for the denoiser to choose from (temporal_accumulate). In a still view the
    // sample's own jittered ray counts as a fifth position of a surface's pixel too, as it does in
    // the footprint albedo: the history averages the coverage of an emitter's edge over five
    // positions a frame. The first frame of an average (the view moved) keeps the four spread
    // evenly about the centre.
    const Vec3 colour = {value.x, value.y, value.z};
    const bool background = state.guides[i].instance == kGuideMiss;
    const bool five = background || parameters.sample > 0;
    // The share of the positions of the directly seen radiance that see a surface.
    const float share = five ? (s.seen_surfaces * 4.0f + (s.hit ? 1.0f : 0.0f)) * 0.2f : s.seen_surfaces;
    const Vec3 emitted = five ? (s.seen * 4.0f + s.direct) * 0.2f : s.seen;
    Vec3 v = colour, seen = emitted;
    if (!background) {
      if (s.footprint_lights && s.lights_follow_view) {
        seen += s.footprint_small_lights * demodulation(s.footprint_albedo) * share;
      } else if (s.footprint_lights) {
        const Vec3 specular = max3(s.footprint_small_lights - s.footprint_small_diffuse, Vec3{});
        v += s.footprint_small_diffuse * demodulation(s.albedo);
        seen += specular * demodulation(s.footprint_albedo) * share;
      }
      v = v - s.direct - (s.footprint_lights ? s.small_lights : Vec3{}) + seen;
    }
    state.direct[i] = seen;
    state.albedo[i] = {s.albedo, s.footprint_albedo};
    // The positions that see another instance's surface, as `share` counts them; none beside
    // an emitter (SampleSurfaces).
    const bool emitter = luminance(emitted) > 1e-4f;
    const float other = emitter ? 0.0f
                        : five  ? (s.seen_other * 4.0f + (s.hit_other ? 1.0f : 0.0f)) * 0.2f
                                : s.seen_other;
    state.surfaces[i] = {share, s.hit, other, !emitter && s.hit_other};
    state.noisy[i] = {std::clamp(v.x, 0.0f, 65504.0f), std::clamp(v.y, 0.0f, 65504.0f), std::clamp(v.z, 0.0f, 65504.0f),
                      value.w};
  }
}

// One sample for every pixel, tile by tile; false when `cancel` was raised before every tile ran.
bool trace_samples(FrameState& state, const Scene& scene, const Environment& environment, const Parameters& parameters,
                   const MotionHistory& history, tbb::task_arena& arena, const std::atomic<bool>* cancel) {
  const bool spatial = state.denoiser == Denoiser::spatial;
  const bool temporal = state.denoiser == Denoiser::temporal;
  const bool denoise = spatial || temporal;
  const uint32_t width = parameters.frame.width;
  std::atomic<bool> cancelled{false};
  for_tiles(arena, width, parameters.frame.height, [&](uint32_t begin, uint32_t end, uint32_t x_begin, uint32_t x_end) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      cancelled = true;
      return;
    }
    RayCounts counts;
    // 4 x 4 pixel blocks: their camera rays and their first surfaces' shadow rays towards the
    // studio lights run as packets.
    uint32_t xs[kCameraPacket], ys[kCameraPacket];
    GuideRequest requests[kCameraPacket];
    PixelSample samples[kCameraPacket];
    for (uint32_t by = begin; by < end; by += 4) {
      for (uint32_t bx = x_begin; bx < x_end; bx += 4) {
        uint32_t count = 0;
        for (uint32_t y = by; y < std::min(by + 4, end); ++y) {
          for (uint32_t x = bx; x < std::min(bx + 4, x_end); ++x) {
            xs[count] = x;
            ys[count] = y;
            ++count;
          }
        }
        for (uint32_t k = 0; k < count; ++k) {
          const size_t i = size_t(ys[k]) * width + xs[k];
          requests[k] = denoise ? GuideRequest{&state.guides[i], spatial, temporal ? &history : nullptr} : GuideRequest{};
        }
        // The block's rows of the running average, its variance and the output: their lines
        // start loading (for writing) while the block is traced, instead of stalling the stores
        // after it. Only a hint.
        for (uint32_t y = by; y < std::min(by + 4, end); ++y) {
          const size_t i = size_t(y) * width + bx;
          __builtin_prefetch(&state.accumulation[i], 1);
          __builtin_prefetch(&state.variance[i], 1);
          __builtin_prefetch(&state.output[i * 4], 1);
        }
        prefetch_first_environment_samples(environment, parameters, xs, ys, count);
        trace_block(scene, environment, parameters, xs, ys, count, requests, counts, samples);
        for (uint32_t k = 0; k < count; ++k) {
          accumulate_sample(state, parameters, size_t(ys[k]) * width + xs[k], samples[k], spatial, temporal);
        }
      }
    }
    add_ray_counts(counts);
  });
  return !cancelled;
}

// The guided spatial filter: depth gradients, variance, five a-trous passes, then the directly
// seen light added back and the result packed into the output.
void denoise_spatially(FrameState& state, const Parameters& parameters, tbb::task_arena& arena) {
  const uint32_t width = parameters.frame.width, height = parameters.frame.height;
  const PixelGuides* guides = state.guides.data();
  float* gradient = state.gradient.data();
  for_rows(arena, height, [&](uint32_t b, uint32_t e) {
    depth_gradients(width, height, guides, gradient, b, e);
    filter_guides(width, guides, state.filter_guides.data(), b, e);
  });
  for_rows(arena, height, [&](uint32_t b, uint32_t e) {
    spatial_prepare(parameters, state.accumulation.data(), state.direct.data(), guides, state.ping.data(), b, e);
  });
  for_rows(arena, height, [&](uint32_t b, uint32_t e) {
    spatial_outliers(parameters, state.ping.data(), guides, state.denoised.data(), b, e);
  });
  for_rows(arena, height, [&](uint32_t b, uint32_t e) {
    spatial_variance(parameters, state.accumulation.data(), state.variance.data(), guides, gradient,
                     state.denoised.data(), b, e);
  });
  Vec4* source = state.denoised.data();
  Vec4* destination = state.ping.data();
  for (int pass = 0; pass < 5; ++pass) {
    for_rows(arena, height, [&](uint32_t b, uint32_t e) {
      blur_variance(width, height, source, state.blurred.data(), b, e);
    });
    for_rows(arena, height, [&](uint32_t b, uint32_t e) {
      atrous_pass(width, height, 1 << pass, source, state.blurred.data(), destination, state.filter_guides.data(),
                  gradient, b, e);
    });
    std::swap(source, destination);
  }
  for_rows(arena, height, [&](uint32_t b, uint32_t e) {
    spatial_finish(width, source, state.seen.data(), guides, state.accumulation.data(), state.noisy.data(), b, e);
  });
  for_rows(arena, height, [&](uint32_t b, uint32_t e) {
    pack_denoised(parameters, state.accumulation.data(), state.variance.data(), state.noisy.data(), guides,
                  state.output.data(), b, e);
  });
}

// The temporal denoiser over this frame's samples, packed into the output; then the motion
// history moves on to where the scene is now.
void denoise_temporally(FrameState& state, Scene& scene, const Parameters& parameters, bool reset_history,
                        bool restart, tbb::task_arena& arena) {
  const uint32_t width = parameters.frame.width, height = parameters.frame.height;
  if (std::getenv("KORVAINE_PT_TEMPORAL_DEBUG") != nullptr) {
    std::fprintf(stderr, "Korvaine CPU temporal denoising history: %s\n", reset_history ? "reset" : "reproject");
  }
  const PixelGuides* guides = state.guides.data();
  denoise_temporal(state.temporal, width, height, state.noisy.data(), state.direct.data(), state.albedo.data(),
                   state.surfaces.data(), guides, reset_history, !restart,
                   [&](uint32_t rows, auto body) { for_rows(arena, rows, body); });
  for_rows(arena, height, [&](uint32_t b, uint32_t e) {
    temporal_settle_edges(state.temporal, width, state.accumulation.data(), parameters.sample + 1, b, e);
    pack_denoised(parameters, state.accumulation.data(), state.variance.data(), state.temporal.output.data(), guides,
                  state.output.data(), b, e);
  });
  // The next frame's motion starts from where things are now.
  if (scene.positions_changed) snapshot_positions(arena, scene.positions, state.previous_positions);
  if (scene.instances_changed) state.previous_instances = scene.instances;
  scene.positions_changed = scene.instances_changed = false;
}

}  // namespace

base::Result<void> render_frame(FrameState& state, FrameResets& resets, Scene* scene,
                                const Environment& environment, const Frame& frame, tbb::task_arena& arena,
                                const std::atomic<bool>* cancel) {
  if (scene == nullptr) return base::make_error("No CPU path-tracing scene is active");
  const uint64_t pixels = uint64_t(frame.width) * frame.height;
  if (frame.width == 0 || frame.height == 0 || pixels > kMaxFramePixels) {
    return base::make_error("Invalid CPU render extent");
  }
  bool reset_history = frame.reset != 0 || resets.history || !state.has_previous ||
                       history_resets(frame, state.previous);
  bool restart = frame.reset != 0 || resets.accumulation || !state.has_previous ||
                 std::memcmp(&frame, &state.previous, sizeof(Frame)) != 0;
  if (frame.width != state.width || frame.height != state.height) {
    if (auto allocated = allocate_buffers(state, frame, pixels); !allocated) return allocated;
    restart = true;
    reset_history = true;
  }
  if (restart) state.sample = 0;

  const Parameters parameters = frame_parameters(state, *scene, environment, frame, reset_history);
  MotionHistory history;
  if (state.denoiser == Denoiser::temporal) history = motion_history(state, *scene, arena, reset_history);
  if (!trace_samples(state, *scene, environment, parameters, history, arena, cancel)) {
    return base::make_error("CPU frame cancelled");
  }
  if (state.denoiser == Denoiser::spatial) denoise_spatially(state, parameters, arena);
  if (state.denoiser == Denoiser::temporal) denoise_temporally(state, *scene, parameters, reset_history, restart, arena);
  state.previous = frame;
  state.has_previous = true;
  state.last_reset_history = reset_history;
  state.last_restart = restart;
  resets.history = resets.accumulation = false;
  ++state.frame_counter;
  state.sample = std::min<uint32_t>(state.sample + 1, 65535);
  return {};
}

void copy_output(const FrameState& state, uint16_t* out, tbb::task_arena& arena) {
  const size_t row = size_t(state.width) * 4;
  for_rows(arena, state.height, [&](uint32_t b, uint32_t e) {
    std::memcpy(out + b * row, state.output.data() + b * row, (e - b) * row * sizeof(uint16_t));
  });
}

}  // namespace korvaine::pt
