#include "apps/korvaine/src/document/stl/stl_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "apps/korvaine/src/document/scene_bounds.h"
#include "apps/korvaine/src/document/stl/stl_reader_internal.h"
#include "libs/base/files.h"
#include "libs/base/huge_pages.h"
#include "libs/base/parallel.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using base::make_error;
using base::Result;

// The reason of a read error without the path RegularFile puts in front: the STL texts name
// the step themselves ("could not read ASCII STL: Input/output error").
std::string read_reason(const base::RegularFile& file, const std::string& error) {
  const std::string prefix = "could not read " + base::path_text(file.path()) + ": ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

bool is_stl_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

[[gnu::always_inline]] inline std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

[[gnu::always_inline]] inline float read_f32_le(const std::uint8_t* p) {
  std::uint32_t bits = read_u32_le(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// p·q − r·s as one fused multiply-add with the rounded product r·s subtracted.
[[gnu::always_inline]] inline double fms(double p, double q, double r, double s) {
  return std::fma(p, q, -(r * s));
}

bool looks_ascii(std::span<const std::uint8_t> head) {
  std::size_t i = 0;
  if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) i = 3;
  while (i < head.size() && is_stl_space(head[i])) ++i;
  if (head.size() - i < 5) return false;
  std::string_view word(reinterpret_cast<const char*>(head.data() + i), 5);
  if (!base::ascii_iequals(word, "solid")) return false;
  return i + 5 == head.size() || is_stl_space(head[i + 5]);
}

// About 20 ns a binary facet on one core: read, checked, widened and written to fresh pages.
constexpr double facet_ns = 20;

constexpr std::uintptr_t page_bytes = 4096;
constexpr std::uintptr_t huge_page_bytes = 2u << 20;

// Makes the pages of [from, to) resident (both page aligned). Populating maps pages only and
// never changes their bytes, so a range may share its edge pages with memory in use. Where
// the kernel cannot populate, the pages are faulted in later by the clear that grows the
// vectors: slower, same result.
void populate(std::uintptr_t from, std::uintptr_t to) {
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// Queues on `group` the populating of the pages behind [data, data + bytes), one task per
// huge page, so the kernel's zeroing of fresh memory runs on the pool, shortly before the
// memory is cleared and written (it is then still in cache).
void queue_populate(base::ParallelTasks& group, void* data, std::size_t bytes) {
  if (bytes == 0) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto last = (begin + bytes + page_bytes - 1) & ~(page_bytes - 1);
  for (std::uintptr_t from = begin & ~(page_bytes - 1); from < last;) {
    const std::uintptr_t to = std::min(last, (from & ~(huge_page_bytes - 1)) + huge_page_bytes);
    group.run([from, to] { populate(from, to); });
    from = to;
  }
}

// Gives the pages of `values`' unused capacity back to the system (they read as zero if the
// vector grows into them again).
template <class T>
void release_spare_capacity(std::vector<T>& values) {
  const auto begin =
      (reinterpret_cast<std::uintptr_t>(values.data() + values.size()) + page_bytes - 1) &
      ~(page_bytes - 1);
  const auto end =
      reinterpret_cast<std::uintptr_t>(values.data() + values.capacity()) & ~(page_bytes - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Reads up to `length` bytes at `offset`; fewer only at the end of the file.
Result<std::size_t> read_at(const base::RegularFile& file, std::uint8_t* out, std::size_t length,
                            std::uint64_t offset) {
  auto got = file.read_at(offset, {out, length});
  if (!got) return make_error(read_reason(file, got.error()));
  return *got;
}

enum class FacetStatus : std::uint8_t { keep, degenerate, non_finite };

struct DecodedFacet {
  double normal[3];
  double vertices[9];
};

[[gnu::always_inline]] inline DecodedFacet decode_facet(const std::uint8_t* record) {
  DecodedFacet f;
  for (int k = 0; k < 3; ++k) f.normal[k] = read_f32_le(record + 4 * k);
  for (int k = 0; k < 9; ++k) f.vertices[k] = read_f32_le(record + 12 + 4 * k);
  return f;
}

// The geometric normal (b − a) × (c − a) of a facet; each component one fused multiply-add.
[[gnu::always_inline]] inline std::array<double, 3> winding_normal(const double* v) {
  const double e1[3] = {v[3] - v[0], v[4] - v[1], v[5] - v[2]};
  const double e2[3] = {v[6] - v[0], v[7] - v[1], v[8] - v[2]};
  return {fms(e1[1], e2[2], e1[2], e2[1]), fms(e1[2], e2[0], e1[0], e2[2]),
          fms(e1[0], e2[1], e1[1], e2[0])};
}

// The bounds fold of finish_scene_bounds (strict comparisons, so the first of equal values
// stays), inlined for the per-vertex loop.
inline void fold_point(Bounds3d& b, const double* p) {
  for (int axis = 0; axis < 3; ++axis) {
    if (p[axis] < b.min[axis]) b.min[axis] = p[axis];
    if (p[axis] > b.max[axis]) b.max[axis] = p[axis];
  }
}

// The output arrays as raw storage: tasks write through these while the reading thread
// grows the vectors, whose storage was reserved up front and so never moves.
struct BinaryOutput {
  double* positions;
  double* normals;
  std::uint32_t* indices;
};

// A run of facets, read, classified and written by one task.
struct BinarySlice {
  std::uint64_t first = 0;   // facet index in the file
  std::size_t count = 0;     // facets asked for
  std::size_t readable = 0;  // facets read whole (fewer than count at a short file)
  std::string read_error;    // set when the read itself failed
  std::size_t kept = 0;
  std::size_t first_non_finite = SIZE_MAX;  // within the slice
  std::size_t first_degenerate = SIZE_MAX;  // within the slice
  Bounds3d bounds;                          // of its kept vertices, in file order
};

// Reads one slice into `bytes` and writes each kept facet at vertex 3 × its file index, the
// place it has when no facet before it is dropped; a dropped facet is marked and its place
// left for the final compaction. The index of every place is written as well: vertex v has
// index v.
// Built twice, with and without fused multiply-add instructions (picked once at load time),
// so fms is one instruction where the processor has it; the results are the same.
[[gnu::target_clones("fma", "default")]] void read_slice(const base::RegularFile& file, std::uint8_t* bytes,
                                                         FacetStatus* status,
                                                         const BinaryOutput& out,
                                                         BinarySlice& slice) {
  auto read = read_at(file, bytes, 50 * slice.count, 84 + 50 * slice.first);
  if (!read) {
    slice.read_error = read.error();
    return;
  }
  slice.readable = *read / 50;
  for (std::size_t i = 0; i < slice.readable; ++i) {
    const DecodedFacet f = decode_facet(bytes + 50 * i);
    const std::size_t facet_index = slice.first + i;
    FacetStatus& facet = status[facet_index];
    bool finite = true;
    for (double n : f.normal) finite = finite && std::isfinite(n);
    for (double v : f.vertices) finite = finite && std::isfinite(v);
    if (!finite) {
      facet = FacetStatus::non_finite;
      if (slice.first_non_finite == SIZE_MAX) slice.first_non_finite = i;
      continue;
    }
    const auto g = winding_normal(f.vertices);
    const double g2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
    if (g2 == 0) {
      facet = FacetStatus::degenerate;
      if (slice.first_degenerate == SIZE_MAX) slice.first_degenerate = i;
      continue;
    }
    facet = FacetStatus::keep;
    ++slice.kept;
    const double f2 =
        f.normal[0] * f.normal[0] + f.normal[1] * f.normal[1] + f.normal[2] * f.normal[2];
    const double* source = f2 > 0x1p-52 ? f.normal : g.data();
    const double length = std::sqrt(f2 > 0x1p-52 ? f2 : g2);
    const double normal[3] = {source[0] / length, source[1] / length, source[2] / length};
    const std::size_t vertex = 3 * facet_index;
    std::copy(f.vertices, f.vertices + 9, out.positions + 3 * vertex);
    for (int corner = 0; corner < 3; ++corner) {
      std::copy(normal, normal + 3, out.normals + 3 * (vertex + corner));
      fold_point(slice.bounds, f.vertices + 3 * corner);
    }
  }
  const std::size_t vertex = 3 * slice.first;
  for (std::size_t v = vertex; v < vertex + 3 * slice.count; ++v) {
    out.indices[v] = static_cast<std::uint32_t>(v);
  }
}

// Moves the kept facets from `first_dropped` on down over the places of the dropped ones, in
// file order, and returns the vertex count left.
std::size_t compact_facets(const std::vector<FacetStatus>& status, std::size_t first_dropped,
                           const BinaryOutput& out) {
  std::size_t to = 3 * first_dropped;
  for (std::size_t facet = first_dropped; facet < status.size(); ++facet) {
    if (status[facet] != FacetStatus::keep) continue;
    std::copy_n(out.positions + 9 * facet, 9, out.positions + 3 * to);
    std::copy_n(out.normals + 9 * facet, 9, out.normals + 3 * to);
    to += 3;
  }
  return to;
}

// Binary facets are read in blocks with positioned reads, one slice of a block per task; each
// kept facet is written at the place it has when nothing before it is dropped (the usual
// case), so the tasks need no placement pass. While the tasks work on one block, this thread
// grows the vectors over the next one (the only serial work, a clear of memory made resident
// beforehand). After each block a serial pass checks the slices in file order, so the error
// is that of the first failing facet; dropped facets are compacted away at the end. The
// result equals that of a reader going facet by facet.
Result<StlMesh> read_binary(const base::RegularFile& file) {
  std::uint8_t header[84];
  auto got = read_at(file, header, sizeof header, 0);
  if (!got) return make_error("could not read binary STL header: " + got.error());
  if (*got < sizeof header)
    return make_error("could not read binary STL header: unexpected end of file");
  const std::uint64_t count = read_u32_le(header + 80);
  if (count > stl_facet_limit) {
    return make_error("STL triangle count exceeds the safety limit of " +
                      std::to_string(stl_facet_limit));
  }
  StlMesh mesh;
  mesh.positions.reserve(9 * count);
  mesh.normals.reserve(9 * count);
  mesh.indices.reserve(3 * count);
  base::advise_huge_pages(mesh.positions);
  base::advise_huge_pages(mesh.normals);
  base::advise_huge_pages(mesh.indices);
  const BinaryOutput out{mesh.positions.data(), mesh.normals.data(), mesh.indices.data()};
  // Queues the populating of the output of facets [from, to).
  // Small files are read on this thread alone: the pool and the populating ahead pay only
  // above the threshold of the shared helper.
  const bool pooled = base::parallel_pays(double(count) * facet_ns);
  const auto populate_facets = [&](base::ParallelTasks& group, std::uint64_t from,
                                   std::uint64_t to) {
    if (!group.pooled() || from >= to) return;
    queue_populate(group, out.positions + 9 * from, 9 * (to - from) * sizeof(double));
    queue_populate(group, out.normals + 9 * from, 9 * (to - from) * sizeof(double));
    queue_populate(group, out.indices + 3 * from, 3 * (to - from) * sizeof(std::uint32_t));
  };
  const auto grow_to = [&](std::uint64_t facets) {
    mesh.positions.resize(9 * facets);
    mesh.normals.resize(9 * facets);
    mesh.indices.resize(3 * facets);
  };

  constexpr std::uint64_t block_facets = 65536;
  constexpr std::uint64_t slice_facets = 1024;
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min(block_facets, count)) * 50);
  std::vector<FacetStatus> status(count);
  std::vector<BinarySlice> slices;
  std::size_t first_dropped = SIZE_MAX;
  {
    base::ParallelTasks group(pooled);
    populate_facets(group, 0, std::min(2 * block_facets, count));
    group.wait();
  }
  grow_to(std::min(block_facets, count));
  for (std::uint64_t first = 0; first < count; first += block_facets) {
    const std::uint64_t end = std::min(first + block_facets, count);
    slices.clear();
    for (std::uint64_t at = first; at < end; at += slice_facets) {
      slices.push_back(
          {.first = at, .count = static_cast<std::size_t>(std::min(slice_facets, end - at))});
    }
    base::ParallelTasks group(pooled);
    group.run([&] {
      base::parallel_for_each_weighted(
          slices.size(), double(end - first) * facet_ns, [&](std::size_t s) {
            read_slice(file, block.data() + 50 * (slices[s].first - first), status.data(), out,
                       slices[s]);
          });
    });
    // Two blocks ahead: its pages were zeroed by the kernel just before this thread clears
    // them in the next round.
    populate_facets(group, std::min(end + block_facets, count),
                    std::min(end + 2 * block_facets, count));
    if (end < count) grow_to(std::min(end + block_facets, count));
    group.wait();
    for (const BinarySlice& slice : slices) {
      if (slice.first_non_finite != SIZE_MAX) {
        return make_error("STL facet " + std::to_string(slice.first + slice.first_non_finite + 1) +
                          " contains non-finite coordinates");
      }
      if (slice.readable < slice.count) {
        std::string why = slice.read_error.empty() ? "unexpected end of file" : slice.read_error;
        return make_error("could not read binary STL facet " +
                          std::to_string(slice.first + slice.readable + 1) + ": " + why);
      }
      if (slice.first_degenerate != SIZE_MAX && first_dropped == SIZE_MAX) {
        first_dropped = static_cast<std::size_t>(slice.first) + slice.first_degenerate;
      }
      // Folding the slices' boxes in file order gives what one fold over every vertex gives.
      if (slice.kept > 0) extend_bounds(mesh.bounds, slice.bounds);
    }
  }
  if (first_dropped != SIZE_MAX) {
    const std::size_t vertices = compact_facets(status, first_dropped, out);
    mesh.positions.resize(3 * vertices);
    mesh.normals.resize(3 * vertices);
    mesh.indices.resize(vertices);
    release_spare_capacity(mesh.positions);
    release_spare_capacity(mesh.normals);
    release_spare_capacity(mesh.indices);
  }
  return mesh;
}

class AsciiParser {
 public:
  explicit AsciiParser(const base::RegularFile& file) : reader_(file) {}

  Result<StlMesh> run() {
    auto first = stl_ascii_token(reader_);
    if (!first) return std::move(first).take_error();
    if (std::holds_alternative<std::monostate>(*first)) return make_error("ASCII STL is empty");
    std::string word = std::get<std::string>(*first);
    if (word.rfind("\xEF\xBB\xBF", 0) == 0) word.erase(0, 3);
    if (!base::ascii_iequals(word, "solid")) {
      return make_error(
          "STL is neither a valid binary STL nor an ASCII STL beginning with 'solid'");
    }
    // A file may hold several solid … endsolid blocks; every one is read into the one mesh.
    // Words between an endsolid and the next solid (its name) are skipped.
    std::uint64_t facets = 0;
    std::uint64_t solid_facets = 0;
    bool in_solid = true;
    for (;;) {
      auto token = stl_ascii_token(reader_);
      if (!token) return std::move(token).take_error();
      if (std::holds_alternative<std::monostate>(*token)) break;
      const std::string& text = std::get<std::string>(*token);
      if (!in_solid) {
        if (base::ascii_iequals(text, "solid")) {
          in_solid = true;
          solid_facets = 0;
        }
        continue;
      }
      if (base::ascii_iequals(text, "facet")) {
        if (facets == stl_facet_limit) {
          return make_error("STL triangle count exceeds the safety limit of " +
                            std::to_string(stl_facet_limit));
        }
        auto facet = read_facet(facets);
        if (!facet) return std::move(facet).take_error();
        ++facets;
        ++solid_facets;
      } else if (base::ascii_iequals(text, "endsolid")) {
        in_solid = false;
      } else if (solid_facets > 0) {
        return make_error("unexpected token " + base::utf8_lossy(text) + " after ASCII STL facet " +
                          std::to_string(facets));
      }
    }
    return std::move(mesh_);
  }

 private:
  Result<void> expect(std::string_view keyword) {
    auto token = stl_ascii_token(reader_);
    if (!token) return std::move(token).take_error();
    if (std::holds_alternative<std::monostate>(*token)) {
      return make_error("ASCII STL ends before " + std::string(keyword));
    }
    const std::string& text = std::get<std::string>(*token);
    if (!base::ascii_iequals(text, keyword)) {
      return make_error("expected " + std::string(keyword) + " in ASCII STL, found " +
                        base::utf8_lossy(text));
    }
    return {};
  }

  Result<void> numbers(std::string_view label, double* out) {
    for (int k = 0; k < 3; ++k) {
      auto token = stl_ascii_token(reader_);
      if (!token) return std::move(token).take_error();
      if (std::holds_alternative<std::monostate>(*token)) {
        return make_error("ASCII STL ends inside " + std::string(label));
      }
      const std::string& text = std::get<std::string>(*token);
      if (!base::is_valid_utf8(text)) {
        return make_error("ASCII STL " + std::string(label) + " is not valid text");
      }
      std::string_view digits = text;
      if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out[k]);
      if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return make_error("ASCII STL " + std::string(label) + " contains invalid number " + text);
      }
    }
    return {};
  }

  Result<void> read_facet(std::uint64_t index) {
    double normal[3], vertices[9];
    if (auto r = expect("normal"); !r) return r;
    if (auto r = numbers("facet normal", normal); !r) return r;
    if (auto r = expect("outer"); !r) return r;
    if (auto r = expect("loop"); !r) return r;
    for (int v = 0; v < 3; ++v) {
      if (auto r = expect("vertex"); !r) return r;
      if (auto r = numbers("vertex", vertices + 3 * v); !r) return r;
    }
    if (auto r = expect("endloop"); !r) return r;
    if (auto r = expect("endfacet"); !r) return r;
    return build_stl_mesh(mesh_, normal, vertices, index);
  }

  StlByteReader reader_;
  StlMesh mesh_;
};

}  // namespace

