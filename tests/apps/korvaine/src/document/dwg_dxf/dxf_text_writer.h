// Small text DXF files written by the tests of the 3D conversion: group pairs, sections, a LAYER
// table, the MESH class and the entities those tests use. Test code only.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvaine::test_dxf {

using Point = std::array<double, 3>;

inline std::string number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

struct DxfText {
  std::string text;

  DxfText& pair(int code, std::string_view value) {
    text += std::to_string(code) + "\n" + std::string(value) + "\n";
    return *this;
  }
  DxfText& real(int code, double value) { return pair(code, number(value)); }
  DxfText& integer(int code, long long value) { return pair(code, std::to_string(value)); }
  DxfText& point(int code, const Point& p) { return real(code, p[0]).real(code + 10, p[1]).real(code + 20, p[2]); }
  DxfText& section(std::string_view name) { return pair(0, "SECTION").pair(2, name); }
  DxfText& end_section() { return pair(0, "ENDSEC"); }
  DxfText& mesh_class() {
    return section("CLASSES").pair(0, "CLASS").pair(1, "MESH").pair(2, "AcDbSubDMesh").pair(3, "ObjectDBX Classes")
        .end_section();
  }
  // Layers with their colour numbers.
  DxfText& layers(const std::vector<std::pair<std::string, int>>& entries) {
    section("TABLES").pair(0, "TABLE").pair(2, "LAYER");
    for (const auto& [name, colour] : entries) pair(0, "LAYER").pair(2, name).integer(70, 0).integer(62, colour);
    return pair(0, "ENDTAB").end_section();
  }
  DxfText& line(const Point& a, const Point& b, std::string_view layer = "0") {
    return pair(0, "LINE").pair(8, layer).point(10, a).point(11, b);
  }
  DxfText& face(const std::array<Point, 4>& c, int flags = 0, std::string_view layer = "0") {
    pair(0, "3DFACE").pair(8, layer);
    for (int i = 0; i < 4; ++i) point(10 + i, c[i]);
    return integer(70, flags);
  }
  // A polyface: its vertices, then its face records (four numbers each).
  DxfText& polyface(const std::vector<Point>& vertices, const std::vector<std::array<int, 4>>& faces,
                    std::string_view layer = "0") {
    pair(0, "POLYLINE").pair(8, layer).integer(66, 1).point(10, {0, 0, 0}).integer(70, 64);
    for (const Point& v : vertices) pair(0, "VERTEX").pair(8, layer).point(10, v).integer(70, 192);
    for (const auto& f : faces) {
      pair(0, "VERTEX").pair(8, layer).point(10, {0, 0, 0}).integer(70, 128);
      for (int i = 0; i < 4; ++i) {
        if (f[i] != 0) integer(71 + i, f[i]);
      }
    }
    return pair(0, "SEQEND");
  }
  // A MESH with its vertex list and face list (corner count, then the vertex numbers).
  DxfText& mesh(const std::vector<Point>& vertices, const std::vector<int>& faces, std::string_view layer = "0") {
    pair(0, "MESH").pair(8, layer).pair(100, "AcDbEntity").pair(100, "AcDbSubDMesh").integer(71, 2).integer(72, 0);
    integer(91, 0).integer(92, static_cast<long long>(vertices.size()));
    for (const Point& v : vertices) point(10, v);
    integer(93, static_cast<long long>(faces.size()));
    for (int f : faces) integer(90, f);
    return integer(94, 0).integer(95, 0).integer(90, 0);
  }
  DxfText& eof() { return pair(0, "EOF"); }
};

}  // namespace korvaine::test_dxf
