// korvaine-dwg-dump: prints what the DWG reader makes of a file (version, code page, sections,
// classes, object counts by type, header values, layers, block records, diagnostics), as text or
// JSON, optionally one line per object and one JSON line per entity; or writes the DXF the DWG
// route writes from the file (--dxf OUT: text, with --binary: binary). A developer tool;
// single-thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "formats/dwg/dwg_document.h"

namespace korvaine::dwg_dump {

struct DumpOptions {
  bool objects = false;
  bool entities = false;  // one JSON line per entity, in block-record order
  bool json = false;
};

// The dump of a read document.
void write_dump(const dwg::DwgDocument& document, const DumpOptions& options, std::ostream& out);

// The command line: FILE [--objects] [--entities] [--json] [--dxf OUT [--binary]]. Returns the exit
// status (0 read, 1 the file did not read or the DXF was not written, 2 bad arguments).
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace korvaine::dwg_dump