Result<bool> StlByteReader::refill() {
  auto got = file_.read_at(offset_, buffer_);
  if (!got) return make_error(read_reason(file_, got.error()));
  at_ = 0;
  filled_ = *got;
  offset_ += *got;
  return *got > 0;
}

Result<int> StlByteReader::next() {
  if (at_ == filled_) {
    auto more = refill();
    if (!more) return std::move(more).take_error();
    if (!*more) return -1;
  }
  return buffer_[at_++];
}

Result<StlToken> stl_ascii_token(StlByteReader& reader) {
  auto wrap = [](std::string inner) { return make_error("could not read ASCII STL: " + inner); };
  int c;
  do {
    auto got = reader.next();
    if (!got) return wrap(got.error());
    c = *got;
  } while (c >= 0 && is_stl_space(c));
  if (c < 0) return StlToken{};
  std::string token;
  while (c >= 0 && !is_stl_space(c)) {
    if (token.size() == stl_token_limit_bytes) {
      return make_error("ASCII STL contains an excessively long token");
    }
    token.push_back(static_cast<char>(c));
    auto got = reader.next();
    if (!got) return wrap(got.error());
    c = *got;
  }
  return StlToken{std::move(token)};
}

Result<void> build_stl_mesh(StlMesh& mesh, const double n[3], const double v[9],
                            std::uint64_t facet_index) {
  for (int k = 0; k < 3; ++k) {
    if (!std::isfinite(n[k])) goto non_finite;
  }
  for (int k = 0; k < 9; ++k) {
    if (!std::isfinite(v[k])) goto non_finite;
  }
  {
    const double e1[3] = {v[3] - v[0], v[4] - v[1], v[5] - v[2]};
    const double e2[3] = {v[6] - v[0], v[7] - v[1], v[8] - v[2]};
    const double g[3] = {fms(e1[1], e2[2], e1[2], e2[1]), fms(e1[2], e2[0], e1[0], e2[2]),
                         fms(e1[0], e2[1], e1[1], e2[0])};
    const double g2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
    if (g2 == 0) return {};
    double normal[3];
    const double f2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const double* source = f2 > 0x1p-52 ? n : g;
    const double length = std::sqrt(f2 > 0x1p-52 ? f2 : g2);
    for (int k = 0; k < 3; ++k) normal[k] = source[k] / length;
    std::uint64_t base = mesh.positions.size() / 3;
    if (base >= (1ull << 32)) return make_error("STL vertex count exceeds u32");
    mesh.positions.insert(mesh.positions.end(), v, v + 9);
    for (int corner = 0; corner < 3; ++corner) {
      extend_bounds(mesh.bounds, v[3 * corner], v[3 * corner + 1], v[3 * corner + 2]);
    }
    for (int k = 0; k < 3; ++k) mesh.normals.insert(mesh.normals.end(), normal, normal + 3);
    auto b = static_cast<std::uint32_t>(base);
    mesh.indices.insert(mesh.indices.end(), {b, b + 1, b + 2});
    return {};
  }
non_finite:
  return make_error("STL facet " + std::to_string(facet_index + 1) +
                    " contains non-finite coordinates");
}

