/*
 * Tests the STL reader from raw bytes to imported scene. Small builders produce binary or ASCII
 * files, the fixture writes them to a temporary folder, and read_stl_file returns either a mesh or
 * an exact error text. Larger generated files compare the reader's result with a mesh built one
 * facet at a time by build_stl_mesh. The last test goes through load_stl, which wraps the same
 * outcome in an ImportedContent.
 */
#include "apps/korvaine/src/document/stl/stl_import.h"
#include "apps/korvaine/src/document/stl/stl_reader_internal.h"
#include "apps/korvaine/src/document/scene_bounds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {
namespace fs = std::filesystem;

// The reference folder_ is initialised from temp_, so temp_ must stay declared first.
class StlFiles : public ::testing::Test {
 protected:

  fs::path write(const std::string& name, const std::string& bytes) {
    return temp_.text_file(name, bytes);
  }

  test_support::TempFolder temp_;
  const fs::path& folder_ = temp_.path();
};

// Single precision, as binary STL stores it. The corners lie one after another in v, so axis a of
// corner k is v[3 * k + a].
struct Facet {
  float normal[3];
  float v[9];
};

// Builds 84 + 50 * n bytes for n facets. Leaving declared at UINT32_MAX writes the true facet
// count; any other value is written as given, which lets a test make the count disagree with the
// length. header_start must fit in 80 bytes, or the header grows and shifts everything behind it.
std::string binary_stl(const std::vector<Facet>& facets, const std::string& header_start = "",
                       std::uint32_t declared = UINT32_MAX) {
  std::string bytes(80, ' ');
  bytes.replace(0, header_start.size(), header_start);
  std::uint32_t count = declared == UINT32_MAX ? static_cast<std::uint32_t>(facets.size()) : declared;
  bytes.append(reinterpret_cast<const char*>(&count), 4);
  for (const Facet& f : facets) {
    bytes.append(reinterpret_cast<const char*>(f.normal), 12);
    bytes.append(reinterpret_cast<const char*>(f.v), 36);
    // Completes the 50-byte record: 12 for the normal, 36 for the corners, 2 for the attribute
    // field.
    bytes.append(2, '\0');
  }
  return bytes;
}

// Numbers are passed as text so that a case can insert spellings such as "+1e0" or "nan", which a
// float parameter could not carry unchanged.
std::string ascii_facet(const std::string& normal, const std::string& a, const std::string& b,
                        const std::string& c) {
  return "facet normal " + normal + "\n outer loop\n  vertex " + a + "\n  vertex " + b +
         "\n  vertex " + c + "\n endloop\nendfacet\n";
}

// Counter-clockwise seen from +z, so the stored normal and the winding agree.
const Facet unit_facet{{0, 0, 1}, {0, 0, 0, 1, 0, 0, 0, 1, 0}};

TEST_F(StlFiles, binary_detection_follows_the_length_rule) {
  // A header starting with "solid" whose length matches the count is still binary.
  std::vector<Facet> twelve(12, unit_facet);
  std::string bytes = binary_stl(twelve, "solid looks like text");
  // 84 + 12 * 50 = 684, the length at which the count decides for binary despite the header text.
  ASSERT_EQ(bytes.size(), 684u);
  auto mesh = read_stl_file(write("a.stl", bytes));
  ASSERT_TRUE(mesh.ok()) << mesh.error();
  EXPECT_EQ(mesh->indices.size(), 36u);

  // 85 bytes with count 0 is not binary: a non-text header is refused ...
  auto odd = read_stl_file(write("b.stl", binary_stl({}, "\x01\x02") + "x"));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "file contents do not match binary or ASCII STL structure");
  // ... and a "solid" header goes the ASCII way.
  auto text = read_stl_file(write("c.stl", binary_stl({}, "solid x") + "x"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "STL contains no supported drawable geometry");
}

