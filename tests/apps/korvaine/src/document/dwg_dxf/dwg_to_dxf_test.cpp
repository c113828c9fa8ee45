/*
 * Builds one DWG document in memory, writes it as DXF in text and binary form, reads the bytes
 * back with the DXF reader and compares the result with what the DWG held. every_kind supplies the
 * document, and expected_entity turns each DWG object into the entity the reader should return.
 * Name ids belong to the table that issued them, so an expected value has to be translated into
 * the ids of the drawing just read before it can be compared. Smaller tests cover the MTEXT
 * rotation, the cutting of long MTEXT and the output limit.
 */
#include "apps/korvaine/src/document/dwg_dxf/dwg_to_dxf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh.h"
#include "formats/dxf/dxf_reader.h"
#include "formats/dxf/group_reader.h"
#include "tests/apps/korvaine/src/document/dwg_dxf/dwg_documents.h"

namespace korvaine::document {
namespace {

using test::DwgBuilder;

dxf::Vec3 v(double x, double y, double z = 0) { return {x, y, z}; }

// One entity of every kind of the DXF model, and the DWG records written beside them.
DwgBuilder every_kind() {
  // Handles rise from 0x100 in the order of writing, and the read-back test looks the objects up
  // by these numbers. An entity added here also needs an entry in that test's list, because the
  // total count is checked as well.
  DwgBuilder b;
  auto& doc = b.doc;
  dxf::Line line{.start = v(1, 2, 3), .end = v(4, 5, 6)};
  line.extrusion.edit() = {.thickness = 0.5, .direction = v(0, 1, 0)};
  auto& line_object = b.add(0x100, 19, "LINE", line);
  // As a single number this colour is (10 << 16) | (20 << 8) | 30 = 660510, which is how
  // expected_entity packs it for the DXF side.
  line_object.entity.colour = {.method = dwg::DwgColour::Method::true_colour, .red = 10, .green = 20, .blue = 30};
  // expected_entity expects the linetype handle to count only with flags of 3. The other entities
  // keep their default flags and are expected without a linetype of their own.
  line_object.entity.linetype_flags = 3;
  line_object.entity.linetype = test::dashed_handle;
  line_object.entity.linetype_scale = 0.25;
  line_object.entity.material = test::material_handle;
  b.add(0x101, 17, "ARC", dxf::Arc{.center = v(1, 1), .radius = 2, .start_degrees = 10, .end_degrees = 350.5});
  // Neither 0.1 nor 1/3 has a finite binary form, so these values test whether the text form
  // writes enough digits to bring back the same number.
  auto& circle = b.add(0x102, 18, "CIRCLE", dxf::Circle{.center = v(-1, 0.1), .radius = 1.0 / 3});
  circle.entity.colour = {.method = dwg::DwgColour::Method::indexed, .index = 5};
  circle.entity.invisible = true;
  b.add(0x103, 35, "ELLIPSE",
        dxf::Boxed<dxf::Ellipse>(dxf::Ellipse{.center = v(2, 2), .major_axis = v(3, 0), .ratio = 0.5,
                                              .start_parameter = 0.25, .end_parameter = 3}));
  b.add(0x104, 28, "3DFACE",
        dxf::Boxed<dxf::Face3d>(dxf::Face3d{.corners = {v(0, 0, 1), v(1, 0, 1), v(1, 1, 2), v(0, 1, 2)},
                                            .invisible_edges = 5}));
  b.add(0x105, 31, "SOLID",
        dxf::Boxed<dxf::Solid>(dxf::Solid{.corners = {v(0, 0), v(1, 0), v(0, 1), v(1, 1)}, .thickness = 2}));
  b.add(0x106, 32, "TRACE", dxf::Boxed<dxf::Solid>(dxf::Solid{.corners = {v(5, 0), v(6, 0), v(5, 1), v(6, 1)}}));
  // The literal is split before the final e because a hex escape takes in every hex digit that
  // follows it: "\x9Fe" would be read as one escape.
  dxf::Text text{.text = "Stra\xC3\x9F" "e", .first_alignment = v(1, 2), .second_alignment = v(3, 2),
                 .has_second_alignment = true, .height = 2.5, .rotation_degrees = 30, .width_factor = 0.8,
                 .oblique_degrees = 15, .generation_flags = 2, .horizontal_justification = 1,
                 .vertical_justification = 2, .thickness = 0};
  b.add(0x107, 1, "TEXT", dxf::Boxed<dxf::Text>(text));
  // The text is 610 bytes long, 600 letters and 10 more, so it needs at least three chunks of 250
  // bytes. It also has an x direction along the y axis, from which the expected rotation of 90
  // degrees is derived.
  dxf::MText mtext{.insertion = v(10, 20), .x_direction = v(0, 1, 0), .has_x_direction = true, .height = 3,
                   .reference_width = 40, .line_spacing_factor = 1.5, .attachment = 5, .drawing_direction = 1,
                   .line_spacing_style = 2, .text = std::string(600, 'a') + "\\Pline two"};
  b.add(0x108, 44, "MTEXT", dxf::Boxed<dxf::MText>(mtext));
  // Each vertex is x, y and bulge. The widths are a list parallel to the vertices, so it has three
  // entries here, even though just the middle one differs from zero.
  dxf::LwPolyline lw{.flags = 1, .elevation = 4, .vertices = {{0, 0, 0.5}, {1, 0, 0}, {1, 1, -1}}};
  lw.widths.edit() = {.constant = 0, .vertices = {{0, 0}, {0.1, 0.2}, {0, 0}}};
  b.add(0x109, 77, "LWPOLYLINE", lw);
  dxf::Polyline polyline{.flags = 8, .default_start_width = 0};
  polyline.vertices = {{.location = v(0, 0, 1), .flags = 32}, {.location = v(1, 2, 3), .flags = 32}};
  b.add(0x10A, 16, "POLYLINE_3D", dxf::Boxed<dxf::Polyline>(polyline));
  dxf::Polyline polyface{.flags = 64, .mesh_m = 3, .mesh_n = 1};
  // Three vertices carry locations, and the fourth carries a face instead. Face numbers start at
  // 1, a negative one hides the edge that begins there, and 0 leaves the slot unused: 1, 2, -3, 0
  // is a triangle whose edge from 3 back to 1 is hidden.
  polyface.vertices = {{.location = v(0, 0), .flags = 192}, {.location = v(1, 0), .flags = 192},
                       {.location = v(0, 1), .flags = 192}, {.flags = 128, .face = {1, 2, -3, 0}}};
  b.add(0x10B, 29, "POLYLINE_PFACE", dxf::Boxed<dxf::Polyline>(polyface));
  // The knot count has to be control points plus degree plus one: 3 + 2 + 1 = 6. The spline edge
  // in the hatch below follows the same rule with 4 + 3 + 1 = 8.
  dxf::Spline spline{.flags = 4, .degree = 2, .knots = {0, 0, 0, 1, 1, 1}, .weights = {1, 0.5, 1},
                     .control_points = {v(0, 0), v(1, 1), v(2, 0)}, .fit_points = {v(0, 0), v(2, 0)}};
  b.add(0x10C, 36, "SPLINE", dxf::Boxed<dxf::Spline>(spline));
  // The id comes from this document's own name table. The drawing that is read back may number the
  // same name differently, so same_name translates it before the comparison.
  dxf::Insert insert{.block_name = doc.block_names.intern("Door"), .insertion = v(5, 6), .scale = {2, 3, 1},
                     .rotation_degrees = 45, .column_count = 2, .row_count = 3, .column_spacing = 10,
                     .row_spacing = 20};
  insert.attributes = {{.tag = "NUMBER", .value = "12", .insertion = v(5, 7), .height = 0.5}};
  b.add(0x10D, 7, "INSERT", dxf::Boxed<dxf::Insert>(insert));
  dxf::Leader leader{.vertices = {v(0, 0), v(2, 2), v(4, 2)}, .arrowhead = 1, .path_type = 1, .text_height = 1.5,
                     .text_width = 6, .dimension_style = "Standard"};
  b.add(0x10E, 45, "LEADER", dxf::Boxed<dxf::Leader>(leader));
  dxf::Dimension dim{.block_name = doc.block_names.intern("*D1"), .style = "Standard",
                     .type = dxf::DimensionType::aligned, .flags = 33, .definition_point = v(1, 2),
                     .text_midpoint = v(3, 4), .text = "<>"};
  b.add(0x10F, 22, "DIMENSION_ALIGNED", dxf::Boxed<dxf::Dimension>(dim));
  auto& hatch = b.add(0x110, 78, "HATCH", dxf::Hatch{.pattern_name = "ANSI31", .solid_fill = false});
  dwg::DwgHatch h;
  h.pattern_name = "ANSI31";
  // The first path is a closed polyline with one bulged side. The second is made of edges, one
  // each of a line, a circular arc, an elliptical arc and a spline, so that both ways of
  // describing a boundary get written.
  h.paths = {{.flags = 2, .closed = true, .vertices = {{0, 0}, {4, 0}, {4, 4}}, .bulges = {0, 0.5, 0}},
             {.flags = 1,
              .edges = {{.kind = dwg::HatchEdge::Kind::line, .start = {0, 0}, .end = {1, 0}},
                        {.kind = dwg::HatchEdge::Kind::circular_arc, .start = {1, 1}, .radius = 1,
                         .end_angle = 1.5, .counter_clockwise = true},
                        {.kind = dwg::HatchEdge::Kind::elliptical_arc, .start = {0, 0}, .end = {2, 0},
                         .minor_to_major = 0.5, .end_angle = 3},
                        {.kind = dwg::HatchEdge::Kind::spline, .degree = 3, .rational = true,
                         .knots = {0, 0, 0, 0, 1, 1, 1, 1},
                         .control_points = {{0, 0}, {1, 2}, {2, 2}, {3, 0}},
                         .weights = {1, 2, 2, 1}}}}};
  h.pattern_lines = {{.angle = 0.7853981633974483, .base = {0, 0}, .offset = {-0.1, 0.1}, .dashes = {0.5, -0.25}}};
  h.gradient = {.enabled = true, .angle = 0.5, .shift = 0.25, .tint = 0.75, .name = "CYLINDER",
                .colours = {{.position = 0, .colour = {.method = dwg::DwgColour::Method::true_colour, .red = 255}},
                            {.position = 1, .colour = {.method = dwg::DwgColour::Method::indexed, .index = 5}}}};
  // The paths, pattern and gradient sit in the detail, beside the entity data. expected_entity
  // copies the data alone, so for the detail the read-back test relies on the reader accepting the
  // output without diagnostics.
  hatch.detail = dxf::Boxed<dwg::DwgHatch>(std::move(h));
  b.add(0x111, 27, "POINT", dxf::OtherEntity{"POINT"});
  auto& leader2 = b.add(0x112, 600, "MULTILEADER", dxf::OtherEntity{"MULTILEADER"});
  leader2.detail = dxf::Boxed<dwg::DwgMultiLeader>();
  // This is the one entity placed in paper space. It is written after the model space entities,
  // although its handle lies between those of the multileader and the mesh.
  auto& viewport = b.add(0x113, 34, "VIEWPORT", dxf::OtherEntity{"VIEWPORT"}, test::paper_space_handle);
  viewport.detail = dxf::Boxed<dwg::DwgViewport>(dwg::DwgViewport{.centre = {5, 5, 0}, .width = 10, .height = 8});
  auto& mesh = b.add(0x114, 601, "MESH", dxf::OtherEntity{"MESH"});
  // The face list holds a corner count followed by that many vertex indices counted from 0, so 4,
  // 0, 1, 2, 3 is one quad. The edges are index pairs: 0-1 and 1-2.
  mesh.detail = dxf::Boxed<dwg::DwgMesh>(dwg::DwgMesh{.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}},
                                                      .face_list = {4, 0, 1, 2, 3}, .edges = {0, 1, 1, 2}});
  auto& ole = b.add(0x115, 74, "OLE2FRAME", dxf::OtherEntity{"OLE2FRAME"});
  ole.detail = dxf::Boxed<dwg::DwgOleFrame>(dwg::DwgOleFrame{.flags = 1, .data = std::vector<std::uint8_t>(300, 7)});
  // The block's own entities: a line and an attribute definition.
  b.add(0x120, 19, "LINE", dxf::Line{.start = v(0, 0), .end = v(0, 2)}, test::door_block_handle);
  b.add(0x121, 3, "ATTDEF",
        dxf::Boxed<dxf::Attribute>(dxf::Attribute{.tag = "NUMBER", .value = "1", .insertion = v(0, 1), .height = 0.5}),
        test::door_block_handle);
  return b;
}

