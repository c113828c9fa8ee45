// R2007 files: a Reed-Solomon protected file header at 0x80 points at the page map and the
// section map, two system pages; sections are lists of data pages. System pages are interleaved
// code words of 239 data bytes, data pages of 251, and both compress with the R2007 form of
// compression.h.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "formats/dwg/compression.h"
#include "formats/dwg/dwg_internal.h"
#include "formats/dwg/reed_solomon.h"

namespace korvaine::dwg {

std::vector<std::uint8_t> deinterleave_reed_solomon(std::span<const std::uint8_t> encoded, std::size_t blocks,
                                                    std::size_t data_bytes) {
  if (data_bytes > 255 || blocks > encoded.size() / 255) {
    fail("Reed-Solomon data of " + std::to_string(encoded.size()) + " bytes holds fewer than " +
         std::to_string(blocks) + " code words");
  }
  std::vector<std::uint8_t> out(blocks * data_bytes);
  for (std::size_t i = 0; i < blocks; ++i) {
    for (std::size_t j = 0; j < data_bytes; ++j) out[i * data_bytes + j] = encoded[j * blocks + i];
  }
  return out;
}

namespace {

std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

constexpr std::size_t file_header_at = 0x80;
constexpr std::size_t file_header_bytes = 0x3D8;  // three code words and their padding
constexpr std::size_t header_data_bytes = 0x110;  // the decompressed header: 34 little-endian words
constexpr std::uint64_t pages_start = 0x480;
constexpr std::uint64_t max_system_page_bytes = 64ull << 20;
constexpr std::uint64_t system_data_bytes = 239;
constexpr std::uint64_t page_data_bytes = 251;

std::string number(std::uint64_t v) { return std::to_string(v); }

// Expands `stored` bytes of which `compressed` count into `size` bytes: decompressed when the
// compressed size is the smaller, else copied.
std::vector<std::uint8_t> expand(std::span<const std::uint8_t> stored, std::uint64_t compressed, std::uint64_t size,
                                 const std::string& what) {
  std::vector<std::uint8_t> out(size);
  try {
    if (compressed < size) {
      decompress_r2007(stored.first(compressed), out);
    } else {
      std::memcpy(out.data(), stored.data(), size);
    }
  } catch (const BitFailure& f) {
    fail("DWG " + what + ": " + f.message);
  }
  return out;
}

// The data bytes of the code words that hold `compressed` bytes at `address`: `factor` times
// the compressed size rounded up to 8, in words of `data_bytes`.
std::vector<std::uint8_t> read_code_words(std::span<const std::uint8_t> file, std::uint64_t address,
                                          std::uint64_t compressed, std::uint64_t factor, std::uint64_t data_bytes,
                                          const std::string& what) {
  const std::uint64_t rounded = (compressed + 7) & ~std::uint64_t{7};
  const std::uint64_t words = (rounded * factor + data_bytes - 1) / data_bytes;
  if (address > file.size() || words > (file.size() - address) / 255) {
    fail("DWG " + what + ": " + number(compressed) + " bytes at offset " + number(address) +
         " run past the end of the file (" + number(file.size()) + " bytes)");
  }
  return deinterleave_reed_solomon(file.subspan(address, words * 255), words, data_bytes);
}

// A system page (page map, section map).
std::vector<std::uint8_t> read_system_page(std::span<const std::uint8_t> file, std::uint64_t address,
                                           std::uint64_t compressed, std::uint64_t size, std::uint64_t factor,
                                           const std::string& what) {
  if (size > max_system_page_bytes || compressed > max_system_page_bytes) {
    fail("DWG " + what + ": the sizes " + number(compressed) + " and " + number(size) + " exceed the limit of " +
         number(max_system_page_bytes) + " bytes");
  }
  // The factor multiplies the page's stored size, so a factor past the file's size cannot fit.
  if (factor == 0 || factor > file.size()) {
    fail("DWG " + what + ": the correction factor " + number(factor) + " is out of range");
  }
  const auto words = read_code_words(file, address, compressed, factor, system_data_bytes, what);
  return expand(words, compressed, size, what);
}

// File header: a CRC, a key and the compressed data's CRC, then the stored length (negative
// when the data is stored as it is) and the data. Returns the decompressed data.
std::vector<std::uint8_t> read_file_header(std::span<const std::uint8_t> file) {
  const auto words = deinterleave_reed_solomon(file.subspan(file_header_at, file_header_bytes), 3, system_data_bytes);
  const auto length = static_cast<std::int64_t>(le64(words, 24));
  const std::uint64_t stored = length < 0 ? 0 - static_cast<std::uint64_t>(length) : static_cast<std::uint64_t>(length);
  if (stored > words.size() - 32) {
    fail("the file header's data length " + std::to_string(length) + " exceeds its " + number(words.size() - 32) +
         " bytes");
  }
  const std::span<const std::uint8_t> data = std::span(words).subspan(32, stored);
  if (length < 0 && stored < header_data_bytes) {
    fail("the file header's data of " + number(stored) + " bytes is cut short (" + number(header_data_bytes) +
         " bytes)");
  }
  return expand(data, length < 0 ? header_data_bytes : stored, header_data_bytes, "file header");
}

// The addresses of the file's pages by number.
struct PageMap {
  std::span<const std::uint8_t> file;
  std::map<std::uint64_t, std::uint64_t> pages;  // number → address

