// A small skinned stage for the skeleton tests: a SkelRoot with a two-joint Skeleton, a
// SkelAnimation whose second joint rises from y = 1 at time 0 to y = 2 at time 10, and a
// triangle bound to it. Replacements of named parts make the edge cases. Test code only.
#pragma once

#include <map>
#include <string>

namespace korvaine::test_support {

struct SkinnedStageParts {
  std::string root_ops;  // xformOp lines of the SkelRoot
  std::string joints = R"(["A", "A/B"])";
  std::string bind = "[((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,1,0,1))]";
  std::string rest = "[((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,1,0,1))]";
  std::string skeleton_rels = "rel skel:animationSource = </Root/Anim>";
  std::string animation_joints = R"(["A", "A/B"])";
  std::string translations = "float3[] translations.timeSamples = { 0: [(0,0,0), (0,1,0)], 10: [(0,0,0), (0,2,0)] }";
  std::string rotations = "quatf[] rotations = [(1,0,0,0), (1,0,0,0)]";
  std::string scales = "half3[] scales = [(1,1,1), (1,1,1)]";
  std::string indices = "[0, 1, 1]";
  std::string weights = "[1, 1, 1]";
  std::string interpolation = "vertex";
  std::string element_size = "1";
  std::string mesh_rels = "rel skel:skeleton = </Root/Skel>";
  std::string extra;  // more prims inside the SkelRoot
};

inline std::string skinned_stage(const SkinnedStageParts& p) {
  return "#usda 1.0\n(\n startTimeCode = 0\n endTimeCode = 10\n)\n"
         "def SkelRoot \"Root\" {\n" + p.root_ops + "\n"
         " def Skeleton \"Skel\" {\n  uniform token[] joints = " + p.joints + "\n  uniform matrix4d[] bindTransforms = " + p.bind +
         "\n  uniform matrix4d[] restTransforms = " + p.rest + "\n  " + p.skeleton_rels + "\n }\n"
         " def SkelAnimation \"Anim\" {\n  uniform token[] joints = " + p.animation_joints + "\n  " + p.translations + "\n  " +
         p.rotations + "\n  " + p.scales + "\n }\n"
         " def Mesh \"M\" (prepend apiSchemas = [\"SkelBindingAPI\"]) {\n"
         "  point3f[] points = [(0,0,0), (1,0,0), (0,1,0)]\n  int[] faceVertexCounts = [3]\n  int[] faceVertexIndices = [0, 1, 2]\n"
         "  int[] primvars:skel:jointIndices = " + p.indices + " (interpolation = \"" + p.interpolation + "\"\n elementSize = " +
         p.element_size + ")\n  float[] primvars:skel:jointWeights = " + p.weights + " (interpolation = \"" + p.interpolation +
         "\"\n elementSize = " + p.element_size + ")\n  " + p.mesh_rels + "\n }\n" + p.extra + "}\n";
}

}  // namespace korvaine::test_support
