// The classes section: the class records that give object types from 500 on their names.
#include <string>

#include "formats/dwg/decode_context.h"

namespace korvaine::dwg {

BitReader open_framed_section(const Section& section, const std::uint8_t (&sentinel)[16], bool hi_size,
                              Diagnostics& diagnostics, std::uint64_t& data_start_bit);

namespace {
constexpr std::uint8_t classes_sentinel[16] = {0x8D, 0xA1, 0xC4, 0xB8, 0xC4, 0xA9, 0xF8, 0xC5,
                                               0xC0, 0xDC, 0xF4, 0x5F, 0xE7, 0xCF, 0xB6, 0x8A};
constexpr std::size_t max_classes = 65536;
}  // namespace

void decode_classes(const Container& container, DecodeContext& cx) {
  if (!container.classes.present) return;
  std::uint64_t start = 0;
  const bool hi = cx.r2010_plus() && (container.maintenance_version > 3 || cx.r2018_plus());
  BitReader r = open_framed_section(container.classes, classes_sentinel, hi, cx.diagnostics, start);
  Streams s{r, r, r, cx.r2007_plus(), &cx};
  BitReader& d = s.data;
  std::uint64_t end_bit = d.end();
  if (cx.r2007_plus()) {
    const std::uint64_t size_bits = d.read_rl();
    end_bit = start + size_bits;
    if (end_bit > d.end()) {
      fail("DWG section AcDb:Classes: the data size of " + std::to_string(size_bits) + " bits is past the section");
    }
    s.strings = split_string_stream(d, end_bit);
  }
  int highest = -1;
  if (cx.r2004_plus()) {
    highest = d.read_bs();
    d.read_rc();
    d.read_rc();
    d.read_b();
  }
  // Records follow until the highest class number (R2004 and later) or until the data ends;
  // the last byte may hold padding bits.
  while (highest >= 0 ? (cx.document.classes.empty() || cx.document.classes.back().number < highest)
                      : d.bits_left() >= 8) {
    if (cx.document.classes.size() >= max_classes) fail("DWG section AcDb:Classes holds more than 65536 classes");
    DwgClass c;
    c.number = d.read_bs();
    c.proxy_flags = d.read_bs();
    c.application = s.text();
    c.class_name = s.text();
    c.record_name = s.text();
    c.was_zombie = d.read_b();
    const std::int16_t item_class = d.read_bs();
    c.is_entity = item_class == 0x1F2;
    if (cx.r2004_plus()) {
      c.instance_count = d.read_bl();
      d.read_bs();  // the file version that created the class
      d.read_bs();  // its maintenance version
      d.read_bl();
      d.read_bl();
    }
    cx.document.classes.push_back(std::move(c));
  }
}

}  // namespace korvaine::dwg
