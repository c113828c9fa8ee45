// The open-source notices document compiled into the viewer and its parsed form: the header's
// preface, the licence sections and the libraries of the index with their sections, URLs and
// search keys. The document is made by the build (tools/generate-notices) and linked into the
// viewer executable only; a program without it sees an empty text. The parse runs once per
// process on first use and is kept with its outcome; the parse functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaine::app::third_party {

// The line that separates the document's chunks: 79 hyphens and a line break.
inline constexpr std::string_view notice_separator =
    "-------------------------------------------------------------------------------\n";

struct NoticeSection {
  std::string title;
  std::string used_by;  // the "- <name> <version>" lines with their URL lines
  std::string license_text;
  bool operator==(const NoticeSection&) const = default;
};

struct NoticeLibrary {
  std::string name;
  std::string version;
  std::string license_expression;
  std::string upstream_url;
  std::vector<std::size_t> sections;  // indices into ThirdPartyNotices::sections, in order
  std::string search_key;             // lower-case "<name> <version> <expression>"
  bool operator==(const NoticeLibrary&) const = default;
};

struct ThirdPartyNotices {
  std::string preface;
  std::vector<NoticeSection> sections;
  std::vector<NoticeLibrary> libraries;  // in index order
  std::size_t distinct_name_count = 0;
};

// The licence sections of the text after the header: each chunk between separators (an empty
// last one ignored) split at its first "\n\nUsed by:\n" into the trimmed title, the used-by
// block up to the next blank line, and the trimmed licence text. None when a chunk lacks the
// marker or the blank line after its block.
std::optional<std::vector<NoticeSection>> notice_sections(std::string_view text);

// One index line of the header.
struct DashListEntry {
  std::string_view name;
  std::string_view version;
  std::string_view expression;
};

// The lines of `text` that begin with "- " (a trailing "\r\n" or "\n" removed), each split at
// its first ": " into name-version and expression, and the name-version at its first blank.
// None when a line lacks either.
std::optional<std::vector<DashListEntry>> dash_list_entries(std::string_view text);

// The parsed document, or none when it does not follow the format: no separator, a section
// without its markers or with an empty licence text, no "Library and license index" heading,
// no library, or a library that no section lists with an indented URL line after it.
std::optional<ThirdPartyNotices> parse_third_party_notices(std::string_view text);

// The libraries whose search key contains the lower-cased query (all for an empty one), as
// indices in index order.
std::vector<std::size_t> matching_libraries(const ThirdPartyNotices& notices, std::string_view query);

// The window's count line: "{} libraries · {} versions · {} shown".
std::string notices_count_line(std::size_t names, std::size_t versions, std::size_t shown);

// The compiled-in document (empty when the executable links none).
std::string_view compiled_notices_text();

// The compiled-in document parsed on first use, kept for the life of the process.
const std::optional<ThirdPartyNotices>& third_party_notices_text();

}  // namespace korvaine::app::third_party
