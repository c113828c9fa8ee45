// korvaine-svg-probe: a developer tool (not part of the viewer) that runs one piece of the SVG
// importer on a value given on the command line and prints the result as one JSON line, or the
// import error text:
//   path D              the geometry of path data D
//   transform T         the Affine of transform list T
//   root ATTRS          the root transform, page rectangle and size, display unit and notes
//   shape NAME ATTRS    the geometry of element NAME with attributes ATTRS (name="value" ...)
//   style ATTRS         the style of an element with ATTRS under the root style
// Geometry is printed in the form of korvaine-inspect --items.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace korvaine::svg_probe {

// Runs the probe (arguments without the program name); returns the exit status: 0 with the
// JSON on `out`, 1 with the error text on `err`, 2 with the usage text for bad arguments.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace korvaine::svg_probe
