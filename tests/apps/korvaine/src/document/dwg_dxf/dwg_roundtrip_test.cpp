/*
 * Checks the recovery of hatch gradients and true colours that a drawing carries beside its
 * entities, in an extension record or in extended data. Byte helpers build the definition and name
 * blobs, and two builders attach such data to a hatch or a line. The tests call the parsers on
 * single blobs, then the lookup by handle and the scan over a document. restore_dwg_roundtrip_data
 * comes last, as it writes what was found into the entities.
 */
#include "apps/korvaine/src/document/dwg_dxf/dwg_roundtrip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/apps/korvaine/src/document/dwg_dxf/dwg_documents.h"

namespace korvaine::document {
namespace {

using test::DwgBuilder;
using Bytes = std::vector<std::uint8_t>;

// Writes little-endian and grows the buffer with zeros when needed, but never shrinks it, so it
// can both build a blob and overwrite one field of a finished one. 0xC2FF0000 is stored as 00 00
// FF C2.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, std::size_t at, double v) {
  if (b.size() < at + 8) b.resize(at + 8);
  // The double's bits are copied into an integer first, so that the shifts below give low byte
  // first on any machine.
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// The colour word holds C2 in its top byte, then red, green and blue: 0xC2FF0000 is pure red.
struct Stop {
  double position;
  std::uint32_t colour;
};

// A "Gradient1" blob as the table lays it out; `name` is written for kind 2 with its zero byte
// (`name_length` overrides the stored length).
Bytes gradient_blob(std::uint32_t kind, const std::vector<Stop>& stops, std::string name = "GR_CYL",
                    std::optional<std::uint32_t> name_length = std::nullopt) {
  // The header takes 48 bytes, the last four being the stop count. Offsets that are not written
  // below stay zero.
  Bytes b(48, 0);
  put32(b, 4, kind);
  put32(b, 8, 1);
  put64(b, 16, 0.5);   // angle
  put64(b, 24, 0.25);  // shift
  put32(b, 32, 1);     // single colour
  put64(b, 36, 0.75);  // tint
  put32(b, 44, static_cast<std::uint32_t>(stops.size()));
  for (std::size_t i = 0; i < stops.size(); ++i) {
    // Stops follow the header at 32 bytes each, so two stops start at 48 and 80 and end at 112.
    const std::size_t at = 48 + 32 * i;
    put64(b, at, stops[i].position);
    put32(b, at + 8, 24);
    put32(b, at + 12, 1);
    put32(b, at + 16, stops[i].colour);
    // The fields written above end 20 bytes into the stop; this pads it to its full 32, which also
    // counts for the last one.
    b.resize(at + 32);
  }
  if (kind == 2) {
    const std::size_t at = b.size();
    // The stored length includes the zero byte: "GR_CYL" gives 7. An override changes only this
    // number and not the bytes after it, which makes a length that disagrees with the data.
    put32(b, at, name_length.value_or(static_cast<std::uint32_t>(name.size() + 1)));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
  }
  return b;
}

const std::vector<Stop> two_stops = {{0, 0xC2FF0000}, {1, 0xC20000FF}};

TEST(RoundTripGradient, parses_the_definition_blob) {
  // Kind 2 takes its name from the end of the blob, so a correct name also shows that the stops
  // were stepped over by the right distance.
  auto g = parse_roundtrip_gradient(gradient_blob(2, two_stops));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->name, "GR_CYL");
  EXPECT_EQ(g->angle, 0.5);
  EXPECT_EQ(g->shift, 0.25);
  EXPECT_EQ(g->tint, 0.75);
  EXPECT_TRUE(g->single_colour);
  EXPECT_TRUE(g->enabled);
  EXPECT_EQ(g->reserved, 0);
  ASSERT_EQ(g->colours.size(), 2u);
  EXPECT_EQ(g->colours[0].colour.method, dwg::DwgColour::Method::true_colour);
  EXPECT_EQ(g->colours[0].colour.red, 255);
  EXPECT_EQ(g->colours[1].colour.blue, 255);
  EXPECT_EQ(g->colours[1].position, 1);
}

TEST(RoundTripGradient, blobs_that_break_a_rule_give_none) {
  std::vector<Stop> many;
  // These 65 stops run evenly from 0 to 1 in steps of 1/64 and break only the limit of 64.
  for (int i = 0; i < 65; ++i) many.push_back({i / 64.0, 0xC2000000});
  std::vector<Stop> sixty_four(many.begin(), many.begin() + 64);
  // The first 64 of them would end at 63/64; spacing them anew by 1/63 makes the last one exactly
  // 1.
  for (std::size_t i = 0; i < 64; ++i) sixty_four[i].position = static_cast<double>(i) / 63;
  struct Case {
    const char* name;
    Bytes blob;
    bool gives_gradient;
  };
  Bytes wrong_kind = gradient_blob(2, two_stops);
  // From here each blob starts out valid and has one field changed, so a refusal can come only
  // from that field.
  put32(wrong_kind, 4, 4);
  Bytes not_one = gradient_blob(3, two_stops);
  put32(not_one, 8, 2);
  Bytes nan_angle = gradient_blob(3, two_stops);
  put64(nan_angle, 16, std::numeric_limits<double>::quiet_NaN());
  Bytes wrong_stop_size = gradient_blob(3, two_stops);
  // The size field is 8 bytes into the first stop, which itself starts at 48.
  put32(wrong_stop_size, 48 + 8, 23);
  Bytes cut = gradient_blob(3, two_stops);
  // The byte removed is only padding of the last stop, yet the blob is refused: a stop needs all
  // its 32 bytes.
  cut.resize(cut.size() - 1);
  // The accepted range is 2 to 64 stops with positions within 0 to 1; two equal positions are
  // refused. A name length of 40 runs past the two bytes that follow it, and a length of 0 leaves
  // no place for the zero byte.
  const Case cases[] = {
      {"two_stops", gradient_blob(3, two_stops), true},
      {"one_stop", gradient_blob(3, {{0, 0xC2000000}}), false},
      {"sixty_four_stops", gradient_blob(3, sixty_four), true},
      {"sixty_five_stops", gradient_blob(3, many), false},
      {"position_1_5", gradient_blob(3, {{0, 0xC2000000}, {1.5, 0xC2000000}}), false},
      {"negative_position", gradient_blob(3, {{-0.5, 0xC2000000}, {1, 0xC2000000}}), false},
      {"equal_positions", gradient_blob(3, {{0.5, 0xC2000000}, {0.5, 0xC2000000}}), false},
      {"colour_without_c2", gradient_blob(3, {{0, 0xC2000000}, {1, 0xC3000000}}), false},
      {"kind_4", wrong_kind, false},
      {"field_at_8_not_1", not_one, false},
      {"nan_angle", nan_angle, false},
      {"stop_size_not_24", wrong_stop_size, false},
      {"cut_short", cut, false},
      {"kind_2_name_length_0", gradient_blob(2, two_stops, "X", 0), false},
      {"kind_2_name_past_the_end", gradient_blob(2, two_stops, "X", 40), false},
      {"kind_2_name_not_utf8", gradient_blob(2, two_stops, "\xFF"), false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_roundtrip_gradient(c.blob).has_value(), c.gives_gradient) << c.name;
  }
  // Kind 3 carries no name in its blob; the parser supplies this one.
  EXPECT_EQ(parse_roundtrip_gradient(gradient_blob(3, two_stops))->name, "LINEAR");
}

TEST(RoundTripGradient, prefixed_names_need_their_zero_byte_and_room) {
  const Bytes named = {0, 0, 0, 0, 3, 0, 0, 0, 'A', 'B', 0};
  // The offset is that of the name, and its length sits in the four bytes before it: here 3 at
  // offset 4, for "AB" and its zero byte.
  EXPECT_EQ(read_prefixed_name(named, 8), "AB");
  // The length fits the bytes, but the last counted byte is 'C' and not zero.
  const Bytes unterminated = {3, 0, 0, 0, 'A', 'B', 'C'};
  EXPECT_FALSE(read_prefixed_name(unterminated, 4).has_value());
  EXPECT_FALSE(read_prefixed_name(named, 2).has_value());   // no room for the length
  EXPECT_FALSE(read_prefixed_name(named, 12).has_value());  // past the end
  const Bytes empty_name = {1, 0, 0, 0, 0};
  // A length of 1 covers just the zero byte: a valid empty name, which differs from no name at
  // all.
  EXPECT_EQ(read_prefixed_name(empty_name, 4), "");
}

// A "Gradient4" blob: its name at offset 12, the length at 8.
Bytes name_blob(std::string name, bool terminated = true) {
  Bytes b(12, 0);
  // Without the terminator the length is reduced too, so "CURVED" stores 6 instead of 7. The blob
  // then breaks only the rule of the closing zero, not that of the room.
  put32(b, 8, static_cast<std::uint32_t>(name.size() + (terminated ? 1 : 0)));
  b.insert(b.end(), name.begin(), name.end());
  if (terminated) b.push_back(0);
  return b;
}

// A label names the blob in the entry after it, so the two are used in pairs.
dwg::XRecordEntry label(std::string text) {
  return {.code = 102, .kind = dwg::XRecordEntry::Kind::text, .text = std::move(text)};
}
dwg::XRecordEntry blob(Bytes bytes) {
  return {.code = 1004, .kind = dwg::XRecordEntry::Kind::binary, .binary = std::move(bytes)};
}

constexpr std::uint64_t hatch_handle = 0x100;

// An AC1015 document with one hatch whose round-trip record holds `entries`.
DwgBuilder hatch_with_record(std::vector<dwg::XRecordEntry> entries, bool enabled = false) {
  DwgBuilder b;
  b.doc.version = dwg::DwgVersion::AC1015;
  auto& hatch = b.add(hatch_handle, 78, "HATCH", dxf::Hatch{"SOLID", true});
  dwg::DwgHatch h;
  h.solid_fill = true;
  h.gradient.enabled = enabled;
  h.gradient.name = enabled ? "SPHERICAL" : "";
  hatch.detail = dxf::Boxed<dwg::DwgHatch>(h);
  // The hatch points to dictionary 0x500, whose ACAD_XREC_ROUNDTRIP entry leads to record 0x501.
  // The entry "OTHER" comes first and leads to no record, so the lookup has to go by name.
  hatch.extension_dictionary = 0x500;
  b.doc.dictionaries.push_back({.handle = 0x500, .entries = {{"OTHER", 0x502}, {"ACAD_XREC_ROUNDTRIP", 0x501}}});
  b.doc.xrecords.push_back({.handle = 0x501, .entries = std::move(entries)});
  return b;
}

// The reference points into the builder's document, so the builder must outlive it. The object
// must exist and hold a DwgHatch, as neither is checked.
const dwg::HatchGradient& gradient_of(const DwgBuilder& b) {
  return (*std::get_if<dxf::Boxed<dwg::DwgHatch>>(&b.doc.find_object(hatch_handle)->detail))->gradient;
}

TEST(RoundTripGradient, the_record_gives_the_last_definition_and_its_name) {
  // No gradient_name means that the entries must yield no gradient.
  struct Case {
    const char* name;
    std::vector<dwg::XRecordEntry> entries;
    std::optional<std::string> gradient_name;
  };
  // Entries are taken in order. A later definition replaces an earlier one even when it is
  // unusable, as the 10-byte blob shows. A name applies to the definition before it: a bad one
  // then removes the gradient, but does nothing when it comes first.
  const Case cases[] = {
      {"definition", {label("Gradient1"), blob(gradient_blob(3, two_stops))}, "LINEAR"},
      {"named", {label("Gradient1"), blob(gradient_blob(3, two_stops)), label("Gradient4"), blob(name_blob("CURVED"))},
       "CURVED"},
      {"name_without_zero_removes_it",
       {label("Gradient1"), blob(gradient_blob(3, two_stops)), label("Gradient4"), blob(name_blob("CURVED", false))},
       std::nullopt},
      {"name_before_any_definition_is_ignored",
       {label("Gradient4"), blob(name_blob("CURVED", false)), label("Gradient1"), blob(gradient_blob(3, two_stops))},
       "LINEAR"},
      {"last_definition_decides",
       {label("Gradient1"), blob(gradient_blob(3, two_stops)), label("Gradient1"), blob(Bytes(10, 0))},
       std::nullopt},
      {"a_label_of_other_length", {label("Gradient10"), blob(gradient_blob(3, two_stops))}, std::nullopt},
      {"one_entry", {label("Gradient1")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DwgBuilder b = hatch_with_record(c.entries);
    auto g = read_roundtrip_gradient(b.doc, hatch_handle);
    ASSERT_EQ(g.has_value(), c.gradient_name.has_value());
    if (g) {
      EXPECT_EQ(g->name, *c.gradient_name);
    }
    // The lookup above only returns a gradient; this call puts it into the hatch, which must agree
    // with the lookup in each case.
    restore_dwg_roundtrip_data(b.doc);
    EXPECT_EQ(gradient_of(b).enabled, c.gradient_name.has_value());
    if (c.gradient_name) {
      EXPECT_EQ(gradient_of(b).name, *c.gradient_name);
      EXPECT_EQ(gradient_of(b).colours.size(), 2u);
    }
  }
}

TEST(RoundTripGradient, an_enabled_gradient_is_not_read) {
  DwgBuilder b = hatch_with_record({label("Gradient1"), blob(gradient_blob(3, two_stops))}, true);
  // A hatch with its own enabled gradient is passed over in the scan already, so the restore has
  // nothing that could replace "SPHERICAL".
  EXPECT_TRUE(scan_dwg_entity_xdata(b.doc.objects, b.doc).empty());
  restore_dwg_roundtrip_data(b.doc);
  EXPECT_EQ(gradient_of(b).name, "SPHERICAL");
}

// An AC1015 line with ACAD extended data items (code, integer or text).
DwgBuilder line_with_xdata(dwg::DwgVersion version, std::uint32_t colour_word, std::string application = "ACAD") {
  DwgBuilder b;
  b.doc.version = version;
  auto& line = b.add(0x100, 19, "LINE", dxf::Line{});
  // An indexed colour to start from, so that a restored true colour differs in its method as well.
  line.entity.colour = {.method = dwg::DwgColour::Method::indexed, .index = 1};
  using K = dwg::XDataItem::Kind;
  // The first group has the right label under another application, and the ACAD items begin with
  // an unrelated text. The search must therefore check the application and look beyond the first
  // item. The colour word has its top bit set, so it is stored as a negative 32-bit integer.
  line.xdata = {{.application = "OTHER", .items = {{.code = 1000, .kind = K::text, .text = "RTTcAl"}}},
                {.application = std::move(application),
                 .items = {{.code = 1000, .kind = K::text, .text = "Note"},
                           {.code = 1000, .kind = K::text, .text = "RTTcAl"},
                           {.code = 1070, .kind = K::integer, .integer = 1},
                           {.code = 1071, .kind = K::integer, .integer = static_cast<std::int32_t>(colour_word)}}}};
  return b;
}

TEST(RoundTripColour, restores_a_true_colour_of_old_files_only) {
  struct Case {
    const char* name;
    dwg::DwgVersion version;
    std::uint32_t word;
    const char* application;
    bool restored;
  };
  // 0xC2FF8000 unpacks to red 255, green 128 and blue 0. It is used only for versions before
  // AC1018, with top byte C2 and the application name matching in full.
  const Case cases[] = {
      {"ac1015", dwg::DwgVersion::AC1015, 0xC2FF8000, "ACAD", true},
      {"ac1014", dwg::DwgVersion::AC1014, 0xC2FF8000, "ACAD", true},
      {"ac1018_keeps_its_colour", dwg::DwgVersion::AC1018, 0xC2FF8000, "ACAD", false},
      {"top_byte_c3", dwg::DwgVersion::AC1015, 0xC3FF8000, "ACAD", false},
      {"other_application", dwg::DwgVersion::AC1015, 0xC2FF8000, "ACAD2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DwgBuilder b = line_with_xdata(c.version, c.word, c.application);
    // Taken before the restore, so that the cases without one can show the colour unchanged.
    const dwg::DwgDocument before = b.doc;
    restore_dwg_roundtrip_data(b.doc);
    const dwg::DwgColour& colour = b.doc.find_object(0x100)->entity.colour;
    if (c.restored) {
      EXPECT_EQ(colour.method, dwg::DwgColour::Method::true_colour);
      EXPECT_EQ(colour.red, 255);
      EXPECT_EQ(colour.green, 128);
      EXPECT_EQ(colour.blue, 0);
    } else {
      EXPECT_EQ(colour, before.find_object(0x100)->entity.colour);
    }
  }
}

TEST(RoundTripColour, the_first_matching_window_gives_the_colour) {
  // The top byte C3 makes the first labelled group invalid, so the search has to go on to the one
  // added below.
  DwgBuilder b = line_with_xdata(dwg::DwgVersion::AC1015, 0xC3000000);
  using K = dwg::XDataItem::Kind;
  auto& items = b.object(0x100).xdata[1].items;
  items.push_back({.code = 1000, .kind = K::text, .text = "RTTcAl"});
  items.push_back({.code = 1070, .kind = K::integer, .integer = 0});
  // 0xC20A141E holds 0A, 14 and 1E, that is 10, 20 and 30. The 1070 item before it is 0 here and 1
  // in the first group, so its value does not decide the match.
  items.push_back({.code = 1071, .kind = K::integer, .integer = static_cast<std::int32_t>(0xC20A141E)});
  auto values = scan_dwg_entity_xdata(b.doc.objects, b.doc);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0x100].colour, (RoundTripColour{10, 20, 30}));
  EXPECT_FALSE(values[0x100].gradient.has_value());
}

}  // namespace
}  // namespace korvaine::document
