// OpenEXR through the OpenEXR 3 library, written into memory with no worker threads.
#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfTiledOutputFile.h>

#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "formats/image_encoders/image_encoders.h"

namespace korvaine::images {
namespace {

// An output stream into a growing byte vector; seeks past the end fill with zeros when
// written (the library seeks back to patch the offset table).
class MemoryOutput final : public Imf::OStream {
 public:
  explicit MemoryOutput(EncodedBytes& out) : Imf::OStream("memory"), out_(out) {}
  void write(const char c[], int n) override {
    // Checked before the cast below, because a negative count turned into an unsigned 64-bit
    // number would become a huge end position.
    if (n < 0) throw Iex::ArgExc("negative write length");
    const std::uint64_t end = position_ + static_cast<std::uint64_t>(n);
    // Grows only, so a write after seeking back overwrites bytes in place and keeps what follows
    // them.
    if (end > out_.size()) out_.resize(end);
    std::memcpy(out_.data() + position_, c, static_cast<std::size_t>(n));
    position_ = end;
  }
  std::uint64_t tellp() override { return position_; }
  void seekp(std::uint64_t position) override { position_ = position; }

 private:
  EncodedBytes& out_;
  std::uint64_t position_ = 0;
};

// Describes the caller's interleaved floats without copying them, so the pixels must outlive every
// use of the returned buffer. Slice takes a mutable pointer, hence the const_cast; an output file
// only reads through it.
Imf::FrameBuffer rgba_frame_buffer(const float* rgba, std::uint32_t width) {
  Imf::FrameBuffer buffer;
  const std::size_t x_stride = 4 * sizeof(float);
  const std::size_t y_stride = x_stride * width;
  const char* names[] = {"R", "G", "B", "A"};
  for (int c = 0; c < 4; ++c) {
    // Each channel starts c floats into the first pixel and steps over whole pixels. At width 100
    // the strides are 16 and 1600 bytes, so G of pixel (2, 1) lies at 4 + 1600 + 32 = byte 1636.
    char* base = reinterpret_cast<char*>(const_cast<float*>(rgba + c));
    buffer.insert(names[c], Imf::Slice(Imf::FLOAT, base, x_stride, y_stride));
  }
  return buffer;
}

}  // namespace

base::Result<EncodedBytes> encode_exr_rgba32f(std::span<const float> rgba, std::uint32_t width,
                                              std::uint32_t height, ExrLayout layout) {
  if (width == 0 || height == 0) return base::make_error("the image has no pixels");
  // Header, writePixels and the tile calls work in int, so this must precede the casts below.
  if (width > INT_MAX || height > INT_MAX) {
    return base::make_error("the image is larger than " + std::to_string(INT_MAX) + " pixels on a side");
  }
  // Multiplied in 64 bits; with both sides at most 2^31 − 1 the product stays below 2^64.
  if (rgba.size() != std::uint64_t{width} * height * 4) {
    return base::make_error(std::to_string(rgba.size()) + " values do not hold a " + std::to_string(width) +
                            " × " + std::to_string(height) + " RGBA image");
  }
  EncodedBytes out;
  try {
    Imf::Header header(static_cast<int>(width), static_cast<int>(height));
    // The library matches channels to the frame buffer's slices by name, so these names and the
    // FLOAT type must agree with rgba_frame_buffer.
    for (const char* name : {"R", "G", "B", "A"}) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
    MemoryOutput stream(out);
    const Imf::FrameBuffer buffer = rgba_frame_buffer(rgba.data(), width);
    if (layout == ExrLayout::zip_scan_lines) {
      header.compression() = Imf::ZIP_COMPRESSION;
      header.lineOrder() = Imf::INCREASING_Y;
      // Declared after the stream and inside this block on purpose: the file's destructor seeks
      // back through the stream to fill in the offset table, so it must run before `out` is
      // returned.
      Imf::OutputFile file(stream, header, 0);
      file.setFrameBuffer(buffer);
      file.writePixels(static_cast<int>(height));
    } else {
      const bool rle = layout == ExrLayout::rle_tiles_64;
      const unsigned tile = rle ? 64 : 256;
      header.compression() = rle ? Imf::RLE_COMPRESSION : Imf::PIZ_COMPRESSION;
      header.lineOrder() = Imf::RANDOM_Y;
      header.setTileDescription(Imf::TileDescription(tile, tile, Imf::ONE_LEVEL));
      Imf::TiledOutputFile file(stream, header, 0);
      file.setFrameBuffer(buffer);
      // Tile bounds are inclusive and partial tiles at the edges count: a width of 300 gives 5
      // columns of 64, numbered 0 to 4, or 2 columns of 256.
      file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    }
  } catch (const std::bad_alloc&) {
    return base::make_error("out of memory");
  } catch (const std::exception& e) {
    // Iex exceptions derive from std::exception and end here, as does bad_alloc, which therefore
    // needs its own handler first.
    return base::make_error(e.what());
  }
  return out;
}

}  // namespace korvaine::images
