// Pieces shared by the reader's sources: the sections a container yields, the diagnostics
// collector and the section decoders. Internal to formats/dwg.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/dwg/bit_reader.h"
#include "formats/dwg/dwg_document.h"
#include "formats/dwg/dwg_reader.h"

namespace korvaine::dwg {

inline bool at_least(DwgVersion v, DwgVersion min) { return static_cast<int>(v) >= static_cast<int>(min); }
inline bool at_most(DwgVersion v, DwgVersion max) { return static_cast<int>(v) <= static_cast<int>(max); }

// Soft problems, one row per kind; memory stays bounded whatever the file holds.
class Diagnostics {
 public:
  void add(std::string_view kind, std::string text);
  std::vector<DwgDiagnostic> take() { return std::move(rows_); }

 private:
  std::vector<DwgDiagnostic> rows_;
};

// A section's decompressed bytes. R13 to R2000 sections are spans of the file itself.
struct Section {
  std::string name;
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> data;
  bool present = false;
};

struct Container {
  DwgVersion version = DwgVersion::Unknown;
  std::uint8_t maintenance_version = 0;
  std::uint16_t code_page = 0;
  Section header, classes, handles, objects;
  std::vector<DwgSectionInfo> infos;
};

// The section of `container` that keeps the data of the section named `name`; null for the
// sections the reader skips.
inline Section* kept_section(Container& container, std::string_view name) {
  return name == "AcDb:Header"        ? &container.header
         : name == "AcDb:Classes"     ? &container.classes
         : name == "AcDb:Handles"     ? &container.handles
         : name == "AcDb:AcDbObjects" ? &container.objects
                                      : nullptr;
}

// Reads the file header and section locators of R13 to R2000 files.
Container read_r2000_container(std::span<const std::uint8_t> file, DwgVersion version, const ReadOptions& options);
// Reads the encrypted header, page map, section map and data pages of R2004 and later files.
// The limit of the kept sections' decompressed bytes together (R2004 and later): the smaller of
// max_total_section_bytes and what the file's size allows.
std::uint64_t section_bytes_budget(std::uint64_t file_bytes, const ReadOptions& options);

Container read_r2004_container(std::span<const std::uint8_t> file, DwgVersion version, const ReadOptions& options,
                               Diagnostics& diagnostics);
// Reads the Reed-Solomon protected header, maps and pages of R2007 files.
Container read_r2007_container(std::span<const std::uint8_t> file, const ReadOptions& options,
                               Diagnostics& diagnostics);

// Text of the file: code-page bytes (before R2007) decoded to UTF-8, or UTF-16 already decoded.
class TextReader;

// The sections' decoders, writing into `document`.
struct DecodeContext;
void decode_header(const Container& container, DecodeContext& context);
void decode_classes(const Container& container, DecodeContext& context);
void decode_objects(const Container& container, DecodeContext& context);

// The DXF name of a DWG code page number ("ANSI_1252" for 30); empty when unknown.
std::string_view code_page_name(std::uint16_t number);

}  // namespace korvaine::dwg
