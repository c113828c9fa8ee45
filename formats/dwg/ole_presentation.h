// The picture an OLE2FRAME's data carries: the OLE compound document inside the data (found by
// its signature) is opened and its streams tell what to draw: image-file bytes from the native
// data, else a device-independent bitmap, an enhanced metafile or a Windows metafile from the
// presentation streams, else nothing. Internal to formats/dwg; single-thread; no state.
#pragma once

#include <cstdint>
#include <span>

#include "formats/dwg/dwg_document.h"

namespace korvaine::dwg {

// Streams larger than this are not extracted (the pictures' limit).
inline constexpr std::uint64_t max_ole_stream_bytes = 32u << 20;

// The presentation of `data`: kind none when it holds no compound document or no picture. A
// compound document that does not read (a broken sector chain, a stream cut short) throws
// `BitFailure` naming the fault.
OlePresentation read_ole_presentation(std::span<const std::uint8_t> data);

}  // namespace korvaine::dwg
