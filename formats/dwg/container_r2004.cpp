// R2004, R2010, R2013 and R2018 files: an encrypted file header points at the page map and the
// section map; sections are lists of data pages, each with an encrypted header and compressed
// with the LZ77 form of compression.h.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "formats/dwg/checksums.h"
#include "formats/dwg/compression.h"
#include "formats/dwg/dwg_internal.h"
#include "formats/dwg/r2004_header.h"

namespace korvaine::dwg {
namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{le32(b, at)} | std::uint64_t{le32(b, at + 4)} << 32;
}

struct PageLocation {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

constexpr std::uint32_t page_map_type = 0x41630E3B;
constexpr std::uint32_t section_map_type = 0x4163003B;
constexpr std::uint32_t data_page_type = 0x4163043B;
constexpr std::uint64_t max_system_page_bytes = 64ull << 20;

// A system page (page map, section map): a plain 20-byte header, then the compressed data.
std::vector<std::uint8_t> read_system_page(std::span<const std::uint8_t> file, std::uint64_t address,
                                           std::uint32_t expected_type, const char* what, Diagnostics& diagnostics) {
  if (address > file.size() || file.size() - address < 20) {
    fail(std::string("DWG ") + what + ": offset " + std::to_string(address) + " is past the end of the file (" +
         std::to_string(file.size()) + " bytes)");
  }
  const std::uint32_t type = le32(file, address);
  const std::uint32_t decompressed = le32(file, address + 4);
  const std::uint32_t compressed = le32(file, address + 8);
  const std::uint32_t compression = le32(file, address + 12);
  const std::uint32_t checksum = le32(file, address + 16);
  if (type != expected_type) {
    fail(std::string("DWG ") + what + " at offset " + std::to_string(address) + " has the page type " +
         std::to_string(type) + " instead of " + std::to_string(expected_type));
  }
  if (compressed > file.size() - address - 20) {
    fail(std::string("DWG ") + what + ": " + std::to_string(compressed) + " compressed bytes at offset " +
         std::to_string(address + 20) + " run past the end of the file (" + std::to_string(file.size()) + " bytes)");
  }
  if (decompressed > max_system_page_bytes) {
    fail(std::string("DWG ") + what + ": the decompressed size " + std::to_string(decompressed) +
         " exceeds the limit of " + std::to_string(max_system_page_bytes) + " bytes");
  }
  const auto data = file.subspan(address + 20, compressed);
  std::uint8_t head[20];
  std::memcpy(head, file.data() + address, 20);
  std::memset(head + 16, 0, 4);
  const std::uint32_t computed = page_checksum(page_checksum(0, head), data);
  if (computed != checksum) {
    diagnostics.add("page_checksum", std::string("DWG ") + what + ": checksum " + std::to_string(checksum) +
                                         " stored, " + std::to_string(computed) + " computed");
  }
  std::vector<std::uint8_t> out(decompressed);
  if (compression == 2) {
    try {
      const std::size_t written = decompress_r2004(data, out);
      out.resize(written);
    } catch (const BitFailure& f) {
      fail(std::string("DWG ") + what + ": " + f.message);
    }
  } else {
    out.assign(data.begin(), data.begin() + std::min<std::size_t>(data.size(), decompressed));
  }
  return out;
}

// The file header, decrypted and its CRC checked.
R2004Header read_file_header(std::span<const std::uint8_t> file) {
  const R2004Header header = decrypt_r2004_header(file.subspan(0x80, r2004_header_size));
  if (std::memcmp(header.bytes.data(), "AcFssFcAJMB", 12) != 0) fail("the encrypted file header has no AcFssFcAJMB mark");
  auto copy = header.bytes;
  std::memset(copy.data() + 0x68, 0, 4);
  const std::uint32_t stored = le32(header.bytes, 0x68);
  const std::uint32_t computed = crc32(0, copy);
  if (stored != computed) {
    fail("the encrypted file header's CRC is " + std::to_string(stored) + ", its bytes give " +
         std::to_string(computed));
  }
  return header;
}

// The pages of the file by number.
struct PageMap {
  std::span<const std::uint8_t> file;
  std::map<std::int32_t, PageLocation> pages;

