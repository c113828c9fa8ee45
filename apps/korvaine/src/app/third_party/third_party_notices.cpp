#include "apps/korvaine/src/app/third_party/third_party_notices.h"

#include <unordered_set>

#include "libs/base/text.h"

// Defined in the source the build generates from the notices document; only the viewer
// executable (and tests that show the real document) link it.
namespace korvaine::app::third_party {
[[gnu::weak]] std::string_view compiled_notices_document();
}

namespace korvaine::app::third_party {
namespace {

constexpr std::string_view used_by_marker = "\n\nUsed by:\n";
constexpr std::string_view index_heading = "Library and license index";

std::string trimmed(std::string_view text) { return std::string(base::trim_ascii(text)); }

// The lines of a text without their line breaks ("\n" or "\r\n").
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The URL of `entry` ("- <name> <version>") in the first section listing it: the next line of
// the used-by block, which must be indented; none when no section lists it so.
std::optional<std::string> url_of(const std::vector<NoticeSection>& sections, std::string_view entry,
                                  std::vector<std::size_t>& listing) {
  std::optional<std::string> url;
  bool first_url_missing = false;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const std::vector<std::string_view> lines = text_lines(sections[s].used_by);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] != entry) continue;
      if (listing.empty()) {
        const bool indented = i + 1 < lines.size() && !lines[i + 1].empty() &&
                              (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t') &&
                              !base::trim_ascii(lines[i + 1]).empty();
        if (indented) {
          url = trimmed(lines[i + 1]);
        } else {
          first_url_missing = true;
        }
      }
      listing.push_back(s);
      break;
    }
  }
  if (first_url_missing) return std::nullopt;
  return url;
}

}  // namespace

std::optional<std::vector<NoticeSection>> notice_sections(std::string_view text) {
  std::vector<NoticeSection> sections;
  while (!text.empty()) {
    const std::size_t end = text.find(notice_separator);
    const std::string_view chunk = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + notice_separator.size());
    // An empty last chunk (the document ends with a separator) is no section.
    if (end == std::string_view::npos && base::trim_ascii(chunk).empty()) break;
    const std::size_t marker = chunk.find(used_by_marker);
    if (marker == std::string_view::npos) return std::nullopt;
    const std::string_view after = chunk.substr(marker + used_by_marker.size());
    const std::size_t blank = after.find("\n\n");
    if (blank == std::string_view::npos) return std::nullopt;
    sections.push_back({trimmed(chunk.substr(0, marker)), std::string(after.substr(0, blank)),
                        trimmed(after.substr(blank + 2))});
  }
  return sections;
}

std::optional<std::vector<DashListEntry>> dash_list_entries(std::string_view text) {
  std::vector<DashListEntry> entries;
  for (std::string_view line : text_lines(text)) {
    if (!line.starts_with("- ")) continue;
    line.remove_prefix(2);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name_version = line.substr(0, colon);
    const std::size_t blank = name_version.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    entries.push_back({name_version.substr(0, blank), name_version.substr(blank + 1), line.substr(colon + 2)});
  }
  return entries;
}

std::optional<ThirdPartyNotices> parse_third_party_notices(std::string_view text) {
  const std::size_t first = text.find(notice_separator);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view header = text.substr(0, first);
  const std::size_t heading = header.find(index_heading);
  if (heading == std::string_view::npos) return std::nullopt;

  std::optional<std::vector<NoticeSection>> sections = notice_sections(text.substr(first + notice_separator.size()));
  if (!sections) return std::nullopt;
  for (const NoticeSection& section : *sections) {
    if (section.license_text.empty()) return std::nullopt;
  }
  const std::optional<std::vector<DashListEntry>> entries = dash_list_entries(header);
  if (!entries || entries->empty()) return std::nullopt;

  ThirdPartyNotices notices;
  notices.preface = trimmed(header.substr(0, heading));
  std::unordered_set<std::string_view> names;
  for (const DashListEntry& entry : *entries) {
    NoticeLibrary library;
    library.name = std::string(entry.name);
    library.version = std::string(entry.version);
    library.license_expression = std::string(entry.expression);
    const std::string line = "- " + library.name + " " + library.version;
    std::optional<std::string> url = url_of(*sections, line, library.sections);
    if (!url) return std::nullopt;
    library.upstream_url = std::move(*url);
    library.search_key =
        base::ascii_lowercase(library.name + " " + library.version + " " + library.license_expression);
    names.insert(entry.name);
    notices.libraries.push_back(std::move(library));
  }
  notices.distinct_name_count = names.size();
  notices.sections = std::move(*sections);
  return notices;
}

std::vector<std::size_t> matching_libraries(const ThirdPartyNotices& notices, std::string_view query) {
  const std::string needle = base::ascii_lowercase(query);
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < notices.libraries.size(); ++i) {
    if (notices.libraries[i].search_key.find(needle) != std::string::npos) matches.push_back(i);
  }
  return matches;
}

std::string notices_count_line(std::size_t names, std::size_t versions, std::size_t shown) {
  return std::to_string(names) + " libraries \xC2\xB7 " + std::to_string(versions) + " versions \xC2\xB7 " +
         std::to_string(shown) + " shown";
}

std::string_view compiled_notices_text() {
  return compiled_notices_document ? compiled_notices_document() : std::string_view();
}

const std::optional<ThirdPartyNotices>& third_party_notices_text() {
  static const std::optional<ThirdPartyNotices> parsed = parse_third_party_notices(compiled_notices_text());
  return parsed;
}

}  // namespace korvaine::app::third_party
