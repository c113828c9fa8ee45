// Animation clips of a glTF document: every channel read through the accessor readers and
// checked, the scalar budget summed over all animations, clips of no length dropped.
#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_animation.h"

namespace korvaine::document {
namespace {

using base::make_error;
constexpr float epsilon = 1.1920929e-7f;

std::uint32_t path_components(gltf::AnimationPath path) {
  switch (path) {
    case gltf::AnimationPath::translation:
    case gltf::AnimationPath::scale:
      return 3;
    case gltf::AnimationPath::rotation:
      return 4;
    case gltf::AnimationPath::weights:
      return 1;
  }
  return 1;
}

gltf::AccessorType path_type(gltf::AnimationPath path) {
  switch (path) {
    case gltf::AnimationPath::rotation:
      return gltf::AccessorType::vec4;
    case gltf::AnimationPath::weights:
      return gltf::AccessorType::scalar;
    default:
      return gltf::AccessorType::vec3;
  }
}

// The morph target count of the node's mesh's first primitive; 0 when it has none.
std::size_t morph_target_count(const gltf::Document& document, std::uint32_t node) {
  const auto& mesh = document.nodes[node].mesh;
  if (!mesh || document.meshes[*mesh].primitives.empty()) return 0;
  return document.meshes[*mesh].primitives.front().targets.size();
}

// Scalar key times, finite and strictly increasing. Without a buffer view an accessor is zeros
// apart from its sparse values, so more than one key cannot increase unless nearly every key is
// substituted: refused before a large declared count is expanded.
base::Result<std::vector<float>> read_key_times(const gltf::Document& document,
                                                const gltf::BufferData& buffers,
                                                std::uint32_t accessor) {
  const gltf::Accessor& input = document.accessors[accessor];
  if (!input.buffer_view && input.count > 1 &&
      (!input.sparse || std::uint64_t{input.sparse->count} + 1 < input.count)) {
    return make_error("glTF animation channel has invalid input times");
  }
  auto times = gltf::read_accessor_f32(document, buffers, accessor);
  if (!times) return make_error("glTF animation channel has no input times");
  bool valid_times = input.type == gltf::AccessorType::scalar && !times->empty();
  for (std::size_t k = 0; valid_times && k < times->size(); ++k) {
    valid_times = std::isfinite((*times)[k]) && (k == 0 || (*times)[k] > (*times)[k - 1]);
  }
  if (!valid_times) return make_error("glTF animation channel has invalid input times");
  return std::move(*times);
}

// The scalar total once the output's declared values are added, checked against the budget
// before the output is read: an accessor without a buffer view expands to its whole count, so
// a few bytes of JSON must not allocate gigabytes that the limit would refuse afterwards.
base::Result<std::uint64_t> admit_output_scalars(const gltf::Accessor& output,
                                                 std::uint64_t scalars) {
  std::uint64_t declared = 0, after = 0;
  if (__builtin_mul_overflow(output.count, gltf::component_count(output.type), &declared) ||
      __builtin_add_overflow(scalars, declared, &after)) {
    return make_error("glTF animation data size overflow");
  }
  if (after > gltf_animation_scalar_limit) {
    return make_error("glTF animation data exceeds the safety limit of " +
                      std::to_string(gltf_animation_scalar_limit) + " scalar values");
  }
  return after;
}

// Output values (normalised integers converted by the glTF rules): one item per key (three
// under CUBICSPLINE), each of the property's shape, all finite.
base::Result<std::vector<float>> read_key_values(const gltf::Document& document,
                                                 const gltf::BufferData& buffers,
                                                 const gltf::AnimationSampler& sampler,
                                                 gltf::AnimationPath path, std::size_t item_size,
                                                 std::size_t key_count) {
  const gltf::Accessor& output = document.accessors[sampler.output];
  auto values = gltf::read_accessor_f32(document, buffers, sampler.output);
  if (!values) return make_error("glTF animation channel has no output values");
  if (path == gltf::AnimationPath::weights && values->size() % item_size != 0) {
    return make_error("glTF morph animation values do not match the target count");
  }
  const std::uint64_t keys_items =
      key_count * (sampler.interpolation == gltf::Interpolation::cubic_spline ? 3 : 1);
  bool valid_output = output.type == path_type(path) && values->size() / item_size == keys_items &&
                      values->size() % item_size == 0;
  for (std::size_t i = 0; valid_output && i < values->size(); ++i) {
    valid_output = std::isfinite((*values)[i]);
  }
  if (!valid_output) return make_error("glTF animation channel has invalid output values");
  return std::move(*values);
}

}  // namespace

base::Result<std::vector<GltfAnimationClip>> read_gltf_animation_clips(
    const gltf::Document& document, const gltf::BufferData& buffers) {
  std::vector<GltfAnimationClip> clips;
  std::uint64_t scalars = 0;
  for (const gltf::Animation& animation : document.animations) {
    GltfAnimationClip clip;
    for (const gltf::AnimationChannel& source : animation.channels) {
      // A channel without a target node animates nothing this importer draws.
      if (!source.node) continue;
      const gltf::AnimationSampler& sampler = animation.samplers[source.sampler];
      GltfAnimationChannel channel;
      channel.path = source.path;
      channel.node = *source.node;
      channel.interpolation = sampler.interpolation;
      auto times = read_key_times(document, buffers, sampler.input);
      if (!times) return std::move(times).take_error();
      channel.times = std::move(*times);
      // Morph weights need a target count; a node without morph targets skips the channel.
      std::size_t item_size = path_components(source.path);
      if (source.path == gltf::AnimationPath::weights) {
        item_size = morph_target_count(document, channel.node);
        if (item_size == 0) continue;
      }
      auto after = admit_output_scalars(document.accessors[sampler.output], scalars);
      if (!after) return std::move(after).take_error();
      auto values =
          read_key_values(document, buffers, sampler, source.path, item_size, channel.times.size());
      if (!values) return std::move(values).take_error();
      // The channel's declared count is exactly what was read.
      scalars = *after;
      channel.outputs = std::move(*values);
      channel.item_size = static_cast<std::uint32_t>(item_size);
      // The clip lasts until its latest key.
      clip.duration = std::max(clip.duration, channel.times.back());
      clip.channels.push_back(std::move(channel));
    }
    if (!clip.channels.empty() && std::isfinite(clip.duration) && clip.duration > epsilon) {
      clips.push_back(std::move(clip));
    }
  }
  return clips;
}

}  // namespace korvaine::document
