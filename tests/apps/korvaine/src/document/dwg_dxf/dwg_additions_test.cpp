#include "apps/korvaine/src/document/dwg_dxf/dwg_additions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "apps/korvaine/src/document/dwg_dxf/dwg_import.h"
#include "tests/apps/korvaine/src/document/dwg_dxf/dwg_documents.h"
#include "tests/formats/images/image_fixtures.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace zm = geometry2d;
using dwg::DwgColour;
using test::DwgBuilder;
using test::model_space_handle;
using test::paper_space_handle;

dxf::Vec3 v(double x, double y) { return {x, y, 0}; }

dwg::DwgObject& add_line(DwgBuilder& b, std::uint64_t handle, double x0, double y0, double x1, double y1,
                         std::uint64_t owner = model_space_handle) {
  return b.add(handle, 19, "LINE", dxf::Line{.start = v(x0, y0), .end = v(x1, y1)}, owner);
}

template <class Detail>
dwg::DwgObject& add_detail(DwgBuilder& b, std::uint64_t handle, std::uint16_t type, std::string name, Detail detail,
                           std::uint64_t owner) {
  dwg::DwgObject& o = b.add(handle, type, std::move(name), dxf::OtherEntity{}, owner);
  o.detail = dxf::Boxed<Detail>(std::move(detail));
  return o;
}

dwg::DwgHatch solid_square() {
  dwg::DwgHatch h;
  h.solid_fill = true;
  h.pattern_name = "SOLID";
  dwg::HatchPath p;
  p.flags = 2;
  p.closed = true;
  p.vertices = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  h.paths = {p};
  return h;
}

dwg::DwgViewport plan_viewport(double centre_x, double height, double view_height) {
  dwg::DwgViewport vp;
  vp.centre = {centre_x, 100, 0};
  vp.width = 300;
  vp.height = height;
  vp.view_height = view_height;
  vp.view_centre = {200, 200};
  return vp;
}

// The context of a DWG document after its additions (the DXF drawing written from it first).
struct Converted {
  DwgDxfRoundTrip trip;
  DxfConversionContext context;
};

std::unique_ptr<Converted> additions(dwg::DwgDocument& doc, const std::filesystem::path& path = "plan.dwg") {
  auto trip = round_trip_dwg_as_dxf(doc, dxf::default_dxf_output_limit_bytes);
  EXPECT_TRUE(trip.ok()) << (trip.ok() ? "" : trip.error());
  if (!trip.ok()) return nullptr;
  auto out = std::make_unique<Converted>();
  out->trip = std::move(*trip);
  out->context = build_conversion_context(out->trip.drawing, false);
  apply_dwg_additions(doc, path, out->context);
  return out;
}

std::uint32_t layer_colour_named(const Converted& c, std::string_view name) {
  const auto id = c.trip.drawing.layer_names.find(name);
  return id ? c.context.layer_colours.colour[*id] : 0;
}
bool layer_coloured(const Converted& c, std::string_view name) {
  const auto id = c.trip.drawing.layer_names.find(name);
  return id && c.context.layer_colours.has_colour[*id] != 0;
}

TEST(DwgAdditions, the_plot_style_comes_from_the_dwg_header) {
  DwgBuilder b;  // "monochrome.ctb"
  b.doc.header.stylesheet = "C:\\Plot Styles\\Monochrome.ctb";
  add_line(b, 0x100, 0, 0, 1, 0).entity.colour = {.method = DwgColour::Method::indexed, .index = 1};
  auto trip = round_trip_dwg_as_dxf(b.doc, dxf::default_dxf_output_limit_bytes);
  ASSERT_TRUE(trip.ok());
  trip->drawing.header.stylesheet.clear();  // the DXF names none
  DxfConversionOptions options;
  options.dwg_document = &b.doc;
  ImportedContent mono = convert_dxf_drawing("plan.dwg", trip->drawing, trip->scan_text(), false, options);
  ASSERT_EQ(mono.items.size(), 1u);
  EXPECT_EQ(*mono.items[0].style.stroke, zm::Paint{zm::SolidPaint{aci_colour(7)}});
  b.doc.header.stylesheet = "mono.ctb";
  ImportedContent colour = convert_dxf_drawing("plan.dwg", trip->drawing, trip->scan_text(), false, options);
  ASSERT_EQ(colour.items.size(), 1u);
  EXPECT_EQ(*colour.items[0].style.stroke, zm::Paint{zm::SolidPaint{aci_colour(1)}});
}

