// korvaine-dwg-dump FILE [--objects] [--entities] [--json] [--dxf OUT [--binary]]: prints what the DWG
// reader makes of a file, or writes the DXF the DWG route reads from it.
#include <iostream>

#include "tools/korvaine_dwg_dump/dump.h"

int main(int argc, char** argv) {
  return korvaine::dwg_dump::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
