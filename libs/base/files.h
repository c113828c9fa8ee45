// File helpers shared by every reader and cache: whole-file reads with a size cap, the
// regular-file check that keeps a FIFO or device named inside a model from blocking a loader,
// atomic replacement of a file, and path naming. Free functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::base {

// An open file descriptor, closed when the object goes. Move-only; one owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The default whole-file limit of the importers: 1 GiB.
inline constexpr std::uint64_t default_file_limit_bytes = 1ull << 30;

// The text of the calling thread's current errno ("No such file or directory").
std::string errno_text();

// A regular file opened once for reading: opened with O_NONBLOCK (so a FIFO named inside a
// model cannot block the opener), checked with fstat to be a regular file no larger than the
// caller's limit. Reads retry interrupted calls. Move-only; one owner; not shared between
// threads without a lock (reads are positional, so concurrent `read_at` calls are safe).
class RegularFile {
 public:
  // Fails with "could not open <path>: <errno text>", "<path> is not a regular file" or
  // "<file name> exceeds the safety limit of <max_bytes> bytes".
  static Result<RegularFile> open(const std::filesystem::path& path,
                                  std::uint64_t max_bytes = default_file_limit_bytes);

  // Which step of `open` failed, for readers that word their own error texts.
  struct Failure {
    enum class Step : std::uint8_t { open, status, not_regular, too_large };
    Step step = Step::open;
    int error_number = 0;  // errno of the open or status step
    std::uint64_t size = 0;  // the file's size for too_large

    // "<prefix>: <errno text>" of the open or status step; the bare errno text for an empty
    // prefix.
    std::string text(std::string_view prefix = {}) const;
  };
  // The same; on failure also fills `failure`.
  static Result<RegularFile> open(const std::filesystem::path& path, std::uint64_t max_bytes,
                                  Failure& failure);

  // Size in bytes at the time of opening.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  // The descriptor, for mapping the file; it stays owned (and is closed) by this object.
  int descriptor() const { return fd_.get(); }

  // Reads up to `out.size()` bytes at `offset`; returns how many were read (fewer only at the
  // end of the file).
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // Reads the whole file (never more than its size at opening, even when it grows).
  Result<std::vector<std::uint8_t>> read_all() const;
  Result<std::string> read_all_text() const;

 private:
  RegularFile(UniqueFd fd, std::uint64_t size, std::filesystem::path path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

// A read-only mapping of an opened regular file's bytes (its size at opening), for readers
// that decode large files in place instead of copying them. Move-only; one owner; the bytes
// may be read from any thread while the object lives. The file may be closed once mapped.
// Like every mapping it assumes the file is not cut short while mapped: pages past a new end
// would fault.
class MappedFile {
 public:
  // Fails with "<errno text>" when the system refuses the mapping. An empty file maps to an
  // empty span.
  static Result<MappedFile> map(const RegularFile& file);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void unmap();
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// True when `path` names a regular file (after following symbolic links).
bool names_regular_file(const std::filesystem::path& path);

// Size of a regular file in bytes; fails for missing files and for anything that is not a
// regular file.
Result<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// Reads a whole regular file. A file longer than `max_bytes` fails before any byte is read
// with "<file name> exceeds the safety limit of <max_bytes> bytes"; the file is never read
// past `max_bytes` even when it grows while being read.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes = default_file_limit_bytes);
Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::uint64_t max_bytes = default_file_limit_bytes);

// Replaces `target` with `bytes` atomically: writes a temporary file beside it, flushes it to
// disk and renames it over the target. On any failure the target keeps its old content (or
// stays absent) and the temporary file is removed.
Result<void> write_file_atomic(const std::filesystem::path& target,
                               std::span<const std::uint8_t> bytes);
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view text);

// write_file_atomic for a cache file: created for the owner only (0600), and a target that is
// a directory is removed when empty, else renamed aside, so that the entry heals instead of
// failing on every write. Other files that are not regular (a FIFO, a socket) are replaced.
Result<void> write_cache_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Called with the temporary file once it is complete and flushed, just before the rename; an
// error aborts the replacement like any other failure. Lets tests stop a writer at the one
// moment where a crash must leave the old file in place.
using BeforeRename = std::function<Result<void>(const std::filesystem::path& temp)>;
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                               const BeforeRename& before_rename);

// Replaces a user's file (an exported image) with `bytes` without ever losing it: the bytes go
// to a temporary file beside the target, are flushed to disk and renamed over the target; on
// any failure the target stays as it was and the temporary is removed. Unlike
// write_file_atomic it keeps what the user set up: a new file gets mode 0666 less the umask,
// a replaced file keeps its permission bits, and a symbolic link keeps pointing at the file it
// names, which is the one replaced (a dangling link creates its destination). A target that
// exists and is not a regular file (a directory, a FIFO, a device) is refused before anything
// is created.
//
// The error text is the bare reason ("No such file or directory", "<path> is not a regular
// file") for the caller to prefix; `failed_step` (optional) says whether the file could not be
// created (the target checks and the temporary's creation) or not written (writing, flushing,
// the hook, the rename).
enum class ReplaceStep : std::uint8_t { create, write };
struct DocumentReplaceOptions {
  BeforeRename before_rename;  // tests stop the writer here
};
Result<void> replace_document_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                   const DocumentReplaceOptions& options = {}, ReplaceStep* failed_step = nullptr);

// The extension without its dot, in ASCII lower case ("Model.GLTF" → "gltf"); empty when none.
std::string lowercase_extension(const std::filesystem::path& path);

// The last path component as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string file_name_text(const std::filesystem::path& path);

// The whole path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace korvaine::base
