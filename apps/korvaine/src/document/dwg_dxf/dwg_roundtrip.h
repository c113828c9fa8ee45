// Round-trip values of DWG files of AC1015 and older: a newer CAD program that saves such a file
// keeps an entity's true colour in its "ACAD" extended data ("RTTcAl", a 16-bit value, then the
// colour word 0xC2RRGGBB) and a hatch's gradient fill in the binary entries of the
// "ACAD_XREC_ROUNDTRIP" extension record of its extension dictionary ("Gradient1" the
// definition, "Gradient4" the name). `restore_dwg_roundtrip_data` writes them back into the
// document's entities before it is written as DXF. Pure functions over plain data; nothing here
// fails: a value that does not read is absent and the entity keeps what the reader gave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "formats/dwg/dwg_document.h"

namespace korvaine::document {

struct RoundTripColour {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const RoundTripColour&) const = default;
};

struct RoundTripValues {
  std::optional<RoundTripColour> colour;
  std::optional<dwg::HatchGradient> gradient;
};

// Files newer than AC1015 return at once. Otherwise each entity with round-trip values gets
// the true colour in place of its colour, and a hatch the gradient (reserved 0, enabled).
void restore_dwg_roundtrip_data(dwg::DwgDocument& document);

// The values of every entity among `objects` (block-begin and block-end entities excepted),
// by handle; an entity with neither value has no entry.
std::map<std::uint64_t, RoundTripValues> scan_dwg_entity_xdata(std::span<const dwg::DwgObject> objects,
                                                               const dwg::DwgDocument& document);

// The gradient of the round-trip record of the entity `handle`: the last "Gradient1" entry
// decides, a following "Gradient4" entry names it (one that does not read removes it).
std::optional<dwg::HatchGradient> read_roundtrip_gradient(const dwg::DwgDocument& document, std::uint64_t handle);

// A "Gradient1" definition blob: kind 2 (name after the stops) or 3 ("LINEAR"), finite angle,
// shift and tint, 2 to 64 stops with rising positions from 0 to 1 and true colours.
std::optional<dwg::HatchGradient> parse_roundtrip_gradient(std::span<const std::uint8_t> bytes);

// The UTF-8 text at `offset` whose 32-bit little-endian length, terminating zero byte
// included, is stored at `offset` - 4.
std::optional<std::string> read_prefixed_name(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace korvaine::document
