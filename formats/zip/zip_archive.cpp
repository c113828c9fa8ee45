/*
 * Turns an archive, held in memory or read from a file on demand, into a list of entries and then
 * into checked entry bytes. Both ways of opening run the end-record check first, then build a
 * libzip source and pass it to open_source, which takes it over and fills the entry list. Only the
 * in-memory way goes on to locate stored data, which is what later allows views without a copy.
 * Reads take the raw stream from libzip and inflate it here, so the size and CRC checks are made
 * in this code. Each early return must leave its libzip objects freed or owned.
 */
#include "formats/zip/zip_archive.h"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace korvaine::zip {

// Owns the libzip archive, so an early return in open_source after the handle is set also closes
// it. Discarding, unlike closing, never tries to write changes back.
struct ZipArchive::Handle {
  zip_t* archive = nullptr;
  ~Handle() {
    if (archive != nullptr) zip_discard(archive);
  }
};

namespace {

// Starts at the highest byte and shifts down to the lowest, so the result does not depend on the
// machine's byte order: 01 02 followed by six zero bytes gives 0x0201.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
// The top byte is made unsigned before its shift, since a value of 0x80 or more moved up by 24
// would reach the sign bit of an int.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Reads `length` bytes at `offset` of the archive; nothing when they are not all there.
using ArchiveReader = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t offset, std::size_t length)>;

// Shared by the end-record check and by open_source, so a refusal reads the same whichever count
// exceeds the limit.
std::string too_many_entries(const ZipOptions& options, std::uint64_t entries) {
  if (!options.too_many_entries_text.empty()) return options.too_many_entries_text;
  return options.label + " archive has " + std::to_string(entries) + " entries, over the limit of " +
         std::to_string(options.max_entries);
}

// Checks the end-of-central-directory record (and the ZIP64 record it points to): present, its
// directory inside the archive and its entry count under the limit. Gives the offset the record
// declares for the directory.
base::Result<std::uint64_t> check_end_record(std::uint64_t archive_size, const ArchiveReader& read, const ZipOptions& options) {
  // 22 bytes is the fixed part of the end record. The search below subtracts it from the tail's
  // size, which would wrap for anything shorter.
  if (archive_size < 22) return base::make_error(options.label + " archive is too short for a ZIP directory");
  // The record may be followed by a comment of at most 65535 bytes, so it cannot start earlier
  // than this. An archive of 100000 bytes is read from 34443; one of 65557 bytes or fewer is read
  // whole.
  const std::uint64_t tail_start = archive_size > 22 + 65535 ? archive_size - 22 - 65535 : 0;
  auto tail = read(tail_start, static_cast<std::size_t>(archive_size - tail_start));
  if (!tail) return base::make_error(options.label + " archive could not be read");
  const std::vector<std::uint8_t>& bytes = *tail;
  // Goes backwards, so the signature nearest the end wins. The extra 1 is taken off again by the
  // decrement in the condition, which lets position 0 be tested: a 22-byte archive starts at 1 and
  // looks at 0 once.
  for (std::size_t at = bytes.size() - 22 + 1; at-- > 0;) {
    if (le32(&bytes[at]) != 0x06054b50u) continue;
    const std::uint64_t record = tail_start + at;
    std::uint64_t entries = le16(&bytes[at + 10]);
    std::uint64_t size = le32(&bytes[at + 12]);
    std::uint64_t offset = le32(&bytes[at + 16]);
    std::uint64_t directory_end = record;
    // A field filled with ones says that the real value stands in the ZIP64 record. If no locator
    // is found the short values are kept, so a plain archive with exactly 65535 entries still
    // passes through here.
    if (entries == 0xFFFF || size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) {
      // A ZIP64 locator sits just before the record and names the ZIP64 end record.
      if (record >= 20) {
        auto locator = read(record - 20, 20);
        if (locator && le32(locator->data()) == 0x07064b50u) {
          const std::uint64_t zip64_at = le64(locator->data() + 8);
          // The ZIP64 record may not start after its own locator. Once the locator is found, a
          // missing or unreadable record is an error and there is no return to the short values.
          auto zip64 = zip64_at <= record - 20 ? read(zip64_at, 56) : std::nullopt;
          if (!zip64 || le32(zip64->data()) != 0x06064b50u) {
            return base::make_error(options.label + " archive has a damaged ZIP64 end record");
          }
          entries = le64(zip64->data() + 32);
          size = le64(zip64->data() + 40);
          offset = le64(zip64->data() + 48);
          // The directory must now end before the ZIP64 record, which comes ahead of the ordinary
          // one.
          directory_end = zip64_at;
        }
      }
    }
    if (entries > options.max_entries) return base::make_error(too_many_entries(options, entries));
    // Subtracting instead of adding offset and size keeps huge ZIP64 values from wrapping, and the
    // first test keeps the subtraction from going below zero. With an end of 1000 and an offset of
    // 900, a size of 100 passes and 101 is refused.
    if (offset > directory_end || size > directory_end - offset) {
      return base::make_error(options.label + " archive directory lies outside the archive");
    }
    return offset;
  }
  return base::make_error(options.label + " archive has no end-of-central-directory record");
}

