#include "apps/korvaine/src/color_space/image_budget.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

namespace korvaine::color_space {
namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

std::uint64_t field_kib(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
      continue;
    std::size_t digits = line.find_first_of("0123456789", key.size());
    if (digits == std::string_view::npos) return 0;
    std::uint64_t value = 0;
    std::from_chars(line.data() + digits, line.data() + line.size(), value);
    return value;
  }
  return 0;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

SystemMemory parse_meminfo(std::string_view text) {
  return {saturating_mul(field_kib(text, "MemTotal"), 1024),
          saturating_mul(field_kib(text, "MemAvailable"), 1024)};
}

SystemMemory read_system_memory() {
  // /proc files report a size of 0, so read until the end instead of by size.
  int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  while (text.size() < (1u << 20)) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return parse_meminfo(text);
}

std::uint64_t decoded_image_budget_from_memory(std::uint64_t total, std::uint64_t available) {
  if (total == 0) total = available;
  if (total == 0) return 268'435'456;
  std::uint64_t cap = total / 8;
  std::uint64_t reserve = std::max(total / 8, 2 * gib);
  std::uint64_t spare = available >= reserve ? available - reserve : 0;
  return std::min(cap, spare / 2) / 4;
}

std::uint64_t decoded_image_budget_pixels() {
  SystemMemory memory = read_system_memory();
  return decoded_image_budget_from_memory(memory.total_bytes, memory.available_bytes);
}

base::Result<std::uint64_t> check_decoded_image_budget(std::uint64_t budget, std::uint64_t admitted,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::string_view label) {
  std::string name(label);
  if (width == 0 || height == 0) return base::make_error(name + " dimensions must be nonzero");
  std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > std::numeric_limits<std::uint64_t>::max() - admitted) {
    return base::make_error(name + " pixel count overflow");
  }
  std::uint64_t total = admitted + pixels;
  if (total <= budget) return total;
  std::uint64_t needed_bytes = saturating_mul(total, 4);
  std::uint64_t needed_mib = needed_bytes / mib + (needed_bytes % mib != 0 ? 1 : 0);
  std::uint64_t budget_mib = saturating_mul(budget, 4) / mib;
  return base::make_error(name + " require about " + std::to_string(needed_mib) +
                          " MiB of decoded RGBA memory, but the current system-memory budget is " +
                          std::to_string(budget_mib) + " MiB");
}

base::Result<void> DecodedImageBudget::admit(std::uint32_t width, std::uint32_t height,
                                             std::string_view label) {
  auto total = check_decoded_image_budget(budget_pixels, admitted_pixels, width, height, label);
  if (!total) return std::move(total).take_error();
  admitted_pixels = *total;
  return {};
}

base::Result<void> DecodedImageBudget::check(std::uint32_t width, std::uint32_t height,
                                             std::string_view label) const {
  auto total = check_decoded_image_budget(budget_pixels, admitted_pixels, width, height, label);
  if (!total) return std::move(total).take_error();
  return {};
}

}  // namespace korvaine::color_space
