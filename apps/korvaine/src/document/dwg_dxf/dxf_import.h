// The DXF importer entry (text and binary DXF): reads the file's bytes once, parses them, and
// when the reader refuses a text file whose only line breaks are carriage returns, rewrites them
// as line feeds in place and parses again; then converts the drawing into drawing items, the
// declared extents, the display unit and, for 3D content, a scene.
//
// Safe to call from any worker thread; never throws and never panics on bad input: every failure
// is an ImportedContent with outcome Failed and an error text (the dispatch adds the file name
// in front).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/document.h"
#include "libs/base/files.h"

namespace korvaine::document {

// The text encoding given to the DXF reader for files that do not state their own.
inline constexpr std::string_view default_dxf_code_page = "Windows-1252";

struct DxfImportOptions {
  // Files larger than this are refused before any byte is read.
  std::uint64_t file_limit_bytes = base::default_file_limit_bytes;
  // The 2D drawing loader's form: 3D content stays 2D and no material textures are loaded.
  bool drawing_only = false;
};

ImportedContent load_dxf_file(const std::filesystem::path& path, const DxfImportOptions& options = {});

// The same over bytes already in memory; `path` names the file in texts and locates the files
// the drawing refers to. The repair path rewrites `bytes` in place.
ImportedContent import_dxf_bytes(std::vector<std::uint8_t> bytes, const std::filesystem::path& path,
                                 const DxfImportOptions& options = {});

}  // namespace korvaine::document
