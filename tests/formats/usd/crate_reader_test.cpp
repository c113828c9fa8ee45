// The crate reader over the public sample packages: what they hold, every truncation and a
// few corruptions of their crate layers, and patched headers, counts and sizes.
#include "formats/usd/crate_reader.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "formats/usd/stage.h"
#include "formats/zip/zip_archive.h"
#include "tests/formats/usd/layer_invariants.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"

namespace korvaine::usd {
namespace {

// The folder comes from a macro that the build must define as a string.
std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(KORVAINE_USD_FIXTURES) / name; }

// The crate layer of a sample package (its first entry).
std::vector<std::uint8_t> crate_of(const std::string& package) {
  auto archive = zip::ZipArchive::open_file(fixture(package));
  // EXPECT and an early return are used because ASSERT returns without a value and so does not
  // compile in a function that has a result. Callers must treat an empty vector as failure.
  EXPECT_TRUE(archive.ok()) << archive.error();
  if (!archive.ok()) return {};
  return *archive->read(0);
}

struct SampleCase {
  const char* package;
  const char* prim;
  const char* type;
  const char* attribute;
  const char* attribute_type;
  std::size_t elements;  // of the attribute's default, or its sample count when it has no default
};

class CrateSamples : public testing::TestWithParam<SampleCase> {};

// An attribute with a default value is measured by that value's element count. One without a
// default must have time samples instead, and their number is compared. BoxAnimated's translate is
// a single double3, so its 4 counts samples and not components.
TEST_P(CrateSamples, open_as_stages_with_their_prims_and_values) {
  const SampleCase& c = GetParam();
  auto stage = Stage::open(fixture(c.package));
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_EQ(test_support::check_stage(**stage), "");
  auto prim = (*stage)->prim_at(*Path::parse(c.prim));
  ASSERT_TRUE(prim.has_value()) << c.prim;
  EXPECT_EQ(prim->type_name(), c.type);
  auto attribute = prim->attribute(c.attribute);
  ASSERT_TRUE(attribute.has_value()) << c.attribute;
  EXPECT_EQ(attribute->type_name(), c.attribute_type);
  if (auto value = attribute->value()) {
    EXPECT_EQ(value->element_count(), c.elements);
  } else {
    EXPECT_EQ(attribute->time_samples().size(), c.elements);
    EXPECT_TRUE(attribute->might_vary());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, CrateSamples,
    testing::Values(
        SampleCase{"AnimatedTriangle.usdz", "/AnimatedTriangle/Geom/node_0", "Mesh", "points", "point3f[]", 3},
        SampleCase{"BoxAnimated.usdz", "/BoxAnimated/Geom/node_0", "Xform", "xformOp:translate", "double3", 4},
        SampleCase{"InterpolationTest.usdz", "/InterpolationTest/Geom/Cube", "Mesh", "faceVertexIndices", "int[]", 36},
        SampleCase{"RiggedFigure.usdz", "/RiggedFigure/Geom/Z_UP/Armature/torso_joint_1_2/Skeleton", "Skeleton", "joints",
                   "token[]", 19},
        SampleCase{"RiggedFigure.usdz", "/RiggedFigure/Geom/Z_UP/Armature/torso_joint_1_2/Proxy_1", "Mesh",
                   "primvars:skel:jointWeights", "float[]", 1480},
        SampleCase{"RiggedSimple.usdz", "/RiggedSimple/Animations/skelAnim_0", "SkelAnimation", "rotations", "quatf[]",
                   50}),
    [](const auto& info) {
      std::string name = std::string(info.param.package) + "_" + info.param.attribute;
      // Test names may hold only letters, digits and underscores, so "primvars:skel:jointWeights"
      // becomes "primvars_skel_jointWeights". The attribute is part of the name because
      // RiggedFigure appears twice. The cast is needed because isalnum is undefined for negative
      // char values.
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(CrateReader, decodes_quaternions_real_first_and_compressed_arrays) {
  auto stage = Stage::open(fixture("AnimatedTriangle.usdz"));
  ASSERT_TRUE(stage.ok()) << stage.error();
  const Attribute orient = *(*stage)->prim_at(*Path::parse("/AnimatedTriangle/Geom/node_0"))->attribute("xformOp:orient");
  const auto samples = orient.time_samples();
  ASSERT_EQ(samples.size(), 5u);
  EXPECT_EQ(samples[2].time, 12.0);
  EXPECT_NEAR(samples[1].value.component(0, 0), 0.707, 1e-6);  // real part first
  EXPECT_NEAR(samples[1].value.component(0, 3), 0.707, 1e-6);
  // This sample is a half turn about z: real part 0 and last component 1. With the real part put
  // last, index 3 would hold 0 instead.
  EXPECT_EQ(samples[2].value.component(0, 0), 0.0);
  EXPECT_EQ(samples[2].value.component(0, 3), 1.0);
  EXPECT_EQ((*stage)->time_codes_per_second(), 24.0);
  EXPECT_EQ(*(*stage)->metadata("upAxis")->as_text(), "Y");

  auto figure = Stage::open(fixture("RiggedFigure.usdz"));
  ASSERT_TRUE(figure.ok()) << figure.error();
  const Prim proxy = *(*figure)->prim_at(*Path::parse("/RiggedFigure/Geom/Z_UP/Armature/torso_joint_1_2/Proxy_1"));
  const auto indices = *proxy.attribute("primvars:skel:jointIndices")->value()->as_int_array();  // integer-coded
  // Must hold before the first six elements are copied out below.
  ASSERT_EQ(indices.size(), 1480u);
  EXPECT_EQ((std::vector<int>(indices.begin(), indices.begin() + 6)), (std::vector<int>{2, 8, 0, 0, 1, 2}));
  const Value weights = *proxy.attribute("primvars:skel:jointWeights")->value();  // table-coded floats
  EXPECT_FLOAT_EQ(static_cast<float>(weights.component(0, 0)), 0.5135279893875122f);
  // The weights come in groups of four per point, so the 1480 values belong to 370 points.
  EXPECT_EQ(*proxy.attribute("primvars:skel:jointWeights")->metadata("elementSize")->as_integer(), 4);
  // The last of the 16 matrix elements, which is reached only if the matrix is read to its end.
  EXPECT_EQ(proxy.attribute("primvars:skel:geomBindTransform")->value()->as_matrix4d()->at(15), 1.0);
}

class CrateSweep : public testing::TestWithParam<const char*> {};

// The intact layer has to read first. If it did not, every variant would be refused too and the
// sweep would pass without testing anything.
TEST_P(CrateSweep, every_truncation_and_corruption_reads_or_fails_cleanly) {
  const std::vector<std::uint8_t> valid = crate_of(GetParam());
  ASSERT_FALSE(valid.empty());
  ASSERT_TRUE(read_usdc(valid).ok());
  test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
    // The cap of 16 MiB replaces the usual limit of 1 GiB, so a variant with a corrupted size
    // cannot make the sweep allocate huge buffers. A variant that still reads must also satisfy
    // the layer checks.
    test_support::expect_refused_or_valid(read_usdc(v.bytes, {.max_decompressed_bytes = 1 << 24}), v.label,
                                          [&](const auto& layer) {
                                            EXPECT_EQ(test_support::check_layer(layer), "") << v.label;
                                          });
  });
}

INSTANTIATE_TEST_SUITE_P(Packages, CrateSweep,
                         testing::Values("AnimatedTriangle.usdz", "BoxAnimated.usdz", "InterpolationTest.usdz",
                                         "RiggedFigure.usdz", "RiggedSimple.usdz"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Cuts the name at the dot, which a test name may not contain:
                           // "BoxAnimated.usdz" gives "BoxAnimated".
                           return name.substr(0, name.find('.'));
                         });

// Offsets in the AnimatedTriangle crate layer (2164 bytes).
std::uint64_t read_u64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Copied with memcpy because offsets in the file need not be aligned for a 64-bit load. The
  // crate stores numbers little-endian, so the host must be little-endian as well. Nothing checks
  // the range: at + 8 must not exceed the size.
  std::uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}
// Overwrites eight bytes in place, so the file keeps its length and all other offsets stay valid.
void write_u64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }

