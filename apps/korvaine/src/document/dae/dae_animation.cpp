#include "apps/korvaine/src/document/dae/dae_animation.h"

#include <algorithm>
#include <cmath>

#include "apps/korvaine/src/document/dae/dae_internal.h"
#include "apps/korvaine/src/document/scene_bounds.h"

namespace korvaine::document {

namespace dae {

namespace {

constexpr std::uint64_t scalar_limit = 67'108'864;
constexpr float time_epsilon = 1.1920929e-7f;

const collada::Input* first_input(const std::vector<collada::Input>& inputs, std::string_view semantic) {
  for (const collada::Input& input : inputs) {
    if (input.semantic == semantic) return &input;
  }
  return nullptr;
}

Result<const collada::Source*> sampler_source(const collada::Animation& animation, const collada::Input& input) {
  return find_dae_source(animation.sources, input.source);
}

Result<std::optional<DaeAnimationChannel>> read_channel(const collada::Animation& animation,
                                                        const collada::Channel& channel) {
  const std::size_t slash = channel.target.find('/');
  if (slash == std::string::npos) return std::optional<DaeAnimationChannel>{};
  const std::string_view rest = std::string_view(channel.target).substr(slash + 1);
  if (rest != "matrix" && rest != "transform") return std::optional<DaeAnimationChannel>{};
  const auto sampler_id = local_fragment(channel.source);
  if (!sampler_id) return base::make_error("external COLLADA animation samplers are not supported");
  const collada::Sampler* sampler = nullptr;
  for (const collada::Sampler& candidate : animation.samplers) {
    if (candidate.id == *sampler_id) {
      sampler = &candidate;
      break;
    }
  }
  if (!sampler) return base::make_error("COLLADA animation sampler #" + std::string(*sampler_id) + " was not found");
  const collada::Input* input = first_input(sampler->inputs, "INPUT");
  if (!input) return base::make_error("COLLADA animation sampler has no INPUT");
  const collada::Input* output = first_input(sampler->inputs, "OUTPUT");
  if (!output) return base::make_error("COLLADA animation sampler has no OUTPUT");

  DaeAnimationChannel out;
  out.target_key = channel.target.substr(0, slash);
  static constexpr DaeComponent time_column[] = {{"TIME", 0}};
  auto input_source = sampler_source(animation, *input);
  if (!input_source) return std::move(input_source).take_error();
  auto times = read_dae_float_source(**input_source, "animation input", time_column);
  if (!times) return std::move(times).take_error();
  out.key_times = std::move(*times);
  auto output_source = sampler_source(animation, *output);
  if (!output_source) return std::move(output_source).take_error();
  auto matrices = read_dae_matrix_source(**output_source);
  if (!matrices) return std::move(matrices).take_error();
  out.key_matrices = std::move(*matrices);
  if (const collada::Input* interpolation = first_input(sampler->inputs, "INTERPOLATION")) {
    auto source = sampler_source(animation, *interpolation);
    if (!source) return std::move(source).take_error();
    auto names = read_dae_name_source(**source, "animation interpolation");
    if (!names) return std::move(names).take_error();
    auto kinds = collect_dae_interpolations(*names);
    if (!kinds) return std::move(kinds).take_error();
    out.interpolations = std::move(*kinds);
  } else {
    // A sampler without interpolations blends linearly at every key.
    out.interpolations.assign(out.key_times.size(), DaeInterpolation::Linear);
  }
  const std::size_t keys = out.key_times.size();
  bool valid = keys > 0 && out.key_matrices.size() == keys && out.interpolations.size() == keys;
  for (std::size_t i = 0; valid && i < keys; ++i) {
    valid = std::isfinite(out.key_times[i]) && (i == 0 || out.key_times[i] > out.key_times[i - 1]);
  }
  if (!valid) return base::make_error("COLLADA animation channel has invalid sample data");
  return std::optional<DaeAnimationChannel>{std::move(out)};
}

}  // namespace

Result<DaeInterpolation> parse_dae_interpolation(std::string_view name) {
  if (name == "LINEAR") return DaeInterpolation::Linear;
  if (name == "STEP") return DaeInterpolation::Step;
  return base::make_error("COLLADA animation interpolation " + std::string(name) + " is not supported");
}

Result<std::vector<DaeInterpolation>> collect_dae_interpolations(const std::vector<std::string>& names) {
  std::vector<DaeInterpolation> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto kind = parse_dae_interpolation(name);
    if (!kind) return std::move(kind).take_error();
    out.push_back(*kind);
  }
  return out;
}

Result<DaeChannels> read_dae_channels(const collada::Document& document) {
  DaeChannels out;
  std::uint64_t scalars = 0;
  for (const collada::Animation& animation : document.animations) {
    for (const collada::Channel& channel : animation.channels) {
      auto read = read_channel(animation, channel);
      if (!read) return std::move(read).take_error();
      if (!*read) continue;
      scalars += 18 * std::uint64_t{(*read)->key_times.size()};
      if (scalars > scalar_limit) {
        return base::make_error("COLLADA animation exceeds the safety limit of " + std::to_string(scalar_limit) +
                                " scalar values");
      }
      out.channels.push_back(std::move(**read));
    }
  }
  for (const DaeAnimationChannel& channel : out.channels) out.duration = std::max(out.duration, channel.key_times.back());
  return out;
}

Result<Scene3d> build_dae_frame(const DaeAnimation& animation, float time_s, const DaeLimits& limits) {
  float t = std::fmod(time_s, animation.duration);
  if (t < 0.0f) t += std::fabs(animation.duration);
  const DaeMatrixMap animated = collect_dae_channel_samples(animation.channels, t);
  const collada::VisualScene* visual_scene = chosen_visual_scene(animation.document);
  if (!visual_scene) return base::make_error("animated COLLADA file contains no visual scene");
  DaeMatrixMap joints;
  const DaeNodeIndex library_nodes = index_dae_library_nodes(animation.document);
  JointWalk walk{animation.document, library_nodes, &animated, joints};
  for (const collada::Node& node : visual_scene->nodes) {
    if (auto walked = collect_dae_joint_matrices(walk, node, dae_identity, 0); !walked) {
      return std::move(walked).take_error();
    }
  }
  DaeContext context = make_dae_context(animation.document);
  context.limits = limits;
  context.animated_local = &animated;
  context.joint_world = &joints;
  if (auto converted = convert_dae_scene(context); !converted) return std::move(converted).take_error();
  Scene3d scene = std::move(context.scene);
  scene.bounds = compute_scene_bounds(scene.segments, scene.triangles);
  finish_scene_bounds(scene);
  return scene;
}

}  // namespace dae

