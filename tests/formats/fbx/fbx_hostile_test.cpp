// Malformed FBX records, arrays and nesting: each is refused with a clear text, never a crash,
// a hang or an allocation the file does not pay for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "formats/fbx/fbx_reader.h"
#include "tests/formats/fbx/fbx_test_writer.h"

namespace korvaine::fbx {
namespace {

using namespace test_support::fbx_writer;

base::Result<FbxScene> read(const std::vector<std::uint8_t>& bytes, const FbxReadOptions& options = {}) {
  return read_fbx({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, options);
}
base::Result<FbxScene> read(const std::string& text) {
  return read_fbx({reinterpret_cast<const std::byte*>(text.data()), text.size()}, {});
}

// A file whose only object is a geometry with one array, compressed.
std::vector<std::uint8_t> one_array_file(std::uint32_t version = 7400) {
  SceneWriter w;
  w.version = version;
  std::int64_t model = w.add_model("M", 0);
  MeshData mesh;
  mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.polygon = {0, 1, ~2};
  w.add_mesh(model, mesh);
  return w.binary(true);
}

// The offset of the first array property with type `code` whose header follows `name`.
std::size_t array_header(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  auto it = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  return static_cast<std::size_t>(it - bytes.begin()) + name.size();
}

void set_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

struct ArrayCase {
  std::string name;
  std::uint32_t count;  // the declared element count written over the real one
  std::string expected;
};

class FbxBadArrays : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(FbxBadArrays, are_refused) {
  std::vector<std::uint8_t> bytes = one_array_file();
  std::size_t at = array_header(bytes, "Vertices");  // then 'd', count, encoding, length
  ASSERT_EQ(bytes[at], 'd');
  set_u32(bytes, at + 1, GetParam().count);
  auto scene = read(bytes);
  ASSERT_FALSE(scene.ok());
  EXPECT_NE(scene.error().find(GetParam().expected), std::string::npos) << scene.error();
  EXPECT_NE(scene.error().find("(at byte "), std::string::npos) << scene.error();
}

INSTANTIATE_TEST_SUITE_P(
    All, FbxBadArrays,
    ::testing::Values(ArrayCase{"inflates_to_more", 8, "array inflates to a different size than declared"},
                      ArrayCase{"inflates_to_less", 10, "array inflates to a different size than declared"},
                      ArrayCase{"count_two_to_the_31", 0x80000000u, "array of 2147483648 elements exceeds the limit"},
                      ArrayCase{"count_beyond_what_deflate_gives", 4000000, "compressed array is too small"}),
    [](const auto& info) { return info.param.name; });

TEST(FbxHostile, refuses_arrays_declaring_more_than_the_budget_before_inflating) {
  // Two arrays of 300,000,000 doubles each (2.4 GB apiece) in a few bytes of compressed data:
  // the declared total is charged against the 4 GiB budget first.
  std::vector<std::uint8_t> bytes = one_array_file();
  FbxReadOptions options;
  options.max_allocation_bytes = 1024;
  auto small = read(bytes, options);
  ASSERT_FALSE(small.ok());
  EXPECT_NE(small.error().find("memory use exceeds the limit of 0 MiB"), std::string::npos) << small.error();

  // Hand-made records: each array claims 300,000,000 doubles and carries enough (never
  // inflated) bytes to pass the deflate-ratio check.
  const std::uint32_t count = 300'000'000, packed = 2'400'000;
  std::vector<std::uint8_t> big(27, 0);
  std::memcpy(big.data(), "Kaydara FBX Binary  \0\x1a\0", 23);
  std::uint32_t version = 7400;
  std::memcpy(big.data() + 23, &version, 4);
  auto put32 = [&](std::uint32_t v) { big.insert(big.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 4); };
  for (int k = 0; k < 2; ++k) {
    const std::uint32_t values = 1 + 12 + packed;
    put32(static_cast<std::uint32_t>(big.size() + 13 + 8 + values));
    put32(1);
    put32(values);
    big.push_back(8);
    big.insert(big.end(), {'V', 'e', 'r', 't', 'i', 'c', 'e', 's'});
    big.push_back('d');
    put32(count);
    put32(1);
    put32(packed);
    big.resize(big.size() + packed, 0x55);
  }
  big.resize(big.size() + 13, 0);
  FbxReadOptions unbounded_inflation;  // the budget over inflated bytes would refuse it first
  unbounded_inflation.max_inflated_bytes_per_input_byte = 1 << 20;
  auto refused = read(big, unbounded_inflation);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "memory use exceeds the limit of 4096 MiB (at byte " +
                                 std::to_string(27 + 2 * (13 + 8) + 13 + packed) + ")");
}

TEST(FbxHostile, inflated_arrays_stay_within_a_budget_set_by_the_file_size) {
  // Three million zero doubles: 24 MB inflated from a few tens of kilobytes.
  SceneWriter w;
  std::int64_t model = w.add_model("M", 0);
  MeshData mesh;
  mesh.vertices.assign(3'000'000, 0.0);
  mesh.polygon = {0, 1, ~2};
  w.add_mesh(model, mesh);
  std::vector<std::uint8_t> bytes = w.binary(true);
  ASSERT_LT(bytes.size() * 64, 24'000'000u);
  ASSERT_TRUE(read(bytes).ok()) << read(bytes).error();  // within the default 64 MiB allowance
  FbxReadOptions tight;
  tight.max_inflated_bytes_allowance = 0;
  auto refused = read(bytes, tight);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("FBX arrays exceed the memory limit of " + std::to_string(bytes.size() * 64) +
                                 " bytes (at byte "),
            std::string::npos)
      << refused.error();
}

TEST(FbxHostile, empty_raw_arrays_read_as_empty) {
  SceneWriter w;
  std::int64_t model = w.add_model("M", 0);
  w.add_mesh(model, MeshData{});
  auto scene = read(w.binary(false));
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->meshes.size(), 1u);
  EXPECT_EQ(scene->meshes[0].num_indices, 0u);
}