  PageLocation find(std::int64_t number, const std::string& what) const {
    auto it = pages.find(static_cast<std::int32_t>(number));
    if (number < 0 || number > 0x7FFFFFFF || it == pages.end()) {
      fail("DWG " + what + ": page " + std::to_string(number) + " is not in the page map");
    }
    if (it->second.address > file.size()) {
      fail("DWG " + what + ": page " + std::to_string(number) + " at offset " + std::to_string(it->second.address) +
           " is past the end of the file (" + std::to_string(file.size()) + " bytes)");
    }
    return it->second;
  }
};

// Page map: page numbers with their sizes; addresses follow from the sizes in order.
PageMap read_page_map(std::span<const std::uint8_t> file, std::uint64_t address, Diagnostics& diagnostics) {
  PageMap result{file, {}};
  const auto map = read_system_page(file, address, page_map_type, "page map", diagnostics);
  std::uint64_t page_address = 0x100;
  std::size_t at = 0;
  while (at + 8 <= map.size()) {
    const std::int32_t number = static_cast<std::int32_t>(le32(map, at));
    const std::uint32_t size = le32(map, at + 4);
    at += 8;
    if (number < 0) {
      at += 16;  // a gap: parent, left, right and a zero
    } else {
      result.pages[number] = {page_address, size};
    }
    page_address += size;
  }
  return result;
}

// A data page's 32-byte header, decrypted with a mask of its address. Its words: page type,
// section number, stored (compressed) size, page size, start offset, header checksum and
// data checksum.
struct DataPageHeader {
  std::uint8_t bytes[32];
  std::uint32_t stored_size = 0;
  std::uint32_t data_checksum = 0;
};

DataPageHeader read_data_page_header(std::span<const std::uint8_t> file, const PageLocation& page,
                                     const std::string& page_name) {
  if (file.size() - page.address < 32)
    fail("DWG section " + page_name + ": the page header is past the end of the file");
  DataPageHeader header;
  std::uint8_t* head = header.bytes;
  std::memcpy(head, file.data() + page.address, 32);
  const std::uint32_t mask = 0x4164536Bu ^ static_cast<std::uint32_t>(page.address);
  for (int i = 0; i < 8; ++i) {
    std::uint32_t v = le32({head, 32}, i * 4) ^ mask;
    std::memcpy(head + i * 4, &v, 4);
  }
  const std::span<const std::uint8_t> hs(head, 32);
  if (le32(hs, 0) != data_page_type) {
    fail("DWG section " + page_name + " at offset " + std::to_string(page.address) + " has the page type " +
         std::to_string(le32(hs, 0)) + " instead of " + std::to_string(data_page_type));
  }
  header.stored_size = le32(hs, 8);
  header.data_checksum = le32(hs, 24);
  if (header.stored_size > file.size() - page.address - 32) {
    fail("DWG section " + page_name + ": " + std::to_string(header.stored_size) + " bytes at offset " +
         std::to_string(page.address + 32) + " run past the end of the file (" + std::to_string(file.size()) +
         " bytes)");
  }
  return header;
}

// The stored checksum covers the compressed data, then the header with both checksum words
// zeroed; a mismatch is only reported.
void check_data_page(const DataPageHeader& header, std::span<const std::uint8_t> data, const std::string& page_name,
                     Diagnostics& diagnostics) {
  const std::uint32_t computed_data = page_checksum(0, data);
  std::uint8_t zeroed[32];
  std::memcpy(zeroed, header.bytes, 32);
  std::memset(zeroed + 20, 0, 8);
  const std::uint32_t computed = page_checksum(computed_data, zeroed);
  if (computed != header.data_checksum) {
    diagnostics.add("page_checksum", "DWG section " + page_name + ": checksum " + std::to_string(header.data_checksum) +
                                         " stored, " + std::to_string(computed) + " computed");
  }
}

// A section's description in the section map.
struct SectionDescription {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t page_count = 0;
  std::uint32_t max_size = 0;
  std::uint32_t compressed = 0;
  std::uint32_t encrypted = 0;
};

// Reads the sections the section map describes, keeping the ones the container has a place for
// and the decompressed bytes of all of them within the limits.
struct SectionReader {
  std::span<const std::uint8_t> file;
  const ReadOptions& options;
  Diagnostics& diagnostics;
  const PageMap& pages;
  std::uint64_t total_limit = 0;
  std::uint64_t total_bytes = 0;

  // Reads the description at `at` of `map` (number `index`) and its page entries; returns
  // where the next description starts.
  std::size_t read_description(std::span<const std::uint8_t> map, std::size_t at, std::uint32_t index, Container& c) {
    if (map.size() - at < 96) fail("DWG section map: description " + std::to_string(index) + " is cut short");
    SectionDescription section;
    section.size = le64(map, at);
    section.page_count = le32(map, at + 8);
    section.max_size = le32(map, at + 12);
    section.compressed = le32(map, at + 20);
    section.encrypted = le32(map, at + 28);
    const char* raw_name = reinterpret_cast<const char*>(map.data() + at + 32);
    section.name.assign(raw_name, strnlen(raw_name, 64));
    const std::string& name = section.name;
    at += 96;
    if (std::uint64_t{section.page_count} * 16 > map.size() - at) {
      fail("DWG section " + name + ": " + std::to_string(section.page_count) +
           " pages run past the end of the section map");
    }
    Section* target = kept_section(c, name);
    c.infos.push_back({name, section.page_count, 0, section.size});
    DwgSectionInfo& info = c.infos.back();
    if (target == nullptr) {
      for (std::uint32_t p = 0; p < section.page_count; ++p)
        info.stored_bytes += le32(map, at + std::size_t{p} * 16 + 4);
      return at + std::size_t{section.page_count} * 16;
    }
    if (section.encrypted == 1) fail("DWG section " + name + " is encrypted");
    if (section.page_count > 0 && section.max_size == 0) fail("DWG section " + name + " has a page size of 0");
    target->name = name;
    target->present = true;
    std::vector<std::uint8_t>& owned = target->owned;
    owned.clear();
    for (std::uint32_t p = 0; p < section.page_count; ++p) {
      info.stored_bytes += read_page(section, map.subspan(at, 16), p, owned);
      at += 16;
    }
    if (section.size > owned.size()) {
      diagnostics.add("section_size", "DWG section " + name + ": the section map declares " +
                                          std::to_string(section.size) + " bytes, more than its pages fill (" +
                                          std::to_string(owned.size()) + ")");
    }
    target->data = target->owned;
    return at;
  }

