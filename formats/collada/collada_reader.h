// The COLLADA reader: the bytes of a .dae file in, the typed document (collada_document.h) out.
// The XML is parsed in place by pugixml, walked once into plain records and released before
// the call returns. No DTD is processed and no entity declared in one is expanded (a reference
// to such an entity stays as written); nothing outside the given text is ever read.
//
// Failures return "line <n>: <what>" (for example `line 12: invalid number "1.2.3" in
// float_array "pos-array"`); the importer puts its own prefix in front. Limits are options,
// each with its own text; a default-constructed options struct is valid. The reader starts no
// threads: large float arrays are parsed in chunks through the caller's `parallel`, when given,
// with the same result as a serial parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "formats/collada/collada_document.h"
#include "libs/base/result.h"

namespace korvaine::collada {

// Runs run(0) … run(chunk_count - 1), possibly at the same time, and returns when all are done.
using ParallelChunks =
    std::function<void(std::size_t chunk_count, const std::function<void(std::size_t chunk)>& run)>;

struct ReadOptions {
  // Deepest element nesting accepted: "element nesting exceeds the limit of <n> levels".
  std::uint32_t max_nesting_depth = 1024;
  // Most items in one data array or index list: "<element> holds more than <n> items".
  std::uint64_t max_array_items = std::uint64_t{1} << 28;
  ParallelChunks parallel;  // empty: parse on the calling thread
};

// `text` is taken over and parsed in place.
base::Result<Document> read_collada(std::string text, const ReadOptions& options = {});

}  // namespace korvaine::collada
