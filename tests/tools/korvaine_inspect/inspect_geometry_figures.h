// The geometry figures korvaine-inspect prints for a file (counts from --json, the bounds from
// --meshes), in the shape the assimp peer gives them, for the cross-checks against assimp.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/assimp_geometry.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {

// What korvaine-inspect prints for ARGUMENTS; a failed run fails the test.
inline std::string inspect_output(const std::vector<std::string>& arguments) {
  auto options = parse_arguments(arguments);
  EXPECT_TRUE(options.ok());
  std::ostringstream out, err;
  EXPECT_EQ(run(*options, out, err), 0) << err.str();
  return out.str();
}

inline test_support::GeometryFigures inspect_geometry_figures(const std::filesystem::path& path) {
  test_support::GeometryFigures figures;
  const nlohmann::json summary = nlohmann::json::parse(inspect_output({"--json", path.string()}));
  figures.triangles = summary.at("counts").at("triangles").get<std::uint64_t>();
  figures.vertices = summary.at("counts").at("vertices").get<std::uint64_t>();
  figures.segments = summary.at("counts").at("line_segments").get<std::uint64_t>();
  const std::string meshes = inspect_output({"--meshes", path.string()});
  const std::size_t at = meshes.find("  bounds: min (");
  EXPECT_NE(at, std::string::npos) << meshes;
  if (at != std::string::npos) {
    std::sscanf(meshes.c_str() + at, "  bounds: min (%lf, %lf, %lf), max (%lf, %lf, %lf)",
                &figures.min[0], &figures.min[1], &figures.min[2], &figures.max[0], &figures.max[1],
                &figures.max[2]);
  }
  return figures;
}

}  // namespace korvaine::inspect
