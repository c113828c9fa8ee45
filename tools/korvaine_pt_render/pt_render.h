// korvaine-pt-render: renders a scene with the path-tracer library's core, for checks and
// measurements by hand. SCENE is synthetic:NAME (furnace, lambert-sphere, emitter-floor,
// cornell, alpha-stack, materials, mesh-N) or an OBJ or STL file (geometry only, one grey
// material, the key light). Single-thread use.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "native/korvaine_pt/api.h"

namespace korvaine::pt_render {

// One mesh of a tool scene: vertices, a triangle list and 12 floats per instance.
struct MeshData {
  std::vector<pt::Vertex> vertices;
  std::vector<uint32_t> indices;
  std::vector<float> transforms;
};

// A scene of the tool and the frame it is seen from at width x height.
struct SceneData {
  std::vector<MeshData> meshes;
  pt::Frame frame{};
};

// The scene named SCENE (as on the command line).
base::Result<SceneData> load_scene(const std::string& scene, uint32_t width, uint32_t height);

// Runs the tool on its arguments (without the program name); returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvaine::pt_render
