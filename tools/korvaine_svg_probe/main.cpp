/*
 * Hands the command line, minus the program name, and the standard streams to the probe.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/korvaine_svg_probe/probe.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return korvaine::svg_probe::run(arguments, std::cout, std::cerr);
}
