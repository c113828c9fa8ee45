#include "formats/dwg/compression.h"

#include <string>

#include "formats/dwg/bit_reader.h"

namespace korvaine::dwg {
namespace {

class Decompressor {
 public:
  Decompressor(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) : in_(in), out_(out) {}

  std::size_t run() {
    std::uint8_t op = next();
    if ((op & 0xF0) == 0) {
      copy_literals(literal_length(op));
      op = next();
    }
    for (;;) {
      if (op == 0x11) return at_;
      std::size_t count = 0;
      std::size_t offset = 0;
      std::size_t literals = 0;
      if (op < 0x10) {
        fail_here("a literal run where a copy opcode belongs");
      } else if (op == 0x10 || (op >= 0x12 && op <= 0x1F)) {
        count = op == 0x10 ? long_count() + 9 : (op & 0x0F) + 2;
        offset = two_byte_offset(literals) + 0x3FFF;
      } else if (op == 0x20 || op < 0x40) {
        count = op == 0x20 ? long_count() + 0x21 : op - 0x1E;
        offset = two_byte_offset(literals);
      } else {
        count = ((op & 0xF0) >> 4) - 1;
        const std::uint8_t op2 = next();
        offset = (std::size_t{op2} << 2) | ((op & 0x0C) >> 2);
        literals = op & 0x03;
      }
      copy_back(offset + 1, count);
      if (literals == 0) {
        op = next();
        if ((op & 0xF0) == 0) {
          copy_literals(literal_length(op));
          op = next();
        }
      } else {
        copy_literals(literals);
        op = next();
      }
    }
  }

 private:
  [[noreturn]] void fail_here(const std::string& what) const {
    fail("compressed data at offset " + std::to_string(pos_) + ": " + what);
  }

  std::uint8_t next() {
    if (pos_ >= in_.size()) fail_here("the data ends before the end mark");
    return in_[pos_++];
  }

  std::size_t literal_length(std::uint8_t op) {
    const std::size_t low = op & 0x0F;
    if (low != 0) return low + 3;
    std::size_t total = 0x0F;
    for (;;) {
      const std::uint8_t b = next();
      if (b != 0) return total + b + 3;
      total += 0xFF;
    }
  }

  std::size_t long_count() {
    std::size_t total = 0;
    for (;;) {
      const std::uint8_t b = next();
      if (b != 0) return total + b;
      total += 0xFF;
    }
  }

  std::size_t two_byte_offset(std::size_t& literals) {
    const std::uint8_t b1 = next();
    const std::uint8_t b2 = next();
    literals = b1 & 0x03;
    return (b1 >> 2) | (std::size_t{b2} << 6);
  }

  void copy_literals(std::size_t count) {
    if (count > in_.size() - pos_) fail_here("a literal run of " + std::to_string(count) + " bytes is past the end of the input");
    if (count > out_.size() - at_) overflow(count);
    for (std::size_t i = 0; i < count; ++i) out_[at_ + i] = in_[pos_ + i];
    pos_ += count;
    at_ += count;
  }

  void copy_back(std::size_t distance, std::size_t count) {
    if (distance > at_) {
      fail_here("a back reference of " + std::to_string(distance) + " bytes reaches before the start of the output (" +
                std::to_string(at_) + " bytes written)");
    }
    if (count > out_.size() - at_) overflow(count);
    // Byte by byte: the source may overlap the bytes being written.
    for (std::size_t i = 0; i < count; ++i) out_[at_ + i] = out_[at_ - distance + i];
    at_ += count;
  }

  [[noreturn]] void overflow(std::size_t count) const {
    fail_here("writing " + std::to_string(count) + " more bytes passes the declared size of " +
              std::to_string(out_.size()) + " bytes");
  }

  std::span<const std::uint8_t> in_;
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  std::size_t at_ = 0;
};

}  // namespace

std::size_t decompress_r2004(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return Decompressor(in, out).run();
}

}  // namespace korvaine::dwg
