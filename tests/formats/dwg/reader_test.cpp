// read_dwg's own errors: versions it does not read, inputs that are no DWG, the file limit, and
// containers whose maps point outside the file or announce impossible sizes.
#include "formats/dwg/dwg_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/dwg/checksums.h"
#include "formats/dwg/compression.h"
#include "formats/dwg/r2004_header.h"
#include "libs/base/files.h"

namespace korvaine::dwg {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> sample(const char* name) {
  auto file = base::read_file(std::string(KORVAINE_DWG_FIXTURES) + "/" + name);
  EXPECT_TRUE(file.ok());
  return file.ok() ? *file : std::vector<std::uint8_t>{};
}

TEST(DwgReader, RefusesWhatItDoesNotRead) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {std::string("AC1009") + std::string(200, '\0'),
       "DWG version AC1009 (R11/R12) is not supported; Korvaine reads R13 to R2018 (AC1012 to AC1032)"},
      {std::string("AC1006") + std::string(200, '\0'),
       "DWG version AC1006 (R11/R12) is not supported; Korvaine reads R13 to R2018 (AC1012 to AC1032)"},
      {"0\nSECTION\n2\nHEADER\n", "not a DWG file (no version mark)"},
      {"", "not a DWG file (no version mark)"},
      {"AC1015", "the file header is cut short (6 bytes)"},
      {"AC1018" + std::string(100, '\0'), "the file header is cut short (106 bytes)"},
  };
  for (const Case& c : cases) {
    auto result = read_dwg(bytes_of(c.bytes));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(DwgReader, KeepsTheFileLimit) {
  const auto bytes = sample("2018/Line.dwg");
  ReadOptions options;
  options.max_file_bytes = bytes.size() - 1;
  auto result = read_dwg(bytes, options);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("exceeds the limit of"), std::string::npos) << result.error();
  auto missing = read_dwg_file(std::string(KORVAINE_DWG_FIXTURES) + "/no-such-file.dwg");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("could not open"), std::string::npos) << missing.error();
}

TEST(DwgReader, KeepsTheSectionLimits) {
  const auto bytes = sample("2018/Line.dwg");
  ReadOptions options;
  options.max_section_bytes = 4096;
  auto result = read_dwg(bytes, options);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("exceeds the limit of 4096 bytes"), std::string::npos) << result.error();
  options = {};
  options.max_objects = 10;
  result = read_dwg(bytes, options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The object map holds more than the limit of 10 objects");
}


// The R2000 sample's TRACE (handle 30) links to its next entity with a relative handle: code A,
// one byte, +6. Rewriting it as code C (minus) makes the model-space chain point back.
std::vector<std::uint8_t> with_trace_next(std::uint8_t code, std::uint8_t offset) {
  auto bytes = sample("2000/entities-2d.dwg");
  const std::size_t object = 19609;  // the TRACE's offset in the object map
  const std::size_t size = bytes[object] | (bytes[object + 1] << 8);
  const std::size_t data = object + 2;
  auto bit = [&](std::size_t at) { return (bytes[data + at / 8] >> (7 - at % 8)) & 1; };
  auto read = [&](std::size_t at, unsigned count) {
    unsigned v = 0;
    for (unsigned i = 0; i < count; ++i) v = (v << 1) | bit(at + i);
    return v;
  };
  // BS type (code 01 and one byte), then the RL that gives the handle stream's start.
  EXPECT_EQ(read(0, 2), 1u);
  EXPECT_EQ(read(2, 8), 32u);  // TRACE
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) start |= std::size_t{read(10 + 8 * i, 8)} << (8 * i);
  // Extension dictionary, previous entity, then the next one: A.1.06.
  const std::size_t next = start + 16;
  EXPECT_EQ(read(next, 8), 0xA1u);
  EXPECT_EQ(read(next + 8, 8), 0x06u);
  auto write = [&](std::size_t at, unsigned value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const std::size_t b = at + i;
      const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (b % 8));
      if ((value >> (count - 1 - i)) & 1) bytes[data + b / 8] |= mask;
      else bytes[data + b / 8] &= static_cast<std::uint8_t>(~mask);
    }
  };
  write(next, code, 4);
  write(next + 8, offset, 8);
  const std::uint16_t crc = crc16(0xC0C1, std::span<const std::uint8_t>(bytes).subspan(object, 2 + size));
  bytes[data + size] = static_cast<std::uint8_t>(crc);
  bytes[data + size + 1] = static_cast<std::uint8_t>(crc >> 8);
  return bytes;
}

std::vector<std::uint64_t> model_space_entities(const DwgDocument& d) {
  const DwgBlockRecord* model = d.find_block_record(d.header.model_space);
  return model ? model->entities : std::vector<std::uint64_t>{};
}

