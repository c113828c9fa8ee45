// The sample drawings: each reads without diagnostics, its dump equals the expected text checked
// by eye once, every entity a block record lists is in the object map, and the drawing saved in
// seven versions gives the same layers, blocks and entity kinds in each.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "formats/dwg/dwg_reader.h"
#include "libs/base/files.h"
#include "libs/base/text.h"
#include "tools/korvaine_dwg_dump/dump.h"

namespace korvaine::dwg {
namespace {

const char* const samples[] = {
    "example_r13.dwg", "example_r14.dwg", "example_2004.dwg", "example_2007.dwg", "example_2010.dwg",
    "example_2013.dwg", "example_2018.dwg", "2000/entities-2d.dwg", "2004/HatchG.dwg", "2018/Arc.dwg",
    "2018/circle.dwg", "2018/Ellipse.dwg", "2018/Line.dwg", "2018/Polyline.dwg", "2018/Spline.dwg", "2018/Text.dwg",
};

std::string fixture(const std::string& name) { return std::string(KORVAINE_DWG_FIXTURES) + "/" + name; }

std::string expected_name(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  return fixture("expected/" + name.substr(0, name.size() - 4) + ".txt");
}

TEST(DwgSamples, ReadCleanlyAndDumpAsExpected) {
  for (const char* name : samples) {
    SCOPED_TRACE(name);
    auto document = read_dwg_file(fixture(name));
    ASSERT_TRUE(document.ok()) << document.error();
    EXPECT_TRUE(document->diagnostics.empty()) << document->diagnostics.front().text;
    for (const DwgObject& o : document->objects) EXPECT_TRUE(o.crc_ok);
    std::ostringstream dump;
    dwg_dump::write_dump(*document, {}, dump);
    auto expected = base::read_text_file(expected_name(name));
    ASSERT_TRUE(expected.ok()) << expected.error();
    EXPECT_EQ(dump.str(), *expected);
  }
}

// One JSON line per entity in block-record order, against lines checked by eye once.
TEST(DwgSamples, EntityLinesAsExpected) {
  for (const char* name : {"2000/entities-2d.dwg", "2018/Line.dwg", "2018/Polyline.dwg", "2018/Spline.dwg",
                           "2004/HatchG.dwg", "example_2018.dwg"}) {
    SCOPED_TRACE(name);
    auto document = read_dwg_file(fixture(name));
    ASSERT_TRUE(document.ok()) << document.error();
    std::ostringstream lines;
    dwg_dump::write_dump(*document, {.entities = true}, lines);
    std::string expected_path = expected_name(name);
    expected_path.replace(expected_path.size() - 4, 4, ".entities.jsonl");
    auto expected = base::read_text_file(expected_path);
    ASSERT_TRUE(expected.ok()) << expected.error();
    EXPECT_EQ(lines.str(), *expected);
  }
}

TEST(DwgSamples, BlockRecordsListOnlyEntitiesOfTheObjectMap) {
  for (const char* name : samples) {
    SCOPED_TRACE(name);
    auto document = read_dwg_file(fixture(name));
    ASSERT_TRUE(document.ok()) << document.error();
    std::size_t listed = 0;
    for (const DwgBlockRecord& b : document->block_records) {
      for (std::uint64_t h : b.entities) {
        const DwgObject* o = document->find_object(h);
        ASSERT_NE(o, nullptr) << b.name << " lists " << h;
        EXPECT_TRUE(o->is_entity) << o->type_name;
        ++listed;
      }
      const DwgObject* block = document->find_object(b.block_entity);
      ASSERT_NE(block, nullptr) << b.name;
      EXPECT_EQ(block->type_name, "BLOCK");
    }
    EXPECT_GT(listed, 0u);
    ASSERT_NE(document->find_block_record(document->header.model_space), nullptr);
    EXPECT_EQ(base::ascii_lowercase(document->find_block_record(document->header.model_space)->name), "*model_space");
  }
}

TEST(DwgAnonymousBlocks, BarePrefixesGetNumbersOfTheirOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"each prefix counts on its own",
       {"*Model_Space", "*D", "*D", "*U", "*D", "*T", "*X", "*E", "*U"},
       {"*Model_Space", "*D1", "*D2", "*U1", "*D3", "*T1", "*X1", "*E1", "*U2"}},
      {"numbers in use are skipped, ignoring case", {"*d2", "*D", "*D", "*D"}, {"*d2", "*D1", "*D3", "*D4"}},
      {"the stored case is kept", {"*u", "*u"}, {"*u1", "*u2"}},
      {"other names stay", {"*D7", "*DX", "*A", "D", "**D", "Door"}, {"*D7", "*DX", "*A", "D", "**D", "Door"}},
  };
  for (const Case& c : cases) {
    std::vector<DwgBlockRecord> records;
    for (const std::string& name : c.stored) records.push_back({.name = name});
    number_anonymous_block_names(records);
    std::vector<std::string> named;
    for (const DwgBlockRecord& r : records) named.push_back(r.name);
    EXPECT_EQ(named, c.named) << c.name;
  }
}

