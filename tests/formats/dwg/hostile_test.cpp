// Hostile inputs: every sample truncated and corrupted (the shared hostile-bytes sweep) and a
// thousand single-bit flips each. Each read must end in an error text or in a document whose
// handles all resolve, never in a crash, a hang or unbounded memory. Run under the asan preset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "formats/dwg/dwg_reader.h"
#include "libs/base/files.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"

namespace korvaine::dwg {
namespace {

const char* const samples[] = {
    "example_r13.dwg", "example_r14.dwg", "example_2004.dwg", "example_2007.dwg", "example_2010.dwg",
    "example_2013.dwg", "example_2018.dwg", "2000/entities-2d.dwg", "2004/HatchG.dwg", "2018/Arc.dwg",
    "2018/circle.dwg", "2018/Ellipse.dwg", "2018/Line.dwg", "2018/Polyline.dwg", "2018/Spline.dwg", "2018/Text.dwg",
};

std::vector<std::uint8_t> sample(const char* name) {
  auto file = base::read_file(std::string(KORVAINE_DWG_FIXTURES) + "/" + name);
  EXPECT_TRUE(file.ok());
  return file.ok() ? *file : std::vector<std::uint8_t>{};
}

// What leaves the reader is valid: every handle a record holds names an object or is 0.
void expect_valid(const DwgDocument& d, const std::string& label) {
  auto resolves = [&](std::uint64_t h) { return h == 0 || d.find_object(h) != nullptr; };
  for (std::size_t i = 1; i < d.objects.size(); ++i) ASSERT_LT(d.objects[i - 1].handle, d.objects[i].handle) << label;
  for (const DwgObject& o : d.objects) {
    ASSERT_TRUE(resolves(o.owner) && resolves(o.extension_dictionary) && resolves(o.entity.layer)) << label;
  }
  for (const DwgBlockRecord& b : d.block_records) {
    for (std::uint64_t h : b.entities) {
      const DwgObject* o = d.find_object(h);
      ASSERT_TRUE(o != nullptr && o->is_entity) << label;
    }
  }
  for (const DwgDictionary& dict : d.dictionaries) {
    for (const DictionaryEntry& e : dict.entries) ASSERT_TRUE(resolves(e.handle)) << label;
  }
}

void read_variant(std::span<const std::uint8_t> bytes, const std::string& label) {
  test_support::expect_refused_or_valid(read_dwg(bytes), label,
                                        [&](const DwgDocument& d) { expect_valid(d, label); });
}

class DwgHostile : public ::testing::TestWithParam<const char*> {};

TEST_P(DwgHostile, Corruptions) {
  const auto valid = sample(GetParam());
  test_support::for_each_corruption(valid, [&](const test_support::HostileVariant& v) {
    read_variant(v.bytes, v.label);
  }, 64);
}

// A whole truncation sweep costs size² bytes: each sample is cut at 200 lengths spread over it
// and at every length of its first kilobyte (file header, encrypted header and maps).
TEST_P(DwgHostile, Truncations) {
  const auto valid = sample(GetParam());
  for (std::size_t i = 0; i < 200; ++i) {
    const std::size_t length = i * valid.size() / 200;
    std::vector<std::uint8_t> cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
    read_variant(cut, "truncated to " + std::to_string(length));
  }
  test_support::for_each_truncation(std::span(valid).first(std::min<std::size_t>(valid.size(), 1024)),
                                    [&](const test_support::HostileVariant& v) { read_variant(v.bytes, v.label); });
}

TEST_P(DwgHostile, AThousandSingleBitFlips) {
  const auto valid = sample(GetParam());
  std::mt19937_64 random(12345);
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 1000; ++i) {
    bytes = valid;
    const std::size_t bit = random() % (bytes.size() * 8);
    bytes[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    read_variant(bytes, "bit " + std::to_string(bit) + " flipped");
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, DwgHostile, ::testing::ValuesIn(samples),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace korvaine::dwg
