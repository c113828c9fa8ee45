// The application's version ("major.minor.patch"), the one build constant taken from the
// top-level project version. Names the per-release cache files and appears in the About window.
#pragma once

#include <string_view>

namespace korvaine::base {

std::string_view application_version();

}  // namespace korvaine::base
