// Non-fatal notes an importer can attach to its result. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korvaine::geometry2d {

enum class ImportProblemKind : std::uint8_t {
  // A unit or scale was assumed because the file did not state it (the SVG unit notes).
  UnitAssumption = 0,
  // Content the importer recognised but does not draw.
  UnsupportedContent = 1,
};

struct ImportDiagnostic {
  std::string message;
  ImportProblemKind kind = ImportProblemKind::UnitAssumption;
  bool operator==(const ImportDiagnostic&) const = default;
};

}  // namespace korvaine::geometry2d
