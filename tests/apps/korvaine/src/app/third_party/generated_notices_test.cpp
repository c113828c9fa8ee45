// The notices document the build generated for the viewer follows the parser's format, every
// library has its sections and an upstream address, and it is the text compiled in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/korvaine/src/app/third_party/third_party_notices.h"

namespace korvaine::app::third_party {
namespace {

// The document the build wrote for the viewer follows the format, and each library's URL and
// sections are its own.
TEST(ThirdPartyNotices, the_generated_document_parses) {
  std::ifstream in(KORVAINE_NOTICES_DOCUMENT, std::ios::binary);
  ASSERT_TRUE(in) << KORVAINE_NOTICES_DOCUMENT;
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<ThirdPartyNotices> notices = parse_third_party_notices(text.str());
  ASSERT_TRUE(notices);
  EXPECT_GT(notices->libraries.size(), 20u);
  for (const NoticeLibrary& library : notices->libraries) {
    EXPECT_FALSE(library.sections.empty()) << library.name;
    EXPECT_TRUE(library.upstream_url.starts_with("http")) << library.name << ": " << library.upstream_url;
  }
}

// The executable links the generated source: the compiled-in text is the document, parsed once.
TEST(ThirdPartyNotices, the_compiled_in_text_is_the_document) {
  std::ifstream in(KORVAINE_NOTICES_DOCUMENT, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(compiled_notices_text(), text.str());
  const std::optional<ThirdPartyNotices>& parsed = third_party_notices_text();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(&parsed, &third_party_notices_text());
  EXPECT_EQ(parsed->libraries.size(), parse_third_party_notices(text.str())->libraries.size());
}

}  // namespace
}  // namespace korvaine::app::third_party