TEST(DwgAdditions, layer_colours_and_coloured_layers_come_from_the_dwg_layers) {
  DwgBuilder b;
  b.doc.header.stylesheet.clear();
  b.doc.layers[1].colour = {.method = DwgColour::Method::true_colour, .red = 10, .green = 20, .blue = 30};
  b.doc.layers.push_back({.handle = 0x12, .name = "Doors", .colour = {.method = DwgColour::Method::by_block}});
  {
    auto c = additions(b.doc);
    ASSERT_TRUE(c);
    EXPECT_FALSE(layer_coloured(*c, "0"));  // index 7
    EXPECT_TRUE(layer_coloured(*c, "Walls"));
    EXPECT_EQ(layer_colour_named(*c, "Walls"), zm::rgba_word(10, 20, 30, 255));
    EXPECT_EQ(layer_colour_named(*c, "Doors"), zm::rgba_word(235, 235, 235, 255));
    EXPECT_EQ(c->context.dwg_layer_colours.at("walls"), zm::rgba_word(10, 20, 30, 255));
  }
  b.doc.layers[0].colour = {.method = DwgColour::Method::indexed, .index = 1};
  auto c = additions(b.doc);
  ASSERT_TRUE(c);
  EXPECT_TRUE(layer_coloured(*c, "0"));
  EXPECT_EQ(layer_colour_named(*c, "0"), aci_colour(1));
}

TEST(DwgAdditions, a_visible_model_space_hatch_chooses_model_space) {
  DwgBuilder b;
  add_line(b, 0x100, 0, 0, 1, 0, paper_space_handle);
  dwg::DwgObject& hatch = add_detail(b, 0x101, 78, "HATCH", solid_square(), model_space_handle);
  hatch.entity.invisible = true;
  {
    auto c = additions(b.doc);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->context.use_paper_space);
    EXPECT_EQ(c->context.dwg_tables.dwg_block_hatches.at("*model_space").size(), 1u);  // filed all the same
  }
  b.object(0x101).entity.invisible = false;
  auto c = additions(b.doc);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->context.use_paper_space);
  ImportedContent content = import_dwg_document(b.doc, "plan.dwg");
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.items.size(), 1u);
  EXPECT_EQ(content.items[0].name, "Walls");
  EXPECT_TRUE(std::holds_alternative<zm::Path>(content.items[0].geometry[0]));
}

// A model space framed by four lines, a sheet IMAGE and a plan viewport on paper.
DwgBuilder framed_sheet() {
  DwgBuilder b;
  b.doc.header.stylesheet.clear();
  add_line(b, 0x100, 0, 0, 400, 0);
  add_line(b, 0x101, 400, 0, 400, 400);
  add_line(b, 0x102, 400, 400, 0, 400);
  add_line(b, 0x103, 0, 400, 0, 0);
  dwg::DwgImage image;
  image.display_flags = 1;
  image.file_name = "scan.png";
  add_detail(b, 0x110, 500, "IMAGE", image, paper_space_handle);
  add_detail(b, 0x111, 34, "VIEWPORT", plan_viewport(150, 200, 400), paper_space_handle);
  return b;
}

