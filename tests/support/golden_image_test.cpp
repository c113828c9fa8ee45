// The shared golden-image comparison on small images written here: what counts as a differing
// pixel under each kind of tolerance, the share allowed, the strip a failure leaves, and the
// update mode.
#include "tests/support/golden_image.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;

constexpr int side = 10;  // 100 pixels

// A grey image with the first `changed` pixels raised by `delta` in red.
fs::path write_image(const fs::path& path, int changed = 0, int delta = 0, int width = side) {
  std::vector<std::uint8_t> rgba(std::size_t(width) * side * 4, 128);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  for (int p = 0; p < changed; ++p) rgba[std::size_t(p) * 4] = std::uint8_t(128 + delta);
  EXPECT_NE(stbi_write_png(path.c_str(), width, side, 4, rgba.data(), width * 4), 0);
  return path;
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GoldenImage, passes_and_rejects_by_the_share_of_pixels_beyond_the_tolerance) {
  ScopedEnv comparing("KORVAINE_UPDATE_REFERENCES", nullptr);
  TempFolder folder;
  const fs::path reference = write_image(folder.path() / "reference.png");
  struct Case {
    const char* label;
    int changed, delta;
    ImageTolerance tolerance;
    bool passes;
  };
  const Case cases[] = {
      {"identical", 0, 0, {.max_fraction = 0}, true},
      {"within the fuzz", 100, 3, {.fuzz_percent = 2, .max_fraction = 0}, true},
      {"beyond the fuzz, within the share", 2, 100, {.fuzz_percent = 2, .max_fraction = 0.02}, true},
      {"beyond the fuzz and the share", 3, 100, {.fuzz_percent = 2, .max_fraction = 0.02}, false},
      {"at the channel levels", 100, 24, {.channel_levels = 24, .max_fraction = 0}, true},
      {"past the channel levels", 1, 25, {.channel_levels = 24, .max_fraction = 0}, false},
      {"alpha off, beyond the fuzz", 3, 100, {.fuzz_percent = 2, .ignore_alpha = true, .max_fraction = 0.02}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path actual = write_image(folder.path() / "actual.png", c.changed, c.delta);
    const fs::path strip = difference_strip_path(actual);
    fs::remove(strip);
    const std::string failure = compare_with_reference(actual, reference, c.tolerance);
    EXPECT_EQ(failure.empty(), c.passes) << failure;
    EXPECT_EQ(fs::exists(strip), !c.passes);
    if (c.passes) continue;
    EXPECT_NE(failure.find(strip.string()), std::string::npos) << failure;
    // The strip holds the reference, the actual image and the difference side by side.
    int width = 0, height = 0, channels = 0;
    ASSERT_TRUE(stbi_info(strip.c_str(), &width, &height, &channels));
    EXPECT_EQ(width, 3 * side);
    EXPECT_EQ(height, side);
  }
}

TEST(GoldenImage, rejects_a_missing_reference_and_one_of_another_size) {
  ScopedEnv comparing("KORVAINE_UPDATE_REFERENCES", nullptr);
  TempFolder folder;
  const fs::path actual = write_image(folder.path() / "actual.png");
  EXPECT_NE(compare_with_reference(actual, folder.path() / "none.png", {}), "");
  const fs::path wider = write_image(folder.path() / "wider.png", 0, 0, side + 1);
  const std::string failure = compare_with_reference(actual, wider, {.max_fraction = 1});
  EXPECT_NE(failure.find("10x10"), std::string::npos) << failure;
  EXPECT_TRUE(fs::exists(difference_strip_path(actual)));
}

TEST(GoldenImage, rewrites_the_reference_only_when_updating_is_asked_for) {
  TempFolder folder;
  const fs::path reference = write_image(folder.path() / "reference.png");
  const fs::path actual = write_image(folder.path() / "actual.png", 50, 100);
  {
    ScopedEnv other("KORVAINE_UPDATE_REFERENCES", "0");
    EXPECT_NE(compare_with_reference(actual, reference, {}), "");
  }
  ScopedEnv update("KORVAINE_UPDATE_REFERENCES", "1");
  EXPECT_EQ(compare_with_reference(actual, reference, {}), "");
  EXPECT_EQ(bytes_of(reference), bytes_of(actual));
  // A reference in a folder not yet made is written too.
  const fs::path fresh = folder.path() / "new" / "reference.png";
  EXPECT_EQ(compare_with_reference(actual, fresh, {}), "");
  EXPECT_EQ(bytes_of(fresh), bytes_of(actual));
}

}  // namespace
}  // namespace korvaine::test_support
