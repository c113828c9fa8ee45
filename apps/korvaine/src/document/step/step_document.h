// Building the scene of a STEP or IGES file from its CadTessellation (fresh or cached): one
// mesh per (solid, colour), materials from the triangle colour and from appearance records in
// the STEP text (names with material words, transparency, specular exponent), the part tree
// and the layers. Cannot fail: its input has passed the tessellation or cache checks, and
// unreadable STEP text only means fewer appearances. Pure apart from reading the source.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/step_cache/cad_tessellation.h"

namespace korvaine::document {

using Rgb8 = std::array<std::uint8_t, 3>;

struct CadAppearance {
  std::string name;               // material or colour name; empty when none is known
  std::optional<float> opacity;   // 0..1
  std::optional<float> roughness;  // 0.04..1
  bool operator==(const CadAppearance&) const = default;
};

using CadAppearances = std::map<Rgb8, CadAppearance>;

// True when the extension is "igs" or "iges" in any ASCII case (valid UTF-8 only).
bool is_iges_path(const std::filesystem::path& path);

// The appearances the STEP text declares; empty when the stream fails while reading.
CadAppearances scan_step_appearances(std::istream& text);

// The scene for `mesh`; STEP sources are scanned for appearances, IGES meshes are
// double-sided and their generated parts are named "Part n" instead of "Solid n".
ImportedContent build_step_document(const CadTessellation& mesh,
                                    const std::filesystem::path& source);

}  // namespace korvaine::document
