// glTF animation: the clips read at import, the untransformed primitive data the fast path
// deforms, and the evaluation of an animated frame at a playback time.
//
// The importer builds one `GltfAnimationSource` per animated file and shares it, immutable,
// through the document's `AnimationSource`. `evaluate_gltf_animation` is a pure function over
// it: every call works on its own poses, matrices and vertex copies, so any thread may call it,
// concurrently too. The fast path runs on up to 8 short-lived threads of its own and joins them
// before it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/animated_frame.h"
#include "apps/korvaine/src/document/gltf/gltf_convert.h"

namespace korvaine::document {

inline constexpr std::uint64_t gltf_animation_scalar_limit = 67'108'864;

// One sampled property of one node. `outputs` holds `item_size` floats per output item
// (3 for translations and scales, 4 for rotations x, y, z, w, the morph target count for
// weights); a key owns 3 items under CUBICSPLINE (in-tangent, value, out-tangent), else 1.
struct GltfAnimationChannel {
  gltf::AnimationPath path = gltf::AnimationPath::translation;
  std::vector<float> outputs;
  std::uint32_t item_size = 3;
  std::vector<float> times;  // seconds; non-empty, finite, strictly increasing
  std::uint32_t node = 0;
  gltf::Interpolation interpolation = gltf::Interpolation::linear;
};

struct GltfAnimationClip {
  std::vector<GltfAnimationChannel> channels;  // in channel order
  float duration = 0;  // the largest last input time; a clip starts at 0
};

// The untransformed data of one triangle primitive reached from the scene's nodes, one per
// scene mesh in mesh order. Positions, normals and displacements are f32 triples in glTF axes.
struct AnimatedPrimitiveSource {
  std::uint32_t node = 0;
  std::vector<float> positions;
  std::vector<std::uint32_t> triangles;  // three per triangle, degenerate ones removed
  // Kept only when there is one normal per position; without them normals are computed.
  std::optional<std::vector<float>> normals;
  struct Target {
    std::optional<std::vector<float>> positions;
    std::optional<std::vector<float>> normals;
  };
  std::vector<Target> targets;
  struct Skin {
    std::vector<std::array<std::uint16_t, 4>> joints;
    std::vector<std::array<float, 4>> weights;
    std::vector<Mat4> inverse_bind;  // one per joint node
    std::vector<std::uint32_t> joint_nodes;
  };
  std::optional<Skin> skin;
  // The winding the import chose: the placed triangles were reversed (an unskinned node whose
  // world determinant was negative). A frame that would need the other winding is rebuilt.
  bool mirrored = false;
};

// Shared and immutable once the import has built it.
struct GltfAnimationSource {
  gltf::Document document;
  gltf::BufferData buffers;
  std::vector<SceneTexture> textures;  // the scene's whole texture list (pixels shared)
  std::vector<GltfAnimationClip> clips;  // in animation order, each longer than 2^-23 s
  std::optional<std::vector<AnimatedPrimitiveSource>> primitives;  // none: full path
  float total_duration = 0;
};

// The clips of every animation of the document (4.102 step 12): the channel checks, the scalar
// budget over all animations, and clips without channels or of no length dropped.
base::Result<std::vector<GltfAnimationClip>> read_gltf_animation_clips(
    const gltf::Document& document, const gltf::BufferData& buffers);

// The sources of the node's mesh, then of its children in order, appended to `out`.
base::Result<void> collect_gltf_animation_primitives(const gltf::Document& document,
                                                     std::uint32_t node,
                                                     const gltf::BufferData& buffers,
                                                     const std::vector<Mat4>& world_matrices,
                                                     std::vector<AnimatedPrimitiveSource>& out);
// Over every root node of the scene, in order.
base::Result<std::vector<AnimatedPrimitiveSource>> collect_scene_animation_primitives(
    const gltf::Document& document, const gltf::Scene& scene, const gltf::BufferData& buffers);
base::Result<AnimatedPrimitiveSource::Skin> read_gltf_animation_skin(
    const gltf::Document& document, const gltf::Skin& skin, const gltf::Primitive& primitive,
    const gltf::BufferData& buffers);

// One rest pose per document node, in node order: its TRS (a matrix is decomposed) and its
// morph weights (the node's, else its mesh's, else none).
std::vector<NodePose> gltf_rest_pose(const gltf::Document& document);

// The clip that plays at `time_s` and the local time in it (clips follow one another; the
// sequence repeats; a time no clip takes plays the first clip at 0).
struct GltfClipTime {
  std::size_t clip = 0;
  float local_s = 0;
};
GltfClipTime choose_gltf_clip(std::span<const GltfAnimationClip> clips, float total_duration,
                              float time_s);

// The two keys around `u` and the factor between them (both keys equal, factor 0, outside the
// key range or when the keys are at most 2^-23 s apart).
struct GltfKeyPair {
  std::size_t previous = 0;
  std::size_t next = 0;
  float factor = 0;
};
GltfKeyPair find_gltf_keys(std::span<const float> times, float u);

std::array<float, 3> sample_vec3_channel(const GltfAnimationChannel& channel, float u);
std::array<float, 4> sample_rotation_channel(const GltfAnimationChannel& channel, float u);
std::vector<float> sample_weights_channel(const GltfAnimationChannel& channel, float u);
std::vector<float> sample_cubic_morph_weights(const GltfAnimationChannel& channel,
                                              const GltfKeyPair& keys);

// The rest poses with every channel of the clip sampled at `local_s` (a later channel on the
// same property wins).
std::vector<NodePose> pose_gltf_clip(const gltf::Document& document, const GltfAnimationClip& clip,
                                     float local_s);

// world(joint j) · inverse-bind j for every joint below the smaller of the two counts.
std::vector<Mat4> gltf_joint_matrices(std::span<const std::uint32_t> joint_nodes,
                                      std::span<const Mat4> inverse_bind,
                                      const std::vector<Mat4>& world_matrices);

// The positions and normals of one source for the given poses, in document axes.
AnimatedMeshVertices animate_primitive_source(const AnimatedPrimitiveSource& source,
                                              const std::vector<NodePose>& poses,
                                              const std::vector<Mat4>& world_matrices);

// Worker threads of the fast path: min(processors (1 when unknown), max(sources, 1), 8), and the
// contiguous chunk of sources each one takes.
struct GltfWorkerSplit {
  std::size_t threads = 1;
  std::size_t chunk = 1;
};
GltfWorkerSplit gltf_worker_split(std::size_t source_count, unsigned processors);

// The fast path over `sources` in chunks of `chunk`, one thread per chunk, results in source
// order; "glTF animation worker panicked" when a chunk fails.
base::Result<std::vector<AnimatedMeshVertices>> gltf_animation_worker(
    std::span<const AnimatedPrimitiveSource> sources, std::size_t chunk,
    const std::vector<NodePose>& poses, const std::vector<Mat4>& world_matrices);

struct GltfEvaluationOptions {
  std::optional<unsigned> processors;  // in place of the machine's processor count
  bool rebuild_scene = false;          // take the full path even where the fast one applies
};

// The frame at `time_s`: vertex updates with their bounds (fast path), a whole rebuilt scene
// (full path), or an error text.
AnimatedFrame evaluate_gltf_animation(const GltfAnimationSource& source, float time_s,
                                      const GltfEvaluationOptions& options = {});
// The same through the document's animation source (which must be of the glTF kind).
AnimatedFrame evaluate_gltf_animation(const AnimationSource& source, float time_s);

}  // namespace korvaine::document
