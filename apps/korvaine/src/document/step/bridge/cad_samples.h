// Small STEP and IGES models written through the CAD kernel, for tests and benchmarks: named,
// coloured boxes and cylinders (or a bare shell) placed in one assembly. Not used by the
// viewer. Single-thread: the kernel's writers share global state.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::document::step {

struct SamplePart {
  enum class Shape { box, cylinder, shell };
  Shape shape = Shape::box;
  std::string name;
  std::optional<std::array<double, 3>> color;  // RGB 0..1
  std::string layer;                           // empty: on no layer
  std::array<double, 3> offset{0, 0, 0};
  double size = 10;  // edge length, or radius and height of a cylinder
};

// An assembly named `assembly_name` holding one component per part.
base::Result<void> write_step_sample(const std::filesystem::path& path,
                                     const std::string& assembly_name,
                                     const std::vector<SamplePart>& parts);

// The same assembly written as an assembly file at `path` that references one STEP file per
// part, written beside it (named after the parts).
base::Result<void> write_step_sample_with_part_files(const std::filesystem::path& path,
                                                     const std::string& assembly_name,
                                                     const std::vector<SamplePart>& parts);

// The same parts as an IGES file (faces, as IGES writes them by default).
base::Result<void> write_iges_sample(const std::filesystem::path& path,
                                     const std::vector<SamplePart>& parts);

}  // namespace korvaine::document::step
