/*
 * Builds pixel buffers with known samples and encodes them through libpng, stb, libtiff, libwebp
 * or OpenEXR into byte vectors; the GIF is a literal. The encoders read an Image's pixels as
 * tightly packed rows and take the channel count or pixel format from its layout. The stb and
 * OpenEXR writers collect their output in memory through a callback and a stream class, while TIFF
 * output takes a detour through a temporary file. Failures of libpng, of creating temporary names
 * and of writing files surface as std::runtime_error.
 */
#include "tests/formats/images/image_fixtures.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <half.h>
#include <png.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace korvaine::test_images {
namespace fs = std::filesystem;
using images::Image;
using images::PixelLayout;

Image pattern_image(PixelLayout layout, std::uint32_t width, std::uint32_t height) {
  Image image;
  image.layout = layout;
  image.width = width;
  image.height = height;
  image.pixels.resize(image.row_bytes() * height);
  std::uint32_t channels = images::channel_count(layout);
  std::size_t samples = std::size_t{width} * height * channels;
  for (std::size_t i = 0; i < samples; ++i) {
    switch (images::sample_type(layout)) {
      case images::SampleType::u8:
        // The second term adds 11 per whole pixel, so neighbouring pixels differ by more than the
        // sample step. In rgb8, sample 3 opens the second pixel and gets 3 * 37 + 1 * 11 = 122.
        image.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / channels * 11) & 0xff);
        break;
      case images::SampleType::u16: {
        // 4099 is odd, so the values modulo 65536 do not repeat within the first 65536 samples.
        // Both bytes vary, which shows up a swapped or dropped low byte.
        auto v = static_cast<std::uint16_t>((i * 4099 + 17) & 0xffff);
        std::memcpy(image.pixels.data() + i * 2, &v, 2);
        break;
      }
      case images::SampleType::f32: {
        // Runs from -0.5 (i = 0) to 1.5 (i = 16) and then repeats, so the samples include values
        // below 0 and above 1.
        float v = static_cast<float>(i % 17) / 8.0f - 0.5f;
        std::memcpy(image.pixels.data() + i * 4, &v, 4);
        break;
      }
    }
  }
  return image;
}

Image solid_rgba8(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b, std::uint8_t a) {
  Image image;
  image.layout = PixelLayout::rgba8;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = a;
  }
  return image;
}

namespace {

// stb may call this many times for one image, so each piece is appended; context must point to the
// Bytes being filled.
void append_to(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

int components(const Image& image) {
  return static_cast<int>(images::channel_count(image.layout));
}

}  // namespace

Bytes png_bytes(const Image& image) {
  png_image description{};
  description.version = PNG_IMAGE_VERSION;
  description.width = image.width;
  description.height = image.height;
  static const png_uint_32 formats[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB,
                                        PNG_FORMAT_RGBA};
  // Indexed by channel count minus one, so the table must stay in the order grey, grey with alpha,
  // RGB, RGBA.
  description.format = formats[components(image) - 1];
  // The linear flag tells libpng that the samples are 16 bits wide; without it the buffer would be
  // read as bytes.
  if (images::sample_type(image.layout) == images::SampleType::u16)
    description.format |= PNG_FORMAT_FLAG_LINEAR;
  // Two passes: with a null buffer libpng only reports the size needed, and the second call
  // encodes into a buffer of that size. The zero before the pixels keeps 16-bit samples from being
  // reduced to 8, and the zero after them means rows without padding.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&description, nullptr, &size, 0, image.pixels.data(), 0,
                                 nullptr)) {
    throw std::runtime_error(description.message);
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&description, out.data(), &size, 0, image.pixels.data(), 0,
                                 nullptr)) {
    throw std::runtime_error(description.message);
  }
  // The second call sets size to the bytes really written, so the buffer is cut to that.
  out.resize(size);
  return out;
}

Bytes jpeg_bytes(const Image& image, int quality) {
  Bytes out;
  stbi_write_jpg_to_func(append_to, &out, static_cast<int>(image.width),
                         static_cast<int>(image.height), components(image), image.pixels.data(),
                         quality);
  return out;
}

Bytes bmp_bytes(const Image& image) {
  Bytes out;
  stbi_write_bmp_to_func(append_to, &out, static_cast<int>(image.width),
                         static_cast<int>(image.height), components(image), image.pixels.data());
  return out;
}

Bytes tga_bytes(const Image& image) {
  Bytes out;
  stbi_write_tga_to_func(append_to, &out, static_cast<int>(image.width),
                         static_cast<int>(image.height), components(image), image.pixels.data());
  return out;
}