TEST_F(StlFiles, ascii_grammar_and_normals) {
  // Also covers leading blanks, an upper-case keyword, a signed exponent number and text after
  // endsolid, none of which may cause a refusal.
  std::string text = "  SOLID part\n" + ascii_facet("0 0 5", "0 0 0", "0 1 0", "1 0 0") +
                     ascii_facet("0 0 0", "0 0 0", "1 0 0", "0 1 0") +
                     ascii_facet("0 0 1", "0 0 0", "1 1 1", "2 2 2") +  // collinear: dropped
                     ascii_facet("+1e0 0 0", "0 0 1", "1 0 1", "0 1 1") + "endsolid part\nrubbish";
  auto mesh = read_stl_file(write("n.stl", text));
  ASSERT_TRUE(mesh.ok()) << mesh.error();
  // Four facets minus the collinear one leaves three, with three indices each.
  ASSERT_EQ(mesh->indices.size(), 9u);
  EXPECT_EQ(mesh->indices[6], 6u);  // the dropped facet leaves no gap
  // File normal 0 0 5 wins over the clockwise winding; 0 0 0 takes the winding's.
  EXPECT_EQ(std::vector<double>(mesh->normals.begin(), mesh->normals.begin() + 3),
            (std::vector<double>{0, 0, 1}));
  // Vertex 3 starts at 3 * 3 = 9 and opens the facet written with normal 0 0 0. Its corners run
  // counter-clockwise, which gives +z.
  EXPECT_EQ(std::vector<double>(mesh->normals.begin() + 9, mesh->normals.begin() + 12),
            (std::vector<double>{0, 0, 1}));
  // Vertex 6 starts at 18. It belongs to the fourth facet written, the third one kept, whose
  // normal is +1e0 0 0.
  EXPECT_EQ(mesh->normals[18], 1.0);
}

TEST_F(StlFiles, every_solid_of_an_ascii_file_is_read) {
  // Three blocks (the middle one empty, the last without a name), names between them skipped.
  std::string text = "solid first\n" + ascii_facet("0 0 1", "0 0 0", "1 0 0", "0 1 0") +
                     "endsolid first\nsolid empty\nendsolid empty\nsolid\n" +
                     ascii_facet("0 0 1", "0 0 2", "1 0 2", "0 1 2") +
                     ascii_facet("0 0 1", "0 0 3", "1 0 3", "0 1 3") + "endsolid\n";
  auto mesh = read_stl_file(write("three.stl", text));
  ASSERT_TRUE(mesh.ok()) << mesh.error();
  ASSERT_EQ(mesh->indices.size(), 9u);
  // The first solid supplies vertices 0 to 2 and the empty one none, so vertex 3 opens the unnamed
  // solid; the + 2 picks its z.
  EXPECT_EQ(mesh->positions[3 * 3 + 2], 2.0);  // the second solid's first vertex
  EXPECT_EQ(mesh->positions[6 * 3 + 2], 3.0);
  // Inside a later solid the grammar holds as in the first.
  auto broken = read_stl_file(write("broken.stl", text + "solid more\n" +
                                                   ascii_facet("0 0 1", "0 0 0", "1 0 0", "0 1 0") +
                                                   "oops\nendsolid\n"));
  ASSERT_FALSE(broken.ok());
  // Facet numbers run on across solids: three in the earlier text plus one in "more" makes 4.
  EXPECT_EQ(broken.error(), "unexpected token oops after ASCII STL facet 4");
}

