// The built-in panoramas as compiled into the program: their size, where their two strongest
// lights are, and that the generator remakes them byte for byte.
#include "apps/korvaine/src/gpu_3d_renderer/environment/builtin_panoramas.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "apps/korvaine/src/environment/hdr_import.h"
#include "tests/support/hdr_oracle.h"
#include "tests/support/temp_folder.h"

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
  EXPECT_FALSE(builtin_panorama_index(app::LightingScene3d::studio_softbox));
  EXPECT_TRUE(builtin_panorama_bytes(5).empty());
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
