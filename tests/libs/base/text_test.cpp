#include "libs/base/text.h"

#include <gtest/gtest.h>

namespace korvaine::base {
namespace {

TEST(Text, utf8_validation_and_lossy_conversion) {
  struct Case {
    const char* name;
    std::string input;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "plan.dxf", true, "plan.dxf"},
      {"two and three bytes", "\xC2\xB5m \xE2\x86\x92", true, "\xC2\xB5m \xE2\x86\x92"},
      {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"latin-1 byte", "caf\xE9.stl", false, "caf" + fffd + ".stl"},
      {"overlong slash", "\xC0\xAF", false, fffd + fffd},
      {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"truncated at end", "ab\xE2\x86", false, "ab" + fffd},
      {"truncated before ascii", "\xE2\x86x", false, fffd + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.input), c.lossy) << c.name;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input))) << c.name;
  }
}

TEST(Text, ascii_case_folding_leaves_other_bytes_alone) {
  EXPECT_EQ(ascii_lowercase("Model.GLTF \xC3\x84"), "model.gltf \xC3\x84");
  EXPECT_EQ(ascii_uppercase("door"), "DOOR");
  EXPECT_TRUE(ascii_iequals("Door", "DOOR"));
  EXPECT_FALSE(ascii_iequals("Door", "Doors"));
  EXPECT_TRUE(ascii_iends_with("Monochrome.CTB", ".ctb"));
  EXPECT_TRUE(ascii_istarts_with("AutoCAD Binary DXF", "autocad"));
  EXPECT_EQ(trim_ascii("  \t 10\r\n"), "10");
}

TEST(Text, append_utf8_encodes_and_replaces_invalid_code_points) {
  std::string out;
  append_utf8(out, U'A');
  append_utf8(out, 0xB5);
  append_utf8(out, 0x2192);
  append_utf8(out, 0x1F600);
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "A\xC2\xB5\xE2\x86\x92\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvaine::base
