// The container pieces on known bytes: the R2004 header encryption, the LZ77 decompressor on
// hand-built streams and its faults, and the three checksums.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "formats/dwg/bit_reader.h"
#include "formats/dwg/checksums.h"
#include "formats/dwg/compression.h"
#include "formats/dwg/r2004_header.h"
#include "formats/dwg/reed_solomon.h"
#include "libs/base/files.h"

namespace korvaine::dwg {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DwgChecksums, MatchTheirKnownValues) {
  // The common check string of CRC catalogues.
  EXPECT_EQ(crc16(0, bytes_of("123456789")), 0xBB3D);
  EXPECT_EQ(crc32(0, bytes_of("123456789")), 0xCBF43926u);
  // With seed 1 the page checksum is Adler-32.
  EXPECT_EQ(page_checksum(1, bytes_of("Wikipedia")), 0x11E60398u);
  // A checksum continued over two parts equals the one over the whole.
  EXPECT_EQ(page_checksum(page_checksum(0, bytes_of("Wiki")), bytes_of("pedia")), page_checksum(0, bytes_of("Wikipedia")));
  EXPECT_EQ(crc16(crc16(0xC0C1, bytes_of("1234")), bytes_of("56789")), crc16(0xC0C1, bytes_of("123456789")));
  // Long input crosses the 0x15B0-byte reduction steps.
  std::vector<std::uint8_t> big(20000, 0xFF);
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t x : big) a = (a + x) % 65521, b = (b + a) % 65521;
  EXPECT_EQ(page_checksum(1, big), (b << 16) | a);
}

TEST(DwgR2004Header, DecryptsToItsMark) {
  R2004Header plain;
  std::memcpy(plain.bytes.data(), "AcFssFcAJMB", 12);
  plain.bytes[0x10] = 0x6C;
  const R2004Header encrypted = decrypt_r2004_header(plain.bytes);  // the same XOR encrypts
  EXPECT_NE(std::memcmp(encrypted.bytes.data(), "AcFssFcAJMB", 12), 0);
  EXPECT_EQ(decrypt_r2004_header(encrypted.bytes).bytes, plain.bytes);

  // A sample's header, as saved by its program.
  auto file = base::read_file(KORVAINE_DWG_FIXTURES "/example_2018.dwg");
  ASSERT_TRUE(file.ok()) << file.error();
  const R2004Header header = decrypt_r2004_header(std::span<const std::uint8_t>(*file).subspan(0x80));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(header.bytes.data()), 12), std::string_view("AcFssFcAJMB\0", 12));
}

TEST(DwgDecompressor, ExpandsLiteralsAndBackReferences) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    std::string expected;
  };
  const Case cases[] = {
      // A literal run of 3 + 1 bytes, then the end mark.
      {"literal run", {0x01, 'a', 'b', 'c', 'd', 0x11}, "abcd"},
      // Literal run 0x0F + 3 bytes with its length in extra bytes: 0x00, then 0x02 → 20 bytes.
      {"long literal run", {0x00, 0x02, 'a','b','c','d','e','f','g','h','i','j','k','l','m','n','o','p','q','r','s','t', 0x11},
       "abcdefghijklmnopqrst"},
      // Opcode 0x40..0xFF: count (op >> 4) - 1 = 3, distance 3 → copy "bcd"; two
      // literals in the opcode's low bits.
      {"short back reference", {0x01, 'a', 'b', 'c', 'd', 0x4A, 0x00, 'x', 'y', 0x11}, "abcdbcdxy"},
      // Opcode 0x21..0x3F: count op - 0x1E = 5, two-byte offset 1 → overlapping copy of "cd".
      {"overlapping copy", {0x01, 'a', 'b', 'c', 'd', 0x23, 0x04, 0x00, 0x11}, "abcdcdcdc"},
      // Opcode 0x20: count 0x21 + the long count 2 = 35 bytes, offset 0 → one byte repeated.
      {"long back reference", {0x01, 'a', 'b', 'c', 'z', 0x20, 0x02, 0x00, 0x00, 0x11},
       "abcz" + std::string(35, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(c.expected.size());
    const std::size_t written = decompress_r2004(c.in, out);
    EXPECT_EQ(written, c.expected.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
  }
}

TEST(DwgDecompressor, RefusesFaults) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    std::size_t out_size;
    const char* message_part;
  };
  const Case cases[] = {
      {"reference before the start", {0x01, 'a', 'b', 'c', 'd', 0x23, 0x40, 0x00, 0x11}, 100, "before the start"},
      {"output past the declared size", {0x01, 'a', 'b', 'c', 'd', 0x11}, 3, "declared size"},
      {"copy past the declared size", {0x01, 'a', 'b', 'c', 'd', 0x23, 0x04, 0x00, 0x11}, 6, "declared size"},
      {"no end mark", {0x01, 'a', 'b', 'c', 'd'}, 100, "end mark"},
      {"literals past the input", {0x05, 'a', 'b'}, 100, "past the end of the input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(c.out_size);
    try {
      decompress_r2004(c.in, out);
      ADD_FAILURE() << "no failure";
    } catch (const BitFailure& f) {
      EXPECT_NE(f.message.find(c.message_part), std::string::npos) << f.message;
    }
  }
}

TEST(DwgReedSolomon, DeinterleavesBuiltBlocks) {
  // Three code words A, B, C of 255 bytes stored as A0 B0 C0 A1 B1 C1 ...; the data bytes of
  // each (the first 239) come back block after block, the parity bytes are dropped.
  constexpr std::size_t blocks = 3;
  std::vector<std::uint8_t> encoded(blocks * 255);
  for (std::size_t j = 0; j < 255; ++j) {
    for (std::size_t i = 0; i < blocks; ++i) encoded[j * blocks + i] = static_cast<std::uint8_t>(i * 80 + j % 80);
  }
  const auto data = deinterleave_reed_solomon(encoded, blocks, 239);
  ASSERT_EQ(data.size(), blocks * 239);
  for (std::size_t i = 0; i < blocks; ++i) {
    for (std::size_t j = 0; j < 239; ++j) ASSERT_EQ(data[i * 239 + j], i * 80 + j % 80) << i << " " << j;
  }
  EXPECT_THROW(deinterleave_reed_solomon(std::span(encoded).first(500), blocks, 239), BitFailure);
}

}  // namespace
}  // namespace korvaine::dwg
