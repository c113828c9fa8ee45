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
  const R2004Header header = decrypt_r2004_header(file.subspan(0x80, r2004_header_size));
  if (std::memcmp(header.bytes.data(), "AcFssFcAJMB", 12) != 0) fail("the encrypted file header has no AcFssFcAJMB mark");
  {
    auto copy = header.bytes;
    std::memset(copy.data() + 0x68, 0, 4);
    const std::uint32_t stored = le32(header.bytes, 0x68);
    const std::uint32_t computed = crc32(0, copy);
    if (stored != computed) {
      fail("the encrypted file header's CRC is " + std::to_string(stored) + ", its bytes give " + std::to_string(computed));
    }
  }
  const std::span<const std::uint8_t> h(header.bytes);
  const std::uint64_t page_map_address = le64(h, 0x54) + 0x100;
  const std::uint32_t section_map_id = le32(h, 0x5C);

  // Page map: page numbers with their sizes; addresses follow from the sizes in order.
  std::map<std::int32_t, PageLocation> pages;
  {
    const auto map = read_system_page(file, page_map_address, page_map_type, "page map", diagnostics);
    std::uint64_t address = 0x100;
    std::size_t at = 0;
    while (at + 8 <= map.size()) {
      const std::int32_t number = static_cast<std::int32_t>(le32(map, at));
      const std::uint32_t size = le32(map, at + 4);
      at += 8;
      if (number < 0) {
        at += 16;  // a gap: parent, left, right and a zero
      } else {
        pages[number] = {address, size};
      }
      address += size;
    }
  }
  auto find_page = [&](std::int64_t number, const std::string& what) -> PageLocation {
    auto it = pages.find(static_cast<std::int32_t>(number));
    if (number < 0 || number > 0x7FFFFFFF || it == pages.end()) {
      fail("DWG " + what + ": page " + std::to_string(number) + " is not in the page map");
    }
    if (it->second.address > file.size()) {
      fail("DWG " + what + ": page " + std::to_string(number) + " at offset " + std::to_string(it->second.address) +
           " is past the end of the file (" + std::to_string(file.size()) + " bytes)");
    }
    return it->second;
  };

  const PageLocation section_map_page = find_page(section_map_id, "section map");
  const auto map = read_system_page(file, section_map_page.address, section_map_type, "section map", diagnostics);
  if (map.size() < 20) fail("DWG section map is cut short (" + std::to_string(map.size()) + " bytes)");
  const std::uint32_t description_count = le32(map, 0);
  std::size_t at = 20;
  std::uint64_t total_bytes = 0;
  const std::uint64_t total_limit = section_bytes_budget(file.size(), options);
  for (std::uint32_t d = 0; d < description_count; ++d) {
    if (map.size() - at < 96) fail("DWG section map: description " + std::to_string(d) + " is cut short");
    const std::uint64_t size = le64(map, at);
    const std::uint32_t page_count = le32(map, at + 8);
    const std::uint32_t max_size = le32(map, at + 12);
    const std::uint32_t compressed = le32(map, at + 20);
    const std::uint32_t encrypted = le32(map, at + 28);
    const char* raw_name = reinterpret_cast<const char*>(map.data() + at + 32);
    const std::string name(raw_name, strnlen(raw_name, 64));
    at += 96;
    if (std::uint64_t{page_count} * 16 > map.size() - at) {
      fail("DWG section " + name + ": " + std::to_string(page_count) + " pages run past the end of the section map");
    }
    Section* target = name == "AcDb:Header"        ? &c.header
                      : name == "AcDb:Classes"     ? &c.classes
                      : name == "AcDb:Handles"     ? &c.handles
                      : name == "AcDb:AcDbObjects" ? &c.objects
                                                   : nullptr;
    c.infos.push_back({name, page_count, 0, size});
    DwgSectionInfo& info = c.infos.back();
    if (target == nullptr) {
      for (std::uint32_t p = 0; p < page_count; ++p) info.stored_bytes += le32(map, at + std::size_t{p} * 16 + 4);
      at += std::size_t{page_count} * 16;
      continue;
    }
    if (encrypted == 1) fail("DWG section " + name + " is encrypted");
    if (page_count > 0 && max_size == 0) fail("DWG section " + name + " has a page size of 0");
    target->name = name;
    target->present = true;
    std::vector<std::uint8_t>& owned = target->owned;
    owned.clear();
    for (std::uint32_t p = 0; p < page_count; ++p) {
      const std::int32_t number = static_cast<std::int32_t>(le32(map, at));
      const std::uint32_t data_size = le32(map, at + 4);
      const std::uint64_t start = le64(map, at + 8);
      at += 16;
      const std::string page_name = name + " page " + std::to_string(p);
      const PageLocation page = find_page(number, "section " + page_name);
      if (file.size() - page.address < 32) fail("DWG section " + page_name + ": the page header is past the end of the file");
      std::uint8_t head[32];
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
      const std::uint32_t stored_size = le32(hs, 8);
      const std::uint32_t page_size = le32(hs, 12);
      const std::uint64_t page_start = le32(hs, 16);
      const std::uint32_t header_checksum = le32(hs, 20);
      const std::uint32_t data_checksum = le32(hs, 24);
      if (stored_size > file.size() - page.address - 32) {
        fail("DWG section " + page_name + ": " + std::to_string(stored_size) + " bytes at offset " +
             std::to_string(page.address + 32) + " run past the end of the file (" + std::to_string(file.size()) +
             " bytes)");
      }
      (void)data_size;
      (void)page_start;
      (void)page_size;

      const auto data = file.subspan(page.address + 32, stored_size);
      const std::uint32_t computed_data = page_checksum(0, data);
      std::uint8_t zeroed[32];
      std::memcpy(zeroed, head, 32);
      std::memset(zeroed + 20, 0, 8);
      // The stored checksum covers the compressed data, then the header with both checksum
      // words zeroed.
      const std::uint32_t computed = page_checksum(computed_data, zeroed);
      (void)header_checksum;
      if (computed != data_checksum) {
        diagnostics.add("page_checksum", "DWG section " + page_name + ": checksum " + std::to_string(data_checksum) +
                                             " stored, " + std::to_string(computed) + " computed");
      }
      // The buffer grows with the pages read, never to a size the map only declares: a page
      // gets its declared room, or what its data can give (the compression writes at most 255
      // bytes per input byte) when that is less.
      const std::uint64_t room =
          std::min<std::uint64_t>(max_size, compressed == 2 ? std::uint64_t{stored_size} * 255 + 64 : stored_size);
      if (start > options.max_section_bytes || room > options.max_section_bytes - start) {
        fail("DWG section " + name + ": the decompressed size " + std::to_string(start + room) +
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
      if (compressed == 2) {
        try {
          decompress_r2004(data, out);
        } catch (const BitFailure& f) {
          fail("DWG section " + page_name + ": " + f.message);
        }
      } else {
        std::memcpy(out.data(), data.data(), std::min<std::size_t>(room, data.size()));
      }
      info.stored_bytes += stored_size;
    }
    if (size > owned.size()) {
      diagnostics.add("section_size", "DWG section " + name + ": the section map declares " + std::to_string(size) +
                                          " bytes, more than its pages fill (" + std::to_string(owned.size()) + ")");
    }
    target->data = target->owned;
  }
  return c;
}

}  // namespace korvaine::dwg