// Connections naming ids that no object holds, in both encodings.
TEST(FbxHostile, connections_to_unknown_objects_fail_with_the_id) {
  struct Case {
    const char* name;
    void (*mutate)(SceneWriter&);
    const char* expected;  // empty: the read succeeds with the root and `nodes` nodes
    std::size_t nodes;
  };
  const Case cases[] = {
      // A Model record too short to be an object, connected to the root.
      {"short_model", [](SceneWriter& w) { w.objects().add("Model", {std::int64_t{5}}); w.connect(5, 0); },
       "FBX connection names unknown object 5", 0},
      // A Model claiming the root's id would be its own child.
      {"model_with_root_id",
       [](SceneWriter& w) { w.objects().add("Model", {std::int64_t{0}, ObjectName{"Model", "r"}, std::string("Null")}); },
       "", 2},
      // Connections to and from ids no record holds are dropped.
      {"dangling_ids", [](SceneWriter& w) { w.connect(77, 1000); w.connect(1000, 78); w.connect_property(79, 1000, "X"); },
       "", 2},
  };
  for (const Case& c : cases) {
    SceneWriter w;
    w.add_model("M", 0);
    c.mutate(w);
    for (bool ascii : {true, false}) {
      std::vector<std::uint8_t> bytes;
      if (ascii) {
        std::string text = w.ascii();
        bytes.assign(text.begin(), text.end());
      } else {
        bytes = w.binary();
      }
      auto scene = read(bytes);
      SCOPED_TRACE(std::string(c.name) + (ascii ? " ascii" : " binary"));
      if (*c.expected) {
        ASSERT_FALSE(scene.ok());
        EXPECT_EQ(scene.error(), c.expected);
      } else {
        ASSERT_TRUE(scene.ok()) << scene.error();
        EXPECT_EQ(scene->nodes.size(), c.nodes);
      }
    }
  }
  // The smallest such file found by fuzzing: a Model of one value, the root's id, is no node.
  auto tiny = read(std::string(";FBX 74\nObjects:{y:{s:{}}Model:0}"));
  ASSERT_TRUE(tiny.ok()) << tiny.error();
  EXPECT_EQ(tiny->nodes.size(), 1u);
}

