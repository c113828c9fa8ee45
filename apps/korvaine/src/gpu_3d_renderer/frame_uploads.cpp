#include "apps/korvaine/src/gpu_3d_renderer/frame_uploads.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"

namespace korvaine::gpu_3d_renderer {

namespace {

template <class T>
std::span<const std::byte> bytes_of_list(const std::shared_ptr<const std::vector<T>>& list) {
  if (!list) return {};
  return std::as_bytes(std::span(*list));
}

// One grow-only record buffer: replaced by a larger one when the records outgrow it, written
// whole when its generation changes. `replaced` / `written` report what happened.
struct RecordBuffer {
  gpu::Buffer& buffer;
  std::uint64_t& capacity;
  std::optional<std::uint64_t>& generation;
  const char* label;
};

base::Result<void> update_records(const gpu::Device& device, const gpu::Queue& queue,
                                  RecordBuffer target, std::span<const std::byte> records,
                                  std::uint64_t record_bytes, std::uint64_t generation,
                                  bool& replaced, bool& written) {
  const std::uint64_t count = records.size() / record_bytes;
  if (count > target.capacity) {
    auto grown = device.create_buffer({.label = target.label,
                                       .size_bytes = count * record_bytes,
                                       .usage = gpu::BufferUsage::storage | gpu::BufferUsage::copy_dst});
    if (!grown) return std::move(grown).take_error();
    target.buffer = std::move(*grown);
    target.capacity = count;
    replaced = true;
  }
  if (!target.generation || *target.generation != generation) {
    if (!records.empty()) queue.write_buffer(target.buffer, 0, records);
    target.generation = generation;
    written = true;
  }
  return {};
}

struct ChunkList {
  std::vector<VertexChunk>* chunks;
  std::span<const std::byte> vertices;
  std::uint64_t stride;
  std::uint64_t chunk_vertices;
  const char* label;
  std::uint32_t extra_usage;
};

base::Result<void> upload_chunk_list(const gpu::Device& device, const gpu::Queue& queue,
                                     const ChunkList& list) {
  const std::uint64_t count = list.vertices.size() / list.stride;
  if (vertex_chunks_fit(*list.chunks, count)) {
    rewrite_vertex_chunks(queue, *list.chunks, list.vertices, list.stride);
    return {};
  }
  auto chunks = upload_chunked_vertex_buffers(device, list.vertices, list.stride,
                                              list.chunk_vertices, list.label, list.extra_usage);
  if (!chunks) return std::move(chunks).take_error();
  *list.chunks = std::move(*chunks);
  return {};
}

// The geometry of an in-frame upload: indexed meshes in place when their layout stays, and the
// three chunk lists.
base::Result<void> upload_geometry(Renderer3dResources& r, const gpu::Device& device,
                                   const gpu::Queue& queue,
                                   const std::shared_ptr<const SceneGpuData>& holder,
                                   std::uint64_t limit, std::uint32_t extra_usage) {
  const SceneGpuData& data = *holder;
  UploadedScene3d& installed = r.scene_upload;
  if (!update_gpu_indexed_meshes(queue, installed.indexed_meshes, data.batches)) {
    auto meshes = create_gpu_indexed_meshes(
        device, data.batches, {.max_buffer_size = limit, .lists_owner = holder});
    if (!meshes) return std::move(meshes).take_error();
    installed.indexed_meshes = std::move(*meshes);
  }
  const ChunkList lists[] = {
      {&installed.surface_chunks, bytes_of_list(data.opaque_vertices), surface_vertex_bytes,
       surface_chunk_vertices(limit), "korvaine 3D surface vertices", extra_usage},
      {&installed.coverage_chunks, bytes_of_list(data.coverage_vertices), surface_vertex_bytes,
       surface_chunk_vertices(limit), "korvaine 3D alpha coverage vertices", extra_usage},
      {&installed.line_chunks, bytes_of_list(data.line_vertices), line_vertex_bytes,
       line_chunk_vertices(limit), "korvaine 3D line vertices", extra_usage},
  };
  for (const ChunkList& list : lists) {
    if (auto done = upload_chunk_list(device, queue, list); !done) return done;
  }
  installed.material_generation = data.generation;
  return {};
}

// Writes the transforms; a new buffer needs new shadow bind groups, and written transforms
// make the transparent order stale.
base::Result<void> upload_transforms(Renderer3dResources& r, const gpu::Device& device,
                                     const gpu::Queue& queue, const TransformSet& transforms,
                                     FrameUploadResult& out) {
  auto done = update_records(
      device, queue,
      {r.transform_buffer, r.transform_capacity, r.transform_generation,
       "korvaine 3D mesh transforms"},
      std::as_bytes(std::span(transforms.transforms)), mesh_transform_bytes,
      transforms.generation, out.transform_buffer_replaced, out.transforms_written);
  if (!done) return std::move(done).take_error();
  if (out.transform_buffer_replaced) {
    for (ShadowResources* shadow : {&r.key_shadow, &r.fill_shadow}) {
      if (auto group = rebuild_shadow_bind_group(device, *shadow, r.transform_buffer); !group) {
        return std::move(group).take_error();
      }
    }
  }
  if (out.transforms_written) r.transparent_order.valid = false;
  return {};
}

// A matching upload prepared in the background replaces the installed one whole.
void take_preloaded_upload(Renderer3dResources& r, const SceneGpuData& data,
                           const MaterialAtlases& atlases, FrameUploadResult& out) {
  if (r.upload_key == data.generation) return;
  std::optional<PreparedUpload> taken;
  {
    std::lock_guard lock(r.preload->slot_lock);
    auto& slot = r.preload->slot;
    if (slot && slot->material_generation == data.generation &&
        slot->texture_generation == atlases.identity) {
      taken = std::move(slot);
      slot.reset();
    }
  }
  if (taken) {
    r.scene_bind_group = {};
    r.transparent_order = {};
    r.upload_key = taken->material_generation;
    r.texture_key = taken->texture_generation;
    r.scene_upload = std::move(*taken);
    out.took_preloaded = true;
    out.scene_replaced = true;
  }
}

// Uploads whatever is still missing: the geometry of a new scene, and textures for new atlases
// or for the other shading.
base::Result<void> upload_missing_scene_parts(Renderer3dResources& r, const gpu::Device& device,
                                              const gpu::Queue& queue, const FrameUploadRequest& request,
                                              FrameUploadResult& out) {
  const SceneGpuData& data = *request.scene->gpu_data;
  const MaterialAtlases& atlases = *request.scene->atlases;
  const std::uint64_t limit =
      request.max_buffer_size ? request.max_buffer_size : device.limits().max_buffer_size;
  const bool suits = textures_suit_shading(r.scene_upload.textures.built_for, request.simple_shading);
  if (r.upload_key == data.generation && suits) return {};
  r.transparent_order.valid = false;
  if (r.upload_key != data.generation) {
    if (auto done = upload_geometry(r, device, queue, request.scene->gpu_data, limit,
                                 request.extra_vertex_usage); !done) {
      return std::move(done).take_error();
    }
  }
  if (r.texture_key != atlases.identity || !suits) {
    auto textures = upload_material_textures(device, queue, atlases, !request.simple_shading);
    if (!textures) return std::move(textures).take_error();
    r.scene_upload.textures = std::move(*textures);
    r.scene_upload.texture_generation = atlases.identity;
    r.texture_key = atlases.identity;
    out.textures_recreated = true;
  }
  r.upload_key = data.generation;
  out.uploaded_in_frame = true;
  out.scene_replaced = true;
  return {};
}

}  // namespace

base::Result<FrameUploadResult> upload_frame_scene(Renderer3dResources& r,
                                                   const gpu::Device& device,
                                                   const gpu::Queue& queue,
                                                   const FrameUploadRequest& request) {
  FrameUploadResult out;
  if (!request.scene || !request.scene->gpu_data || !request.scene->atlases) {
    return base::make_error("The 3D scene has no GPU data to upload");
  }
  const SceneGpuData& data = *request.scene->gpu_data;
  if (const TransformSet* transforms = request.scene->transforms.get()) {
    if (auto done = upload_transforms(r, device, queue, *transforms, out); !done) {
      return std::move(done).take_error();
    }
  }
  if (data.materials) {
    auto done = update_records(
        device, queue,
        {r.material_buffer, r.material_capacity, r.material_generation,
         "korvaine 3D material records"},
        std::as_bytes(std::span(*data.materials)), material_record_bytes, data.generation,
        out.material_buffer_replaced, out.materials_written);
    if (!done) return std::move(done).take_error();
  }
  take_preloaded_upload(r, data, *request.scene->atlases, out);
  if (auto done = upload_missing_scene_parts(r, device, queue, request, out); !done) {
    return std::move(done).take_error();
  }
  // The bind group follows what it binds.
  if (out.transform_buffer_replaced || out.material_buffer_replaced || out.took_preloaded ||
      out.textures_recreated || request.environment_changed || r.scene_bind_group_stale ||
      !r.scene_bind_group) {
    if (auto done = rebuild_scene_bind_group(r, device); !done) return std::move(done).take_error();
    out.bind_group_rebuilt = true;
  }
  return out;
}

Vec3 model_view_direction(UpAxis up_axis, float yaw_rad, float pitch_rad,
                          float model_rotation_rad) {
  const float p = -std::cos(pitch_rad) * std::cos(yaw_rad - model_rotation_rad);
  const float q = -std::cos(pitch_rad) * std::sin(yaw_rad - model_rotation_rad);
  const float s = std::sin(pitch_rad);
  switch (up_axis) {
    case UpAxis::y:
      return {p, q, -s};
    case UpAxis::negative_y:
      return {p, -q, s};
    case UpAxis::z:
      return {p, s, q};
    case UpAxis::negative_z:
      return {p, -s, -q};
    case UpAxis::x:
      return {q, -p, -s};
    case UpAxis::negative_x:
      return {-q, p, -s};
  }
  return {p, q, -s};
}

bool transparent_order_holds(const Vec3& sorted_for, const Vec3& direction, bool view_moving) {
  const float dot = sorted_for[0] * direction[0] + sorted_for[1] * direction[1] +
                    sorted_for[2] * direction[2];
  const float angle = std::acos(std::clamp(dot, -1.0f, 1.0f));
  return view_moving ? angle < transparent_resort_angle_rad : angle <= 1.1920929e-7f;
}

bool update_transparent_order(Renderer3dResources& r, const gpu::Queue& queue,
                              std::span<const MeshTransform> transforms, const Vec3& direction,
                              bool view_moving) {
  std::vector<GpuIndexedMesh>& meshes = r.scene_upload.indexed_meshes;
  TransparentOrder& order = r.transparent_order;
  const bool any_sorted = std::any_of(meshes.begin(), meshes.end(), [](const GpuIndexedMesh& m) {
    return m.flags.sorted_transparent;
  });
  if (!any_sorted) {
    order = {};
    return false;
  }
  if (order.valid && transparent_order_holds(order.direction, direction, view_moving)) return false;
  sort_transparent_meshes(queue, meshes, transforms, direction, order.sorted);
  order.refractive.clear();
  order.others.clear();
  for (std::uint32_t mesh : order.sorted) {
    (meshes[mesh].flags.refractive ? order.refractive : order.others).push_back(mesh);
  }
  order.valid = true;
  order.direction = direction;
  return true;
}

}  // namespace korvaine::gpu_3d_renderer