TEST_F(StlFiles, errors) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::string good = ascii_facet("0 0 1", "0 0 0", "1 0 0", "0 1 0");
  std::string truncated = binary_stl({unit_facet, unit_facet}, "", 3);
  // Messages are compared whole, so rewording one in the reader means changing it here. The last
  // case declares 5,000,001 facets in an 84-byte file: the length rule rejects it as binary first,
  // so it gets the structure error and not the limit error.
  const std::vector<Case> cases = {
      {"only solid and endsolid", "solid a\nendsolid a\n",
       "STL contains no supported drawable geometry"},
      {"soliddata", "soliddata\n", "file contents do not match binary or ASCII STL structure"},
      {"bom then line break", "\xEF\xBB\xBF\nsolid a\n",
       "STL is neither a valid binary STL nor an ASCII STL beginning with 'solid'"},
      {"token of 257 bytes", "solid " + std::string(257, 'n') + "\n",
       "ASCII STL contains an excessively long token"},
      {"nan coordinate", "solid\n" + ascii_facet("0 0 1", "nan 0 0", "1 0 0", "0 1 0"),
       "STL facet 1 contains non-finite coordinates"},
      {"ends before keyword", "solid\nfacet normal 0 0 1 outer", "ASCII STL ends before loop"},
      {"wrong keyword", "solid\nfacet normal 0 0 1 inner loop",
       "expected outer in ASCII STL, found inner"},
      {"ends inside numbers", "solid\nfacet normal 0 0", "ASCII STL ends inside facet normal"},
      {"bad number", "solid\nfacet normal 0 0 1x", "ASCII STL facet normal contains invalid number 1x"},
      {"non-utf8 number", "solid\nfacet normal 0 0 \xff",
       "ASCII STL facet normal is not valid text"},
      {"stray token after facet", "solid\n" + good + "bogus\n",
       "unexpected token bogus after ASCII STL facet 1"},
      {"binary count above limit", binary_stl({}, "", 5'000'001) ,
       "file contents do not match binary or ASCII STL structure"},
  };
  for (const Case& c : cases) {
    auto mesh = read_stl_file(write("e.stl", c.bytes));
    ASSERT_FALSE(mesh.ok()) << c.name;
    EXPECT_EQ(mesh.error(), c.error) << c.name;
  }
  // Only the prefix is fixed, since the rest of the message comes from the failed file inspection.
  auto missing = read_stl_file(folder_ / "missing.stl");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("could not inspect STL file: ", 0), 0u);
}

// The accepted side of the token limit; the 257-byte case in the errors table is the refused side.
// The text also has no endsolid, which does not stop it from loading.
TEST_F(StlFiles, token_of_256_bytes_is_accepted_as_the_solid_name) {
  auto mesh = read_stl_file(write("t.stl", "solid " + std::string(256, 'n') + "\n" +
                                               ascii_facet("0 0 1", "0 0 0", "1 0 0", "0 1 0")));
  ASSERT_TRUE(mesh.ok()) << mesh.error();
  EXPECT_EQ(mesh->indices.size(), 3u);
}

TEST_F(StlFiles, binary_facet_count_over_the_limit_is_refused_before_reading_facets) {
  // A sparse file whose length matches 5,000,001 facets.
  fs::path path = write("big.stl", binary_stl({}, "", 5'000'001));
  // Extends the file to 250,000,134 bytes, which read back as zeros. The length now agrees with
  // the declared count, so the file counts as binary and the facet limit is what refuses it.
  fs::resize_file(path, 84 + 50ull * 5'000'001);
  auto mesh = read_stl_file(path);
  ASSERT_FALSE(mesh.ok());
  EXPECT_EQ(mesh.error(), "STL triangle count exceeds the safety limit of 5000000");
}

// Facets for the block reader: spread values, every ninth facet with a zero normal, runs of
// degenerate facets (repeated or collinear corners) inside and across block boundaries.
std::vector<Facet> varied_facets(std::size_t count) {
  std::vector<Facet> facets(count);
  std::uint32_t seed = 12345;
  // A linear congruential generator that wraps at 32 bits, so every run gets the same facets. The
  // top 24 bits fit a float exactly; dividing by 65536 and subtracting 128 gives values from -128
  // up to just below 128.
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 65536.0f - 128.0f;
  };
  for (std::size_t i = 0; i < count; ++i) {
    Facet& f = facets[i];
    // A zero normal draws nothing from the generator, so changing the every-ninth rule also
    // changes all values after it.
    for (float& c : f.normal) c = i % 9 == 0 ? 0.0f : next();
    for (float& c : f.v) c = next();
    // Three patterns: scattered (5, 102, 199, ...), one run of 100, and the multiples of 65536,
    // here 0, 65536 and 131072 when count is 140,000.
    const bool degenerate = i % 97 == 5 || (i >= 70000 && i < 70100) || i % 65536 == 0;
    // Even facets get a second corner equal to the first, and so have no area.
    if (degenerate && i % 2 == 0) std::copy(f.v, f.v + 3, f.v + 3);  // repeated corner
    if (degenerate && i % 2 == 1) {
      // Makes the second corner the midpoint of the other two, up to float rounding: coordinates 1
      // and 3 give 2 * 3 - 1 = 5.
      for (int k = 0; k < 3; ++k) f.v[6 + k] = 2 * f.v[3 + k] - f.v[k];  // collinear
    }
  }
  return facets;
}

