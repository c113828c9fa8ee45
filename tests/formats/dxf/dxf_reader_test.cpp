/*
 * Feeds DXF bytes to the reader and checks either the drawing that comes back or the text of the
 * error. Input comes from fixture files or is built in memory: text_dxf writes code and value
 * lines, one_entity wraps them in a minimal drawing, and the binary_ helpers write the same
 * records in binary form. The four fixtures, two versions each as text and binary, go through one
 * set of value checks, so both encodings must give the same content. Records hold names as ids,
 * which mean something only together with the table of the drawing they came from, so the helpers
 * take the drawing along. Other tests drive the group reader and the name table directly.
 */
#include "formats/dxf/dxf_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/dxf/group_reader.h"
#include "formats/dxf/text_decoder.h"
#include "libs/base/files.h"
#include "libs/base/text.h"

namespace korvaine::dxf {
namespace {

// A fixture that cannot be read records a non-fatal failure and gives an empty string, so the
// calling test runs on. The reader refuses empty input, so a missing fixture also shows up as a
// read error in the tests that expect a drawing.
std::string fixture_bytes(const std::string& name) {
  auto bytes = base::read_text_file(std::string(KORVAINE_DXF_FIXTURES) + "/" + name);
  EXPECT_TRUE(bytes.ok()) << name;
  return bytes.ok() ? bytes.value() : std::string();
}

// Text DXF from (code, value) pairs.
std::string text_dxf(const std::vector<std::pair<int, std::string>>& pairs) {
  std::string out;
  // The pair {0, "SECTION"} becomes "0\nSECTION\n". Values go in as they are, so a value with a
  // line break in it would shift every later pair by a line.
  for (const auto& [code, value] : pairs) out += std::to_string(code) + "\n" + value + "\n";
  return out;
}

// A minimal drawing whose ENTITIES section holds `entity` (pairs after group 0).
std::string one_entity(const std::string& version, const std::vector<std::pair<int, std::string>>& entity) {
  // The version is more than decoration: it decides how the reader decodes text bytes. A stray
  // 0xFF is an error under AC1032, while older versions read such bytes through a code page.
  std::vector<std::pair<int, std::string>> pairs = {
      {0, "SECTION"}, {2, "HEADER"}, {9, "$ACADVER"}, {1, version}, {0, "ENDSEC"},
      {0, "SECTION"}, {2, "ENTITIES"}};
  // The pairs may hold several entities, since each group 0 starts a new one. The malformed cases
  // also use this spot to place a stray SECTION inside ENTITIES.
  pairs.insert(pairs.end(), entity.begin(), entity.end());
  pairs.insert(pairs.end(), {{0, "ENDSEC"}, {0, "EOF"}});
  return text_dxf(pairs);
}

// The count goes down only on entities of the wanted kind, because && skips n-- for the others.
// With n = 1 the first match lowers n to 0 and the second is returned. When there are too few, the
// failure is recorded and a static empty entity is returned, so the reference stays valid.
// Otherwise the reference points into the list and lives only as long as that does.
const Entity& nth(const std::vector<Entity>& entities, EntityKind kind, int n = 0) {
  for (const Entity& e : entities) {
    if (e.kind == kind && n-- == 0) return e;
  }
  static const Entity none;
  ADD_FAILURE() << "no entity of kind " << static_cast<int>(kind);
  return none;
}

// Names are compared as spelled, so "walls" does not find "Walls". The pointer leads into the
// drawing's layer list, and is null when no layer has the name.
const Layer* find_layer(const Drawing& d, std::string_view name) {
  for (const Layer& l : d.layers) {
    if (d.layer_names.name(l.name) == name) return &l;
  }
  return nullptr;
}

// The names behind the ids of a drawing's records.
std::string_view layer_of(const Drawing& d, NameId id) { return d.layer_names.name(id); }
// Each kind of name has its own table and its ids start from zero there, so a linetype id looked
// up among the layer names would give an unrelated name or none.
std::string_view linetype_of(const Drawing& d, NameId id) { return d.linetype_names.name(id); }
std::string_view style_of(const Drawing& d, NameId id) { return d.style_names.name(id); }
std::string_view block_of(const Drawing& d, NameId id) { return d.block_names.name(id); }

// Invariants every drawing leaving the reader keeps.
void check_invariants(const Drawing& d) {
  // Blocks keep their entities in lists of their own, apart from those of the drawing, so the same
  // check runs over the drawing's list and then over each block's.
  auto check = [&d](const std::vector<Entity>& list) {
    for (const Entity& e : list) {
      EXPECT_TRUE(base::is_valid_utf8(layer_of(d, e.layer)));
      if (auto* t = e.as<Text>()) {
        EXPECT_TRUE(base::is_valid_utf8(t->text));
      }
      if (auto* m = e.as<MText>()) {
        EXPECT_TRUE(base::is_valid_utf8(m->text));
      }
    }
  };
  check(d.entities);
  for (const Block& b : d.blocks) check(b.entities);
  for (const Layer& l : d.layers) EXPECT_TRUE(base::is_valid_utf8(layer_of(d, l.name)));
}

// The values set by make_fixtures.py for the entities both versions hold.
void check_common_content(const Drawing& d, std::string_view second_layer, bool r2018) {
  // R12 has neither $INSUNITS nor entity linetype scales; the writer leaves them out.
  EXPECT_EQ(d.header.insertion_units, r2018 ? 4 : 0);
  EXPECT_EQ(d.header.linetype_scale, 2.5);
  const Layer* walls = find_layer(d, "Walls");
  ASSERT_NE(walls, nullptr);
  EXPECT_EQ(walls->colour_number, 1);
  EXPECT_EQ(linetype_of(d, walls->linetype), "DASHED2");
  const Layer* second = find_layer(d, second_layer);
  ASSERT_NE(second, nullptr) << "layer " << second_layer;
  EXPECT_EQ(second->colour_number, 5);

  bool found_type = false;
  for (const LineType& t : d.line_types) {
    if (linetype_of(d, t.name) != "DASHED2") continue;
    found_type = true;
    // A positive element is a dash and a negative one a gap, so the sign must survive reading:
    // half a unit drawn, then a quarter left blank.
    EXPECT_EQ(t.elements, (std::vector<double>{0.5, -0.25}));
  }
  EXPECT_TRUE(found_type);
  bool found_style = false;
  for (const TextStyle& s : d.text_styles) {
    if (style_of(d, s.name) != "Fancy") continue;
    found_style = true;
    EXPECT_EQ(s.font_file, "arial.ttf");
    // 0.8 has no exact binary form. The exact comparison still holds when the text is parsed to
    // the nearest double, as the compiler does with the literal, and a less precise parser would
    // fail here.
    EXPECT_EQ(s.width_factor, 0.8);
  }
  EXPECT_TRUE(found_style);

  const Block* door = nullptr;
  for (const Block& b : d.blocks) {
    if (block_of(d, b.name) == "Door") door = &b;
  }
  ASSERT_NE(door, nullptr);
  EXPECT_EQ(door->base_point, (Vec3{5, 5, 0}));
  ASSERT_EQ(door->entities.size(), 2u);
  EXPECT_EQ(door->entities[0].kind, EntityKind::line);
  // Colour number 0 means "by block" in DXF: the line takes the colour of the insert that places
  // it. It must not be replaced by the default, which is by layer.
  EXPECT_EQ(door->entities[0].colour_number, 0);
  EXPECT_EQ(door->entities[1].kind, EntityKind::attdef);
  EXPECT_EQ(door->entities[1].as<Attribute>()->tag, "TAG1");

  const auto& es = d.entities;
  const Entity& line = nth(es, EntityKind::line);
  EXPECT_EQ(layer_of(d, line.layer), "Walls");
  // The line lies on Walls, whose colour is 1, so a 3 here shows that the entity's own colour is
  // kept apart from that of its layer.
  EXPECT_EQ(line.colour_number, 3);
  EXPECT_EQ(linetype_of(d, line.style->linetype), "DASHED2");
  EXPECT_EQ(line.style->linetype_scale, r2018 ? 0.5 : 1.0);
  EXPECT_EQ(line.as<Line>()->start, (Vec3{1, 2, 3}));
  EXPECT_EQ(line.as<Line>()->end, (Vec3{4, 5, 6}));
  EXPECT_TRUE(line.visible);
  EXPECT_FALSE(line.paper_space);
  // Model space and paper space share one entity list and only the flag tells them apart. The
  // paper-space line comes last, which is why the first line found above is the one in model
  // space.
  EXPECT_EQ(es.back().kind, EntityKind::line);
  EXPECT_TRUE(es.back().paper_space);

  const Circle* circle = nth(es, EntityKind::circle).as<Circle>();
  EXPECT_EQ(circle->center, (Vec3{1, 0, 0}));
  EXPECT_EQ(circle->radius, 3);
  EXPECT_EQ(circle->extrusion->direction, (Vec3{0, 0, -1}));
  const Arc* arc = nth(es, EntityKind::arc).as<Arc>();
  EXPECT_EQ(arc->radius, 2);
  // This arc runs through zero: from 350 counterclockwise to 10 it covers 20 degrees. The end may
  // therefore be smaller than the start, and the reader is expected to keep both as given and not
  // to swap or unwrap them.
  EXPECT_EQ(arc->start_degrees, 350);
  EXPECT_EQ(arc->end_degrees, 10);
  EXPECT_EQ(arc->extrusion->direction, default_extrusion);

  const Text* text = nth(es, EntityKind::text).as<Text>();
  EXPECT_EQ(text->text, "Hello");
  EXPECT_EQ(style_of(d, text->style), "Fancy");
  EXPECT_EQ(text->height, 2.5);
  EXPECT_EQ(text->rotation_degrees, 30);
  EXPECT_EQ(text->width_factor, 0.9);
  EXPECT_EQ(text->oblique_degrees, 15);
  EXPECT_EQ(text->generation_flags, 2);
  // Horizontal 1 is centred and vertical 2 is middle. When either is non-zero, DXF places the text
  // by its second alignment point, so both points and the flag for the second one have to arrive.
  EXPECT_EQ(text->horizontal_justification, 1);
  EXPECT_EQ(text->vertical_justification, 2);
  EXPECT_EQ(text->first_alignment, (Vec3{1, 1, 0}));
  EXPECT_TRUE(text->has_second_alignment);
  EXPECT_EQ(text->second_alignment, (Vec3{7, 1, 0}));

  // Four different things share the kind polyline, so they are picked by their order in the
  // fixture and told apart by flag bits: 1 closed, 8 a 3D polyline, 16 a mesh, 64 a polyface. The
  // checks mask a single bit because others may be set beside it.
  const Polyline* p2d = nth(es, EntityKind::polyline, 0).as<Polyline>();
  EXPECT_EQ(p2d->flags & 1, 1);
  ASSERT_EQ(p2d->vertices.size(), 3u);
  EXPECT_EQ(p2d->vertices[0].bulge, 0.5);
  EXPECT_EQ(p2d->vertices[2].location, (Vec3{2, 1, 0}));
  const Polyline* p3d = nth(es, EntityKind::polyline, 1).as<Polyline>();
  EXPECT_EQ(p3d->flags & 8, 8);
  ASSERT_EQ(p3d->vertices.size(), 3u);
  EXPECT_EQ(p3d->vertices[2].location, (Vec3{2, 0, 2}));
  const Polyline* pface = nth(es, EntityKind::polyline, 2).as<Polyline>();
  EXPECT_EQ(pface->flags & 64, 64);
  ASSERT_EQ(pface->vertices.size(), 5u);  // four positions, one face record
  // Face indices count from 1, so 1 to 4 name the four positions held in vertices[0] to
  // vertices[3]. The face record itself sits in the same vertex list, after them.
  EXPECT_EQ(pface->vertices[4].face, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
  const Polyline* mesh = nth(es, EntityKind::polyline, 3).as<Polyline>();
  EXPECT_EQ(mesh->flags & 16, 16);
  EXPECT_EQ(mesh->mesh_m, 2);
  EXPECT_EQ(mesh->mesh_n, 3);
  // A mesh holds M times N vertices, here 2 * 3 = 6, with N running fastest. The last one is row
  // 1, column 2, so its index is 1 * 3 + 2 = 5.
  ASSERT_EQ(mesh->vertices.size(), 6u);
  EXPECT_EQ(mesh->vertices[5].location, (Vec3{1, 2, 2}));

  const Entity& solid = nth(es, EntityKind::solid);
  EXPECT_EQ(solid.colour_number, 2);
  EXPECT_EQ(solid.as<Solid>()->corners[3], (Vec3{1, 1, 0}));
  // A TRACE is stored in the same Solid record as a SOLID, so as<Solid>() serves both and only the
  // entity's kind keeps them apart.
  EXPECT_EQ(nth(es, EntityKind::trace).as<Solid>()->corners[1], (Vec3{1, 0, 0}));
  const Face3d* face = nth(es, EntityKind::face_3d).as<Face3d>();
  EXPECT_EQ(face->corners[2], (Vec3{1, 1, 1}));
  // The value is a bit mask with one bit for each edge: 5 is 1 + 4, which hides the first and
  // third edges.
  EXPECT_EQ(face->invisible_edges, 5);
  EXPECT_EQ(nth(es, EntityKind::point).kind, EntityKind::point);

  const Insert* door_ref = nth(es, EntityKind::insert, 0).as<Insert>();
  EXPECT_EQ(block_of(d, door_ref->block_name), "Door");
  EXPECT_EQ(door_ref->insertion, (Vec3{10, 20, 0}));
  // The negative y factor mirrors the block, so its sign has to be kept.
  EXPECT_EQ(door_ref->scale, (Vec3{2, -1, 1}));
  EXPECT_EQ(door_ref->rotation_degrees, 90);
  // The attribute is expected inside its insert and not as an entity of the drawing's list, which
  // the entity counts of the fixture test depend on.
  ASSERT_EQ(door_ref->attributes.size(), 1u);
  EXPECT_EQ(door_ref->attributes[0].value, "value one");
  const Insert* array = nth(es, EntityKind::insert, 1).as<Insert>();
  EXPECT_EQ(block_of(d, array->block_name), "DOOR");
  // Names equal ignoring ASCII case share their key.
  EXPECT_EQ(d.block_names.key_id(array->block_name), d.block_names.key_id(door_ref->block_name));
  EXPECT_EQ(array->column_count, 3);
  EXPECT_EQ(array->row_count, 2);
  EXPECT_EQ(array->column_spacing, 10);
  EXPECT_EQ(array->row_spacing, 4);
}

// The flag binary only says which encoding is expected to be detected. The flag r2018 selects the
// expected values, so the text and binary fixtures of one version are held to the same ones.
struct FixtureCase {
  const char* file;
  bool binary;
  bool r2018;
};

class DxfFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(DxfFixture, reads_the_values_written) {
  const FixtureCase& c = GetParam();
  auto drawing = read_dxf(fixture_bytes(c.file));
  ASSERT_TRUE(drawing.ok()) << drawing.error();
  const Drawing& d = drawing.value();
  EXPECT_EQ(d.binary, c.binary);
  EXPECT_EQ(d.header.acad_version, c.r2018 ? "AC1032" : "AC1009");
  check_invariants(d);
  // The second layer has a non-ASCII name in both versions, and it must arrive as UTF-8 in each. A
  // fatal assertion inside the helper ends only the helper, so the checks after this call still
  // run.
  check_common_content(d, c.r2018 ? "\xC3\x84-Layer \xE6\x96\x87" : "B\xC3\xBCro", c.r2018);
  if (!c.r2018) {
    // The count is the line, circle, arc and text, four polylines, the solid, trace, 3D face and
    // point, two inserts and the paper-space line: 4 + 4 + 4 + 2 + 1 = 15. Vertices, attributes
    // and the contents of blocks are not in this list, so a reader that let them leak out would
    // fail here.
    EXPECT_EQ(d.entities.size(), 15u);
    return;
  }
  const auto& es = d.entities;
  // The 15 entities of the older version plus 14 more: an ellipse, a light-weight polyline, two
  // splines, an mtext, a leader, two dimensions, a hatch, a ray, an xline, an mline, a multileader
  // and a second model-space line.
  EXPECT_EQ(es.size(), 29u);
  const Ellipse* ellipse = nth(es, EntityKind::ellipse).as<Ellipse>();
  EXPECT_EQ(ellipse->center, (Vec3{1, 2, 0}));
  EXPECT_EQ(ellipse->major_axis, (Vec3{2, 0, 0}));
  EXPECT_EQ(ellipse->ratio, 0.5);
  // Ellipse parameters are in radians, unlike the start and end of an arc, which are in degrees.
  EXPECT_EQ(ellipse->start_parameter, 0.25);
  EXPECT_EQ(ellipse->end_parameter, 3.0);

  const Entity& lw_entity = nth(es, EntityKind::lw_polyline);
  // The colour is packed as red, green and blue from the high byte down: 0x0A141E is 10, 20, 30.
  EXPECT_EQ(lw_entity.style->true_colour, 0x0A141E);
  ASSERT_EQ(d.materials.size() >= 1, true);
  bool material_found = false;
  for (const Material& m : d.materials) {
    if (m.name != "Steel") continue;
    material_found = true;
    // A material handle of 0 is what an entity without a material has. Without this check, the
    // comparison below could pass with both sides zero.
    EXPECT_NE(m.handle, 0u);
    EXPECT_EQ(lw_entity.style->material_handle, m.handle);
    EXPECT_EQ(m.diffuse_colour_factor, 0.5);
    EXPECT_EQ(m.opacity, 0.75);
  }
  EXPECT_TRUE(material_found);
  const LwPolyline* lw = lw_entity.as<LwPolyline>();
  EXPECT_EQ(lw->flags & 1, 1);
  EXPECT_EQ(lw->elevation, 1.5);
  EXPECT_EQ(lw->widths->constant, 5);
  EXPECT_EQ(lw->extrusion->direction, (Vec3{0, 0, -1}));
  ASSERT_EQ(lw->vertices.size(), 4u);
  // A bulge is the tangent of a quarter of the arc's angle: 1 gives a half circle, and -0.5 a
  // clockwise arc of about 106 degrees. The bulge on vertex 3, the last, belongs to the segment
  // that closes the polyline back to vertex 0.
  EXPECT_EQ(lw->vertices[0].bulge, 1);
  EXPECT_EQ(lw->vertices[3].bulge, -0.5);
  EXPECT_EQ(lw->vertices[2].x, 4);
  EXPECT_EQ(lw->vertices[2].y, 4);

  const Spline* open = nth(es, EntityKind::spline, 0).as<Spline>();
  EXPECT_EQ(open->degree, 3);
  EXPECT_EQ(open->control_points.size(), 4u);
  // A spline has as many knots as control points plus degree plus one, here 4 + 3 + 1 = 8. The
  // rational spline below has a weight for each control point instead of the default of 1.
  EXPECT_EQ(open->knots, (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(open->control_points[1], (Vec3{1, 2, 0}));
  const Spline* rational = nth(es, EntityKind::spline, 1).as<Spline>();
  EXPECT_EQ(rational->degree, 2);
  EXPECT_EQ(rational->weights, (std::vector<double>{1, 0.5, 1}));

  const MText* mtext = nth(es, EntityKind::mtext).as<MText>();
  // DXF splits long MTEXT into pieces of 250 characters, all but the last under another group
  // code. The 300 x's pass that limit, so the text comes out whole only if the pieces are joined
  // in order.
  std::string expected = "Line one \xC3\xA9t\xC3\xA9 " + std::string(300, 'x') + " end";
  EXPECT_EQ(mtext->text, expected);
  EXPECT_EQ(mtext->height, 1.25);
  EXPECT_EQ(mtext->reference_width, 40);
  EXPECT_EQ(mtext->line_spacing_factor, 1.5);
  EXPECT_EQ(mtext->attachment, 5);
  EXPECT_EQ(mtext->insertion, (Vec3{3, 4, 0}));
  EXPECT_EQ(style_of(d, mtext->style), "Fancy");
  EXPECT_TRUE(mtext->has_x_direction);
  EXPECT_EQ(mtext->x_direction, (Vec3{1, 1, 0}));

  const Leader* leader = nth(es, EntityKind::leader).as<Leader>();
  ASSERT_EQ(leader->vertices.size(), 3u);
  EXPECT_EQ(leader->vertices[2], (Vec3{12, 3, 0}));
  EXPECT_EQ(leader->arrowhead, 1);
  EXPECT_EQ(leader->text_height, 2);

  const Dimension* linear = nth(es, EntityKind::dimension, 0).as<Dimension>();
  EXPECT_EQ(linear->type, DimensionType::rotated);
  EXPECT_FALSE(block_of(d, linear->block_name).empty());
  bool block_exists = false;
  // Ids are equal only for names of identical spelling, so this asks more than a match that
  // ignores case: the dimension and the block must have interned the very same name.
  for (const Block& b : d.blocks) block_exists = block_exists || b.name == linear->block_name;
  EXPECT_TRUE(block_exists) << block_of(d, linear->block_name);
  EXPECT_EQ(nth(es, EntityKind::dimension, 1).as<Dimension>()->type, DimensionType::radial);
  EXPECT_EQ(nth(es, EntityKind::hatch).colour_number, 4);
  EXPECT_TRUE(nth(es, EntityKind::hatch).as<Hatch>()->solid_fill);
  for (EntityKind kind : {EntityKind::ray, EntityKind::xline, EntityKind::mline, EntityKind::multileader}) {
    EXPECT_EQ(nth(es, kind).kind, kind);
  }
  const Entity& black = nth(es, EntityKind::line, 1);
  EXPECT_EQ(black.style->true_colour, 0);
  EXPECT_EQ(black.colour_number, 3);

  bool has_mesh_class = false;
  for (const DxfClass& cl : d.classes) has_mesh_class = has_mesh_class || cl.record_name == "MLEADERSTYLE";
  EXPECT_TRUE(has_mesh_class);
}

INSTANTIATE_TEST_SUITE_P(Files, DxfFixture,
                         testing::Values(FixtureCase{"entities_r12.dxf", false, false},
                                         FixtureCase{"entities_r12_bin.dxf", true, false},
                                         FixtureCase{"entities_r2018.dxf", false, true},
                                         FixtureCase{"entities_r2018_bin.dxf", true, true}),
                         [](const auto& info) {
                           // A test name may hold only letters, digits and underscores, so the dot
                           // has to go. Taking four characters off turns "entities_r12.dxf" into
                           // "entities_r12", so each file here needs an extension of that length.
                           std::string name = info.param.file;
                           return name.substr(0, name.size() - 4);
                         });

}  // namespace
}  // namespace korvaine::dxf

namespace korvaine::dxf {
namespace {

// A binary record is a two-byte code, low byte first, followed by the value: code 10 is 0A 00. The
// value bytes go in unchecked, so the caller has to supply the layout that belongs to the code, or
// a wrong one on purpose.
std::string binary_record(int code, const std::string& value_bytes) {
  std::string out;
  out.push_back(static_cast<char>(code & 0xFF));
  out.push_back(static_cast<char>((code >> 8) & 0xFF));
  return out + value_bytes;
}
// The zero byte that ends a text value is added as a one-character string, because appending the
// literal "\0" would add nothing.
std::string binary_text(int code, const std::string& text) { return binary_record(code, text + std::string(1, '\0')); }
std::string binary_int32(int code, std::uint32_t v) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return binary_record(code, bytes);
}

// The polyline announces a count but has no vertices. With 0x80000000 the bytes are 00 00 00 80,
// which read as a signed number give -2147483648. That is why the binary case expects a negative
// count in its message and the text case a positive one.
std::string binary_lwpolyline_count(std::uint32_t count) {
  return std::string(binary_sentinel) + binary_text(0, "SECTION") + binary_text(2, "ENTITIES") +
         binary_text(0, "LWPOLYLINE") + binary_int32(90, count) + binary_text(0, "ENDSEC") +
         binary_text(0, "EOF");
}

struct MalformedCase {
  const char* name;
  std::string bytes;
  const char* error_part;
};

// Each case needs only a fragment of the message, so the wording around it may change. The cases
// range from cut input through values that do not parse to counts and group codes that the reader
// must refuse.
std::vector<MalformedCase> malformed_cases() {
  const std::string header_start = text_dxf({{0, "SECTION"}, {2, "HEADER"}, {9, "$ACADVER"}, {1, "AC1032"}});
  // The cuts made from this text fall just after a complete pair: "LWPOLYLINE" and its line break
  // are 11 characters, "  0\nLTYPE\n" is 10. The error must then come from the unfinished section
  // or table and not from a broken pair.
  const std::string r2018 = fixture_bytes("entities_r2018.dxf");
  const std::string binary = fixture_bytes("entities_r2018_bin.dxf");
  // The length 2 is needed because the pattern ends in a zero byte. The case that cuts at real_at
  // + 5 keeps the two code bytes and three of the eight bytes of the double, so the input ends
  // inside the value.
  std::size_t real_at = binary.find(std::string("\x0a\x00", 2), 200);  // a group 10 record
  return {
      {"empty", "", "ends without an EOF record"},
      {"bad_group_code", text_dxf({{0, "SECTION"}}) + "abc\nHEADER\n", "line 3: expected a group code, found \"abc\""},
      {"code_without_value", "0\nSECTION\n2\n", "ends between group code 2 and its value"},
      {"no_eof", header_start + text_dxf({{0, "ENDSEC"}}), "ends without an EOF record"},
      {"cut_in_header", header_start, "ends inside the HEADER section"},
      {"cut_in_entities", r2018.substr(0, r2018.find("LWPOLYLINE") + 11), "ends inside the ENTITIES section"},
      {"cut_in_table", r2018.substr(0, r2018.find("  0\nLTYPE\n", r2018.find("TABLES")) + 10), "ends inside the LTYPE table"},
      {"section_in_section", one_entity("AC1032", {{0, "SECTION"}}), "expected ENDSEC before SECTION"},
      {"not_a_number", one_entity("AC1032", {{0, "LINE"}, {10, "1,5"}}), "expected a number for group 10, found \"1,5\""},
      {"int_out_of_range", one_entity("AC1032", {{0, "LINE"}, {62, "70000"}}), "out of range"},
      {"count_2_pow_31", one_entity("AC1032", {{0, "LWPOLYLINE"}, {90, "2147483648"}}),
       "LWPOLYLINE vertex count 2147483648 is out of range"},
      {"binary_count_2_pow_31", binary_lwpolyline_count(0x80000000u), "LWPOLYLINE vertex count -2147483648 is out of range"},
      {"not_utf8_in_r2018", one_entity("AC1032", {{0, "LINE"}, {8, "bad\xFF"}}), "the text of group 8 is not valid UTF-8"},
      {"binary_cut_in_real", binary.substr(0, real_at + 5), "ends inside the value of group 10"},
      {"binary_unknown_code", std::string(binary_sentinel) + binary_record(85, "xx"), "group code 85 has no known value layout"},
      {"binary_text_unterminated", std::string(binary_sentinel) + binary_record(0, "SECT"), "has no terminating zero byte"},
      {"binary_cut_in_code", std::string(binary_sentinel) + std::string(1, '\0'), "ends inside a group code"},
  };
}

TEST(DxfReader, rejects_malformed_input_with_a_reason) {
  for (const MalformedCase& c : malformed_cases()) {
    auto result = read_dxf(c.bytes);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
    // rfind with position 0 can match only at the start, so this demands that the message begins
    // with "DXF ".
    EXPECT_EQ(result.error().rfind("DXF ", 0), 0u) << c.name << ": " << result.error();
  }
}

// Every cut of a fixture before its EOF record is an error, never a crash or a drawing.
TEST(DxfReader, rejects_every_truncation_of_a_fixture) {
  for (const char* name : {"entities_r12.dxf", "entities_r12_bin.dxf"}) {
    const std::string bytes = fixture_bytes(name);
    const bool binary = bytes.starts_with(binary_sentinel);
    // In binary form the zero byte after EOF is part of the record, hence the explicit length of
    // 4. In text the record counts as complete without its line break.
    const std::size_t eof_end = binary ? bytes.rfind(std::string("EOF\0", 4)) + 4 : bytes.rfind("EOF") + 3;
    // The whole file has to read first, so that the failures below can come only from the cut.
    ASSERT_TRUE(read_dxf(bytes).ok());
    std::size_t step = binary ? 1 : 7;  // text: every seventh length still crosses every kind of line
    // Adding 1 on the left avoids a subtraction that could wrap below zero. The longest cut tried
    // is eof_end - 2, so the EOF record is never complete.
    for (std::size_t length = 0; length + 1 < eof_end; length += step) {
      auto result = read_dxf(std::string_view(bytes).substr(0, length));
      ASSERT_FALSE(result.ok()) << name << " cut at " << length;
    }
  }
}

TEST(DxfReader, truncation_at_section_boundaries_names_the_place) {
  const std::string bytes = fixture_bytes("entities_r2018.dxf");
  std::vector<std::size_t> cuts;
  // Each marker gives two cuts. One just before it leaves the input between records, and one just
  // after it leaves a section without a name, or a finished section with no EOF after it.
  for (std::string marker : {"  0\nSECTION\n", "  0\nENDSEC\n"}) {
    for (std::size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
      cuts.push_back(at);
      cuts.push_back(at + marker.size());
    }
  }
  // Without this the loop below could pass having tested nothing, for instance if the fixture were
  // missing or had other line endings than the markers.
  ASSERT_GE(cuts.size(), 20u);
  for (std::size_t cut : cuts) {
    auto result = read_dxf(std::string_view(bytes).substr(0, cut));
    ASSERT_FALSE(result.ok()) << cut;
    EXPECT_NE(result.error().find("DXF ends"), std::string::npos) << result.error();
  }
}

// Numbers are written with spaces around them and with a plus sign, and both are expected to
// parse. The comment pair stands before the first entity and must not count as one.
TEST(DxfReader, reads_comments_crlf_and_visibility) {
  std::string text = one_entity("AC1032", {{999, "a comment"}, {0, "LINE"}, {8, "Walls"}, {60, "1"}, {10, " 2.5 "},
                                           {0, "CIRCLE"}, {67, "1"}, {40, "+3"}});
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& bytes : {text, crlf}) {
    auto d = read_dxf(bytes);
    ASSERT_TRUE(d.ok()) << d.error();
    ASSERT_EQ(d->entities.size(), 2u);
    EXPECT_EQ(layer_of(*d, d->entities[0].layer), "Walls");
    EXPECT_FALSE(d->entities[0].visible);
    EXPECT_EQ(d->entities[0].as<Line>()->start.x, 2.5);
    // The circle has no group 60, so a visibility value left over from the line before it would
    // show here.
    EXPECT_TRUE(d->entities[1].visible);
    EXPECT_TRUE(d->entities[1].paper_space);
    EXPECT_EQ(d->entities[1].as<Circle>()->radius, 3);
  }
}

TEST(DxfGroupReader, reads_code_lines_in_every_accepted_form) {
  // Blanks, tabs, a carriage return and leading zeros around the code are accepted, and so is a
  // minus sign. A plus sign is not, though number values take one. Codes must fit 16 signed bits:
  // 32767 and -32768 pass, 32768 does not.
  struct Case {
    const char* code_line;
    std::optional<int> code;  // none: an error is expected
  };
  const Case cases[] = {{"10", 10},        {"  10", 10},  {"10  ", 10},     {"\t10", 10}, {"10\t", 10},
                        {" 10 \r", 10},    {"0000010", 10}, {"-5", -5},       {"32767", 32767},
                        {"-32768", -32768}, {"32768", {}}, {"100000", {}},    {"+10", {}},   {"1 0", {}},
                        {"", {}},           {"x", {}}};
  for (const Case& c : cases) {
    for (const char* end : {"\n", "\r\n"}) {
      // The second pair proves that the reader stopped at the right place after the first. The
      // code line " 10 \r" joined to a "\r\n" ending has two carriage returns, and still has to
      // read as 10.
      std::string bytes = std::string(c.code_line) + end + " value " + end + "0" + end + "EOF" + end;
      GroupReader reader(bytes);
      GroupPair pair;
      bool read = reader.next(pair);
      if (!c.code) {
        EXPECT_FALSE(read) << '"' << c.code_line << '"';
        EXPECT_NE(reader.error().find("line 1: expected a group code"), std::string::npos) << reader.error();
        continue;
      }
      ASSERT_TRUE(read) << '"' << c.code_line << "\": " << reader.error();
      EXPECT_EQ(pair.code, *c.code) << c.code_line;
      // The group reader hands values over with their spaces, since in text they belong to the
      // content.
      EXPECT_EQ(pair.text, " value ") << c.code_line;
      ASSERT_TRUE(reader.next(pair));
      // For text input the position is the line of the pair's code, counted from 1, so the second
      // pair starts at 3.
      EXPECT_EQ(pair.position, 3u);
      EXPECT_EQ(pair.text, "EOF");
      // next returns false both at the end of the input and on an error. Only an empty error()
      // tells a normal end from a failure, so callers have to look at it.
      EXPECT_FALSE(reader.next(pair));
      EXPECT_TRUE(reader.error().empty()) << reader.error();
    }
  }
}

TEST(DxfReader, reads_handles_as_hexadecimal_of_at_most_64_bits) {
  // Leading zeros do not count towards the 64 bits, so twenty digits can still give 0xAB. The 17
  // digits of 2 to the power 64 are one bit too many. A handle that overflows, is empty or has a
  // bad character becomes 0, and the drawing still reads.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1F", 0x1F},  {"ffffffffffffffff", ~std::uint64_t{0}}, {"000000000000000000AB", 0xAB},
      {" 2A ", 0x2A}, {"10000000000000000", 0},                {"0x1F", 0},
      {"G1", 0},     {"", 0}};
  for (const auto& [text, expected] : cases) {
    auto d = read_dxf(one_entity("AC1032", {{0, "LINE"}, {5, text}}));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->entities.at(0).handle, expected) << '"' << text << '"';
  }
}

TEST(DxfReader, copies_of_boxed_kinds_are_independent) {
  auto d = read_dxf(one_entity("AC1032", {{0, "INSERT"}, {2, "Door"}, {0, "TEXT"}, {1, "Hello"}}));
  ASSERT_TRUE(d.ok()) << d.error();
  Drawing copy = *d;
  // The new name is interned in the copy's own table, because the id is stored in the copy. The
  // original's table must not learn the name, as checked further down.
  copy.entities[0].as_mutable<Insert>()->block_name = copy.block_names.intern("Window");
  copy.entities[1].as_mutable<Text>()->text = "Bye";
  EXPECT_EQ(block_of(*d, d->entities[0].as<Insert>()->block_name), "Door");
  EXPECT_EQ(d->entities[1].as<Text>()->text, "Hello");
  EXPECT_EQ(block_of(copy, copy.entities[0].as<Insert>()->block_name), "Window");
  EXPECT_FALSE(d->block_names.find("Window"));
  EXPECT_EQ(d->entities[0].as<Text>(), nullptr);
  // Moving the original in replaces everything edited in the copy, so "Bye" gives way to "Hello"
  // again.
  copy = std::move(*d);
  EXPECT_EQ(copy.entities[1].as<Text>()->text, "Hello");
}

TEST(DxfNameTable, interns_names_once_with_their_keys) {
  NameTable table{"0", "BYLAYER"};
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.intern("0"), 0u);
  const NameId walls = table.intern("Walls");
  EXPECT_EQ(walls, 2u);
  EXPECT_EQ(table.intern("Walls"), walls);
  const NameId upper = table.intern("WALLS");
  EXPECT_NE(upper, walls);  // the names stay as written
  EXPECT_EQ(table.name(upper), "WALLS");
  EXPECT_EQ(table.key(upper), "walls");
  // The key id is the id of the first name that had this key. Names that differ only in ASCII case
  // can thus be matched by comparing numbers: "WALLS" has id 3 and key id 2, that of "Walls".
  EXPECT_EQ(table.key_id(upper), walls);
  EXPECT_EQ(table.key_id(walls), walls);
  // "ByLayer" is a new spelling and gets an id of its own, but its key id is 1, that of the
  // "BYLAYER" given to the constructor.
  EXPECT_EQ(table.key_id(table.intern("ByLayer")), 1u);
  // Only ASCII letters fold; other bytes stay.
  const NameId umlaut = table.intern("W\xc3\x84nde");
  EXPECT_EQ(table.key(umlaut), "w\xc3\x84nde");
  EXPECT_NE(table.key_id(table.intern("w\xc3\xa4nde")), umlaut);
  EXPECT_EQ(table.find("WALLS"), upper);
  // find looks for exact spellings. "walls" exists only as a key and was never interned as a name,
  // so nothing is found.
  EXPECT_FALSE(table.find("walls"));
  const std::string long_name = "Layer " + std::string(300, 'x');
  EXPECT_EQ(table.name(table.intern(long_name)), long_name);
}

