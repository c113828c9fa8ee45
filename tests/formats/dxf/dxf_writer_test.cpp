#include "formats/dxf/dxf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "formats/dxf/group_reader.h"

namespace korvaine::dxf {
namespace {

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

using Value = std::variant<std::string, double, std::int64_t, std::vector<std::uint8_t>>;

struct PairCase {
  const char* name;
  int code;
  Value value;
};

void write_value(DxfWriter& w, int code, const Value& value) {
  if (auto* t = std::get_if<std::string>(&value)) w.text(code, *t);
  if (auto* r = std::get_if<double>(&value)) w.real(code, *r);
  if (auto* i = std::get_if<std::int64_t>(&value)) w.integer(code, *i);
  if (auto* c = std::get_if<std::vector<std::uint8_t>>(&value)) w.chunk(code, *c);
}

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

class PairRoundTrip : public ::testing::TestWithParam<std::tuple<PairCase, DxfForm>> {};

// Every kind of value, written in each form, reads back through the group reader as written.
TEST_P(PairRoundTrip, reads_back_exactly) {
  const auto& [c, form] = GetParam();
  DxfWriter w(form);
  write_value(w, c.code, c.value);
  w.text(0, "EOF");
  auto bytes = std::move(w).finish();
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  const std::string data = as_string(*bytes);
  GroupReader reader(data);
  EXPECT_EQ(reader.binary(), form == DxfForm::binary);
  GroupPair pair;
  if (auto* chunk = std::get_if<std::vector<std::uint8_t>>(&c.value)) {
    std::vector<std::uint8_t> read;
    while (reader.next(pair) && pair.code == c.code) {
      auto piece = form == DxfForm::binary ? std::vector<std::uint8_t>(pair.text.begin(), pair.text.end())
                                           : hex_bytes(pair.text);
      EXPECT_LE(piece.size(), 127u);
      read.insert(read.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(read, *chunk);
  } else {
    ASSERT_TRUE(reader.next(pair)) << reader.error();
    EXPECT_EQ(pair.code, c.code);
    if (auto* t = std::get_if<std::string>(&c.value)) {
      EXPECT_EQ(pair.text, *t);
    }
    if (auto* r = std::get_if<double>(&c.value)) {
      double read = 0;
      ASSERT_TRUE(reader.real_value(pair, read));
      if (std::isnan(*r)) {
        EXPECT_TRUE(std::isnan(read));
      } else {
        EXPECT_EQ(std::memcmp(&read, &*r, sizeof read), 0) << read;
      }
    }
    if (auto* i = std::get_if<std::int64_t>(&c.value)) {
      std::int64_t read = 0;
      ASSERT_TRUE(reader.integer_value(pair, read));
      const ValueKind kind = value_kind(c.code);
      // Binary keeps the stored word: 16- and 32-bit values read back sign-extended.
      std::int64_t expected = *i;
      if (form == DxfForm::binary && kind == ValueKind::int16) expected = static_cast<std::int16_t>(*i);
      if (form == DxfForm::binary && kind == ValueKind::int32) expected = static_cast<std::int32_t>(*i);
      EXPECT_EQ(read, expected);
    }
    ASSERT_TRUE(reader.next(pair));
  }
  EXPECT_EQ(pair.code, 0);
  EXPECT_EQ(pair.text, "EOF");
  EXPECT_FALSE(reader.next(pair));
  EXPECT_TRUE(reader.error().empty()) << reader.error();
}

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  return out;
}

const PairCase pair_cases[] = {
    {"name", 2, std::string("Walls")},
    {"utf8_text", 1, std::string("Stra\xC3\x9F" "e")},
    {"empty_text", 1, std::string()},
    {"handle_code", 330, std::string("1F")},
    {"real_tenth", 10, 0.1},
    {"real_third", 40, 1.0 / 3.0},
    {"real_negative_zero", 20, -0.0},
    {"real_huge", 30, 1.7976931348623157e308},
    {"real_tiny", 41, 4.9e-324},
    {"real_extended_data", 1040, -12345.678},
    {"int16", 70, std::int64_t{-32768}},
    {"int16_top", 62, std::int64_t{32767}},
    {"int32", 90, std::int64_t{2147483647}},
    {"int32_word", 420, std::int64_t{0xFFFFFFFF}},
    {"gradient_flag_is_32_bit", 450, std::int64_t{1}},
    {"gradient_colour_count", 453, std::int64_t{64}},
    {"int64", 160, std::int64_t{-9223372036854775807 - 1}},
    {"flag", 290, std::int64_t{1}},
    {"extended_int32", 1071, std::int64_t{-1023410176}},
    {"chunk_empty", 310, std::vector<std::uint8_t>{}},
    {"chunk_small", 1004, std::vector<std::uint8_t>{0xC2, 0xFF, 0x80, 0x00}},
    {"chunk_split", 310, counting_bytes(300)},
};

INSTANTIATE_TEST_SUITE_P(DxfWriter, PairRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(pair_cases),
                                            ::testing::Values(DxfForm::text, DxfForm::binary)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == DxfForm::binary ? "_binary" : "_text");
                         });

TEST(DxfWriter, text_form_right_aligns_codes_and_writes_shortest_reals) {
  DxfWriter w(DxfForm::text);
  w.text(0, "SECTION");
  w.real(10, 0.1);
  w.real(40, 2.0);
  w.integer(100 - 30, 5);
  w.text(100, "AcDbLine");
  w.text(1000, "RTTcAl");
  w.handle(5, 0x2AF);
  auto bytes = std::move(w).finish();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(as_string(*bytes), "  0\nSECTION\n 10\n0.1\n 40\n2\n 70\n5\n100\nAcDbLine\n1000\nRTTcAl\n  5\n2AF\n");
}

TEST(DxfWriter, binary_form_lays_values_out_by_their_kind) {
  DxfWriter w(DxfForm::binary);
  w.text(0, "EOF");
  w.integer(450, 1);
  w.integer(160, 2);
  w.integer(290, 1);
  auto bytes = std::move(w).finish();
  ASSERT_TRUE(bytes.ok());
  std::string expected(binary_sentinel);
  expected += std::string("\0\0EOF\0", 6);
  expected += std::string("\xC2\x01\x01\0\0\0", 6);         // 450: four bytes
  expected += std::string("\xA0\0\x02\0\0\0\0\0\0\0", 10);  // 160: eight bytes
  expected += std::string("\x22\x01\x01", 3);               // 290: one byte
  EXPECT_EQ(as_string(*bytes), expected);
}

TEST(DxfWriter, text_values_lose_line_breaks_and_zero_bytes) {
  for (DxfForm form : {DxfForm::text, DxfForm::binary}) {
    DxfWriter w(form);
    w.text(1, std::string("a\nb\rc\0d", 7));
    auto bytes = std::move(w).finish();
    ASSERT_TRUE(bytes.ok());
    const std::string data = as_string(*bytes);
    GroupReader reader(data);
    GroupPair pair;
    ASSERT_TRUE(reader.next(pair));
    EXPECT_EQ(pair.text, "a b c d");
  }
}

struct FailureCase {
  const char* name;
  void (*write)(DxfWriter&);
  const char* error;
};

const FailureCase failure_cases[] = {
    {"real_for_text_code", [](DxfWriter& w) { w.real(8, 1); }, "group code 8 takes a text, not a real"},
    {"text_for_real_code", [](DxfWriter& w) { w.text(10, "1"); }, "group code 10 takes a real, not a text"},
    {"integer_for_real_code", [](DxfWriter& w) { w.integer(40, 1); }, "group code 40 takes a real, not an integer"},
    {"unknown_code", [](DxfWriter& w) { w.integer(150, 1); }, "group code 150 has no known value layout"},
    {"negative_code", [](DxfWriter& w) { w.text(-1, "x"); }, "group code -1 has no known value layout"},
    {"int16_out_of_range", [](DxfWriter& w) { w.integer(70, 1ll << 32); },
     "the value 4294967296 does not fit group code 70 (a 16-bit integer)"},
    {"flag_out_of_range", [](DxfWriter& w) { w.integer(290, -1); },
     "the value -1 does not fit group code 290 (a flag)"},
    {"chunk_for_text_code", [](DxfWriter& w) { w.chunk(1, {}); }, "group code 1 takes a text, not a binary chunk"},
};

class WriterFailure : public ::testing::TestWithParam<FailureCase> {};

// The first error is kept and nothing is written after it.
TEST_P(WriterFailure, keeps_the_first_error) {
  const FailureCase& c = GetParam();
  DxfWriter w(DxfForm::text);
  w.text(0, "SECTION");
  c.write(w);
  const std::uint64_t size = w.size_bytes();
  w.text(0, "EOF");
  w.real(10, 2);
  EXPECT_EQ(w.size_bytes(), size);
  EXPECT_EQ(w.error(), c.error);
  auto bytes = std::move(w).finish();
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(DxfWriter, WriterFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DxfWriter, a_16_bit_group_holds_a_32_bit_value_in_text_only) {
  DxfWriter text(DxfForm::text);
  text.integer(71, 40000);
  EXPECT_TRUE(text.expressible());
  auto written = std::move(text).finish();
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(as_string(*written), " 71\n40000\n");
  DxfWriter binary(DxfForm::binary);
  binary.integer(71, 40000);
  binary.integer(70, -32768);
  EXPECT_FALSE(binary.expressible());
  EXPECT_FALSE(binary.failed());
  auto partial = std::move(binary).finish();
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->size(), 22u + 4u);  // the sentinel and the 70 only
}

TEST(DxfWriter, stops_at_the_output_limit_without_growing_past_it) {
  for (DxfForm form : {DxfForm::text, DxfForm::binary}) {
    DxfWriter w(form, 100);
    while (!w.failed()) w.real(10, 1.5);
    EXPECT_LE(w.size_bytes(), 100u);
    auto bytes = std::move(w).finish();
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), "the DXF of this drawing exceeds the safety limit of 100 bytes");
  }
  // The limit holds exactly: a pair that ends at it is written.
  DxfWriter exact(DxfForm::binary, 22 + 10);
  exact.real(10, 1.5);
  EXPECT_FALSE(exact.failed());
  EXPECT_EQ(exact.size_bytes(), 32u);
  exact.integer(290, 1);
  EXPECT_TRUE(exact.failed());
  // The binary sentinel alone does not fit 21 bytes.
  DxfWriter tiny(DxfForm::binary, 21);
  EXPECT_TRUE(tiny.failed());
}

}  // namespace
}  // namespace korvaine::dxf