std::vector<zm::Line> framed_lines(const Converted& c) {
  std::vector<zm::Line> lines;
  auto it = c.context.dwg_tables.dwg_block_items.find("*paper_space");
  if (it == c.context.dwg_tables.dwg_block_items.end()) return lines;
  for (const auto& item : it->second) {
    if (const auto* line = std::get_if<zm::Line>(&item.geometry[0])) lines.push_back(*line);
  }
  return lines;
}

TEST(DwgAdditions, a_framed_sheet_is_drawn_at_half_size_around_the_viewport_centre) {
  DwgBuilder b = framed_sheet();
  auto c = additions(b.doc);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->context.use_paper_space);
  const auto lines = framed_lines(*c);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].start, (zm::Point{50, 0}));
  EXPECT_EQ(lines[0].end, (zm::Point{250, 0}));
  EXPECT_EQ(lines[2].start, (zm::Point{250, 200}));
  const auto& item = c->context.dwg_tables.dwg_block_items.at("*paper_space").front();
  EXPECT_EQ(item.name, "Walls");
  EXPECT_EQ(*item.style.stroke, zm::Paint{zm::SolidPaint{aci_colour(3)}});
  EXPECT_FALSE(item.style.fill);
}

struct FramedCase {
  const char* name;
  void (*change)(DwgBuilder&);
};

class DwgFramedSheet : public ::testing::TestWithParam<FramedCase> {};

