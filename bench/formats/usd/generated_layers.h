// Generated USDA layers shared by the USD benchmarks: a mesh-heavy layer (points with quad
// face indices and st) and a prim-heavy one (Xform prims with a translate op).
#pragma once

#include <cstddef>
#include <string>

namespace korvaine::usd::bench {

inline std::string mesh_layer(std::size_t points) {
  std::string text = "#usda 1.0\n(\n    upAxis = \"Z\"\n)\n\ndef Mesh \"Grid\"\n{\n    point3f[] points = [";
  text.reserve(points * 90);
  const std::size_t side = 1000;
  for (std::size_t i = 0; i < points; ++i) {
    text += i ? ", (" : "(";
    text += std::to_string(static_cast<double>(i % side) * 0.125) + ", " + std::to_string(static_cast<double>(i / side) * 0.25) +
            ", 1.5e-2)";
  }
  text += "]\n    int[] faceVertexCounts = [";
  for (std::size_t i = 0; i < points; ++i) text += i ? ", 4" : "4";
  text += "]\n    int[] faceVertexIndices = [";
  for (std::size_t i = 0; i < points; ++i) {
    text += i ? ", " : "";
    for (std::size_t k = 0; k < 4; ++k) text += (k ? ", " : "") + std::to_string((i + k) % points);
  }
  text += "]\n    texCoord2f[] primvars:st = [";
  for (std::size_t i = 0; i < points; ++i) {
    text += i ? ", (" : "(";
    text += std::to_string(static_cast<double>(i % side) / side) + ", " + std::to_string(static_cast<double>(i / side) / side) + ")";
  }
  text += "] (\n        interpolation = \"vertex\"\n    )\n}\n";
  return text;
}

inline std::string prim_layer(std::size_t prims) {
  std::string text = "#usda 1.0\n\ndef Xform \"World\"\n{\n";
  text.reserve(prims * 140);
  for (std::size_t i = 0; i < prims; ++i) {
    text += "    def Xform \"P" + std::to_string(i) + "\"\n    {\n        double3 xformOp:translate = (" + std::to_string(i) +
            ", 2.5, -1)\n        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n    }\n";
  }
  text += "}\n";
  return text;
}

}  // namespace korvaine::usd::bench
