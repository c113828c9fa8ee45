// korvaine-render-probe SUBCOMMAND ARGUMENTS...
#include <iostream>

#include "tools/korvaine_render_probe/render_probe.h"

// Passes the arguments after the program name to run, whose result becomes the exit status.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return korvaine::render_probe::run(arguments, std::cout, std::cerr);
}
