// The embedded application icon decodes to the window's 256 x 256 RGBA pixels; bytes that are
// not a PNG of that size are refused with the icon's error text.
#include "apps/korvaine/src/app/icon/application_icon.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <string>
#include <vector>

namespace korvaine::app {
namespace {

// Makes PNG bytes in memory and hands them, like the embedded icon, to decode_icon. The helper
// encodes a uniform grey, half transparent RGBA image of the size asked for, so a size mismatch
// can be tested with a PNG that is otherwise valid. One test samples the alpha of decoded pixels;
// the other runs a table of bad inputs and compares the error text.
std::vector<std::uint8_t> png_of(int width, int height) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4, 128);
  std::vector<std::uint8_t> file;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        // The encoder may deliver its output in pieces, so each call appends to the vector passed
        // as context instead of replacing it.
        auto* out = static_cast<std::vector<std::uint8_t>*>(context);
        out->insert(out->end(), static_cast<std::uint8_t*>(data),
                    static_cast<std::uint8_t*>(data) + size);
      },
      &file, width, height, 4, pixels.data(), width * 4);
  return file;
}

TEST(ApplicationIcon, embedded_icon_decodes_to_rgba_with_transparent_corners) {
  auto icon = decode_icon(application_icon_png(), application_icon_size_px);
  ASSERT_TRUE(icon) << icon.error();
  ASSERT_EQ(icon->size(), std::size_t(256) * 256 * 4);
  // Rows lie one after another at 4 bytes per pixel with alpha last: (128, 128) reads byte (128 *
  // 256 + 128) * 4 + 3 = 131587.
  auto alpha = [&](int x, int y) { return (*icon)[(std::size_t(y) * 256 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 128), 255);
}

TEST(ApplicationIcon, refuses_bytes_that_are_not_a_png_of_the_icon_size) {
  const std::vector<std::uint8_t> embedded(application_icon_png().begin(),
                                           application_icon_png().end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* detail;  // expected after the prefix; empty: any cause
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"cut", std::vector<std::uint8_t>(embedded.begin(), embedded.begin() + embedded.size() / 2),
       ""},
      {"smaller", png_of(16, 16), "it is 16 x 16 pixels, not 256 x 256"},
      {"larger", png_of(300, 256), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto icon = decode_icon(c.bytes, application_icon_size_px);
    ASSERT_FALSE(icon);
    const std::string prefix = "could not decode the window icon: ";
    // Searching backwards from position 0 can match at the very start alone, so this is a
    // starts-with check.
    EXPECT_EQ(icon.error().rfind(prefix, 0), 0u) << icon.error();
    if (*c.detail) {
      EXPECT_EQ(icon.error(), prefix + c.detail);
    }
  }
}

}  // namespace
}  // namespace korvaine::app
