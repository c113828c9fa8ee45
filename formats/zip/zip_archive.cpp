#include "formats/zip/zip_archive.h"

#include <zip.h>

#include <cstring>

#include "libs/base/files.h"

namespace korvaine::zip {

struct ZipArchive::Handle {
  zip_t* archive = nullptr;
  ~Handle() {
    if (archive != nullptr) zip_discard(archive);
  }
};

namespace {

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Checks the end-of-central-directory record: present, its directory inside the archive and
// its entry count under the limit (ZIP64 archives give 0xFFFF here and are counted by libzip).
base::Result<void> check_end_record(std::span<const std::uint8_t> bytes, const ZipOptions& options) {
  if (bytes.size() < 22) return base::make_error(options.label + " archive is too short for a ZIP directory");
  const std::size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
  for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
    if (le32(&bytes[at]) != 0x06054b50u) continue;
    const std::uint64_t entries = le16(&bytes[at + 10]);
    const std::uint64_t size = le32(&bytes[at + 12]);
    const std::uint64_t offset = le32(&bytes[at + 16]);
    if (entries != 0xFFFF && entries > options.max_entries) {
      return base::make_error(options.label + " archive has " + std::to_string(entries) +
                              " entries, over the limit of " + std::to_string(options.max_entries));
    }
    if (offset != 0xFFFFFFFFu && offset + size > at) {
      return base::make_error(options.label + " archive directory lies outside the archive");
    }
    return {};
  }
  return base::make_error(options.label + " archive has no end-of-central-directory record");
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

base::Result<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path, const ZipOptions& options) {
  auto bytes = base::read_file(path, options.max_archive_bytes);
  if (!bytes.ok()) return std::move(bytes).take_error();
  return open_bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes).value()), options);
}

base::Result<ZipArchive> ZipArchive::open_bytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                const ZipOptions& options) {
  if (auto checked = check_end_record(*bytes, options); !checked.ok()) return std::move(checked).take_error();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return base::make_error(options.label + " archive: " + text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return base::make_error(options.label + " archive: " + text);
  }
  zip_error_fini(&error);
  ZipArchive result;
  result.bytes_ = std::move(bytes);
  result.handle_ = std::make_unique<Handle>();
  result.handle_->archive = archive;
  result.options_ = options;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > options.max_entries) {
    return base::make_error(options.label + " archive has " + std::to_string(count) + " entries, over the limit of " +
                            std::to_string(options.max_entries));
  }
  const std::vector<std::uint8_t>& data = *result.bytes_;
  result.entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0) {
      return base::make_error(options.label + " archive: " + zip_strerror(archive));
    }
    ZipEntry entry;
    entry.name = stat.name != nullptr ? stat.name : "";
    entry.size = stat.size;
    entry.compressed_size = stat.comp_size;
    entry.stored = stat.comp_method == ZIP_CM_STORE;
    entry.deflated = stat.comp_method == ZIP_CM_DEFLATE;
    result.entries_.push_back(std::move(entry));
  }
  // Stored entries' data offsets come from the central directory (libzip does not expose
  // them): each directory record names its local header, whose name and extra lengths give
  // the start of the data.
  for (std::size_t at = 0, seen = 0; at + 46 <= data.size() && seen < result.entries_.size(); ++at) {
    if (le32(&data[at]) != 0x02014b50u) continue;
    const std::uint16_t name_length = le16(&data[at + 28]);
    const std::uint16_t extra_length = le16(&data[at + 30]);
    const std::uint16_t comment_length = le16(&data[at + 32]);
    const std::uint64_t local = le32(&data[at + 42]);
    if (at + 46 + name_length > data.size()) break;
    const std::string_view name(reinterpret_cast<const char*>(&data[at + 46]), name_length);
    ZipEntry& entry = result.entries_[seen];
    if (entry.name == name && entry.stored && local + 30 <= data.size() && le32(&data[local]) == 0x04034b50u) {
      const std::uint64_t start = local + 30 + le16(&data[local + 26]) + le16(&data[local + 28]);
      if (start + entry.size <= data.size() && entry.compressed_size == entry.size) entry.data_offset = start;
    }
    ++seen;
    at += 46 + name_length + extra_length + comment_length - 1;
  }
  return result;
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> ZipArchive::stored_bytes(std::size_t index) const {
  const ZipEntry& entry = entries_.at(index);
  if (!entry.stored || entry.data_offset == 0 || entry.size > options_.max_entry_bytes) return std::nullopt;
  return std::span<const std::uint8_t>(bytes_->data() + entry.data_offset, entry.size);
}

base::Result<std::vector<std::uint8_t>> ZipArchive::read(std::size_t index) const {
  const ZipEntry& entry = entries_.at(index);
  const std::string prefix = options_.label + " entry " + entry.name;
  if (entry.size > options_.max_entry_bytes) {
    return base::make_error(prefix + " exceeds the limit of " + std::to_string(options_.max_entry_bytes) + " bytes");
  }
  if (!entry.stored && !entry.deflated) return base::make_error(prefix + " uses an unsupported compression method");
  zip_file_t* file = zip_fopen_index(handle_->archive, index, 0);
  if (file == nullptr) return base::make_error(prefix + ": " + zip_strerror(handle_->archive));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(entry.size) + 1);
  std::uint64_t total = 0;
  while (total < out.size()) {
    const zip_int64_t n = zip_fread(file, out.data() + total, out.size() - total);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return base::make_error(prefix + ": " + text);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  const int closed = zip_fclose(file);
  if (total > entry.size) return base::make_error(prefix + " inflates past its declared size");
  if (total < entry.size) return base::make_error(prefix + " ends before its declared size");
  if (closed != 0) return base::make_error(prefix + ": " + zip_strerror(handle_->archive));
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace korvaine::zip
