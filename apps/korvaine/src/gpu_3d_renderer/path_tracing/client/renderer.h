// The application's client of the path-tracer library: `Renderer` owns the library handle, its
// entry points and the backend, and is the only code that calls them. Every method validates
// its input completely before the call, so the library only sees well-formed records; a
// library failure comes back as an error carrying the library's text.
//
// Frame delivery needs no GPU here: the renderer registers its own half-float staging memory
// with the library (background delivery) and hands the caller the halves to upload into its
// HDR target, or renders into a second buffer synchronously (CPU frame copy) when delivery is
// turned off or has failed once. The caller (the application's frame transfer) checks the
// target and performs the uploads.
//
// Not thread-safe: callers serialise every call (the application holds its path-tracing state
// mutex). No method blocks beyond the library call it makes, except a transfer asked to wait.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/client/library.h"
#include "native/korvaine_pt/api.h"

namespace korvaine::path_tracing {

inline constexpr std::uint64_t kMaxFramePixels = 8'294'400;          // 3840 x 2160
inline constexpr std::uint64_t kMaxInstances = 16'777'216;           // exclusive
inline constexpr std::size_t kErrorBufferBytes = KORV_PT_ERROR_BUFFER_BYTES;

// One mesh of a path-tracing scene: self-contained vertices, a triangle list and 12 floats
// (3 x 4 row-major) per instance. The arrays stay the caller's (meshes may share them).
struct PathTracingMesh {
  std::span<const pt::Vertex> vertices;
  std::span<const std::uint32_t> indices;
  std::span<const float> transforms;
};

// One RGBA8 array level; the pixels stay the caller's.
struct PathTracingTexture {
  std::span<const std::uint8_t> pixels;  // layer after layer, width * height * 4 bytes each
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t layers = 0;
};

// The ten maps of a scene with their extra mip levels (level 1 first).
struct SceneMaps {
  std::array<PathTracingTexture, KORV_PT_MAP_COUNT> maps;
  std::array<std::vector<PathTracingTexture>, KORV_PT_MAP_COUNT> mips;
};

// The text of an error buffer: bytes up to the first zero (or all of them), lossy UTF-8.
std::string error_message(std::span<const char> buffer);

// Validators, each the first failure's text. `validate_frame` returns the output size in
// halves (width * height * 4).
base::Result<std::size_t> validate_frame(const pt::Frame& frame);
base::Result<void> validate_vertex(const pt::Vertex& vertex, std::uint32_t page_count);
base::Result<void> validate_meshes(std::span<const PathTracingMesh> meshes, std::uint32_t page_count);
base::Result<void> validate_texture(const PathTracingTexture& texture);
base::Result<void> validate_mips(const PathTracingTexture& base, std::span<const PathTracingTexture> mips);

// KORVAINE_PT_TRANSFER: "cpu" never registers delivery, "gpu" never falls back to copies.
enum class TransferMode { automatic, cpu_copy_only, delivery_only };
TransferMode transfer_mode_from(const char* value);

// What one transfer call asks of the caller, in this order: clear the target (a registration
// was just made), then upload `upload` (width * height * 4 halves) into it when not empty.
struct TransferStep {
  bool previous_frame_in_flight = false;  // nothing was started this call
  bool clear_target = false;
  std::span<const std::uint16_t> upload;
};

class Renderer {
 public:
  // Takes the library (kept mapped from now on) and a backend it created.
  Renderer(LoadedLibrary library, pt::KorvPtBackend* backend);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  base::Result<void> upload_full_materials_with_mips(std::span<const PathTracingMesh> meshes, const SceneMaps& maps);
  // True when preloaded, false when skipped by the memory budget.
  base::Result<bool> preload_scene_with_mips(std::uint64_t key, std::span<const PathTracingMesh> meshes,
                                             const SceneMaps& maps, bool check_budget);
  // 1 when the library holds a scene with `key`, else 0.
  int cached_scene_status(std::uint64_t key);
  // True (and the counts stored) when the cached scene became active; false when it is gone.
  base::Result<bool> activate_cached_scene(std::uint64_t key, std::uint64_t instance_count,
                                           std::uint32_t page_count);
  void mark_scene_key(std::uint64_t key);
  // "Done" results: true when the library did the work, false when it asked for the fuller one.
  base::Result<bool> set_transforms(std::span<const float> transforms);
  base::Result<bool> set_environment(std::span<const float> pixels, std::uint32_t width, std::uint32_t height);
  base::Result<bool> update_geometry(std::span<const PathTracingMesh> meshes);
  base::Result<bool> update_materials(std::span<const pt::MaterialUpdate> updates);
  // Drops the delivery registration (kept when the library refuses) and the scene.
  void release_scene();
  // The last rendered frame, width * height * 4 halves.
  base::Result<std::vector<std::uint16_t>> read_hdr(std::uint32_t width, std::uint32_t height);

  // One frame into the caller's target `target_id` (an identity that changes whenever the
  // target is replaced), validated first. See TransferStep.
  base::Result<TransferStep> transfer_frame(const pt::Frame& frame, std::uint64_t target_id, TransferMode mode,
                                            bool wait);
  // "background frame delivery" with a registration; else "CPU frame copy (<reason>)" after a
  // delivery failure; else "CPU frame copy".
  std::string frame_transfer_status() const;
  // Upload timing for KORVAINE_PT_PROFILE: a reset frame restarts the window; frames 32 to 63
  // of every 64 are summed and the 64th returns "Korvaine CPU frame copy: staging/enqueue
  // <ms> ms per warmed frame".
  std::optional<std::string> record_upload_time(bool reset, double milliseconds);

  std::uint64_t instance_count() const { return instance_count_; }
  std::uint32_t page_count() const { return page_count_; }
  bool delivery_registered() const { return registered_; }
  const std::string& fallback_reason() const { return fallback_reason_; }

 private:
  base::Result<int32_t> submit_scene(std::optional<std::uint64_t> preload_key, std::span<const PathTracingMesh> meshes,
                                     const SceneMaps& maps, bool check_budget);
  // Unregisters the delivery; the library's refusal is the error and the registration stays.
  base::Result<void> retire_delivery();
  base::Result<TransferStep> copy_frame(const pt::Frame& frame, std::size_t halves);

  LoadedLibrary library_;
  pt::KorvPtBackend* backend_ = nullptr;
  std::uint64_t instance_count_ = 0;
  std::uint32_t page_count_ = 0;

  // Background delivery into `delivery_`, registered for one target and size.
  bool registered_ = false;
  bool frame_started_ = false;  // a started frame whose result has not been uploaded
  std::uint64_t registered_target_ = 0;
  std::uint32_t registered_width_ = 0;
  std::uint32_t registered_height_ = 0;
  std::vector<std::uint16_t> delivery_;
  std::vector<std::uint16_t> finished_;  // the last delivered frame, copied out of delivery_
  int delivery_token_ = 0;
  std::string fallback_reason_;
  bool fallback_reported_ = false;

  std::vector<std::uint16_t> copy_;  // CPU frame copies

  std::uint64_t timed_frames_ = 0;
  double timed_milliseconds_ = 0;
};

}  // namespace korvaine::path_tracing
