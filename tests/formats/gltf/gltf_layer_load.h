// Test-side helper: one glTF input through the whole document layer (parse, validate, buffer
// import), the verdict that tests compare and cross-check.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "formats/gltf/gltf_document.h"

namespace korvaine::gltf::testing {

struct LoadedGltf {
  Document document;
  BufferData buffers;
};

// An error names the failing stage: "parse: ...", "validate: ..." or "buffers: ...".
inline Result<LoadedGltf> load_gltf_layer(const std::vector<std::uint8_t>& bytes,
                                          std::optional<std::filesystem::path> base = std::nullopt) {
  auto parsed = parse_gltf(std::make_shared<const std::vector<std::uint8_t>>(bytes));
  if (!parsed) return base::make_error("parse: " + parsed.error());
  auto bin = parsed->bin_chunk;
  auto document = validate_gltf(std::move(*parsed));
  if (!document) return base::make_error("validate: " + document.error());
  auto buffers = import_gltf_buffers(*document, bin, base);
  if (!buffers) return base::make_error("buffers: " + buffers.error());
  return LoadedGltf{std::move(*document), std::move(*buffers)};
}

}  // namespace korvaine::gltf::testing