DaeMatrix sample_dae_channel(const DaeAnimationChannel& channel, float time_s) {
  const auto& times = channel.key_times;
  const std::size_t n =
      static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), time_s) - times.begin());
  if (n == 0) return channel.key_matrices.front();
  if (n == times.size()) return channel.key_matrices.back();
  const DaeMatrix& a = channel.key_matrices[n - 1];
  if (channel.interpolations[n - 1] == DaeInterpolation::Step) return a;
  const DaeMatrix& b = channel.key_matrices[n];
  const float span = times[n] - times[n - 1];
  const double f = span > dae::time_epsilon ? static_cast<double>((time_s - times[n - 1]) / span) : 0.0;
  DaeMatrix out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = a[i] + f * (b[i] - a[i]);
  return out;
}

DaeMatrixMap collect_dae_channel_samples(const std::vector<DaeAnimationChannel>& channels, float time_s) {
  DaeMatrixMap out;
  for (const DaeAnimationChannel& channel : channels) out.insert_or_assign(channel.target_key, sample_dae_channel(channel, time_s));
  return out;
}

std::shared_ptr<const DaeAnimation> box_dae_animation(collada::Document document,
                                                      std::vector<DaeAnimationChannel> channels, float duration) {
  auto animation = std::make_shared<DaeAnimation>();
  animation->document = std::move(document);
  animation->channels = std::move(channels);
  animation->duration = duration;
  return animation;
}

AnimatedFrame evaluate_dae_animation(const DaeAnimation& animation, float time_s) {
  try {
    auto scene = dae::build_dae_frame(animation, time_s, {});
    if (!scene) return AnimationError{scene.error()};
    return std::move(*scene);
  } catch (const std::bad_alloc&) {
    return AnimationError{"COLLADA animation frame ran out of memory"};
  }
}

AnimatedFrame evaluate_dae_animation(const AnimationSource& source, float time_s) {
  const auto* data = std::get_if<std::shared_ptr<const ColladaAnimationData>>(&source.source);
  if (!data || !*data) return AnimationError{"the animation source holds no COLLADA animation"};
  return evaluate_dae_animation(**data, time_s);
}

}  // namespace korvaine::document
