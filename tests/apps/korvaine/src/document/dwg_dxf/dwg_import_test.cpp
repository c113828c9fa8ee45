/*
 * Checks how a decoded DWG document becomes DXF and is read back, starting from single bytes and
 * ending with the full import. Hand-built binary and text records exercise is_binary_dxf and
 * repair_alignment_grip_codes first. Documents made with DwgBuilder, or read from sample files,
 * then go through round_trip_dwg_as_dxf, where the tests look at which form was read, what came
 * back and which error text a limit gives. The last tests call the importer and compare the
 * content it returns.
 */
#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <map>
#include <set>

#include "apps/korvaine/src/document/drawing_bounds.h"
#include "apps/korvaine/src/document/dwg_dxf/binary_dxf_checks.h"
#include "apps/korvaine/src/document/dwg_dxf/dwg_to_dxf.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh.h"
#include "formats/dwg/dwg_reader.h"
#include "formats/dxf/dxf_reader.h"
#include "formats/dxf/group_reader.h"
#include "libs/base/text.h"
#include "tests/apps/korvaine/src/document/dwg_dxf/dwg_documents.h"

namespace korvaine::document {
namespace {

using test::DwgBuilder;
using Bytes = std::vector<std::uint8_t>;

// ---- byte checks ----

// Binary DXF records: the sentinel, then (code, raw value bytes) pairs.
Bytes binary(std::initializer_list<std::pair<int, std::string>> records, std::size_t sentinel_bytes = 22) {
  // A count below 22 cuts the sentinel short, which is how the 21-byte case is made.
  Bytes out(dxf::binary_sentinel.begin(), dxf::binary_sentinel.begin() + static_cast<std::ptrdiff_t>(sentinel_bytes));
  for (const auto& [code, value] : records) {
    // The code goes out as 16 bits, low byte first: 330 becomes 4A 01, and -5 becomes FB FF. The
    // value bytes follow as given, so the caller must supply a text's zero byte or a chunk's
    // length byte.
    out.push_back(static_cast<std::uint8_t>(code & 0xFF));
    out.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFF));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// Binary DXF ends a text value with a zero byte; leaving z() out is how a case makes an
// unterminated text.
std::string z(std::string_view text) { return std::string(text) + '\0'; }
// One 64-bit real of value 0. It has to stand above grip_records, because namespace-scope objects
// in one file are initialized in the order they are defined.
const std::string real_bytes(8, '\0');

// The name becomes part of the generated test name, so it may hold only letters, digits and
// underscores and must be unique; `complete` is the expected answer.
struct BinaryCase {
  const char* name;
  Bytes bytes;
  bool complete;
};

class IsBinaryDxf : public ::testing::TestWithParam<BinaryCase> {};

// One bad record anywhere makes the answer false, since a binary file has no line ends to find the
// next record by: each record's start depends on the length of the one before.
TEST_P(IsBinaryDxf, accepts_only_complete_ascii_records) {
  EXPECT_EQ(is_binary_dxf(GetParam().bytes), GetParam().complete);
}

// Code 150 has no known layout here, so this sequence is refused as it stands and accepted once
// 150 and 160 are renumbered to 141 and 142.
const Bytes grip_records = binary({{100, z("AcDbBlockAlignmentGrip")}, {140, real_bytes}, {150, real_bytes},
                                   {160, real_bytes}, {0, z("EOF")}});

// The repair works in place, so the argument is taken by value: the caller's bytes stay as they
// were and can be compared with the result.
Bytes repaired(Bytes bytes) {
  repair_alignment_grip_codes(bytes);
  return bytes;
}

// In the chunk cases the first byte is the length: 5 promises five bytes where three follow. The
// literal is split after \x03 because a, b and c are hex digits and would be taken into the
// escape. For code 450 with eight zero bytes, four are the value; the other four read as a group 0
// with an empty text plus one stray byte, so the record sequence does not end cleanly.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsBinaryDxf,
    ::testing::Values(
        BinaryCase{"sentinel_alone", binary({}), true},
        BinaryCase{"sentinel_of_21_bytes", binary({}, 21), false},
        BinaryCase{"empty", Bytes{}, false},
        BinaryCase{"one_record", binary({{0, z("EOF")}}), true},
        BinaryCase{"one_byte_left_over", [] { auto b = binary({{0, z("EOF")}}); b.push_back(0); return b; }(), false},
        BinaryCase{"record_cut_short", binary({{10, std::string(4, '\0')}}), false},
        BinaryCase{"text_without_its_zero", binary({{1, "abc"}}), false},
        BinaryCase{"text_byte_0x80", binary({{8, z("W\x80nde")}}), false},
        BinaryCase{"handle", binary({{330, z("1F")}}), true},
        BinaryCase{"unknown_code", binary({{80, std::string(2, '\0')}}), false},
        BinaryCase{"negative_code", binary({{-5, std::string(2, '\0')}}), false},
        BinaryCase{"flag_16_32_64_bit", binary({{290, "\x01"}, {70, "\0\0"}, {90, "\0\0\0\0"}, {160, real_bytes}}),
                   true},
        BinaryCase{"chunk", binary({{310, std::string("\x03" "abc", 4)}}), true},
        BinaryCase{"chunk_cut_short", binary({{310, std::string("\x05" "abc", 4)}}), false},
        BinaryCase{"chunk_without_length", binary({{310, ""}}), false},
        BinaryCase{"gradient_flag_of_4_bytes", binary({{450, std::string(4, '\0')}}), true},
        BinaryCase{"gradient_flag_of_8_zero_bytes", binary({{450, std::string(8, '\0')}}), false},
        BinaryCase{"code_150_before_the_repair", grip_records, false},
        BinaryCase{"code_150_after_the_repair", repaired(grip_records), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The 16-bit codes of a binary DXF's records, in order (every value of a known layout).
std::vector<int> binary_codes(const Bytes& bytes) {
  // The reader stops at the first record it cannot lay out, so a wrong code shows up as a list
  // that ends early.
  std::vector<int> codes;
  const std::string data(bytes.begin(), bytes.end());
  dxf::GroupReader reader(data);
  dxf::GroupPair pair;
  while (reader.next(pair)) codes.push_back(pair.code);
  return codes;
}

TEST(AlignmentGripRepair, binary_renumbers_only_inside_the_grip_subclass) {
  const Bytes fixed = repaired(grip_records);
  // A code takes two bytes whatever its number, so the binary repair overwrites and never moves
  // data.
  EXPECT_EQ(fixed.size(), grip_records.size());
  // 140 keeps its number, 150 becomes 141 and 160 becomes 142; the closing 0 shows that the walk
  // reached EOF.
  EXPECT_EQ(binary_codes(fixed), (std::vector<int>{100, 140, 141, 142, 0}));
  // A group 0 closes the subclass: the walk then meets 150 as a code of unknown layout and stops.
  const Bytes after_zero = binary({{100, z("AcDbBlockAlignmentGrip")}, {0, z("X")}, {150, real_bytes}});
  EXPECT_EQ(repaired(after_zero), after_zero);
  // The subclass name must match in full; one more letter makes it another subclass, whose 150
  // stays.
  const Bytes longer_name = binary({{100, z("AcDbBlockAlignmentGripX")}, {150, real_bytes}});
  EXPECT_EQ(repaired(longer_name), longer_name);
  // Another subclass marker closes it as well.
  const Bytes other = binary({{100, z("AcDbBlockAlignmentGrip")}, {100, z("AcDbOther")}, {160, real_bytes}});
  EXPECT_EQ(repaired(other), other);
  // A file of only the sentinel has no record to walk and must come back unchanged.
  const Bytes tiny(dxf::binary_sentinel.begin(), dxf::binary_sentinel.end());
  EXPECT_EQ(repaired(tiny), tiny);
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// In the text form a code is a line of its own, so its length may change: "  150" becomes "141"
// without the padding, while a CRLF line end is kept.
TEST(AlignmentGripRepair, text_renumbers_codes_inside_the_grip_subclass) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The marker's value is compared without its surrounding blanks. A group 0 ends the subclass, so
  // the later 150 in the first case stays. A final code line without a value is not a pair and is
  // left alone, but a final value needs no line end.
  const Case cases[] = {
      {"inside",
       "100\nAcDbBlockAlignmentGrip\n140\n1\n  150\n2\n160\n3\n  0\nX\n  150\n4\n",
       "100\nAcDbBlockAlignmentGrip\n140\n1\n  141\n2\n142\n3\n  0\nX\n  150\n4\n"},
      {"crlf_and_blanks", "100\r\n  AcDbBlockAlignmentGrip \r\n150\r\n2\r\n", "100\r\n  AcDbBlockAlignmentGrip \r\n141\r\n2\r\n"},
      {"name_plus_one_letter", "100\nAcDbBlockAlignmentGripX\n150\n2\n", "100\nAcDbBlockAlignmentGripX\n150\n2\n"},
      {"last_value_without_line_end", "100\nAcDbBlockAlignmentGrip\n160\n3", "100\nAcDbBlockAlignmentGrip\n142\n3"},
      {"code_line_without_value", "100\nAcDbBlockAlignmentGrip\n150", "100\nAcDbBlockAlignmentGrip\n150"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repaired(text_bytes(c.in)), text_bytes(c.out));
  }
}

// ---- the route ----

dxf::Vec3 v(double x, double y, double z = 0) { return {x, y, z}; }

// Lines whose coordinates take many digits as text, so the text form is larger than the binary.
void add_lines(DwgBuilder& b, int count) {
  // Handles run up from 0x200, so fewer than 256 lines keep clear of the mesh at 0x300. A
  // coordinate such as 1/3 takes 8 bytes in binary but well over a dozen characters as text.
  for (int i = 0; i < count; ++i) {
    b.add(0x200 + static_cast<std::uint64_t>(i), 19, "LINE",
          dxf::Line{.start = v(1.0 / 3 + i, 2.0 / 3), .end = v(4.0 / 7, 5.0 / 9)});
  }
}

// The entity data holds only the type name; the geometry sits in `detail`, so both must be set for
// the mesh to be written.
void add_mesh(DwgBuilder& b) {
  auto& mesh = b.add(0x300, 600, "MESH", dxf::OtherEntity{"MESH"});
  // The face list gives a corner count and then that many vertex indices counted from 0: {3, 0, 1,
  // 2} is a single triangle over the three vertices.
  mesh.detail = dxf::Boxed<dwg::DwgMesh>(
      dwg::DwgMesh{.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}, .face_list = {3, 0, 1, 2}});
}

// Measures a form so that a test can set a limit that one form meets and the other exceeds. A
// failed write gives 0 besides the failed expectation.
std::uint64_t written_size(const dwg::DwgDocument& doc, dxf::DxfForm form) {
  auto bytes = write_dwg_as_dxf(doc, form);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? bytes->size() : 0;
}

TEST(DwgRoundTrip, an_ascii_drawing_is_read_from_its_binary_form) {
  DwgBuilder b;
  add_lines(b, 3);
  auto trip = round_trip_dwg_as_dxf(b.doc, dxf::default_dxf_output_limit_bytes);
  ASSERT_TRUE(trip.ok()) << trip.error();
  EXPECT_TRUE(trip->binary);
  EXPECT_TRUE(trip->drawing.binary);
  EXPECT_TRUE(is_binary_dxf(trip->dxf));
  EXPECT_EQ(trip->drawing.entities.size(), 3u);
  // Without mesh content nothing needs the text form, so a drawing read from binary has no scan
  // text.
  EXPECT_FALSE(trip->scan_text().has_value());
}

TEST(DwgRoundTrip, a_non_ascii_name_makes_the_route_read_the_text_form) {
  // The bytes C3 A4 are one UTF-8 letter. Both are above 0x7F, which is_binary_dxf does not accept
  // in a text value.
  DwgBuilder b("W\xC3\xA4nde");
  add_lines(b, 1);
  auto binary = write_dwg_as_dxf(b.doc, dxf::DxfForm::binary);
  ASSERT_TRUE(binary.ok());
  // The binary write itself succeeds; it is the check of its bytes that sends the route on to the
  // text form.
  EXPECT_FALSE(is_binary_dxf(*binary));
  auto trip = round_trip_dwg_as_dxf(b.doc, dxf::default_dxf_output_limit_bytes);
  ASSERT_TRUE(trip.ok()) << trip.error();
  EXPECT_FALSE(trip->binary);
  EXPECT_FALSE(trip->drawing.binary);
  EXPECT_EQ(trip->drawing.layer_names.name(trip->drawing.entities.at(0).layer), "W\xC3\xA4nde");
  // The text read is the text the mesh scans get.
  ASSERT_TRUE(trip->scan_text().has_value());
  // Comparing addresses shows that the scan text is the buffer held by `trip` and not a copy, so
  // it may be used only while `trip` lives.
  EXPECT_EQ(trip->scan_text()->data(), trip->dxf.data());
}

TEST(DwgRoundTrip, mesh_content_read_from_the_binary_form_still_gives_the_scans_text) {
  DwgBuilder b;
  add_mesh(b);
  auto trip = round_trip_dwg_as_dxf(b.doc, dxf::default_dxf_output_limit_bytes);
  ASSERT_TRUE(trip.ok()) << trip.error();
  EXPECT_TRUE(trip->binary);
  // The drawing comes from the binary form here, so the text for the mesh scans is a second write
  // kept in its own member.
  ASSERT_TRUE(trip->mesh_text.has_value());
  const std::string text(trip->mesh_text->begin(), trip->mesh_text->end());
  EXPECT_TRUE(text.starts_with("  0\nSECTION\n"));
  EXPECT_NE(text.find("AcDbSubDMesh"), std::string::npos);
  // The conversion turns the MESH into a scene.
  ImportedContent content = import_dwg_document(b.doc, "mesh.dwg");
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.scene.has_value());
}

// The words after "could not decode DWG" tell which write hit the limit: "geometry" for the first
// binary write, "text" for the fallback, "mesh geometry" for the extra text. Each block below lets
// the earlier writes pass so that exactly one of them fails.
TEST(DwgRoundTrip, every_write_stops_at_the_output_limit_with_its_own_text) {
  const std::string over = "the DXF of this drawing exceeds the safety limit of ";
  {
    DwgBuilder b;
    add_lines(b, 2);
    auto trip = round_trip_dwg_as_dxf(b.doc, 1000);
    ASSERT_FALSE(trip.ok());
    EXPECT_EQ(trip.error(), "could not decode DWG geometry: " + over + "1000 bytes");
  }
  {
    DwgBuilder b("W\xC3\xA4nde");  // binary refused; the text is larger than the binary
    add_lines(b, 40);
    // The limit equals the size of the binary form. That write still fits, since a size equal to
    // the limit is allowed, and only the larger text can exceed it.
    const std::uint64_t limit = written_size(b.doc, dxf::DxfForm::binary);
    // Guards the set-up: were the text no larger than the binary, the limit would never be
    // reached.
    ASSERT_GT(written_size(b.doc, dxf::DxfForm::text), limit);
    auto trip = round_trip_dwg_as_dxf(b.doc, limit);
    ASSERT_FALSE(trip.ok());
    EXPECT_EQ(trip.error(), "could not decode DWG text: " + over + std::to_string(limit) + " bytes");
  }
  {
    DwgBuilder b;
    add_lines(b, 40);
    // With ASCII names the binary form is accepted and read; the mesh then asks for the text as
    // well, and that write goes over.
    add_mesh(b);
    const std::uint64_t limit = written_size(b.doc, dxf::DxfForm::binary);
    ASSERT_GT(written_size(b.doc, dxf::DxfForm::text), limit);
    auto trip = round_trip_dwg_as_dxf(b.doc, limit);
    ASSERT_FALSE(trip.ok());
    EXPECT_EQ(trip.error(), "could not decode DWG mesh geometry: " + over + std::to_string(limit) + " bytes");
  }
  // The importer's option is the limit the route uses.
  DwgBuilder b;
  add_lines(b, 2);
  // The importer passes the route's error on word for word, with no prefix of its own.
  ImportedContent content = import_dwg_document(b.doc, "plan.dwg", {.dxf_output_limit_bytes = 1000});
  EXPECT_EQ(content.error, "could not decode DWG geometry: " + over + "1000 bytes");
}

TEST(DwgRoundTrip, a_drawing_with_alignment_grips_reads_in_both_forms) {
  // The layer name picks the form: "Walls" is ASCII and stays binary, the other name forces text.
  // The grip must be readable both ways.
  for (const char* layer : {"Walls", "W\xC3\xA4nde"}) {
    DwgBuilder b(layer);
    add_lines(b, 1);
    dwg::DwgObject grip;
    grip.handle = 0x400;
    grip.type = 510;
    grip.type_name = "BLOCKALIGNMENTGRIP";
    grip.class_name = "AcDbBlockAlignmentGrip";
    b.doc.objects.push_back(grip);
    auto trip = round_trip_dwg_as_dxf(b.doc, dxf::default_dxf_output_limit_bytes);
    ASSERT_TRUE(trip.ok()) << trip.error();
    // The string_view compares characters; comparing the two const char pointers would test
    // addresses.
    EXPECT_EQ(trip->binary, std::string_view(layer) == "Walls");
    // The grip is an object and not a drawn entity, so only the line is counted.
    EXPECT_EQ(trip->drawing.entities.size(), 1u);
  }
}

TEST(DwgRoundTrip, polyface_vertex_numbers_binary_cannot_hold_are_read_from_the_text_form) {
  DwgBuilder b;
  // Flag 64 marks a polyface, here with 3 vertices and 1 face. Vertices with flags 192 (128 + 64)
  // carry locations; the one with 128 alone is a face record, whose numbers count from 1, with 0
  // for the unused fourth corner.
  dxf::Polyline polyface{.flags = 64, .mesh_m = 3, .mesh_n = 1};
  polyface.vertices = {{.location = v(0, 0), .flags = 192}, {.location = v(1, 0), .flags = 192},
                       {.location = v(0, 1), .flags = 192}, {.flags = 128, .face = {1, 2, 40000, 0}}};
  b.add(0x100, 29, "POLYLINE_PFACE", dxf::Boxed<dxf::Polyline>(polyface));
  auto binary = write_dwg_as_dxf(b.doc, dxf::DxfForm::binary);
  ASSERT_TRUE(binary.ok());
  // An empty result without an error is how the writer reports that binary cannot hold the
  // drawing: 40000 is above 32767, the largest signed 16-bit number.
  EXPECT_TRUE(binary->empty());
  auto trip = round_trip_dwg_as_dxf(b.doc, dxf::default_dxf_output_limit_bytes);
  ASSERT_TRUE(trip.ok()) << trip.error();
  EXPECT_FALSE(trip->binary);
  // Index 3 is the face record after the three locations. The number survives although no such
  // vertex exists.
  EXPECT_EQ(trip->drawing.entities.at(0).as<dxf::Polyline>()->vertices.at(3).face[2], 40000);
}

TEST(DwgRoundTrip, every_written_document_declares_ac1032) {
  DwgBuilder b;
  b.doc.version = dwg::DwgVersion::AC1015;
  add_lines(b, 1);
  auto trip = round_trip_dwg_as_dxf(b.doc, dxf::default_dxf_output_limit_bytes);
  ASSERT_TRUE(trip.ok());
  // The route changes the document it is given, setting its version to AC1032. A caller that still
  // needs the original version must pass a copy.
  EXPECT_EQ(b.doc.version, dwg::DwgVersion::AC1032);
  EXPECT_EQ(trip->drawing.header.acad_version, "AC1032");
}

// The extents of what an MTEXT of "Korvaine" with this x-axis direction draws.
Extents2d drawn_mtext(dxf::Vec3 x_direction, double* rotation_read) {
  DwgBuilder b;
  b.add(0x100, 44, "MTEXT",
        dxf::Boxed<dxf::MText>(dxf::MText{.insertion = v(0, 0), .x_direction = x_direction,
                                          .has_x_direction = true, .height = 10, .text = "Korvaine"}));
  // The round trip modifies its argument, so it gets a copy and the import below starts from the
  // untouched document.
  dwg::DwgDocument copy = b.doc;
  auto trip = round_trip_dwg_as_dxf(copy, dxf::default_dxf_output_limit_bytes);
  EXPECT_TRUE(trip.ok());
  // Written only on success; the callers start from -1, so a failed trip cannot look like a
  // rotation of 0.
  if (trip.ok()) *rotation_read = trip->drawing.entities.at(0).as<dxf::MText>()->rotation;
  DwgImportOptions options;
  // A fixed font directory makes both texts measure with the same glyphs, whatever fonts the
  // machine has.
  options.conversion.font_roots = std::vector<std::filesystem::path>{KORVAINE_DEJAVU_DIR};
  ImportedContent content = import_dwg_document(b.doc, "text.dwg", options);
  EXPECT_FALSE(content.failed()) << content.error;
  EXPECT_FALSE(content.items.empty());
  return compute_drawing_bounds(content.items).value_or(Extents2d{});
}

TEST(DwgRoundTrip, an_mtext_turned_by_its_x_axis_is_written_and_drawn_at_90_degrees) {
  double along = -1, turned = -1;
  const Extents2d flat = drawn_mtext(v(1, 0), &along);
  const Extents2d up = drawn_mtext(v(0, 1), &turned);
  // The angle comes from the direction vector: (1, 0) gives 0 degrees and (0, 1) gives 90, both
  // exact enough to compare without a tolerance.
  EXPECT_EQ(along, 0);
  EXPECT_EQ(turned, 90);
  // The text must be wider than high, or swapping width and height would prove nothing.
  ASSERT_GT(flat.width(), flat.height());
  // Turned a quarter: the long side now runs along y.
  EXPECT_NEAR(up.height(), flat.width(), 1e-6 * flat.width());
  // The tolerance is again scaled by the long side, so both checks allow the same absolute error.
  EXPECT_NEAR(up.width(), flat.height(), 1e-6 * flat.width());
}

// The sample stores every dimension block under the bare name "*D": each of its nine dimensions
// still reaches the DXF drawing with a block of its own, drawn where that dimension is.
TEST(DwgRoundTrip, every_dimension_keeps_its_own_block) {
  for (const char* name : {"example_r13.dwg", "example_2018.dwg"}) {
    SCOPED_TRACE(name);
    auto document = dwg::read_dwg_file(std::string(KORVAINE_DWG_FIXTURES) + "/" + name);
    ASSERT_TRUE(document.ok()) << document.error();
    auto trip = round_trip_dwg_as_dxf(*document, dxf::default_dxf_output_limit_bytes);
    ASSERT_TRUE(trip.ok()) << trip.error();
    const dxf::Drawing& drawing = trip->drawing;
    std::map<std::string, const dxf::Block*> blocks;
    // Both sides go through key(), so a dimension finds its block by the same spelling. The
    // pointers refer into trip->drawing, which must outlive the map.
    for (const dxf::Block& b : drawing.blocks) blocks[std::string(drawing.block_names.key(b.name))] = &b;
    std::set<std::string> names;
    std::set<std::pair<double, double>> places;  // the lowest corner of each block's points
    for (const dxf::Entity& e : drawing.entities) {
      const dxf::Dimension* dimension = e.as<dxf::Dimension>();
      if (dimension == nullptr) continue;
      const std::string key(drawing.block_names.key(dimension->block_name));
      names.insert(key);
      // This has to come before blocks[key] below: operator[] would insert a null pointer for a
      // missing name, and the loop would then dereference it.
      ASSERT_TRUE(blocks.contains(key)) << key;
      // Starting at infinity lets the minimum take the first point, and leaves a block without
      // usable points recognisable in the isfinite check.
      double x = INFINITY, y = INFINITY;
      // x and y are lowered separately, so the corner need not be a point of the block: (0, 5) and
      // (3, 1) give (0, 1).
      auto add = [&](const dxf::Vec3& p) { x = std::min(x, p.x), y = std::min(y, p.y); };
      for (const dxf::Entity& part : blocks[key]->entities) {
        if (const dxf::Line* l = part.as<dxf::Line>()) add(l->start), add(l->end);
        if (const dxf::Solid* solid = part.as<dxf::Solid>()) add(solid->corners[0]);
        if (const dxf::MText* text = part.as<dxf::MText>()) add(text->insertion);
      }
      ASSERT_TRUE(std::isfinite(x)) << key << " is empty";
      places.insert({x, y});
    }
    // Sets drop duplicates, so nine names mean that no two dimensions share a block, and nine
    // places mean that the blocks are not copies of one drawn at the same spot.
    EXPECT_EQ(names.size(), 9u);
    EXPECT_EQ(places.size(), 9u);
  }
}

// The R13 sample's old-style 2D polylines (POLYLINE_2D objects owning VERTEX_2D objects) reach
// the DXF drawing as POLYLINE entities holding every one of their vertices.
TEST(DwgRoundTrip, old_style_2d_polylines_keep_their_vertices) {
  auto document = dwg::read_dwg_file(std::string(KORVAINE_DWG_FIXTURES) + "/example_r13.dwg");
  ASSERT_TRUE(document.ok()) << document.error();
  std::size_t stored_polylines = 0, stored_vertices = 0;
  for (const dwg::DwgObject& o : document->objects) {
    // The comparison adds 1 or 0. Type 15 is POLYLINE_2D and type 10 is VERTEX_2D.
    stored_polylines += o.type == 15;
    stored_vertices += o.type == 10;
  }
  // Without this the test would pass on a sample with no such polylines, as zero equals zero.
  ASSERT_GT(stored_polylines, 0u);
  auto trip = round_trip_dwg_as_dxf(*document, dxf::default_dxf_output_limit_bytes);
  ASSERT_TRUE(trip.ok()) << trip.error();
  std::size_t polylines = 0, vertices = 0;
  auto count = [&](const std::vector<dxf::Entity>& entities) {
    for (const dxf::Entity& e : entities) {
      const dxf::Polyline* p = e.as<dxf::Polyline>();
      // POLYLINE also stands for 3D polylines (8), polygon meshes (16) and polyfaces (64); these
      // were not in the stored count and must be left out here.
      if (p == nullptr || (p->flags & (8 | 16 | 64)) != 0) continue;
      ++polylines;
      vertices += p->vertices.size();
    }
  };
  count(trip->drawing.entities);
  // The stored count covers the whole document, so polylines inside blocks have to be added to
  // those in the entities section.
  for (const dxf::Block& b : trip->drawing.blocks) count(b.entities);
  EXPECT_EQ(polylines, stored_polylines);
  EXPECT_EQ(vertices, stored_vertices);
}

TEST(DwgImport, a_file_that_does_not_read_is_a_dwg_read_error) {
  ImportedContent content = load_dwg_file("/nonexistent/plan.dwg");
  EXPECT_TRUE(content.failed());
  EXPECT_TRUE(content.error.starts_with("could not read DWG: ")) << content.error;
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
  // Mixed case on purpose: the record name must be recognised without regard to case.
  mesh_class.record_name = "Mesh";
  drawing.classes.push_back(mesh_class);
  EXPECT_TRUE(dxf_has_mesh_entities(drawing));
  // The class has to go first, or it alone would make the polyface checks below true.
  drawing.classes.clear();
  dxf::Polyline polyface;
  polyface.flags = 64;
  // 32767 is the largest vertex number a signed 16-bit value can hold, so this polyface still
  // counts as ordinary; one more vertex makes it mesh content.
  polyface.vertices.resize(32767);
  dxf::Entity entity;
  entity.kind = dxf::EntityKind::polyline;
  entity.data = polyface;
  drawing.entities.push_back(entity);
  EXPECT_FALSE(dxf_has_mesh_entities(drawing));
  // The drawing holds its own copy of the entity, so the vertex must be added there; changing
  // `polyface` would have no effect.
  drawing.entities[0].as_mutable<dxf::Polyline>()->vertices.emplace_back();
  EXPECT_TRUE(dxf_has_mesh_entities(drawing));
}

// The drawing saved as 2004, 2007 and 2010 loads to the same 3D scene: as many meshes, line
// segments and loose triangles, the same layers, within the same bounds.
TEST(DwgImport, the_sample_drawing_loads_alike_in_2004_2007_and_2010) {
  struct Loaded {
    std::size_t meshes = 0, segments = 0, triangles = 0;
    std::vector<std::string> layers;
    Bounds3d bounds;
  };
  // The lambda returns a value, where gtest's ASSERT macros cannot be used. A failed load is
  // therefore recorded, and zero counts come back.
  auto load = [](const char* name) {
    ImportedContent content = load_dwg_file(std::string(KORVAINE_DWG_FIXTURES) + "/" + name);
    EXPECT_FALSE(content.failed()) << name << ": " << content.error;
    Loaded out;
    if (!content.scene) return out;
    const Scene3d& scene = *content.scene;
    out = {scene.meshes.size(), scene.segments.size(), scene.triangles.size(), {}, scene.bounds};
    // Lower-case, sorted names make the comparison independent of the letter case and order of the
    // layers in each file.
    for (const SceneLayer& layer : scene.layers) out.layers.push_back(base::ascii_lowercase(layer.name));
    std::sort(out.layers.begin(), out.layers.end());
    return out;
  };
  const Loaded reference = load("example_2010.dwg");
  ASSERT_GT(reference.segments, 0u);
  // The x extent sets the scale of the tolerance: a drawing 100 units wide may differ by 0.0001.
  // It must be above zero, or the bounds would have to match exactly.
  const double size = reference.bounds.max[0] - reference.bounds.min[0];
  ASSERT_GT(size, 0);
  for (const char* name : {"example_2004.dwg", "example_2007.dwg"}) {
    SCOPED_TRACE(name);
    const Loaded other = load(name);
    EXPECT_EQ(other.meshes, reference.meshes);
    EXPECT_EQ(other.segments, reference.segments);
    EXPECT_EQ(other.triangles, reference.triangles);
    EXPECT_EQ(other.layers, reference.layers);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_NEAR(other.bounds.min[axis], reference.bounds.min[axis], 1e-6 * size) << axis;
      EXPECT_NEAR(other.bounds.max[axis], reference.bounds.max[axis], 1e-6 * size) << axis;
    }
  }
}

}  // namespace
}  // namespace korvaine::document
