// Malformed FBX records, arrays and nesting: each is refused with a clear text, never a crash,
// a hang or an allocation the file does not pay for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/fbx/fbx_reader.h"
#include "tests/formats/fbx/fbx_test_writer.h"

namespace korvaine::fbx {
namespace {

using namespace test_support::fbx_writer;

base::Result<FbxScene> read(const std::vector<std::uint8_t>& bytes, const FbxReadOptions& options = {}) {
  return read_fbx({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, options);
}
base::Result<FbxScene> read(const std::string& text) {
  return read_fbx({reinterpret_cast<const std::byte*>(text.data()), text.size()}, {});
}

// A file whose only object is a geometry with one array, compressed.
std::vector<std::uint8_t> one_array_file(std::uint32_t version = 7400) {
  SceneWriter w;
  w.version = version;
  std::int64_t model = w.add_model("M", 0);
  MeshData mesh;
  mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.polygon = {0, 1, ~2};
  w.add_mesh(model, mesh);
  return w.binary(true);
}

// The offset of the first array property with type `code` whose header follows `name`.
std::size_t array_header(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  auto it = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  return static_cast<std::size_t>(it - bytes.begin()) + name.size();
}

void set_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

struct ArrayCase {
  std::string name;
  std::uint32_t count;  // the declared element count written over the real one
  std::string expected;
};

class FbxBadArrays : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(FbxBadArrays, are_refused) {
  std::vector<std::uint8_t> bytes = one_array_file();
  std::size_t at = array_header(bytes, "Vertices");  // then 'd', count, encoding, length
  ASSERT_EQ(bytes[at], 'd');
  set_u32(bytes, at + 1, GetParam().count);
  auto scene = read(bytes);
  ASSERT_FALSE(scene.ok());
  EXPECT_NE(scene.error().find(GetParam().expected), std::string::npos) << scene.error();
  EXPECT_NE(scene.error().find("(at byte "), std::string::npos) << scene.error();
}

INSTANTIATE_TEST_SUITE_P(
    All, FbxBadArrays,
    ::testing::Values(ArrayCase{"inflates_to_more", 8, "array inflates to a different size than declared"},
                      ArrayCase{"inflates_to_less", 10, "array inflates to a different size than declared"},
                      ArrayCase{"count_two_to_the_31", 0x80000000u, "array of 2147483648 elements exceeds the limit"},
                      ArrayCase{"count_beyond_what_deflate_gives", 4000000, "compressed array is too small"}),
    [](const auto& info) { return info.param.name; });

TEST(FbxHostile, refuses_arrays_declaring_more_than_the_budget_before_inflating) {
  // Two arrays of 300,000,000 doubles each (2.4 GB apiece) in a few bytes of compressed data:
  // the declared total is charged against the 4 GiB budget first.
  std::vector<std::uint8_t> bytes = one_array_file();
  FbxReadOptions options;
  options.max_allocation_bytes = 1024;
  auto small = read(bytes, options);
  ASSERT_FALSE(small.ok());
  EXPECT_NE(small.error().find("memory use exceeds the limit of 0 MiB"), std::string::npos) << small.error();

  // Hand-made records: each array claims 300,000,000 doubles and carries enough (never
  // inflated) bytes to pass the deflate-ratio check.
  const std::uint32_t count = 300'000'000, packed = 2'400'000;
  std::vector<std::uint8_t> big(27, 0);
  std::memcpy(big.data(), "Kaydara FBX Binary  \0\x1a\0", 23);
  std::uint32_t version = 7400;
  std::memcpy(big.data() + 23, &version, 4);
  auto put32 = [&](std::uint32_t v) { big.insert(big.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 4); };
  for (int k = 0; k < 2; ++k) {
    const std::uint32_t values = 1 + 12 + packed;
    put32(static_cast<std::uint32_t>(big.size() + 13 + 8 + values));
    put32(1);
    put32(values);
    big.push_back(8);
    big.insert(big.end(), {'V', 'e', 'r', 't', 'i', 'c', 'e', 's'});
    big.push_back('d');
    put32(count);
    put32(1);
    put32(packed);
    big.resize(big.size() + packed, 0x55);
  }
  big.resize(big.size() + 13, 0);
  auto refused = read(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "memory use exceeds the limit of 4096 MiB (at byte " +
                                 std::to_string(27 + 2 * (13 + 8) + 13 + packed) + ")");
}

TEST(FbxHostile, refuses_record_offsets_pointing_backwards_or_past_the_end) {
  std::vector<std::uint8_t> bytes = one_array_file();
  std::vector<std::uint8_t> backwards = bytes;
  set_u32(backwards, 27, 10);
  auto a = read(backwards);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "record offset points backwards (at byte 27)");
  std::vector<std::uint8_t> past = bytes;
  set_u32(past, 27, static_cast<std::uint32_t>(bytes.size() + 100));
  auto b = read(past);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "record offset points past the end (at byte 27)");
  // The same with 64-bit offsets.
  std::vector<std::uint8_t> wide = one_array_file(7500);
  std::uint64_t huge = ~std::uint64_t{0};
  std::memcpy(wide.data() + 27, &huge, 8);
  auto c = read(wide);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "record offset points past the end (at byte 27)");
}

