// COLLADA animation: the channels read from a file's top-level animations, kept with the parsed
// document in the animation source of kind Collada, and the evaluation of one frame, which
// rebuilds the whole scene from the document with sampled node matrices and skins applied.
//
// A ColladaAnimationData (also named DaeAnimation) is immutable once shared; frames only read it
// and build their own state, so any number of threads may evaluate frames at once. Matrices are
// 4x4 f64, column-major (element index = column x 4 + row).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/animated_frame.h"
#include "apps/korvaine/src/document/document.h"
#include "formats/collada/collada_document.h"

namespace korvaine::document {

using DaeMatrix = std::array<double, 16>;

enum class DaeInterpolation : std::uint8_t { Linear = 0, Step = 1 };

struct DaeAnimationChannel {
  std::string target_key;  // the channel target up to its first "/"
  std::vector<float> key_times;  // finite, strictly increasing, at least one
  std::vector<DaeMatrix> key_matrices;  // one per key time
  std::vector<DaeInterpolation> interpolations;  // one per key time
};

struct ColladaAnimationData {
  collada::Document document;
  std::vector<DaeAnimationChannel> channels;  // document order
  float duration = 0.0f;  // the largest last key time; the clip starts at 0
};
using DaeAnimation = ColladaAnimationData;

// Node key (id, sid or name) to matrix.
using DaeMatrixMap = std::map<std::string, DaeMatrix, std::less<>>;

// The channel's matrix at `time_s`: held before the first key and after the last, stepped or
// blended element by element between keys.
DaeMatrix sample_dae_channel(const DaeAnimationChannel& channel, float time_s);

// Every channel sampled at `time_s`, under its target key; a later channel wins a shared key.
DaeMatrixMap collect_dae_channel_samples(const std::vector<DaeAnimationChannel>& channels, float time_s);

std::shared_ptr<const DaeAnimation> box_dae_animation(collada::Document document,
                                                      std::vector<DaeAnimationChannel> channels,
                                                      float duration);

// One frame at `time_s` (wrapped into the clip): the rebuilt scene, or an error text.
AnimatedFrame evaluate_dae_animation(const DaeAnimation& animation, float time_s);
// The same for an animation source of kind Collada; any other kind is an error.
AnimatedFrame evaluate_dae_animation(const AnimationSource& source, float time_s);

}  // namespace korvaine::document
