// Every bit-stream primitive read back from streams the test writer builds, in each of its
// encodings, and reads past the end failing with a message.
#include "formats/dwg/bit_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tests/formats/dwg/bit_writer.h"

namespace korvaine::dwg {
namespace {

using testing::BitWriter;

BitReader reader_of(const BitWriter& w) { return BitReader(w.bytes()); }

TEST(DwgBitReader, ReadsEachPrimitiveInEachEncoding) {
  struct Case {
    const char* name;
    std::function<void(BitWriter&)> write;
    std::function<void(BitReader&)> check;
    unsigned bits;  // the stream's length in bits
  };
  const Case cases[] = {
      {"B", [](BitWriter& w) { w.b(true); }, [](BitReader& r) { EXPECT_EQ(r.read_b(), 1); }, 1},
      {"BB", [](BitWriter& w) { w.bb(2); }, [](BitReader& r) { EXPECT_EQ(r.read_bb(), 2); }, 2},
      {"3B 0", [](BitWriter& w) { w.bits(0b0, 1); }, [](BitReader& r) { EXPECT_EQ(r.read_3b(), 0); }, 1},
      {"3B 2", [](BitWriter& w) { w.bits(0b10, 2); }, [](BitReader& r) { EXPECT_EQ(r.read_3b(), 2); }, 2},
      {"3B 6", [](BitWriter& w) { w.bits(0b110, 3); }, [](BitReader& r) { EXPECT_EQ(r.read_3b(), 6); }, 3},
      {"3B 7", [](BitWriter& w) { w.bits(0b111, 3); }, [](BitReader& r) { EXPECT_EQ(r.read_3b(), 7); }, 3},
      {"BS full", [](BitWriter& w) { w.bs_full(-1234); }, [](BitReader& r) { EXPECT_EQ(r.read_bs(), -1234); }, 18},
      {"BS byte", [](BitWriter& w) { w.bs(200); }, [](BitReader& r) { EXPECT_EQ(r.read_bs(), 200); }, 10},
      {"BS zero", [](BitWriter& w) { w.bs(0); }, [](BitReader& r) { EXPECT_EQ(r.read_bs(), 0); }, 2},
      {"BS 256", [](BitWriter& w) { w.bs(256); }, [](BitReader& r) { EXPECT_EQ(r.read_bs(), 256); }, 2},
      {"BL full", [](BitWriter& w) { w.bl(-70000); }, [](BitReader& r) { EXPECT_EQ(r.read_bl(), -70000); }, 34},
      {"BL byte", [](BitWriter& w) { w.bl(24); }, [](BitReader& r) { EXPECT_EQ(r.read_bl(), 24); }, 10},
      {"BL zero", [](BitWriter& w) { w.bl(0); }, [](BitReader& r) { EXPECT_EQ(r.read_bl(), 0); }, 2},
      {"BLL", [](BitWriter& w) { w.bll(0x0102030405ull, 5); },
       [](BitReader& r) { EXPECT_EQ(r.read_bll(), 0x0102030405ull); }, 43},
      {"BD full", [](BitWriter& w) { w.bd(412148564080.0); },
       [](BitReader& r) { EXPECT_EQ(r.read_bd(), 412148564080.0); }, 66},
      {"BD one", [](BitWriter& w) { w.bd(1.0); }, [](BitReader& r) { EXPECT_EQ(r.read_bd(), 1.0); }, 2},
      {"BD zero", [](BitWriter& w) { w.bd(0.0); }, [](BitReader& r) { EXPECT_EQ(r.read_bd(), 0.0); }, 2},
      {"DD default", [](BitWriter& w) { w.dd(5.0, 5.0, 0); }, [](BitReader& r) { EXPECT_EQ(r.read_dd(5.0), 5.0); }, 2},
      // 5.000000000000001 differs from 5.0 only in its low bytes.
      {"DD four bytes", [](BitWriter& w) { w.dd(5.000000000000001, 5.0, 1); },
       [](BitReader& r) { EXPECT_EQ(r.read_dd(5.0), 5.000000000000001); }, 34},
      {"DD six bytes", [](BitWriter& w) { w.dd(5.0001, 5.0, 2); },
       [](BitReader& r) { EXPECT_EQ(r.read_dd(5.0), 5.0001); }, 50},
      {"DD full", [](BitWriter& w) { w.dd(-2.5, 5.0, 3); }, [](BitReader& r) { EXPECT_EQ(r.read_dd(5.0), -2.5); }, 66},
      {"RC", [](BitWriter& w) { w.bit(true), w.rc(0xA5); },
       [](BitReader& r) { r.read_b(); EXPECT_EQ(r.read_rc(), 0xA5); }, 9},
      {"RS", [](BitWriter& w) { w.rs(0xBEEF); }, [](BitReader& r) { EXPECT_EQ(r.read_rs(), 0xBEEF); }, 16},
      {"RL", [](BitWriter& w) { w.rl(0xDEADBEEF); }, [](BitReader& r) { EXPECT_EQ(r.read_rl(), 0xDEADBEEFu); }, 32},
      {"RD", [](BitWriter& w) { w.rd(-0.125); }, [](BitReader& r) { EXPECT_EQ(r.read_rd(), -0.125); }, 64},
      // The format's own examples: 4610 is 0x82 0x24, -1413 is 0x85 0x4B.
      {"MC 4610", [](BitWriter& w) { w.rc(0x82), w.rc(0x24); }, [](BitReader& r) { EXPECT_EQ(r.read_mc(), 4610); }, 16},
      {"MC -1413", [](BitWriter& w) { w.rc(0x85), w.rc(0x4B); }, [](BitReader& r) { EXPECT_EQ(r.read_mc(), -1413); }, 16},
      {"MC 112823273", [](BitWriter& w) { w.rc(0xE9), w.rc(0x97), w.rc(0xE6), w.rc(0x35); },
       [](BitReader& r) { EXPECT_EQ(r.read_mc(), 112823273); }, 32},
      {"MC written", [](BitWriter& w) { w.mc(-1000000); }, [](BitReader& r) { EXPECT_EQ(r.read_mc(), -1000000); }, 24},
      // UMC does not read 0x40 of the last byte as a sign.
      {"UMC", [](BitWriter& w) { w.rc(0xC1), w.rc(0x40); }, [](BitReader& r) { EXPECT_EQ(r.read_umc(), 0x2041u); }, 16},
      {"MS one word", [](BitWriter& w) { w.ms(300); }, [](BitReader& r) { EXPECT_EQ(r.read_ms(), 300u); }, 16},
      {"MS two words", [](BitWriter& w) { w.ms(100000); }, [](BitReader& r) { EXPECT_EQ(r.read_ms(), 100000u); }, 32},
      {"OT byte", [](BitWriter& w) { w.bb(0), w.rc(51); }, [](BitReader& r) { EXPECT_EQ(r.read_ot(true), 51); }, 10},
      {"OT class", [](BitWriter& w) { w.bb(1), w.rc(0x10); }, [](BitReader& r) { EXPECT_EQ(r.read_ot(true), 0x200); }, 10},
      {"OT short", [](BitWriter& w) { w.bb(2), w.rs(0x1F3); }, [](BitReader& r) { EXPECT_EQ(r.read_ot(true), 0x1F3); }, 18},
      {"OT before R2010", [](BitWriter& w) { w.bs(500); }, [](BitReader& r) { EXPECT_EQ(r.read_ot(false), 500); }, 18},
      {"BE default", [](BitWriter& w) { w.b(true); },
       [](BitReader& r) { EXPECT_EQ(r.read_be(true), (Point3{0, 0, 1})); }, 1},
      {"BE stored", [](BitWriter& w) { w.b(false), w.bd(0), w.bd(1), w.bd(0); },
       [](BitReader& r) { EXPECT_EQ(r.read_be(true), (Point3{0, 1, 0})); }, 7},
      {"BE before R2000", [](BitWriter& w) { w.bd(0), w.bd(0), w.bd(1); },
       [](BitReader& r) { EXPECT_EQ(r.read_be(false), (Point3{0, 0, 1})); }, 6},
      {"BT default", [](BitWriter& w) { w.b(true); }, [](BitReader& r) { EXPECT_EQ(r.read_bt(true), 0.0); }, 1},
      {"BT stored", [](BitWriter& w) { w.b(false), w.bd(2.5); }, [](BitReader& r) { EXPECT_EQ(r.read_bt(true), 2.5); }, 67},
      {"TV", [](BitWriter& w) { w.tv(std::string("Layer\0", 6)); },
       [](BitReader& r) { EXPECT_EQ(r.read_tv(), "Layer"); }, 10 + 48},
      {"TU", [](BitWriter& w) { w.tu(u"\u00C4\u20AC\U0001F600"); },
       [](BitReader& r) { EXPECT_EQ(r.read_tu(), "\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80"); }, 10 + 64},
      {"TU bad surrogates", [](BitWriter& w) { w.tu(u"a\xD800z\xDC00"); },
       [](BitReader& r) { EXPECT_EQ(r.read_tu(), "a\xEF\xBF\xBDz\xEF\xBF\xBD"); }, 10 + 64},
      {"TF", [](BitWriter& w) { w.rc('A'), w.rc('C'), w.rc(0); },
       [](BitReader& r) { EXPECT_EQ(r.read_tf(3), std::string("AC\0", 3)); }, 24},
      {"CMC before R2004", [](BitWriter& w) { w.bs(-5); },
       [](BitReader& r) { EXPECT_EQ(r.read_cmc(false, false).index, -5); }, 18},
      {"CMC with book", [](BitWriter& w) { w.bs(0), w.bl(static_cast<std::int32_t>(0xC2102030)), w.rc(3), w.tv("Red"), w.tv("Book"); },
       [](BitReader& r) {
         const StoredColour c = r.read_cmc(true, false);
         EXPECT_EQ(c.rgb, 0xC2102030u);
         EXPECT_EQ(c.name, "Red");
         EXPECT_EQ(c.book_name, "Book");
       },
       2 + 34 + 8 + 34 + 42},
      {"ENC true colour and transparency", [](BitWriter& w) { w.bs_full(static_cast<std::int16_t>(0xE000 | 5)), w.bl(static_cast<std::int32_t>(0xC2FF8000)), w.bl(0x02000080); },
       [](BitReader& r) {
         const StoredColour c = r.read_enc();
         EXPECT_EQ(c.index, 5);
         EXPECT_EQ(c.rgb, 0xC2FF8000u);
         EXPECT_TRUE(c.has_book_handle);
         EXPECT_EQ(c.transparency, 0x02000080u);
       },
       18 + 34 + 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    c.write(w);
    ASSERT_EQ(w.bit_count(), c.bits);
    BitReader r = reader_of(w);
    c.check(r);
    EXPECT_EQ(r.position(), c.bits);
  }
}

TEST(DwgBitReader, ResolvesHandlesOfEveryCode) {
  struct Case {
    unsigned code;
    std::uint64_t value;
    std::uint64_t reference;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {2, 0x1F, 0x40, 0x1F},    {3, 0x1234, 0x40, 0x1234}, {4, 0, 0x40, 0},  {5, 0xABCDEF, 0x40, 0xABCDEF},
      {6, 0, 0x40, 0x41},       {8, 0, 0x40, 0x3F},        {10, 5, 0x40, 0x45}, {12, 0x10, 0x40, 0x30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    BitWriter w;
    w.h(c.code, c.value);
    BitReader r = reader_of(w);
    const HandleRef ref = r.read_h(c.reference);
    EXPECT_EQ(ref.code, c.code);
    EXPECT_EQ(ref.handle, c.expected);
    EXPECT_EQ(r.bits_left(), 0u);
  }
}

TEST(DwgBitReader, ReadingPastTheEndFails) {
  struct Case {
    const char* name;
    std::function<void(BitWriter&)> write;
    std::function<void(BitReader&)> read;
  };
  const Case cases[] = {
      {"RS after one byte", [](BitWriter& w) { w.rc(1); }, [](BitReader& r) { r.read_rs(); }},
      {"BD code without its double", [](BitWriter& w) { w.bb(0), w.rc(1); }, [](BitReader& r) { r.read_bd(); }},
      {"BD unused code", [](BitWriter& w) { w.bb(3); }, [](BitReader& r) { r.read_bd(); }},
      {"MC without an end byte", [](BitWriter& w) { w.rc(0x80), w.rc(0x80); }, [](BitReader& r) { r.read_mc(); }},
      {"handle bytes cut short", [](BitWriter& w) { w.bits(5, 4), w.bits(4, 4), w.rc(1); }, [](BitReader& r) { r.read_h(); }},
      {"handle of nine bytes", [](BitWriter& w) { w.bits(5, 4), w.bits(9, 4); for (int i = 0; i < 9; ++i) w.rc(1); },
       [](BitReader& r) { r.read_h(); }},
      {"TV longer than the data", [](BitWriter& w) { w.bs(50), w.rc('a'); }, [](BitReader& r) { r.read_tv(); }},
      {"TU negative length", [](BitWriter& w) { w.bs_full(-3); }, [](BitReader& r) { r.read_tu(); }},
      {"seek past the end", [](BitWriter& w) { w.rc(0); }, [](BitReader& r) { r.seek(9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    c.write(w);
    BitReader r = reader_of(w);
    try {
      c.read(r);
      ADD_FAILURE() << "the read did not fail";
    } catch (const BitFailure& f) {
      EXPECT_FALSE(f.message.empty());
    }
  }
}

TEST(DwgBitReader, LimitEndsTheStreamEarly) {
  BitWriter w;
  w.rl(0x01020304);
  BitReader r = reader_of(w);
  r.limit(16);
  EXPECT_EQ(r.read_rs(), 0x0304);
  EXPECT_THROW(r.read_b(), BitFailure);
  EXPECT_THROW(r.limit(33), BitFailure);
}

}  // namespace
}  // namespace korvaine::dwg
