// The decoded-image memory budget: how many RGBA pixels (4 bytes each) one load may keep
// decoded, from the machine's memory figures, and the per-image admission against it. The
// caller owns the running total for one load. Pure apart from reading /proc/meminfo; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "libs/base/result.h"

namespace korvaine::color_space {

struct SystemMemory {
  std::uint64_t total_bytes = 0;      // physical memory
  std::uint64_t available_bytes = 0;  // memory the kernel estimates can be taken without swapping
};

// MemTotal and MemAvailable of /proc/meminfo text (kB figures); missing lines read as 0.
SystemMemory parse_meminfo(std::string_view text);
// The figures of this machine now; zeros when /proc/meminfo cannot be read.
SystemMemory read_system_memory();

// With T = total (A when T is 0) and A = available: min(T / 8, max(A − max(T / 8, 2 GiB), 0) / 2)
// bytes, in pixels of 4 bytes; 268,435,456 pixels (1 GiB) when both figures are 0.
std::uint64_t decoded_image_budget_from_memory(std::uint64_t total_bytes,
                                               std::uint64_t available_bytes);
// The budget of this machine, queried on every call.
std::uint64_t decoded_image_budget_pixels();

// Admits width × height more pixels: the new total, or "<label> dimensions must be nonzero",
// "<label> pixel count overflow", or "<label> require about <n> MiB of decoded RGBA memory, but
// the current system-memory budget is <m> MiB".
base::Result<std::uint64_t> check_decoded_image_budget(std::uint64_t budget_pixels,
                                                       std::uint64_t admitted_pixels,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::string_view label);

// One load's admission against the budget: the budget and the pixels admitted so far.
struct DecodedImageBudget {
  std::uint64_t budget_pixels = 0;
  std::uint64_t admitted_pixels = 0;

  // Admits width × height more pixels (check_decoded_image_budget under `label`); on a refusal
  // its error text, and nothing is admitted.
  base::Result<void> admit(std::uint32_t width, std::uint32_t height, std::string_view label);
  // The same answer without admitting anything.
  base::Result<void> check(std::uint32_t width, std::uint32_t height, std::string_view label) const;
};

}  // namespace korvaine::color_space
