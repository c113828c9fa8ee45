// R13, R14 and R2000 files: a fixed file header with section locator records; sections lie
// uncompressed in the file, and object offsets are file offsets.
#include <string>

#include "formats/dwg/checksums.h"
#include "formats/dwg/dwg_internal.h"

namespace korvaine::dwg {
namespace {

constexpr std::uint8_t header_end_sentinel[16] = {0x95, 0xA0, 0x4E, 0x28, 0x99, 0x82, 0x1A, 0xE5,
                                                  0x5E, 0x41, 0xE0, 0x5F, 0x9D, 0x3A, 0x4D, 0x00};

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

const char* record_name(unsigned number) {
  switch (number) {
    case 0: return "AcDb:Header";
    case 1: return "AcDb:Classes";
    case 2: return "AcDb:Handles";
    case 3: return "AcDb:Unknown";
    case 4: return "AcDb:Template";
    case 5: return "AcDb:AuxHeader";
    default: return "AcDb:Record";
  }
}

}  // namespace

Container read_r2000_container(std::span<const std::uint8_t> file, DwgVersion version, const ReadOptions&) {
  Container c;
  c.version = version;
  if (file.size() < 0x19) fail("the file header is cut short (" + std::to_string(file.size()) + " bytes)");
  c.maintenance_version = file[0x0B];
  c.code_page = static_cast<std::uint16_t>(file[0x13] | (file[0x14] << 8));
  const std::uint32_t count = le32(file, 0x15);
  if (count > 16) fail("the file header names " + std::to_string(count) + " section records (at most 16)");
  const std::size_t records_end = 0x19 + std::size_t{count} * 9;
  if (records_end + 2 + 16 > file.size()) {
    fail("the file header's " + std::to_string(count) + " section records run past the end of the file");
  }
  // The stored CRC is the CRC of the header bytes, mixed with a constant that depends on the
  // record count.
  const std::uint16_t stored = static_cast<std::uint16_t>(file[records_end] | (file[records_end + 1] << 8));
  std::uint16_t computed = crc16(0, file.first(records_end));
  switch (count) {
    case 3: computed ^= 0xA598; break;
    case 4: computed ^= 0x8101; break;
    case 5: computed ^= 0x3CC4; break;
    case 6: computed ^= 0x8461; break;
    default: break;
  }
  if (stored != computed) {
    fail("the file header CRC is " + std::to_string(stored) + ", the header gives " + std::to_string(computed));
  }
  for (std::size_t i = 0; i < 16; ++i) {
    if (file[records_end + 2 + i] != header_end_sentinel[i]) fail("the file header's end sentinel is missing");
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 0x19 + std::size_t{i} * 9;
    const unsigned number = file[at];
    const std::uint64_t seeker = le32(file, at + 1);
    const std::uint64_t size = le32(file, at + 5);
    if (seeker > file.size() || size > file.size() - seeker) {
      fail(std::string("DWG section ") + record_name(number) + ": offset " + std::to_string(seeker) + " and size " +
           std::to_string(size) + " run past the end of the file (" + std::to_string(file.size()) + " bytes)");
    }
    c.infos.push_back({record_name(number), 1, size, size});
    Section* target = number == 0 ? &c.header : number == 1 ? &c.classes : number == 2 ? &c.handles : nullptr;
    if (target) {
      target->name = record_name(number);
      target->data = file.subspan(seeker, size);
      target->present = true;
    }
  }
  c.objects.name = "AcDb:AcDbObjects";
  c.objects.data = file;
  c.objects.present = true;
  return c;
}

}  // namespace korvaine::dwg