TEST(DxfNameTable, copies_and_moves_keep_every_name_id_and_key) {
  // Enough names, some long, to fill several of the table's blocks.
  NameTable table{"0"};
  std::vector<std::string> names;
  // Neighbouring names differ only in the case of their prefix and so share a key, except where i
  // is a multiple of 7 and one of the two gets the long tail. The table starts with "0", so name i
  // has id i + 1: "LAYER-1" comes from i = 2 and has id 3.
  for (int i = 0; i < 3000; ++i) {
    names.push_back((i % 2 ? "Layer-" : "LAYER-") + std::to_string(i / 2) + (i % 7 ? "" : std::string(200, 'x')));
    table.intern(names.back());
  }
  auto same_as_table = [&](const NameTable& t) {
    ASSERT_EQ(t.size(), table.size());
    for (NameId id = 0; id < t.size(); ++id) {
      EXPECT_EQ(t.name(id), table.name(id));
      EXPECT_EQ(t.key(id), table.key(id));
      EXPECT_EQ(t.key_id(id), table.key_id(id));
      EXPECT_EQ(t.find(t.name(id)), id);
    }
  };
  NameTable copy = table;
  same_as_table(copy);
  // The target starts with a name of its own, so the assignment has to drop "other" and not add to
  // it.
  NameTable assigned{"other"};
  assigned = copy;
  same_as_table(assigned);
  NameTable moved = std::move(copy);
  same_as_table(moved);
  NameTable move_assigned;
  move_assigned = std::move(assigned);
  same_as_table(move_assigned);
  // Later names go to the table that interns them only.
  const NameId fresh = moved.intern("Fresh");
  EXPECT_EQ(moved.name(fresh), "Fresh");
  EXPECT_FALSE(table.find("Fresh"));
  EXPECT_FALSE(move_assigned.find("Fresh"));
  // "Layer-1" (id 4) shares the key of "LAYER-1" (id 3).
  EXPECT_EQ(table.key_id(4), 3u);
  EXPECT_EQ(moved.key_id(4), 3u);
  // A moved-from table interns into blocks of its own.
  EXPECT_EQ(copy.name(copy.intern("After")), "After");  // NOLINT(bugprone-use-after-move)
  // Interning into the moved-from table must not write to storage that moved now owns, so neither
  // the new name nor damage to "Fresh" may appear there.
  EXPECT_FALSE(moved.find("After"));
  EXPECT_EQ(moved.name(fresh), "Fresh");
}

