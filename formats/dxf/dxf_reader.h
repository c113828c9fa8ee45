// Reads a text or binary DXF file into a `Drawing` (dxf_document.h). Bytes in, typed drawing
// out; the form is told by the binary sentinel. Fatal problems return an error that names the
// line (text) or byte offset (binary) and what was expected; a drawing is returned only when
// the data ran up to the EOF record. Limits are options with defaults; memory stays bounded by
// the input size and the entity limit, whatever counts the file declares. No threads; safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "formats/dxf/dxf_document.h"
#include "libs/base/result.h"

namespace korvaine::dxf {

struct ReadOptions {
  // Text encoding of files older than AC1021 that name no known $DWGCODEPAGE (an iconv name).
  std::string code_page = "WINDOWS-1252";
  // Largest file `read_dxf_file` accepts.
  std::uint64_t max_bytes = 1ull << 30;
  // Entities of all sections together, each POLYLINE vertex and ATTRIB counted as one.
  std::uint64_t max_entities = 16'000'000;
};

base::Result<Drawing> read_dxf(std::string_view bytes, const ReadOptions& options = {});
base::Result<Drawing> read_dxf(std::span<const std::uint8_t> bytes, const ReadOptions& options = {});
base::Result<Drawing> read_dxf_file(const std::filesystem::path& path, const ReadOptions& options = {});

}  // namespace korvaine::dxf
