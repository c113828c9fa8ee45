// The STL reader (ASCII and binary) over arbitrary bytes.
#include "apps/korvaine/src/document/stl/stl_reader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvaine::fuzz::MemoryFile file(data, size);
  if (file.ok()) (void)korvaine::document::read_stl_file(file.path());
  return 0;
}
