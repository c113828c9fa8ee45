// --environment over a generated OpenEXR panorama and an Ultra HDR JPEG written by the HDR
// oracle from a generated panorama, compared with the checked-in text environment_expected.txt.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "formats/image_encoders/image_encoders.h"
#include "tests/formats/images/image_fixtures.h"
#include "tests/support/hdr_oracle.h"
#include "tests/support/ultrahdr_fixtures.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {
namespace {

namespace fs = std::filesystem;

TEST(InspectEnvironment, prints_the_prepared_environment_or_the_error) {
  test_images::TempFolder folder;
  // A dim room with a lamp high up and a weaker window lower down.
  std::vector<float> room(64 * 32 * 4, 0.05f);
  // Alpha is every fourth float, so starting at 3 and stepping by 4 makes each pixel opaque and
  // leaves the colour channels at 0.05.
  for (std::size_t i = 3; i < room.size(); i += 4) room[i] = 1;
  // Each tuple is one pixel and its brightness. Pixels are stored row by row with four floats
  // each, so (40, 6) starts at float (6 * 64 + 40) * 4 = 1696, and the inner loop writes 1696 to
  // 1698 without touching the alpha at 1699.
  for (auto [x, y, value] : {std::tuple{40, 6, 900.0f}, std::tuple{12, 14, 300.0f}}) {
    for (int c = 0; c < 3; ++c) room[(std::size_t(y) * 64 + x) * 4 + c] = value;
  }
  auto exr = images::encode_exr_rgba32f(room, 64, 32, images::ExrLayout::zip_scan_lines);
  ASSERT_TRUE(exr) << exr.error();
  test_images::write_bytes(folder.path() / "room.exr", *exr);
  const test_support::HdrScene sky = test_support::sky_with_sun(128, 64, 70, 12, 2);
  auto sky_exr =
      images::encode_exr_rgba32f(sky.hdr_rgba, 128, 64, images::ExrLayout::zip_scan_lines);
  ASSERT_TRUE(sky_exr);
  test_images::write_bytes(folder.path() / "sky-source.exr", *sky_exr);
  // The oracle works on files, so the sky has to be on disk as an EXR before this call, which
  // names that file first and the JPEG to write second.
  auto written =
      test_support::run_hdr_oracle({"write-ultrahdr", (folder.path() / "sky-source.exr").string(),
                                    (folder.path() / "sky.jpg").string()});
  ASSERT_TRUE(written) << written.error();
  test_images::write_bytes(folder.path() / "notes.hdr", std::vector<std::uint8_t>{'x'});

  Options options;
  options.environment = true;
  options.files = {folder.path() / "room.exr", folder.path() / "sky.jpg"};
  std::ostringstream out, err;
  EXPECT_EQ(run(options, out, err), 0) << err.str();
  std::ifstream expected_file(KORVAINE_INSPECT_ENVIRONMENT_EXPECTED);
  std::stringstream expected;
  expected << expected_file.rdbuf();
  // The whole output is compared as text, so the order of the two files above and every printed
  // digit count.
  EXPECT_EQ(out.str(), expected.str());
  EXPECT_EQ(err.str(), "");

  // The same options with a file of one byte: the run must fail, print nothing on standard output
  // and give the full path with the error.
  options.files = {folder.path() / "notes.hdr"};
  std::ostringstream none, failure;
  EXPECT_EQ(run(options, none, failure), 1);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(failure.str(), (folder.path() / "notes.hdr").string() +
                               ": Choose an OpenEXR (.exr) or Ultra HDR JPEG (.jpg/.jpeg) file\n");
  EXPECT_TRUE(parse_arguments({"--environment", "a.exr"})->environment);
}

}  // namespace
}  // namespace korvaine::inspect