// Both ways must agree exactly, without tolerance, in positions, normals, indices and bounds.
// 140,000 facets reach past 131072, the last multiple of 65536 where varied_facets places a
// degenerate facet.
TEST_F(StlFiles, binary_blocks_give_what_facet_by_facet_building_gives) {
  const std::vector<Facet> facets = varied_facets(140'000);
  auto mesh = read_stl_file(write("many.stl", binary_stl(facets)));
  ASSERT_TRUE(mesh.ok()) << mesh.error();

  StlMesh expected;
  for (std::size_t i = 0; i < facets.size(); ++i) {
    double normal[3], vertices[9];
    // Widens float to double, the type build_stl_mesh takes.
    std::copy(facets[i].normal, facets[i].normal + 3, normal);
    std::copy(facets[i].v, facets[i].v + 9, vertices);
    ASSERT_TRUE(build_stl_mesh(expected, normal, vertices, i).ok());
  }
  // Makes sure the comparison really includes dropped facets; without any, index handling after a
  // gap would go untested.
  ASSERT_LT(expected.indices.size(), 3 * facets.size());  // some facets were dropped
  EXPECT_EQ(mesh->positions, expected.positions);
  EXPECT_EQ(mesh->normals, expected.normals);
  EXPECT_EQ(mesh->indices, expected.indices);
  EXPECT_EQ(mesh->bounds, expected.bounds);
  // Computes the bounds a second way, from the finished positions alone, so an error shared by
  // both mesh builders would still show.
  Scene3d scene;
  scene.push_mesh(Mesh3d{.positions = expected.positions});
  finish_scene_bounds(scene);
  EXPECT_EQ(mesh->bounds, scene.bounds);
}

// Three facets are bad, and whichever is noticed first, the lowest one must be named. Index 66,000
// is reported as 66001 because messages count from 1.
TEST_F(StlFiles, binary_error_names_the_first_non_finite_facet_in_file_order) {
  std::vector<Facet> facets = varied_facets(140'000);
  facets[139'000].v[4] = std::numeric_limits<float>::infinity();
  facets[66'900].v[0] = -std::numeric_limits<float>::infinity();  // same block, later slice
  // A bad normal is reported with the same "non-finite coordinates" text as a bad corner.
  facets[66'000].normal[1] = std::numeric_limits<float>::quiet_NaN();
  auto mesh = read_stl_file(write("bad.stl", binary_stl(facets)));
  ASSERT_FALSE(mesh.ok());
  EXPECT_EQ(mesh.error(), "STL facet 66001 contains non-finite coordinates");
}

TEST_F(StlFiles, import_gives_one_default_material_mesh_with_bounds) {
  Facet raised = unit_facet;
  // Lifts the third corner to (0, 1, 3), which is where the maximum z of 3 below comes from.
  raised.v[8] = 3;
  ImportedContent content = load_stl(write("part.stl", binary_stl({unit_facet, raised})));
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.scene.has_value());
  test_support::expect_valid_scene(*content.scene);
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  const Mesh3d& mesh = content.scene->meshes[0];
  EXPECT_TRUE(mesh.material.is_default);
  // Two facets * three corners * three axes = 18: corners that the facets share are not merged.
  EXPECT_EQ(mesh.positions.size(), 18u);
  EXPECT_EQ(content.scene->bounds.max, (Vec3d{1, 1, 3}));
  EXPECT_TRUE(content.items.empty());

  ImportedContent broken = load_stl(write("broken.stl", "solid\nfacet normal 0 0"));
  ASSERT_TRUE(broken.failed());
  // The reader's message arrives unchanged in the import result.
  EXPECT_EQ(broken.error, "ASCII STL ends inside facet normal");
}

}  // namespace
}  // namespace korvaine::document
