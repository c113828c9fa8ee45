// The reader against assimp (a second, independent FBX reader) on files the test writer makes: a
// skinned mesh's cluster weights and a keyframed scene's key counts.
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include "formats/fbx/fbx_reader.h"
#include "tests/formats/fbx/fbx_test_writer.h"

namespace korvaine::fbx {
namespace {

using namespace test_support::fbx_writer;

FbxScene read(const std::vector<std::uint8_t>& bytes) {
  auto scene = read_fbx(std::as_bytes(std::span(bytes)), {});
  EXPECT_TRUE(scene.ok()) << scene.error();
  return scene.ok() ? std::move(*scene) : FbxScene{};
}

const aiScene* read_with_assimp(Assimp::Importer& importer,
                                const std::vector<std::uint8_t>& bytes) {
  const aiScene* scene = importer.ReadFileFromMemory(bytes.data(), bytes.size(), 0, "fbx");
  EXPECT_NE(scene, nullptr) << importer.GetErrorString();
  return scene;
}

// The scene as a compressed binary file and as an ASCII file.
std::vector<std::pair<const char*, std::vector<std::uint8_t>>> encodings(const SceneWriter& w) {
  const std::string text = w.ascii();
  return {{"binary", w.binary(true)},
          {"ascii", std::vector<std::uint8_t>(text.begin(), text.end())}};
}

// Weight of each control point, per bone name.
using Weights = std::map<std::string, std::map<std::uint32_t, double>>;

TEST(FbxAssimpAgreement, cluster_weights_of_a_skinned_cube) {
  SceneWriter w;
  const std::int64_t root = w.add_model("Root", 0, {}, "LimbNode");
  const std::int64_t tip =
      w.add_model("Tip", root, {vector_property("Lcl Translation", 0, 2, 0)}, "LimbNode");
  const std::int64_t model = w.add_model("Cube", 0);
  const MeshData cube = cube_mesh();
  const std::int64_t geometry = w.add_mesh(model, cube);
  add_skin(w, geometry, {root, tip}, {{0, 1, 2, 3, 4, 5}, {2, 3, 4, 5, 6, 7}},
           {{1, 1, 0.75, 0.625, 0.5, 0.25}, {0.25, 0.375, 0.5, 0.75, 1, 1}});
  for (const auto& [encoding, bytes] : encodings(w)) {
    SCOPED_TRACE(encoding);
    const FbxScene ours = read(bytes);
    ASSERT_EQ(ours.skins.size(), 1u);
    Weights our_weights;
    for (const FbxSkinCluster& cluster : ours.skins[0].clusters) {
      auto& bone = our_weights[ours.nodes.at(cluster.bone_node).name];
      for (std::size_t k = 0; k < cluster.vertices.size(); ++k)
        bone[cluster.vertices[k]] = cluster.weights[k];
    }

    // assimp splits the control points per face corner; the cube's corners are distinct, so each
    // of its vertices maps back to a control point by position.
    Assimp::Importer importer;
    const aiScene* peer = read_with_assimp(importer, bytes);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(peer->mNumMeshes, 1u);
    const aiMesh* mesh = peer->mMeshes[0];
    auto control_point = [&](unsigned vertex) {
      const aiVector3D p = mesh->mVertices[vertex];
      for (std::uint32_t c = 0; c < 8; ++c) {
        if (std::abs(p.x - cube.vertices[3 * c]) < 1e-5 &&
            std::abs(p.y - cube.vertices[3 * c + 1]) < 1e-5 &&
            std::abs(p.z - cube.vertices[3 * c + 2]) < 1e-5) {
          return c;
        }
      }
      ADD_FAILURE() << "assimp vertex " << vertex << " is no control point";
      return 0u;
    };
    Weights their_weights;
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
      const aiBone* bone = mesh->mBones[b];
      auto& weights = their_weights[bone->mName.C_Str()];
      for (unsigned k = 0; k < bone->mNumWeights; ++k) {
        weights[control_point(bone->mWeights[k].mVertexId)] = bone->mWeights[k].mWeight;
      }
    }

    ASSERT_EQ(our_weights.size(), 2u);
    ASSERT_EQ(our_weights.size(), their_weights.size());
    for (const auto& [bone, weights] : our_weights) {
      ASSERT_TRUE(their_weights.contains(bone)) << bone;
      const auto& theirs = their_weights.at(bone);
      ASSERT_EQ(weights.size(), theirs.size()) << bone;
      for (const auto& [point, weight] : weights) {
        ASSERT_TRUE(theirs.contains(point)) << bone << " point " << point;
        EXPECT_NEAR(weight, theirs.at(point), 1e-6) << bone << " point " << point;
      }
    }
    EXPECT_DOUBLE_EQ(our_weights.at("Root").at(3), 0.625);
    EXPECT_DOUBLE_EQ(our_weights.at("Tip").at(3), 0.375);
  }
}

// Bind matrices as files store them (column-major): a rotation about Z by `degrees`, a uniform
// scale and a translation.
std::vector<double> bind_matrix(double degrees, double scale, double x, double y, double z) {
  const double c = std::cos(degrees * M_PI / 180) * scale, s = std::sin(degrees * M_PI / 180) * scale;
  return {c, s, 0, 0, -s, c, 0, 0, 0, 0, scale, 0, x, y, z, 1};
}

aiMatrix4x4 global_of(const aiNode* node) {
  aiMatrix4x4 m;
  for (; node; node = node->mParent) m = node->mTransformation * m;
  return m;
}

// A two-bone chain posed away from its bind pose (pivots, pre-rotation, non-uniform scale on the
// way), the mesh bound elsewhere than its node now stands: the skinned control points against
// the ones assimp's bone offsets and node matrices give (assimp leaves the mesh at its bind
// shape and hands out the matrices to skin it).
TEST(FbxAssimpAgreement, skinned_positions_of_a_chain_posed_away_from_its_bind_pose) {
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;  // Z-up: both readers keep the file's axes
  const std::int64_t root = w.add_model(
      "Root", 0,
      {vector_property("Lcl Translation", 1, 2, 3), vector_property("Lcl Rotation", 10, 20, 30),
       vector_property("PreRotation", 0, 0, 15), int_property("RotationActive", 1),
       vector_property("RotationPivot", 0.5, 0, 0), vector_property("Lcl Scaling", 2, 1, 1.5),
       int_property("InheritType", 1)},
      "LimbNode");
  const std::int64_t tip = w.add_model(
      "Tip", root,
      {vector_property("Lcl Translation", 0, 3, 0), vector_property("Lcl Rotation", 0, 0, -40),
       int_property("InheritType", 1)},
      "LimbNode");
  const std::int64_t model = w.add_model("Body", 0, {vector_property("Lcl Translation", -2, 0, 1)});
  const MeshData cube = cube_mesh();
  const std::int64_t geometry = w.add_mesh(model, cube);
  add_skin(w, geometry, {root, tip}, {{0, 1, 2, 3, 4, 5}, {2, 3, 4, 5, 6, 7}},
           {{1, 1, 0.75, 0.625, 0.5, 0.25}, {0.25, 0.375, 0.5, 0.75, 1, 1}}, "Linear",
           bind_matrix(0, 1, 4, 0, 0), {bind_matrix(90, 0.5, 0, 0, 5), bind_matrix(-30, 2, 1, 1, 1)});
  for (const auto& [encoding, bytes] : encodings(w)) {
    SCOPED_TRACE(encoding);
    const FbxScene ours = read(bytes);
    ASSERT_EQ(ours.meshes.size(), 1u);
    const FbxMesh& mesh = ours.meshes[0];
    ASSERT_TRUE(mesh.skinned_position.exists());

    Assimp::Importer importer;
    const aiScene* peer = read_with_assimp(importer, bytes);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(peer->mNumMeshes, 1u);
    const aiMesh* theirs = peer->mMeshes[0];
    ASSERT_EQ(theirs->mNumBones, 2u);
    // Per assimp vertex the blend of bone global × offset; the blend is normalised like ours.
    std::vector<aiMatrix4x4> blend(theirs->mNumVertices, aiMatrix4x4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    std::vector<double> total(theirs->mNumVertices, 0.0);
    for (unsigned b = 0; b < theirs->mNumBones; ++b) {
      const aiBone* bone = theirs->mBones[b];
      const aiNode* node = peer->mRootNode->FindNode(bone->mName);
      ASSERT_NE(node, nullptr) << bone->mName.C_Str();
      const aiMatrix4x4 m = global_of(node) * bone->mOffsetMatrix;
      for (unsigned k = 0; k < bone->mNumWeights; ++k) {
        aiMatrix4x4& sum = blend[bone->mWeights[k].mVertexId];
        const float weight = bone->mWeights[k].mWeight;
        for (unsigned r = 0; r < 4; ++r) {
          for (unsigned c = 0; c < 4; ++c) sum[r][c] += weight * m[r][c];
        }
        total[bone->mWeights[k].mVertexId] += weight;
      }
    }
    std::size_t compared = 0;
    for (unsigned v = 0; v < theirs->mNumVertices; ++v) {
      if (total[v] == 0.0) continue;
      const aiVector3D bind = theirs->mVertices[v];
      aiVector3D skinned = blend[v] * bind;
      skinned /= static_cast<float>(total[v]);
      // The control point of this vertex: the cube's corners are distinct.
      for (std::uint32_t c = 0; c < 8; ++c) {
        if (std::abs(bind.x - cube.vertices[3 * c]) > 1e-4 || std::abs(bind.y - cube.vertices[3 * c + 1]) > 1e-4 ||
            std::abs(bind.z - cube.vertices[3 * c + 2]) > 1e-4) {
          continue;
        }
        const Vec3 p = mesh.skinned_position.values[c];
        EXPECT_NEAR(p[0], skinned.x, 1e-3) << "control point " << c;
        EXPECT_NEAR(p[1], skinned.y, 1e-3) << "control point " << c;
        EXPECT_NEAR(p[2], skinned.z, 1e-3) << "control point " << c;
        ++compared;
      }
    }
    EXPECT_EQ(compared, 24u);  // every corner of the cube is weighted
  }
}

TEST(FbxAssimpAgreement, key_counts_of_two_keyframed_clips) {
  SceneWriter w;
  const std::int64_t mover = w.add_model("Mover", 0, {}, "Null");
  const std::int64_t spinner = w.add_model("Spinner", 0, {}, "Null");
  const std::int64_t walk = add_anim_stack(w, "Walk", 0, 2);
  const std::int64_t walk_layer = add_anim_layer(w, walk);
  // X and Y keyed at different times: a reader that bakes the channels keys their union.
  animate_property(
      w, walk_layer, mover, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
      {CurveKeys{{0, 0.5, 1, 2}, {0, 1, 2, 3}}, CurveKeys{{0, 1.5}, {0, 4}}, std::nullopt});
  animate_property(w, walk_layer, spinner, "Lcl Rotation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                   {std::nullopt, std::nullopt, CurveKeys{{0, 1, 2}, {0, 90, 180}}});
  const std::int64_t jump = add_anim_stack(w, "Jump", 0, 1);
  const std::int64_t jump_layer = add_anim_layer(w, jump);
  animate_property(
      w, jump_layer, mover, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
      {std::nullopt, CurveKeys{{0, 0.25, 0.5, 0.75, 1}, {0, 1, 2, 1, 0}}, std::nullopt});
  for (const auto& [encoding, bytes] : encodings(w)) {
    SCOPED_TRACE(encoding);
    // Per clip, per node and channel kind ("T" or "R"): the key times of its curves, merged.
    using Counts = std::map<std::string, std::map<std::string, std::size_t>>;
    const FbxScene scene = read(bytes);
    Counts ours;
    for (const FbxAnimStack& stack : scene.anim_stacks) {
      std::map<std::string, std::set<double>> times;
      for (std::uint32_t l : stack.layers) {
        for (std::uint32_t n : scene.anim_layers.at(l).curve_nodes) {
          const FbxAnimCurveNode& node = scene.anim_curve_nodes.at(n);
          ASSERT_EQ(node.target, FbxAnimTarget::Node);
          const std::string kind = node.property == "Lcl Translation" ? "T"
                                   : node.property == "Lcl Rotation"  ? "R"
                                                                      : "?";
          auto& merged = times[scene.nodes.at(node.target_index).name + " " + kind];
          for (std::uint32_t c : node.curves) {
            if (c == no_curve) continue;
            for (const FbxKeyframe& key : scene.anim_curves.at(c).keys) merged.insert(key.time);
          }
        }
      }
      for (const auto& [channel, set] : times) ours[stack.name][channel] = set.size();
    }

    Assimp::Importer importer;
    const aiScene* peer = read_with_assimp(importer, bytes);
    ASSERT_NE(peer, nullptr);
    Counts theirs;
    std::map<std::string, std::set<std::string>> animated;  // per clip, the nodes assimp animates
    for (unsigned a = 0; a < peer->mNumAnimations; ++a) {
      const aiAnimation* animation = peer->mAnimations[a];
      std::string clip = animation->mName.C_Str();
      if (clip.starts_with("AnimStack::")) clip = clip.substr(11);
      for (unsigned c = 0; c < animation->mNumChannels; ++c) {
        const aiNodeAnim* channel = animation->mChannels[c];
        const std::string node = channel->mNodeName.C_Str();
        // assimp bakes every channel kind of an animated node at the same times, so only the
        // kinds the file keys are compared.
        for (const auto& [kind, count] : {std::pair{" T", channel->mNumPositionKeys},
                                          std::pair{" R", channel->mNumRotationKeys}}) {
          if (ours.contains(clip) && ours.at(clip).contains(node + kind))
            theirs[clip][node + kind] = count;
        }
        animated[clip].insert(node);
      }
    }
    std::map<std::string, std::set<std::string>> our_animated;
    for (const auto& [clip, channels] : ours) {
      for (const auto& [channel, count] : channels)
        our_animated[clip].insert(channel.substr(0, channel.find(' ')));
    }
    EXPECT_EQ(our_animated, animated);

    EXPECT_EQ(ours,
              (Counts{{"Walk", {{"Mover T", 5}, {"Spinner R", 3}}}, {"Jump", {{"Mover T", 5}}}}));
    EXPECT_EQ(ours, theirs);
  }
}

}  // namespace
}  // namespace korvaine::fbx
