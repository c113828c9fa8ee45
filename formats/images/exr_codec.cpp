// OpenEXR through the OpenEXR 3 library, read from memory with no worker threads. The RGB
// decoder needs R, G and B (A optional) and gives float pixels; read_exr_layer gives every
// channel of the first part for files that hold other channels.
#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>

#include <cstring>
#include <exception>
#include <span>
#include <string>

#include "formats/images/codecs_internal.h"

namespace korvaine::images {
namespace {

// Lets the OpenEXR library read the caller's bytes through its own stream interface. It holds only
// a view, so the bytes must outlive it. The functions below declare the stream before the
// InputFile that reads from it, so the file is destroyed first.
class MemoryStream final : public Imf::IStream {
 public:
  explicit MemoryStream(detail::Bytes bytes) : Imf::IStream("image"), bytes_(bytes) {}

  bool read(char out[], int count) override {
    // seekg accepts any position, so a position past the end has to be caught before the
    // subtraction, which is unsigned and would wrap: with 10 bytes and position 12 the remainder
    // would look huge and memcpy would read outside the buffer. A negative count is refused before
    // it is cast to unsigned.
    if (count < 0 || position_ > bytes_.size() ||
        bytes_.size() - position_ < std::uint64_t(count)) {
      // The library expects stream failures as exceptions; the catch block of each entry point
      // turns this one into an error result.
      throw Iex::InputExc("the file ends early");
    }
    std::memcpy(out, bytes_.data() + position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::uint64_t>(count);
    // False means that the last byte has been consumed, not that the read failed.
    return position_ < bytes_.size();
  }
  std::uint64_t tellg() override { return position_; }
  void seekg(std::uint64_t position) override { position_ = position; }

 private:
  detail::Bytes bytes_;
  std::uint64_t position_ = 0;
};

// The box has inclusive corners and may start anywhere, even at negative coordinates. The sides
// are 64-bit because a box spanning the full int range is 2^32 wide.
struct Window {
  Imath::Box2i box;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

Window data_window(const Imf::Header& header) {
  Window w;
  w.box = header.dataWindow();
  // Widened before subtracting, since the difference of two ints may not fit an int. Both corners
  // belong to the window, hence the + 1: min -5 and max 4 give 10 columns.
  std::int64_t width = std::int64_t{w.box.max.x} - w.box.min.x + 1;
  std::int64_t height = std::int64_t{w.box.max.y} - w.box.min.y + 1;
  // An inverted box becomes a zero side, so callers have a single empty case to handle.
  w.width = width > 0 ? static_cast<std::uint64_t>(width) : 0;
  w.height = height > 0 ? static_cast<std::uint64_t>(height) : 0;
  return w;
}

// True when the file is read as grey from its Y channel.
bool luminance_only(const Imf::Header& header, const DecodeOptions& options) {
  const Imf::ChannelList& channels = header.channels();
  // One of R, G or B is enough to turn this off: a file with Y and R takes the RGB path and is
  // refused there for lacking G.
  return options.exr_grey_from_luminance && channels.findChannel("Y") &&
         !channels.findChannel("R") && !channels.findChannel("G") && !channels.findChannel("B");
}

// Checks the header and describes the image for both exr_info and exr_decode, so the reported
// layout is the one decoded. With `luminance` set only Y is required, but the layout is still
// three or four float channels.
base::Result<ImageInfo> rgb_info(const Imf::Header& header, bool luminance = false) {
  const Imf::ChannelList& channels = header.channels();
  static constexpr const char* colour[] = {"R", "G", "B"};
  static constexpr const char* grey[] = {"Y"};
  for (const char* name :
       luminance ? std::span<const char* const>(grey) : std::span<const char* const>(colour)) {
    const Imf::Channel* channel = channels.findChannel(name);
    if (!channel)
      return base::make_error("could not decode OpenEXR image: it has no R, G and B channels");
    // A subsampled channel stores fewer samples than the window has pixels, while exr_decode lays
    // out one sample per pixel.
    if (channel->xSampling != 1 || channel->ySampling != 1) {
      return base::make_error(std::string("could not decode OpenEXR image: channel ") + name +
                              " is subsampled");
    }
  }
  Window w = data_window(header);
  // These bounds make the casts to 32 bits below lossless.
  if (w.width == 0 || w.height == 0 || w.width > UINT32_MAX || w.height > UINT32_MAX) {
    return base::make_error("could not decode OpenEXR image: the data window of " +
                            std::to_string(w.width) + " × " + std::to_string(w.height) +
                            " pixels is not usable");
  }
  bool alpha = channels.findChannel("A") != nullptr;
  return ImageInfo{ImageFormat::exr, static_cast<std::uint32_t>(w.width),
                   static_cast<std::uint32_t>(w.height),
                   alpha ? PixelLayout::rgba32f : PixelLayout::rgb32f};
}

}  // namespace

namespace detail {

base::Result<ImageInfo> exr_info(Bytes bytes, const DecodeOptions& options) {
  try {
    MemoryStream stream(bytes);
    Imf::InputFile file(stream, 0);
    return rgb_info(file.header(), luminance_only(file.header(), options));
  } catch (const std::exception& e) {
    return base::make_error(std::string("could not decode OpenEXR image: ") + e.what());
  }
}

base::Result<Image> exr_decode(Bytes bytes, const DecodeOptions& options) {
  try {
    MemoryStream stream(bytes);
    Imf::InputFile file(stream, 0);
    const bool luminance = luminance_only(file.header(), options);
    auto info = rgb_info(file.header(), luminance);
    if (!info) return std::move(info).take_error();
    // The size is checked here before pixel memory is allocated, and the buffer must exist before
    // the slices below can point into it.
    auto allocated = allocate_decoded_image(*info, 0, options.limits, bytes.size());
    if (!allocated) return std::move(allocated).take_error();
    Image image = std::move(*allocated);
    image.color.transfer = 8;  // linear
    std::uint32_t channels = channel_count(image.layout);
    // rgb_info yields only rgb32f or rgba32f, so a pixel is 12 or 16 bytes.
    std::size_t x_stride = sizeof(float) * channels;
    Imath::Box2i box = file.header().dataWindow();
    Imf::FrameBuffer frame;
    // The order here is the order of the interleaved samples: index c also gives the byte offset c
    // × 4 inside a pixel, so A lands at offset 12.
    const char* names[] = {"R", "G", "B", "A"};
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (luminance && (c == 1 || c == 2)) continue;  // filled from Y below
      // Slice::Make is given the data window so that its top left corner, wherever it lies, maps
      // to the first byte of the buffer. Asking for FLOAT makes the library convert samples stored
      // as half or unsigned integers.
      frame.insert(luminance && c == 0 ? "Y" : names[c],
                   Imf::Slice::Make(Imf::FLOAT, image.pixels.data() + c * sizeof(float), box,
                                    x_stride, image.row_bytes()));
    }
    // The frame buffer must be set before readPixels, which writes through its slices. Both row
    // numbers are inclusive window coordinates, not indices from zero.
    file.setFrameBuffer(frame);
    file.readPixels(box.min.y, box.max.y);
    if (luminance) {
      float* p = reinterpret_cast<float*>(image.pixels.data());
      // Copies Y from the first slot of each pixel to the next two and leaves alpha alone. With
      // four channels, pixel 2 starts at float 8, so p[8] goes to p[9] and p[10].
      for (std::size_t i = 0, n = std::size_t{image.width} * image.height; i < n; ++i) {
        p[i * channels + 1] = p[i * channels + 2] = p[i * channels];
      }
    }
    return image;
  } catch (const std::exception& e) {
    return base::make_error(std::string("could not decode OpenEXR image: ") + e.what());
  }
}

}  // namespace detail

// Goes over the channels twice: first to refuse subsampling and count them, so the limit covers
// all of them before samples are allocated, then to allocate. The count is arbitrary and no
// PixelLayout describes it, so the limits are tested here instead of through check_decode_size.
base::Result<ExrLayer> read_exr_layer(std::span<const std::uint8_t> bytes,
                                      const DecodeLimits& limits) {
  try {
    MemoryStream stream(bytes);
    Imf::InputFile file(stream, 0);
    const Imf::Header& header = file.header();
    Window w = data_window(header);
    ExrLayer layer;
    layer.width = w.width;
    layer.height = w.height;
    std::uint64_t channel_total = 0;
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
      if (it.channel().xSampling != 1 || it.channel().ySampling != 1) {
        return base::make_error(std::string("could not read OpenEXR image: channel ") + it.name() +
                                " is subsampled");
      }
      ++channel_total;
    }
    std::uint64_t pixels = w.width * w.height;  // each < 2^33, so the product fits
    // Sides that pass the first two tests are at most 2^32 - 1, and their product fits 64 bits.
    // The memory test divides by 4 bytes per float times the channels, which cannot overflow the
    // way a product could: 1 GiB and 5 channels admit 53687091 pixels. Without channels it is
    // skipped, as the divisor would be zero.
    if (w.width > limits.max_width || w.height > limits.max_height ||
        (channel_total > 0 && pixels > limits.max_alloc_bytes / (4 * channel_total))) {
      return base::make_error("could not read OpenEXR image: " + std::to_string(w.width) + " × " +
                              std::to_string(w.height) + " pixels of " +
                              std::to_string(channel_total) +
                              " channels exceed the decoding memory limit of " +
                              std::to_string(limits.max_alloc_bytes) + " bytes");
    }
    // An empty window or a file without channels is a success with the size filled in and no
    // channels, whereas rgb_info treats an empty window as an error.
    if (pixels == 0 || channel_total == 0) return layer;
    Imf::FrameBuffer frame;
    layer.channels.reserve(channel_total);
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
      ExrChannel& channel = layer.channels.emplace_back();
      channel.name = it.name();
      channel.samples.resize(pixels);
    }
    for (ExrChannel& channel : layer.channels) {
      // Each channel has its own tightly packed plane. The slice keeps a raw pointer into
      // `samples`, so those vectors must not be resized until readPixels has returned.
      frame.insert(channel.name, Imf::Slice::Make(Imf::FLOAT, channel.samples.data(), w.box,
                                                  sizeof(float), sizeof(float) * w.width));
    }
    file.setFrameBuffer(frame);
    file.readPixels(w.box.min.y, w.box.max.y);
    return layer;
  } catch (const std::exception& e) {
    return base::make_error(std::string("could not read OpenEXR image: ") + e.what());
  }
}

}  // namespace korvaine::images