  std::uint64_t find(std::uint64_t id, const std::string& what) const {
    auto it = pages.find(id);
    if (it == pages.end())
      fail("DWG " + what + ": page " + std::to_string(static_cast<std::int64_t>(id)) + " is not in the page map");
    if (it->second > file.size()) {
      fail("DWG " + what + ": page " + number(id) + " at offset " + number(it->second) +
           " is past the end of the file (" + number(file.size()) + " bytes)");
    }
    return it->second;
  }
};

// Page map: sizes and numbers in file order; addresses follow from the sizes. `offset` is the
// map's place after the file header; the map's compressed and decompressed sizes and its
// correction factor come from the file header too.
PageMap read_page_map(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t compressed,
                      std::uint64_t size, std::uint64_t factor) {
  if (offset > file.size()) {
    fail("DWG page map: offset " + number(offset) + " is past the end of the file (" + number(file.size()) + " bytes)");
  }
  PageMap result{file, {}};
  const auto map = read_system_page(file, offset + pages_start, compressed, size, factor, "page map");
  std::uint64_t address = pages_start;
  for (std::size_t at = 0; at + 16 <= map.size(); at += 16) {
    const std::uint64_t page_size = le64(map, at);
    const auto id = static_cast<std::int64_t>(le64(map, at + 8));
    if (page_size > file.size()) {
      fail("DWG page map: page " + std::to_string(id) + " of " + number(page_size) +
           " bytes is larger than the file (" + number(file.size()) + " bytes)");
    }
    if (id >= 0) result.pages[static_cast<std::uint64_t>(id)] = address;
    address += page_size;
  }
  return result;
}

// A section's description in the section map, with the place of its page entries: seven words
// for each page, of which the reader takes the offset (word 0), the page number (2), the
// decompressed size (3) and the compressed size (4).
struct SectionDescription {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t encrypted = 0;
  std::uint64_t encoding = 0;
  std::uint64_t page_count = 0;
  std::span<const std::uint8_t> map;
  std::size_t pages_at = 0;

