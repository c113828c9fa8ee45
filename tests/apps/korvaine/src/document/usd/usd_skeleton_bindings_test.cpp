// Skeleton bindings: which meshes get one, inherited relationships, nested roots, joint maps,
// and every validation text.
#include "apps/korvaine/src/document/usd/usd_skeleton_bindings.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/apps/korvaine/src/document/usd/skinned_stage.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

using test_support::SkinnedStageParts;
using test_support::TempFolder;

// Builds a small USD stage from text parts, resolves its skeleton bindings, and checks either the
// resulting map, keyed by mesh path, or the exact error text. A test changes fields of a default
// SkinnedStageParts, and bindings_of writes the stage into the test's temp folder, opens it and
// runs resolve_skeleton_bindings. A failed open and a failed resolve come back through the same
// Result, so the callers check that one value before reading bindings. The last test opens sample
// files directly and compares the map's size with its own count of skinned meshes.
base::Result<SkinningBindings> bindings_of(const TempFolder& folder, const SkinnedStageParts& parts) {
  auto stage = usd::Stage::open(folder.text_file("s.usda", test_support::skinned_stage(parts)));
  // Moves the error into a Result of another value type; the stage's own Result cannot be returned
  // as it is.
  if (!stage.ok()) return std::move(stage).take_error();
  return resolve_skeleton_bindings(**stage);
}

TEST(UsdSkeletonBindings, a_skinned_mesh_with_a_varying_animation_gets_one_binding) {
  TempFolder folder;
  auto bindings = bindings_of(folder, {});
  ASSERT_TRUE(bindings.ok()) << bindings.error();
  ASSERT_EQ(bindings->size(), 1u);
  const SkinningBinding& b = bindings->at("/Root/M");
  EXPECT_EQ(b.skel_root_path.text(), "/Root");
  EXPECT_EQ(b.skeleton_path.text(), "/Root/Skel");
  EXPECT_EQ(b.animation_path.text(), "/Root/Anim");  // from the skeleton: the mesh names none
  // One entry per skeleton joint, holding that joint's position in the animation's joint list.
  // Both lists have the same order here, so the map is the identity.
  EXPECT_EQ(b.joint_map, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(b.max_joint_index, 1u);
  // Three influences for the whole mesh: one for each of its three points.
  EXPECT_EQ(b.influence_count, 3u);
  EXPECT_EQ(b.skeleton.parents, (std::vector<std::int32_t>{-1, 0}));
}

// One variation on the default stage. When error is not empty the test returns before it reads
// bindings, so the 0 in those rows is only a filler.
struct BindingCase {
  const char* name;
  std::function<void(SkinnedStageParts&)> change;
  std::size_t bindings;  // when no error
  const char* error;     // "" for success
};

class UsdSkeletonBindingCases : public testing::TestWithParam<BindingCase> {};

// Applies the case's change to fresh default parts, so no case sees another's edits, then takes
// the error or the success branch.
TEST_P(UsdSkeletonBindingCases, bind_or_fail_with_their_text) {
  const BindingCase& c = GetParam();
  SkinnedStageParts parts;
  c.change(parts);
  TempFolder folder;
  auto bindings = bindings_of(folder, parts);
  // Tests the first character, so error must point to a string even for success; a null pointer
  // would be dereferenced here.
  if (*c.error != '\0') {
    ASSERT_FALSE(bindings.ok());
    EXPECT_EQ(bindings.error(), c.error);
    return;
  }
  ASSERT_TRUE(bindings.ok()) << bindings.error();
  EXPECT_EQ(bindings->size(), c.bindings);
}

// Joint names in USD array syntax: 2 gives ["j0", "j1"] and 0 gives []. The names hold no slash,
// so each joint is a root and the order cannot break the parent-before-child rule.
std::string joint_list(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", \"j" : "\"j") + std::to_string(i) + "\"";
  return out + "]";
}

std::string identity_list(std::size_t n) {
  std::string out = "[";
  // The std::string wrapper is needed because the separator is a plain character pointer, and two
  // of those cannot be added.
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::string("((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1))");
  return out + "]";
}

