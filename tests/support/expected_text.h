// Comparing a tool's output with a checked-in text file. With KORVAINE_UPDATE_REFERENCES=1
// (tests/support/reference_update.h) the file is rewritten from `actual` and the test is skipped
// (check the diff of the file then).
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/reference_update.h"

namespace korvaine::test_support {

// `text` with every occurrence of `from` replaced by `to`.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

inline void expect_matches_text_file(const std::string& actual, const char* expected_path) {
  if (updating_references()) {
    std::ofstream(expected_path, std::ios::binary) << actual;
    GTEST_SKIP() << "wrote " << expected_path;
  }
  std::ifstream in(expected_path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << expected_path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

}  // namespace korvaine::test_support
