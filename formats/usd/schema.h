// The typed schemas the importers test prims against, as rows of (name, base), and the
// fallback values of the schema attributes the importers read when nothing is authored.
// A type that no row names is compared by its exact name only. Pure functions over static
// tables; any thread.
#pragma once

#include <string_view>

#include "formats/usd/usd_value.h"

namespace korvaine::usd {

// True when `type_name` is `schema` or derives from it ("Mesh" is a "Gprim", a "Boundable",
// an "Imageable" …).
bool schema_is_a(std::string_view type_name, std::string_view schema);

// The fallback of `attribute` on a prim of type `type_name` (searched along the bases), or
// null when the schema declares none.
const Value* schema_fallback(std::string_view type_name, std::string_view attribute);

}  // namespace korvaine::usd
