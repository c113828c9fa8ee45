/*
 * Maps a CAD source file to an entry path by hashing its content, and writes, reads and evicts the
 * entries. A store encodes the record, writes the file and then trims the folder; a load checks
 * the file's size against its header, reads it whole and leaves the remaining checks to the
 * decoder. Encoder and decoder share one layout calculation, so they must change together. Nothing
 * is kept in memory between calls; the folder itself is the only shared state.
 */
#include "apps/korvaine/src/document/step_cache/step_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "libs/base/files.h"
#include "libs/base/sha256.h"
#include "libs/base/user_folders.h"

static_assert(std::endian::native == std::endian::little,
              "the cache format is little-endian and is read by plain copies");

namespace korvaine::document {
namespace fs = std::filesystem;

namespace {

// 8 bytes of magic and three u32 counts.
constexpr std::size_t header_bytes = 20;
constexpr std::size_t digest_bytes = 32;
// Keeps the keys apart when the same bytes are imported once as STEP and once as IGES.
constexpr std::string_view iges_key_prefix = "IGES-v1";
// A younger temporary file may belong to a writer that is still running, possibly in another
// process, so it is left alone.
constexpr std::int64_t stale_temp_age_s = 3600;


bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool read_exactly(const base::RegularFile& file, std::uint64_t offset, void* out, std::size_t size) {
  auto got = file.read_at(offset, {static_cast<std::uint8_t*>(out), size});
  return got && *got == size;
}

// Copies the bytes because the address need not be aligned for a u32.
std::uint32_t load_u32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// Counts of scalars, not of vertices, as the header holds them. They are widened to 64 bits so
// that the offset sum cannot wrap even with every field at the u32 maximum.
struct Counts {
  std::uint64_t positions = 0;
  std::uint64_t normals = 0;
  std::uint64_t indices = 0;
  std::uint64_t triangles() const { return indices / 3; }
  // Offset of the JSON length field.
  std::uint64_t json_length_offset() const {
    // The last term covers two u32 words per triangle, colour and solid. One triangle with its own
    // three vertices has 9 positions, 9 normals and 3 indices: 20 + 72 + 72 + 12 + 8 = 184.
    return header_bytes + 8 * positions + 8 * normals + 4 * indices + 8 * triangles();
  }
};

// The caller must supply at least header_bytes. Empty meshes and partial vertices or triangles are
// refused here, so the divisions by 3 that follow a successful read are exact.
std::optional<Counts> read_counts(const std::uint8_t* header) {
  if (std::memcmp(header, step_cache_magic, 8) != 0) return std::nullopt;
  Counts counts{load_u32(header + 8), load_u32(header + 12), load_u32(header + 16)};
  if (counts.positions == 0 || counts.positions % 3 != 0) return std::nullopt;
  if (counts.normals != counts.positions) return std::nullopt;
  if (counts.indices == 0 || counts.indices % 3 != 0) return std::nullopt;
  return counts;
}

template <class T>
void append_values(std::vector<std::uint8_t>& out, const std::vector<T>& values) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
  out.insert(out.end(), bytes, bytes + values.size() * sizeof(T));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 4);
}

// Does no bounds check: the decoder has already compared the span's size with the counts.
template <class T>
std::vector<T> copy_values(const std::uint8_t* at, std::uint64_t count) {
  std::vector<T> values(static_cast<std::size_t>(count));
  if (count > 0) std::memcpy(values.data(), at, static_cast<std::size_t>(count) * sizeof(T));
  return values;
}

bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

struct EvictionEntry {
  fs::path path;
  std::uint64_t size_bytes = 0;
  std::optional<timespec> modified;
};

// Tests against the room left above `a`, as the sum itself could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

std::optional<fs::path> step_cache_dir() {
  auto caches = base::user_folder(base::UserFolder::caches);
  if (!caches) return std::nullopt;
  return *caches / "step-mesh-v4";
}

bool is_step_cache_entry_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), is_hex);
}

