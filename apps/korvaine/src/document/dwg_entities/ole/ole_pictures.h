// Embedded OLE pictures of DWG drawings as drawing items: the presentation the DWG reader found
// in an OLE2FRAME (image-file bytes, a device-independent bitmap, or an enhanced metafile that
// does nothing but place one bitmap) is decoded into RGBA8 pixels within fixed limits and turned
// into per-colour rectangle items over the frame (raster_images.h). Windows metafiles and
// metafiles that draw anything else give no picture. Pure functions; any thread. Every failure
// is silent: no picture, no items.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/raster_images/raster_images.h"
#include "formats/dwg/dwg_document.h"
#include "formats/images/image.h"

namespace korvaine::document {

// RGBA8 pixels, rows from the top.
using DecodedPicture = images::Image;

inline constexpr std::size_t max_ole_picture_bytes = 33'554'432;
inline constexpr std::uint32_t max_ole_picture_side = 4096;
inline constexpr std::uint64_t max_ole_picture_pixels = 1'048'576;
inline constexpr std::uint64_t max_ole_decoder_bytes = 67'108'864;

// A whole image file recognised by its content; none over 32 MiB, over 1,048,576 pixels (read
// from the header before decoding), over 4096 pixels a side or 64 MiB of decoding.
std::optional<DecodedPicture> decode_ole_image(std::span<const std::uint8_t> bytes);

// A bitmap without file header (header sizes 40 to 124), given the BMP file header its
// palette and masks ask for and decoded as above.
std::optional<DecodedPicture> dib_to_bmp_image(std::span<const std::uint8_t> bytes);

// The bitmap of a metafile whose records, besides header, state and attribute records, are one
// source-copy EMR_STRETCHDIBITS of the whole bitmap, no-op EMR_BITBLT records and
// EMR_EXTTEXTOUTW records of spaces only.
std::optional<DecodedPicture> emf_bitmap_image(std::span<const std::uint8_t> bytes);

// The picture of an OLE presentation by its kind; none for a Windows metafile or no picture.
std::optional<DecodedPicture> decode_ole_presentation(const dwg::OlePresentation& presentation);

// The upper-left and lower-right corners of an OLE2FRAME as the reader found them at the head
// of its OLE data; none when it found no corners there.
std::optional<PictureFrame> ole_frame_placement(const dwg::DwgOleFrame& frame, std::string layer);

}  // namespace korvaine::document
