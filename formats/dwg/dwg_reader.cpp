#include "formats/dwg/dwg_reader.h"

#include <cstring>
#include <string>

#include "formats/dwg/decode_context.h"
#include "libs/base/files.h"

namespace korvaine::dwg {

const char* version_name(DwgVersion version) {
  switch (version) {
    case DwgVersion::AC1009: return "AC1009";
    case DwgVersion::AC1012: return "AC1012";
    case DwgVersion::AC1014: return "AC1014";
    case DwgVersion::AC1015: return "AC1015";
    case DwgVersion::AC1018: return "AC1018";
    case DwgVersion::AC1021: return "AC1021";
    case DwgVersion::AC1024: return "AC1024";
    case DwgVersion::AC1027: return "AC1027";
    case DwgVersion::AC1032: return "AC1032";
    default: return "Unknown";
  }
}

void Diagnostics::add(std::string_view kind, std::string text) {
  for (DwgDiagnostic& row : rows_) {
    if (row.kind == kind) {
      ++row.count;
      return;
    }
  }
  rows_.push_back({std::string(kind), std::move(text), 1});
}

std::string_view code_page_name(std::uint16_t number) {
  static constexpr std::string_view names[] = {
      "",          "US_ASCII",  "ISO_8859_1", "ISO_8859_2", "ISO_8859_3", "ISO_8859_4", "ISO_8859_5",
      "ISO_8859_6", "ISO_8859_7", "ISO_8859_8", "ISO_8859_9", "DOS437",     "DOS850",     "DOS852",
      "DOS855",    "DOS857",    "DOS860",     "DOS861",     "DOS863",     "DOS864",     "DOS865",
      "DOS869",    "DOS932",    "MACINTOSH",  "BIG5",       "KSC5601",    "JOHAB",      "DOS866",
      "ANSI_1250", "ANSI_1251", "ANSI_1252",  "GB2312",     "ANSI_1253",  "ANSI_1254",  "ANSI_1255",
      "ANSI_1256", "ANSI_1257", "ANSI_874",   "ANSI_932",   "ANSI_936",   "ANSI_949",   "ANSI_950",
      "ANSI_1361", "ANSI_1200", "ANSI_1258"};
  return number < std::size(names) ? names[number] : std::string_view{};
}

DwgVersion sniff_dwg_version(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6) return DwgVersion::Unknown;
  const std::string_view mark(reinterpret_cast<const char*>(bytes.data()), 6);
  struct Row {
    std::string_view mark;
    DwgVersion version;
  };
  static constexpr Row rows[] = {{"AC1009", DwgVersion::AC1009}, {"AC1012", DwgVersion::AC1012},
                                 {"AC1014", DwgVersion::AC1014}, {"AC1015", DwgVersion::AC1015},
                                 {"AC1018", DwgVersion::AC1018}, {"AC1021", DwgVersion::AC1021},
                                 {"AC1024", DwgVersion::AC1024}, {"AC1027", DwgVersion::AC1027},
                                 {"AC1032", DwgVersion::AC1032}};
  for (const Row& row : rows) {
    if (row.mark == mark) return row.version;
  }
  return DwgVersion::Unknown;
}

namespace {

// Older marks ("AC1001".."AC1011", "MC0.0", "AC2.10") are the pre-R13 format.
bool is_older_version_mark(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6) return false;
  const std::string_view mark(reinterpret_cast<const char*>(bytes.data()), 6);
  if (mark.starts_with("AC10") && mark >= "AC1001" && mark <= "AC1011") return true;
  return mark.starts_with("AC1.") || mark.starts_with("AC2.") || mark.starts_with("MC0.");
}

}  // namespace

base::Result<DwgDocument> read_dwg(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
  if (bytes.size() > options.max_file_bytes) {
    return base::make_error("DWG file of " + std::to_string(bytes.size()) + " bytes exceeds the limit of " +
                            std::to_string(options.max_file_bytes) + " bytes");
  }
  const DwgVersion version = sniff_dwg_version(bytes);
  if (version == DwgVersion::AC1009 || (version == DwgVersion::Unknown && is_older_version_mark(bytes))) {
    const std::string mark(reinterpret_cast<const char*>(bytes.data()), 6);
    return base::make_error("DWG version " + mark +
                            " (R11/R12) is not supported; Korvaine reads R13 to R2018 (AC1012 to AC1032)");
  }
  if (version == DwgVersion::Unknown) return base::make_error("not a DWG file (no version mark)");

  DwgDocument document;
  Diagnostics diagnostics;
  try {
    Container container;
    if (at_most(version, DwgVersion::AC1015)) container = read_r2000_container(bytes, version, options);
    else if (version == DwgVersion::AC1021) container = read_r2007_container(bytes, options, diagnostics);
    else container = read_r2004_container(bytes, version, options, diagnostics);
    document.version = version;
    document.maintenance_version = container.maintenance_version;
    document.sections = container.infos;
    document.header.code_page_number = container.code_page;
    document.header.code_page = std::string(code_page_name(container.code_page));
    DecodeContext cx{document, diagnostics, options, version, nullptr};
    cx.decoder = std::make_unique<dxf::TextDecoder>(options.fallback_code_page);
    cx.decoder->set_version(version_name(version));
    if (!document.header.code_page.empty()) cx.decoder->set_code_page(document.header.code_page);
    try {
      decode_header(container, cx);
    } catch (const BitFailure& f) {
      return base::make_error(f.message.starts_with("DWG ") ? f.message : "DWG section AcDb:Header: " + f.message);
    }
    try {
      decode_classes(container, cx);
    } catch (const BitFailure& f) {
      return base::make_error(f.message.starts_with("DWG ") ? f.message : "DWG section AcDb:Classes: " + f.message);
    }
    decode_objects(container, cx);
  } catch (const BitFailure& f) {
    return base::make_error(f.message);
  } catch (const std::bad_alloc&) {
    return base::make_error("DWG file: out of memory while reading");
  }
  document.diagnostics = diagnostics.take();
  return document;
}

base::Result<DwgDocument> read_dwg_file(const std::filesystem::path& path, const ReadOptions& options) {
  auto file = base::RegularFile::open(path, options.max_file_bytes);
  if (!file.ok()) return std::move(file).take_error();
  auto bytes = file->read_all();
  if (!bytes.ok()) return std::move(bytes).take_error();
  return read_dwg(*bytes, options);
}

}  // namespace korvaine::dwg
