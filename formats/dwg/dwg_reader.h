// Reads a DWG file of R13 to R2018 (AC1012 to AC1032) into a `DwgDocument` (dwg_document.h).
// Bytes in, plain data out; no threads; safe to call from any thread. Every length, count and
// offset in the file is checked against the data left and against the limits below before it
// sizes anything. Faults in the file header, the page and section maps, the header variables,
// the classes or the object map are fatal: the error names the place and the values. A damaged
// object (CRC mismatch, data past its size, a field that does not decode) or a bad page checksum
// is a diagnostic of the document, and a damaged object is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "formats/dwg/dwg_document.h"
#include "libs/base/result.h"

namespace korvaine::dwg {

struct ReadOptions {
  // Largest file `read_dwg_file` and `read_dwg` accept.
  std::uint64_t max_file_bytes = 1ull << 30;
  // Largest decompressed size of one section, and of all sections together.
  std::uint64_t max_section_bytes = 1ull << 30;
  std::uint64_t max_total_section_bytes = 4ull << 30;
  // R2004 and later: the buffers of the sections kept, together, stay within this many bytes
  // per file byte plus the allowance (the R2004 compression gives at most 255 bytes per byte).
  std::uint64_t max_section_bytes_per_file_byte = 256;
  std::uint64_t section_bytes_allowance = 64ull << 20;
  // Objects of the object map.
  std::uint64_t max_objects = 16'000'000;
  // Text encoding (an iconv name) of files before R2007 whose code page is unknown.
  std::string fallback_code_page = "WINDOWS-1252";
};

base::Result<DwgDocument> read_dwg(std::span<const std::uint8_t> bytes, const ReadOptions& options = {});
base::Result<DwgDocument> read_dwg_file(const std::filesystem::path& path, const ReadOptions& options = {});

// The version of a file's first six bytes; Unknown when they are no version mark.
DwgVersion sniff_dwg_version(std::span<const std::uint8_t> bytes);

}  // namespace korvaine::dwg