// The id in `to` of the name that `id` has in `from`.
dxf::NameId same_name(const dxf::NameTable& from, dxf::NameId id, const dxf::NameTable& to) {
  // Ids of different tables can't be compared directly, so the match goes through the name. A
  // missing name records a failure and gives 0, which lets the caller finish its remaining checks.
  auto found = to.find(from.name(id));
  EXPECT_TRUE(found.has_value()) << from.name(id);
  return found.value_or(0);
}

// The entity the DXF reader should give for `o`: its DWG data with the names of `read`.
dxf::Entity expected_entity(const dwg::DwgDocument& doc, const dwg::DwgObject& o, const dxf::Drawing& read,
                            dxf::EntityKind kind, bool paper_space) {
  dxf::Entity e;
  e.data = o.data;
  e.kind = kind;
  e.handle = o.handle;
  e.visible = !o.entity.invisible;
  e.paper_space = paper_space;
  const dwg::DwgLayer* layer = doc.find_layer(o.entity.layer);
  // If the reader lost the layer name, 99 takes its place, far beyond the few names these tables
  // hold, so that the comparison fails instead of matching id 0 by chance.
  e.layer = read.layer_names.find(layer->name).value_or(99);
  // A colour of another method than the two handled here leaves the default colour number and no
  // true colour.
  if (o.entity.colour.method == dwg::DwgColour::Method::indexed) e.colour_number = o.entity.colour.index;
  if (o.entity.colour.method == dwg::DwgColour::Method::true_colour) {
    e.style.edit().true_colour = (o.entity.colour.red << 16) | (o.entity.colour.green << 8) | o.entity.colour.blue;
  }
  if (o.entity.linetype_flags == 3) {
    e.style.edit().linetype = read.linetype_names.find("DASHED").value_or(99);
  }
  // The style is edited just for values that depart from the default: a scale of 1 or a material
  // handle of 0 leaves it untouched.
  if (o.entity.linetype_scale != 1) e.style.edit().linetype_scale = o.entity.linetype_scale;
  if (o.entity.material != 0) e.style.edit().material_handle = o.entity.material;
  if (auto* insert = e.as_mutable<dxf::Insert>()) {
    insert->block_name = same_name(doc.block_names, insert->block_name, read.block_names);
    // The attributes in every_kind set no layer of their own and are expected on the layer of
    // their INSERT.
    for (auto& a : insert->attributes) a.layer = e.layer;
  }
  if (auto* t = e.as_mutable<dxf::Text>()) t->style = same_name(doc.style_names, t->style, read.style_names);
  if (auto* m = e.as_mutable<dxf::MText>()) {
    m->style = same_name(doc.style_names, m->style, read.style_names);
    // The expected angle comes from the same function the conversion code offers, so this shows
    // that the value survives the round trip. Whether the angle itself is right is checked by the
    // separate rotation test.
    m->rotation = mtext_rotation_degrees(*m);
  }
  if (auto* d = e.as_mutable<dxf::Dimension>()) {
    d->block_name = same_name(doc.block_names, d->block_name, read.block_names);
  }
  return e;
}