TEST(FbxHostile, numbers_no_int_holds_where_integers_belong_are_ignored) {
  // An up axis of 1e300 and packed tangent weights beyond 32 bits (found by fuzzing; the
  // undefined conversions show under the sanitizers).
  SceneWriter w;
  w.up_axis = 0;
  std::int64_t model = w.add_model("M", 0);
  std::int64_t stack = add_anim_stack(w, "Take", 0, 1);
  animate_property(w, add_anim_layer(w, stack), model, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                   {CurveKeys{{0, 1}, {0, 2}, 0x1000008}, std::nullopt, std::nullopt});
  std::string text = w.ascii();
  const std::string up = "\"UpAxis\", \"int\", \"\", \"A\", 0";
  ASSERT_NE(text.find(up), std::string::npos) << text;
  text.replace(text.find(up), up.size(), "\"UpAxis\", \"int\", \"\", \"A\", 1e300");
  const std::size_t data = text.find("a: ", text.find("KeyAttrDataFloat: *4"));
  ASSERT_NE(data, std::string::npos);
  text.replace(data, text.find('\n', data) - data, "a: 0,0,1e300,0");
  auto scene = read(text);
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->anim_curves.size(), 1u);
  EXPECT_EQ(scene->anim_curves[0].keys[0].right_weight, 0.0);
}

TEST(FbxHostile, refuses_record_offsets_pointing_backwards_or_past_the_end) {
  std::vector<std::uint8_t> bytes = one_array_file();
  std::vector<std::uint8_t> backwards = bytes;
  set_u32(backwards, 27, 10);
  auto a = read(backwards);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "record offset points backwards (at byte 27)");
  std::vector<std::uint8_t> past = bytes;
  set_u32(past, 27, static_cast<std::uint32_t>(bytes.size() + 100));
  auto b = read(past);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "record offset points past the end (at byte 27)");
  // The same with 64-bit offsets.
  std::vector<std::uint8_t> wide = one_array_file(7500);
  std::uint64_t huge = ~std::uint64_t{0};
  std::memcpy(wide.data() + 27, &huge, 8);
  auto c = read(wide);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "record offset points past the end (at byte 27)");
}

TEST(FbxHostile, refuses_nesting_100000_deep_in_both_encodings) {
  std::string text = "; FBX 7.4.0 project file\n";
  for (int k = 0; k < 100000; ++k) text += "A: {\n";
  auto ascii = read(text);
  ASSERT_FALSE(ascii.ok());
  EXPECT_EQ(ascii.error(), "nesting exceeds the limit of 64 levels (line 66)");
  // Binary: the chain written by hand (the test writer recurses) as nested headers.
  std::vector<std::uint8_t> bytes(27, 0);
  std::memcpy(bytes.data(), "Kaydara FBX Binary  \0\x1a\0", 23);
  std::uint32_t version = 7400;
  std::memcpy(bytes.data() + 23, &version, 4);
  const std::size_t depth = 100000, record = 13 + 1;
  std::size_t total = 27 + depth * record + depth * 13;
  for (std::size_t k = 0; k < depth; ++k) {
    std::uint32_t end = static_cast<std::uint32_t>(total - k * 13);
    std::uint32_t header[3] = {end, 0, 0};
    bytes.insert(bytes.end(), reinterpret_cast<std::uint8_t*>(header), reinterpret_cast<std::uint8_t*>(header) + 12);
    bytes.push_back(1);
    bytes.push_back('A');
  }
  bytes.resize(total, 0);
  auto binary = read(bytes);
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error(), "nesting exceeds the limit of 64 levels (at byte " + std::to_string(27 + 65 * record) + ")");
}