  // Reads page `p` of the section, whose entry in the section map is `entry` (page number,
  // data size, start offset), into `owned`; returns its stored size.
  std::uint32_t read_page(const SectionDescription& section, std::span<const std::uint8_t> entry, std::uint32_t p,
                          std::vector<std::uint8_t>& owned) {
    const std::int32_t number = static_cast<std::int32_t>(le32(entry, 0));
    const std::uint64_t start = le64(entry, 8);
    const std::string page_name = section.name + " page " + std::to_string(p);
    const PageLocation page = pages.find(number, "section " + page_name);
    const DataPageHeader header = read_data_page_header(file, page, page_name);
    const std::uint32_t stored_size = header.stored_size;
    const auto data = file.subspan(page.address + 32, stored_size);
    check_data_page(header, data, page_name, diagnostics);
    // The buffer grows with the pages read, never to a size the map only declares: a page
    // gets its declared room, or what its data can give (the compression writes at most 255
    // bytes per input byte) when that is less.
    const std::uint64_t room = std::min<std::uint64_t>(
        section.max_size, section.compressed == 2 ? std::uint64_t{stored_size} * 255 + 64 : stored_size);
    if (start > options.max_section_bytes || room > options.max_section_bytes - start) {
      fail("DWG section " + section.name + ": the decompressed size " + std::to_string(start + room) +
           " exceeds the limit of " + std::to_string(options.max_section_bytes) + " bytes");
    }
    if (start + room > owned.size()) {
      const std::uint64_t growth = start + room - owned.size();
      total_bytes += growth;
      if (total_bytes > total_limit) {
        fail("DWG sections: the decompressed sizes together exceed the limit of " + std::to_string(total_limit) +
             " bytes");
      }
      owned.resize(start + room);
    }
    std::span<std::uint8_t> out(owned.data() + start, room);
    if (section.compressed == 2) {
      try {
        decompress_r2004(data, out);
      } catch (const BitFailure& f) {
        fail("DWG section " + page_name + ": " + f.message);
      }
    } else {
      std::memcpy(out.data(), data.data(), std::min<std::size_t>(room, data.size()));
    }
    return stored_size;
  }
};

}  // namespace

std::uint64_t section_bytes_budget(std::uint64_t file_bytes, const ReadOptions& options) {
  std::uint64_t limit = options.max_total_section_bytes;
  if (options.max_section_bytes_per_file_byte != 0 &&
      file_bytes <= (limit - std::min(limit, options.section_bytes_allowance)) / options.max_section_bytes_per_file_byte) {
    limit = std::min(limit, file_bytes * options.max_section_bytes_per_file_byte + options.section_bytes_allowance);
  }
  return limit;
}

Container read_r2004_container(std::span<const std::uint8_t> file, DwgVersion version, const ReadOptions& options,
                               Diagnostics& diagnostics) {
  Container c;
  c.version = version;
  if (file.size() < 0x100) fail("the file header is cut short (" + std::to_string(file.size()) + " bytes)");
  c.maintenance_version = file[0x0B];
  c.code_page = static_cast<std::uint16_t>(file[0x13] | (file[0x14] << 8));
  const R2004Header header = read_file_header(file);
  const std::span<const std::uint8_t> h(header.bytes);
  const std::uint64_t page_map_address = le64(h, 0x54) + 0x100;
  const std::uint32_t section_map_id = le32(h, 0x5C);
  const PageMap pages = read_page_map(file, page_map_address, diagnostics);

  const PageLocation section_map_page = pages.find(section_map_id, "section map");
  const auto map = read_system_page(file, section_map_page.address, section_map_type, "section map", diagnostics);
  if (map.size() < 20) fail("DWG section map is cut short (" + std::to_string(map.size()) + " bytes)");
  const std::uint32_t description_count = le32(map, 0);
  SectionReader reader{file, options, diagnostics, pages, section_bytes_budget(file.size(), options)};
  std::size_t at = 20;
  for (std::uint32_t d = 0; d < description_count; ++d) at = reader.read_description(map, at, d, c);
  return c;
}

}  // namespace korvaine::dwg
