// The notices parser on small documents built here (valid, and each way of breaking the
// format) and the search over its keys.
#include "apps/korvaine/src/app/third_party/third_party_notices.h"

#include <gtest/gtest.h>


namespace korvaine::app::third_party {
namespace {

const std::string separator(notice_separator);

// Three libraries; zlib-ng is listed in two sections (MIT and Zlib).
std::string valid_document(std::string_view line_break = "\n") {
  std::string header = "Notices\n=======\n\nPreface text.\n\nLibrary and license index\n"
                       "-------------------------\n\nScope.\n\n";
  for (const char* line : {"- alpha 1.0: MIT", "- zlib-ng 2.1: MIT AND Zlib", "- alpha 2.0: Apache-2.0"}) {
    header += line;
    header += line_break;
  }
  return header + separator +
         "MIT License (MIT)\n\nUsed by:\n- alpha 1.0\n  https://alpha.example\n- zlib-ng 2.1\n"
         "  https://zlib-ng.example\n\nPermission is hereby granted.\n" +
         separator + "zlib License (Zlib)\n\nUsed by:\n- zlib-ng 2.1\n  https://elsewhere.example\n\n"
                     "This software is provided as-is.\n" +
         separator + "Apache License 2.0 (Apache-2.0)\n\nUsed by:\n- alpha 2.0\n  https://alpha.example/2\n\n"
                     "Licensed under the Apache License.\n";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ThirdPartyNotices, parses_the_preface_sections_and_libraries) {
  const std::optional<ThirdPartyNotices> notices = parse_third_party_notices(valid_document());
  ASSERT_TRUE(notices);
  EXPECT_EQ(notices->preface, "Notices\n=======\n\nPreface text.");
  ASSERT_EQ(notices->sections.size(), 3u);
  EXPECT_EQ(notices->sections[1],
            (NoticeSection{"zlib License (Zlib)", "- zlib-ng 2.1\n  https://elsewhere.example",
                           "This software is provided as-is."}));
  ASSERT_EQ(notices->libraries.size(), 3u);
  EXPECT_EQ(notices->libraries[1],
            (NoticeLibrary{"zlib-ng", "2.1", "MIT AND Zlib", "https://zlib-ng.example", {0, 1}, "zlib-ng 2.1 mit and zlib"}));
  EXPECT_EQ(notices->libraries[2].upstream_url, "https://alpha.example/2");
  EXPECT_EQ(notices->libraries[2].sections, (std::vector<std::size_t>{2}));
  EXPECT_EQ(notices->distinct_name_count, 2u);
}

TEST(ThirdPartyNotices, index_lines_may_end_in_crlf) {
  const std::optional<ThirdPartyNotices> notices = parse_third_party_notices(valid_document("\r\n"));
  ASSERT_TRUE(notices);
  ASSERT_EQ(notices->libraries.size(), 3u);
  EXPECT_EQ(notices->libraries[0].license_expression, "MIT");
  EXPECT_EQ(notices->libraries[1].license_expression, "MIT AND Zlib");
}

struct BrokenCase {
  const char* name;
  std::string text;
};

class BrokenNotices : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenNotices, do_not_parse) { EXPECT_FALSE(parse_third_party_notices(GetParam().text)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenNotices,
    ::testing::Values(
        BrokenCase{"url_line_removed", replaced(valid_document(), "  https://alpha.example\n", "")},
        BrokenCase{"last_url_line_removed", replaced(valid_document(), "  https://alpha.example/2\n", "")},
        BrokenCase{"no_index_heading", replaced(valid_document(), "Library and license index", "Libraries")},
        BrokenCase{"empty_licence_text", replaced(valid_document(), "This software is provided as-is.\n", "")},
        BrokenCase{"no_separator", "Library and license index\n- a 1: MIT\n"},
        BrokenCase{"section_without_used_by", replaced(valid_document(), "\n\nUsed by:\n- alpha 2.0", "\n- alpha 2.0")},
        BrokenCase{"index_line_without_colon", replaced(valid_document(), "- alpha 1.0: MIT", "- alpha 1.0 MIT")},
        BrokenCase{"index_line_without_version", replaced(valid_document(), "- alpha 1.0: MIT", "- alpha: MIT")},
        BrokenCase{"library_in_no_section", replaced(valid_document(), "- alpha 2.0: Apache", "- beta 2.0: Apache")},
        BrokenCase{"no_libraries", "Library and license index\n\n" + separator +
                                       "T (T)\n\nUsed by:\n- a 1\n  https://a.example\n\nText\n"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

struct SearchCase {
  const char* query;
  std::vector<std::size_t> shown;
};

class NoticesSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(NoticesSearch, matches_lower_cased_keys) {
  const std::optional<ThirdPartyNotices> notices = parse_third_party_notices(valid_document());
  ASSERT_TRUE(notices);
  EXPECT_EQ(matching_libraries(*notices, GetParam().query), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoticesSearch,
                         ::testing::Values(SearchCase{"", {0, 1, 2}}, SearchCase{"mit", {0, 1}},
                                           SearchCase{"MIT", {0, 1}}, SearchCase{"ZLIB", {1}},
                                           SearchCase{"alpha 2", {2}}, SearchCase{"gpl", {}}));

TEST(ThirdPartyNotices, count_line_names_libraries_versions_and_shown) {
  EXPECT_EQ(notices_count_line(2, 3, 0), "2 libraries \xC2\xB7 3 versions \xC2\xB7 0 shown");
}

TEST(ThirdPartyNotices, dash_list_entries_split_name_version_and_expression) {
  const auto entries = dash_list_entries("x\n- a 1.0: MIT OR Apache-2.0\r\n-no\n- b 1:2.3-4: (A OR B) AND C");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].expression, "MIT OR Apache-2.0");
  EXPECT_EQ((*entries)[1].version, "1:2.3-4");
  EXPECT_EQ((*entries)[1].expression, "(A OR B) AND C");
}

// This executable links no generated document: the window falls back to its (empty) raw text.
TEST(ThirdPartyNotices, without_a_compiled_document_the_text_is_empty_and_unparsed) {
  EXPECT_TRUE(compiled_notices_text().empty());
  EXPECT_FALSE(third_party_notices_text());
}

}  // namespace
}  // namespace korvaine::app::third_party