// Copies the text, because libzip's string belongs to the error object and callers finish that
// object right afterwards.
std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// A libzip source reading an open regular file where libzip asks.
struct FileSource {
  std::shared_ptr<const base::RegularFile> file;
  std::uint64_t position = 0;
  zip_error_t error;
};

// Answers libzip's commands. Failures return -1 and leave the reason in the state's error, which
// libzip then fetches with the error command.
zip_int64_t file_source_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t size = source->file->size();
      // A position at or past the end leaves nothing to read, so the call returns 0, which libzip
      // takes as the end of the data.
      const std::uint64_t left = source->position < size ? size - source->position : 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
      auto got = source->file->read_at(source->position, {static_cast<std::uint8_t*>(data), want});
      if (!got.ok()) {
        zip_error_set(&source->error, ZIP_ER_READ, EIO);
        return -1;
      }
      source->position += *got;
      return static_cast<zip_int64_t>(*got);
    }
    // The file stays open here, since libzip may open the source again; only the free command lets
    // go of it.
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = source->file->size();
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      // The state must not be touched after this, and nobody else may delete it once the source
      // exists.
      delete source;
      return 0;
    case ZIP_SOURCE_SEEK: {
      // Works out the target from libzip's seek arguments and refuses one outside the file,
      // setting the error itself.
      const zip_int64_t to = zip_source_seek_compute_offset(source->position, source->file->size(), data, length,
                                                            &source->error);
      if (to < 0) return -1;
      source->position = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source->position);
    case ZIP_SOURCE_SUPPORTS:
      // Lists reading and seeking but no write commands, so libzip treats the source as read-only.
      // The -1 ends the argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Frees the inflater on every return path of read_at_most. Allocation can fail, so users check `d`
// for null first.
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d != nullptr) libdeflate_free_decompressor(d);
  }
};

}  // namespace

// Defaulted here and not in the header because destroying the unique_ptr needs the complete Handle
// type.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

base::Result<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path, const ZipOptions& options) {
  auto bytes = base::read_file(path, options.max_archive_bytes);
  if (!bytes.ok()) return std::move(bytes).take_error();
  return open_bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes).value()), options);
}

base::Result<ZipArchive> ZipArchive::open_regular_file(std::shared_ptr<const base::RegularFile> file,
                                                       const ZipOptions& options) {
  // The reader borrows the file by reference, so `file` can be moved into the source state below
  // while the object itself stays alive.
  const base::RegularFile& f = *file;
  auto reader = [&f](std::uint64_t offset, std::size_t length) -> std::optional<std::vector<std::uint8_t>> {
    if (offset > f.size() || length > f.size() - offset) return std::nullopt;
    std::vector<std::uint8_t> out(length);
    auto got = f.read_at(offset, out);
    if (!got.ok() || *got != length) return std::nullopt;
    return out;
  };
  if (auto checked = check_end_record(f.size(), reader, options); !checked.ok()) return std::move(checked).take_error();
  auto* state = new FileSource{std::move(file), 0, {}};
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(file_source_callback, state, &error);
  if (source == nullptr) {
    // Without a source libzip will never send the free command, so the state is released by hand.
    zip_error_fini(&state->error);
    delete state;
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return base::make_error(options.label + " archive: " + text);
  }
  zip_error_fini(&error);
  // open_source owns the source from here on, also when it fails.
  return open_source(source, options);
}