// The sample's nine dimensions each refer to a block of their own, the record that holds the
// dimension's lines, whatever the version stores as the blocks' names.
TEST(DwgAnonymousBlocks, EveryDimensionFollowsItsOwnBlock) {
  for (const char* name : {"example_r13.dwg", "example_2004.dwg", "example_2018.dwg", "2000/entities-2d.dwg"}) {
    SCOPED_TRACE(name);
    auto document = read_dwg_file(fixture(name));
    ASSERT_TRUE(document.ok()) << document.error();
    std::map<std::string, const DwgBlockRecord*> records;
    for (const DwgBlockRecord& b : document->block_records) {
      if (b.anonymous) {
        EXPECT_TRUE(records.emplace(base::ascii_lowercase(b.name), &b).second) << b.name << " named twice";
      }
    }
    std::set<std::string> referred;
    std::size_t dimensions = 0;
    for (const DwgObject& o : document->objects) {
      const auto* dimension = std::get_if<dxf::Boxed<dxf::Dimension>>(&o.data);
      if (dimension == nullptr) continue;
      ++dimensions;
      const std::string block(document->block_names.name((*dimension)->block_name));
      const auto it = records.find(base::ascii_lowercase(block));
      ASSERT_NE(it, records.end()) << block;
      EXPECT_TRUE(it->second->anonymous) << block;
      EXPECT_FALSE(it->second->entities.empty()) << block;
      referred.insert(block);
    }
    EXPECT_EQ(dimensions, std::string_view(name).starts_with("example") ? 9u : 1u);
    EXPECT_EQ(referred.size(), dimensions);
  }
}

const DictionaryEntry* entry(const DwgDocument& d, std::uint64_t dictionary, std::string_view name) {
  const DwgDictionary* dict = d.find_dictionary(dictionary);
  if (dict == nullptr) return nullptr;
  for (const DictionaryEntry& e : dict->entries) {
    if (base::ascii_lowercase(e.name) == base::ascii_lowercase(name)) return &e;
  }
  return nullptr;
}

// The named-object dictionary leads to the layouts, and the "Model" layout to model space:
// header handles, dictionaries, layouts and block records agree in every version.
TEST(DwgSamples, NamedObjectsLeadToTheModelLayout) {
  for (const char* name : {"example_r14.dwg", "2000/entities-2d.dwg", "example_2004.dwg", "example_2007.dwg", "example_2010.dwg",
                           "example_2013.dwg", "2018/Line.dwg"}) {
    SCOPED_TRACE(name);
    auto document = read_dwg_file(fixture(name));
    ASSERT_TRUE(document.ok()) << document.error();
    const DwgDocument& d = *document;
    const DictionaryEntry* layouts = entry(d, d.header.named_objects_dictionary, "ACAD_LAYOUT");
    ASSERT_NE(layouts, nullptr);
    // R14 headers name no layouts dictionary; later ones name the same one.
    if (d.version != DwgVersion::AC1014) {
      EXPECT_EQ(layouts->handle, d.header.layouts_dictionary);
    }
    const DictionaryEntry* model = entry(d, layouts->handle, "Model");
    ASSERT_NE(model, nullptr);
    const DwgLayout* layout = DwgDocument::find_in(d.layouts, model->handle);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(base::ascii_lowercase(layout->name), "model");
    EXPECT_EQ(layout->block_record, d.header.model_space);
    // Extended data names its application through the APPID table (the R2000 sample has none).
    if (d.version == DwgVersion::AC1015) continue;
    bool named_application = false;
    for (const DwgObject& o : d.objects) {
      for (const XDataGroup& g : o.xdata) named_application = named_application || g.application == "ACAD";
    }
    EXPECT_TRUE(named_application);
  }
}

struct Summary {
  std::vector<std::string> layers;  // lower case
  std::map<std::string, std::size_t> model_space_kinds;
  std::size_t named_blocks = 0;
};

Summary summarise(const DwgDocument& d) {
  Summary s;
  // Layer names differ in case and spelling between the R14 and later saves ("TAVOLO_2" and
  // "Tavolo 2"), so only their count and the standard layers are compared.
  for (const DwgLayer& l : d.layers) s.layers.push_back(base::ascii_lowercase(l.name));
  const DwgBlockRecord* model = d.find_block_record(d.header.model_space);
  if (model) {
    for (std::uint64_t h : model->entities) ++s.model_space_kinds[d.find_object(h)->type_name];
  }
  for (const DwgBlockRecord& b : d.block_records) s.named_blocks += b.name.starts_with("*") ? 0 : 1;
  return s;
}

TEST(DwgSamples, TheSameDrawingInEveryVersionHasTheSameContent) {
  // R13 has no light-weight polylines, hatches or multileaders: its save holds 2D polylines and
  // anonymous inserts instead, so only its entity count is compared.
  struct Group {
    const char* reference;
    std::vector<const char*> others;
  };
  const Group groups[] = {
      {"example_2018.dwg",
       {"example_r14.dwg", "example_2004.dwg", "example_2007.dwg", "example_2010.dwg", "example_2013.dwg"}},
      {"example_r13.dwg", {}}};
  for (const Group& group : groups) {
    auto reference_doc = read_dwg_file(fixture(group.reference));
    ASSERT_TRUE(reference_doc.ok()) << reference_doc.error();
    const Summary reference = summarise(*reference_doc);
    EXPECT_EQ(reference.layers.size(), 5u);
    EXPECT_EQ(reference.layers.front(), "0");
    EXPECT_EQ(reference.named_blocks, 2u);
    EXPECT_EQ(reference.model_space_kinds.at("LINE"), 8u);
    std::size_t entity_count = 0;
    for (const auto& [kind, count] : reference.model_space_kinds) entity_count += count;
    EXPECT_EQ(entity_count, 68u) << group.reference;
    for (const char* name : group.others) {
      SCOPED_TRACE(name);
      auto document = read_dwg_file(fixture(name));
      ASSERT_TRUE(document.ok()) << document.error();
      const Summary s = summarise(*document);
      EXPECT_EQ(s.layers.size(), reference.layers.size());
      EXPECT_EQ(s.named_blocks, reference.named_blocks);
      EXPECT_EQ(s.model_space_kinds, reference.model_space_kinds);
    }
  }
}

}  // namespace
}  // namespace korvaine::dwg
