// Opening addresses: which schemes are handed over, the real spawn of xdg-open (a stand-in
// script first on PATH writes the arguments it received, one per line) and the recorder seam.
#include "platform/desktop/url_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace korvaine::desktop {
namespace {

namespace fs = std::filesystem;

struct SchemeCase {
  const char* url;
  bool openable;
};

class UrlScheme : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(UrlScheme, opens_only_web_and_mail_addresses) {
  EXPECT_EQ(is_openable_url(GetParam().url), GetParam().openable) << GetParam().url;
}

// The cases fix the edges of the rule: "HTTP:" passes, so the scheme is compared without regard to
// case; "httpsx:" fails, so it is compared whole and not as a prefix; "https:" alone fails because
// no address follows. A space or line break anywhere refuses the address.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlScheme,
    ::testing::Values(SchemeCase{"https://korvaine.example", true}, SchemeCase{"HTTP://zlib.net/", true},
                      SchemeCase{"mailto:hello@korvaine.example", true}, SchemeCase{"https:", false},
                      SchemeCase{"file:///etc/passwd", false}, SchemeCase{"javascript:alert(1)", false},
                      SchemeCase{"/usr/bin/xterm", false}, SchemeCase{"--help", false},
                      SchemeCase{"https://a.example/x y", false}, SchemeCase{"https://a.example/\nrm", false},
                      SchemeCase{"httpsx://a.example", false}, SchemeCase{"", false}));

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UrlOpener, starts_xdg_open_with_the_address_as_one_argument_and_no_shell) {
  test_support::TempFolder folder;
  const fs::path log = folder.path() / "arguments.txt";
  const fs::path script = folder.path() / "xdg-open";
  // The script appends one line per argument, so an address split in two would leave two lines in
  // the log and fail the comparison below.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string()
                        << "'; done\n";
  ::chmod(script.c_str(), 0755);
  test_support::ScopedEnv path("PATH", folder.path().c_str());
  // A shell would run the command substitution and split at the semicolon.
  const std::string url = "https://a.example/$(touch${IFS}pwned);x";
  ASSERT_TRUE(open_url(url));
  // The log appears when the script opens it, which can be before its text is written. The loop
  // waits up to 500 x 10 ms for the file, and the pause after it leaves time for the write.
  for (int i = 0; i < 500 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_text(log), url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(folder.path() / "pwned"));
}

TEST(UrlOpener, reports_a_missing_xdg_open_and_refuses_other_schemes) {
  test_support::TempFolder folder;
  test_support::ScopedEnv path("PATH", folder.path().c_str());
  const base::Result<void> missing = open_url("https://korvaine.example");
  ASSERT_FALSE(missing);
  // The text after the colon is the system's ENOENT message: the failed start reaches the caller
  // as a result.
  EXPECT_EQ(missing.error(), "Cannot start xdg-open: No such file or directory");
  const base::Result<void> refused = open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot open file:///etc/passwd: only http, https and mailto addresses are opened");
}

TEST(UrlOpener, a_recorder_takes_the_addresses_instead_of_a_process) {
  test_support::TempFolder folder;
  test_support::ScopedEnv path("PATH", folder.path().c_str());  // no xdg-open: a spawn would fail
  {
    // While the recorder lives, accepted addresses land in it in call order. The scheme check
    // still applies: the ftp address fails and is not recorded.
    UrlRecorder recorder;
    ASSERT_TRUE(open_url("https://korvaine.example"));
    ASSERT_TRUE(open_url("mailto:hello@korvaine.example"));
    EXPECT_FALSE(open_url("ftp://korvaine.example"));
    EXPECT_EQ(recorder.urls(), (std::vector<std::string>{"https://korvaine.example", "mailto:hello@korvaine.example"}));
  }
  // With the recorder gone, open_url tries a real process again and fails, as PATH holds no
  // xdg-open.
  EXPECT_FALSE(open_url("https://korvaine.example"));
}

}  // namespace
}  // namespace korvaine::desktop