TEST(DxfReader, keeps_sparse_values_only_for_entities_that_give_them) {
  // Thickness, extrusion and widths of the inline kinds, and the linetype, its scale, the
  // material and the true colour of any entity: read as given, and the defaults (with no heap record) otherwise.
  const std::string long_layer = "Layer with a name longer than fifteen bytes";
  auto d = read_dxf(one_entity(
      "AC1032", {{0, "LINE"}, {8, long_layer}, {0, "LINE"}, {39, "2.5"}, {6, "DASHED"}, {48, "0.25"}, {347, "2F"}, {420, "16711680"},
                 {0, "ARC"}, {230, "-1"}, {0, "CIRCLE"}, {210, "1"}, {220, "0"}, {230, "0"}, {39, "-1"},
                 {0, "LWPOLYLINE"}, {43, "0"}, {10, "0"}, {20, "0"}, {40, "0"}, {41, "0"}, {10, "1"}, {20, "0"},
                 {0, "LWPOLYLINE"}, {43, "1.5"}, {10, "0"}, {20, "0"}, {10, "1"}, {20, "0"}, {41, "0.5"},
                 {10, "2"}, {20, "0"}, {42, "1"}, {0, "LWPOLYLINE"}, {39, "3"}, {40, "2"}, {10, "0"}, {20, "0"}}));
  ASSERT_TRUE(d.ok()) << d.error();
  const auto& es = d->entities;
  ASSERT_EQ(es.size(), 7u);

  EXPECT_EQ(layer_of(*d, es[0].layer), long_layer);
  // Reading through an unset record is allowed and gives the defaults, as the next checks do.
  // is_set tells whether the entity has a record of its own.
  EXPECT_FALSE(es[0].style.is_set());
  EXPECT_EQ(es[0].style->linetype, linetype_by_layer);
  EXPECT_EQ(es[0].style->linetype_scale, 1.0);
  EXPECT_EQ(es[0].style->material_handle, 0u);
  EXPECT_EQ(es[0].style->true_colour, 0);
  EXPECT_FALSE(es[0].as<Line>()->extrusion.is_set());
  EXPECT_EQ(es[0].as<Line>()->extrusion->thickness, 0);
  EXPECT_EQ(es[0].as<Line>()->extrusion->direction, default_extrusion);

  EXPECT_EQ(es[1].layer, layer_zero);
  EXPECT_EQ(linetype_of(*d, es[1].style->linetype), "DASHED");
  EXPECT_EQ(es[1].style->linetype_scale, 0.25);
  // Group 347 is a handle and so hexadecimal, while group 420 is decimal: 16711680 is 0xFF0000,
  // pure red.
  EXPECT_EQ(es[1].style->material_handle, 0x2Fu);
  EXPECT_EQ(es[1].style->true_colour, 0xFF0000);
  EXPECT_EQ(es[1].as<Line>()->extrusion->thickness, 2.5);
  EXPECT_EQ(es[1].as<Line>()->extrusion->direction, default_extrusion);

  // Only the z component was given, so x and y stay at their default of 0.
  EXPECT_EQ(es[2].as<Arc>()->extrusion->direction, (Vec3{0, 0, -1}));
  EXPECT_EQ(es[2].as<Arc>()->extrusion->thickness, 0);
  EXPECT_EQ(es[3].as<Circle>()->extrusion->direction, (Vec3{1, 0, 0}));
  EXPECT_EQ(es[3].as<Circle>()->extrusion->thickness, -1);

  // Zero widths everywhere: no width record.
  const LwPolyline* zero = es[4].as<LwPolyline>();
  EXPECT_FALSE(zero->widths.is_set());
  EXPECT_FALSE(zero->extrusion.is_set());
  EXPECT_EQ(zero->widths->of(0), LwVertexWidth{});
  // One non-zero width: one entry per vertex, the others zero; the bulge stays on its vertex.
  const LwPolyline* wide = es[5].as<LwPolyline>();
  ASSERT_EQ(wide->vertices.size(), 3u);
  EXPECT_EQ(wide->widths->constant, 1.5);
  EXPECT_EQ(wide->widths->vertices,
            (std::vector<LwVertexWidth>{{0, 0}, {0, 0.5}, {0, 0}}));
  EXPECT_EQ(wide->vertices[2].bulge, 1);
  // A width before the first vertex belongs to no vertex; thickness still reads.
  const LwPolyline* early = es[6].as<LwPolyline>();
  EXPECT_FALSE(early->widths.is_set());
  EXPECT_EQ(early->extrusion->thickness, 3);

  // Copies are deep.
  Entity copy = es[1];
  // edit() gives write access to the copy's record. If the copy shared that record with es[1],
  // these changes would show in the two checks on the original below.
  copy.style.edit().linetype = d->linetype_names.find("BYLAYER").value();
  copy.as_mutable<Line>()->extrusion.edit().thickness = 9;
  EXPECT_EQ(linetype_of(*d, es[1].style->linetype), "DASHED");
  EXPECT_EQ(es[1].as<Line>()->extrusion->thickness, 2.5);
  EXPECT_EQ(copy.style->linetype, linetype_by_layer);
}

