// COLLADA skins and animation: channel reading with its failures, sampling and wrapping, and
// frames rebuilt with animated node matrices and skinned positions.
#include <cmath>
#include <optional>

#include "apps/korvaine/src/document/dae/dae_animation.h"
#include "formats/collada/collada_reader.h"
#include "tests/apps/korvaine/src/document/dae/dae_test_support.h"

namespace korvaine::document {
namespace {

using test_support::DaeWriter;
using test_support::TempFolder;

// A node "n" holding a segment from (0, 0, 0) to (0, 0, 1), animated by one channel whose keys
// translate it by `x` in x.
struct ChannelSpec {
  // Key times in seconds. They are written with their own count, apart from the matrices, so a
  // case can make the two disagree.
  std::vector<double> times;
  // One output matrix is written for each entry.
  std::vector<double> x;
  std::optional<std::vector<std::string>> interpolations;  // none: no INTERPOLATION input
  // The part before the slash is a node id and the part after it names the transform to replace.
  std::string target = "n/transform";
};

// Writes the sources, the sampler that joins them and the channel that points the sampler at the
// target. Every element id starts with `id`, so two animations in one file need different ids or
// their references would become ambiguous.
std::string animation_xml(const std::string& id, const ChannelSpec& c) {
  std::vector<double> matrices;
  // The matrices are written row by row, so the fourth number of the first row is the x
  // translation.
  for (double x : c.x) matrices.insert(matrices.end(), {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  std::string out = "<animation id=\"" + id + "\">" + test_support::float_source(id + "-in", c.times, 1, {"TIME"}) +
                    test_support::float_source(id + "-out", matrices, 16, {"TRANSFORM"});
  if (c.interpolations) out += test_support::name_source(id + "-interp", *c.interpolations, "INTERPOLATION");
  out += "<sampler id=\"" + id + "-sampler\"><input semantic=\"INPUT\" source=\"#" + id + "-in\"/>"
         "<input semantic=\"OUTPUT\" source=\"#" + id + "-out\"/>";
  if (c.interpolations) out += "<input semantic=\"INTERPOLATION\" source=\"#" + id + "-interp\"/>";
  return out + "</sampler><channel source=\"#" + id + "-sampler\" target=\"" + c.target + "\"/></animation>";
}

// Node "n" starts with an identity matrix, so any x other than 0 in a frame comes from a channel.
// The animations get the ids a0, a1 and so on, and the sampler failure cases search the text for
// a0.
DaeWriter animated_writer(const std::vector<ChannelSpec>& channels) {
  DaeWriter writer;
  writer.geometries.push_back(test_support::segment_geometry("s"));
  writer.nodes.push_back("<node id=\"n\"><matrix>" + test_support::translation_matrix(0, 0, 0) + "</matrix>" +
                         test_support::instance_geometry("s") + "</node>");
  for (std::size_t i = 0; i < channels.size(); ++i) writer.animations.push_back(animation_xml("a" + std::to_string(i), channels[i]));
  return writer;
}

// The x of the frame's first segment start at `time_s`, or the frame's error text.
struct FrameX {
  // Empty when the frame could not be built or holds no segment; `error` then says why.
  std::optional<double> x;
  std::string error;
};
// Turns each way of having no result into a text, so that a test can print the reason. A frame
// that does build is also checked as a whole scene before its x is read.
FrameX frame_x(const ImportedContent& content, float time_s) {
  if (!content.animation) return {std::nullopt, "no animation"};
  AnimatedFrame frame = evaluate_dae_animation(*content.animation, time_s);
  if (auto* error = std::get_if<AnimationError>(&frame)) return {std::nullopt, error->text};
  const Scene3d& scene = std::get<Scene3d>(frame);
  test_support::expect_valid_scene(scene);
  if (scene.segments.empty()) return {std::nullopt, "no segments"};
  return {scene.segments[0].start[0], ""};
}

// Before the first key the first value holds, between keys the matrices blend, and times outside
// the duration wrap round into it.
TEST(DaeAnimation, keys_at_1_and_3_sample_hold_blend_and_wrap) {
  TempFolder folder;
  const ImportedContent content =
      test_support::import_dae(folder, animated_writer({{{1, 3}, {0, 10}, std::vector<std::string>{"LINEAR", "LINEAR"}}}));
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.animation.has_value());
  const auto& data = *std::get<0>(content.animation->source);
  // The duration is the time of the last key, not the distance of 2 between the keys, so the
  // stretch before the first key is played again on each round.
  EXPECT_EQ(data.duration, 3.0f);
  struct Case {
    float t;
    double x;
  };
  // Time 2 is halfway between the keys and gives 5. Time 3.5 wraps to 0.5, which is before the
  // first key and gives 0. Time -0.5 wraps to 2.5, three quarters of the way from 1 to 3, and
  // gives 7.5.
  for (const Case c : {Case{0.5f, 0.0}, Case{2.0f, 5.0}, Case{3.5f, 0.0}, Case{-0.5f, 7.5}}) {
    const FrameX got = frame_x(content, c.t);
    ASSERT_TRUE(got.x) << got.error;
    EXPECT_NEAR(*got.x, c.x, 1e-6) << "t = " << c.t;
  }
}

TEST(DaeAnimation, step_key_holds_and_missing_interpolations_blend_linearly) {
  TempFolder folder;
  const ImportedContent stepped =
      test_support::import_dae(folder, animated_writer({{{0, 2}, {0, 10}, std::vector<std::string>{"STEP", "LINEAR"}}}));
  ASSERT_FALSE(stepped.failed()) << stepped.error;
  // The interpolation of the key at the start of an interval governs that interval, so STEP at 0
  // still gives 0 just before the next key at 2. The fallback of -1 matches no expected x, so a
  // failed frame fails the check too.
  EXPECT_NEAR(frame_x(stepped, 1.9f).x.value_or(-1), 0.0, 1e-9);
  const ImportedContent linear = test_support::import_dae(folder, animated_writer({{{0, 2}, {0, 10}, std::nullopt}}));
  ASSERT_FALSE(linear.failed()) << linear.error;
  EXPECT_NEAR(frame_x(linear, 1.0f).x.value_or(-1), 5.0, 1e-6);
}

// A channel with a target that is not a whole matrix is passed over without an error, while bad
// sample data in a matrix channel fails the import.
TEST(DaeAnimation, channel_cases_at_import) {
  struct Case {
    const char* name;
    std::vector<ChannelSpec> channels;
    std::string error;  // empty: imports
    // Whether the import should come with an animation; read only for cases that import.
    bool animated = false;
  };
  const std::vector<std::string> linear2{"LINEAR", "LINEAR"};
  // Key times must strictly increase, so 0, 1, 1 is refused, and each time needs a matrix of its
  // own. A lone key at 0 is valid data but leaves a duration of 0, so there is nothing to play.
  const Case cases[] = {
      {"translate target is skipped", {{{0, 1}, {0, 1}, linear2, "n/translate"}}, "", false},
      {"bare node target is skipped", {{{0, 1}, {0, 1}, linear2, "n"}}, "", false},
      {"matrix target is read", {{{0, 1}, {0, 1}, linear2, "n/matrix"}}, "", true},
      {"single key at 0 gives no animation", {{{0}, {1}, std::vector<std::string>{"LINEAR"}}}, "", false},
      {"times 0, 1, 1", {{{0, 1, 1}, {0, 1, 2}, std::vector<std::string>{"LINEAR", "LINEAR", "LINEAR"}}},
       "COLLADA animation channel has invalid sample data"},
      {"two times and one matrix", {{{0, 1}, {0}, linear2}}, "COLLADA animation channel has invalid sample data"},
      {"BEZIER", {{{0, 1}, {0, 1}, std::vector<std::string>{"BEZIER", "LINEAR"}}},
       "COLLADA animation interpolation BEZIER is not supported"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    const ImportedContent content = test_support::import_dae(folder, animated_writer(c.channels));
    // A failed import is judged by its text alone, because it has no animation to ask about.
    if (!c.error.empty()) {
      EXPECT_EQ(content.error, c.error) << c.name;
      continue;
    }
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    EXPECT_EQ(content.animation.has_value(), c.animated) << c.name;
  }
}

// Each case takes a file that would import and changes one piece of its text, so the expected
// error can only come from that change.
TEST(DaeAnimation, sampler_failures_at_import) {
  struct Case {
    const char* name;
    // `from` has to match the generated XML letter for letter, including attribute order and
    // spacing.
    std::string from, to, error;
  };
  const Case cases[] = {
      {"external sampler", "source=\"#a0-sampler\" target", "source=\"x.dae#s\" target",
       "external COLLADA animation samplers are not supported"},
      {"missing sampler", "source=\"#a0-sampler\" target", "source=\"#nothing\" target",
       "COLLADA animation sampler #nothing was not found"},
      {"no INPUT", "semantic=\"INPUT\"", "semantic=\"IN\"", "COLLADA animation sampler has no INPUT"},
      {"no OUTPUT", "semantic=\"OUTPUT\"", "semantic=\"OUT\"", "COLLADA animation sampler has no OUTPUT"},
      {"matrix stride", "count=\"2\" stride=\"16\"", "count=\"2\" stride=\"15\"",
       "COLLADA matrix source has a stride smaller than 16"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    // Without interpolations the sampler has just the two inputs that the cases take away.
    std::string text = animated_writer({{{0, 1}, {0, 1}, std::nullopt}}).text();
    // Only the first match is replaced. The assertion catches a change in the generated XML that
    // would otherwise leave a case with nothing to edit.
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    EXPECT_EQ(test_support::import_dae_text(folder, text).error, c.error) << c.name;
  }
}

// Skins: a segment from (0, 0, 0) to (0, 0, 1) skinned to joint node "j" (translated by 2 in x)
// with the given vertex weights; a dummy channel on node "n" makes the file animated.
std::string skin_writer_text(const std::string& weights, const std::string& vcount, const std::string& v,
                             const std::string& joints_source = "") {
  DaeWriter writer;
  writer.geometries.push_back(test_support::segment_geometry("s"));
  // A replacement source must keep the id k-joints, since both the joints element and the vertex
  // weights refer to it.
  const std::string joints = joints_source.empty() ? test_support::name_source("k-joints", {"j"}, "JOINT") : joints_source;
  // The weight count is the number of spaces plus one, so `weights` must be separated by single
  // spaces with none at the end. The vertex count stays at 2, one for each end of the segment, and
  // `v` holds pairs of joint index and weight index.
  writer.controllers.push_back(
      "<controller id=\"k\"><skin source=\"#s\">" + joints +
      test_support::float_source("k-inv", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
      "<source id=\"k-w\"><float_array id=\"k-w-array\">" + weights +
      "</float_array><technique_common><accessor source=\"#k-w-array\" count=\"" +
      std::to_string(std::count(weights.begin(), weights.end(), ' ') + 1) +
      "\" stride=\"1\"><param name=\"WEIGHT\" type=\"float\"/></accessor></technique_common></source>"
      "<joints><input semantic=\"JOINT\" source=\"#k-joints\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#k-inv\"/></joints>"
      "<vertex_weights count=\"2\"><input semantic=\"JOINT\" source=\"#k-joints\" offset=\"0\"/>"
      "<input semantic=\"WEIGHT\" source=\"#k-w\" offset=\"1\"/><vcount>" + vcount + "</vcount><v>" + v +
      "</v></vertex_weights></skin></controller>");
  // The inverse bind matrix is the identity, so a vertex that follows this joint fully moves by
  // exactly 2.
  writer.nodes.push_back("<node id=\"j\"><translate>2 0 0</translate></node>");
  writer.nodes.push_back("<node id=\"n\"><instance_controller url=\"#k\"/></node>");
  // The channel targets an id that neither node has and its keys hold x at 0. It gives the file a
  // duration of 1 without moving anything, so movement in a frame is due to the skin alone.
  writer.animations.push_back(animation_xml("a", {{0, 1}, {0, 0}, std::nullopt, "other/transform"}));
  return writer.text();
}

TEST(DaeSkin, frames_skin_positions_by_normalised_weights) {
  std::string many_v, many_weights = "1";
  // One influence more than the limit of 256, each a pair of joint 0 and weight 0.
  for (int i = 0; i < 257; ++i) many_v += "0 0 ";
  struct Case {
    const char* name;
    std::string weights, vcount, v;
    std::string joints = "";
    // Empty when building the frame should fail with `error`.
    std::optional<double> x;  // the skinned x of the segment start
    std::string error = "";
  };
  // Weights are divided by their sum, so a lone 0.5 counts as 1 and moves the vertex by the full
  // 2. Joint -1 stands for the unmoved bind shape: sharing a vertex equally with joint 0, it gives
  // (0 + 2) / 2 = 1. A sum of zero cannot be divided by, and the vertex then stays in place.
  const Case cases[] = {
      {"one influence of 0.5 moves by the whole joint", "0.5", "1 1", "0 0 0 0", "", 2.0},
      {"all-zero weights keep the bind shape", "0", "1 1", "0 0 0 0", "", 0.0},
      {"joint -1 is the bind shape", "1", "1 1", "-1 0 -1 0", "", 0.0},
      {"half bind shape, half joint", "1", "2 2", "-1 0 0 0 -1 0 0 0", "", 1.0},
      {"257 influences", many_weights, "257 1", many_v + "0 0", "", std::nullopt,
       "COLLADA vertex exceeds the safety limit of 256 joint influences"},
      {"joints as IDREF_array", "1", "1 1", "0 0 0 0", test_support::name_source("k-joints", {"j"}, "JOINT", "IDREF_array"),
       std::nullopt, "COLLADA joint source is not a name array"},
      {"unknown joint name", "1", "1 1", "0 0 0 0", test_support::name_source("k-joints", {"ghost"}, "JOINT"), std::nullopt,
       "COLLADA skin joint ghost was not found in the scene"},
      {"fewer weight vertices than positions", "1", "1", "0 0", "", std::nullopt,
       "COLLADA skin weights do not match the geometry vertices"},
      {"negative weight index", "1", "1 1", "0 -1 0 0", "", std::nullopt, "COLLADA skin contains a negative weight index"},
      {"joint below -1", "1", "1 1", "-2 0 0 0", "", std::nullopt, "COLLADA skin contains an invalid negative joint index"},
      {"out-of-range joint", "1", "1 1", "3 0 0 0", "", std::nullopt, "COLLADA skin references an out-of-range joint"},
      {"negative weight", "-1", "1 1", "0 0 0 0", "", std::nullopt, "COLLADA skin contains an invalid weight"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    const ImportedContent content =
        test_support::import_dae_text(folder, skin_writer_text(c.weights, c.vcount, c.v, c.joints));
    // Faults in the skin do not stop the import; they come out when a frame is evaluated, so even
    // the failing cases must pass here.
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    // The import itself is in the bind pose.
    EXPECT_EQ(content.scene->segments.at(0).start[0], 0.0) << c.name;
    // The joint does not move over time, so any time would give the same x.
    const FrameX got = frame_x(content, 0.5f);
    if (c.x) {
      ASSERT_TRUE(got.x) << c.name << ": " << got.error;
      EXPECT_NEAR(*got.x, *c.x, 1e-9) << c.name;
    } else {
      EXPECT_EQ(got.error, c.error) << c.name;
    }
  }
}

// The document is parsed and boxed directly, without the importer, to reach the frame evaluation's
// own check for a scene. The move hands the document over, so it must not be read afterwards.
TEST(DaeAnimation, frame_without_visual_scene_fails) {
  auto document = collada::read_collada(
      "<COLLADA><library_geometries>" + test_support::segment_geometry("s") + "</library_geometries></COLLADA>");
  ASSERT_TRUE(document) << document.error();
  const auto animation = box_dae_animation(std::move(*document), {}, 1.0f);
  AnimatedFrame frame = evaluate_dae_animation(*animation, 0.0f);
  ASSERT_TRUE(std::holds_alternative<AnimationError>(frame));
  EXPECT_EQ(std::get<AnimationError>(frame).text, "animated COLLADA file contains no visual scene");
}

}  // namespace
}  // namespace korvaine::document
