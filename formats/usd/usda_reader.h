// The USD text format (USDA): bytes of one layer in, a Layer out. Reads the syntax USD tools
// write: the "#usda 1.0" header, layer, prim, property and variant metadata, def / over /
// class prims, variant set blocks, list-edit prefixes (prepend, append, add, delete, reorder),
// custom and uniform properties, default values, .timeSamples and .connect, relationships,
// None, every literal form, and #, // and /* */ comments.
//
// Errors name the place: "USDA line 12, column 5: expected '=' or '(' after attribute points".
// Limits are options; a default-constructed UsdaOptions is valid. Starts no threads; any
// thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "formats/usd/layer.h"
#include "libs/base/result.h"

namespace korvaine::usd {

struct UsdaOptions {
  // Prims, variants, metadata blocks, dictionaries and brackets inside one another.
  std::uint32_t max_nesting_levels = 512;
  // Stored as the layer's identifier.
  std::string identifier;
};

// True when the bytes start like a text layer ("#usda").
bool looks_like_usda(std::span<const std::uint8_t> bytes);

base::Result<Layer> read_usda(std::span<const std::uint8_t> bytes, const UsdaOptions& options = {});

}  // namespace korvaine::usd