  std::uint64_t page_word(std::uint64_t p, int index) const { return le64(map, pages_at + p * 56 + index * 8); }
};

// Section descriptions: eight words (data size, page size, encryption, hash, name bytes, a
// word, encoding, page count), the UTF-16 name, then the pages. Reads the one at `at` and
// moves `at` past it.
SectionDescription read_description(std::span<const std::uint8_t> map, std::size_t& at) {
  SectionDescription section;
  section.size = le64(map, at);
  section.encrypted = le64(map, at + 16);
  const std::uint64_t name_bytes = le64(map, at + 32);
  section.encoding = le64(map, at + 48);
  section.page_count = le64(map, at + 56);
  at += 64;
  if (name_bytes > map.size() - at) {
    fail("DWG section map: a name of " + number(name_bytes) + " bytes runs past the end of the map");
  }
  for (std::size_t i = 0; i + 1 < name_bytes; i += 2) {
    const unsigned unit = map[at + i] | (map[at + i + 1] << 8);
    if (unit == 0) break;
    section.name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  at += name_bytes;
  if (section.page_count > (map.size() - at) / 56) {
    fail("DWG section " + section.name + ": " + number(section.page_count) +
         " pages run past the end of the section map");
  }
  section.map = map;
  section.pages_at = at;
  at += section.page_count * 56;
  return section;
}

// The buffer covers every page's decompressed bytes at its offset; a section size the pages
// do not reach is only declared, and costs nothing. A page past the limit makes the extent
// past it too.
std::uint64_t section_extent(const SectionDescription& section, const ReadOptions& options) {
  std::uint64_t extent = 0;
  for (std::uint64_t p = 0; p < section.page_count; ++p) {
    const std::uint64_t offset = section.page_word(p, 0);
    const std::uint64_t page_size = section.page_word(p, 3);
    if (offset > options.max_section_bytes || page_size > options.max_section_bytes) {
      extent = std::max(offset, page_size);
      break;
    }
    extent = std::max(extent, offset + page_size);
  }
  return extent;
}

// The decompressed bytes of page `p` of the section.
std::vector<std::uint8_t> read_page(std::span<const std::uint8_t> file, const PageMap& pages,
                                    const SectionDescription& section, std::uint64_t p) {
  const std::uint64_t id = section.page_word(p, 2);
  const std::uint64_t page_size = section.page_word(p, 3);
  const std::uint64_t compressed = section.page_word(p, 4);
  const std::string page_name = "section " + section.name + " page " + number(p);
  const std::uint64_t address = pages.find(id, page_name);
  if (section.encoding == 4) {
    // Compressed pages are smaller than their data; a stored one holds it whole.
    const std::uint64_t stored = std::min(compressed, page_size);
    return expand(read_code_words(file, address, stored, 1, page_data_bytes, page_name), compressed, page_size,
                  page_name);
  }
  if (std::min(compressed, page_size) > file.size() - address) {
    fail("DWG " + page_name + ": " + number(compressed) + " bytes at offset " + number(address) +
         " run past the end of the file (" + number(file.size()) + " bytes)");
  }
  return expand(file.subspan(address, std::min(compressed, page_size)), compressed, page_size, page_name);
}

}  // namespace

Container read_r2007_container(std::span<const std::uint8_t> file, const ReadOptions& options,
                               Diagnostics& diagnostics) {
  Container c;
  c.version = DwgVersion::AC1021;
  if (file.size() < pages_start) fail("the file header is cut short (" + number(file.size()) + " bytes)");
  c.maintenance_version = file[0x0B];
  c.code_page = static_cast<std::uint16_t>(file[0x13] | (file[0x14] << 8));

  const std::vector<std::uint8_t> header = read_file_header(file);
  auto word = [&](std::size_t index) { return le64(header, index * 8); };
  const std::uint64_t section_map_id = word(24);
  const PageMap pages = read_page_map(file, word(7), word(10), word(11), word(3));

  const auto map =
      read_system_page(file, pages.find(section_map_id, "section map"), word(22), word(25), word(27), "section map");
  std::uint64_t total_bytes = 0;
  const std::uint64_t total_limit = section_bytes_budget(file.size(), options);
  std::size_t at = 0;
  while (map.size() - at >= 64) {
    const SectionDescription section = read_description(map, at);
    const std::string& name = section.name;
    if (name.empty() && section.page_count == 0) continue;

    c.infos.push_back({name, static_cast<std::uint32_t>(section.page_count), 0, section.size});
    DwgSectionInfo& info = c.infos.back();
    Section* target = kept_section(c, name);
    if (target == nullptr) {
      for (std::uint64_t p = 0; p < section.page_count; ++p) info.stored_bytes += section.page_word(p, 4);
      continue;
    }
    const std::uint64_t extent = section_extent(section, options);
    if (extent > options.max_section_bytes) {
      fail("DWG section " + name + ": the decompressed size " + number(extent) + " exceeds the limit of " +
           number(options.max_section_bytes) + " bytes");
    }
    total_bytes += extent;
    if (total_bytes > total_limit) {
      fail("DWG sections: the decompressed sizes together exceed the limit of " + number(total_limit) + " bytes");
    }
    if (section.size > extent) {
      diagnostics.add("section_size", "DWG section " + name + ": the section map declares " + number(section.size) +
                                          " bytes, more than its pages fill (" + number(extent) + ")");
    }
    if (section.encrypted != 0) fail("DWG section " + name + " is encrypted");
    if (section.encoding != 1 && section.encoding != 4) {
      fail("DWG section " + name + " has the unknown encoding " + number(section.encoding));
    }
    target->name = name;
    target->owned.assign(extent, 0);
    target->present = true;
    for (std::uint64_t p = 0; p < section.page_count; ++p) {
      const std::vector<std::uint8_t> page = read_page(file, pages, section, p);
      std::memcpy(target->owned.data() + section.page_word(p, 0), page.data(), page.size());
      info.stored_bytes += section.page_word(p, 4);
    }
    target->data = target->owned;
  }
  return c;
}

}  // namespace korvaine::dwg
