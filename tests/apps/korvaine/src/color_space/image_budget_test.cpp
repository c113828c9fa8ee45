/*
 * Tests the limit on decoded image memory in three stages: reading the memory figures, turning
 * them into a budget, and admitting one image against what is already admitted. Budgets and
 * admitted totals are in pixels, while the messages convert them to MiB at 4 bytes per RGBA pixel.
 */
#include "apps/korvaine/src/color_space/image_budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvaine::color_space {
namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

TEST(DecodedImageBudget, follows_the_memory_figures) {
  struct Case {
    std::uint64_t total, available, pixels;
  };
  // At 4 bytes per pixel the budgets are 2 GiB, 6 GiB, nothing, and 1 GiB twice. With a total of 0
  // the result is the same 1 GiB whatever the available figure.
  for (const Case& c :
       {Case{16 * gib, 10 * gib, 536'870'912}, Case{64 * gib, 20 * gib, 1'610'612'736},
        Case{8 * gib, 2 * gib, 0}, Case{0, 8 * gib, 268'435'456}, Case{0, 0, 268'435'456}}) {
    EXPECT_EQ(decoded_image_budget_from_memory(c.total, c.available), c.pixels)
        << c.total << " " << c.available;
  }
}

TEST(DecodedImageBudget, reads_meminfo) {
  SystemMemory memory =
      parse_meminfo("MemTotal:       16384 kB\nMemFree: 1 kB\nMemAvailable:    8192 kB\n");
  EXPECT_EQ(memory.total_bytes, 16384u * 1024);
  EXPECT_EQ(memory.available_bytes, 8192u * 1024);
  // The name has to match as a whole, not as a prefix, and a figure that is not found stays 0.
  EXPECT_EQ(parse_meminfo("MemAvailableX: 5 kB\n").available_bytes, 0u);
  // The real machine's figures vary, so only relations that hold on any of them are tested.
  SystemMemory here = read_system_memory();
  EXPECT_GT(here.total_bytes, 0u);
  EXPECT_LE(here.available_bytes, here.total_bytes);
}

TEST(DecodedImageBudget, admission_texts) {
  struct Case {
    std::uint64_t budget, admitted;
    std::uint32_t width, height;
    std::uint64_t total;  // when admitted
    const char* error;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A total equal to the budget is admitted: 60 + 5 * 8 = 100. In messages the need is rounded up
  // and the budget down: 1,001,000 pixels take 3.82 MiB, shown as 4, against 3.81, shown as 3.
  // That way a refusal never shows two equal sizes.
  const Case cases[] = {
      {1'000'000, 0, 1000, 1000, 1'000'000, nullptr},
      {1'000'000, 0, 1001, 1000, 0,
       "textures require about 4 MiB of decoded RGBA memory, but the current system-memory budget "
       "is 3 MiB"},
      {max, 0, 0, 512, 0, "textures dimensions must be nonzero"},
      {max, max - 10, 4, 4, 0, "textures pixel count overflow"},
      {0, 0, 1, 1, 0,
       "textures require about 1 MiB of decoded RGBA memory, but the current system-memory budget "
       "is 0 MiB"},
      {100, 60, 5, 8, 100, nullptr},
      {max, max / 2, 1, 1, max / 2 + 1, nullptr},
  };
  for (const Case& c : cases) {
    auto result = check_decoded_image_budget(c.budget, c.admitted, c.width, c.height, "textures");
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.total);
    }
  }
  // Near the top of the range the needed size saturates instead of wrapping.
  auto huge = check_decoded_image_budget(max / 2, max / 2, 2, 1, "images");
  // Both byte counts exceed 64 bits and are held at the maximum, 2^64 - 1. Rounded up to MiB this
  // is 2^44, rounded down one less, which gives the two numbers below.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(),
            "images require about 17592186044416 MiB of decoded RGBA memory, but the current "
            "system-memory budget is 17592186044415 MiB");
}

}  // namespace
}  // namespace korvaine::color_space