Bytes tiff_bytes(const Image& image) {
  std::string path = (fs::temp_directory_path() / "korvaine-tiff-XXXXXX").string();
  // mkstemp replaces the X characters in place, so name points into path and stays valid only
  // while path is alive and unchanged.
  char* name = path.data();
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  TIFF* tiff = TIFFOpen(name, "w");
  int channels = components(image);
  std::uint16_t bits = static_cast<std::uint16_t>(images::bytes_per_sample(image.layout) * 8);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One and two channels are stored as grey where zero is black, three and four as RGB.
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // Two rows per strip make even small images span several strips: a height of 5 gives strips of
  // 2, 2 and 1 rows.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
  // The photometric tag accounts for one or three channels only, so a second or fourth must be
  // declared as an extra sample, here alpha that is not premultiplied.
  if (channels == 2 || channels == 4) {
    std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(image.pixels.data() + y * image.row_bytes()),
                      y, 0);
  }
  // Closing writes the last strip and the directory, so it has to come before the file is read
  // back.
  TIFFClose(tiff);
  std::ifstream in(name, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(name);
  return out;
}

Bytes webp_bytes(const Image& image) {
  std::uint8_t* data = nullptr;
  int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  std::size_t size = image.layout == PixelLayout::rgba8
                         ? WebPEncodeLosslessRGBA(image.pixels.data(), w, h, w * 4, &data)
                         : WebPEncodeLosslessRGB(image.pixels.data(), w, h, w * 3, &data);
  // The encoder allocates data itself, so the bytes are copied out before WebPFree releases them.
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

// Written out by hand: the 2 × 1 size stands in both the screen and the image descriptor, and
// other pixels would need other LZW codes.
Bytes gif_red_blue_2x1() {
  return {'G',  'I', 'F',  '8',  '9', 'a',  2, 0, 1, 0, 0x80, 0, 0,  // screen 2 × 1, 2-colour table
          0xff, 0,   0,    0,    0,   0xff,                          // red, blue
          0x2c, 0,   0,    0,    0,   2,    0, 1, 0, 0,              // image descriptor
          2,    2,   0x44, 0x0a, 0,                                  // LZW: clear, 0, 1, end
          0x3b};
}

namespace {

// A seekable output stream over a byte vector, needed because OpenEXR goes back to fill in its
// line offset table after the pixels.
class MemoryOut final : public Imf::OStream {
 public:
  MemoryOut() : Imf::OStream("memory") {}
  void write(const char c[], int n) override {
    // Grows only when the write passes the end, so a write after seeking back overwrites. With 10
    // bytes held, seeking to 4 and writing 8 leaves 12 bytes.
    if (position_ + n > bytes.size()) bytes.resize(position_ + n);
    std::memcpy(bytes.data() + position_, c, n);
    position_ += n;
  }
  std::uint64_t tellp() override { return position_; }
  void seekp(std::uint64_t position) override { position_ = position; }
  Bytes bytes;

 private:
  std::uint64_t position_ = 0;
};

}  // namespace

Bytes exr_bytes(std::uint32_t width, std::uint32_t height,
                const std::vector<ExrChannelData>& channels) {
  Imf::Header header(static_cast<int>(width), static_cast<int>(height));
  // The frame buffer keeps raw pointers into these vectors and into the caller's samples, so both
  // must stay in place until writePixels returns. Each channel needs width × height samples.
  std::vector<std::vector<half>> halves(channels.size());
  Imf::FrameBuffer frame;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const ExrChannelData& channel = channels[c];
    header.channels().insert(channel.name, Imf::Channel(channel.half ? Imf::HALF : Imf::FLOAT));
    if (channel.half) {
      halves[c].assign(channel.samples.begin(), channel.samples.end());
      // The strides are in bytes: at width 3 a half channel steps 2 per sample and 6 per row, a
      // float channel 4 and 12.
      frame.insert(channel.name, Imf::Slice(Imf::HALF, reinterpret_cast<char*>(halves[c].data()),
                                            sizeof(half), sizeof(half) * width));
    } else {
      frame.insert(
          channel.name,
          Imf::Slice(Imf::FLOAT,
                     const_cast<char*>(reinterpret_cast<const char*>(channel.samples.data())),
                     sizeof(float), sizeof(float) * width));
    }
  }
  MemoryOut out;
  {
    // The inner scope matters: the file's destructor completes the line offset table in out, so it
    // must run before the bytes are moved away.
    Imf::OutputFile file(out, header, 0);
    file.setFrameBuffer(frame);
    file.writePixels(static_cast<int>(height));
  }
  return std::move(out.bytes);
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open ends up here too, because writing to an unopened stream leaves it in a failed
  // state.
  if (!out) throw std::runtime_error("could not write " + path.string());
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "korvaine-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has put the real folder name into pattern, so it is copied only after the call.
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a file system error from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace korvaine::test_images
