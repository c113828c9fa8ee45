/*
 * Formats the kernel version and meshing values into one cache key text.
 */
#include "apps/korvaine/src/document/step/cad_meshing.h"

#include <Standard_Version.hxx>

#include <cstdio>

namespace korvaine::document::step {

std::string cad_bridge_version(const MeshingParameters& parameters) {
  char text[160];
  // Seventeen digits keep different doubles apart; parallel is not part of the key.
  std::snprintf(text, sizeof text, "korvaine-cad-bridge 1; kernel %s; mesh %.17g %.17g %d;", OCC_VERSION_COMPLETE,
                parameters.linear_deflection, parameters.angular_deflection_rad, parameters.relative ? 1 : 0);
  return text;
}

}  // namespace korvaine::document::step
