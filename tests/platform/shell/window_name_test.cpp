// The Latin-1 form of a window title for WM_NAME.
#include "platform/shell/window_name.h"

#include <gtest/gtest.h>

namespace korvaine::shell {
namespace {

// One test walks a table of titles, so a further case for latin1_window_name needs only a new row.
TEST(WindowName, keeps_latin1_turns_dashes_plain_and_marks_the_rest) {
  struct Case {
    const char* name;
    std::string utf8, latin1;
  };
  // A sequence that is whole but beyond Latin-1 gives one question mark however many bytes it has,
  // while the cut "\xE2\x80" gives one for each byte. Literals are split before a b because it
  // would otherwise be read as another hex digit.
  const Case cases[] = {
      {"ASCII", "Korvaine", "Korvaine"},
      {"em dash", "wuson.stl \xE2\x80\x94 Korvaine", "wuson.stl - Korvaine"},
      {"en dash", "a\xE2\x80\x93" "b", "a-b"},
      {"Latin-1 letters", "pl\xC3\xA4n \xC3\x9F\xC3\xBF", "pl\xE4n \xDF\xFF"},
      {"beyond Latin-1", "\xE6\x97\xA5\xF0\x9F\x98\x80.obj", "??.obj"},
      {"malformed bytes", "a\xFF" "b\xC3", "a?b?"},
      {"a cut sequence", "\xE2\x80x", "??x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(latin1_window_name(c.utf8), c.latin1);
  }
}

}  // namespace
}  // namespace korvaine::shell
