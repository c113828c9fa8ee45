// The 3MF model part reader over arbitrary text.
#include "formats/threemf/model_reader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)korvaine::threemf::read_model(korvaine::fuzz::as_text(data, size));
  return 0;
}
