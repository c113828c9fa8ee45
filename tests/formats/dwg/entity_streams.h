// Decoding one entity kind from hand-built streams: the test writes the kind's data, string and
// handle streams field by field with the bit writer, and `decode_kind_streams` runs the kind's
// decoder over them as the object decoder would after the common entity data. Test code only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/dwg/decode_context.h"
#include "formats/dwg/entities.h"
#include "tests/formats/dwg/bit_writer.h"

namespace korvaine::dwg::testing {

struct KindStreams {
  BitWriter data;
  BitWriter strings;  // R2007 and later: the texts (TU); earlier versions write TV into `data`
  BitWriter handles;
};

struct DecodedKind {
  DwgObject object;
  EntityLinks links;
  bool decoded = false;
  std::uint64_t data_bits_left = 0;  // 0: the decoder read the data stream to its exact end
  std::string failure;               // the decoder's failure text, if it failed
  std::vector<DwgDiagnostic> diagnostics;  // the soft problems the decoder reported
};

inline DecodedKind decode_kind_streams(DwgVersion version, std::uint16_t type, std::string type_name,
                                       const KindStreams& streams) {
  DwgDocument document;
  Diagnostics diagnostics;
  ReadOptions options;
  DecodeContext context{document, diagnostics, options, version, std::make_unique<dxf::TextDecoder>("WINDOWS-1252")};
  DecodedKind out;
  out.object.handle = 0x42;
  out.object.type = type;
  out.object.type_name = std::move(type_name);
  out.object.is_entity = true;
  const std::uint64_t data_bits = streams.data.bit_count();
  Streams s{BitReader(streams.data.bytes()), BitReader(streams.strings.bytes()), BitReader(streams.handles.bytes()),
            at_least(version, DwgVersion::AC1021), &context};
  s.data.limit(data_bits);
  s.strings.limit(streams.strings.bit_count());
  try {
    out.decoded = decode_entity_kind(s, out.object, out.links);
    out.data_bits_left = s.data.bits_left();
  } catch (const BitFailure& f) {
    out.failure = f.message;
  }
  out.diagnostics = diagnostics.take();
  return out;
}

// A handle reference as the handle stream stores it (code 5, absolute).
inline void handle_ref(BitWriter& w, std::uint64_t handle) { w.h(5, handle); }

}  // namespace korvaine::dwg::testing
