// 3MF package reading: the package limits, part paths and the part collection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "apps/korvaine/src/document/threemf/threemf_import.h"
#include "libs/base/files.h"
#include "tests/apps/korvaine/src/document/threemf/threemf_test_package.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::document {
namespace {

using test_support::load_model;
using test_support::model_xml;
using test_support::TempFolder;
using test_support::triangle_object;
using test_support::write_package;
using test_support::ZipTestEntry;

// The smallest useful package fixes the plain result: with no property named, the mesh has the
// default material and no texture coordinates.
TEST(ThreemfPackage, a_one_triangle_package_loads_as_one_mesh_with_flat_normals) {
  auto content = load_model(model_xml(triangle_object(1), "<item objectid='1'/>"));
  test_support::expect_valid_content(content);
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  const Mesh3d& mesh = content.scene->meshes[0];
  EXPECT_EQ(mesh.positions, (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
  // The corners run counterclockwise in the XY plane, so the face normal is x cross y, which is
  // +z, repeated for each corner.
  EXPECT_EQ(mesh.normals, (std::vector<double>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(mesh.material.is_default);
  EXPECT_TRUE(mesh.texcoords.empty());
  EXPECT_EQ(content.scene->bounds.max, (Vec3d{1, 1, 0}));
}

// An ambiguous package still loads, but the choice is reported in the diagnostics so that the user
// can learn a second model was passed over.
TEST(ThreemfPackage, of_two_model_relationships_the_first_is_read_with_a_warning) {
  TempFolder folder;
  // The package's own relationships name the root part and then a second model part.
  const std::string rels =
      "<?xml version='1.0' encoding='UTF-8'?><Relationships "
      "xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
      "<Relationship Id='a' Target='/3D/3dmodel.model' Type='http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel'/>"
      "<Relationship Id='b' Target='/3D/other.model' Type='http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel'/>"
      "</Relationships>";
  const auto path = folder.path() / "two.3mf";
  // The archive is written entry by entry because the test needs its own relationships part with
  // two targets.
  ASSERT_TRUE(test_support::write_zip(
      path, {{"_rels/.rels", rels, true},
             {"3D/3dmodel.model", model_xml(triangle_object(1), "<item objectid='1'/>"), true},
             {"3D/other.model",
              model_xml(triangle_object(1) + triangle_object(2), "<item objectid='1'/><item objectid='2'/>"), true}}));
  auto content = load_3mf_file(path);
  test_support::expect_valid_content(content);
  ASSERT_FALSE(content.failed()) << content.error;
  EXPECT_EQ(content.scene->meshes.size(), 1u);
  EXPECT_EQ(content.diagnostics, (std::vector<std::string>{"3MF package: the package has more than one 3D model "
                                                           "relationship; the first (3D/3dmodel.model) is read"}));
}

// The two sizes lie on either side of the limit. Exactly 1 GiB passes the size check and fails
// later for having no ZIP records; one byte more is refused for its size alone.
TEST(ThreemfPackage, file_size_limit_is_checked_before_the_archive_is_opened) {
  TempFolder folder;
  for (const std::uint64_t size : {std::uint64_t{1} << 30, (std::uint64_t{1} << 30) + 1}) {
    const auto path = folder.path() / "sparse.3mf";
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    // Growing the emptied file with truncate leaves it reading as zeros without writing a gibibyte
    // of data. The stream above sits in its own block so that it is closed before this call.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    auto content = load_3mf_file(path);
    ASSERT_TRUE(content.failed());
    // The shift binds tighter than the comparison, so this compares the size with 2^30.
    if (size == std::uint64_t{1} << 30) {
      EXPECT_EQ(content.error,
                "invalid 3MF package: ZIP archive has no end-of-central-directory record");
    } else {
      EXPECT_EQ(content.error, "3MF package exceeds the 1 GiB safety limit");
    }
  }
  EXPECT_EQ(load_3mf_file(folder.path() / "missing.3mf").error,
            "could not open 3MF file: No such file or directory");
}

// The limit is inclusive: a package with 100000 entries loads and one with 100001 is refused.
TEST(ThreemfPackage, entry_count_limit_holds_at_exactly_100000) {
  TempFolder folder;
  for (const std::size_t entries : {std::size_t{100000}, std::size_t{100001}}) {
    std::vector<ZipTestEntry> filler;
    // Counting from 3 leaves room for the entries that write_package makes itself, so the total
    // equals the number under test. If the helper gains or loses an entry, this start value must
    // change with it.
    for (std::size_t i = 3; i < entries; ++i)
      filler.push_back({"f/" + std::to_string(i), "", false});
    auto content = load_3mf_file(
        write_package(folder, model_xml(triangle_object(1), "<item objectid='1'/>"), filler));
    if (entries == 100000) {
      test_support::expect_valid_content(content);
    } else {
      EXPECT_EQ(content.error, "3MF package contains too many entries");
    }
  }
}

// Declares `declared` bytes for every entry named `name` in the local and central headers.
void declare_size(std::vector<std::uint8_t>& bytes, const std::string& name,
                  std::uint32_t declared) {
  // Both kinds of ZIP header are found by their signatures: PK 3 4 for a local header and PK 1 2
  // for a central one. The bound leaves room for the 46 fixed bytes of a central header, so the
  // fixed fields are read inside the buffer.
  for (std::size_t at = 0; at + 46 < bytes.size(); ++at) {
    const bool local =
        bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == 3 && bytes[at + 3] == 4;
    const bool central =
        bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == 1 && bytes[at + 3] == 2;
    if (!local && !central) continue;
    // The name follows the fixed fields, which take 30 bytes in a local header and 46 in a central
    // one.
    const std::size_t name_at = at + (local ? 30 : 46);
    if (name_at + name.size() > bytes.size() ||
        std::string(bytes.begin() + name_at, bytes.begin() + name_at + name.size()) != name)
      continue;
    // The uncompressed size is at offset 22 of a local header and 24 of a central one.
    const std::size_t field = at + (local ? 22 : 24);
    // ZIP numbers are stored low byte first, so 1000 is written as E8 03 00 00.
    for (int b = 0; b < 4; ++b) bytes[field + b] = static_cast<std::uint8_t>(declared >> (8 * b));
  }
}

// Two checks guard the size of a part: one on the size the headers declare and one on the bytes
// that really come out. The headers are changed between the loads while the data stays the same,
// so each check is reached in turn.
TEST(ThreemfPackage, a_part_inflating_past_the_limit_within_its_declared_size_is_refused) {
  TempFolder folder;
  // The padding alone is one byte over 256 MiB. Spaces after the root element are legal XML, so
  // size is the only thing wrong with the part.
  const std::string huge((256u << 20) + 1, ' ');
  const std::string model = model_xml(triangle_object(1), "<item objectid='1'/>") + huge;
  const auto path = write_package(folder, model);
  auto bytes = *base::read_file(path);
  // A declared size of 1000 passes the first check, so the excess can be noticed only while
  // inflating.
  declare_size(bytes, "3D/3dmodel.model", 1000);
  ASSERT_TRUE(base::write_file_atomic(path, std::span<const std::uint8_t>(bytes)).ok());
  EXPECT_EQ(load_3mf_file(path).error,
            "Validation failed: 3MF decompressed part exceeds the safety limit");
  // Now the declared size is itself one byte over, and the message names the part because it is
  // refused from its headers.
  declare_size(bytes, "3D/3dmodel.model", (256u << 20) + 1);
  ASSERT_TRUE(base::write_file_atomic(path, std::span<const std::uint8_t>(bytes)).ok());
  EXPECT_EQ(load_3mf_file(path).error,
            "Validation failed: 3MF part 3D/3dmodel.model exceeds the 256 MiB safety limit");
}

// Changing the third signature byte makes every central header unrecognisable, while the end
// record, whose signature is PK 5 6, still points at them. The archive can therefore be located
// but not listed.
TEST(ThreemfPackage, a_corrupted_central_directory_is_an_invalid_package) {
  TempFolder folder;
  const auto path = write_package(folder, model_xml(triangle_object(1), "<item objectid='1'/>"));
  auto bytes = *base::read_file(path);
  for (std::size_t at = 0; at + 4 < bytes.size(); ++at) {
    if (bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == 1 && bytes[at + 3] == 2)
      bytes[at + 2] = 9;
  }
  ASSERT_TRUE(base::write_file_atomic(path, std::span<const std::uint8_t>(bytes)).ok());
  auto content = load_3mf_file(path);
  EXPECT_TRUE(content.error.starts_with("invalid 3MF package: ZIP archive: ")) << content.error;
}

// Leading slashes are stripped, however many there are, so '///' leaves an empty path and the
// message ends with nothing. Dot segments and backslashes are refused outright instead of being
// resolved as they are for texture paths.
TEST(ThreemfPackage, part_paths_follow_the_part_path_rule) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"only slashes", "///", "invalid 3MF model part path "},
      {"dot", "/3D/./o.model", "invalid 3MF model part path 3D/./o.model"},
      {"dot dot", "/3D/../o.model", "invalid 3MF model part path 3D/../o.model"},
      {"backslash", "/3D\\o.model", "invalid 3MF model part path 3D\\o.model"},
      {"doubled separator kept", "//3D//o.model", ""},
  };
  for (const Case& c : cases) {
    const std::string other = model_xml(triangle_object(7), "");
    // The entry really has a doubled slash in its name. The last case loads only if the inner
    // slashes are kept exactly as written.
    auto content = load_model(model_xml("", "<item objectid='7' p:path='" + c.path + "'/>"),
                              {{"3D//o.model", other, true}});
    if (c.error.empty()) {
      test_support::expect_valid_content(content);
    } else {
      EXPECT_EQ(content.error, c.error) << c.name;
    }
  }
}

// Both items name the same object of the same part. Each adds its 3 indices to the one mesh, and
// the second is moved by 5 along x, so the largest x is 1 + 5 = 6.
TEST(ThreemfPackage, two_items_naming_one_external_part_draw_it_twice) {
  const std::string other = model_xml(triangle_object(7), "");
  auto content = load_model(
      model_xml("",
                "<item objectid='7' p:path='/3D/o.model'/>"
                "<item objectid='7' p:path='/3D/o.model' transform='1 0 0 0 1 0 0 0 1 5 0 0'/>"),
      {{"3D/o.model", other, true}});
  test_support::expect_valid_content(content);
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  EXPECT_EQ(content.scene->meshes[0].indices.size(), 6u);
  EXPECT_EQ(content.scene->bounds.max[0], 6.0);
}

// Covers failures found while parts are gathered and parsed. The root gets no substitute build,
// unlike other parts, and an object of type other is not drawn, so a model with nothing else has
// no geometry.
TEST(ThreemfPackage, failures_of_the_part_collection) {
  struct Case {
    const char* name;
    std::string model;
    std::vector<ZipTestEntry> extra;
    std::string error;
  };
  const Case cases[] = {
      {"only objects of type other",
       model_xml(triangle_object(1, "type='other'"), "<item objectid='1'/>"),
       {},
       "3MF contains no supported drawable geometry"},
      {"missing part",
       model_xml("", "<item objectid='1' p:path='/3D/none.model'/>"),
       {},
       "I/O error: the package has no part 3D/none.model"},
      {"root without build",
       model_xml(triangle_object(1), ""),
       {},
       "invalid 3MF model part 3D/3dmodel.model: Validation failed: Missing required <build> "
       "element"},
      {"doctype",
       "<!DOCTYPE model [<!ENTITY a \"&b;&b;&b;\"><!ENTITY b \"&c;&c;\"><!ENTITY c "
       "\"x\">]><model/>",
       {},
       "invalid 3MF model part 3D/3dmodel.model: Invalid 3MF structure: XML error at line 1, "
       "column 1: a DOCTYPE is not allowed"},
  };
  for (const Case& c : cases) {
    auto content = load_model(c.model, c.extra);
    ASSERT_TRUE(content.failed()) << c.name;
    // A prefix is enough here, as a parser may add further detail after the expected text.
    EXPECT_TRUE(content.error.starts_with(c.error)) << c.name << ": " << content.error;
  }
}

// The tags are never closed, so the depth limit has to stop the parser long before it reaches a
// mismatched end tag. Such depth could also exhaust the stack of a parser that recursed without a
// limit.
TEST(ThreemfPackage, nesting_100000_deep_is_refused) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<group>";
  auto content = load_model(model_xml(deep, "<item objectid='1'/>"));
  EXPECT_TRUE(content.error.ends_with("nesting exceeds the limit of 64 levels")) << content.error;
}

}  // namespace
}  // namespace korvaine::document