TEST_P(DwgFramedSheet, is_not_recognised) {
  DwgBuilder b = framed_sheet();
  GetParam().change(b);
  auto c = additions(b.doc);
  ASSERT_TRUE(c);
  EXPECT_TRUE(framed_lines(*c).empty());
  EXPECT_FALSE(c->context.use_paper_space);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DwgFramedSheet,
    ::testing::Values(
        FramedCase{"with_a_diagonal_line", [](DwgBuilder& b) { add_line(b, 0x104, 0, 0, 400, 400); }},
        FramedCase{"with_a_circle",
                   [](DwgBuilder& b) { b.add(0x104, 18, "CIRCLE", dxf::Circle{.center = v(5, 5), .radius = 1}); }},
        FramedCase{"with_the_image_in_model_space",
                   [](DwgBuilder& b) {
                     auto& records = b.doc.block_records;
                     std::erase(records[1].entities, 0x110);
                     records[0].entities.push_back(0x110);
                   }},
        FramedCase{"with_three_lines",
                   [](DwgBuilder& b) { std::erase(b.doc.block_records[0].entities, 0x103); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DwgAdditions, the_tallest_plan_viewport_is_used_and_the_later_one_on_ties) {
  DwgBuilder b = framed_sheet();
  std::erase(b.doc.block_records[1].entities, 0x111);
  add_detail(b, 0x120, 34, "VIEWPORT", plan_viewport(1000, 100, 400), paper_space_handle);
  add_detail(b, 0x121, 34, "VIEWPORT", plan_viewport(2000, 150, 400), paper_space_handle);
  {
    auto c = additions(b.doc);
    ASSERT_TRUE(c);
    ASSERT_EQ(framed_lines(*c).size(), 4u);
    EXPECT_DOUBLE_EQ(framed_lines(*c)[0].start.x, 2000 - 0.375 * 200);
  }
  b.object(0x120).detail = dxf::Boxed<dwg::DwgViewport>(plan_viewport(3000, 150, 400));
  auto later = additions(b.doc);
  ASSERT_TRUE(later);
  EXPECT_DOUBLE_EQ(framed_lines(*later)[0].start.x, 2000 - 0.375 * 200);
  // No viewport that qualifies: paper space stays chosen, nothing is mapped.
  b.object(0x120).detail = dxf::Boxed<dwg::DwgViewport>(plan_viewport(3000, 150, 0));
  b.object(0x121).detail = dxf::Boxed<dwg::DwgViewport>(plan_viewport(3000, 150, 0));
  auto none = additions(b.doc);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->context.use_paper_space);
  EXPECT_TRUE(framed_lines(*none).empty());
}

// 24-bit bitmap of a red and a blue pixel, without file header.
std::vector<std::uint8_t> red_blue_dib() {
  std::vector<std::uint8_t> b(40, 0);
  b[0] = 40, b[4] = 2, b[8] = 1, b[12] = 1, b[14] = 24;
  b.insert(b.end(), {0, 0, 255, 255, 0, 0, 0, 0});
  return b;
}

dwg::DwgOleFrame ole_frame() {
  dwg::DwgOleFrame f;
  f.data.assign(98, 0);
  f.data_size = static_cast<std::uint32_t>(f.data.size());
  f.data_extracted = true;
  f.has_corners = true;  // as the reader finds them at the head of the data
  f.upper_left = {0, 10, 0};
  f.lower_right = {20, 0, 0};
  f.presentation = {dwg::OlePresentation::Kind::dib, red_blue_dib()};
  return f;
}

TEST(DwgAdditions, an_ole_frame_in_a_block_is_filed_under_its_lowercased_name) {
  DwgBuilder b;
  b.doc.block_records.push_back({.handle = 0x40, .name = "Logo"});
  add_detail(b, 0x130, 74, "OLE2FRAME", ole_frame(), 0x40);
  add_detail(b, 0x131, 74, "OLE2FRAME", ole_frame(), 0x40).entity.invisible = true;
  auto c = additions(b.doc);
  ASSERT_TRUE(c);
  const auto& items = c->context.dwg_tables.dwg_block_items.at("logo");
  ASSERT_EQ(items.size(), 2u);  // a red and a blue rectangle, once: the invisible frame adds none
  EXPECT_EQ(items[0].name, "Walls");
  const auto& rect = std::get<zm::Polyline>(items[1].geometry[0]);
  EXPECT_EQ(rect.points[0], (zm::Point{0, 10}));   // red, the left half
  EXPECT_EQ(rect.points[2], (zm::Point{10, 0}));
}

TEST(DwgAdditions, a_multileader_in_model_space_is_filed_and_chooses_model_space) {
  DwgBuilder b;
  add_line(b, 0x100, 0, 0, 1, 0, paper_space_handle);
  dwg::DwgMultiLeader m;
  dwg::MultiLeaderRoot root;
  root.lines = {{.vertices = {{0, 0, 0}, {5, 0, 0}}, .arrow_size = 1}};
  m.roots = {root};
  add_detail(b, 0x140, 600, "MULTILEADER", m, model_space_handle);
  add_detail(b, 0x141, 600, "MULTILEADER", m, model_space_handle).entity.invisible = true;
  auto c = additions(b.doc);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->context.use_paper_space);
  EXPECT_EQ(c->context.dwg_tables.dwg_block_leaders.at("*model_space").size(), 1u);
}

TEST(DwgAdditions, images_of_a_block_are_read_beside_the_drawing) {
  test_support::TempFolder folder;
  images::Image pixel;
  pixel.width = 1;
  pixel.height = 1;
  pixel.pixels = {0, 255, 0, 255};
  test_images::write_bytes(folder.path() / "stamp.png", test_images::png_bytes(pixel));
  std::ofstream(folder.path() / "notes.png") << "not a picture";
  std::filesystem::create_directory(folder.path() / "folder.png");
  ASSERT_EQ(mkfifo((folder.path() / "pipe.png").c_str(), 0600), 0);

  DwgBuilder b;
  for (const char* name : {"stamp.png", "notes.png", "folder.png", "pipe.png", "missing.png"}) {
    b.doc.block_records.push_back({.handle = 0x50u + b.doc.block_records.size(), .name = name});
    dwg::DwgImage image;
    image.display_flags = 1;
    image.file_name = name;
    image.u_vector = {1, 0, 0};
    image.v_vector = {0, 1, 0};
    image.size_pixels = {1, 1};
    add_detail(b, 0x200 + b.doc.block_records.size(), 500, "IMAGE", image, b.doc.block_records.back().handle);
  }
  auto c = additions(b.doc, folder.path() / "plan.dwg");
  ASSERT_TRUE(c);
  const auto& items = c->context.dwg_tables.dwg_block_items;
  ASSERT_EQ(items.size(), 1u);  // only the real picture gives items
  EXPECT_EQ(items.at("stamp.png").size(), 1u);
}

TEST(DwgAdditions, a_block_hatch_is_drawn_at_each_insert_on_the_insert_layer) {
  DwgBuilder b;
  b.doc.header.stylesheet.clear();
  dwg::DwgObject& hatch = add_detail(b, 0x150, 78, "HATCH", solid_square(), test::door_block_handle);
  hatch.entity.layer = test::layer_zero_handle;
  hatch.entity.colour = {.method = DwgColour::Method::true_colour, .red = 255};
  dxf::Insert insert{.block_name = b.doc.block_names.intern("Door"), .insertion = v(100, 0), .scale = {2, 2, 1},
                     .column_count = 2, .column_spacing = 50};
  b.add(0x151, 7, "INSERT", dxf::Boxed<dxf::Insert>(insert));
  ImportedContent content = import_dwg_document(b.doc, "plan.dwg");
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.items.size(), 2u);
  for (const auto& item : content.items) {
    EXPECT_EQ(item.name, "Walls");
    EXPECT_EQ(*item.style.fill, zm::Paint{zm::SolidExactPaint{zm::rgba_word(255, 0, 0, 255)}});
  }
  // The block's base point (1, 2) lands on the insertion point, scaled by 2.
  EXPECT_EQ(std::get<zm::Path>(content.items[0].geometry[0]).start, (zm::Point{98, -4}));
  EXPECT_EQ(std::get<zm::Path>(content.items[1].geometry[0]).start, (zm::Point{148, -4}));
}