bool has_diagnostic(const DwgDocument& d, std::string_view kind) {
  for (const DwgDiagnostic& x : d.diagnostics) {
    if (x.kind == kind) return true;
  }
  return false;
}

TEST(DwgReader, StopsAnEntityChainThatReturnsOrLeavesTheDrawing) {
  // Back to the LINE (2C): 2B, 2C .. 30 and then 2C again.
  auto cycle = read_dwg(with_trace_next(0xC, 4));
  ASSERT_TRUE(cycle.ok()) << cycle.error();
  EXPECT_TRUE(has_diagnostic(*cycle, "handle_cycle"));
  EXPECT_EQ(model_space_entities(*cycle), (std::vector<std::uint64_t>{0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30}));
  // To 2A, which names no object: the chain ends there and 2A is never followed.
  auto missing = read_dwg(with_trace_next(0xC, 6));
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_TRUE(has_diagnostic(*missing, "missing_handle"));
  EXPECT_EQ(model_space_entities(*missing), (std::vector<std::uint64_t>{0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30}));
  // Unchanged, the chain runs on past the TRACE.
  auto intact = read_dwg(with_trace_next(0xA, 6));
  ASSERT_TRUE(intact.ok()) << intact.error();
  EXPECT_TRUE(intact->diagnostics.empty());
  EXPECT_EQ(model_space_entities(*intact).size(), 13u);
}

// A minimal R2004 container: file header, encrypted header, a page map and a section map, the
// system pages compressed as one literal run each.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v)), put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

std::vector<std::uint8_t> literal_run(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  if (data.size() < 4 + 0x0F) {
    out.push_back(static_cast<std::uint8_t>(data.size() - 3));  // 4..18 bytes in the opcode
  } else {
    std::size_t rest = data.size() - 3 - 0x0F;  // the long form: 0x00, then the length bytes
    out.push_back(0x00);
    while (rest > 0xFF) out.push_back(0x00), rest -= 0xFF;
    out.push_back(static_cast<std::uint8_t>(rest));
  }
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0x11);
  return out;
}

std::vector<std::uint8_t> system_page(std::uint32_t type, const std::vector<std::uint8_t>& data) {
  const auto packed = literal_run(data);
  std::vector<std::uint8_t> page(20);
  put32(page, 0, type);
  put32(page, 4, static_cast<std::uint32_t>(data.size()));
  put32(page, 8, static_cast<std::uint32_t>(packed.size()));
  put32(page, 12, 2);
  put32(page, 16, page_checksum(page_checksum(0, page), packed));
  page.insert(page.end(), packed.begin(), packed.end());
  return page;
}

std::vector<std::uint8_t> r2004_file(std::uint64_t section_size, std::uint64_t page_map_shift) {
  std::vector<std::uint8_t> section_map(20 + 96, 0);
  put32(section_map, 0, 1);
  put32(section_map, 4, 2);
  put32(section_map, 8, 0x7400);
  put32(section_map, 16, 1);
  put64(section_map, 20, section_size);
  put32(section_map, 20 + 12, 0x7400);
  put32(section_map, 20 + 20, 2);
  std::memcpy(section_map.data() + 20 + 32, "AcDb:Header", 11);
  const auto section_page = system_page(0x4163003B, section_map);
  // Page 1 is the section map at 0x100; the page map (page 2) follows it.
  std::vector<std::uint8_t> page_map(16, 0);
  put32(page_map, 0, 1);
  put32(page_map, 4, static_cast<std::uint32_t>(section_page.size()));
  put32(page_map, 8, 2);
  put32(page_map, 12, 64);
  const auto map_page = system_page(0x41630E3B, page_map);

  std::vector<std::uint8_t> file(0x100, 0);
  std::memcpy(file.data(), "AC1032", 6);
  R2004Header plain;
  std::memcpy(plain.bytes.data(), "AcFssFcAJMB", 12);
  std::vector<std::uint8_t> h(plain.bytes.begin(), plain.bytes.end());
  put64(h, 0x54, section_page.size() + page_map_shift);
  put32(h, 0x5C, 1);
  put32(h, 0x68, crc32(0, h));
  std::copy(h.begin(), h.end(), plain.bytes.begin());
  const R2004Header encrypted = decrypt_r2004_header(plain.bytes);
  std::copy(encrypted.bytes.begin(), encrypted.bytes.end(), file.begin() + 0x80);
  file.insert(file.end(), section_page.begin(), section_page.end());
  file.insert(file.end(), map_page.begin(), map_page.end());
  return file;
}

