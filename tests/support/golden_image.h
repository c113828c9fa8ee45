// Comparing a rendered image with a committed reference image. A pixel differs either by
// ImageMagick's `compare -fuzz N% -metric AE` colour distance or, for a tolerance given in
// channel levels, when one of its red, green and blue channels differs by more than that many
// levels; at most a fraction of the pixels may differ. On a failure a strip of three images,
// reference | actual | difference, is written beside the actual image and named in the failure
// text. With KORVAINE_UPDATE_REFERENCES=1 (tests/support/reference_update.h) the actual image
// is copied over the reference and the comparison passes: review the new image before
// committing it. Test code only.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/reference_update.h"

namespace korvaine::test_support {

struct ImageTolerance {
  // compare's -fuzz: a pixel whose colour distance exceeds this percentage differs.
  double fuzz_percent = 2;
  // When positive, instead of the fuzz: a pixel differs when its red, green or blue value
  // differs by more than this many levels of 255.
  int channel_levels = 0;
  // compare's -alpha off: the alpha channels take no part.
  bool ignore_alpha = false;
  // The fraction of the pixels that may differ.
  double max_fraction = 0.005;
};

// Compares the PNG `actual` with the PNG `reference` (of the same size). Empty when they
// match, else the failure text. Writes nothing on success.
std::string compare_images(const std::filesystem::path& reference, const std::filesystem::path& actual,
                           const ImageTolerance& tolerance);

// The strip beside `actual` that a failed comparison writes: "NAME.difference.png".
std::filesystem::path difference_strip_path(const std::filesystem::path& actual);

// compare_images against a committed reference; with KORVAINE_UPDATE_REFERENCES=1 the actual
// image replaces the reference instead.
std::string compare_with_reference(const std::filesystem::path& actual, const std::filesystem::path& reference,
                                   const ImageTolerance& tolerance);

}  // namespace korvaine::test_support
