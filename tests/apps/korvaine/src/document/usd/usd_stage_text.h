// Small hand-written USDA stages for the importer tests: a header with optional metadata and
// meshes and lights as text snippets. Test code only.
#pragma once

#include <string>

namespace korvaine::test_support {

// "#usda 1.0" with the given layer metadata lines ("upAxis = \"Y\"").
inline std::string usda(const std::string& metadata, const std::string& body) {
  return "#usda 1.0\n(\n" + metadata + "\n)\n" + body;
}

// A unit quad (or the given points and faces) as a Mesh prim with extra attribute lines.
inline std::string mesh_prim(const std::string& name, const std::string& extra = "",
                             const std::string& points = "[(0,0,0), (1,0,0), (1,1,0), (0,1,0)]",
                             const std::string& counts = "[4]",
                             const std::string& indices = "[0, 1, 2, 3]",
                             const std::string& metadata = "") {
  return "def Mesh \"" + name + "\"" + (metadata.empty() ? "" : " (" + metadata + ")") +
         " {\n point3f[] points = " + points + "\n int[] faceVertexCounts = " + counts +
         "\n int[] faceVertexIndices = " + indices + "\n" + extra + "\n}\n";
}

inline std::string xform(const std::string& name, const std::string& body,
                         const std::string& ops = "", const std::string& metadata = "") {
  return "def Xform \"" + name + "\"" + (metadata.empty() ? "" : " (" + metadata + ")") + " {\n" +
         ops + "\n" + body + "}\n";
}

inline std::string translate_op(double x, double y, double z) {
  return " double3 xformOp:translate = (" + std::to_string(x) + ", " + std::to_string(y) + ", " +
         std::to_string(z) + ")\n uniform token[] xformOpOrder = [\"xformOp:translate\"]\n";
}

// A light prim of `type` with input lines and xformOp lines.
inline std::string xform_light(const std::string& type, const std::string& name,
                               const std::string& inputs, const std::string& ops = "") {
  return "def " + type + " \"" + name + "\" {\n" + ops + "\n" + inputs + "\n}\n";
}

}  // namespace korvaine::test_support
