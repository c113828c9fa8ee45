// korvaine-dwg-dump FILE [--objects] [--entities] [--json]: prints what the DWG reader makes of a file.
#include <iostream>

#include "tools/korvaine_dwg_dump/dump.h"

int main(int argc, char** argv) {
  return korvaine::dwg_dump::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
