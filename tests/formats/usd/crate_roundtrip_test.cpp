// The crate reader against the test writer: every text fixture written as a crate (with and
// without the compressed forms) reads back to the same layer dump; the integer coding against
// hand-computed bytes; and hand-made sections with broken jumps, field sets and counts.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "formats/usd/crate_reader.h"
#include "formats/usd/usda_reader.h"
#include "libs/base/files.h"
#include "tests/formats/usd/crate_writer.h"
#include "tests/formats/usd/layer_invariants.h"
#include "tools/korvaine_usd_dump/usd_dump.h"

namespace korvaine::usd {
namespace {

Layer text_fixture(const std::string& name) {
  auto bytes = base::read_file(std::string(KORVAINE_USD_FIXTURES) + "/" + name);
  EXPECT_TRUE(bytes.ok());
  auto layer = read_usda(*bytes, {.identifier = name});
  EXPECT_TRUE(layer.ok()) << layer.error();
  return layer.ok() ? std::move(layer).value() : Layer{};
}

struct RoundTripCase {
  const char* fixture;
  bool compress;
};

class CrateRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CrateRoundTrip, a_text_fixture_written_as_a_crate_reads_back_the_same) {
  const Layer text = text_fixture(GetParam().fixture);
  const std::vector<std::uint8_t> crate = crate_test::write_usdc(text, {.compress = GetParam().compress});
  auto read = read_usdc(crate, {.identifier = GetParam().fixture});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(test_support::check_layer(*read), "");
  EXPECT_EQ(usd_dump::dump_layer(*read), usd_dump::dump_layer(text));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CrateRoundTrip,
    testing::Values(RoundTripCase{"values.usda", false}, RoundTripCase{"values.usda", true},
                    RoundTripCase{"variants.usda", false}, RoundTripCase{"variants.usda", true},
                    RoundTripCase{"strings.usda", false}, RoundTripCase{"strings.usda", true},
                    RoundTripCase{"stack_root.usda", true}, RoundTripCase{"stack_sub.usda", false}),
    [](const auto& info) {
      std::string name = info.param.fixture;
      return name.substr(0, name.find('.')) + (info.param.compress ? "_compressed" : "_plain");
    });

TEST(CrateRoundTrip, large_arrays_take_the_compressed_forms_and_read_back) {
  std::string text = "#usda 1.0\ndef Mesh \"M\" {\n int[] indices = [";
  for (int i = 0; i < 100; ++i) text += (i ? ", " : "") + std::to_string((i * 7) % 13 - 6);
  text += "]\n float[] integral = [";
  for (int i = 0; i < 40; ++i) text += (i ? ", " : "") + std::to_string(i * 3);
  text += "]\n float[] table = [";
  for (int i = 0; i < 64; ++i) text += (i ? ", " : "") + std::string(i % 2 ? "0.25" : "0.5");
  text += "]\n double[] plain = [";
  for (int i = 0; i < 20; ++i) text += (i ? ", " : "") + std::to_string(i) + ".125";
  text += "]\n}\n";
  auto layer = read_usda(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(layer.ok()) << layer.error();
  const auto compressed = crate_test::write_usdc(*layer, {.compress = true});
  const auto plain = crate_test::write_usdc(*layer, {.compress = false});
  EXPECT_LT(compressed.size(), plain.size());
  for (const auto* bytes : {&compressed, &plain}) {
    auto read = read_usdc(*bytes);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(usd_dump::dump_layer(*read), usd_dump::dump_layer(*layer));
  }
}

// A crate lists each prim's children in its own field; that order wins over the order of the
// specs, also for a prim with many thousands of children.
TEST(CrateRoundTrip, children_follow_the_parents_list_not_the_spec_order) {
  constexpr int kChildren = 20000;
  std::string text = "#usda 1.0\ndef Xform \"P\" {\n";
  for (int i = 0; i < kChildren; ++i) text += " def Xform \"C" + std::to_string(i) + "\" {}\n";
  text += "}\n";
  auto layer = read_usda(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(layer.ok()) << layer.error();
  PrimSpec& parent = layer->prims[layer->root_prims.at(0)];
  ASSERT_EQ(parent.children.size(), static_cast<std::size_t>(kChildren));
  std::reverse(parent.children.begin(), parent.children.end());
  auto read = read_usdc(crate_test::write_usdc(*layer));
  ASSERT_TRUE(read.ok()) << read.error();
  const PrimSpec& back = read->prims[read->root_prims.at(0)];
  ASSERT_EQ(back.children.size(), static_cast<std::size_t>(kChildren));
  EXPECT_EQ(read->prims[back.children.front()].name, "C" + std::to_string(kChildren - 1));
  EXPECT_EQ(read->prims[back.children[1]].name, "C" + std::to_string(kChildren - 2));
  EXPECT_EQ(read->prims[back.children.back()].name, "C0");
}

struct CodingCase {
  const char* name;
  std::vector<std::int64_t> values;
  std::vector<std::uint8_t> coded;  // a valid coding, computed by hand
  bool wide;                        // 64-bit integers
  bool writer_agrees;               // the test writer picks the same coding
};

class IntegerCoding : public testing::TestWithParam<CodingCase> {};

TEST_P(IntegerCoding, decodes_hand_computed_bytes) {
  const CodingCase& c = GetParam();
  if (c.wide) {
    auto decoded = decode_usd_integers64(c.coded, c.values.size());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, c.values);
    if (c.writer_agrees) {
      EXPECT_EQ(crate_test::encode_integers64(c.values), c.coded);
    }
    return;
  }
  auto decoded = decode_usd_integers32(c.coded, c.values.size());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(std::vector<std::int64_t>(decoded->begin(), decoded->end()), c.values);
  if (c.writer_agrees) {
    const std::vector<std::int32_t> narrow(c.values.begin(), c.values.end());
    EXPECT_EQ(crate_test::encode_integers32(narrow), c.coded);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerCoding,
    testing::Values(
        // deltas 5, 0, 0, 0: common 0, the first small (int8)
        CodingCase{"small_first", {5, 5, 5, 5}, {0, 0, 0, 0, 0x01, 0x05}, false, true},
        // deltas all 1: the common value, two code bytes of zeros
        CodingCase{"all_common", {1, 2, 3, 4, 5}, {1, 0, 0, 0, 0, 0}, false, true},
        // deltas 0, 1000 (int16), -71000 (int32): codes 0, 2, 3
        CodingCase{"medium_and_full", {0, 1000, -70000}, {0, 0, 0, 0, 0x38, 0xe8, 0x03, 0xa8, 0xea, 0xfe, 0xff}, false, false},
        // 64-bit: deltas 1, -2 as int16
        CodingCase{"wide_small", {1, -1}, {0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0x00, 0xfe, 0xff}, true, false},
        // 64-bit: a delta of 2^40 at full width
        CodingCase{"wide_full", {1ll << 40}, {0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 1, 0, 0}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntegerCoding, data_that_ends_early_is_an_error) {
  EXPECT_EQ(decode_usd_integers32(std::vector<std::uint8_t>{0, 0, 0}, 1).error(),
            "USDC integers: integer codes end early for 1 integers");
  EXPECT_EQ(decode_usd_integers32(std::vector<std::uint8_t>{0, 0, 0, 0, 0x03, 1}, 1).error(),
            "USDC integers: integer data ends early at integer 0 of 1");
}

// ----- hand-made sections -----

std::vector<std::uint8_t> lz4_framed(const std::vector<std::uint8_t>& data) {
  std::vector<char> packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), packed.data(),
                                     static_cast<int>(data.size()), static_cast<int>(packed.size()));
  std::vector<std::uint8_t> out{0};
  out.insert(out.end(), packed.begin(), packed.begin() + n);
  return out;
}

void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 8);
}

void append_ints(std::vector<std::uint8_t>& out, const std::vector<std::int32_t>& values) {
  const auto packed = lz4_framed(crate_test::encode_integers32(values));
  append_u64(out, packed.size());
  out.insert(out.end(), packed.begin(), packed.end());
}

// Appends `section` to the file and points the table of contents' entry `name` at it.
void replace_section(std::vector<std::uint8_t>& bytes, const char* name, const std::vector<std::uint8_t>& section) {
  std::uint64_t toc, count;
  std::memcpy(&toc, bytes.data() + 16, 8);
  std::memcpy(&count, bytes.data() + toc, 8);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = toc + 8 + i * 32;
    if (std::strncmp(reinterpret_cast<const char*>(&bytes[at]), name, 16) != 0) continue;
    const std::uint64_t start = bytes.size(), size = section.size();
    std::memcpy(bytes.data() + at + 16, &start, 8);
    std::memcpy(bytes.data() + at + 24, &size, 8);
  }
  bytes.insert(bytes.end(), section.begin(), section.end());
}

