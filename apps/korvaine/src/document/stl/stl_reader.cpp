#include "apps/korvaine/src/document/stl/stl_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "libs/base/files.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using base::make_error;
using base::Result;

std::string errno_text() { return std::strerror(errno); }


bool is_stl_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

float read_f32_le(const std::uint8_t* p) {
  std::uint32_t bits = read_u32_le(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// p·q − r·s as one fused multiply-add with the rounded product r·s subtracted.
double fms(double p, double q, double r, double s) { return std::fma(p, q, -(r * s)); }

bool looks_ascii(std::span<const std::uint8_t> head) {
  std::size_t i = 0;
  if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) i = 3;
  while (i < head.size() && is_stl_space(head[i])) ++i;
  if (head.size() - i < 5) return false;
  std::string_view word(reinterpret_cast<const char*>(head.data() + i), 5);
  if (!base::ascii_iequals(word, "solid")) return false;
  return i + 5 == head.size() || is_stl_space(head[i + 5]);
}

// Asks for transparent huge pages on the big output arrays: their first touch then costs one
// fault per 2 MiB instead of one per 4 KiB page.
void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t huge = 2u << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

enum class FacetStatus : std::uint8_t { keep, degenerate, non_finite };

struct DecodedFacet {
  double normal[3];
  double vertices[9];
};

DecodedFacet decode_facet(const std::uint8_t* record) {
  DecodedFacet f;
  for (int k = 0; k < 3; ++k) f.normal[k] = read_f32_le(record + 4 * k);
  for (int k = 0; k < 9; ++k) f.vertices[k] = read_f32_le(record + 12 + 4 * k);
  return f;
}

// The geometric normal (b − a) × (c − a) of a facet; each component one fused multiply-add.
std::array<double, 3> winding_normal(const double* v) {
  const double e1[3] = {v[3] - v[0], v[4] - v[1], v[5] - v[2]};
  const double e2[3] = {v[6] - v[0], v[7] - v[1], v[8] - v[2]};
  return {fms(e1[1], e2[2], e1[2], e2[1]), fms(e1[2], e2[0], e1[0], e2[2]),
          fms(e1[0], e2[1], e1[1], e2[0])};
}

FacetStatus classify(const DecodedFacet& f) {
  for (double n : f.normal) {
    if (!std::isfinite(n)) return FacetStatus::non_finite;
  }
  for (double v : f.vertices) {
    if (!std::isfinite(v)) return FacetStatus::non_finite;
  }
  auto g = winding_normal(f.vertices);
  return g[0] * g[0] + g[1] * g[1] + g[2] * g[2] == 0 ? FacetStatus::degenerate : FacetStatus::keep;
}

// Writes one kept facet at vertex `base` of the pre-sized arrays.
void store_facet(const DecodedFacet& f, StlMesh& mesh, std::size_t base) {
  auto g = winding_normal(f.vertices);
  const double g2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
  const double f2 = f.normal[0] * f.normal[0] + f.normal[1] * f.normal[1] + f.normal[2] * f.normal[2];
  const double* source = f2 > 0x1p-52 ? f.normal : g.data();
  const double length = std::sqrt(f2 > 0x1p-52 ? f2 : g2);
  double* positions = mesh.positions.data() + 3 * base;
  double* normals = mesh.normals.data() + 3 * base;
  std::copy(f.vertices, f.vertices + 9, positions);
  for (int corner = 0; corner < 3; ++corner) {
    for (int k = 0; k < 3; ++k) normals[3 * corner + k] = source[k] / length;
  }
  auto b = static_cast<std::uint32_t>(base);
  std::uint32_t* indices = mesh.indices.data() + base;
  indices[0] = b;
  indices[1] = b + 1;
  indices[2] = b + 2;
}

// Binary facets are decoded block by block: a parallel pass classifies each facet of the block,
// a serial prefix places the kept ones, and a second parallel pass writes them. The result is
// the one a facet-by-facet reader gives; memory stays at the output plus one block.
Result<StlMesh> read_binary(int fd) {
  StlByteReader reader(fd);
  std::uint8_t header[84];
  auto got = reader.read_exact(header);
  if (!got) return make_error("could not read binary STL header: " + got.error());
  if (!*got) return make_error("could not read binary STL header: unexpected end of file");
  std::uint64_t count = read_u32_le(header + 80);
  if (count > stl_facet_limit) {
    return make_error("STL triangle count exceeds the safety limit of " +
                      std::to_string(stl_facet_limit));
  }
  StlMesh mesh;
  mesh.positions.reserve(9 * count);
  mesh.normals.reserve(9 * count);
  mesh.indices.reserve(3 * count);
  advise_huge_pages(mesh.positions.data(), 9 * count * sizeof(double));
  advise_huge_pages(mesh.normals.data(), 9 * count * sizeof(double));
  advise_huge_pages(mesh.indices.data(), 3 * count * sizeof(std::uint32_t));

  constexpr std::size_t block_facets = 131072;
  std::vector<std::uint8_t> block(block_facets * 50);
  std::vector<FacetStatus> status(block_facets);
  std::vector<std::uint32_t> slot(block_facets);
  for (std::uint64_t first = 0; first < count; first += block_facets) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_facets, count - first));
    for (std::size_t i = 0; i < n; ++i) {
      auto read = reader.read_exact(std::span(block.data() + 50 * i, 50));
      if (!read || !*read) {
        std::string why = read ? "unexpected end of file" : read.error();
        return make_error("could not read binary STL facet " + std::to_string(first + i + 1) + ": " + why);
      }
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8192), [&](const auto& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        status[i] = classify(decode_facet(block.data() + 50 * i));
      }
    });
    const std::size_t before = mesh.indices.size() / 3;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (status[i] == FacetStatus::non_finite) {
        return make_error("STL facet " + std::to_string(first + i + 1) +
                          " contains non-finite coordinates");
      }
      slot[i] = static_cast<std::uint32_t>(kept);
      if (status[i] == FacetStatus::keep) ++kept;
    }
    mesh.positions.resize(9 * (before + kept));
    mesh.normals.resize(9 * (before + kept));
    mesh.indices.resize(3 * (before + kept));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8192), [&](const auto& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        if (status[i] != FacetStatus::keep) continue;
        store_facet(decode_facet(block.data() + 50 * i), mesh, 3 * (before + slot[i]));
      }
    });
  }
  return mesh;
}

