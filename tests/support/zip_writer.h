// Writes small ZIP archives for package tests through libzip: each entry stored or deflated,
// a stored entry optionally padded (an extra field in its local header) so that its data starts
// at a multiple of 64 bytes, as packaged scene files lay out their members. Test code only;
// single-thread.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvaine::test_support {

struct ZipTestEntry {
  std::string name;
  std::string bytes;
  bool deflate = false;
  bool align64 = false;  // stored entries only
};

// Writes the archive to `path`; returns false when libzip fails, or when an entry to align
// follows a deflated one (whose size, and so the aligned entry's offset, is not known here).
inline bool write_zip(const std::filesystem::path& path, const std::vector<ZipTestEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  // Where the next local header starts, while every entry so far is stored.
  std::optional<std::size_t> offset = 0;
  for (const ZipTestEntry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    if (source == nullptr) return false;
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      return false;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    std::size_t header = 30 + entry.name.size();
    if (entry.align64 && !entry.deflate) {
      if (!offset) {
        zip_discard(archive);
        return false;
      }
      // A padding field: four bytes of id and length, then zeros up to the next multiple of 64.
      const std::size_t padding = (64 - (*offset + header + 4) % 64) % 64;
      const std::vector<zip_uint8_t> zeros(padding, 0);
      if (zip_file_extra_field_set(archive, static_cast<zip_uint64_t>(index), 0x1986, ZIP_EXTRA_FIELD_NEW, zeros.data(),
                                   static_cast<zip_uint16_t>(padding), ZIP_FL_LOCAL) != 0) {
        zip_discard(archive);
        return false;
      }
      header += 4 + padding;
    }
    if (offset) offset = entry.deflate ? std::nullopt : std::optional<std::size_t>(*offset + header + entry.bytes.size());
  }
  return zip_close(archive) == 0;
}

}  // namespace korvaine::test_support
