// read_dwg's own errors: versions it does not read, inputs that are no DWG, the file limit, and
// containers whose maps point outside the file or announce impossible sizes.
#include "formats/dwg/dwg_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace korvaine::dwg