Result<StlMesh> read_stl_file(const std::filesystem::path& path) {
  // One open; the refusals keep the order of a status query first (a file that cannot be
  // opened is reported as that query reports it).
  base::RegularFile::Failure failure;
  auto file = base::RegularFile::open(path, std::numeric_limits<std::uint64_t>::max(), failure);
  if (!file) {
    using Step = base::RegularFile::Failure::Step;
    if (failure.step == Step::not_regular) return make_error("could not inspect STL file: not a regular file");
    if (failure.step == Step::status) {
      return make_error(failure.text("could not inspect STL file"));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      return make_error("could not inspect STL file: " + std::string(std::strerror(errno)));
    }
    if (!S_ISREG(info.st_mode)) return make_error("could not inspect STL file: not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > stl_file_limit_bytes) {
      return make_error("STL file is too large (maximum size is 1024 MiB)");
    }
    return make_error(failure.text("could not open STL file"));
  }
  const std::uint64_t length = file->size();
  if (length > stl_file_limit_bytes) {
    return make_error("STL file is too large (maximum size is 1024 MiB)");
  }
  std::uint8_t head[84];
  auto got = read_at(*file, head, sizeof head, 0);
  if (!got) return make_error("could not read STL file: " + got.error());
  const std::size_t head_size = *got;
  bool binary = head_size == 84 && length == 84 + 50ull * read_u32_le(head + 80);
  if (!binary && !looks_ascii(std::span<const std::uint8_t>(head, head_size))) {
    return make_error("file contents do not match binary or ASCII STL structure");
  }
  auto mesh = binary ? read_binary(*file) : AsciiParser(*file).run();
  if (mesh.ok() && mesh->indices.empty()) {
    return make_error("STL contains no supported drawable geometry");
  }
  return mesh;
}

}  // namespace korvaine::document
