// Per-frame uploads: bring the renderer's GPU copies of the displayed scene up to date with as
// little work as possible. Transforms and material records go to grow-only buffers, rewritten
// only when their generation changes; a scene prepared by the preload thread is taken over whole
// when both its generations match; otherwise the frame uploads in place (vertex chunks rewritten
// when their counts stay, indexed meshes updated when their layout stays, the ten textures
// recreated when the texture set or the shading needs it). The scene bind group is rebuilt only
// when something it binds was replaced. Also the back-to-front order of the sorted-transparent
// meshes, refreshed only when the view direction has moved enough.
//
// GUI thread only, inside the frame's prepare step, with the callback resources' write lock
// held. The preload slot's lock is taken only to check and take the prepared upload, never
// across a GPU call. A GPU failure returns its error; the parts already replaced stay valid and
// the keys are set only once their part is complete, so the next frame tries again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/render_settings.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

struct Renderer3dResources;

inline constexpr std::uint64_t mesh_transform_bytes = sizeof(MeshTransform);     // 128
inline constexpr std::uint64_t material_record_bytes = sizeof(MaterialRecord);  // 832

// The sorted-transparent meshes back to front, and that list split (keeping its order) into
// the refractive meshes and the others, for the view direction they were sorted for.
struct TransparentOrder {
  std::vector<std::uint32_t> sorted;
  std::vector<std::uint32_t> refractive;
  std::vector<std::uint32_t> others;
  bool valid = false;
  Vec3 direction{};
};

struct FrameUploadRequest {
  const RendererScene* scene = nullptr;  // the displayed scene (data, transforms, atlases)
  bool simple_shading = false;
  bool environment_changed = false;  // the bound image-lighting maps changed this frame
  std::uint64_t max_buffer_size = 0;  // chunking limit; 0: the device's
  std::uint32_t extra_vertex_usage = 0;  // added to new vertex chunks' usages (tests read back)
};

// What the step did; the caller invalidates its own caches from it.
struct FrameUploadResult {
  bool transforms_written = false;
  bool transform_buffer_replaced = false;  // both shadow bind groups were rebuilt
  bool materials_written = false;
  bool material_buffer_replaced = false;
  bool took_preloaded = false;        // the prepared upload of the preload slot was installed
  bool uploaded_in_frame = false;     // geometry and/or textures were uploaded here
  bool textures_recreated = false;
  bool bind_group_rebuilt = false;
  // The installed scene changed: the last-written frame hash and the shadow cache key are stale.
  bool scene_replaced = false;
};

// The uploads of one frame for `request.scene`, in order: transforms, materials, the take-over
// of a matching preloaded upload, the in-frame upload, then the bind-group rebuild rule.
base::Result<FrameUploadResult> upload_frame_scene(Renderer3dResources& r,
                                                   const gpu::Device& device,
                                                   const gpu::Queue& queue,
                                                   const FrameUploadRequest& request);

// The view direction (from the camera into the scene) in the model frame: with
// p = −cos(pitch) cos(yaw − rotation), q = −cos(pitch) sin(yaw − rotation), s = sin(pitch):
// y (p, q, −s); −y (p, −q, s); z (p, s, q); −z (p, −s, −q); x (q, −p, −s); −x (−q, p, −s).
Vec3 model_view_direction(UpAxis up_axis, float yaw_rad, float pitch_rad,
                          float model_rotation_rad);

// Below this angle a moving view keeps its transparent order (2 degrees).
inline constexpr float transparent_resort_angle_rad = 0.034906585f;

// Whether an order sorted for `sorted_for` still serves `direction`: the angle between them
// (dot clamped to [−1, 1], arccos) below 2° while the view moves, at most 2^-23 while it rests.
bool transparent_order_holds(const Vec3& sorted_for, const Vec3& direction, bool view_moving);

// Refreshes the order of the installed indexed meshes: nothing when it still holds; else each
// sorted mesh's triangles and the list of sorted meshes are sorted back to front along
// `direction` with `transforms`, and the split lists are stored. Without sorted meshes the lists
// are emptied and the order marked invalid. True when it sorted.
bool update_transparent_order(Renderer3dResources& r, const gpu::Queue& queue,
                              std::span<const MeshTransform> transforms, const Vec3& direction,
                              bool view_moving);

}  // namespace korvaine::gpu_3d_renderer
