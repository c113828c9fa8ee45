// The process-wide upload generation: every new version of uploaded scene data (GPU records,
// transform sets, material atlases) takes a fresh value, and the renderer uploads again when
// the generation it holds differs from the document's. It compares generations, never contents.
//
// Safe from any thread (one sequentially consistent atomic counter).
#pragma once

#include <cstdint>

namespace korvaine::gpu_3d_renderer {

// A value no earlier call returned: the counter before its increment. The first value is 1, so
// a zero-initialised generation field never matches a real version.
std::uint64_t next_upload_generation();

}  // namespace korvaine::gpu_3d_renderer
