// The CAD worker's own pass over a STEP or IGES file before the kernel sees it: files the
// kernel would only spin or swell on are refused with a text of their own.
//
// STEP: a real that is not finite (an exponent out of range such as 1e309, or the words nan,
// inf, infinity) anywhere outside strings and comments gives
//   "STEP file contains a non-finite number at line N"
// and more than `max_broken_records` records that are broken (a record that starts before the
// one before it ended, a ';' inside unclosed parentheses, a ')' without its '(', or a string or
// list still open at the end of the file) give
//   "STEP file is malformed: N records are unterminated or unbalanced (the first at line L)".
// IGES: a real of the parameter section (the P lines up to their directory pointer: columns 1
// to 64 of a well-formed line; Hollerith strings skipped, D exponents read as E) that is not
// finite gives
//   "IGES file contains a non-finite number at line N".
// Lines count from 1. STEP text is read in pieces, so any size costs a fixed amount of memory;
// IGES text a line at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>

#include "libs/base/result.h"

namespace korvaine::document::step {

struct CadTextCheckOptions {
  std::uint64_t max_broken_records = 10;
};

base::Result<void> check_step_text(std::istream& text, const CadTextCheckOptions& options = {});
base::Result<void> check_iges_text(std::istream& text);

// Opens `path` and runs the check of its kind; a file that cannot be opened passes (the kernel
// then names the fault).
base::Result<void> check_cad_file(const std::filesystem::path& path, bool iges,
                                  const CadTextCheckOptions& options = {});

}  // namespace korvaine::document::step
