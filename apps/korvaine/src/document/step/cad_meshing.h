// The meshing parameters of CAD imports and the version text that keys cached tessellations
// to them. Plain values; no CAD-kernel code, so the viewer can name them without linking it.
#pragma once

#include <string>

namespace korvaine::document::step {

// Linear deflection relative to each edge's and face's size, angular deflection in radians.
struct MeshingParameters {
  double linear_deflection = 0.004;
  double angular_deflection_rad = 0.5;
  bool relative = true;
  bool parallel = true;  // mesh faces on the kernel's thread pool
};

// The text that keys cached tessellations to the CAD reader: the kernel version and the
// meshing parameters, so a change to either never serves old tessellations.
std::string cad_bridge_version(const MeshingParameters& parameters = {});

}  // namespace korvaine::document::step