class DwgToDxf : public ::testing::TestWithParam<dxf::DxfForm> {};

// Every entity reads back through the DXF reader with every field the model keeps.
TEST_P(DwgToDxf, every_entity_reads_back_with_every_field) {
  const DwgBuilder b = every_kind();
  auto bytes = write_dwg_as_dxf(b.doc, GetParam());
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto read = dxf::read_dxf(std::span<const std::uint8_t>(*bytes));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->binary, GetParam() == dxf::DxfForm::binary);
  // The message is evaluated just when the check fails, so front() isn't called on an empty list.
  EXPECT_TRUE(read->diagnostics.empty()) << read->diagnostics.front().text;

  struct Expected {
    std::uint64_t handle;
    dxf::EntityKind kind;
  };
  using K = dxf::EntityKind;
  // The order is the order of writing in model space. Left out are 0x113, the paper space
  // viewport, and 0x120 and 0x121, which belong to the Door block. That leaves 21 entries, and the
  // viewport makes 22 entities in all.
  const Expected model[] = {{0x100, K::line},     {0x101, K::arc},        {0x102, K::circle},   {0x103, K::ellipse},
                            {0x104, K::face_3d},  {0x105, K::solid},      {0x106, K::trace},    {0x107, K::text},
                            {0x108, K::mtext},    {0x109, K::lw_polyline}, {0x10A, K::polyline}, {0x10B, K::polyline},
                            {0x10C, K::spline},   {0x10D, K::insert},     {0x10E, K::leader},   {0x10F, K::dimension},
                            {0x110, K::hatch},    {0x111, K::point},      {0x112, K::multileader}, {0x114, K::other},
                            {0x115, K::ole_frame}};
  // This has to stop the test on a mismatch, since the loop below indexes the entities by position
  // in the list.
  ASSERT_EQ(read->entities.size(), std::size(model) + 1);
  for (std::size_t i = 0; i < std::size(model); ++i) {
    const dwg::DwgObject& o = *b.doc.find_object(model[i].handle);
    SCOPED_TRACE(o.type_name);
    dxf::Entity expected = expected_entity(b.doc, o, *read, model[i].kind, false);
    if (auto* other = expected.as_mutable<dxf::OtherEntity>()) other->record_name = o.type_name;
    EXPECT_TRUE(read->entities[i] == expected);
  }
  const dxf::Entity& viewport = read->entities.back();
  EXPECT_EQ(viewport.kind, K::other);
  EXPECT_EQ(viewport.as<dxf::OtherEntity>()->record_name, "VIEWPORT");
  EXPECT_TRUE(viewport.paper_space);

  // The block holds its own entities; model and paper space are empty blocks.
  const dxf::Block* door = nullptr;
  for (const dxf::Block& block : read->blocks) {
    const std::string_view name = read->block_names.name(block.name);
    if (name == "Door") door = &block;
    if (name == "*Model_Space" || name == "*Paper_Space") {
      EXPECT_TRUE(block.entities.empty());
    }
  }
  ASSERT_NE(door, nullptr);
  EXPECT_EQ(door->base_point, v(1, 2));
  ASSERT_EQ(door->entities.size(), 2u);
  EXPECT_TRUE(door->entities[0] == expected_entity(b.doc, *b.doc.find_object(0x120), *read, K::line, false));
  EXPECT_TRUE(door->entities[1] == expected_entity(b.doc, *b.doc.find_object(0x121), *read, K::attdef, false));

  // Header, tables and objects.
  EXPECT_EQ(read->header.acad_version, "AC1032");
  // every_kind sets none of the header and table values checked from here on. They come from what
  // DwgBuilder starts with or from the writer, so a change there shows up here.
  EXPECT_EQ(read->header.code_page, "ANSI_1252");
  EXPECT_EQ(read->header.insertion_units, 4);
  EXPECT_EQ(read->header.linetype_scale, 2.5);
  EXPECT_EQ(read->header.stylesheet, "monochrome.ctb");
  ASSERT_EQ(read->layers.size(), 2u);
  EXPECT_EQ(read->layer_names.name(read->layers[1].name), "Walls");
  EXPECT_EQ(read->layers[1].colour_number, 3);
  EXPECT_EQ(read->linetype_names.name(read->layers[1].linetype), "DASHED");
  EXPECT_EQ(read->layers[1].material_handle, test::material_handle);
  ASSERT_EQ(read->line_types.size(), 2u);
  EXPECT_EQ(read->line_types[1].elements, (std::vector<double>{0.5, -0.25}));
  // The pattern length sums the absolute lengths of dash and gap: 0.5 + 0.25 = 0.75. The gap's
  // minus sign marks it as a gap and doesn't shorten the pattern.
  EXPECT_EQ(read->line_types[1].pattern_length, 0.75);
  ASSERT_EQ(read->text_styles.size(), 1u);
  EXPECT_EQ(read->text_styles[0].font_file, "txt");
  ASSERT_EQ(read->materials.size(), 1u);
  EXPECT_EQ(read->materials[0].handle, test::material_handle);
  EXPECT_EQ(read->materials[0].name, "Brick");
  EXPECT_EQ(read->materials[0].diffuse_colour_method, 1);
  // The top bit of this value is set, so it would be negative as a signed 32-bit number. The cast
  // compares the bits as unsigned.
  EXPECT_EQ(static_cast<std::uint32_t>(read->materials[0].diffuse_colour_value), 0xC2804020u);
  EXPECT_EQ(read->materials[0].opacity, 0.5);
  // The MESH class is declared for the mesh scans.
  EXPECT_TRUE(dxf_declares_mesh_class(*read));
}

