/*
 * Reads, maps and replaces files through POSIX calls, reporting failures as error results instead
 * of throwing them itself. Whole-file reads open a checked descriptor first, then fill a buffer
 * with positional reads bounded by the size seen at opening. The writers build a uniquely named
 * temporary beside the target and share one finishing routine that writes, flushes, closes and
 * renames it, so the target's name never points at half-written bytes. They differ in what they do
 * before that: which path they settle on, which permission bits they use and how they treat a
 * target that is not a regular file. A process-wide counter keeps the temporary names of
 * concurrent writers apart.
 */
#include "libs/base/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "libs/base/huge_pages.h"
#include "libs/base/text.h"

namespace korvaine::base {
namespace fs = std::filesystem;

namespace {

// Shared by the byte and text readers. The buffer is sized from the length recorded at opening, so
// bytes appended to the file later are left out.
template <class Bytes>
Result<Bytes> read_whole(const RegularFile& file) {
  Bytes bytes;
  if constexpr (std::is_same_v<Bytes, std::vector<std::uint8_t>>) {
    // Large files (models of hundreds of megabytes) fill faster in 2 MiB pages.
    bytes.reserve(static_cast<std::size_t>(file.size()));
    // Must come between the reserve and the resize: the resize zero-fills the buffer and so
    // touches its pages, after which the advice would come too late for them.
    advise_huge_pages(bytes);
  }
  bytes.resize(static_cast<std::size_t>(file.size()));
  auto got = file.read_at(0, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  if (!got) return make_error(got.error());
  // A file cut short since opening gives fewer bytes than planned: with 1000 recorded and 600
  // read, the zero-filled tail of 400 is dropped here.
  bytes.resize(*got);
  return bytes;
}

// Atomic because writers on different threads draw from it at once; the process id in the names
// separates processes.
std::atomic<unsigned> temp_counter{0};

}  // namespace

// Call it before anything else that may set errno, such as a close or an unlink.
std::string errno_text() { return std::strerror(errno); }

// Has a real reason to report only for the open and status steps; the other two store 0 as the
// error number.
std::string RegularFile::Failure::text(std::string_view prefix) const {
  std::string reason = std::strerror(error_number);
  if (prefix.empty()) return reason;
  std::string out(prefix);
  out += ": ";
  out += reason;
  return out;
}

Result<RegularFile> RegularFile::open(const fs::path& path, std::uint64_t max_bytes) {
  Failure ignored;
  return open(path, max_bytes, ignored);
}

Result<RegularFile> RegularFile::open(const fs::path& path, std::uint64_t max_bytes, Failure& failure) {
  // O_NONBLOCK keeps open() from waiting on a FIFO; the fstat check then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // errno is stored before the message is built, since the path conversion and string work could
    // change it.
    failure = {Failure::Step::open, errno, 0};
    return make_error(failure.text("could not open " + path_text(path)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    failure = {Failure::Step::status, errno, 0};
    return make_error(failure.text("could not read " + path_text(path)));
  }
  if (!S_ISREG(info.st_mode)) {
    failure = {Failure::Step::not_regular, 0, 0};
    return make_error(path_text(path) + " is not a regular file");
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  // A file of exactly max_bytes is accepted. The refusal happens before any content is read.
  if (size > max_bytes) {
    failure = {Failure::Step::too_large, 0, size};
    return make_error(file_name_text(path) + " exceeds the safety limit of " +
                      std::to_string(max_bytes) + " bytes");
  }
  return RegularFile(std::move(fd), size, path);
}

Result<std::size_t> RegularFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t filled = 0;
  // pread may return less than asked, so the loop continues from offset + filled: if 100 bytes are
  // wanted at offset 50 and 60 arrive, the next call asks for 40 at offset 110.
  while (filled < out.size()) {
    ssize_t got = ::pread(fd_.get(), out.data() + filled, out.size() - filled,
                          static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error("could not read " + path_text(path_) + ": " + errno_text());
    }
    // Zero means end of file, which is a short count and not an error; callers compare the
    // returned count with what they asked for.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

Result<std::vector<std::uint8_t>> RegularFile::read_all() const {
  return read_whole<std::vector<std::uint8_t>>(*this);
}

Result<std::string> RegularFile::read_all_text() const { return read_whole<std::string>(*this); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number, which the
  // system may hand out again for another file.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<MappedFile> MappedFile::map(const RegularFile& file) {
  // mmap rejects a length of zero, so an empty file gets the default object, which has nothing to
  // unmap.
  if (file.size() == 0) return MappedFile();
  if (file.size() > SIZE_MAX) return make_error("the file is too large to map");
  void* data = ::mmap(nullptr, static_cast<std::size_t>(file.size()), PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
  if (data == MAP_FAILED) return make_error(errno_text());
  return MappedFile(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(file.size()));
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

// Clearing both fields makes a repeated call harmless and leaves the object equal to an empty
// mapping.
void MappedFile::unmap() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

bool names_regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<std::uint64_t> regular_file_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return make_error("could not read " + path_text(path) + ": " + errno_text());
  }
  if (!S_ISREG(info.st_mode)) return make_error(path_text(path) + " is not a regular file");
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path, std::uint64_t max_bytes) {
  auto file = RegularFile::open(path, max_bytes);
  if (!file) return make_error(file.error());
  return file->read_all();
}

Result<std::string> read_text_file(const fs::path& path, std::uint64_t max_bytes) {
  auto file = RegularFile::open(path, max_bytes);
  if (!file) return make_error(file.error());
  return file->read_all_text();
}

namespace {

// For target "a.json", process 812 and counter 3 this gives ".a.json.tmp-812-3".
std::string temp_name_for(const fs::path& target) {
  return "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(temp_counter++);
}

// Writes `bytes` to the open temporary, flushes and closes it, runs the hook and renames it
// over `target`; the temporary is removed on any failure. Errors are bare reasons.
Result<void> finish_replacement(UniqueFd fd, const fs::path& temp, const fs::path& target,
                                std::span<const std::uint8_t> bytes, const BeforeRename* before_rename) {
  // The reason arrives as an already built string, so the close and unlink here cannot disturb it.
  // After the explicit close below, the descriptor is already released and only the unlink has
  // work to do.
  auto fail = [&](std::string what) -> Result<void> {
    fd = UniqueFd();
    ::unlink(temp.c_str());
    return make_error(std::move(what));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    written += static_cast<std::size_t>(put);
  }
  // Flushing has to precede the rename; otherwise a power loss could leave the new name in place
  // with its data missing.
  if (::fsync(fd.get()) != 0) return fail(errno_text());
  // Ownership is released first so that the destructor does not close the same number again. The
  // result is checked because close can report a late write error.
  if (::close(fd.release()) != 0) return fail(errno_text());
  // Both a null pointer and an empty function mean that there is no hook.
  if (before_rename && *before_rename) {
    auto allowed = (*before_rename)(temp);
    if (!allowed) return fail(allowed.error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_text());
  // Make the rename itself durable.
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The target already holds the new bytes at this point, so a folder that cannot be opened or
  // flushed does not turn the result into a failure.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// Errors get the "could not write <target>" prefix here. The umask still applies to `mode`, and a
// symbolic link at `target` is itself replaced, because rename does not follow it.
Result<void> replace_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                          const BeforeRename* before_rename, mode_t mode = 0644) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const fs::path temp = folder / temp_name_for(target);
  // O_EXCL makes the open fail if the name is already taken, instead of writing into an existing
  // file or through a link.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return make_error("could not write " + path_text(target) + ": " + errno_text());
  auto done = finish_replacement(std::move(fd), temp, target, bytes, before_rename);
  if (!done) return make_error("could not write " + path_text(target) + ": " + done.error());
  return {};
}

// The file a path finally names: symbolic links followed (relative ones from their own
// folder), at most 40 of them as the kernel allows.
Result<fs::path> follow_links(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info {};
    // A failed lstat also ends the walk successfully, so a path that does not exist yet, including
    // the destination of a dangling link, comes back for the caller to create.
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::error_code error;
    fs::path next = fs::read_symlink(current, error);
    if (error) return make_error(error.message());
    // A link /a/pic holding "../b/x.png" becomes /a/../b/x.png.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return make_error(std::strerror(ELOOP));
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
  return replace_file(target, bytes, nullptr);
}

Result<void> write_file_atomic(const fs::path& target, std::string_view text) {
  return replace_file(target, text_bytes(text), nullptr);
}

Result<void> write_file_atomic(const fs::path& target, std::string_view text,
                               const BeforeRename& before_rename) {
  return replace_file(target, text_bytes(text), &before_rename);
}

Result<void> write_cache_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  struct stat info {};
  // lstat looks at the name itself, so a link to a directory is not taken for a directory and
  // simply gets replaced.
  if (::lstat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    // A directory is never replaced by a rename: an empty one goes, any other is set aside.
    if (::rmdir(target.c_str()) != 0) {
      // rmdir refuses a directory with content, which is then renamed within the same folder with
      // its content kept.
      fs::path folder = target.parent_path();
      if (folder.empty()) folder = ".";
      const fs::path aside = folder / ("." + target.filename().string() + ".set-aside-" + std::to_string(::getpid()) +
                                       "-" + std::to_string(temp_counter++));
      if (::rename(target.c_str(), aside.c_str()) != 0) {
        return make_error("could not write " + path_text(target) + ": " + errno_text());
      }
    }
  }
  // Any other kind of file (a FIFO, a socket, a link) is replaced by the rename itself.
  return replace_file(target, bytes, nullptr, 0600);
}

Result<void> replace_document_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                                   const DocumentReplaceOptions& options, ReplaceStep* failed_step) {
  auto fail = [&](ReplaceStep step, std::string what) -> Result<void> {
    if (failed_step) *failed_step = step;
    return make_error(std::move(what));
  };
  // Links are resolved first so that the temporary lies beside the real file: rename cannot cross
  // file systems, and it would otherwise replace the link.
  auto resolved = follow_links(target);
  if (!resolved) return fail(ReplaceStep::create, resolved.error());
  const fs::path& file = *resolved;
  struct stat info {};
  bool exists = true;
  if (::stat(file.c_str(), &info) != 0) {
    // Only ENOENT counts as a new file; any other failure, such as a folder that may not be
    // searched, stops before a temporary exists.
    if (errno != ENOENT) return fail(ReplaceStep::create, errno_text());
    exists = false;
  } else if (!S_ISREG(info.st_mode)) {
    return fail(ReplaceStep::create, path_text(target) + " is not a regular file");
  }
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const fs::path temp = folder / temp_name_for(file);
  // A new file is created as open() creates one (0666 less the umask); a replaced one takes the
  // old file's bits, which fchmod sets without the umask.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666));
  if (fd.get() < 0) return fail(ReplaceStep::create, errno_text());
  // The mask strips the file type and keeps the permission, set-id and sticky bits: 0100644
  // becomes 0644.
  if (exists && ::fchmod(fd.get(), info.st_mode & 07777) != 0) {
    // Saved before the close and unlink, either of which may overwrite errno.
    const std::string what = errno_text();
    fd = UniqueFd();
    ::unlink(temp.c_str());
    return fail(ReplaceStep::create, what);
  }
  auto done = finish_replacement(std::move(fd), temp, file, bytes, &options.before_rename);
  if (!done) return fail(ReplaceStep::write, done.error());
  return {};
}

// "a.tar.GZ" gives "gz", while ".profile" and "name." both give an empty string.
std::string lowercase_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return {};
  return ascii_lowercase(std::string_view(ext).substr(1));
}

std::string file_name_text(const fs::path& path) {
  return utf8_lossy(path.filename().native());
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace korvaine::base
