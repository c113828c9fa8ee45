// A ZIP archive read from memory (a file is read whole through base::RegularFile first): the
// entry directory, lookup by exact name, each entry's declared size, and bounded reads of
// stored and deflated entries. The entry count and the central directory's place are checked
// from the end-of-central-directory record before libzip reads the directory; an entry over
// the size limit is refused before it is inflated, and an entry that inflates past its
// declared size is an error. Shared by the package readers (USDZ, 3MF).
//
// Move-only; one thread at a time (libzip's archive handle is not thread-safe). The archive
// keeps its bytes alive; `stored_bytes` views into them stay valid while it lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::zip {

struct ZipOptions {
  std::uint64_t max_archive_bytes = 1ull << 30;
  std::uint64_t max_entry_bytes = 1ull << 30;  // inflated size of one entry
  std::uint64_t max_entries = 100000;
  // Starts every error text: "USDZ entry a.png exceeds the limit of 67108864 bytes".
  std::string label = "ZIP";
};

struct ZipEntry {
  std::string name;  // as stored (UTF-8 or the archive's raw bytes)
  std::uint64_t size = 0;             // declared inflated size
  std::uint64_t compressed_size = 0;
  bool stored = false;                // no compression
  bool deflated = false;
  std::uint64_t data_offset = 0;      // of a stored entry's bytes in the archive, when known
};

class ZipArchive {
 public:
  static base::Result<ZipArchive> open_file(const std::filesystem::path& path, const ZipOptions& options = {});
  static base::Result<ZipArchive> open_bytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                             const ZipOptions& options = {});

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The index of the entry named exactly `name`.
  std::optional<std::size_t> find(std::string_view name) const;

  // The entry's bytes, inflated when deflated. Fails with "<label> entry <name> exceeds the
  // limit of <n> bytes", "<label> entry <name> uses compression method <m>", "<label> entry
  // <name> inflates past its declared size" or libzip's text.
  base::Result<std::vector<std::uint8_t>> read(std::size_t index) const;
  // A stored entry's bytes without a copy (a view into the archive); nothing for other entries.
  std::optional<std::span<const std::uint8_t>> stored_bytes(std::size_t index) const;

  const std::vector<std::uint8_t>& bytes() const { return *bytes_; }

 private:
  struct Handle;
  ZipArchive() = default;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::unique_ptr<Handle> handle_;
  std::vector<ZipEntry> entries_;
  ZipOptions options_;
};

}  // namespace korvaine::zip
