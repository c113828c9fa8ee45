// The COLLADA import (the reader and the scene built from its document) over arbitrary bytes.
#include "apps/korvaine/src/document/dae/dae_import.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvaine::fuzz::MemoryFile file(data, size);
  if (file.ok()) (void)korvaine::document::load_dae_file(file.path());
  return 0;
}
