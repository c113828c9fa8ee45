// The 3MF package reader: finds the root model part of a package through its package
// relationships ("_rels/.rels"), by the 3D-model relationship type. The package itself stays
// with the caller, who gives the two operations the reader needs; their errors are passed on
// unchanged. Pure apart from those calls; any thread the callbacks allow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::threemf {

struct PackageAccess {
  std::function<bool(std::string_view part)> has_part;
  std::function<base::Result<std::vector<std::uint8_t>>(std::string_view part)> read_part;
};

// The root model part's name without its leading "/". Fails (category "Invalid 3MF
// structure: ") when the package has no relationships part, no 3D-model relationship, an
// external or empty target, or a target that names no part. Of several 3D-model relationships
// the first is taken and `warnings`, when given, gains "the package has more than one 3D model
// relationship; the first (<part>) is read".
base::Result<std::string> find_root_model_part(const PackageAccess& package,
                                               std::vector<std::string>* warnings = nullptr);

// Decodes URL percent escapes ("%2E" → "."): fails with "invalid percent escape at byte <n>"
// for a "%" not followed by two hexadecimal digits, and "percent escapes do not decode to
// UTF-8" when the result is not UTF-8.
base::Result<std::string> percent_decode(std::string_view text);

}  // namespace korvaine::threemf
