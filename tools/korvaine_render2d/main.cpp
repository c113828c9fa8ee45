// korvaine-render2d FILE OUT.png [--size WxH] [--zoom Z] [--pan X,Y] [--cpu]
#include <iostream>

#include "tools/korvaine_render2d/render2d.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto options = korvaine::render2d::parse_arguments(arguments);
  if (!options.ok()) {
    std::cerr << options.error() << "\n";
    return 2;
  }
  return korvaine::render2d::run(*options, std::cerr);
}
