// Every truncation and a few corruptions of a small text DXF built here (also with carriage
// returns only, the repair path) and of the stored binary R12 fixture: each one is refused with
// an error text or converts to a valid drawing (tests/support/drawing_invariants.h) and scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "apps/korvaine/src/document/dwg_dxf/dxf_import.h"
#include "tests/support/drawing_invariants.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"

namespace korvaine::document {
namespace {

std::string pair(int code, const std::string& value) { return std::to_string(code) + "\n" + value + "\n"; }

// Header units and extents, two layers and a dashed linetype, a block, and lines, a circle, an
// arc, a bulged polyline and a scaled, rotated insert of the block.
std::string text_drawing() {
  std::string d;
  d += pair(0, "SECTION") + pair(2, "HEADER") + pair(9, "$ACADVER") + pair(1, "AC1015") +
       pair(9, "$INSUNITS") + pair(70, "4") + pair(9, "$EXTMIN") + pair(10, "-1") + pair(20, "-1") +
       pair(9, "$EXTMAX") + pair(10, "30") + pair(20, "20") + pair(0, "ENDSEC");
  d += pair(0, "SECTION") + pair(2, "TABLES") + pair(0, "TABLE") + pair(2, "LTYPE") + pair(0, "LTYPE") +
       pair(2, "DASHED") + pair(73, "2") + pair(40, "1.5") + pair(49, "1.0") + pair(49, "-0.5") +
       pair(0, "ENDTAB") + pair(0, "TABLE") + pair(2, "LAYER") + pair(0, "LAYER") + pair(2, "walls") +
       pair(62, "1") + pair(6, "CONTINUOUS") + pair(0, "LAYER") + pair(2, "hidden") + pair(62, "5") +
       pair(6, "DASHED") + pair(0, "ENDTAB") + pair(0, "ENDSEC");
  d += pair(0, "SECTION") + pair(2, "BLOCKS") + pair(0, "BLOCK") + pair(2, "mark") + pair(70, "0") +
       pair(10, "0") + pair(20, "0") + pair(0, "LINE") + pair(8, "0") + pair(10, "0") + pair(20, "0") +
       pair(11, "1") + pair(21, "1") + pair(0, "CIRCLE") + pair(8, "walls") + pair(10, "0") + pair(20, "0") +
       pair(40, "0.5") + pair(0, "ENDBLK") + pair(0, "ENDSEC");
  d += pair(0, "SECTION") + pair(2, "ENTITIES") + pair(0, "LINE") + pair(8, "walls") + pair(10, "0") +
       pair(20, "0") + pair(11, "20") + pair(21, "0") + pair(0, "LINE") + pair(8, "hidden") + pair(10, "0") +
       pair(20, "5") + pair(11, "20") + pair(21, "5") + pair(0, "CIRCLE") + pair(8, "walls") + pair(62, "3") +
       pair(10, "10") + pair(20, "10") + pair(40, "2") + pair(0, "ARC") + pair(8, "walls") + pair(10, "5") +
       pair(20, "5") + pair(40, "3") + pair(50, "10") + pair(51, "200") + pair(0, "LWPOLYLINE") +
       pair(8, "hidden") + pair(90, "3") + pair(70, "1") + pair(10, "0") + pair(20, "10") + pair(42, "0.5") +
       pair(10, "5") + pair(20, "12") + pair(10, "8") + pair(20, "10") + pair(0, "INSERT") + pair(8, "0") +
       pair(2, "mark") + pair(10, "25") + pair(20, "15") + pair(41, "2") + pair(42, "2") + pair(50, "30") +
       pair(0, "ENDSEC") + pair(0, "EOF");
  return d;
}

std::string fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(KORVAINE_DXF_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ImportedContent import(std::span<const std::uint8_t> bytes, const char* name) {
  return import_dxf_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), name);
}

void sweep(std::string_view valid) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size());
  ImportedContent content = import(bytes, "valid.dxf");
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(!content.items.empty() || content.scene);
  test_support::expect_valid_drawing(content, "valid.dxf");
  test_support::for_each_hostile_variant(bytes, [](const test_support::HostileVariant& v) {
    SCOPED_TRACE(v.label);
    test_support::expect_refused_or_valid(import(v.bytes, "hostile.dxf"), {}, test_support::Accepted::any);
  });
}

TEST(DxfHostile, text_variants_are_refused_or_convert) { sweep(text_drawing()); }

// The line-ending repair path: the same drawing with carriage returns only.
TEST(DxfHostile, carriage_return_variants_are_refused_or_convert) {
  std::string text = text_drawing();
  std::replace(text.begin(), text.end(), '\n', '\r');
  sweep(text);
}

// The 3D fixtures: a scene of 3D faces, lines and a polyface, and a MESH in binary form.
TEST(DxfHostile, three_d_variants_are_refused_or_convert) {
  for (const char* name : {"faces3d_r2018.dxf", "mesh_r2018_bin.dxf"}) {
    SCOPED_TRACE(name);
    const std::string valid = fixture_bytes(name);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size());
    ImportedContent content = import(bytes, name);
    ASSERT_FALSE(content.failed()) << content.error;
    ASSERT_TRUE(content.scene);
    test_support::expect_valid_drawing(content, name);
    test_support::for_each_hostile_variant(bytes, [](const test_support::HostileVariant& v) {
      SCOPED_TRACE(v.label);
      test_support::expect_refused_or_valid(import(v.bytes, "hostile.dxf"), {}, test_support::Accepted::any);
    });
  }
}

TEST(DxfHostile, binary_variants_are_refused_or_convert) {
  const std::string bytes = fixture_bytes("entities_r12_bin.dxf");
  ASSERT_FALSE(bytes.empty());
  sweep(bytes);
}

}  // namespace
}  // namespace korvaine::document

namespace korvaine::document {
namespace {

TEST(DxfHostile, an_insert_array_that_would_take_gigabytes_ends_with_the_memory_limit) {
  // One INSERT of a one-line block in 3,000 rows by 3,000 columns: nine million items.
  ImportedContent content =
      load_dxf_file(std::string(KORVAINE_HOSTILE_FIXTURES) + "/M_dxf_minsert_3000x3000.dxf");
  ASSERT_TRUE(content.failed());
  EXPECT_EQ(content.error, "DXF block expansion exceeds the memory limit of 2147483648 bytes");
}

}  // namespace
}  // namespace korvaine::document
