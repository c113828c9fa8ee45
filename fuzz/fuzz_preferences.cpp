// The preferences file parser over arbitrary text.
#include "apps/korvaine/src/app/preferences/preferences.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)korvaine::app::parse_preferences(korvaine::fuzz::as_text(data, size));
  return 0;
}
