// Hostile DWG samples through the DWG route: every truncation of the smallest sample and a few
// corruptions of each small one. What the DWG reader accepts is written as DXF in both forms and
// read back, and converted; a variant ends in one of the route's texts or in a valid drawing
// (tests/support/drawing_invariants.h), never in a crash or a hang. Run under the asan preset.
#include <gtest/gtest.h>

#include <string>

#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"
#include "formats/dwg/dwg_reader.h"
#include "libs/base/files.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"

namespace korvaine::document {
namespace {

std::vector<std::uint8_t> sample(const char* name) {
  auto file = base::read_file(std::string(KORVAINE_DWG_FIXTURES) + "/" + name);
  EXPECT_TRUE(file.ok()) << name;
  return file.ok() ? *file : std::vector<std::uint8_t>{};
}

void through_the_route(const test_support::HostileVariant& v) {
  auto document = dwg::read_dwg(v.bytes);
  if (!document.ok()) {
    EXPECT_FALSE(document.error().empty()) << v.label;
    return;
  }
  auto trip = round_trip_dwg_as_dxf(*document, dxf::default_dxf_output_limit_bytes);
  if (!trip.ok()) {
    EXPECT_TRUE(trip.error().starts_with("could not decode DWG") ||
                trip.error().starts_with("could not load decoded DWG geometry: "))
        << v.label << ": " << trip.error();
    return;
  }
  // The other form reads back too.
  auto other = write_route_dxf(*document, trip->binary ? dxf::DxfForm::text : dxf::DxfForm::binary, false,
                               dxf::default_dxf_output_limit_bytes);
  EXPECT_TRUE(other.ok()) << v.label << ": " << other.error();
  // And the drawing read back converts to a valid drawing, or is refused with a text.
  DxfConversionOptions conversion;
  conversion.dwg_document = &*document;
  test_support::expect_refused_or_valid(
      convert_dxf_drawing("hostile.dwg", trip->drawing, trip->scan_text(), false, conversion), v.label,
      test_support::Accepted::any);
}

TEST(DwgRouteHostile, truncations_of_a_sample_end_in_an_error_or_a_drawing) {
  test_support::for_each_truncation(sample("2018/Line.dwg"), through_the_route);
}

TEST(DwgRouteHostile, corruptions_of_the_samples_end_in_an_error_or_a_drawing) {
  for (const char* name : {"2018/Line.dwg", "2018/Text.dwg", "2018/Spline.dwg", "2004/HatchG.dwg",
                           "2000/entities-2d.dwg", "example_2018.dwg", "example_r14.dwg"}) {
    SCOPED_TRACE(name);
    test_support::for_each_corruption(sample(name), through_the_route, 24);
  }
}

}  // namespace
}  // namespace korvaine::document