class AsciiParser {
 public:
  explicit AsciiParser(int fd) : reader_(fd) {}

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
    std::uint64_t facets = 0;
    for (;;) {
      auto token = stl_ascii_token(reader_);
      if (!token) return std::move(token).take_error();
      if (std::holds_alternative<std::monostate>(*token)) break;
      const std::string& text = std::get<std::string>(*token);
      if (base::ascii_iequals(text, "facet")) {
        if (facets == stl_facet_limit) {
          return make_error("STL triangle count exceeds the safety limit of " +
                            std::to_string(stl_facet_limit));
        }
        auto facet = read_facet(facets);
        if (!facet) return std::move(facet).take_error();
        ++facets;
      } else if (base::ascii_iequals(text, "endsolid")) {
        break;
      } else if (facets > 0) {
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
  for (;;) {
    ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text());
    }
    at_ = 0;
    filled_ = static_cast<std::size_t>(got);
    return got > 0;
  }
}

Result<int> StlByteReader::next() {
  if (at_ == filled_) {
    auto more = refill();
    if (!more) return std::move(more).take_error();
    if (!*more) return -1;
  }
  return buffer_[at_++];
}

Result<bool> StlByteReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (at_ == filled_) {
      auto more = refill();
      if (!more) return std::move(more).take_error();
      if (!*more) return false;
    }
    std::size_t take = std::min(out.size() - done, filled_ - at_);
    std::memcpy(out.data() + done, buffer_ + at_, take);
    at_ += take;
    done += take;
  }
  return true;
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
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return make_error("could not inspect STL file: " + errno_text());
  }
  if (!S_ISREG(info.st_mode)) return make_error("could not inspect STL file: not a regular file");
  auto length = static_cast<std::uint64_t>(info.st_size);
  if (length > stl_file_limit_bytes) {
    return make_error("STL file is too large (maximum size is 1024 MiB)");
  }
  std::uint8_t head[84];
  std::size_t head_size = 0;
  {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return make_error("could not open STL file: " + errno_text());
    ssize_t got;
    do {
      got = ::read(fd.get(), head, sizeof head);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return make_error("could not read STL file: " + errno_text());
    head_size = static_cast<std::size_t>(got);
  }
  bool binary = head_size == 84 && length == 84 + 50ull * read_u32_le(head + 80);
  if (!binary && !looks_ascii(std::span<const std::uint8_t>(head, head_size))) {
    return make_error("file contents do not match binary or ASCII STL structure");
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return make_error("could not open STL file: " + errno_text());
  auto mesh = binary ? read_binary(fd.get()) : AsciiParser(fd.get()).run();
  if (mesh.ok() && mesh->indices.empty()) {
    return make_error("STL contains no supported drawable geometry");
  }
  return mesh;
}

}  // namespace korvaine::document