TEST(FbxHostile, limits_input_bytes_and_records) {
  std::vector<std::uint8_t> bytes = one_array_file();
  FbxReadOptions tiny;
  tiny.max_input_bytes = 100;
  auto a = read(bytes, tiny);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "input of " + std::to_string(bytes.size()) + " bytes exceeds the limit of 100 bytes");
  FbxReadOptions few;
  few.max_records = 3;
  auto b = read(bytes, few);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().find("record count exceeds the limit of 3"), std::string::npos) << b.error();
}

TEST(FbxHostile, ascii_array_counts_must_match) {
  std::string text =
      "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXVersion: 7400\n}\n"
      "Objects:  {\n\tGeometry: 1, \"Geometry::g\", \"Mesh\" {\n\t\tVertices: *4 {\n\t\t\ta: 0,1,2\n\t\t}\n\t}\n}\n";
  auto scene = read(text);
  ASSERT_FALSE(scene.ok());
  EXPECT_EQ(scene.error(), "array declares 4 elements but holds 3 (line 7)");
}

// A scene using every kind of connection the builder follows: a node hierarchy, a mesh with a
// material, an embedded texture, a light, a skin and an animation curve.
SceneWriter connected_scene() {
  SceneWriter w;
  std::int64_t root = w.add_model("Root", 0, {}, "Null");
  std::int64_t body = w.add_model("Body", root);
  std::int64_t bone = w.add_model("Bone", root, {}, "LimbNode");
  std::int64_t geometry = w.add_mesh(body, cube_mesh());
  std::int64_t material = w.add_material(body, "Paint", {color_property("DiffuseColor", 1, 0, 0)});
  w.add_texture(material, "DiffuseColor", "paint.png", {0x89, 'P', 'N', 'G'});
  std::int64_t lamp = w.add_model("Lamp", root, {}, "Light");
  w.add_light(lamp, {number_property("Intensity", 50)});
  add_skin(w, geometry, {bone}, {{0, 1, 2}}, {{1.0, 0.5, 0.25}});
  std::int64_t stack = add_anim_stack(w, "Take", 0, 1);
  std::int64_t layer = add_anim_layer(w, stack);
  animate_property(w, layer, body, "Lcl Translation", {"d|X", "d|Y", "d|Z"}, {0, 0, 0},
                   {CurveKeys{{0, 1}, {0, 2}}, std::nullopt, std::nullopt});
  return w;
}

// What a read of a mutated file must give: an error text, or a scene whose indices hold.
void expect_sound(const base::Result<FbxScene>& scene, const std::string& label) {
  if (!scene.ok()) {
    EXPECT_FALSE(scene.error().empty()) << label;
    return;
  }
  const FbxScene& s = *scene;
  for (std::size_t n = 0; n < s.nodes.size(); ++n) {
    const FbxNode& node = s.nodes[n];
    ASSERT_TRUE(n == 0 || (node.parent && *node.parent < n)) << label;
    for (std::uint32_t c : node.children) ASSERT_LT(c, s.nodes.size()) << label;
    ASSERT_TRUE(!node.mesh || *node.mesh < s.meshes.size()) << label;
    ASSERT_TRUE(!node.light || *node.light < s.lights.size()) << label;
    for (std::uint32_t m : node.materials) ASSERT_LT(m, s.materials.size()) << label;
  }
}

void read_both_encodings(const std::vector<Node>& document, const std::string& label) {
  expect_sound(read(write_binary(document)), label + " binary");
  expect_sound(read(write_binary(document, {.compress = true})), label + " binary compressed");
  expect_sound(read(write_ascii(document)), label + " ascii");
}

