#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "formats/dxf/dxf_reader.h"

namespace korvaine::document {
namespace {

TEST(DwgImport, is_unavailable_in_this_build) {
  EXPECT_EQ(load_dwg_file("plan.dwg").error, "could not read DWG: DWG import is not available in this build");
}

TEST(DwgImport, a_drawing_of_text_has_no_mesh_content) {
  const std::string dxf =
      "0\nSECTION\n2\nENTITIES\n0\nMTEXT\n50\n90\n0\nENDSEC\n0\nEOF\n";
  auto read = dxf::read_dxf(dxf);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(dxf_has_mesh_entities(*read));
}

TEST(DwgImport, mesh_content_is_a_mesh_class_or_a_large_polyface) {
  dxf::Drawing drawing;
  dxf::DxfClass mesh_class;
  mesh_class.record_name = "Mesh";
  drawing.classes.push_back(mesh_class);
  EXPECT_TRUE(dxf_has_mesh_entities(drawing));
  drawing.classes.clear();
  dxf::Polyline polyface;
  polyface.flags = 64;
  polyface.vertices.resize(32767);
  dxf::Entity entity;
  entity.kind = dxf::EntityKind::polyline;
  entity.data = polyface;
  drawing.entities.push_back(entity);
  EXPECT_FALSE(dxf_has_mesh_entities(drawing));
  drawing.entities[0].as_mutable<dxf::Polyline>()->vertices.emplace_back();
  EXPECT_TRUE(dxf_has_mesh_entities(drawing));
}

}  // namespace
}  // namespace korvaine::document
