// USDZ packages: the first entry is the root layer, names resolve inside the package, and
// entries that leave it, nest packages or pass the limits are refused.
#include <gtest/gtest.h>

#include "formats/usd/stage.h"
#include "tests/formats/usd/layer_invariants.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zip_writer.h"

namespace korvaine::usd {
namespace {

using test_support::TempFolder;
using test_support::ZipTestEntry;

std::string root_with_sublayer(const std::string& asset) {
  return "#usda 1.0\n(\n subLayers = [@" + asset + "@]\n)\ndef Xform \"Root\" {}\n";
}

base::Result<std::shared_ptr<Stage>> open_package(const TempFolder& folder, const std::vector<ZipTestEntry>& entries,
                                                  const StageOptions& options = {}) {
  const auto path = folder.path() / "package.usdz";
  EXPECT_TRUE(test_support::write_zip(path, entries));
  return Stage::open(path, options);
}

TEST(UsdzPackage, the_first_entry_is_the_root_and_sublayers_resolve_inside) {
  TempFolder folder;
  auto stage = open_package(folder, {{"scene.usda", root_with_sublayer("./layers/./sub.usda"), false},
                                     {"layers/sub.usda", root_with_sublayer("deeper.usda") , true},
                                     {"layers/deeper.usda", "#usda 1.0\ndef Mesh \"Deep\" {}\n", false}});
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_EQ(test_support::check_stage(**stage), "");
  ASSERT_EQ((*stage)->layers().size(), 3u);
  EXPECT_EQ((*stage)->layers()[1].location.entry, "layers/sub.usda");
  EXPECT_EQ((*stage)->layers()[2].location.entry, "layers/deeper.usda");
  EXPECT_TRUE((*stage)->root_layer().identifier.ends_with("package.usdz[scene.usda]"));
  EXPECT_TRUE((*stage)->prim_at(*Path::parse("/Deep")).has_value());
}

TEST(UsdzPackage, a_package_sublayered_from_a_file_stands_for_its_root_entry) {
  TempFolder folder;
  ASSERT_TRUE(test_support::write_zip(folder.path() / "asset.usdz", {{"a.usda", "#usda 1.0\ndef \"FromPackage\" {}\n", false}}));
  const auto root = folder.text_file("root.usda", root_with_sublayer("asset.usdz"));
  auto stage = Stage::open(root);
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_TRUE((*stage)->prim_at(*Path::parse("/FromPackage")).has_value());
}

struct RefusedCase {
  const char* name;
  std::vector<ZipTestEntry> entries;
  const char* error;
};

class UsdzRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(UsdzRefused, names_what_is_wrong) {
  TempFolder folder;
  StageOptions options;
  options.max_package_entry_bytes = 100;
  auto stage = open_package(folder, GetParam().entries, options);
  ASSERT_FALSE(stage.ok());
  EXPECT_EQ(stage.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsdzRefused,
    testing::Values(
        RefusedCase{"parent_folder", {{"a.usda", root_with_sublayer("../outside.usda"), false}},
                    "USD sublayer ../outside.usda of a.usda: USDZ asset path ../outside.usda leaves the package"},
        RefusedCase{"absolute", {{"a.usda", root_with_sublayer("/etc/x.usda"), false}},
                    "USD sublayer /etc/x.usda of a.usda: USDZ asset path /etc/x.usda leaves the package"},
        RefusedCase{"drive", {{"a.usda", root_with_sublayer("C:/x.usda"), false}},
                    "USD sublayer C:/x.usda of a.usda: USDZ asset path C:/x.usda leaves the package"},
        RefusedCase{"missing_entry", {{"a.usda", root_with_sublayer("b.usda"), false}},
                    "USD sublayer b.usda of a.usda: USDZ package package.usdz has no entry b.usda"},
        RefusedCase{"over_the_cap",
                    {{"a.usda", root_with_sublayer("big.usda"), false},
                     {"big.usda", "#usda 1.0\n" + std::string(200, ' '), true}},
                    "USD sublayer big.usda of a.usda: USDZ entry big.usda exceeds the limit of 100 bytes"},
        RefusedCase{"root_entry_with_parent_folder", {{"../a.usda", "#usda 1.0\n", false}},
                    "USDZ entry name ../a.usda leaves the package"},
        RefusedCase{"absolute_root_entry", {{"/a.usda", "#usda 1.0\n", false}},
                    "USDZ entry name /a.usda leaves the package"},
        RefusedCase{"nested_package", {{"inner.usdz", "PK\x03\x04 not really", false}},
                    "USDZ package inner.usdz inside a package is not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvaine::usd
