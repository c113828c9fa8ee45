// Denoising quality at 128 x 128 on two of korvaine-pt-render's synthetic scenes (the Cornell
// box and the glossy material spheres) and on a textured one made here (a floor and a sphere
// whose base colour is a checker with texel noise, uv in 0..1: the denoisers divide the light
// by the albedo, so the texture's edges and grain should stay sharp), against a 2,048-sample
// reference of the final view:
// the root-mean-square error (first three channels) of
// - the raw average and the guided spatial filter at 1, 4, 16 and 64 samples (goal: spatial
//   below raw at every count, at most half of it at 4 samples);
// - the temporal denoiser after an orbit of 2 degrees per frame for 16 frames (one sample per
//   frame; the camera moves, so every frame restarts the average), after 16 frames of a still
//   view, and 4 frames after a 46-degree turn, which resets its history (goal: at most 0.35 of
//   the raw 4-sample error), and where a moving object was and now is after 16 frames of its
//   motion (goal: no ghost, an error below the raw 4-sample one there).
// Each error is also given away from the emitters (reference values up to 1.5, "_surfaces"):
// the Cornell lamp and the thin strip of ceiling it lights from 1 cm away hold most of the
// whole-image error of every denoised image there. That strip is the ceiling above the lamp,
// seen through the 1 cm gap: it covers about half of one row of pixels, its samples either
// reach the lamp's upper face or escape through the gap, and every pixel of the row takes the
// frame's one jitter, so four frames' average there depends on which four jitters they had
// (the 4 frames after the turn: 20 per cent below the reference). The time is that of one
// 4-sample temporally denoised sequence. Run with the library's worker threads otherwise idle:
// the references take about a minute.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "native/korvaine_pt/backend.h"
#include "native/korvaine_pt/denoise.h"
#include "native/korvaine_pt/random.h"
#include "native/korvaine_pt/surface.h"
#include "tools/korvaine_pt_render/pt_render.h"

