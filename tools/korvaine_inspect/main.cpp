// korvaine-inspect FILE...: prints what the model-file dispatch (or, with --environment, the
// HDR environment import) makes of each file.
#include <cstdlib>
#include <iostream>

#include "tools/korvaine_inspect/inspect.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto options = korvaine::inspect::parse_arguments(arguments);
  if (!options.ok()) {
    std::cerr << options.error() << "\n";
    return 2;
  }
  options->step_profile = std::getenv("KORVAINE_STEP_PROFILE") != nullptr;
  return korvaine::inspect::run(*options, std::cout, std::cerr);
}
