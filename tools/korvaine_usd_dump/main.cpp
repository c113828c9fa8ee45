// korvaine-usd-dump FILE [--layers] [--at TIME] [--world] [--materials] [--skeletons]: prints what the USD stage reader makes of a file.
#include <iostream>

#include "tools/korvaine_usd_dump/usd_dump.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto options = korvaine::usd_dump::parse_arguments(arguments);
  if (!options.ok()) {
    std::cerr << options.error() << "\n";
    return 2;
  }
  return korvaine::usd_dump::run(*options, std::cout, std::cerr);
}
