// Writes the renderer's 128 × 128 blue-noise texture: four independent void-and-cluster masks
// (Gaussian energy, σ = 1.5, wrapping at the edges) in the R, G, B and A channels of an 8-bit
// RGBA PNG; each channel holds every value 0..255 equally often. Deterministic (fixed seeds).
// Usage: gen-blue-noise OUTPUT.png
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int size = 128;
constexpr int count = size * size;
constexpr double sigma = 1.5;

struct Field {
  std::vector<double> kernel = std::vector<double>(count);
  std::vector<double> energy = std::vector<double>(count, 0.0);
  std::vector<std::uint8_t> on = std::vector<std::uint8_t>(count, 0);

  Field() {
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const int dx = std::min(x, size - x), dy = std::min(y, size - y);
        kernel[y * size + x] = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      }
    }
  }
  void set(int index, bool value) {
    on[index] = value;
    const int px = index % size, py = index / size;
    const double sign = value ? 1.0 : -1.0;
    for (int y = 0; y < size; ++y) {
      const int ky = (y - py + size) % size;
      for (int x = 0; x < size; ++x) {
        energy[y * size + x] += sign * kernel[ky * size + (x - px + size) % size];
      }
    }
  }
  // The set pixel with the most energy (tightest cluster) or the clear one with the least
  // (largest void).
  int tightest_cluster() const {
    int best = -1;
    for (int i = 0; i < count; ++i) {
      if (on[i] && (best < 0 || energy[i] > energy[best])) best = i;
    }
    return best;
  }
  int largest_void() const {
    int best = -1;
    for (int i = 0; i < count; ++i) {
      if (!on[i] && (best < 0 || energy[i] < energy[best])) best = i;
    }
    return best;
  }
};

std::vector<int> void_and_cluster_ranks(std::uint32_t seed) {
  Field field;
  std::mt19937 random(seed);
  const int initial = count / 10;
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (int i = 0; i < initial; ++i) field.set(order[i], true);
  // Spread the initial points: move the tightest cluster into the largest void until stable.
  for (;;) {
    const int cluster = field.tightest_cluster();
    field.set(cluster, false);
    const int hole = field.largest_void();
    field.set(hole, true);
    if (hole == cluster) break;
  }
  std::vector<int> rank(count, -1);
  const std::vector<std::uint8_t> prototype = field.on;
  const std::vector<double> prototype_energy = field.energy;
  for (int r = initial - 1; r >= 0; --r) {
    const int cluster = field.tightest_cluster();
    field.set(cluster, false);
    rank[cluster] = r;
  }
  field.on = prototype;
  field.energy = prototype_energy;
  for (int r = initial; r < count; ++r) {
    const int hole = field.largest_void();
    field.set(hole, true);
    rank[hole] = r;
  }
  return rank;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen-blue-noise OUTPUT.png\n");
    return 2;
  }
  std::vector<std::uint8_t> rgba(count * 4);
  for (int channel = 0; channel < 4; ++channel) {
    const std::vector<int> rank = void_and_cluster_ranks(0x6B6F7276u + std::uint32_t(channel));
    for (int i = 0; i < count; ++i) rgba[i * 4 + channel] = std::uint8_t(rank[i] * 256 / count);
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!out || !png || !info || setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "gen-blue-noise: cannot write %s\n", argv[1]);
    return 1;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, rgba.data() + y * size * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(out) == 0 ? 0 : 1;
}