INSTANTIATE_TEST_SUITE_P(Forms, DwgToDxf, ::testing::Values(dxf::DxfForm::text, dxf::DxfForm::binary),
                         [](const auto& info) { return info.param == dxf::DxfForm::text ? "text" : "binary"; });

// The parameterised tests run under the suite name Forms/DwgToDxf, so plain tests can use the name
// DwgToDxf without mixing two fixture types in one suite.
TEST(DwgToDxf, mtext_rotation_follows_its_x_axis_in_its_plane) {
  struct Case {
    dxf::Vec3 x_direction;
    dxf::Vec3 extrusion;
    double degrees;
  };
  const Case cases[] = {
      {v(1, 0), dxf::default_extrusion, 0},
      {v(0, 1), dxf::default_extrusion, 90},
      {v(-1, 0), dxf::default_extrusion, 180},
      {v(1, 1), dxf::default_extrusion, 45},
      {v(-1, 0), v(0, 0, -1), 0},  // the plane seen from below: its x axis is the world's -x
      {v(0, 0), dxf::default_extrusion, 0},
  };
  for (const Case& c : cases) {
    dxf::MText m{.x_direction = c.x_direction, .has_x_direction = true, .extrusion = c.extrusion};
    EXPECT_NEAR(mtext_rotation_degrees(m), c.degrees, 1e-12);
  }
  // Without an x direction the stored rotation is returned unchanged, hence the exact comparison
  // here and the tolerance for the computed angles above.
  dxf::MText stored{.rotation = 30};
  EXPECT_EQ(mtext_rotation_degrees(stored), 30);
}

