// Guided spatial denoising on the Cornell box (128 x 128, 4 samples, korvaine-pt-render's
// synthetic scene): the root-mean-square error of the first three channels against a
// 1,024-sample reference, without and with the denoiser, and the time of the 4-sample render
// either way (their difference over the pixel count is the denoiser's cost). The goal is a
// spatial error at most half of the noisy one (rmse_ratio <= 0.5).
// Run with the library's worker threads idle otherwise: the reference takes about 20 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "formats/images/image_codecs.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_pt_render/pt_render.h"

namespace korvaine::pt {
namespace {

constexpr const char* kSize = "128x128";

// Renders the box with the tool and returns its red, green and blue samples; empty on failure.
std::vector<float> render_box(const test_support::TempFolder& folder, int frames, const std::string& denoise) {
  const std::string out_path = (folder.path() / ("box-" + denoise + "-" + std::to_string(frames) + ".exr")).string();
  std::ostringstream out, err;
  const int status = pt_render::run({"synthetic:cornell", "--size", kSize, "--frames", std::to_string(frames),
                                     "--denoise", denoise, "--out", out_path},
                                    out, err);
  if (status != 0) return {};
  std::ifstream file(out_path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto layer = images::read_exr_layer(bytes);
  if (!layer) return {};
  std::vector<float> rgb;
  for (const char* name : {"R", "G", "B"}) {
    for (const images::ExrChannel& channel : layer->channels) {
      if (channel.name == name) rgb.insert(rgb.end(), channel.samples.begin(), channel.samples.end());
    }
  }
  return rgb.size() == size_t(layer->width * layer->height * 3) ? rgb : std::vector<float>{};
}

double rmse(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
  return std::sqrt(sum / double(a.size()));
}

void denoise_cornell(benchmark::State& state) {
  test_support::TempFolder folder;
  static const std::vector<float> reference = [&] { return render_box(folder, 1024, "off"); }();
  const std::vector<float> noisy = render_box(folder, 4, "off");
  const std::vector<float> denoised = render_box(folder, 4, "spatial");
  if (reference.empty() || noisy.size() != reference.size() || denoised.size() != reference.size()) {
    return state.SkipWithError("a render failed");
  }
  const std::string mode = state.range(0) == 0 ? "off" : "spatial";
  for (auto _ : state) benchmark::DoNotOptimize(render_box(folder, 4, mode));
  const double off = rmse(noisy, reference), spatial = rmse(denoised, reference);
  state.counters["rmse_off"] = off;
  state.counters["rmse_spatial"] = spatial;
  state.counters["rmse_ratio"] = off > 0 ? spatial / off : 0;
  // The same away from the lamp (reference values up to 1.5): the filter's edge-stopping
  // guides come from one unjittered ray per pixel, so it cannot keep the anti-aliasing of an
  // emitter's edge, where errors are largest.
  double squared_off = 0, squared_spatial = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    if (reference[i] > 1.5f) continue;
    squared_off += double(noisy[i] - reference[i]) * double(noisy[i] - reference[i]);
    squared_spatial += double(denoised[i] - reference[i]) * double(denoised[i] - reference[i]);
  }
  state.counters["rmse_ratio_surfaces"] = squared_off > 0 ? std::sqrt(squared_spatial / squared_off) : 0;
  state.SetLabel(mode);
}

BENCHMARK(denoise_cornell)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvaine::pt