TEST(DwgAdditions, inserts_of_a_dense_pattern_hatch_end_at_the_expansion_limit) {
  DwgBuilder b;
  dwg::DwgHatch dense = solid_square();
  dense.solid_fill = false;
  dense.pattern_name = "LINES";
  dense.pattern_lines = {{0, {0, 0}, {0, 0.001}, {}}};  // 10,000 lines across the square
  add_detail(b, 0x160, 78, "HATCH", dense, test::door_block_handle);
  dxf::Insert insert{.block_name = b.doc.block_names.intern("Door"), .column_count = 100, .row_count = 100,
                     .column_spacing = 20, .row_spacing = 20};
  b.add(0x161, 7, "INSERT", dxf::Boxed<dxf::Insert>(insert));
  DwgImportOptions options;
  options.conversion.expansion_limit = 1'000'000;
  ImportedContent content = import_dwg_document(b.doc, "plan.dwg", options);
  ASSERT_TRUE(content.failed());
  EXPECT_EQ(content.error, "DXF block expansion exceeds the safety limit of 1000000 entities");
}

TEST(ImporterHelpers, plan_viewport_choice) {
  ViewportEntity plan;
  plan.is_viewport = true;
  plan.on = true;
  plan.view_height = 10;
  plan.paper_height = 5;
  ViewportEntity tilted = plan;
  tilted.view_direction = {0.1, 0, 1};
  ViewportEntity perspective = plan;
  perspective.perspective = true;
  perspective.paper_height = 100;
  ViewportEntity taller = plan;
  taller.paper_height = 8;
  ViewportEntity tie = taller;
  const ViewportEntity list[] = {tilted, plan, perspective, taller, tie};
  EXPECT_EQ(next_viewport_entity(list), 1u);
  EXPECT_EQ(find_viewport_entity(list), 4u);  // greatest height, later on ties
  EXPECT_EQ(find_viewport_entity(std::span(list, 2)), 1u);
  EXPECT_EQ(find_viewport_entity(std::span(list, 1)), std::nullopt);
  EXPECT_EQ(next_viewport_entity({}), std::nullopt);
}

}  // namespace
}  // namespace korvaine::document
