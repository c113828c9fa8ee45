#include "apps/korvaine/src/document/dwg_dxf/drawing_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "apps/korvaine/src/document/dwg_dxf/dxf_drawing.h"

namespace korvaine::document {
namespace {

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ProductionDrawingReaders, reads_dxf_bytes_with_the_given_code_page) {
  const std::string dxf =
      "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1009\n0\nENDSEC\n"
      "0\nSECTION\n2\nTABLES\n0\nTABLE\n2\nLAYER\n0\nLAYER\n2\nB\xFCro\n62\n3\n0\nENDTAB\n0\nENDSEC\n"
      "0\nSECTION\n2\nENTITIES\n0\nMTEXT\n50\n90\n0\nENDSEC\n0\nEOF\n";
  auto read = production_drawing_readers().read_dxf_bytes(as_bytes(dxf), default_dxf_code_page);
  ASSERT_TRUE(read.ok()) << read.error();
  const dxf::Drawing* drawing = dxf_drawing_of(*read.value());
  ASSERT_NE(drawing, nullptr);
  ASSERT_EQ(drawing->layers.size(), 1u);
  EXPECT_EQ(drawing->layers[0].name, "B\xC3\xBCro");

  production_drawing_readers().convert_mtext_rotations_to_radians(*read.value());
  EXPECT_DOUBLE_EQ(drawing->entities.at(0).as<dxf::MText>()->rotation, M_PI / 2);
  EXPECT_FALSE(production_drawing_readers().dxf_has_mesh_entities(*read.value()));
}

TEST(ProductionDrawingReaders, reports_reader_errors_and_mesh_content) {
  auto bad = production_drawing_readers().read_dxf_bytes(as_bytes("0\nSECTION\n"), default_dxf_code_page);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("DXF ends"), std::string::npos) << bad.error();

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
