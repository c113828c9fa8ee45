#include <iostream>

#include "tools/korvaine_pt_render/pt_render.h"

int main(int argc, char** argv) {
  return korvaine::pt_render::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
