// A ZIP archive read through libzip, from memory or from an open regular file: the entry
// directory, lookup by exact name, each entry's declared size, and bounded reads of stored and
// deflated entries. The entry count (ZIP64 included) and the central directory's place are
// checked from the end-of-central-directory record before libzip reads the directory, so an
// archive listing millions of entries is refused before they cost memory. An entry's raw data
// is inflated by libdeflate into at most the read limit and its CRC checked. Shared by the
// package readers (USDZ, 3MF).
//
// Move-only; one thread at a time (libzip's archive handle is not thread-safe). An archive
// opened on bytes keeps them alive; `stored_bytes` views into them stay valid while it lives.
// An archive opened on a file keeps the file open and reads it on demand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/files.h"
#include "libs/base/result.h"

namespace korvaine::zip {

struct ZipOptions {
  std::uint64_t max_archive_bytes = 1ull << 30;
  std::uint64_t max_entry_bytes = 1ull << 30;  // inflated size of one entry (`read`)
  std::uint64_t max_entries = 100000;
  // Starts every error text: "USDZ entry a.png exceeds the limit of 67108864 bytes".
  std::string label = "ZIP";
  // When not empty, the whole text of the refusal of an archive with more than max_entries
  // entries (readers that word that limit themselves).
  std::string too_many_entries_text;
};

struct ZipEntry {
  std::string name;  // as stored (UTF-8 or the archive's raw bytes)
  std::uint64_t size = 0;             // declared inflated size
  std::uint64_t compressed_size = 0;
  bool stored = false;                // no compression
  bool deflated = false;
  bool encrypted = false;
  std::optional<std::uint32_t> crc32;  // as the directory declares it
  std::uint64_t data_offset = 0;      // of a stored entry's bytes in the archive, when known
};

// The outcome of a bounded read: the bytes, or `over_limit` (and no bytes) when the entry holds
// more than the limit, whatever its declared size says.
struct BoundedEntry {
  std::vector<std::uint8_t> bytes;
  bool over_limit = false;
};

class ZipArchive {
 public:
  // Reads the whole file into memory first (entries can then be viewed without a copy).
  static base::Result<ZipArchive> open_file(const std::filesystem::path& path, const ZipOptions& options = {});
  static base::Result<ZipArchive> open_bytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                             const ZipOptions& options = {});
  // On an open file, read where libzip asks; `max_archive_bytes` is the caller's business here.
  // Errors are libzip's texts after "<label> archive: ", or the end-record refusals.
  static base::Result<ZipArchive> open_regular_file(std::shared_ptr<const base::RegularFile> file,
                                                    const ZipOptions& options = {});

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The index of the entry named exactly `name`.
  std::optional<std::size_t> find(std::string_view name) const;

  // The entry's bytes, inflated when deflated. Fails with "<label> entry <name> exceeds the
  // limit of <n> bytes" (declared or actual size over max_entry_bytes), "<label> entry <name>
  // inflates past its declared size", "... ends before its declared size", "... fails its CRC
  // check", "... uses an unsupported compression method", "... is encrypted" or libzip's text.
  base::Result<std::vector<std::uint8_t>> read(std::size_t index) const;
  // The same without the declared-size limit: at most `max_bytes` bytes are ever inflated;
  // an entry holding more is reported as over_limit rather than as an error.
  base::Result<BoundedEntry> read_at_most(std::size_t index, std::uint64_t max_bytes) const;
  // A stored entry's bytes without a copy (a view into the archive); nothing for other entries
  // and for archives opened on a file.
  std::optional<std::span<const std::uint8_t>> stored_bytes(std::size_t index) const;
  // The same with the entry's CRC checked ("<label> entry <name> fails its CRC check").
  base::Result<std::optional<std::span<const std::uint8_t>>> checked_stored_bytes(std::size_t index) const;
  // What keeps `stored_bytes` views alive beyond the archive (none for archives on a file).
  const std::shared_ptr<const std::vector<std::uint8_t>>& bytes_owner() const { return bytes_; }

 private:
  struct Handle;
  ZipArchive() = default;
  static base::Result<ZipArchive> open_source(void* source, const ZipOptions& options);
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::unique_ptr<Handle> handle_;
  std::vector<ZipEntry> entries_;
  ZipOptions options_;
};

}  // namespace korvaine::zip
