// Hostile input for the USD readers: every truncation and a few corruptions of each fixture,
// deep nesting, oversized and special files, cycles and refused asset paths. Each case ends in
// an error text (or a valid layer), never a crash or a hang; run under the asan preset too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "formats/usd/stage.h"
#include "formats/usd/usda_reader.h"
#include "libs/base/files.h"
#include "tests/formats/usd/layer_invariants.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"
#include "tests/support/temp_folder.h"

namespace korvaine::usd {
namespace {

using test_support::TempFolder;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class UsdaFixtureSweep : public testing::TestWithParam<const char*> {};

TEST_P(UsdaFixtureSweep, every_truncation_and_corruption_reads_or_fails_cleanly) {
  auto valid = base::read_file(std::string(KORVAINE_USD_FIXTURES) + "/" + GetParam());
  ASSERT_TRUE(valid.ok()) << valid.error();
  std::size_t failures = 0;
  test_support::for_each_hostile_variant(*valid, [&](const test_support::HostileVariant& v) {
    const bool read = test_support::expect_refused_or_valid(read_usda(v.bytes), v.label, [&](const auto& layer) {
      EXPECT_EQ(test_support::check_layer(layer), "") << v.label;
    });
    failures += read ? 0 : 1;
  });
  EXPECT_GT(failures, valid->size() / 2);  // most cuts end inside a prim
}

INSTANTIATE_TEST_SUITE_P(Fixtures, UsdaFixtureSweep,
                         testing::Values("values.usda", "list_ops.usda", "variants.usda", "strings.usda"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

struct DeepCase {
  const char* name;
  std::string prefix;  // repeated 100,000 times after the header
  const char* head;    // text before the repetition
};

class UsdaDeepNesting : public testing::TestWithParam<DeepCase> {};

TEST_P(UsdaDeepNesting, stops_at_the_nesting_limit) {
  std::string text = std::string("#usda 1.0\n") + GetParam().head;
  text.reserve(text.size() + GetParam().prefix.size() * 100000);
  for (int i = 0; i < 100000; ++i) text += GetParam().prefix;
  auto layer = read_usda(bytes_of(text));
  ASSERT_FALSE(layer.ok());
  EXPECT_EQ(layer.error(), "USDA nesting exceeds the limit of 512 levels");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UsdaDeepNesting,
    testing::Values(DeepCase{"prims", "def \"P\" {\n", ""},
                    DeepCase{"variants", "variantSet \"v\" = { \"x\" {\n", "def \"P\" {\n"},
                    DeepCase{"metadata_lists", "[", "(\n custom = "},
                    DeepCase{"metadata_tuples", "(", "(\n custom = "},
                    DeepCase{"dictionaries", "dictionary d = {\n", "(\n customLayerData = {\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsdaHostile, brackets_in_a_typed_value_fail_at_the_first_misplaced_one) {
  std::string text = "#usda 1.0\ndef \"A\" {\n int[] a = ";
  text.append(100000, '[');
  auto layer = read_usda(bytes_of(text));
  ASSERT_FALSE(layer.ok());
  EXPECT_EQ(layer.error(), "USDA line 3, column 13: expected an integer");
}

TEST(UsdaHostile, invalid_utf8_in_names_and_assets_is_an_error_with_its_place) {
  auto name = read_usda(bytes_of("#usda 1.0\ndef \"A\" {\n float \xc3\x28 = 1\n}\n"));
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error(), "USDA line 3, column 8: invalid UTF-8 in a name");
  auto asset = read_usda(bytes_of("#usda 1.0\ndef \"A\" {\n asset a = @\xe0\x80\x80@\n}\n"));
  ASSERT_FALSE(asset.ok());
  EXPECT_EQ(asset.error(), "USDA line 3, column 12: invalid UTF-8 in an asset path");
}

std::string sublayer_root(const std::string& asset) {
  return "#usda 1.0\n(\n subLayers = [@" + asset + "@]\n)\ndef \"A\" {}\n";
}

TEST(StageHostile, a_sublayer_cycle_is_refused_with_its_chain) {
  TempFolder folder;
  folder.text_file("b.usda", sublayer_root("./a.usda"));
  const auto a = folder.text_file("a.usda", sublayer_root("b.usda"));
  auto stage = Stage::open(a);
  ASSERT_FALSE(stage.ok());
  EXPECT_EQ(stage.error(), "USD sublayer cycle: a.usda → b.usda → a.usda");

  const auto self = folder.text_file("self.usda", sublayer_root("self.usda"));
  auto self_stage = Stage::open(self);
  ASSERT_FALSE(self_stage.ok());
  EXPECT_EQ(self_stage.error(), "USD sublayer cycle: self.usda → self.usda");
}

TEST(StageHostile, the_same_sublayer_twice_is_no_cycle) {
  TempFolder folder;
  folder.text_file("leaf.usda", "#usda 1.0\ndef \"Leaf\" {}\n");
  folder.text_file("mid.usda", sublayer_root("leaf.usda"));
  const auto root = folder.text_file("root.usda", "#usda 1.0\n(\n subLayers = [@mid.usda@, @leaf.usda@]\n)\n");
  auto stage = Stage::open(root);
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_EQ((*stage)->layers().size(), 4u);
}

TEST(StageHostile, special_files_and_url_assets_are_never_opened) {
  TempFolder folder;
  const auto fifo = folder.path() / "pipe.usda";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string asset;
    std::string error;
  };
  const Case cases[] = {
      {fifo.string(), "USD sublayer " + fifo.string() + " of root.usda: " + base::path_text(fifo) + " is not a regular file"},
      {"/dev/zero", "USD sublayer /dev/zero of root.usda: /dev/zero is not a regular file"},
      {"http://host/a.usda", "USD sublayer http://host/a.usda of root.usda: unsupported USD asset path http://host/a.usda"},
      {"missing.usda", "USD sublayer missing.usda of root.usda: could not open " + base::path_text(folder.path() / "missing.usda") +
                           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto root = folder.text_file("root.usda", sublayer_root(c.asset));
    auto stage = Stage::open(root);
    ASSERT_FALSE(stage.ok()) << c.asset;
    EXPECT_EQ(stage.error(), c.error);
  }
  auto direct = Stage::open("/dev/zero");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "/dev/zero is not a regular file");
}

TEST(StageHostile, a_sparse_file_one_byte_over_the_size_limit_is_refused_before_reading) {
  TempFolder folder;
  const auto big = folder.path() / "big.usda";
  {
    base::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), "#usda 1.0\n", 10), 10);
    ASSERT_EQ(::ftruncate(fd.get(), (1ll << 30) + 1), 0);
  }
  auto stage = Stage::open(big);
  ASSERT_FALSE(stage.ok());
  EXPECT_EQ(stage.error(), "big.usda exceeds the safety limit of 1073741824 bytes");
}

TEST(StageHostile, layer_count_and_total_size_limits_have_their_own_texts) {
  TempFolder folder;
  // A chain of 257 layers, each sublayering the next.
  for (int i = 0; i < 257; ++i) {
    folder.text_file("l" + std::to_string(i) + ".usda",
                     i == 256 ? std::string("#usda 1.0\n") : sublayer_root("l" + std::to_string(i + 1) + ".usda"));
  }
  auto many = Stage::open(folder.path() / "l0.usda");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error(), "USD layer stack exceeds the limit of 256 layers");
  EXPECT_TRUE(Stage::open(folder.path() / "l1.usda").ok());  // exactly 256 layers