// Code words of `data_bytes` data bytes each (parity left zero), interleaved as R2007 stores its
// system pages (239) and data pages (251); the data is padded to a multiple of 8 first.
std::vector<std::uint8_t> interleave(std::vector<std::uint8_t> data, std::size_t data_bytes, std::size_t words = 0) {
  if (words == 0) words = (((data.size() + 7) & ~std::size_t{7}) + data_bytes - 1) / data_bytes;
  data.resize(words * data_bytes, 0);
  std::vector<std::uint8_t> out(words * 255, 0);
  for (std::size_t i = 0; i < words; ++i) {
    for (std::size_t j = 0; j < data_bytes; ++j) out[j * words + i] = data[i * data_bytes + j];
  }
  return out;
}

// A minimal R2007 container: file header, a page map and a section map stored as they are, and
// an AcDb:Header section of `section_size` bytes on one data page numbered `page` (none when
// `section_size` is 0).
std::vector<std::uint8_t> r2007_file(std::uint64_t section_size, std::uint64_t page_map_shift,
                                     std::uint64_t page = 3) {
  const std::u16string name = u"AcDb:Header";
  std::vector<std::uint8_t> section_map(64 + 2 * (name.size() + 1), 0);
  put64(section_map, 0, section_size);
  put64(section_map, 8, 0x7400);
  put64(section_map, 32, 2 * (name.size() + 1));
  put64(section_map, 48, 4);
  for (std::size_t i = 0; i < name.size(); ++i) section_map[64 + 2 * i] = static_cast<std::uint8_t>(name[i]);
  const std::vector<std::uint8_t> data(16, 0);
  if (section_size > 0) {
    put64(section_map, 56, 1);
    std::vector<std::uint8_t> entry(56, 0);
    put64(entry, 8, 0x7400);
    put64(entry, 16, page);
    put64(entry, 24, data.size());
    put64(entry, 32, data.size());
    section_map.insert(section_map.end(), entry.begin(), entry.end());
  }
  const auto section_page = interleave(section_map, 239);
  const auto data_page = interleave(data, 251);
  // Pages 1, 2 and 3 follow the file header in order: page map, section map, the data page.
  std::vector<std::uint8_t> page_map(48, 0);
  put64(page_map, 0, 255);
  put64(page_map, 8, 1);
  put64(page_map, 16, section_page.size());
  put64(page_map, 24, 2);
  put64(page_map, 32, data_page.size());
  put64(page_map, 40, 3);
  const auto map_page = interleave(page_map, 239);

  std::vector<std::uint8_t> header(239 * 3, 0);
  put64(header, 24, static_cast<std::uint64_t>(-0x110));  // stored as it is
  auto word = [&](std::size_t index, std::uint64_t v) { put64(header, 32 + index * 8, v); };
  word(3, 1);
  word(7, page_map_shift);
  word(10, page_map.size());
  word(11, page_map.size());
  word(22, section_map.size());
  word(24, 2);
  word(25, section_map.size());
  word(27, 1);
  std::vector<std::uint8_t> file(0x480, 0);
  std::memcpy(file.data(), "AC1021", 6);
  const auto words = interleave(header, 239, 3);
  std::copy(words.begin(), words.end(), file.begin() + 0x80);
  for (const auto* part : {&map_page, &section_page, &data_page}) file.insert(file.end(), part->begin(), part->end());
  return file;
}

