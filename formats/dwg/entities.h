// Decoders of the entity kinds' own fields, after the common entity data. Each fills the
// object's kind record (the DXF model's records of formats/dxf, with their units: ARC, TEXT and
// INSERT angles in degrees) and the handles the object walk resolves afterwards (block, text
// style, owned vertices and attributes). Internal to formats/dwg; single-thread.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/dwg/decode_context.h"

namespace korvaine::dwg {

// Handles of an entity that name other objects, resolved once every object is read.
struct EntityLinks {
  std::uint64_t block = 0;          // INSERT, MINSERT, DIMENSION: the BLOCK_HEADER
  std::uint64_t style = 0;          // TEXT, MTEXT: the STYLE
  std::uint64_t dimension_style = 0;  // DIMENSION, LEADER: the DIMSTYLE
  std::uint64_t image_def = 0;      // IMAGE: the IMAGEDEF
  std::uint64_t first = 0, last = 0;  // R13..R2000 owned vertices or attributes
  std::vector<std::uint64_t> owned;   // R2004 and later owned vertices or attributes
};

// Decodes the fields of a kind it knows and returns true; false for the others (and for the
// variants of a known kind that are not decoded, such as multi-line attributes: their data is
// then left as OtherEntity and the links empty).
bool decode_entity_kind(Streams& s, DwgObject& object, EntityLinks& links);

}  // namespace korvaine::dwg
