#include "apps/korvaine/src/gpu_3d_renderer/generations.h"

#include <atomic>

namespace korvaine::gpu_3d_renderer {

namespace {
std::atomic<std::uint64_t> upload_generation{1};
}  // namespace

std::uint64_t next_upload_generation() {
  return upload_generation.fetch_add(1, std::memory_order_seq_cst);
}

}  // namespace korvaine::gpu_3d_renderer
