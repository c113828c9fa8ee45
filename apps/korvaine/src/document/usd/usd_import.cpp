/*
 * Turns a USD file into a scene and, when something in it changes over a usable time range, the
 * shared state for computing later frames. The stage is opened once and its timing read; a scan
 * for varying attributes and the resolved skin bindings then decide which collector, if either,
 * the single scene walk fills. The collected records go into the animation state before the scene
 * is moved into the result.
 */
#include "apps/korvaine/src/document/usd/usd_import.h"

#include <cmath>
#include <memory>
#include <system_error>

#include "apps/korvaine/src/document/usd/usd_animation.h"
#include "apps/korvaine/src/document/usd/usd_skeleton_bindings.h"
#include "apps/korvaine/src/document/usd/usd_textures.h"
#include "apps/korvaine/src/document/usd/usd_traverse.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

constexpr std::uint64_t max_usd_file_bytes = 1ull << 30;

struct AnimatedContent {
  bool points = false;
  bool transforms = false;
  bool lights = false;
};

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view s : suffixes) {
    if (text.ends_with(s)) return true;
  }
  return false;
}

// Each flag latches on the first matching attribute that might vary. Matching goes by path text:
// .points and transform ops count on prims of any type, light inputs only on the two light types.
AnimatedContent inspect_animation(const usd::Stage& stage) {
  AnimatedContent content;
  for (const usd::Prim& prim : usd_scene_prims(stage)) {
    const bool light = prim.is_a("DistantLight") || prim.is_a("SphereLight");
    for (const usd::Attribute& attribute : prim.authored_attributes()) {
      const std::string path = attribute.path().text();
      bool* flag = nullptr;
      if (path.ends_with(".points")) {
        flag = &content.points;
      } else if (path.find(".xformOp:") != std::string::npos) {
        flag = &content.transforms;
      } else if (light && ends_with_any(path, {".inputs:intensity", ".inputs:exposure",
                                               ".inputs:color", ".inputs:colorTemperature",
                                               ".inputs:enableColorTemperature"})) {
        flag = &content.lights;
      }
      if (flag && !*flag && attribute.might_vary()) *flag = true;
    }
  }
  return content;
}

// The stage's skin bindings into `out`, or the error text.
std::optional<std::string> take_skeleton_bindings(const usd::Stage& stage, SkinningBindings& out) {
  base::Result<SkinningBindings> resolved = resolve_skeleton_bindings(stage);
  if (!resolved.ok()) return resolved.error();
  out = std::move(resolved).value();
  return std::nullopt;
}

ImportedContent import_usd(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return ImportedContent::failure("could not inspect USD file: " + error.message());
  if (size > max_usd_file_bytes) {
    return ImportedContent::failure("USD file is too large (maximum size is " +
                                    std::to_string(max_usd_file_bytes >> 20) + " MiB)");
  }
  if (!base::is_valid_utf8(path.native()))
    return ImportedContent::failure("USD file path is not valid Unicode");
  auto opened = usd::Stage::open(path);
  if (!opened.ok()) return ImportedContent::failure("could not parse USD file: " + opened.error());
  const usd::Stage& stage = **opened;

  const double start = stage.start_time_code();
  const double rate = stage.time_codes_per_second();
  // A start of 1, an end of 49 and a rate of 24 give 2 s. A zero rate yields infinity or NaN, and
  // an end before the start a negative length at a positive rate; the test below refuses these and
  // the file is imported as a still.
  const double length = (stage.end_time_code() - start) / rate;
  const float duration = static_cast<float>(length);
  const bool animated_range = length > 1.1920929665620861e-7 && std::isfinite(duration);

  AnimatedContent animated;
  SkinningBindings bindings;
  if (animated_range) {
    animated = inspect_animation(stage);
    if (std::optional<std::string> failed = take_skeleton_bindings(stage, bindings)) {
      return ImportedContent::failure(std::move(*failed));
    }
  }

  std::optional<RigidPartCollector> rigid;
  std::optional<SkinnedRestCollector> skinned_rest;
  const bool bound = !bindings.empty();
  // Varying points rule out both collectors, and so do varying transforms together with skin
  // bindings. A varying light does not stop the skinned collector here; its result is dropped
  // later if the scene holds a light.
  if (!animated.points && !bound && !animated.lights && animated.transforms) {
    rigid.emplace();
  } else if (!animated.points && bound && !animated.transforms) {
    skinned_rest.emplace();
  }
  UsdTraverseInputs inputs;
  inputs.rigid_parts = rigid ? &*rigid : nullptr;
  inputs.skin_bindings = bound && !rigid ? &bindings : nullptr;
  inputs.skinned_rest = skinned_rest ? &*skinned_rest : nullptr;
  // Playback time 0 maps to this code, so the imported scene matches the first frame.
  inputs.time_code = start;
  std::vector<std::string> diagnostics;
  inputs.diagnostics = &diagnostics;
  auto walked = usd_traverse_scene(stage, path, inputs);
  if (!walked.ok()) return ImportedContent::failure(walked.error());
  Scene3d scene = std::move(*walked);

  std::shared_ptr<const SkinnedFrameSet> frames;
  if (skinned_rest && scene.lights.empty())
    frames = build_skinned_frame_set(scene, std::move(*skinned_rest));
  const bool y_up = read_usd_up_axis(stage);

  ImportedContent content;
  if (animated_range && (animated.points || animated.transforms || animated.lights || bound)) {
    auto state = std::make_shared<UsdAnimationState>();
    state->file_path = path;
    state->textures = scene.textures;
    state->alpha_lookup = collect_usd_lookup(scene);
    state->start_time_code = start;
    state->time_codes_per_second = rate;
    state->duration_s = duration;
    state->y_up = y_up;
    // A light's placement follows varying transforms, which the scan does not count as light
    // changes, so a scene holding any light goes without the rigid records.
    if (rigid && scene.lights.empty()) state->rigid_parts = prepare_rigid_parts(std::move(*rigid));
    // The walk that borrowed these bindings through inputs has finished, so they can be moved now;
    // bound was computed earlier and stays true.
    if (bound) state->skin_bindings = std::make_shared<const SkinningBindings>(std::move(bindings));
    state->skinned_frames = std::move(frames);
    content.animation = AnimationSource{std::shared_ptr<const UsdAnimationState>(std::move(state))};
  }
  content.scene = std::move(scene);
  content.diagnostics = std::move(diagnostics);
  return content;
}

}  // namespace

// Running out of memory becomes an ordinary failure; other exceptions pass on to the caller.
ImportedContent load_usd_file(const std::filesystem::path& path) {
  try {
    return import_usd(path);
  } catch (const std::bad_alloc&) {
    return ImportedContent::failure("USD import ran out of memory");
  }
}

}  // namespace korvaine::document
