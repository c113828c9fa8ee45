#include "apps/korvaine/src/document/dwg_dxf/dxf_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "formats/dxf/dxf_reader.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;

const std::string line_drawing =
    "0\nSECTION\n2\nENTITIES\n0\nLINE\n8\nWalls\n10\n1\n20\n2\n11\n4\n21\n6\n0\nENDSEC\n0\nEOF\n";

std::string with_cr_only(std::string text) {
  std::replace(text.begin(), text.end(), '\n', '\r');
  return text;
}

std::string reader_error(const std::string& bytes) {
  auto drawing = dxf::read_dxf(bytes, dxf::ReadOptions{.code_page = std::string(default_dxf_code_page)});
  return drawing.ok() ? std::string() : drawing.error();
}

TEST(DxfImport, converts_a_file_and_repairs_carriage_return_only_files) {
  test_support::TempFolder temp;
  for (const std::string& bytes : {line_drawing, with_cr_only(line_drawing)}) {
    ImportedContent content = load_dxf_file(temp.text_file("plan.dxf", bytes));
    test_support::expect_valid_content(content);
    ASSERT_EQ(content.items.size(), 1u);
    EXPECT_EQ(content.items[0].name, "Walls");
  }
}

TEST(DxfImport, names_of_files_without_a_code_page_are_read_as_windows_1252) {
  const std::string dxf =
      "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1009\n0\nENDSEC\n"
      "0\nSECTION\n2\nENTITIES\n0\nLINE\n8\nB\xFCro\n10\n0\n20\n0\n11\n1\n21\n1\n0\nENDSEC\n0\nEOF\n";
  ImportedContent content = import_dxf_bytes(std::vector<std::uint8_t>(dxf.begin(), dxf.end()), "plan.dxf");
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.items.size(), 1u);
  EXPECT_EQ(content.items[0].name, "B\xC3\xBCro");
}

TEST(DxfImport, refusals_keep_the_reader_error_of_the_bytes_read) {
  struct Case {
    const char* name;
    std::string file;
    std::string expected;  // the reader's error of these bytes
  };
  const Case cases[] = {
      // Repaired, and the repaired text is refused: the second error.
      {"repair fails too", "0\r1\r", reader_error("0\n1\n")},
      {"binary DXF is never repaired", std::string("AutoCAD Binary DXF\r\n\x1a\0\r", 23),
       reader_error(std::string("AutoCAD Binary DXF\r\n\x1a\0\r", 23))},
      {"a file with line feeds is not repaired", "0\r\nFOO\r\n", reader_error("0\r\nFOO\r\n")},
      {"empty file", "", reader_error("")},
  };
  test_support::TempFolder temp;
  for (const Case& c : cases) {
    ASSERT_FALSE(c.expected.empty()) << c.name;
    ImportedContent content = load_dxf_file(temp.text_file("plan.dxf", c.file));
    EXPECT_EQ(content.error, c.expected) << c.name;
  }
  EXPECT_NE(reader_error("0\r1\r"), reader_error("0\n1\n"));
}

TEST(DxfImport, file_errors) {
  test_support::TempFolder temp;
  const fs::path big = temp.text_file("big.dxf", "0\r0123456789");
  EXPECT_EQ(load_dxf_file(big, {.file_limit_bytes = 4}).error, "DXF file of 12 bytes exceeds the safety limit of 4");
  const fs::path missing = temp.path() / "missing.dxf";
  EXPECT_EQ(load_dxf_file(missing).error, "could not read " + missing.string() + ": No such file or directory");
  EXPECT_EQ(load_dxf_file(temp.path()).error, temp.path().string() + " is not a regular file");
}

}  // namespace
}  // namespace korvaine::document