// The TOC entry of `section`: its offset in the file.
std::size_t toc_entry(const std::vector<std::uint8_t>& bytes, const char* section) {
  // The header holds the table's offset at byte 16. The table is a 64-bit count followed by
  // entries of 32 bytes: 16 for the name, then the section's offset at +16 and its size at +24.
  // Entry 1 thus starts 40 bytes into the table.
  const std::uint64_t toc = read_u64(bytes, 16);
  const std::uint64_t count = read_u64(bytes, toc);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = toc + 8 + i * 32;
    // Shorter names are padded with zeros, where the comparison ends. The bound of 16 keeps a name
    // that fills its field from being read on into the offset.
    if (std::strncmp(reinterpret_cast<const char*>(&bytes[at]), section, 16) == 0) return at;
  }
  // 0 can stand for "not found" because the header lies there. Callers use the result unchecked,
  // so they must ask only for sections the layer has.
  return 0;
}

// The patch is a plain function pointer, so the lambdas below must not capture anything. Each gets
// a fresh copy of the layer to change.
struct PatchCase {
  const char* name;
  void (*patch)(std::vector<std::uint8_t>&);
  const char* error;
};

class CratePatches : public testing::TestWithParam<PatchCase> {};

TEST_P(CratePatches, name_the_broken_place) {
  std::vector<std::uint8_t> bytes = crate_of("AnimatedTriangle.usdz");
  // The offsets and the expected texts are tied to this very layer, and several quote its size. If
  // the sample is ever replaced, the test stops here and not with a puzzling mismatch further
  // down.
  ASSERT_EQ(bytes.size(), 2164u);
  GetParam().patch(bytes);
  auto layer = read_usdc(bytes);
  ASSERT_FALSE(layer.ok());
  EXPECT_EQ(layer.error(), GetParam().error);
}