TEST(DwgReader, RefusesImpossibleContainers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string error;
  };
  const Case cases[] = {
      // A declared size no page fills is only a diagnostic: the empty section is cut short.
      {"a section of 2^40 bytes", r2004_file(1ull << 40, 0), "DWG section AcDb:Header is cut short (0 bytes)"},
      {"a page map past the file", r2004_file(1000, 1ull << 32),
       "DWG page map: offset 4294967691 is past the end of the file (433 bytes)"},
      // The well-formed container reaches the missing header section instead.
      {"no header section", r2004_file(0, 0), "DWG section AcDb:Header is cut short (0 bytes)"},
      {"an R2007 section of 2^40 bytes on a page of 16", r2007_file(1ull << 40, 0),
       "DWG section AcDb:Header is cut short (16 bytes)"},
      {"an R2007 page map past the file", r2007_file(1000, 1ull << 32),
       "DWG page map: offset 4294967296 is past the end of the file (1917 bytes)"},
      {"an R2007 page the page map lacks", r2007_file(1000, 0, 7),
       "DWG section AcDb:Header page 0: page 7 is not in the page map"},
      {"no R2007 header section", r2007_file(0, 0), "DWG section AcDb:Header is cut short (0 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_dwg(c.file);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// An R2004-family file whose section map declares `declared` bytes for every section the reader
// keeps, its pages unchanged: the new section map and page map are appended and the file
// header points at them.
std::vector<std::uint8_t> with_declared_section_sizes(std::vector<std::uint8_t> file, std::uint64_t declared) {
  R2004Header h = decrypt_r2004_header(std::span(file).subspan(0x80, r2004_header_size));
  std::uint64_t page_map_at;
  std::memcpy(&page_map_at, h.bytes.data() + 0x54, 8);
  page_map_at += 0x100;
  const std::uint32_t section_map_id = get32(h.bytes, 0x5C);
  auto system_page_data = [&](std::uint64_t at) {
    std::vector<std::uint8_t> out(get32(file, at + 4));
    out.resize(decompress_r2004(std::span(file).subspan(at + 20, get32(file, at + 8)), out));
    return out;
  };
  std::vector<std::uint8_t> page_map = system_page_data(page_map_at);
  std::uint64_t address = 0x100, section_map_at = 0;
  std::int32_t last_page = 0;
  for (std::size_t at = 0; at + 8 <= page_map.size();) {
    const auto number = static_cast<std::int32_t>(get32(page_map, at));
    if (number == static_cast<std::int32_t>(section_map_id)) section_map_at = address;
    last_page = std::max(last_page, number);
    address += get32(page_map, at + 4);
    at += number < 0 ? 24 : 8;
  }
  std::vector<std::uint8_t> section_map = system_page_data(section_map_at);
  std::size_t at = 20;
  for (std::uint32_t d = 0; d < get32(section_map, 0); ++d) {
    const std::string name(reinterpret_cast<const char*>(section_map.data() + at + 32));
    if (name == "AcDb:Header" || name == "AcDb:Classes" || name == "AcDb:Handles" || name == "AcDb:AcDbObjects") {
      put64(section_map, at, declared);
    }
    at += 96 + std::size_t{get32(section_map, at + 8)} * 16;
  }
  file.resize(address, 0);  // the last page may be shorter in the file than in the page map
  const auto new_section_map = system_page(0x4163003B, section_map);
  page_map.resize(page_map.size() + 8);
  put32(page_map, page_map.size() - 8, static_cast<std::uint32_t>(last_page + 1));
  put32(page_map, page_map.size() - 4, static_cast<std::uint32_t>(new_section_map.size()));
  const auto new_page_map = system_page(0x41630E3B, page_map);
  std::vector<std::uint8_t> plain(h.bytes.begin(), h.bytes.end());
  put64(plain, 0x54, address + new_section_map.size() - 0x100);
  put32(plain, 0x5C, static_cast<std::uint32_t>(last_page + 1));
  put32(plain, 0x68, 0);
  put32(plain, 0x68, crc32(0, plain));
  const R2004Header encrypted = decrypt_r2004_header(plain);
  std::copy(encrypted.bytes.begin(), encrypted.bytes.end(), file.begin() + 0x80);
  file.insert(file.end(), new_section_map.begin(), new_section_map.end());
  file.insert(file.end(), new_page_map.begin(), new_page_map.end());
  return file;
}

TEST(DwgReader, DeclaredSectionSizesBeyondThePagesAreADiagnostic) {
  // Four sections declaring 1023 MiB each: their buffers follow the pages read, so a total
  // budget of 64 MiB holds, and the drawing reads as the unmodified file does.
  const auto original = sample("example_2004.dwg");
  auto expected = read_dwg(original);
  ASSERT_TRUE(expected.ok()) << expected.error();
  ReadOptions options;
  options.max_total_section_bytes = 64ull << 20;
  auto read = read_dwg(with_declared_section_sizes(original, 1023ull << 20), options);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->objects.size(), expected->objects.size());
  EXPECT_EQ(read->block_records.size(), expected->block_records.size());
  auto size_rows = std::find_if(read->diagnostics.begin(), read->diagnostics.end(),
                                [](const DwgDiagnostic& d) { return d.kind == "section_size"; });
  ASSERT_NE(size_rows, read->diagnostics.end());
  EXPECT_EQ(size_rows->count, 4u);
  EXPECT_NE(size_rows->text.find(": the section map declares 1072693248 bytes, more than its pages fill ("),
            std::string::npos)
      << size_rows->text;
  // Sizes the pages do fill give no such row.
  EXPECT_TRUE(std::none_of(expected->diagnostics.begin(), expected->diagnostics.end(),
                           [](const DwgDiagnostic& d) { return d.kind == "section_size"; }));
}

TEST(DwgReader, SectionBuffersTogetherStayWithinTheFileBudget) {
  const auto bytes = sample("example_2004.dwg");
  ReadOptions options;
  options.max_section_bytes_per_file_byte = 1;
  options.section_bytes_allowance = 0;
  auto refused = read_dwg(bytes, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "DWG sections: the decompressed sizes together exceed the limit of " +
                                 std::to_string(bytes.size()) + " bytes");
}

}  // namespace
}  // namespace korvaine::dwg
