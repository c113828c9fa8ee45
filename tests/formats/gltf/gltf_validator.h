// Test-side bridge to the Khronos glTF validator (npm package "gltf-validator", installed by
// tools/install-deps under tools/gltf-validator and run with Node.js). Tests only: fixtures
// written by a test are judged by the validator, so Korvaine's own verdict can be compared
// with the reference one.
//
// One call starts one Node.js process for all files it is given (starting the validator costs
// far more than judging a small fixture). Blocking; any thread; no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::gltf::testing {

// The validator's verdict on one file: its error count and, per error, the issue code
// ("NODE_LOOP", "ACCESSOR_TOTAL_OFFSET_ALIGNMENT", ...) and a "CODE: message (pointer)" text.
// Warnings, infos and hints are not counted.
struct GltfValidatorReport {
  std::filesystem::path file;
  std::uint32_t error_count = 0;
  std::vector<std::string> error_codes;
  std::vector<std::string> messages;

  bool has_code(const std::string& code) const;
  std::string summary() const;  // the messages joined by "; " (empty without errors)
};

// Judges every file, in order. A .gltf file's external buffers and images are read relative
// to its folder. Fails (rather than judging nothing) when Node.js or the validator package is
// missing: the text then says to run tools/install-deps.
base::Result<std::vector<GltfValidatorReport>> run_gltf_validator(
    const std::vector<std::filesystem::path>& files);

}  // namespace korvaine::gltf::testing
