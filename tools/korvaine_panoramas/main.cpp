// korvaine-panoramas BASE_FOLDER OUT_FOLDER: makes the five built-in HDR panoramas.
// For each one it reads a CC0 base panorama BASE_FOLDER/<base>.exr (the panoramas of
// @pmndrs/assets as tools/hdr-oracle extracts them), resamples it to 4096 × 2048 turned about the
// vertical axis, limits the base's own bright spots to twice its mean luminance, paints soft
// emitters into the key (lamp) and fill (window) regions the renderer splits the lighting by,
// so those regions hold the two strongest lights, and writes OUT_FOLDER/<file> as an Ultra HDR
// JPEG whose SDR primary shows each emitter as a round glow. The result depends only on the inputs: running it again gives the same bytes.
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/korvaine/src/environment/environment_preparation.h"
#include "apps/korvaine/src/gpu_3d_renderer/environment/builtin_panoramas.h"
#include "formats/images/image_codecs.h"
#include "formats/ultrahdr/ultrahdr_writer.h"
#include "tools/korvaine_panoramas/emitters.h"

namespace {

namespace fs = std::filesystem;
using korvaine::environment::EnvironmentRegion;
using korvaine::environment::RgbaFloatImage;
using korvaine::panoramas::emitter_glow;
using korvaine::panoramas::emitter_profile;
using korvaine::panoramas::emitter_tint;
using korvaine::panoramas::Rgb;

constexpr std::uint32_t out_width = 4096, out_height = 2048;

struct Recipe {
  const char* base;  // the base panorama's name
  float turn;        // the turn about the vertical axis, in turns
  Rgb key_color;     // emitter colour times its strength in base mean luminances
  Rgb fill_color;
};

// Indexed like the built-in panoramas.
constexpr std::array<Recipe, 5> recipes{{
    {"studio", 0.00f, {40.0f, 38.8f, 36.8f}, {13.6f, 14.7f, 16.0f}},
    {"apartment", 0.25f, {40.0f, 34.0f, 26.0f}, {16.0f, 14.4f, 12.8f}},
    {"park", 0.50f, {48.0f, 45.6f, 40.8f}, {0.0f, 0.0f, 0.0f}},
    {"venice", 0.10f, {44.0f, 35.2f, 24.2f}, {11.2f, 12.8f, 16.0f}},
    {"hall", 0.75f, {40.0f, 37.2f, 32.8f}, {14.4f, 14.7f, 16.0f}},
}};

float luminance(const float* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

bool fail(const std::string& message) {
  std::fprintf(stderr, "korvaine-panoramas: %s\n", message.c_str());
  return false;
}

bool read_base(const fs::path& path, RgbaFloatImage& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not open " + path.string());
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto image = korvaine::images::decode_image(
      bytes, {.forced_format = korvaine::images::ImageFormat::exr});
  if (!image) return fail(path.string() + ": " + image.error());
  const bool rgba = image->layout == korvaine::images::PixelLayout::rgba32f;
  if (!rgba && image->layout != korvaine::images::PixelLayout::rgb32f) {
    return fail(path.string() + " does not decode to float RGB");
  }
  const std::size_t channels = rgba ? 4 : 3, count = std::size_t(image->width) * image->height;
  out = {image->width, image->height, std::vector<float>(count * 4)};
  const auto* samples = reinterpret_cast<const float*>(image->pixels.data());
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float v = samples[i * channels + c];
      out.pixels[i * 4 + c] = std::isfinite(v) ? std::max(v, 0.0f) : 0.0f;
    }
    out.pixels[i * 4 + 3] = 1;
  }
  return true;
}

