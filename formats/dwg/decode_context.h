// The state the section decoders share: the document being filled, the diagnostics, the
// version tests and the text decoding of the file. Internal to formats/dwg; single-thread.
#pragma once

#include <memory>
#include <string>

#include "formats/dwg/bit_reader.h"
#include "formats/dwg/dwg_internal.h"
#include "formats/dxf/text_decoder.h"

namespace korvaine::dwg {

struct DecodeContext {
  DwgDocument& document;
  Diagnostics& diagnostics;
  const ReadOptions& options;
  DwgVersion version = DwgVersion::Unknown;
  std::unique_ptr<dxf::TextDecoder> decoder;
  std::uint64_t header_bits_left = 0;  // bits of the header data after its last variable

  bool r13_14() const { return at_most(version, DwgVersion::AC1014); }
  bool r2000_plus() const { return at_least(version, DwgVersion::AC1015); }
  bool r2004_plus() const { return at_least(version, DwgVersion::AC1018); }
  bool r2007_plus() const { return at_least(version, DwgVersion::AC1021); }
  bool r2010_plus() const { return at_least(version, DwgVersion::AC1024); }
  bool r2013_plus() const { return at_least(version, DwgVersion::AC1027); }
  bool r2018_plus() const { return at_least(version, DwgVersion::AC1032); }

  // Code-page bytes as UTF-8; bytes the code page cannot convert become U+FFFD.
  std::string decode_text(const std::string& raw);
};

// The streams of one record: data, strings (from R2007 a separate stream at the end of the
// data, before that the data stream itself) and handles.
struct Streams {
  BitReader data;
  BitReader strings;
  BitReader handles;
  bool unicode = false;
  DecodeContext* context = nullptr;

  // T: TU from the string stream (R2007 and later), or TV in the file's code page.
  std::string text() {
    if (unicode) return strings.read_tu();
    return context->decode_text(data.read_tv());
  }
  std::uint64_t handle(std::uint64_t reference) { return handles.read_h(reference).handle; }
  // CMC with its names from the string stream.
  StoredColour cmc() {
    StoredColour colour;
    colour.index = data.read_bs();
    if (!context->r2004_plus()) return colour;
    colour.rgb = data.read_bl_unsigned();
    colour.has_rgb = true;
    const std::uint8_t flags = data.read_rc();
    if (flags & 1) colour.name = text();
    if (flags & 2) colour.book_name = text();
    return colour;
  }
};

// A handle as the diagnostics write it: upper-case hexadecimal without leading zeros ("2D").
std::string hex(std::uint64_t value);

// The colour a stored CMC or ENC value names.
DwgColour colour_of(const StoredColour& colour);

// Finds the string stream of R2007 and later records that end at `end_bit` of `data`: a flag
// bit just before the end, then (reading backwards) a 15- or 30-bit size. Limits `data` to the
// bits before the string stream and returns a reader of the strings (empty when there are none).
BitReader split_string_stream(BitReader& data, std::uint64_t end_bit);

}  // namespace korvaine::dwg