// TOC patches write to an entry's offset or size. TOKENS patches follow the entry's offset into
// the section, where the token count comes first and the unpacked size 8 bytes later. The tokens
// really unpack to 616 bytes, so a claim of 700 passes the size checks and fails only once the
// data runs out. The claim of 2^30 - 1 is one below the limit, so it gets past that check and is
// caught by the next.
INSTANTIATE_TEST_SUITE_P(
    Cases, CratePatches,
    testing::Values(
        PatchCase{"toc_past_the_end", [](auto& b) { write_u64(b, 16, 1u << 20); },
                  "USDC table of contents at offset 1048576 is past the end of the file (2164 bytes)"},
        PatchCase{"section_larger_than_the_file", [](auto& b) { write_u64(b, toc_entry(b, "SPECS") + 24, 5000); },
                  "USDC section SPECS (5000 bytes at 1877) lies past the end of the file (2164 bytes)"},
        PatchCase{"token_count_2_31", [](auto& b) { write_u64(b, read_u64(b, toc_entry(b, "TOKENS") + 16), 1ull << 31); },
                  "USDC TOKENS: 2147483648 tokens cannot fit in 616 bytes"},
        PatchCase{"lz4_claiming_4_gib", [](auto& b) { write_u64(b, read_u64(b, toc_entry(b, "TOKENS") + 16) + 8, 1ull << 32); },
                  "USDC TOKENS: LZ4 data claims 4294967296 bytes, over the limit of 1073741824"},
        // Under the limit, but more than 553 bytes of LZ4 can give: refused before any buffer.
        PatchCase{"lz4_claiming_more_than_it_can_hold",
                  [](auto& b) { write_u64(b, read_u64(b, toc_entry(b, "TOKENS") + 16) + 8, (1ull << 30) - 1); },
                  "USDC TOKENS: 553 bytes of LZ4 data cannot hold 1073741823 bytes"},
        PatchCase{"lz4_short", [](auto& b) { write_u64(b, read_u64(b, toc_entry(b, "TOKENS") + 16) + 8, 700); },
                  "USDC TOKENS: LZ4 data ends early (616 of 700 bytes)"},
        PatchCase{"newer_version", [](auto& b) { b[9] = 11; }, "USDC version 0.11.0 is newer than this reader supports"},
        PatchCase{"string_count_overrun", [](auto& b) { write_u64(b, read_u64(b, toc_entry(b, "STRINGS") + 16), 1ull << 40); },
                  "USDC STRINGS: count 1099511627776 overruns the 24 remaining bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// A value of a type the reader does not know must not cost the rest of the layer: the read
// succeeds, and the error appears only when that value is asked for.
TEST(CrateReader, an_unknown_value_type_is_kept_and_named_when_read) {
  std::vector<std::uint8_t> bytes = crate_of("AnimatedTriangle.usdz");
  // Rewrite the FIELDS section at the end of the file with the rep of "customLayerData"
  // (field 7, a dictionary) retagged as crate type 52.
  const std::size_t entry = toc_entry(bytes, "FIELDS");
  const std::uint64_t start = read_u64(bytes, entry + 16);
  const std::uint64_t count = read_u64(bytes, start);
  const std::uint64_t names_size = read_u64(bytes, start + 8);
  // The section holds the field count, the size of the packed name indices, those indices, then
  // the size of the packed reps and the reps themselves. The 16 skips the first two numbers.
  const std::uint64_t reps_at = start + 16 + names_size;
  const std::uint64_t reps_size = read_u64(bytes, reps_at);
  ASSERT_EQ(bytes[reps_at + 8], 0);  // one LZ4 block
  std::vector<char> reps(count * 8);
  // The packed data starts with the block byte checked above, so the LZ4 data begins at +9 and is
  // one byte shorter than reps_size. Each field has an 8-byte rep, so exactly count * 8 bytes must
  // come out.
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(&bytes[reps_at + 9]), reps.data(),
                                static_cast<int>(reps_size - 1), static_cast<int>(reps.size())),
            static_cast<int>(reps.size()));
  // The type sits in byte 6 of the little-endian rep, which for field 7 is byte 62 of the array.
  // Checking the old type first makes sure the right field is changed.
  ASSERT_EQ(static_cast<unsigned char>(reps[7 * 8 + 6]), 31u);  // a dictionary
  reps[7 * 8 + 6] = 52;
  // The worst-case size, so that packing cannot fail for want of room.
  std::vector<char> packed(LZ4_compressBound(static_cast<int>(reps.size())));
  const int packed_size = LZ4_compress_default(reps.data(), packed.data(), static_cast<int>(reps.size()),
                                               static_cast<int>(packed.size()));
  // Keeps the count and the name indices as they are; only the reps are replaced. The new ones may
  // pack to another size, so the section cannot be patched where it stands.
  std::vector<std::uint8_t> section(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(reps_at));
  // One more than the LZ4 data, for the leading 0 byte that again marks a single block.
  const std::uint64_t new_size = static_cast<std::uint64_t>(packed_size) + 1;
  section.resize(section.size() + 8);
  std::memcpy(section.data() + section.size() - 8, &new_size, 8);
  section.push_back(0);
  section.insert(section.end(), packed.begin(), packed.begin() + packed_size);
  // The table must be updated before the section is appended: the file's present size is the
  // offset where the section will begin. The old section stays in place, but no table entry points
  // to it any more.
  write_u64(bytes, entry + 16, bytes.size());
  write_u64(bytes, entry + 24, section.size());
  bytes.insert(bytes.end(), section.begin(), section.end());

  auto layer = read_usdc(bytes);
  ASSERT_TRUE(layer.ok()) << layer.error();
  EXPECT_EQ(test_support::check_layer(*layer), "");
  const auto& other = layer->metadata.other;
  auto kept = std::find_if(other.begin(), other.end(), [](const MetadataEntry& e) { return e.key == "customLayerData"; });
  // Must hold before `kept` is dereferenced. The entry is still listed under its key, and its
  // value remembers the type number 52 for the error text.
  ASSERT_NE(kept, other.end());
  EXPECT_EQ(kept->value.unsupported_type(), 52u);
  EXPECT_EQ(kept->value.as_text().error(), "USDC value type 52 is not supported");
}

}  // namespace
}  // namespace korvaine::usd