// Bilinear resampling, longitude wrapping, latitude clamped; output u = input u - turn.
RgbaFloatImage resample(const RgbaFloatImage& in, float turn) {
  RgbaFloatImage out{out_width, out_height, std::vector<float>(std::size_t(out_width) * out_height * 4)};
  const int w = int(in.width), h = int(in.height);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    const float py = std::clamp((y + 0.5f) / out_height * h - 0.5f, 0.0f, float(h - 1));
    const int y0 = int(py), y1 = std::min(y0 + 1, h - 1);
    const float fy = py - float(y0);
    for (std::uint32_t x = 0; x < out_width; ++x) {
      float u = (x + 0.5f) / out_width + turn;
      u -= std::floor(u);
      const float px = u * w - 0.5f;
      const float bx = std::floor(px), fx = px - bx;
      const int x0 = (int(bx) % w + w) % w, x1 = (x0 + 1) % w;
      float* o = &out.pixels[(std::size_t(y) * out_width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int xx, int yy) { return in.pixels[(std::size_t(yy) * w + xx) * 4 + c]; };
        const float top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
        const float bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
        o[c] = top * (1 - fy) + bottom * fy;
      }
      o[3] = 1;
    }
  }
  return out;
}

double srgb_encode(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

bool inside(const EnvironmentRegion& r, float u, float v) {
  return u > r.min_u && v > r.min_v && u < r.max_u && v < r.max_v;
}

bool make_panorama(std::uint32_t index, const fs::path& base_folder, const fs::path& out_folder) {
  const Recipe& recipe = recipes[index];
  const auto& builtin = korvaine::gpu_3d_renderer::builtin_panoramas[index];
  RgbaFloatImage base;
  if (!read_base(base_folder / (std::string(recipe.base) + ".exr"), base)) return false;
  RgbaFloatImage image = resample(base, recipe.turn);
  double sum = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) sum += luminance(&image.pixels[i]);
  const float mean = float(sum / (image.pixels.size() / 4));
  if (!(mean > 0)) return fail(std::string(recipe.base) + " is black");
  const float limit = 2 * mean;
  const auto& regions = builtin.regions;
  const Rgb key_tint = emitter_tint(recipe.key_color), fill_tint = emitter_tint(recipe.fill_color);
  std::vector<std::uint8_t> sdr(std::size_t(out_width) * out_height * 3);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    const float v = (y + 0.5f) / out_height;
    for (std::uint32_t x = 0; x < out_width; ++x) {
      const float u = (x + 0.5f) / out_width;
      float* p = &image.pixels[(std::size_t(y) * out_width + x) * 4];
      const float l = luminance(p);
      // The SDR base is limited everywhere, so the regions do not show as brighter rectangles.
      const Rgb base_texel{p[0], p[1], p[2]};
      const float scale = l > limit ? limit / l : 1.0f;
      if (!inside(regions.key, u, v) && !inside(regions.fill, u, v)) {
        for (int c = 0; c < 3; ++c) p[c] *= scale;
      }
      const float key = emitter_profile(regions.key, u, v);
      const float fill = emitter_profile(regions.fill, u, v);
      const float key_glow = emitter_glow(regions.key, u, v), fill_glow = emitter_glow(regions.fill, u, v);
      std::uint8_t* out = &sdr[(std::size_t(y) * out_width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        // SDR: the limited base with the glows laid over it.
        const double shown = korvaine::panoramas::sdr_channel(base_texel[c] * scale, key_glow, key_tint[c],
                                                              fill_glow, fill_tint[c]);
        out[c] = std::uint8_t(std::lround(srgb_encode(shown) * 255));
        p[c] += mean * (key * recipe.key_color[c] + fill * recipe.fill_color[c]);
      }
    }
  }
  auto file = korvaine::ultrahdr::encode_ultrahdr_jpeg(sdr, image.pixels, out_width, out_height,
                                                       {.primary_quality = 90, .gain_map_quality = 90});
  if (!file) return fail(std::string(builtin.file_name) + ": " + file.error());
  const fs::path out_path = out_folder / builtin.file_name;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file->data()), std::streamsize(file->size()));
  if (!out.flush()) return fail("could not write " + out_path.string());
  std::printf("%s %zu\n", out_path.filename().string().c_str(), file->size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvaine-panoramas BASE_FOLDER OUT_FOLDER\n");
    return 1;
  }
  std::error_code error;
  fs::create_directories(argv[2], error);
  for (std::uint32_t i = 0; i < recipes.size(); ++i) {
    if (!make_panorama(i, argv[1], argv[2])) return 1;
  }
  return 0;
}
