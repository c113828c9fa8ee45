// Hostile input for the USD importer: every truncation and a few corruptions of a sample
// package, and a crate whose points pass the vertex limit. Each is an error text or a clean
// load that passes the scene invariants; run under the asan preset.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/korvaine/src/document/usd/usd_animation.h"
#include "apps/korvaine/src/document/usd/usd_import.h"
#include "formats/usd/usda_reader.h"
#include "libs/base/files.h"
#include "tests/formats/usd/crate_writer.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;

// Each damaged variant goes through load_usd_file and then expect_clean, which accepts a refusal
// or a valid scene. sweep produces the variants from a sample package and writes them one after
// another to the same path in a temporary folder. Accepted content that carries an animation also
// has one frame evaluated, because damage in animation data may show up only there, and an error
// from that step must have text.
void expect_clean(const fs::path& path, const std::string& label) {
  ImportedContent content = load_usd_file(path);
  if (!test_support::expect_refused_or_valid(content, label)) return;
  if (content.animation) {
    UsdStageCache cache;
    AnimatedFrame frame = evaluate_usd_animation(*content.animation, cache, 0.5f);
    if (auto* error = std::get_if<AnimationError>(&frame)) {
      EXPECT_FALSE(error->text.empty()) << label;
    }
  }
}

// The ASSERT leaves only this function, so corrupted_packages still runs its second sample when
// the first cannot be read.
void sweep(const char* sample, bool truncations) {
  auto bytes = base::read_file(fs::path(KORVAINE_USD_FIXTURES) / sample);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  test_support::TempFolder folder;
  const fs::path path = folder.path() / "variant.usdz";
  auto visit = [&](const test_support::HostileVariant& v) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before expect_clean opens it. Truncation matters because a shorter variant would otherwise
    // keep the tail of the previous one.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(v.bytes.data()),
               static_cast<std::streamsize>(v.bytes.size()));
    expect_clean(path, v.label);
  };
  if (truncations) test_support::for_each_truncation(*bytes, visit);
  test_support::for_each_corruption(*bytes, visit, 64);
}

TEST(UsdImportHostile, every_truncation_of_a_package) {
  sweep("AnimatedTriangle.usdz", true);
}

TEST(UsdImportHostile, corrupted_packages) {
  sweep("RiggedSimple.usdz", false);
  sweep("InterpolationTest.usdz", false);
}

TEST(UsdImportHostile, crate_points_past_the_vertex_limit) {
  std::string text =
      "#usda 1.0\ndef Mesh \"A\" {\n point3f[] points = [(0,0,0)]\n int[] faceVertexCounts = [3]\n"
      " int[] faceVertexIndices = [0, 1, 2]\n}\n";
  auto layer = usd::read_usda(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(layer.ok());
  for (usd::AttributeSpec& attribute : layer->prims.at(layer->root_prims.at(0)).attributes) {
    if (attribute.name == "points") {
      // A point3f is three 4-byte floats, so 16,000,001 * 12 zero bytes make one point more than
      // the limit allows.
      attribute.default_value = usd::Value::numeric_array(
          *usd::find_value_type("point3f"), std::vector<unsigned char>(16'000'001ull * 12, 0));
    }
  }
  test_support::TempFolder folder;
  ImportedContent content = load_usd_file(
      folder.file("points.usdc", usd::crate_test::write_usdc(*layer, {.compress = true})));
  EXPECT_EQ(content.error, "USD mesh /A: vertex count exceeds the safety limit of 16000000");
}

}  // namespace
}  // namespace korvaine::document
