// Decoding and HDR reconstruction of a generated 4096 × 2048 Ultra HDR JPEG (a sky with a sun,
// written by the project's writer): Korvaine's reader against hdrify's readJpegGainMap on the
// same bytes, timed inside node so that process start and file reading do not count.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "formats/ultrahdr/ultrahdr_reader.h"
#include "formats/ultrahdr/ultrahdr_writer.h"
#include "tests/support/hdr_oracle.h"
#include "tests/support/ultrahdr_fixtures.h"

namespace {

namespace ultrahdr = korvaine::ultrahdr;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> bytes = [] {
    const auto scene = korvaine::test_support::sky_with_sun(4096, 2048, 2400, 420, 24);
    auto file = ultrahdr::encode_ultrahdr_jpeg(scene.sdr_rgb, scene.hdr_rgba, 4096, 2048, {});
    return file ? *file : std::vector<std::uint8_t>{};
  }();
  return bytes;
}

// The input as a file for node, in a folder removed at exit.
struct InputFile {
  std::filesystem::path folder;
  std::filesystem::path file;
  InputFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvaine-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder = pattern;
    file = folder / "sky.jpg";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(input().data()), std::streamsize(input().size()));
  }
  ~InputFile() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

const std::filesystem::path& input_file() {
  static const InputFile input;
  return input.file;
}

void BM_korvaine_decode_and_reconstruct(benchmark::State& state) {
  const auto& bytes = input();
  for (auto _ : state) {
    auto image = ultrahdr::decode_ultrahdr_jpeg(bytes);
    if (!image || !image->metadata[1]) {
      state.SkipWithError("decode failed");
      return;
    }
    auto rendition = ultrahdr::reconstruct_hdr(*image, *image->metadata[1],
                                               image->metadata[1]->hdr_capacity_max);
    if (!rendition) {
      state.SkipWithError("reconstruction failed");
      return;
    }
    benchmark::DoNotOptimize(rendition->pixels.data());
  }
  state.counters["file_kib"] = double(bytes.size()) / 1024;
}

void BM_hdrify_readJpegGainMap(benchmark::State& state) {
  if (input_file().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  for (auto _ : state) {
    auto printed =
        korvaine::test_support::run_hdr_oracle({"time-read", input_file().string(), "1"});
    if (!printed) {
      state.SkipWithError(printed.error().c_str());
      return;
    }
    state.SetIterationTime(std::stod(*printed) / 1000);
  }
}

BENCHMARK(BM_korvaine_decode_and_reconstruct)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_hdrify_readJpegGainMap)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
