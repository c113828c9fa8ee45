// Scene conversion: buffer budget, textures, scene choice, the node walk, the drawable check,
// the bounds and the animation clips.

#include "apps/korvaine/src/document/gltf/gltf_animation.h"
#include "apps/korvaine/src/document/scene_bounds.h"

namespace korvaine::document {

ImportedContent convert_gltf_scene(GltfImport import) {
  const gltf::Document& document = import.document;
  // Buffer budget on the declared lengths.
  auto total = gltf::declared_buffer_bytes(document);
  if (!total) return ImportedContent::failure("glTF buffer size overflow");
  if (*total > gltf_buffer_budget_bytes) {
    return ImportedContent::failure("glTF exceeds the 4 GiB buffer budget");
  }
  // Base textures (their budget admissions, and those of the derived textures, were made
  // before the images were decoded).
  Scene3d scene;
  auto textures = build_gltf_base_textures(std::move(import.images));
  if (!textures) return ImportedContent::failure(textures.error());
  scene.textures = std::move(*textures);
  // The default scene, else the first.
  const gltf::Scene* chosen = nullptr;
  if (document.scene) {
    chosen = &document.scenes[*document.scene];
  } else if (!document.scenes.empty()) {
    chosen = &document.scenes.front();
  }
  if (!chosen) return ImportedContent::failure("glTF contains no scene");
  // World matrices and the walk from every root.
  std::vector<Mat4> world = node_world_matrices(document, *chosen, nullptr);
  GltfConversion conversion{
      .document = document, .buffers = import.buffers, .world_matrices = world, .scene = scene};
  for (std::uint32_t root : chosen->nodes) {
    auto walked = walk_gltf_nodes(conversion, root, identity_mat4);
    if (!walked) return ImportedContent::failure(walked.error());
  }
  // Something drawable, then the bounds: segments first, then every mesh vertex.
  if (scene.meshes.empty() && scene.segments.empty()) {
    return ImportedContent::failure("glTF contains no supported triangle or line geometry");
  }
  if (!scene.segments.empty()) scene.bounds = compute_scene_bounds(scene.segments, {});
  finish_scene_bounds(scene);
  // Animation clips; an animation error fails the whole import.
  auto clips = read_gltf_animation_clips(document, import.buffers);
  if (!clips) return ImportedContent::failure(clips.error());
  // Animation sources for the fast path, when nothing needs the full node walk.
  std::optional<std::vector<AnimatedPrimitiveSource>> primitives;
  if (!clips->empty() && scene.segments.empty() && !uses_gpu_instancing(document)) {
    auto collected = collect_scene_animation_primitives(document, *chosen, import.buffers);
    if (!collected) return ImportedContent::failure(collected.error());
    if (collected->size() != scene.meshes.size()) {
      return ImportedContent::failure("glTF animated mesh template does not match the scene");
    }
    primitives = std::move(*collected);
  }
  // The derived channel textures, after every base texture. They are made once nothing
  // after them can fail. Without clips no animation source keeps the buffers, so the file's
  // bytes are released before these textures take their memory.
  if (clips->empty()) import.buffers = gltf::BufferData{};
  append_gltf_derived_textures(scene.textures, document);
  // The content, with the shared animation source when a clip was kept.
  ImportedContent content;
  if (!clips->empty()) {
    auto source = std::make_shared<GltfAnimationSource>();
    source->total_duration = 0;
    for (const GltfAnimationClip& clip : *clips) source->total_duration += clip.duration;
    source->clips = std::move(*clips);
    source->primitives = std::move(primitives);
    source->textures = scene.textures;
    source->buffers = std::move(import.buffers);
    source->document = std::move(import.document);
    content.animation = AnimationSource{std::shared_ptr<const GltfAnimationSource>(std::move(source))};
  }
  content.scene = std::move(scene);
  return content;
}

}  // namespace korvaine::document
