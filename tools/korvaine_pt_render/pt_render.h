// korvaine-pt-render: renders a scene with the path-tracer library's core, for checks and
// measurements by hand. SCENE is synthetic:NAME (furnace, lambert-sphere, emitter-floor,
// cornell, alpha-stack, materials, mesh-N) or an OBJ or STL file (geometry only, one grey
// material, the key light). Single-thread use.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvaine::pt_render {

// Runs the tool on its arguments (without the program name); returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvaine::pt_render