base::Result<ZipArchive> ZipArchive::open_bytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                const ZipOptions& options) {
  const std::vector<std::uint8_t>& data = *bytes;
  auto reader = [&data](std::uint64_t offset, std::size_t length) -> std::optional<std::vector<std::uint8_t>> {
    if (offset > data.size() || length > data.size() - offset) return std::nullopt;
    return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                     data.begin() + static_cast<std::ptrdiff_t>(offset + length));
  };
  auto directory = check_end_record(data.size(), reader, options);
  if (!directory.ok()) return std::move(directory).take_error();
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It must outlive the archive, which bytes_ ensures:
  // it is declared before handle_, so it is destroyed after it.
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return base::make_error(options.label + " archive: " + text);
  }
  zip_error_fini(&error);
  auto opened = open_source(source, options);
  if (!opened.ok()) return opened;
  ZipArchive result = std::move(opened).value();
  result.bytes_ = std::move(bytes);
  // Stored entries' data offsets come from the central directory (libzip does not expose
  // them): each directory record names its local header, whose name and extra lengths give
  // the start of the data. The records start where the end record says; an archive with data
  // prepended (its offsets shifted) is searched from its start instead.
  const bool directory_in_place = *directory + 4 <= data.size() && le32(&data[*directory]) == 0x02014b50u;
  // `seen` counts directory records in step with libzip's entry indexes. The 46 is the fixed
  // length of a record, so every field read below lies within the data.
  for (std::size_t at = directory_in_place ? *directory : 0, seen = 0; at + 46 <= data.size() && seen < result.entries_.size(); ++at) {
    if (le32(&data[at]) != 0x02014b50u) continue;
    const std::uint16_t name_length = le16(&data[at + 28]);
    const std::uint16_t extra_length = le16(&data[at + 30]);
    const std::uint16_t comment_length = le16(&data[at + 32]);
    const std::uint64_t local = le32(&data[at + 42]);
    if (at + 46 + name_length > data.size()) break;
    const std::string_view name(reinterpret_cast<const char*>(&data[at + 46]), name_length);
    ZipEntry& entry = result.entries_[seen];
    // A record that does not match its entry leaves data_offset at 0, and stored_bytes then gives
    // no view; read still works through libzip.
    if (entry.name == name && entry.stored && !entry.encrypted && local + 30 <= data.size() &&
        le32(&data[local]) == 0x04034b50u) {
      // The lengths come from the local header, since its extra field may differ in length from
      // the directory's. With a header at 0, a 5-byte name and no extra field, the data starts at
      // 35.
      const std::uint64_t start = local + 30 + le16(&data[local + 26]) + le16(&data[local + 28]);
      if (start + entry.size <= data.size() && entry.compressed_size == entry.size) entry.data_offset = start;
    }
    ++seen;
    // One less than the record's length, because the loop adds 1: a 5-byte name with no extra
    // field or comment moves on by 50, then 1, to the next record at 51.
    at += 46 + name_length + extra_length + comment_length - 1;
  }
  return result;
}

base::Result<ZipArchive> ZipArchive::open_source(void* source_pointer, const ZipOptions& options) {
  auto* source = static_cast<zip_source_t*>(source_pointer);
  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it
    // and it must not be freed here.
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return base::make_error(options.label + " archive: " + text);
  }
  zip_error_fini(&error);
  ZipArchive result;
  result.handle_ = std::make_unique<Handle>();
  result.handle_->archive = archive;
  result.options_ = options;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return base::make_error(options.label + " archive: " + zip_strerror(archive));
  // Repeated on libzip's own count, before memory is reserved for the entries.
  if (static_cast<std::uint64_t>(count) > options.max_entries) {
    return base::make_error(too_many_entries(options, static_cast<std::uint64_t>(count)));
  }
  result.entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Raw names are asked for so that they equal the bytes in the directory, which open_bytes
    // compares them with; converted names would not match.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0) {
      return base::make_error(options.label + " archive: " + zip_strerror(archive));
    }
    ZipEntry entry;
    entry.name = stat.name != nullptr ? stat.name : "";
    entry.size = stat.size;
    entry.compressed_size = stat.comp_size;
    entry.stored = stat.comp_method == ZIP_CM_STORE;
    entry.deflated = stat.comp_method == ZIP_CM_DEFLATE;
    entry.encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
    if ((stat.valid & ZIP_STAT_CRC) != 0) entry.crc32 = stat.crc;
    result.entries_.push_back(std::move(entry));
  }
  return result;
}

// A linear search; among duplicate names the first in directory order is returned.
std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> ZipArchive::stored_bytes(std::size_t index) const {
  const ZipEntry& entry = entries_.at(index);
  // An offset of 0 can stand for unknown because real data starts at least 30 bytes in, after a
  // local header.
  if (!bytes_ || !entry.stored || entry.data_offset == 0 || entry.size > options_.max_entry_bytes) return std::nullopt;
  return std::span<const std::uint8_t>(bytes_->data() + entry.data_offset, entry.size);
}

base::Result<std::optional<std::span<const std::uint8_t>>> ZipArchive::checked_stored_bytes(std::size_t index) const {
  const auto view = stored_bytes(index);
  // Having no view is a success with an empty optional, distinct from the error for a CRC
  // mismatch.
  if (!view) return std::optional<std::span<const std::uint8_t>>();
  const ZipEntry& entry = entries_.at(index);
  if (entry.crc32 && libdeflate_crc32(0, view->data(), view->size()) != *entry.crc32) {
    return base::make_error(options_.label + " entry " + entry.name + " fails its CRC check");
  }
  return view;
}

