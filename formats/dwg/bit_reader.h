// Reading the bit-packed values of DWG data: every primitive of the format (B, BB, 3B, BS, BL,
// BLL, BD, DD, RC, RS, RL, RD, MC, UMC, MS, H, TV, TU, TF, CMC, ENC, BE, BT, OT) from a byte
// span, most significant bit of each byte first. A reader never looks past its end bit: a read
// that would throws `BitFailure` naming the primitive and the bit position, which the section
// and object decoders catch and turn into an error or a diagnostic. The reader does not own the
// bytes. Single-thread object; cheap to copy (a copy is an independent cursor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvaine::dwg {

// Thrown by readers and decoders inside the library only; never crosses `read_dwg`.
struct BitFailure {
  std::string message;
};

[[noreturn]] void fail(std::string message);

struct Point2 {
  double x = 0;
  double y = 0;
  bool operator==(const Point2&) const = default;
};

struct Point3 {
  double x = 0;
  double y = 0;
  double z = 0;
  bool operator==(const Point3&) const = default;
};

// A handle reference as stored: its code (2..5 absolute owner/pointer kinds, 6/8/10/12 relative
// forms) and the absolute handle it names (0 for none).
struct HandleRef {
  std::uint8_t code = 0;
  std::uint64_t handle = 0;
};

// The colour of a CMC or ENC value. `index` is the ACI number as stored (0 by block, 256 by
// layer, negative for a layer that is off); `rgb` is the 32-bit value of R2004 and later (top
// byte 0xC0 by layer, 0xC1 by block, 0xC2 true colour, 0xC3 indexed, 0xC8 none).
struct StoredColour {
  std::int16_t index = 0;
  std::uint32_t rgb = 0;
  bool has_rgb = false;
  std::uint32_t transparency = 0;
  bool has_transparency = false;
  bool has_book_handle = false;  // ENC: a colour-book handle follows in the handle stream
  std::string name;       // CMC colour name, raw bytes of the file's text form
  std::string book_name;  // CMC colour book name
};

class BitReader {
 public:
  BitReader() = default;
  // Reads bits [0, 8 * bytes.size()).
  explicit BitReader(std::span<const std::uint8_t> bytes)
      : bytes_(bytes), end_bit_(std::uint64_t{bytes.size()} * 8) {}

  std::uint64_t position() const { return bit_; }
  std::uint64_t end() const { return end_bit_; }
  std::uint64_t bits_left() const { return bit_ <= end_bit_ ? end_bit_ - bit_ : 0; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Moves the cursor; past the end fails.
  void seek(std::uint64_t bit);
  // Lowers the end bit (never raises it past the bytes); positions past it fail.
  void limit(std::uint64_t end_bit);
  // The next byte boundary.
  void align();

  // Raw values, little-endian bytes at any bit position.
  std::uint8_t read_b() { return static_cast<std::uint8_t>(read_bits(1, "B")); }
  std::uint8_t read_bb() { return static_cast<std::uint8_t>(read_bits(2, "BB")); }
  std::uint8_t read_3b();
  std::uint8_t read_rc() { return static_cast<std::uint8_t>(read_bits(8, "RC")); }
  std::uint16_t read_rs();
  std::uint32_t read_rl();
  std::uint64_t read_rll();
  double read_rd();
  void read_bytes(std::span<std::uint8_t> out, const char* what = "RC");

  // Compressed values.
  std::int16_t read_bs();
  std::int32_t read_bl();
  std::uint32_t read_bl_unsigned() { return static_cast<std::uint32_t>(read_bl()); }
  std::uint64_t read_bll();
  double read_bd();
  double read_dd(double default_value);
  std::int64_t read_mc();
  std::uint64_t read_umc();
  std::uint32_t read_ms();
  // Object type: a BS before R2010, the two-bit form of R2010 and later.
  std::uint16_t read_ot(bool r2010_form);
  // Extrusion and thickness: their one-bit defaults exist from R2000 on.
  Point3 read_be(bool r2000_form);
  double read_bt(bool r2000_form);

  Point2 read_2rd();
  Point3 read_3rd();
  Point2 read_2bd();
  Point3 read_3bd();
  Point2 read_2dd(const Point2& default_value);
  Point3 read_3dd(const Point3& default_value);

  // H: the code, the counter and the handle bytes; relative codes resolve against `reference`.
  HandleRef read_h(std::uint64_t reference = 0);

  // TV: a BS length and that many bytes (trailing NULs dropped), as stored.
  std::string read_tv();
  // TU: a BS length and that many UTF-16LE code units, as UTF-8 (trailing NULs dropped; bad
  // surrogates become U+FFFD).
  std::string read_tu();
  // TF: exactly `size` bytes.
  std::string read_tf(std::size_t size);

  // CMC: a BS index before R2004; from R2004 the index, the RGB value, the colour byte and the
  // names it announces. Names are read with `read_text` (TV or TU by version).
  StoredColour read_cmc(bool r2004_form, bool unicode_names);
  // ENC (R2004 and later): flags and index, then RGB and transparency as the flags announce.
  StoredColour read_enc();

  // Bits read so far must not exceed the end; used after a decoder's last read.
  [[noreturn]] void fail_at(const char* what, std::uint64_t bits_needed) const;

 private:
  std::uint64_t read_bits(unsigned count, const char* what);
  void need(std::uint64_t bits, const char* what) const {
    if (bits > end_bit_ || bit_ > end_bit_ - bits) fail_at(what, bits);
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t bit_ = 0;
  std::uint64_t end_bit_ = 0;
};

// UTF-16LE code units to UTF-8; unpaired surrogates become U+FFFD.
void append_utf16_as_utf8(std::span<const std::uint16_t> units, std::string& out);

}  // namespace korvaine::dwg