TEST(DxfReader, decodes_layer_names_of_every_length) {
  // Names with escapes or non-ASCII bytes go through the decoder, plain ones are copied.
  const std::pair<std::string, std::string> cases[] = {
      {"Walls", "Walls"},
      {"W\\U+00E4nde", "W\xc3\xa4nde"},
      {"\xe4", "\xc3\xa4"},
      {"Au\xdf" "enw\xe4nde des Erdgeschosses", "Au\xc3\x9f" "enw\xc3\xa4nde des Erdgeschosses"},
  };
  for (const auto& [written, expected] : cases) {
    // The same spelling is given as layer and as linetype, so both ways into the name tables are
    // tested. AC1015 text is not UTF-8: the single byte 0xE4 is read through the default code page
    // and becomes the two bytes of "ä".
    auto d = read_dxf(one_entity("AC1015", {{0, "LINE"}, {8, written}, {6, written}}));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(layer_of(*d, d->entities.at(0).layer), expected) << written;
    EXPECT_EQ(linetype_of(*d, d->entities.at(0).style->linetype), expected) << written;
  }
}

TEST(DxfReader, keeps_polyface_indices_in_32_bits) {
  auto d = read_dxf(one_entity("AC1015", {{0, "POLYLINE"}, {70, "64"}, {0, "VERTEX"}, {70, "128"},
                                          {71, "40000"}, {72, "-39999"}, {73, "3"}, {0, "SEQEND"}}));
  ASSERT_TRUE(d.ok()) << d.error();
  const Polyline* p = d->entities.at(0).as<Polyline>();
  ASSERT_EQ(p->vertices.size(), 1u);
  // 40000 does not fit 16 signed bits and would wrap to 40000 - 65536 = -25536. The minus sign
  // marks a hidden edge and has to stay. The fourth index was not given and reads as 0, as for a
  // triangle.
  EXPECT_EQ(p->vertices[0].face, (std::array<std::int32_t, 4>{40000, -39999, 3, 0}));
}