bool is_step_cache_temp_name(std::string_view name) {
  // ".<entry>.tmp-<pid>-<n>" as the atomic writer names it.
  if (name.size() > 70 && name[0] == '.' && is_step_cache_entry_name(name.substr(1, 64)) &&
      name.substr(65, 5) == ".tmp-") {
    // The fixed part is 1 + 64 + 5 = 70 characters, so the rest is "<pid>-<n>", such as "123-4". A
    // second dash lands in the last part and fails the digit test.
    std::string_view rest = name.substr(70);
    auto dash = rest.find('-');
    return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) &&
           all_digits(rest.substr(dash + 1));
  }
  // "<entry>.<pid>.tmp", the form older writers used.
  if (name.size() > 69 && is_step_cache_entry_name(name.substr(0, 64)) && name[64] == '.' &&
      name.substr(name.size() - 4) == ".tmp") {
    // 69 is the 64 digits, the dot and ".tmp". With a four-digit pid the name has 73 characters,
    // and the 4 from position 65 on must be digits.
    return all_digits(name.substr(65, name.size() - 69));
  }
  return false;
}

std::optional<fs::path> step_cache_path(const fs::path& source, bool iges,
                                        std::string_view key_salt) {
  // The maximum as size limit means that no source is turned away for its length.
  auto file = base::RegularFile::open(source, std::numeric_limits<std::uint64_t>::max());
  if (!file) return std::nullopt;
  base::Sha256 hasher;
  // The order of salt, prefix and content is part of the key; changing it would make every
  // existing entry unreachable.
  hasher.update(key_salt);
  if (iges) hasher.update(iges_key_prefix);
  // Hashing goes chunk by chunk, so memory use does not grow with the source file.
  std::vector<std::uint8_t> chunk(65'536);
  // To the end of the file as it is read, as the key covers the whole content.
  for (std::uint64_t offset = 0;;) {
    auto got = file->read_at(offset, chunk);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    hasher.update(std::span<const std::uint8_t>(chunk.data(), *got));
    // Advances by what was really read, so a short read only leads to another turn; a read of zero
    // bytes ends the loop.
    offset += *got;
  }
  auto dir = step_cache_dir();
  if (!dir) return std::nullopt;
  return *dir / base::to_hex(hasher.finish());
}

std::optional<std::vector<std::uint8_t>> encode_step_cache_entry(const CadTessellation& mesh) {
  // The header has u32 fields, so a larger count would be cut short by the casts below.
  constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t triangles = mesh.indices.size() / 3;
  if (mesh.triangle_colors.size() != triangles || mesh.triangle_solids.size() != triangles) {
    return std::nullopt;
  }
  if (mesh.positions.size() > u32_limit || mesh.normals.size() > u32_limit ||
      mesh.indices.size() > u32_limit) {
    return std::nullopt;
  }
  std::string json = mesh_cache::write_hierarchy_json(mesh.nodes, mesh.layers);
  if (json.size() > step_cache_max_json_bytes) return std::nullopt;

  Counts counts{mesh.positions.size(), mesh.normals.size(), mesh.indices.size()};
  std::vector<std::uint8_t> out;
  // Reserves the exact final size, to avoid regrowing a large buffer. For the one-triangle case
  // that is 184 + 4 + the JSON length + 32.
  out.reserve(static_cast<std::size_t>(counts.json_length_offset() + 4 + json.size() + digest_bytes));
  out.insert(out.end(), step_cache_magic, step_cache_magic + 8);
  append_u32(out, static_cast<std::uint32_t>(counts.positions));
  append_u32(out, static_cast<std::uint32_t>(counts.normals));
  append_u32(out, static_cast<std::uint32_t>(counts.indices));
  append_values(out, mesh.positions);
  append_values(out, mesh.normals);
  append_values(out, mesh.indices);
  // Exactly T words each, also when the index count is not a multiple of three.
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(mesh.triangle_colors.data()),
             reinterpret_cast<const std::uint8_t*>(mesh.triangle_colors.data()) + 4 * triangles);
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(mesh.triangle_solids.data()),
             reinterpret_cast<const std::uint8_t*>(mesh.triangle_solids.data()) + 4 * triangles);
  append_u32(out, static_cast<std::uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  // Must come after the JSON is appended, because the decoder hashes everything up to the last 32
  // bytes, magic and counts included.
  base::Sha256Digest digest = base::sha256(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// Lengths are checked first, then the digest, and only then are arrays copied and their values
// examined. The value checks remain necessary, as a matching digest only shows that the bytes are
// those that were written, not that they form a usable mesh.
std::optional<CadTessellation> decode_step_cache_entry(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < header_bytes) return std::nullopt;
  auto counts = read_counts(bytes.data());
  if (!counts) return std::nullopt;
  const std::uint64_t json_at = counts->json_length_offset();
  if (bytes.size() < json_at + 4) return std::nullopt;
  const std::uint64_t json_bytes = load_u32(bytes.data() + json_at);
  if (json_bytes > step_cache_max_json_bytes) return std::nullopt;
  // The size must match exactly, so trailing bytes are a miss just as a truncated entry is.
  if (bytes.size() != json_at + 4 + json_bytes + digest_bytes) return std::nullopt;

  const std::size_t body = bytes.size() - digest_bytes;
  base::Sha256Digest digest = base::sha256(bytes.first(body));
  if (std::memcmp(digest.data(), bytes.data() + body, digest_bytes) != 0) return std::nullopt;

  CadTessellation mesh;
  const std::uint8_t* at = bytes.data() + header_bytes;
  mesh.positions = copy_values<double>(at, counts->positions);
  at += 8 * counts->positions;
  mesh.normals = copy_values<double>(at, counts->normals);
  at += 8 * counts->normals;
  if (!all_finite(mesh.positions) || !all_finite(mesh.normals)) return std::nullopt;
  mesh.indices = copy_values<std::uint32_t>(at, counts->indices);
  at += 4 * counts->indices;
  // Each index must name an existing vertex, or a reader of the mesh would step outside the
  // position array.
  const std::uint64_t vertices = counts->positions / 3;
  if (std::any_of(mesh.indices.begin(), mesh.indices.end(),
                  [&](std::uint32_t index) { return index >= vertices; })) {
    return std::nullopt;
  }
  mesh.triangle_colors = copy_values<std::uint32_t>(at, counts->triangles());
  at += 4 * counts->triangles();
  mesh.triangle_solids = copy_values<std::uint32_t>(at, counts->triangles());

  std::string_view json(reinterpret_cast<const char*>(bytes.data() + json_at + 4),
                        static_cast<std::size_t>(json_bytes));
  std::optional<CachedHierarchy> hierarchy = mesh_cache::read_hierarchy_json(json);
  if (!hierarchy) return std::nullopt;
  mesh.nodes = std::move(hierarchy->nodes);
  mesh.layers = std::move(hierarchy->layers);
  const std::uint64_t triangles = counts->triangles();
  for (std::size_t i = 0; i < mesh.nodes.size(); ++i) {
    const CachedNode& node = mesh.nodes[i];
    // A parent must stand before its child, which rules out cycles and lets the tree be built in
    // one forward pass. Node 0 can therefore have no parent.
    if (node.parent && *node.parent >= i) return std::nullopt;
    // Bounds the list by the triangle count; layers are held to the same limit below.
    if (node.solids.size() > triangles) return std::nullopt;
  }
  for (const CachedLayer& layer : mesh.layers) {
    if (layer.solids.size() > triangles) return std::nullopt;
  }
  return mesh;
}

std::optional<CadTessellation> step_cache_load(const fs::path& entry) {
  auto file = base::RegularFile::open(entry, std::numeric_limits<std::uint64_t>::max());
  if (!file) return std::nullopt;
  const std::uint64_t size = file->size();
  if (size < 16) return std::nullopt;

  // The header says how long the file must be; check that before reading it all, so a
  // damaged count never makes the reader allocate or read more than the file holds.
  std::uint8_t header[header_bytes];
  if (size < header_bytes || !read_exactly(*file, 0, header, header_bytes)) return std::nullopt;
  auto counts = read_counts(header);
  if (!counts) return std::nullopt;
  const std::uint64_t json_at = counts->json_length_offset();
  std::uint8_t json_length[4];
  if (size < json_at + 4 || !read_exactly(*file, json_at, json_length, 4)) return std::nullopt;
  const std::uint64_t json_bytes = load_u32(json_length);
  if (json_bytes > step_cache_max_json_bytes ||
      size != json_at + 4 + json_bytes + digest_bytes) {
    return std::nullopt;
  }
  if (size > std::numeric_limits<std::size_t>::max()) return std::nullopt;

  // The buffer is allocated only now that the header, the JSON length and the real file size
  // agree.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!read_exactly(*file, 0, bytes.data(), bytes.size())) return std::nullopt;
  // The decoder repeats the header and length checks on the bytes just read, so it does not depend
  // on the file having stayed the same since the first look.
  return decode_step_cache_entry(bytes);
}

void step_cache_store(const fs::path& entry, const CadTessellation& mesh,
                      std::optional<std::uint32_t> limit_gib) {
  step_cache_store(entry, mesh, [limit_gib] { return limit_gib; });
}

void step_cache_store(const fs::path& entry, const CadTessellation& mesh,
                      const std::function<std::optional<std::uint32_t>()>& limit_gib) {
  // Encoding comes first, so a record that cannot be stored creates neither a folder nor a file.
  auto bytes = encode_step_cache_entry(mesh);
  if (!bytes) return;
  fs::path folder = entry.parent_path();
  if (!base::create_folders(folder, 0700)) return;
  if (!base::write_cache_file(entry, *bytes)) return;
  // An empty function counts as no limit, and then nothing is evicted.
  const std::optional<std::uint32_t> limit = limit_gib ? limit_gib() : std::nullopt;
  if (!limit) return;
  // The product is formed in 64 bits: a limit of 3 gives 3,221,225,472 bytes, and even the largest
  // u32 fits.
  evict_step_cache(folder, std::max<std::uint64_t>(*limit, 1) * gib_bytes);
}

std::uint64_t evict_step_cache(const fs::path& folder, std::uint64_t limit_bytes) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // A folder that cannot be opened, for instance because it does not exist, counts as empty.
  if (error) return 0;
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::vector<EvictionEntry> entries;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    struct stat info {};
    // lstat does not follow links, so symbolic links and folders are neither counted nor removed,
    // whatever their names.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (is_step_cache_temp_name(name)) {
      // Left behind by a writer that died between its write and its rename.
      if (now_s - static_cast<std::int64_t>(info.st_mtim.tv_sec) > stale_temp_age_s) {
        ::unlink(path.c_str());
      }
      continue;
    }
    // Files with other names are left in place and do not count towards the limit.
    if (!is_step_cache_entry_name(name)) continue;
    EvictionEntry entry{path, static_cast<std::uint64_t>(info.st_size), info.st_mtim};
    total = saturating_add(total, entry.size_bytes);
    entries.push_back(std::move(entry));
  }
  if (total <= limit_bytes) return total;
  std::sort(entries.begin(), entries.end(), [](const EvictionEntry& a, const EvictionEntry& b) {
    // Entries without a time sort before those with one; two without compare as equal, which keeps
    // the ordering valid for std::sort.
    if (!a.modified || !b.modified) return !a.modified && b.modified;
    if (a.modified->tv_sec != b.modified->tv_sec) return a.modified->tv_sec < b.modified->tv_sec;
    return a.modified->tv_nsec < b.modified->tv_nsec;
  });
  // With entries of 2, 1 and 1 GiB from oldest to newest and a limit of 3 GiB, removing the first
  // brings the total from 4 to 2 and the loop stops.
  for (const EvictionEntry& entry : entries) {
    if (total <= limit_bytes) break;
    // A file that cannot be removed stays in the total, and the next oldest is tried instead.
    if (::unlink(entry.path.c_str()) == 0) {
      // Clamped at 0, as a saturated total can be smaller than the real sum and the unsigned
      // subtraction would wrap.
      total = entry.size_bytes > total ? 0 : total - entry.size_bytes;
    }
  }
  return total;
}

}  // namespace korvaine::document