namespace korvaine::pt {
namespace {

constexpr uint32_t kSize = 128;

// The frame turned by `degrees` of yaw around the point it orbits.
Frame orbited(Frame f, float degrees) {
  const float a = degrees * kPi / 180.0f, c = std::cos(a), s = std::sin(a);
  auto turn = [&](float* v) {
    const float x = v[0], y = v[1];
    v[0] = c * x - s * y;
    v[1] = s * x + c * y;
  };
  const Vec3 target = vec3(f.position) + vec3(f.forward) * f.forward[3];
  float relative[3] = {f.position[0] - target.x, f.position[1] - target.y, f.position[2] - target.z};
  turn(relative);
  f.position[0] = target.x + relative[0];
  f.position[1] = target.y + relative[1];
  turn(f.right);
  turn(f.up);
  turn(f.forward);
  return f;
}

// The textured scene: the material spheres' camera, sky and key light over a 6 x 6 floor and a
// sphere of radius 0.6, both mapped with a 128 x 128 sRGB checker of 8 x 8 cells (terracotta
// and cream) whose texels vary by up to 12 per cent.
struct TexturedScene {
  pt_render::SceneData data;
  std::vector<uint8_t> texels;
};

std::optional<TexturedScene> textured_scene() {
  auto base = pt_render::load_scene("synthetic:materials", kSize, kSize);
  if (!base) return std::nullopt;
  TexturedScene t;
  t.data.frame = base->frame;
  constexpr uint32_t kTexels = 128;
  for (uint32_t y = 0; y < kTexels; ++y) {
    for (uint32_t x = 0; x < kTexels; ++x) {
      const bool dark = ((x / 16) + (y / 16)) % 2 == 0;
      const float grain = 0.88f + 0.24f * float(hash_word(y * kTexels + x) & 0xffff) / 65535.0f;
      const float colour[3] = {dark ? 180.0f : 235.0f, dark ? 80.0f : 220.0f, dark ? 50.0f : 190.0f};
      for (float c : colour) t.texels.push_back(uint8_t(std::min(c * grain, 255.0f)));
      t.texels.push_back(255);
    }
  }
  auto vertex = [](Vec3 p, Vec3 n, Vec2 uv) {
    Vertex v{};
    std::memcpy(v.position, &p, 12);
    std::memcpy(v.normal, &n, 12);
    for (float& c : v.color) c = 1;
    v.roughness = 0.6f;
    v.ior = 1.5f;
    v.specular[0] = v.specular[1] = v.specular[2] = 0.04f;
    v.texture_blend = 1;
    v.flags = KORV_PT_FLAG_BASE_COLOR_MAP;
    v.uv[0] = uv.x;
    v.uv[1] = uv.y;
    v.texture_rect[2] = v.texture_rect[3] = 1;
    v.bump_rect[2] = v.bump_rect[3] = 1;
    return v;
  };
  auto placed = [](pt_render::MeshData& m, Vec3 at) {
    const float transform[12] = {1, 0, 0, at.x, 0, 1, 0, at.y, 0, 0, 1, at.z};
    m.transforms.assign(transform, transform + 12);
  };
  pt_render::MeshData floor;
  for (Vec2 c : {Vec2{-1, -1}, Vec2{1, -1}, Vec2{1, 1}, Vec2{-1, 1}}) {
    floor.vertices.push_back(vertex({3 * c.x, 3 * c.y, -0.4f}, {0, 0, 1}, {0.5f * (c.x + 1), 0.5f * (c.y + 1)}));
  }
  floor.indices = {0, 1, 2, 0, 2, 3};
  placed(floor, {});
  t.data.meshes.push_back(floor);
  pt_render::MeshData ball;
  constexpr int kRings = 32, kSegments = 64;
  for (int r = 0; r <= kRings; ++r) {
    const float theta = kPi * float(r) / kRings;
    for (int k = 0; k <= kSegments; ++k) {
      const float phi = 2 * kPi * float(k) / kSegments;
      const Vec3 n = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
      ball.vertices.push_back(vertex(n * 0.6f, n, {float(k) / kSegments, float(r) / kRings}));
    }
  }
  for (int r = 0; r < kRings; ++r) {
    for (int k = 0; k < kSegments; ++k) {
      const uint32_t a = r * (kSegments + 1) + k, b = a + kSegments + 1;
      ball.indices.insert(ball.indices.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
  }
  placed(ball, {0.6f, 0, 0.2f});
  t.data.meshes.push_back(ball);
  return t;
}

// Renders the yaws in order (`repeat` samples at each) with the denoiser and returns the last
// frame's red, green and blue values; empty on failure. With `shifts` (one per yaw) the scene's
// last mesh moves along x by that much at each yaw (transform updates, as an animation sends).
std::vector<float> render(const std::string& scene, const std::vector<float>& yaws, uint32_t repeat,
                          const char* denoise, const std::vector<float>& shifts = {}) {
  std::optional<TexturedScene> textured;
  std::optional<pt_render::SceneData> data;
  if (scene == "textured") {
    textured = textured_scene();
    if (textured) data = textured->data;
  } else if (auto loaded = pt_render::load_scene(scene, kSize, kSize)) {
    data = std::move(*loaded);
  }
  if (!data) return {};
  setenv("KORVAINE_METAL_DENOISE", denoise, 1);
  auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr);
  if (!backend) return {};
  Backend& b = **backend;
  std::vector<Mesh> meshes;
  for (const pt_render::MeshData& m : data->meshes) {
    meshes.push_back({m.vertices.data(), uint32_t(m.vertices.size()), m.indices.data(), uint32_t(m.indices.size()),
                      m.transforms.data(), uint32_t(m.transforms.size() / 12)});
  }
  static const uint8_t white[4] = {255, 255, 255, 255};
  Texture maps[KORV_PT_MAP_COUNT];
  for (Texture& t : maps) t = Texture{white, 1, 1, 1, nullptr, 0};
  if (textured) maps[KORV_PT_MAP_BASE_COLOR] = Texture{textured->texels.data(), 128, 128, 1, nullptr, 0};
  std::vector<float> transforms;
  for (const pt_render::MeshData& m : data->meshes) transforms.insert(transforms.end(), m.transforms.begin(), m.transforms.end());
  const float last_x = transforms[transforms.size() - 9];
  auto move_last = [&](float shift) {
    transforms[transforms.size() - 9] = last_x + shift;
    return bool(b.scenes->update_transforms(transforms.data(), transforms.size() / 12));
  };
  if (!b.arena->execute([&] { return b.scenes->upload(meshes.data(), meshes.size(), maps); })) return {};
  std::vector<uint16_t> halves(size_t(kSize) * kSize * 4);
  for (size_t k = 0; k < yaws.size(); ++k) {
    if (!shifts.empty() && !b.arena->execute([&] { return move_last(shifts[k]); })) return {};
    const Frame frame = orbited(data->frame, yaws[k]);
    for (uint32_t i = 0; i < repeat; ++i) {
      if (!render_cpu(b, frame, halves.data(), halves.size())) return {};
    }
  }
  std::vector<float> rgb;
  for (size_t i = 0; i < halves.size(); ++i) {
    if (i % 4 != 3) rgb.push_back(from_half(halves[i]));
  }
  return rgb;
}

// The error of a against the reference b, over every value or only where b is at most 1.5.
double rmse(const std::vector<float>& a, const std::vector<float>& b, bool surfaces_only = false) {
  if (a.empty() || a.size() != b.size()) return -1;
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (surfaces_only && b[i] > 1.5f) continue;
    sum += double(a[i] - b[i]) * double(a[i] - b[i]);
    ++count;
  }
  return count > 0 ? std::sqrt(sum / double(count)) : -1;
}

void denoise_quality(benchmark::State& state) {
  const char* scenes[] = {"synthetic:cornell", "synthetic:materials", "textured"};
  const std::string scene = scenes[state.range(0)];
  static std::map<std::string, std::vector<float>> references;
  std::vector<float>& reference = references[scene];
  if (reference.empty()) reference = render(scene, {0}, 2048, "off");
  if (reference.empty()) return state.SkipWithError("the reference render failed");

  std::vector<float> raw4;
  for (uint32_t samples : {1u, 4u, 16u, 64u}) {
    const std::vector<float> off = render(scene, {0}, samples, "off");
    const std::vector<float> spatial = render(scene, {0}, samples, "spatial");
    const double off_error = rmse(off, reference), spatial_error = rmse(spatial, reference);
    if (off_error <= 0 || spatial_error < 0) return state.SkipWithError("a render failed");
    const std::string n = std::to_string(samples);
    state.counters["rmse_off_" + n] = off_error;
    state.counters["spatial_ratio_" + n] = spatial_error / off_error;
    state.counters["spatial_ratio_surfaces_" + n] = rmse(spatial, reference, true) / rmse(off, reference, true);
    if (samples == 4) raw4 = off;
  }
  const double off4 = rmse(raw4, reference), off4_surfaces = rmse(raw4, reference, true);
  std::vector<float> orbit;
  for (int k = 15; k >= 0; --k) orbit.push_back(-2.0f * float(k));
  const std::vector<float> orbit16 = render(scene, orbit, 1, "temporal");
  const std::vector<float> still16 = render(scene, std::vector<float>(16, 0.0f), 1, "temporal");
  // Eight frames 46 degrees away, then the turn and four frames of the final view.
  const std::vector<float> turn4 = render(scene, {-46, -46, -46, -46, -46, -46, -46, -46, 0, 0, 0, 0}, 1, "temporal");
  if (rmse(orbit16, reference) < 0 || rmse(still16, reference) < 0 || rmse(turn4, reference) < 0) {
    return state.SkipWithError("a temporal render failed");
  }
  state.counters["temporal_orbit16_ratio"] = rmse(orbit16, reference) / off4;
  state.counters["temporal_still16_ratio"] = rmse(still16, reference) / off4;
  state.counters["temporal_turn4_ratio"] = rmse(turn4, reference) / off4;
  state.counters["temporal_orbit16_ratio_surfaces"] = rmse(orbit16, reference, true) / off4_surfaces;
  // Ghosts: the last mesh (the Cornell ball, the rightmost material sphere, the textured
  // sphere) moves 0.05 a frame for 16 frames in a still view; its error against a reference
  // with it at the end, over the pixels that changed by more than 0.1 from its start (where it
  // was and now is), against the raw 4-sample image's there.
  std::vector<float> path;
  for (int k = 0; k < 16; ++k) path.push_back(-0.05f * float(15 - k));
  const std::vector<float> start = render(scene, {0}, 256, "off", {path.front()});
  const std::vector<float> moved = render(scene, std::vector<float>(16, 0.0f), 1, "temporal", path);
  if (start.size() != reference.size() || moved.size() != reference.size()) {
    return state.SkipWithError("a moving render failed");
  }
  double ghost = 0, noise = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    if (std::fabs(start[i] - reference[i]) <= 0.1f) continue;
    ghost += double(moved[i] - reference[i]) * double(moved[i] - reference[i]);
    noise += double(raw4[i] - reference[i]) * double(raw4[i] - reference[i]);
  }
  state.counters["temporal_moving16_ratio_changed"] = noise > 0 ? std::sqrt(ghost / noise) : 0;
  state.counters["temporal_turn4_ratio_surfaces"] = rmse(turn4, reference, true) / off4_surfaces;
  for (auto _ : state) benchmark::DoNotOptimize(render(scene, {0}, 4, "temporal"));
  state.SetLabel(scene);
}

BENCHMARK(denoise_quality)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvaine::pt
