// FBX animation frames: the clips of an imported file's animation stacks and the state the
// import shares with the animation worker, and the frame at a playback time.
//
// A frame takes one of two paths. The fast path recomputes the positions and normals of every
// scene mesh from the rebuild cache the import recorded, in the vertex order of the scene mesh:
// without blend shapes or vertex caches the skin (or the node) places each control point once
// per node and frame and smooth normals are rebuilt over the node's normal slots (area-weighted
// face normals; a slot with no non-zero contribution gets (0, 0, 1)); otherwise the frame's
// deformed meshes are read. The full path converts the whole scene at the frame again with
// every import limit, and keeps the import's final materials and textures. A frame takes the
// full path when the scene has no cache (lights, lines, meshes without vertex normals) or when
// a cached node no longer matches (hidden at the time, no mesh).
//
// The state is immutable and shared: frames may be evaluated on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "apps/korvaine/src/document/animated_frame.h"
#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/fbx/fbx_meshes.h"
#include "apps/korvaine/src/document/scene.h"
#include "formats/fbx/fbx_scene.h"

namespace korvaine::document {

struct FbxClip {
  std::uint32_t stack = 0;  // index into FbxScene::anim_stacks
  double start_s = 0.0;     // the stack's begin time
  float duration_s = 0.0f;
};

// The clips of every stack longer than 2^-23 s, in stack order (durations capped at the
// largest f32).
std::vector<FbxClip> fbx_clips(const fbx::FbxScene& scene);

struct FbxAnimationData {
  fbx::FbxScene scene;
  std::vector<SceneTexture> textures;  // the import's final list
  // The import's final material of every FBX material a mesh used, and of meshes without one.
  std::vector<std::optional<SurfaceMaterial3d>> materials;  // per FbxScene::materials
  std::optional<SurfaceMaterial3d> default_material;
  std::vector<FbxClip> clips;
  std::optional<FbxRebuildCache> cache;
  std::size_t mesh_count = 0;
  float total_duration_s = 0.0f;  // f32 sum of the clip durations
};

// The clip and its local time for playback time `time_s`: the time wraps over the total
// duration (a negative one from the end); a non-finite time plays the first clip at its start;
// a time past every clip (rounding) plays the last one.
struct FbxClipTime {
  std::size_t clip = 0;
  float local_s = 0.0f;
};
FbxClipTime fbx_clip_time(const std::vector<FbxClip>& clips, float total_duration_s, float time_s);

// The frame at `time_s`: vertex updates (fast path) or a whole scene (full path), or an error.
AnimatedFrame evaluate_fbx_animation(const FbxAnimationData& state, float time_s);
// The same for an animation source of kind Fbx; any other kind is an error.
AnimatedFrame evaluate_fbx_animation(const AnimationSource& source, float time_s);

}  // namespace korvaine::document