TEST(DwgToDxf, mtext_text_is_cut_into_chunks_that_keep_characters_and_escapes_whole) {
  DwgBuilder b;
  // 249 ASCII bytes then a two-byte character across the 250-byte line; an escape near the next cut.
  std::string text = std::string(249, 'a') + "\xC3\xA9" + std::string(245, 'b') + "\\U+00E9" + "tail";
  // With a first cut moved back to byte 249, the second chunk starts with the two-byte character
  // and 245 letters, 247 bytes in all. The seven-byte escape would end at byte 254, so it has to
  // move whole into the third chunk.
  b.add(0x100, 44, "MTEXT", dxf::Boxed<dxf::MText>(dxf::MText{.text = text}));
  for (dxf::DxfForm form : {dxf::DxfForm::text, dxf::DxfForm::binary}) {
    auto bytes = write_dwg_as_dxf(b.doc, form);
    ASSERT_TRUE(bytes.ok());
    auto read = dxf::read_dxf(std::span<const std::uint8_t>(*bytes));
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->entities.size(), 1u);
    // The reader turns the escape \U+00E9 into the character itself, so the text read back has the
    // same two UTF-8 bytes in both places and differs from the input there.
    EXPECT_EQ(read->entities[0].as<dxf::MText>()->text,
              std::string(249, 'a') + "\xC3\xA9" + std::string(245, 'b') + "\xC3\xA9" + "tail");
  }
}

TEST(DwgToDxf, output_over_the_limit_is_an_error) {
  const DwgBuilder b = every_kind();
  for (dxf::DxfForm form : {dxf::DxfForm::text, dxf::DxfForm::binary}) {
    // The limit counts bytes of output. Going over it gives an error and no partial DXF, with the
    // same message in both forms.
    auto bytes = write_dwg_as_dxf(b.doc, form, 2000);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), "the DXF of this drawing exceeds the safety limit of 2000 bytes");
  }
}

}  // namespace
}  // namespace korvaine::document