TEST(DxfReader, enforces_the_entity_limit) {
  std::vector<std::pair<int, std::string>> lines;
  for (int i = 0; i < 5; ++i) lines.push_back({0, "LINE"});
  // The fifth line passes the limit of 4, and the whole read fails: the caller gets an error and
  // not a drawing cut down to four entities.
  auto d = read_dxf(one_entity("AC1032", lines), ReadOptions{.max_entities = 4});
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("the entity count exceeds the safety limit of 4"), std::string::npos) << d.error();
}

struct DecodeCase {
  const char* name;
  const char* version;
  const char* code_page;  // $DWGCODEPAGE, or empty
  std::string raw;
  std::string expected;
};

TEST(DxfReader, decodes_text_by_version_and_code_page) {
  // In code page 1252 the byte 0x80 is the euro sign and 0x81 is undefined, so the latter becomes
  // U+FFFD. The escapes D83D and DE00 are a surrogate pair and must join into the single character
  // U+1F600. "\U+12" has too few digits for an escape and stays as written.
  const std::vector<DecodeCase> cases = {
      {"r2018_utf8", "AC1032", "", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"r12_default_1252", "AC1009", "", "B\xFCro \x80", "B\xC3\xBCro \xE2\x82\xAC"},
      {"r12_cyrillic", "AC1009", "ANSI_1251", "\xC4\xE0", "\xD0\x94\xD0\xB0"},
      {"escape", "AC1015", "", "a\\U+00E9b\\U+6587", "a\xC3\xA9" "b\xE6\x96\x87"},
      {"escape_pair", "AC1032", "", "\\U+D83D\\U+DE00", "\xF0\x9F\x98\x80"},
      {"not_an_escape", "AC1015", "", "C:\\Users\\U+12", "C:\\Users\\U+12"},
      {"undefined_byte", "AC1009", "ANSI_1252", "a\x81z", "a\xEF\xBF\xBDz"},
  };
  for (const DecodeCase& c : cases) {
    std::vector<std::pair<int, std::string>> pairs = {{0, "SECTION"}, {2, "HEADER"}, {9, "$ACADVER"}, {1, c.version}};
    // The variable is left out altogether when the case names no code page, so those cases test
    // the reader's default and not an empty value.
    if (*c.code_page) {
      pairs.push_back({9, "$DWGCODEPAGE"});
      pairs.push_back({3, c.code_page});
    }
    pairs.insert(pairs.end(), {{0, "ENDSEC"}, {0, "SECTION"}, {2, "ENTITIES"}, {0, "TEXT"}, {1, c.raw},
                               {0, "ENDSEC"}, {0, "EOF"}});
    auto d = read_dxf(text_dxf(pairs));
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error();
    EXPECT_EQ(d->entities.at(0).as<Text>()->text, c.expected) << c.name;
  }
}

