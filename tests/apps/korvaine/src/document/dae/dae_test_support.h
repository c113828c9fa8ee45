// Shared helpers of the COLLADA importer tests: write a DaeWriter's file into a temporary
// folder and import it, checking the scene invariants after every successful load.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "apps/korvaine/src/document/dae/dae_import.h"
#include "apps/korvaine/src/document/dae/dae_internal.h"
#include "tests/apps/korvaine/src/document/dae/dae_writer.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::test_support {

inline document::ImportedContent import_dae_text(const TempFolder& folder, const std::string& text,
                                                 const document::dae::DaeLimits& limits = {}) {
  const auto path = folder.text_file("model.dae", text);
  document::ImportedContent content = document::dae::import_dae_file(path, limits);
  if (!content.failed()) {
    EXPECT_TRUE(content.scene.has_value());
    if (content.scene) expect_valid_scene(*content.scene);
  }
  return content;
}

inline document::ImportedContent import_dae(const TempFolder& folder, const DaeWriter& writer,
                                            const document::dae::DaeLimits& limits = {}) {
  return import_dae_text(folder, writer.text(), limits);
}

// A segment from (0, 0, 0) to (0, 0, 1) as a lines geometry "<id>".
inline std::string segment_geometry(const std::string& id, const std::vector<double>& ends = {0, 0, 0, 0, 0, 1}) {
  return mesh_geometry(id, ends, "<lines count=\"1\">" + vertex_input(id) + "<p>0 1</p></lines>");
}

// A row-major matrix element translating by (x, y, z).
inline std::string translation_matrix(double x, double y, double z) {
  return "1 0 0 " + join_numbers({x}) + " 0 1 0 " + join_numbers({y}) + " 0 0 1 " + join_numbers({z}) + " 0 0 0 1";
}

}  // namespace korvaine::test_support
