// The built-in panoramas as compiled into the program: their size, where their two strongest
// lights are, and that the generator remakes them byte for byte.
#include "apps/korvaine/src/gpu_3d_renderer/environment/builtin_panoramas.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "apps/korvaine/src/environment/hdr_import.h"
#include "tests/support/hdr_oracle.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_panoramas/emitters.h"

namespace korvaine::gpu_3d_renderer {
namespace {

namespace fs = std::filesystem;
constexpr double pi = 3.14159265358979323846;

bool contains(const environment::EnvironmentRegion& r, const std::array<float, 3>& d) {
  double u = -std::atan2(double(d[1]), double(d[0])) / (2 * pi) + 1;
  u -= std::floor(u);
  const double v = std::acos(std::clamp(double(d[2]), -1.0, 1.0)) / pi;
  return u > r.min_u && v > r.min_v && u < r.max_u && v < r.max_v;
}

TEST(BuiltinPanoramas, each_decodes_at_4096_by_2048_with_its_lights_in_their_regions) {
  for (std::uint32_t i = 0; i < builtin_panoramas.size(); ++i) {
    const BuiltinPanorama& p = builtin_panoramas[i];
    SCOPED_TRACE(std::string(p.name));
    EXPECT_EQ(builtin_panorama_index(p.scene), i);
    auto decoded = environment::decode_ultra_hdr_environment(builtin_panorama_bytes(i));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 4096u);
    EXPECT_EQ(decoded->height, 2048u);
    const auto estimate = environment::estimate_environment_lights(std::move(*decoded)).light_estimate;
    ASSERT_TRUE(estimate.key.present);
    EXPECT_TRUE(contains(p.regions.key, estimate.key.direction));
    const bool has_fill = p.regions.fill.max_u > p.regions.fill.min_u;
    if (has_fill) {
      ASSERT_TRUE(estimate.fill.present);
      EXPECT_TRUE(contains(p.regions.fill, estimate.fill.direction));
    } else {
      EXPECT_FALSE(estimate.fill.present);
    }
  }
  EXPECT_FALSE(builtin_panorama_index(LightingScene3d::studio_softbox));
  EXPECT_TRUE(builtin_panorama_bytes(5).empty());
}

// Across an emitter painted over a mid-grey base with the strength the recipes use: the HDR
// value stays far above white, while the SDR primary falls off from the centre, shows no
// plateau of white, is back to the base before the region's edge and never exceeds the HDR.
TEST(BuiltinPanoramas, the_sdr_primary_shows_an_emitter_as_a_glow_under_its_hdr_values) {
  const environment::EnvironmentRegion region{0.4f, 0.3f, 0.6f, 0.5f};
  const float base = 0.3f, strength = 12.0f;  // 40 times a mean luminance of 0.3
  const float v = 0.4f;                         // through the centre
  double previous = 2;
  for (int i = 0; i <= 60; ++i) {
    const float u = 0.5f + 0.11f * float(i) / 60;  // from the centre to past the region's edge
    SCOPED_TRACE(u);
    const float hdr = base + strength * panoramas::emitter_profile(region, u, v);
    const double sdr = panoramas::sdr_channel(base, panoramas::emitter_glow(region, u, v), 1.0f, 0, 0);
    EXPECT_LE(sdr, previous);
    EXPECT_LE(sdr, hdr);
    // Near white only at the centre, within a tenth of the emitter's half width.
    if (u > 0.509f) {
      EXPECT_LT(sdr, 0.98);
    }
    if (u >= 0.59f) {
      EXPECT_EQ(sdr, base);
    }
    previous = sdr;
  }
  EXPECT_GT(base + strength * panoramas::emitter_profile(region, 0.56f, v), 4.0f);
  EXPECT_LT(panoramas::sdr_channel(base, panoramas::emitter_glow(region, 0.56f, v), 1.0f, 0, 0), 0.6);
  // No fill: a region without area paints nothing.
  EXPECT_EQ(panoramas::emitter_glow({0, 0, 0, 0}, 0.5f, 0.5f), 0.0f);
  EXPECT_EQ(panoramas::emitter_profile({0, 0, 0, 0}, 0.5f, 0.5f), 0.0f);
}

std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BuiltinPanoramas, the_generator_remakes_the_files_byte_for_byte) {
  const test_support::TempFolder folder;
  const fs::path bases = folder.path() / "bases", made = folder.path() / "made";
  auto extracted = test_support::run_hdr_oracle({"extract-panoramas", bases.string()});
  ASSERT_TRUE(extracted) << extracted.error();
  const std::string command = std::string(KORVAINE_PANORAMAS_TOOL) + " " + bases.string() + " " +
                              made.string() + " > /dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  for (std::uint32_t i = 0; i < builtin_panoramas.size(); ++i) {
    const std::string name(builtin_panoramas[i].file_name);
    SCOPED_TRACE(name);
    const auto remade = file_bytes(made / name);
    const auto embedded = builtin_panorama_bytes(i);
    ASSERT_EQ(remade.size(), embedded.size());
    EXPECT_TRUE(std::equal(remade.begin(), remade.end(), embedded.begin(),
                           [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
  }
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