base::Result<BoundedEntry> ZipArchive::read_at_most(std::size_t index, std::uint64_t max_bytes) const {
  const ZipEntry& entry = entries_.at(index);
  const std::string prefix = options_.label + " entry " + entry.name;
  if (entry.encrypted) return base::make_error(prefix + " is encrypted");
  if (!entry.stored && !entry.deflated) return base::make_error(prefix + " uses an unsupported compression method");
  if (entry.stored && entry.compressed_size > max_bytes) return BoundedEntry{{}, true};
  // Deflate never grows data by more than a few bytes per 16 KiB block, so a larger raw stream
  // cannot belong to an entry within the limit.
  if (entry.compressed_size > max_bytes + max_bytes / 1024 + 4096) return BoundedEntry{{}, true};

  std::vector<std::uint8_t> raw(static_cast<std::size_t>(entry.compressed_size));
  // Asks for the data still compressed, so libzip neither inflates it nor checks it.
  zip_file_t* file = zip_fopen_index(handle_->archive, index, ZIP_FL_COMPRESSED);
  if (file == nullptr) return base::make_error(prefix + ": " + zip_strerror(handle_->archive));
  std::uint64_t total = 0;
  while (total < raw.size()) {
    const zip_int64_t n = zip_fread(file, raw.data() + total, raw.size() - total);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return base::make_error(prefix + ": " + text);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  zip_fclose(file);
  if (total < raw.size()) return base::make_error(prefix + " ends before its compressed size");

  BoundedEntry result;
  if (entry.stored) {
    result.bytes = std::move(raw);
  } else {
    Decompressor inflater;
    if (inflater.d == nullptr) return base::make_error(prefix + ": out of memory for the inflater");
    // Deflate inflates at most 1032-fold, which bounds the output whatever the sizes declare.
    // First into the declared size; only when the data holds more, once more into everything
    // it could hold within the limit, to tell an entry over the limit from one that merely lies
    // about its size.
    const std::uint64_t largest = std::min(max_bytes, raw.size() * std::uint64_t{1032} + 1024);
    std::uint64_t capacity = std::min(entry.size, largest);
    for (;;) {
      result.bytes.resize(static_cast<std::size_t>(capacity));
      std::size_t produced = 0;
      // Passing `produced` makes output shorter than the buffer a success; the declared size is
      // compared after the loop.
      const libdeflate_result status = libdeflate_deflate_decompress(inflater.d, raw.data(), raw.size(),
                                                                     result.bytes.data(), result.bytes.size(), &produced);
      if (status == LIBDEFLATE_SUCCESS) {
        result.bytes.resize(produced);
        break;
      }
      if (status != LIBDEFLATE_INSUFFICIENT_SPACE) return base::make_error(prefix + " holds damaged deflate data");
      if (capacity >= largest) {
        // Running out of space at the caller's limit means the entry is over it. Running out at
        // the inflation bound, which no valid stream can pass, means the data is damaged.
        if (largest == max_bytes) return BoundedEntry{{}, true};
        return base::make_error(prefix + " holds damaged deflate data");
      }
      capacity = largest;
    }
  }
  // Stored entries are checked here too, so their raw length must equal the declared size.
  if (result.bytes.size() > entry.size) return base::make_error(prefix + " inflates past its declared size");
  if (result.bytes.size() < entry.size) return base::make_error(prefix + " ends before its declared size");
  if (entry.crc32 && libdeflate_crc32(0, result.bytes.data(), result.bytes.size()) != *entry.crc32) {
    return base::make_error(prefix + " fails its CRC check");
  }
  return result;
}

base::Result<std::vector<std::uint8_t>> ZipArchive::read(std::size_t index) const {
  const ZipEntry& entry = entries_.at(index);
  const std::string limit_text = options_.label + " entry " + entry.name + " exceeds the limit of " +
                                 std::to_string(options_.max_entry_bytes) + " bytes";
  // Refuses on the declared size before anything is read; the over_limit case below gives the same
  // text for entries that declare less than they hold.
  if (entry.size > options_.max_entry_bytes) return base::make_error(limit_text);
  auto bounded = read_at_most(index, options_.max_entry_bytes);
  if (!bounded.ok()) return std::move(bounded).take_error();
  if (bounded->over_limit) return base::make_error(limit_text);
  return std::move(bounded->bytes);
}

}  // namespace korvaine::zip
