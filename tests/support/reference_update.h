// Whether the tests rewrite their committed references (images and expected texts) from what
// they produce instead of comparing with them: KORVAINE_UPDATE_REFERENCES=1. Review the changed
// files before committing them. Test code only.
#pragma once

#include <cstdlib>
#include <string_view>

namespace korvaine::test_support {

inline bool updating_references() {
  const char* value = std::getenv("KORVAINE_UPDATE_REFERENCES");
  return value && std::string_view(value) == "1";
}

}  // namespace korvaine::test_support
