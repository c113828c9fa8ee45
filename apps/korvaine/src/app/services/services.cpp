#include "apps/korvaine/src/app/services/services.h"

#include <string_view>

namespace korvaine::app::services {

namespace {

document::AnimatedFrame not_available(std::string_view format) {
  return document::AnimationError{std::string(format) + " animation is not available in this build"};
}

}  // namespace

bool path_tracing_possible() { return false; }

std::optional<std::string> path_tracing_status_text() { return std::nullopt; }

std::optional<std::string> poll_path_tracing_preparation(const RendererScene*) { return std::nullopt; }

std::uint64_t render_mode_availability(const RendererScene*) {
  std::uint64_t bits = 0;
  for (int mode = 0; mode < 4; ++mode) bits |= std::uint64_t{1} << (8 * mode);
  return bits;
}

EnvironmentState spawn_hdr_loader() { return {}; }

void request_custom_hdr(EnvironmentState& state, const std::filesystem::path& path) {
  ++state.generation;
  state.custom_path = path;
}

std::optional<std::filesystem::path> custom_hdr_path(const EnvironmentState& state) {
  return state.custom_path;
}

void clear_custom_hdr(EnvironmentState& state) {
  ++state.generation;
  state.custom_path.reset();
}

document::AnimatedFrame evaluate_usd_animation(const document::AnimationSource&, std::any&, float) {
  return not_available("USD");
}

}  // namespace korvaine::app::services