TEST(FbxHostile, connection_and_object_id_mutations_end_in_a_scene_or_an_error) {
  const std::vector<Node> document = connected_scene().document();
  auto connections = std::find_if(document.begin(), document.end(), [](const Node& n) { return n.name == "Connections"; });
  ASSERT_NE(connections, document.end());
  const auto at = static_cast<std::size_t>(connections - document.begin());
  std::vector<std::int64_t> ids{0, -1, 7, std::numeric_limits<std::int64_t>::max()};  // the root, none, unknown
  for (const Node& c : connections->children) ids.push_back(std::get<std::int64_t>(c.values[1]));
  for (std::size_t k = 0; k < connections->children.size(); ++k) {
    for (std::size_t slot : {1, 2}) {
      for (std::int64_t id : ids) {
        std::vector<Node> mutated = document;
        mutated[at].children[k].values[slot] = id;
        read_both_encodings(mutated, "connection " + std::to_string(k) + " slot " + std::to_string(slot) + " = " +
                                         std::to_string(id));
      }
    }
    std::vector<Node> dropped = document;  // a connection left out
    dropped[at].children.erase(dropped[at].children.begin() + static_cast<std::ptrdiff_t>(k));
    read_both_encodings(dropped, "connection " + std::to_string(k) + " dropped");
  }
  // The objects the connections name: ids changed (the root's, another object's) and records
  // cut to their id alone.
  auto objects = std::find_if(document.begin(), document.end(), [](const Node& n) { return n.name == "Objects"; });
  ASSERT_NE(objects, document.end());
  const auto objects_at = static_cast<std::size_t>(objects - document.begin());
  for (std::size_t k = 0; k < objects->children.size(); ++k) {
    const std::string label = "object " + std::to_string(k) + " (" + objects->children[k].name + ")";
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, ids[4], ids.back()}) {
      std::vector<Node> mutated = document;
      mutated[objects_at].children[k].values[0] = id;
      read_both_encodings(mutated, label + " id = " + std::to_string(id));
    }
    std::vector<Node> cut = document;
    cut[objects_at].children[k].values.resize(1);
    read_both_encodings(cut, label + " cut to its id");
  }
}

TEST(FbxHostile, array_length_mutations_end_in_a_scene_or_an_error) {
  const SceneWriter w = connected_scene();
  const std::vector<std::string> names{"Vertices", "PolygonVertexIndex", "Normals", "UV", "Indexes", "Weights",
                                       "Transform", "KeyTime", "KeyValueFloat", "KeyAttrFlags", "KeyAttrRefCount"};
  // Binary: the element count, the encoding and the stored length of each array's header.
  for (bool compress : {false, true}) {
    const std::vector<std::uint8_t> valid = w.binary(compress);
    for (const std::string& name : names) {
      const std::size_t header = array_header(valid, name);
      ASSERT_LT(header + 13, valid.size()) << name;
      std::uint32_t count, packed;
      std::memcpy(&count, &valid[header + 1], 4);
      std::memcpy(&packed, &valid[header + 9], 4);
      const std::pair<std::size_t, std::uint32_t> edits[] = {
          {1, 0}, {1, 1}, {1, count - 1}, {1, count + 1}, {1, count * 2}, {1, 0x7FFFFFFF}, {1, 0xFFFFFFFF},
          {5, 0}, {5, 1}, {5, 2}, {9, 0}, {9, packed - 1}, {9, packed + 1}, {9, 0xFFFFFFFF}};
      for (const auto& [field, value] : edits) {
        std::vector<std::uint8_t> mutated = valid;
        set_u32(mutated, header + field, value);
        expect_sound(read(mutated), name + (compress ? " compressed" : " raw") + " field " + std::to_string(field) +
                                        " = " + std::to_string(value));
      }
    }
  }
  // ASCII: each "*<count>" replaced by others.
  const std::string text = w.ascii();
  for (std::size_t star = text.find('*'); star != std::string::npos; star = text.find('*', star + 1)) {
    const std::size_t end = text.find_first_not_of("0123456789", star + 1);
    for (const char* count : {"0", "1", "2", "100000000", "99999999999999999999"}) {
      std::string mutated = text;
      mutated.replace(star + 1, end - star - 1, count);
      expect_sound(read(mutated), "ascii count at " + std::to_string(star) + " = " + count);
    }
  }
}

}  // namespace
}  // namespace korvaine::fbx
