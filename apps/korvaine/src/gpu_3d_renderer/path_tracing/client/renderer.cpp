#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/client/renderer.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "libs/base/text.h"

namespace korvaine::path_tracing {
namespace {

using base::make_error;
using base::Result;

// A zeroed error buffer for one library call.
struct ErrorBuffer {
  char bytes[kErrorBufferBytes] = {};
  char* data() { return bytes; }
  std::size_t size() const { return sizeof bytes; }
  std::string text() const { return error_message(bytes); }
  bool empty() const { return bytes[0] == 0; }
};

std::uint32_t clamp_count(std::size_t count) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

bool all_finite(const float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// The float fields of a Vertex: everything before texture_page, everything from rough_uv up
// to the sampler words, and the subsurface tint.
bool vertex_floats_finite(const pt::Vertex& v) {
  const auto* base = reinterpret_cast<const std::byte*>(&v);
  auto range = [&](std::size_t begin, std::size_t end) {
    return all_finite(reinterpret_cast<const float*>(base + begin), (end - begin) / sizeof(float));
  };
  return range(0, offsetof(pt::Vertex, texture_page)) &&
         range(offsetof(pt::Vertex, rough_uv), offsetof(pt::Vertex, samplers)) &&
         all_finite(v.subsurface, 4);
}

std::vector<pt::Mesh> c_meshes(std::span<const PathTracingMesh> meshes) {
  std::vector<pt::Mesh> out;
  out.reserve(meshes.size());
  for (const PathTracingMesh& m : meshes) {
    out.push_back({m.vertices.data(), clamp_count(m.vertices.size()), m.indices.data(), clamp_count(m.indices.size()),
                   m.transforms.data(), clamp_count(m.transforms.size() / 12)});
  }
  return out;
}

pt::Texture c_texture(const PathTracingTexture& t) { return {t.pixels.data(), t.width, t.height, t.layers, nullptr, 0}; }

}  // namespace

std::string error_message(std::span<const char> buffer) {
  std::size_t length = 0;
  while (length < buffer.size() && buffer[length] != 0) ++length;
  return base::utf8_lossy(std::string_view(buffer.data(), length));
}

Result<std::size_t> validate_frame(const pt::Frame& frame) {
  if (frame.stationary > 3) return make_error("Invalid stationary path tracing flags");
  if (frame.max_bounces >= 7) return make_error("Path tracing bounce budget exceeds six");
  const std::uint64_t pixels = std::uint64_t(frame.width) * frame.height;
  if (pixels == 0 || pixels > kMaxFramePixels) return make_error("Path tracing viewport exceeds the 4K pixel budget");
  static_assert(offsetof(pt::Frame, authored_lights) == 56 * sizeof(float));
  if (!all_finite(frame.position, 56)) return make_error("Non-finite path tracing camera or lighting");
  if (frame.authored_light_count >= 9 || !all_finite(&frame.authored_lights[0][0], 128)) {
    return make_error("Invalid path tracing lights");
  }
  return static_cast<std::size_t>(pixels * 4);
}

Result<void> validate_vertex(const pt::Vertex& vertex, std::uint32_t page_count) {
  bool valid = vertex_floats_finite(vertex) && vertex.texture_page < page_count;
  for (std::uint16_t word : vertex.samplers) {
    const std::uint32_t wrap_u = (word >> KORV_PT_SAMPLER_WRAP_U_SHIFT) & KORV_PT_SAMPLER_WRAP_MASK;
    const std::uint32_t wrap_v = (word >> KORV_PT_SAMPLER_WRAP_V_SHIFT) & KORV_PT_SAMPLER_WRAP_MASK;
    valid = valid && word < KORV_PT_SAMPLER_LIMIT && wrap_u != 3 && wrap_v != 3;
  }
  if (!valid) return make_error("Invalid path tracing vertex");
  return {};
}

Result<void> validate_meshes(std::span<const PathTracingMesh> meshes, std::uint32_t page_count) {
  std::uint64_t instances = 0;
  for (const PathTracingMesh& mesh : meshes) {
    bool valid = mesh.vertices.size() < (std::uint64_t{1} << 32) &&
                 mesh.indices.size() <= std::numeric_limits<std::uint32_t>::max() && mesh.indices.size() % 3 == 0 &&
                 mesh.transforms.size() % 12 == 0 && all_finite(mesh.transforms.data(), mesh.transforms.size());
    for (std::size_t i = 0; valid && i < mesh.indices.size(); ++i) valid = mesh.indices[i] < mesh.vertices.size();
    if (!valid) return make_error("Invalid path tracing geometry or instances");
    const std::uint64_t count = mesh.transforms.size() / 12;
    if (instances > std::numeric_limits<std::uint64_t>::max() - count) return make_error("Too many instances");
    instances += count;
    for (const pt::Vertex& v : mesh.vertices) {
      if (auto checked = validate_vertex(v, page_count); !checked) return checked;
    }
  }
  if (instances >= kMaxInstances) return make_error("Too many path tracing instances");
  return {};
}

Result<void> validate_texture(const PathTracingTexture& texture) {
  const unsigned __int128 texels = static_cast<unsigned __int128>(texture.width) * texture.height * texture.layers;
  if (texels >= (static_cast<unsigned __int128>(1) << 62)) return make_error("Invalid path tracing texture extent");
  if (texture.pixels.empty() || texture.pixels.size() != static_cast<std::uint64_t>(texels) * 4) {
    return make_error("Invalid path tracing texture length");
  }
  return {};
}

Result<void> validate_mips(const PathTracingTexture& base, std::span<const PathTracingTexture> mips) {
  if (auto checked = validate_texture(base); !checked) return checked;
  const PathTracingTexture* previous = &base;
  for (const PathTracingTexture& level : mips) {
    if (previous->width == 1 && previous->height == 1) return make_error("Too many path tracing mip levels");
    if (auto checked = validate_texture(level); !checked) return checked;
    if (level.width != std::max(previous->width / 2, 1u) || level.height != std::max(previous->height / 2, 1u) ||
        level.layers != base.layers) {
      return make_error("Invalid path tracing mip dimensions");
    }
    previous = &level;
  }
  return {};
}

TransferMode transfer_mode_from(const char* value) {
  if (value == nullptr) return TransferMode::automatic;
  const std::string_view v(value);
  if (v == "cpu") return TransferMode::cpu_copy_only;
  if (v == "gpu") return TransferMode::delivery_only;
  return TransferMode::automatic;
}

Renderer::Renderer(LoadedLibrary library, pt::KorvPtBackend* backend)
    : library_(std::move(library)), backend_(backend) {
  if (library_.handle) library_.handle->keep_mapped();
}

Renderer::~Renderer() {
  if (backend_ == nullptr) return;
  if (registered_) (void)retire_delivery();
  library_.entries.destroy(backend_);
}

Result<int32_t> Renderer::submit_scene(std::optional<std::uint64_t> preload_key,
                                       std::span<const PathTracingMesh> meshes, const SceneMaps& maps,
                                       bool check_budget) {
  if (auto checked = validate_texture(maps.maps[0]); !checked) return std::move(checked).take_error();
  if (auto checked = validate_meshes(meshes, maps.maps[0].layers); !checked) return std::move(checked).take_error();
  for (std::size_t m = 0; m < KORV_PT_MAP_COUNT; ++m) {
    if (auto checked = validate_mips(maps.maps[m], maps.mips[m]); !checked) return std::move(checked).take_error();
  }
  const std::vector<pt::Mesh> c = c_meshes(meshes);
  std::array<std::vector<pt::Texture>, KORV_PT_MAP_COUNT> levels;
  std::array<pt::Texture, KORV_PT_MAP_COUNT> textures{};
  for (std::size_t m = 0; m < KORV_PT_MAP_COUNT; ++m) {
    for (const PathTracingTexture& level : maps.mips[m]) levels[m].push_back(c_texture(level));
    textures[m] = c_texture(maps.maps[m]);
    textures[m].mips = levels[m].empty() ? nullptr : levels[m].data();
    textures[m].mip_count = clamp_count(levels[m].size());
  }
  ErrorBuffer err;
  const int32_t result =
      preload_key ? library_.entries.preload(backend_, *preload_key, c.data(), c.size(), textures.data(), check_budget,
                                             err.data(), err.size())
                  : library_.entries.upload(backend_, c.data(), c.size(), textures.data(), err.data(), err.size());
  if (result == KORV_PT_RESULT_FAILED && !(preload_key && err.empty())) return make_error(err.text());
  return result;
}

Result<void> Renderer::upload_full_materials_with_mips(std::span<const PathTracingMesh> meshes, const SceneMaps& maps) {
  auto submitted = submit_scene(std::nullopt, meshes, maps, false);
  if (!submitted) return std::move(submitted).take_error();
  std::uint64_t instances = 0;
  for (const PathTracingMesh& m : meshes) instances += m.transforms.size() / 12;
  instance_count_ = instances;
  page_count_ = maps.maps[0].layers;
  return {};
}

Result<bool> Renderer::preload_scene_with_mips(std::uint64_t key, std::span<const PathTracingMesh> meshes,
                                               const SceneMaps& maps, bool check_budget) {
  if (key == 0) return make_error("Invalid path tracing scene cache key");
  auto submitted = submit_scene(key, meshes, maps, check_budget);
  if (!submitted) return std::move(submitted).take_error();
  return *submitted == KORV_PT_RESULT_DONE;
}

int Renderer::cached_scene_status(std::uint64_t key) {
  return library_.entries.scene_status(backend_, key) == 1 ? 1 : 0;
}

Result<bool> Renderer::activate_cached_scene(std::uint64_t key, std::uint64_t instance_count,
                                             std::uint32_t page_count) {
  if (key == 0) return make_error("Invalid path tracing scene cache key");
  ErrorBuffer err;
  const int32_t result = library_.entries.activate_scene(backend_, key, err.data(), err.size());
  if (result == KORV_PT_RESULT_DONE) {
    instance_count_ = instance_count;
    page_count_ = page_count;
    return true;
  }
  if (result == KORV_PT_RESULT_FALLBACK) return false;
  return make_error(err.text());
}

void Renderer::mark_scene_key(std::uint64_t key) { library_.entries.mark_scene(backend_, key); }

Result<bool> Renderer::set_transforms(std::span<const float> transforms) {
  if (transforms.size() % 12 != 0 || transforms.size() / 12 != instance_count_ ||
      !all_finite(transforms.data(), transforms.size())) {
    return make_error("Invalid path tracing instance transforms");
  }
  ErrorBuffer err;
  const int32_t result =
      library_.entries.transforms(backend_, transforms.data(), transforms.size() / 12, err.data(), err.size());
  if (result == KORV_PT_RESULT_FAILED) return make_error(err.text());
  return result == KORV_PT_RESULT_DONE;
}

Result<bool> Renderer::set_environment(std::span<const float> pixels, std::uint32_t width, std::uint32_t height) {
  bool valid = pixels.size() == std::uint64_t(width) * height * 4;
  for (std::size_t i = 0; valid && i < pixels.size(); ++i) valid = std::isfinite(pixels[i]) && !(pixels[i] < 0);
  if (!valid) return make_error("Invalid path tracing environment pixels");
  const pt::EnvironmentDescriptor descriptor{pixels.empty() ? nullptr : pixels.data(), width, height};
  ErrorBuffer err;
  const int32_t result = library_.entries.environment(backend_, &descriptor, err.data(), err.size());
  if (result == KORV_PT_RESULT_FAILED) return make_error(err.text());
  return result == KORV_PT_RESULT_DONE;
}

Result<bool> Renderer::update_geometry(std::span<const PathTracingMesh> meshes) {
  if (page_count_ == 0) return false;
  if (auto checked = validate_meshes(meshes, page_count_); !checked) return std::move(checked).take_error();
  const std::vector<pt::Mesh> c = c_meshes(meshes);
  ErrorBuffer err;
  const int32_t result = library_.entries.update_geometry(backend_, c.data(), c.size(), err.data(), err.size());
  if (result == KORV_PT_RESULT_FAILED) return make_error(err.text());
  return result == KORV_PT_RESULT_DONE;
}

Result<bool> Renderer::update_materials(std::span<const pt::MaterialUpdate> updates) {
  if (library_.entries.update_materials == nullptr || page_count_ == 0) return false;
  for (const pt::MaterialUpdate& update : updates) {
    if (update.vertex_count == 0) return make_error("Empty material update");
    if (auto checked = validate_vertex(update.material, page_count_); !checked) return std::move(checked).take_error();
  }
  ErrorBuffer err;
  const int32_t result =
      library_.entries.update_materials(backend_, updates.data(), updates.size(), err.data(), err.size());
  if (result == KORV_PT_RESULT_FAILED) return make_error(err.text());
  return result == KORV_PT_RESULT_DONE;
}

Result<void> Renderer::retire_delivery() {
  ErrorBuffer err;
  if (library_.entries.gpu_outputs(backend_, nullptr, 0, err.data(), err.size()) == KORV_PT_RESULT_FAILED) {
    return make_error(err.text());
  }
  registered_ = false;
  frame_started_ = false;
  return {};
}

void Renderer::release_scene() {
  (void)retire_delivery();  // a refusal keeps the registration
  library_.entries.release(backend_);
  instance_count_ = 0;
  page_count_ = 0;
}

Result<std::vector<std::uint16_t>> Renderer::read_hdr(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint16_t> out(std::size_t(width) * height * 4);
  ErrorBuffer err;
  if (library_.entries.read_hdr(backend_, width, height, out.data(), out.size(), err.data(), err.size()) !=
      KORV_PT_RESULT_DONE) {
    return make_error(err.text());
  }
  return out;
}

Result<TransferStep> Renderer::copy_frame(const pt::Frame& frame, std::size_t halves) {
  copy_.resize(halves);
  ErrorBuffer err;
  if (library_.entries.render(backend_, &frame, copy_.data(), copy_.size(), err.data(), err.size()) !=
      KORV_PT_RESULT_DONE) {
    return make_error(err.text());
  }
  TransferStep step;
  step.upload = copy_;
  return step;
}

Result<TransferStep> Renderer::transfer_frame(const pt::Frame& frame, std::uint64_t target_id, TransferMode mode,
                                              bool wait) {
  auto validated = validate_frame(frame);
  if (!validated) return std::move(validated).take_error();
  const std::size_t halves = *validated;
  TransferStep step;
  if (mode != TransferMode::cpu_copy_only && fallback_reason_.empty()) {
    if (registered_ && target_id != registered_target_) {
      if (auto retired = retire_delivery(); !retired) return std::move(retired).take_error();
    }
    if (!registered_) {
      delivery_.assign(halves, 0);
      const pt::GpuDeliveryDescriptor descriptor{delivery_.data(), &delivery_token_, 0, 0,
                                                 std::uint64_t(halves) * 2, frame.width * 8, KORV_PT_DELIVERY_KIND};
      ErrorBuffer err;
      if (library_.entries.gpu_outputs(backend_, &descriptor, 1, err.data(), err.size()) == KORV_PT_RESULT_DONE) {
        registered_ = true;
        frame_started_ = false;
        registered_target_ = target_id;
        registered_width_ = frame.width;
        registered_height_ = frame.height;
        step.clear_target = true;
      } else {
        fallback_reason_ = err.text();
        if (fallback_reason_.empty()) fallback_reason_ = "the library refused the delivery memory";
      }
    }
    if (registered_) {
      if (frame.width != registered_width_ || frame.height != registered_height_) {
        return make_error("Frame extent changed without retiring its delivery target");
      }
      auto fail = [&](std::string text) {
        (void)retire_delivery();
        registered_ = false;
        frame_started_ = false;
        fallback_reason_ = text.empty() ? "background frame failed" : std::move(text);
      };
      ErrorBuffer err;
      const int32_t polled = library_.entries.poll_gpu(backend_, 0, false, err.data(), err.size());
      if (polled == KORV_PT_RESULT_FAILED && err.empty()) {
        step.previous_frame_in_flight = true;
        return step;
      }
      if (polled != KORV_PT_RESULT_DONE) {
        fail(err.text());
      } else {
        if (frame_started_) {
          // The finished frame, copied out before the next one can write the delivery memory.
          finished_.assign(delivery_.begin(), delivery_.end());
          step.upload = finished_;
          frame_started_ = false;
        }
        ErrorBuffer start_err;
        if (library_.entries.render_gpu(backend_, &frame, 0, start_err.data(), start_err.size()) !=
            KORV_PT_RESULT_DONE) {
          fail(start_err.text());
        } else {
          frame_started_ = true;
          if (!wait) return step;
          ErrorBuffer wait_err;
          if (library_.entries.poll_gpu(backend_, 0, true, wait_err.data(), wait_err.size()) != KORV_PT_RESULT_DONE) {
            fail(wait_err.text());
          } else {
            frame_started_ = false;
            step.upload = delivery_;
            return step;
          }
        }
      }
    }
  }
  if (mode == TransferMode::delivery_only) {
    return make_error(fallback_reason_.empty() ? "Background frame delivery is unavailable" : fallback_reason_);
  }
  if (!fallback_reason_.empty() && !fallback_reported_) {
    std::fprintf(stderr, "Korvaine path tracing uses CPU frame copies: %s\n", fallback_reason_.c_str());
    fallback_reported_ = true;
  }
  auto copied = copy_frame(frame, halves);
  if (!copied) return copied;
  copied->clear_target = step.clear_target;
  return copied;
}

std::string Renderer::frame_transfer_status() const {
  if (registered_) return "background frame delivery";
  if (!fallback_reason_.empty()) return "CPU frame copy (" + fallback_reason_ + ")";
  return "CPU frame copy";
}

std::optional<std::string> Renderer::record_upload_time(bool reset, double milliseconds) {
  if (reset) {
    timed_frames_ = 1;
    timed_milliseconds_ = 0;
    return std::nullopt;
  }
  if (timed_frames_ & 32u) timed_milliseconds_ += milliseconds;
  ++timed_frames_;
  if (timed_frames_ % 64 != 0) return std::nullopt;
  char line[128];
  std::snprintf(line, sizeof line, "Korvaine CPU frame copy: staging/enqueue %.2f ms per warmed frame",
                timed_milliseconds_ / 32);
  timed_frames_ = 0;
  timed_milliseconds_ = 0;
  return std::string(line);
}

}  // namespace korvaine::path_tracing