// Zero bindings with an empty error means the mesh is left unskinned without failing, as for an
// animation that does not vary. The 65537 case enlarges only the joints and still expects the
// joint count text, so that check must come before the bind/rest count check. Index 2 fails
// because two joints allow only 0 and 1, while a weight of -0.0 passes because it is not less than
// zero. GoogleTest needs case names that are unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsdSkeletonBindingCases,
    testing::Values(
        BindingCase{"constant_animation_binds_nothing",
                    [](SkinnedStageParts& p) { p.translations = "float3[] translations = [(0,0,0), (0,1,0)]"; }, 0, ""},
        BindingCase{"one_sample_is_constant",
                    [](SkinnedStageParts& p) { p.translations = "float3[] translations.timeSamples = { 0: [(0,0,0), (0,1,0)] }"; }, 0, ""},
        BindingCase{"no_animation_source_binds_nothing", [](SkinnedStageParts& p) { p.skeleton_rels = ""; }, 0, ""},
        BindingCase{"skeleton_inherited_from_the_root",
                    [](SkinnedStageParts& p) {
                      // With the mesh's own relationships gone, the skeleton can only come from
                      // its ancestor /Root.
                      p.mesh_rels = "";
                      p.root_ops = "rel skel:skeleton = </Root/Skel>";
                    },
                    1, ""},
        BindingCase{"mesh_animation_source_wins",
                    [](SkinnedStageParts& p) {
                      // The skeleton and the mesh name different sources, and only the mesh's is
                      // /Root/Anim, so the one binding shows that the mesh's relationship is used.
                      p.skeleton_rels = "rel skel:animationSource = </Root/Nothing>";
                      p.mesh_rels += "\n rel skel:animationSource = </Root/Anim>";
                    },
                    1, ""},
        BindingCase{"non_skeleton_target",
                    [](SkinnedStageParts& p) { p.mesh_rels = "rel skel:skeleton = </Root/Anim>\n rel skel:animationSource = </Root/Anim>"; },
                    0, "skeleton binding targets non-Skeleton /Root/Anim"},
        BindingCase{"no_joints",
                    [](SkinnedStageParts& p) { p.joints = "[]"; }, 0, "skeleton /Root/Skel has 0 joints; expected 1..=65536"},
        BindingCase{"65536_joints_bind",
                    [](SkinnedStageParts& p) {
                      // The upper limit is inclusive. The bind and rest lists must grow with the
                      // joints, or the count mismatch error would come first.
                      p.joints = p.animation_joints = joint_list(65536);
                      p.bind = p.rest = identity_list(65536);
                      // One translation for 65536 joints does not stop the binding; the two
                      // samples differ, which is enough for the animation to count as varying.
                      p.translations = "float3[] translations.timeSamples = { 0: [(0,0,0)], 1: [(0,1,0)] }";
                    },
                    1, ""},
        BindingCase{"65537_joints_do_not",
                    [](SkinnedStageParts& p) { p.joints = joint_list(65537); }, 0,
                    "skeleton /Root/Skel has 65537 joints; expected 1..=65536"},
        BindingCase{"bind_count_mismatch",
                    [](SkinnedStageParts& p) { p.bind = identity_list(1); }, 0,
                    "skeleton /Root/Skel bind/rest transform counts do not match its joints"},
        BindingCase{"misordered_topology",
                    [](SkinnedStageParts& p) { p.joints = R"(["A/B", "A"])"; }, 0,
                    "skeleton /Root/Skel has invalid joint topology: joint 0 (A/B) has its parent 1 after it"},
        BindingCase{"missing_weights",
                    [](SkinnedStageParts& p) { p.weights = "[1, 1]"; }, 0,
                    "skinned mesh /Root/M has missing or mismatched joint indices and weights"},
        BindingCase{"negative_zero_weight_is_fine", [](SkinnedStageParts& p) { p.weights = "[1, -0.0, 1]"; }, 1, ""},
        BindingCase{"negative_weight",
                    [](SkinnedStageParts& p) { p.weights = "[1, -0.5, 1]"; }, 0, "skinned mesh /Root/M has invalid joint weights"},
        BindingCase{"negative_index",
                    [](SkinnedStageParts& p) { p.indices = "[0, -1, 1]"; }, 0, "skinned mesh /Root/M has a negative joint index"},
        BindingCase{"index_equal_to_the_joint_count",
                    [](SkinnedStageParts& p) { p.indices = "[0, 2, 1]"; }, 0, "skinned mesh /Root/M has an out-of-range joint index"},
        BindingCase{"rigid_with_a_wrong_influence_count",
                    [](SkinnedStageParts& p) { p.interpolation = "constant"; }, 0,
                    "rigidly skinned mesh /Root/M influence count does not match its element size"},
        BindingCase{"bad_interpolation",
                    [](SkinnedStageParts& p) { p.interpolation = "uniform"; }, 0,
                    "could not resolve skinning for /Root/M: interpolation \"uniform\" of /Root/M.primvars:skel:jointIndices is "
                    "neither vertex nor constant"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsdSkeletonBindings, nested_roots_keep_the_inner_root) {
  SkinnedStageParts parts;
  // The inner mesh is rigid, with one constant influence, and its skeleton lies outside the inner
  // root. Being under /Root as well, it has two enclosing SkelRoots to choose from.
  parts.extra =
      " def SkelRoot \"Inner\" {\n  def Mesh \"M2\" (prepend apiSchemas = [\"SkelBindingAPI\"]) {\n"
      "   int[] primvars:skel:jointIndices = [0] (interpolation = \"constant\")\n"
      "   float[] primvars:skel:jointWeights = [1] (interpolation = \"constant\")\n"
      "   rel skel:skeleton = </Root/Skel>\n  }\n }\n";
  TempFolder folder;
  auto bindings = bindings_of(folder, parts);
  ASSERT_TRUE(bindings.ok()) << bindings.error();
  ASSERT_EQ(bindings->size(), 2u);
  // The nearest enclosing SkelRoot is kept, not the outer /Root.
  EXPECT_EQ(bindings->at("/Root/Inner/M2").skel_root_path.text(), "/Root/Inner");
}

TEST(UsdSkeletonBindings, animation_joints_naming_some_joints_leave_the_others_at_rest) {
  SkinnedStageParts parts;
  // Only the second skeleton joint is animated, so the arrays below hold one element each.
  parts.animation_joints = R"(["A/B"])";
  parts.translations = "float3[] translations.timeSamples = { 0: [(0,1,0)], 10: [(0,2,0)] }";
  parts.rotations = "quatf[] rotations = [(1,0,0,0)]";
  parts.scales = "half3[] scales = [(1,1,1)]";
  TempFolder folder;
  auto bindings = bindings_of(folder, parts);
  ASSERT_TRUE(bindings.ok()) << bindings.error();
  // -1 marks a joint the animation does not name. The second entry is 0, not 1, because it counts
  // positions in the animation's list.
  EXPECT_EQ(bindings->at("/Root/M").joint_map, (std::vector<std::int32_t>{-1, 0}));
}

TEST(UsdSkeletonBindings, read_joint_indices_refuses_a_negative_index) {
  const std::int32_t good[] = {0, 3};
  // No joint count is passed, so 3 is accepted here; the upper range is checked when the bindings
  // are resolved.
  EXPECT_EQ(*read_joint_indices("/M", good), (std::vector<std::uint32_t>{0, 3}));
  const std::int32_t bad[] = {0, -2};
  // Without this refusal, converting -2 to an unsigned 32-bit index would give 4294967294.
  EXPECT_EQ(read_joint_indices("/M", bad).error(), "skinned mesh /M has a negative joint index");
}

TEST(UsdSkeletonBindings, the_public_samples_bind_every_skinned_mesh) {
  for (const char* sample : {"RiggedSimple.usdz", "RiggedFigure.usdz"}) {
    SCOPED_TRACE(sample);
    auto stage = usd::Stage::open(std::filesystem::path(KORVAINE_USD_FIXTURES) / sample);
    ASSERT_TRUE(stage.ok()) << stage.error();
    auto bindings = resolve_skeleton_bindings(**stage);
    ASSERT_TRUE(bindings.ok()) << bindings.error();
    std::size_t skinned_meshes = 0;
    for (const usd::Prim& prim : (*stage)->traverse()) {
      // Counts the skinned meshes from the stage itself, independently of the resolver.
      if (prim.is_a("Mesh") && prim.has_api("SkelBindingAPI")) ++skinned_meshes;
    }
    // Keeps the next check from passing as 0 == 0 on a sample without skinned meshes.
    EXPECT_GT(skinned_meshes, 0u);
    EXPECT_EQ(bindings->size(), skinned_meshes);
  }
}

}  // namespace
}  // namespace korvaine::document
