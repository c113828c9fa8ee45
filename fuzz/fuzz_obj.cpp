// The OBJ and MTL readers over arbitrary text.
#include "formats/obj/obj_reader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvaine::fuzz::as_text(data, size);
  (void)korvaine::obj::read_obj(text);
  (void)korvaine::obj::read_mtl(text);
  return 0;
}