std::vector<std::uint8_t> one_prim_crate() {
  const std::string text = "#usda 1.0\ndef \"A\" {\n int[] values = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]\n}\n";
  auto layer = read_usda(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(layer.ok());
  return crate_test::write_usdc(*layer, {.compress = true});
}

// A PATHS section for "/", "/A" and "/A.values" with the given jumps.
std::vector<std::uint8_t> paths_section(const std::vector<std::int32_t>& jumps, const std::vector<std::int32_t>& indexes) {
  std::vector<std::uint8_t> section;
  append_u64(section, 3);
  append_u64(section, indexes.size());
  append_ints(section, indexes);
  // Token 1 is "A": the writer adds the root's child list before any field name.
  std::vector<std::int32_t> elements{0, 1, 1};
  append_ints(section, elements);
  append_ints(section, jumps);
  return section;
}

TEST(CrateHostile, hand_made_sections_fail_with_their_place) {
  const std::vector<std::uint8_t> valid = one_prim_crate();
  ASSERT_TRUE(read_usdc(valid).ok()) << read_usdc(valid).error();
  struct Case {
    const char* name;
    const char* section;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  std::vector<std::uint8_t> specs;
  append_u64(specs, 1);
  append_ints(specs, {0});
  append_ints(specs, {1000000000});
  append_ints(specs, {7});
  const Case cases[] = {
      {"jump_out_of_range", "PATHS", paths_section({5, -2, -2}, {0, 1, 2}), "USDC PATHS: jump to entry 5 is past the 3 entries"},
      {"jump_that_loops", "PATHS", paths_section({-1, 1, -2}, {0, 1, 2}), "USDC PATHS: entry 2 is reached twice"},
      {"field_set_1e9", "SPECS", specs, "USDC SPECS: spec 0 names field set 1000000000 past the "},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = valid;
    replace_section(bytes, c.section, c.bytes);
    auto read = read_usdc(bytes);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.name << ": " << read.error();
  }
}

TEST(CrateHostile, an_integer_coded_array_whose_count_overruns_is_an_error) {
  std::vector<std::uint8_t> bytes = one_prim_crate();
  // The writer puts the root's child list at 88 (12 bytes), then the array: its count first.
  std::uint64_t count;
  std::memcpy(&count, bytes.data() + 100, 8);
  ASSERT_EQ(count, 20u);
  const std::uint64_t huge = 1ull << 40;
  std::memcpy(bytes.data() + 100, &huge, 8);
  auto read = read_usdc(bytes);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "USDC array of 1099511627776 elements exceeds the limit of 1073741824 bytes");
  const std::uint64_t more = 4000;
  std::memcpy(bytes.data() + 100, &more, 8);
  auto overrun = read_usdc(bytes);
  ASSERT_FALSE(overrun.ok());
  EXPECT_TRUE(overrun.error().starts_with("USDC array value: integer")) << overrun.error();
}

class CrateWriterSweep : public testing::TestWithParam<const char*> {};

TEST_P(CrateWriterSweep, every_truncation_of_a_generated_crate_fails_cleanly) {
  const std::vector<std::uint8_t> valid = crate_test::write_usdc(text_fixture(GetParam()), {.compress = true});
  for (std::size_t length = 0; length < valid.size(); length += 3) {
    std::vector<std::uint8_t> cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
    auto read = read_usdc(cut);
    if (read.ok()) {
      EXPECT_EQ(test_support::check_layer(*read), "") << length;
    } else {
      EXPECT_FALSE(read.error().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CrateWriterSweep, testing::Values("values.usda", "variants.usda"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace korvaine::usd