TEST(FbxHostile, refuses_nesting_100000_deep_in_both_encodings) {
  std::string text = "; FBX 7.4.0 project file\n";
  for (int k = 0; k < 100000; ++k) text += "A: {\n";
  auto ascii = read(text);
  ASSERT_FALSE(ascii.ok());
  EXPECT_EQ(ascii.error(), "nesting exceeds the limit of 64 levels (line 66)");
  // Binary: the chain written by hand (the test writer recurses) as nested headers.
  std::vector<std::uint8_t> bytes(27, 0);
  std::memcpy(bytes.data(), "Kaydara FBX Binary  \0\x1a\0", 23);
  std::uint32_t version = 7400;
  std::memcpy(bytes.data() + 23, &version, 4);
  const std::size_t depth = 100000, record = 13 + 1;
  std::size_t total = 27 + depth * record + depth * 13;
  for (std::size_t k = 0; k < depth; ++k) {
    std::uint32_t end = static_cast<std::uint32_t>(total - k * 13);
    std::uint32_t header[3] = {end, 0, 0};
    bytes.insert(bytes.end(), reinterpret_cast<std::uint8_t*>(header), reinterpret_cast<std::uint8_t*>(header) + 12);
    bytes.push_back(1);
    bytes.push_back('A');
  }
  bytes.resize(total, 0);
  auto binary = read(bytes);
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error(), "nesting exceeds the limit of 64 levels (at byte " + std::to_string(27 + 65 * record) + ")");
}

TEST(FbxHostile, limits_input_bytes_and_records) {
  std::vector<std::uint8_t> bytes = one_array_file();
  FbxReadOptions tiny;
  tiny.max_input_bytes = 100;
  auto a = read(bytes, tiny);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "input of " + std::to_string(bytes.size()) + " bytes exceeds the limit of 100 bytes");
  FbxReadOptions few;
  few.max_records = 3;
  auto b = read(bytes, few);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().find("record count exceeds the limit of 3"), std::string::npos) << b.error();
}

TEST(FbxHostile, ascii_array_counts_must_match) {
  std::string text =
      "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXVersion: 7400\n}\n"
      "Objects:  {\n\tGeometry: 1, \"Geometry::g\", \"Mesh\" {\n\t\tVertices: *4 {\n\t\t\ta: 0,1,2\n\t\t}\n\t}\n}\n";
  auto scene = read(text);
  ASSERT_FALSE(scene.ok());
  EXPECT_EQ(scene.error(), "array declares 4 elements but holds 3 (line 7)");
}

}  // namespace
}  // namespace korvaine::fbx