  auto total = Stage::open(folder.path() / "l250.usda", {.max_total_bytes = 100});
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error(), "USD layers exceed the limit of 100 bytes in total");
}

TEST(StageHostile, crate_files_packages_and_unknown_content_are_named) {
  TempFolder folder;
  const std::pair<std::string, std::string> cases[] = {
      {std::string("PXR-USDC\x00\x08\x00", 11), "USDC bootstrap is missing or short"},
      {"PK\x03\x04rest", "USDZ archive is too short for a ZIP directory"},
      {"plain text", "USD layer x.usd is neither USDA text, a USDC crate nor a USDZ package"},
      {"", "USD layer x.usd is neither USDA text, a USDC crate nor a USDZ package"},
  };
  for (const auto& [content, error] : cases) {
    const auto path = folder.text_file("x.usd", content);
    auto stage = Stage::open(path);
    ASSERT_FALSE(stage.ok());
    EXPECT_EQ(stage.error(), error);
  }
}

TEST(StageHostile, a_truncated_sublayer_fails_with_the_sublayer_named) {
  TempFolder folder;
  folder.text_file("sub.usda", "#usda 1.0\ndef \"A\" {\n");
  const auto root = folder.text_file("root.usda", sublayer_root("sub.usda"));
  auto stage = Stage::open(root);
  ASSERT_FALSE(stage.ok());
  EXPECT_EQ(stage.error(), "USD sublayer sub.usda of root.usda: USDA line 3, column 1: expected '}' to close prim /A");
}

}  // namespace
}  // namespace korvaine::usd