TEST(DxfReader, reports_an_unknown_code_page_and_reads_on) {
  auto d = read_dxf(text_dxf({{0, "SECTION"}, {2, "HEADER"}, {9, "$ACADVER"}, {1, "AC1009"}, {9, "$DWGCODEPAGE"},
                              {3, "ANSI_99999"}, {0, "ENDSEC"}, {0, "EOF"}}));
  ASSERT_TRUE(d.ok()) << d.error();
  // An unknown code page does not stop the read. It gives a single diagnostic, which has to repeat
  // the name so that the user can tell which one was meant.
  ASSERT_EQ(d->diagnostics.size(), 1u);
  EXPECT_NE(d->diagnostics[0].text.find("ANSI_99999"), std::string::npos);
}

TEST(DxfReader, reads_files_and_reports_missing_ones) {
  auto ok = read_dxf_file(std::string(KORVAINE_DXF_FIXTURES) + "/entities_r12.dxf");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->layers.size(), 4u);  // 0, Walls, Büro and the writer's Defpoints
  auto missing = read_dxf_file(std::string(KORVAINE_DXF_FIXTURES) + "/missing.dxf");
  ASSERT_FALSE(missing.ok());
  // The message has to name the file, since the caller may be reading many.
  EXPECT_NE(missing.error().find("missing.dxf"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace korvaine::dxf
