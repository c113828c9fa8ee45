// The hand-off request of a second launch, and the menu state, over arbitrary text.
#include "apps/korvaine/src/instance/handoff_request.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvaine::fuzz::as_text(data, size);
  (void)korvaine::instance::decode_handoff_request(text);
  (void)korvaine::instance::decode_menu_state(text);
  return 0;
}
