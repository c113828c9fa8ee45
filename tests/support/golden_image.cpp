/*
 * Decides whether a rendered PNG matches its reference and, when too many pixels differ, leaves a
 * picture of the mismatch beside the render. Both images are decoded to four-channel buffers and
 * their sizes compared before any pixels are counted. The count comes from a loop in memory or
 * from ImageMagick's compare run through the shell, and either way it is judged as a fraction of
 * the whole image. In update mode none of this runs, and the render simply becomes the reference.
 */
#include "tests/support/golden_image.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace korvaine::test_support {

namespace fs = std::filesystem;

namespace {

// A default value, zero by zero with no pixels, stands for an image that could not be read.
struct Rgba {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // rows top first, four bytes a pixel
};

Rgba read_rgba(const fs::path& png) {
  Rgba image;
  int channels = 0;
  // The final 4 makes stb expand grey or RGB files to RGBA, so the rest of the code can count on
  // four bytes a pixel.
  std::unique_ptr<stbi_uc, void (*)(void*)> data(stbi_load(png.c_str(), &image.width, &image.height, &channels, 4),
                                                 stbi_image_free);
  if (!data) return {};
  image.pixels.assign(data.get(), data.get() + std::size_t(image.width) * image.height * 4);
  return image;
}

bool write_rgba(const Rgba& image, const fs::path& png) {
  return stbi_write_png(png.c_str(), image.width, image.height, 4, image.pixels.data(), image.width * 4) != 0;
}

// The images side by side on opaque black, top-aligned.
Rgba side_by_side(const std::vector<Rgba>& images) {
  Rgba strip;
  for (const Rgba& image : images) {
    strip.width += image.width;
    strip.height = std::max(strip.height, image.height);
  }
  strip.pixels.assign(std::size_t(strip.width) * strip.height * 4, 0);
  // Only the alpha bytes are set, at 3, 7, 11 and so on, which makes the area under a shorter
  // image opaque black.
  for (std::size_t i = 3; i < strip.pixels.size(); i += 4) strip.pixels[i] = 255;
  int left = 0;
  for (const Rgba& image : images) {
    for (int y = 0; y < image.height; ++y) {
      // Rows are copied whole. In a strip 8 wide, row 1 of an image placed at left 4 starts at
      // byte (1 * 8 + 4) * 4 = 48.
      std::copy_n(&image.pixels[std::size_t(y) * image.width * 4], std::size_t(image.width) * 4,
                  &strip.pixels[(std::size_t(y) * strip.width + left) * 4]);
    }
    left += image.width;
  }
  return strip;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// ImageMagick's count of pixels differing beyond the fuzz, or -1 when compare gave none; its
// difference image goes to `difference`.
double count_beyond_fuzz(const fs::path& reference, const fs::path& actual, const ImageTolerance& tolerance,
                         const fs::path& difference) {
  fs::path metric = difference;
  // compare prints its metric to stderr, which the command redirects into this temporary file.
  metric.replace_extension(".metric.txt");
  std::ostringstream command;
  command << "compare -fuzz " << tolerance.fuzz_percent << "% -metric AE " << quoted(reference) << ' '
          << quoted(actual) << (tolerance.ignore_alpha ? " -alpha off " : " ") << quoted(difference) << " 2> "
          << quoted(metric);
  [[maybe_unused]] const int status = std::system(command.str().c_str());  // 1 when the images differ
  double differing = -1;
  std::ifstream(metric) >> differing;
  fs::remove(metric);
  return differing;
}

// The count of pixels with a red, green or blue value more than the tolerance's levels apart;
// the differing pixels are red in `difference`.
double count_beyond_levels(const Rgba& reference, const Rgba& actual, const ImageTolerance& tolerance,
                           Rgba& difference) {
  // Both images must have the same size, since one index runs through both; compare_images checks
  // this first. Alpha is not compared here, whatever ignore_alpha says.
  difference = {actual.width, actual.height, std::vector<std::uint8_t>(actual.pixels.size(), 0)};
  double differing = 0;
  for (std::size_t i = 0; i < actual.pixels.size(); i += 4) {
    bool differs = false;
    for (int c = 0; c < 3; ++c) {
      // The limit itself still passes: with 2 levels, 100 against 102 is equal and 100 against 103
      // differs.
      differs = differs || std::abs(int(actual.pixels[i + c]) - int(reference.pixels[i + c])) > tolerance.channel_levels;
    }
    differing += differs ? 1 : 0;
    difference.pixels[i] = differs ? 255 : 0;
    difference.pixels[i + 3] = 255;
  }
  return differing;
}

std::string size_text(const Rgba& image) { return std::to_string(image.width) + "x" + std::to_string(image.height); }

}  // namespace

fs::path difference_strip_path(const fs::path& actual) {
  fs::path strip = actual;
  strip.replace_extension(".difference.png");
  return strip;
}

std::string compare_images(const fs::path& reference, const fs::path& actual, const ImageTolerance& tolerance) {
  if (!fs::exists(reference)) return "no reference image " + reference.string();
  const Rgba expected = read_rgba(reference);
  const Rgba got = read_rgba(actual);
  if (got.pixels.empty()) return "cannot read the image " + actual.string();
  const fs::path strip = difference_strip_path(actual);
  // Differing sizes fail whatever the tolerance. A reference that exists but cannot be decoded
  // also ends here, reported as 0x0.
  if (expected.width != got.width || expected.height != got.height) {
    write_rgba(side_by_side({expected, got}), strip);
    return "the image is " + size_text(got) + ", the reference " + size_text(expected) + "; see " + strip.string();
  }
  Rgba difference;
  double differing = 0;
  if (tolerance.channel_levels > 0) {
    differing = count_beyond_levels(expected, got, tolerance, difference);
  } else {
    // For view.png this is view.difference.compare.png, a name apart from the strip's; it is
    // removed once read, so a match leaves no file behind.
    const fs::path written = strip.parent_path() / (strip.stem().string() + ".compare.png");
    differing = count_beyond_fuzz(reference, actual, tolerance, written);
    difference = read_rgba(written);
    fs::remove(written);
    if (differing < 0) return "compare gave no metric for " + actual.string();
  }
  const double fraction = differing / (double(got.width) * double(got.height));
  // Reaching the fraction exactly still passes: at 800 by 600 and 0.005, 2400 differing pixels
  // match and 2401 fail.
  if (fraction <= tolerance.max_fraction) return {};
  write_rgba(side_by_side({expected, got, difference}), strip);
  std::ostringstream text;
  text << differing << " pixels differ (" << fraction << " > " << tolerance.max_fraction << "); see " << strip.string()
       << " (reference | actual | difference)";
  return text.str();
}

// The actual image comes first here but second in compare_images; both are paths, so the compiler
// will not notice a swap.
std::string compare_with_reference(const fs::path& actual, const fs::path& reference,
                                   const ImageTolerance& tolerance) {
  if (updating_references()) {
    fs::create_directories(reference.parent_path());
    fs::copy_file(actual, reference, fs::copy_options::overwrite_existing);
    return {};
  }
  return compare_images(reference, actual, tolerance);
}

}  // namespace korvaine::test_support
