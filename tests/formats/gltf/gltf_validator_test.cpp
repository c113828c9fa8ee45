// Cross-check of the document layer against the Khronos glTF validator: the writer's valid
// fixtures load in Korvaine and have no validator errors; its invalid ones are refused by
// both. The few documents that are valid glTF but that Korvaine refuses by its own rules
// (safety limits, unsupported required extensions) are listed separately, so the difference
// stays deliberate and visible.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/formats/gltf/gltf_layer_load.h"
#include "tests/formats/gltf/gltf_validator.h"
#include "tests/formats/gltf/gltf_writer.h"
#include "tests/support/temp_folder.h"

namespace korvaine::gltf {
namespace {

using nlohmann::json;
using testing::GltfWriter;
using testing::text_bytes;

// Each verdict fixes both expectations: valid means both sides accept, invalid means both refuse,
// and korvaine_refuses means the validator accepts what Korvaine turns down.
enum class Verdict { valid, invalid, korvaine_refuses };

// One fixture file, with the files it names beside it.
struct Fixture {
  // Appears in failure messages only; on disk the file is called "fixture" plus the extension.
  std::string name;
  Verdict verdict;
  std::string extension;  // ".glb" or ".gltf"
  std::vector<std::uint8_t> bytes;
  // Names as they stand on disk, so already percent-decoded, unlike the URIs in the document.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> side_files;
};

Fixture glb(std::string name, Verdict verdict, const GltfWriter& w) {
  return {std::move(name), verdict, ".glb", w.glb(), {}};
}

Fixture text(std::string name, Verdict verdict, const GltfWriter& w) {
  return {std::move(name), verdict, ".gltf", text_bytes(w.gltf_text()), {}};
}

// The writer's document as JSON text with the buffer in a data URI, then edited.
Fixture edited(std::string name, Verdict verdict, GltfWriter w, const std::function<void(json&)>& edit) {
  // The buffer is encoded before the edit runs, so an edit changes what the document declares
  // about the data and leaves the bytes themselves alone, unless it rewrites the URI.
  json root = w.root_with_buffer("data:application/octet-stream;base64," + GltfWriter::base64(w.bin));
  edit(root);
  return {std::move(name), verdict, ".gltf", text_bytes(root.dump()), {}};
}

// The writer's GLB container, then edited byte-wise.
Fixture glb_edited(std::string name, const GltfWriter& w,
                   const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  auto bytes = w.glb();
  edit(bytes);
  return {std::move(name), Verdict::invalid, ".glb", std::move(bytes), {}};
}

// Writes v in little-endian order, as GLB stores its integers: 1 becomes 01 00 00 00. The four
// bytes from at must already exist, since nothing here grows the vector.
void set_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The base of most fixtures. The edits below rely on its layout: node 0 draws mesh 0, accessor 0
// holds the positions (nine floats, 36 bytes) and accessor 1 the indices.
GltfWriter triangle() {
  GltfWriter w;
  w.add_triangle_scene({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
  return w;
}

// Normals, two UV sets (normalised bytes and floats) and tangents on one triangle.
GltfWriter attributes() {
  GltfWriter w;
  json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}, 5126, "VEC3", 3);
  primitive["attributes"]["NORMAL"] = w.add_data(std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1}, 5126, "VEC3", 3);
  // Vertex attributes start on 4-byte boundaries, so byte pairs take a stride of 4.
  std::uint8_t uv0[] = {0, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0};
  // Only the first two bytes of each group of four are read, giving (0, 255), (255, 0) and (0, 0),
  // which normalise to (0, 1), (1, 0) and (0, 0).
  primitive["attributes"]["TEXCOORD_0"] = w.add_accessor(w.add_view(uv0, sizeof uv0, 4), 3, 5121, "VEC2", 0, true);
  primitive["attributes"]["TEXCOORD_1"] = w.add_data(std::vector<float>{0, 0, 1, 1, 0, 1}, 5126, "VEC2", 2);
  // glTF wants unit-length tangents with a fourth component of 1 or -1; the second vertex covers
  // the negative sign.
  primitive["attributes"]["TANGENT"] =
      w.add_data(std::vector<float>{1, 0, 0, 1, 1, 0, 0, -1, 0, 1, 0, 1}, 5126, "VEC4", 4);
  primitive["indices"] = w.add_data(std::vector<std::uint16_t>{0, 1, 2, 0}, 5123, "SCALAR", 1);
  // The fourth index only pads the data to eight bytes. Counting it would leave a triangle list
  // with four indices, so the count goes back to 3. This works through back() and must directly
  // follow the call that adds the indices.
  w.root["accessors"].back()["count"] = 3;
  w.add_primitive_scene(std::move(primitive));
  return w;
}

// Positions and normals interleaved in one strided view.
GltfWriter interleaved() {
  GltfWriter w;
  std::vector<float> vertices{0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1};
  // Six floats per vertex make a stride of 24 bytes and a view of 72. Positions start at byte 0 of
  // each vertex and normals at byte 12, which is the offset passed to the second accessor.
  std::uint32_t view = w.add_view(vertices.data(), vertices.size() * 4, 24);
  w.root["bufferViews"][view]["target"] = 34962;
  json primitive;
  primitive["attributes"]["POSITION"] = w.add_accessor(view, 3, 5126, "VEC3");
  primitive["attributes"]["NORMAL"] = w.add_accessor(view, 3, 5126, "VEC3", 12);
  w.add_primitive_scene(std::move(primitive));
  return w;
}

// A node tree with a matrix, TRS and a punctual light.
GltfWriter hierarchy_and_lights() {
  GltfWriter w = triangle();
  // Nodes 1 and 2 do not exist yet; the two pushes below must follow in this order to fill those
  // places.
  w.root["nodes"][0]["children"] = {1, 2};
  w.root["nodes"][0]["translation"] = {1, 2, 3};
  // A unit quaternion in x, y, z, w order: a quarter turn about the Y axis.
  w.root["nodes"][0]["rotation"] = {0, 0.70710678, 0, 0.70710678};
  // The matrix, a uniform scale by 2, sits on a node of its own because glTF forbids combining it
  // with translation, rotation or scale on one node.
  w.push("nodes", {{"matrix", {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}}, {"mesh", 0}});
  w.push("nodes", {{"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}, {"scale", {1, 1, 1}}});
  // The spot's inner angle has to stay below the outer one, here 0.2 against 0.5. The outermost
  // braces hold one object, so the JSON library builds an array with a single light.
  w.root["extensions"]["KHR_lights_punctual"]["lights"] = {
      {{"type", "spot"}, {"spot", {{"innerConeAngle", 0.2}, {"outerConeAngle", 0.5}}}, {"range", 5}}};
  w.root["extensionsUsed"] = {"KHR_lights_punctual"};
  return w;
}

// A skinned triangle over two joints with inverse-bind matrices.
GltfWriter skinned() {
  GltfWriter w;
  json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}, 5126, "VEC3", 3);
  // Joint numbers index the skin's joints list, not the nodes: 0 means node 1 and 1 means node 2.
  // With the weights below, the first vertex is shared half and half, the second follows joint 0
  // and the third joint 1. Each vertex's weights must add up to 1.
  primitive["attributes"]["JOINTS_0"] =
      w.add_data(std::vector<std::uint8_t>{0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}, 5121, "VEC4", 4);
  primitive["attributes"]["WEIGHTS_0"] =
      w.add_data(std::vector<float>{0.5, 0.5, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 5126, "VEC4", 4);
  w.push("meshes", {{"primitives", {primitive}}});
  // One column-major matrix per joint, in joint order. The first is the identity, as node 1 stays
  // at the origin; the second moves by -1 in Y and so cancels node 2's translation of (0, 1, 0).
  std::vector<float> inverse_binds{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                   1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1};
  std::uint32_t ibm = w.add_data(inverse_binds, 5126, "MAT4", 16);
  w.push("skins", {{"joints", {1, 2}}, {"inverseBindMatrices", ibm}});
  // The push order sets the numbers used above and below: node 0 draws the skinned mesh, node 1 is
  // the upper joint and node 2 its child. The scene lists 0 and 1 only, because a node with a
  // parent may not be a scene root.
  w.push("nodes", {{"mesh", 0}, {"skin", 0}});
  w.push("nodes", {{"children", {2}}});
  w.push("nodes", {{"translation", {0, 1, 0}}});
  w.push("scenes", {{"nodes", {0, 1}}});
  return w;
}

// A morph target with a weight, and a sparse accessor over zeros.
GltfWriter morph_and_sparse() {
  GltfWriter w = triangle();
  // The target moves each vertex by 1 along Z. It needs as many entries as the base positions,
  // three, and the mesh needs one weight per target.
  std::uint32_t target = w.add_data(std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1}, 5126, "VEC3", 3);
  w.root["meshes"][0]["primitives"][0]["targets"] = {{{"POSITION", target}}};
  w.root["meshes"][0]["weights"] = {0.5};
  // Five elements with two replaced, which reads as 0, 7.5, 0, 0, -2.
  w.add_sparse_scalar(5, std::vector<std::uint16_t>{1, 4}, {7.5f, -2});
  return w;
}

// A node drawn at three instances (one mirrored) through EXT_mesh_gpu_instancing.
GltfWriter instanced() {
  GltfWriter w = triangle();
  // One entry per instance, so both accessors must have the same count. The instances stand at x =
  // 0, 5 and 9; the second has a scale of -1 in X, which mirrors it, and the third is doubled.
  std::uint32_t t = w.add_data(std::vector<float>{0, 0, 0, 5, 0, 0, 9, 0, 0}, 5126, "VEC3", 3);
  std::uint32_t s = w.add_data(std::vector<float>{1, 1, 1, -1, 1, 1, 2, 2, 2}, 5126, "VEC3", 3);
  w.root["nodes"][0]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"] = {{"TRANSLATION", t}, {"SCALE", s}};
  w.root["extensionsUsed"] = {"EXT_mesh_gpu_instancing"};
  return w;
}

// Builds the valid fixtures first, then the invalid ones, then those only Korvaine refuses. Their
// order carries no meaning for the test, which matches fixture and report by position.
std::vector<Fixture> fixtures() {
  using V = Verdict;
  std::vector<Fixture> out;
  out.push_back(glb("triangle GLB", V::valid, triangle()));
  out.push_back(text("triangle text with a data URI", V::valid, triangle()));
  {
    GltfWriter w = triangle();
    // The URI is percent-encoded while the file beside it has a real space in its name, so this
    // loads only if the URI is decoded before the file is opened.
    Fixture f{"triangle text with a buffer file", V::valid, ".gltf",
              text_bytes(w.root_with_buffer("triangle%20data.bin").dump()), {{"triangle data.bin", w.bin}}};
    out.push_back(std::move(f));
  }
  const std::pair<const char*, int> modes[] = {{"points", 0}, {"lines", 1}, {"line loop", 2},
                                               {"line strip", 3}, {"strip", 5}, {"fan", 6}};
  // Four indices suit each of these modes, for example two separate lines or a strip of two
  // triangles. Mode 4, separate triangles, needs a multiple of three and has its own fixture next.
  for (auto [name, m] : modes) out.push_back(glb(name, V::valid, testing::unit_square_writer(m, {0, 1, 2, 3})));
  out.push_back(glb("triangles without indices", V::valid, testing::unit_square_writer(4, {})));
  out.push_back(glb("normals, UV sets and tangents", V::valid, attributes()));
  out.push_back(glb("interleaved positions and normals", V::valid, interleaved()));
  out.push_back(glb("hierarchy and lights", V::valid, hierarchy_and_lights()));
  out.push_back(glb("skin", V::valid, skinned()));
  out.push_back(glb("morph target and sparse accessor", V::valid, morph_and_sparse()));
  out.push_back(glb("GPU instancing", V::valid, instanced()));

  // Every call starts from a fresh triangle, so edits do not build up from one case to the next.
  auto bad = [&](const char* name, std::function<void(json&)> edit) {
    out.push_back(edited(name, V::invalid, triangle(), edit));
  };
  bad("self child", [](json& r) { r["nodes"][0]["children"] = {0}; });
  // The new node becomes number 1, which closes the loop 0, 1, 0.
  bad("cycle", [](json& r) {
    r["nodes"][0]["children"] = {1};
    r["nodes"].push_back({{"children", {0}}});
  });
  // The pushes become nodes 1, 2 and 3, and the first two both claim node 3. The scene is left as
  // it was, so the fault has to be found by checking all nodes and not just those a scene lists.
  bad("two parents", [](json& r) {
    r["nodes"].push_back({{"children", {3}}});
    r["nodes"].push_back({{"children", {3}}});
    r["nodes"].push_back(json::object());
  });
  // Node 0 is now a child of node 1 and still listed as a root beside it.
  bad("scene root with a parent", [](json& r) {
    r["nodes"].push_back({{"children", {0}}});
    r["scenes"][0]["nodes"] = {0, 1};
  });
  // Four positions need 48 bytes, but the data written for them is 36.
  bad("accessor past its view", [](json& r) { r["accessors"][0]["count"] = 4; });
  bad("view past its buffer", [](json& r) { r["bufferViews"][1]["byteLength"] = 13; });
  // Three floats take 12 bytes, so elements 8 bytes apart would overlap. Eight is a multiple of 4,
  // which leaves the size rule as the one broken.
  bad("stride below the element size", [](json& r) { r["bufferViews"][0]["byteStride"] = 8; });
  bad("stride not a multiple of 4", [](json& r) { r["bufferViews"][0]["byteStride"] = 14; });
  bad("positions of shorts", [](json& r) { r["accessors"][0]["componentType"] = 5123; });
  bad("float indices", [](json& r) { r["accessors"][1]["componentType"] = 5126; });
  bad("mesh out of range", [](json& r) { r["nodes"][0]["mesh"] = 3; });
  bad("negative index", [](json& r) { r["nodes"][0]["mesh"] = -1; });
  // Truncation would turn 0.5 into 0, an existing mesh, so this case catches a reader that
  // converts numbers silently.
  bad("fractional index", [](json& r) { r["nodes"][0]["mesh"] = 0.5; });
  // The text holds the right number, so only its JSON type can give it away.
  bad("count as a string", [](json& r) { r["accessors"][0]["count"] = "3"; });
  bad("no asset", [](json& r) { r.erase("asset"); });
  // glTF defines modes 0 to 6, which makes 7 the first value past the range.
  bad("unknown mode", [](json& r) { r["meshes"][0]["primitives"][0]["mode"] = 7; });
  bad("matrix of 15 numbers", [](json& r) { r["nodes"][0]["matrix"] = std::vector<float>(15, 0.f); });
  // Nine floats and three indices need at most 48 bytes, so the URI cannot supply 64.
  bad("data URI shorter than its byteLength", [](json& r) { r["buffers"][0]["byteLength"] = 64; });
  {
    GltfWriter w;
    // With a count of 3 the highest usable index is 2, so 3 is the first one out of range.
    w.add_sparse_scalar(3, std::vector<std::uint8_t>{3}, {1});
    out.push_back(glb("sparse index at the count", V::invalid, w));
  }
  {
    GltfWriter w = triangle();
    // Twenty bytes do not even cover the 36 bytes of positions.
    std::vector<std::uint8_t> short_bin(w.bin.begin(), w.bin.begin() + 20);
    out.push_back({"buffer file shorter than its byteLength", V::invalid, ".gltf",
                   text_bytes(w.root_with_buffer("short.bin").dump()), {{"short.bin", short_bin}}});
  }
  // A GLB opens with a 12-byte header: magic at byte 0, version at 4, total length at 8. The first
  // chunk follows with its length at 12, its type at 16 and its data from 20. Five bytes keep the
  // magic but cut the header short, and the next cases overwrite one field each.
  out.push_back(glb_edited("GLB of five bytes", triangle(), [](auto& b) { b.resize(5); }));
  out.push_back(glb_edited("GLB version 1", triangle(), [](auto& b) { set_u32(b, 4, 1); }));
  out.push_back(glb_edited("GLB length past the data", triangle(),
                           [](auto& b) { set_u32(b, 8, static_cast<std::uint32_t>(b.size() + 4)); }));
  // The chunk's data starts at byte 20, so a length equal to the whole file runs 20 bytes past the
  // end.
  out.push_back(glb_edited("GLB JSON chunk past the end", triangle(),
                           [](auto& b) { set_u32(b, 12, static_cast<std::uint32_t>(b.size())); }));
  // In file order the value reads as the letters BIN and a zero byte. Only the type changes; the
  // chunk still contains the JSON text.
  out.push_back(glb_edited("GLB BIN chunk first", triangle(), [](auto& b) { set_u32(b, 16, 0x004E4942); }));
  // The outer object lacks its closing brace.
  out.push_back({"not JSON", V::invalid, ".gltf", text_bytes("{\"asset\": {\"version\": \"2.0\"}"), {}});

  // Valid glTF that Korvaine refuses by its own rules: deeper node trees and deeper JSON than
  // any walk of the importer is allowed to follow, and a required extension it does not
  // implement (the validator only warns about the extension; a loader must refuse the file).
  out.push_back(edited("unknown required extension", V::korvaine_refuses, triangle(), [](json& r) {
    // glTF demands that a required extension is also listed as used. Without this line the
    // validator would report an error, and the case would no longer be one that Korvaine alone
    // refuses.
    r["extensionsUsed"] = {"EXT_unknown"};
    r["extensionsRequired"] = {"EXT_unknown"};
  }));
  {
    GltfWriter w;
    json list = json::array();
    // Node i has node i + 1 as its only child, from 0 up to 1024, which is an empty object and
    // ends the chain.
    for (int i = 0; i < 1025; ++i) list.push_back(i + 1 < 1025 ? json{{"children", {i + 1}}} : json::object());
    w.root["nodes"] = list;
    w.root["scenes"] = {{{"nodes", {0}}}};
    out.push_back(text("node chain of 1025 levels", V::korvaine_refuses, w));
  }
  {
    // The brackets balance and glTF lets extras hold any JSON value, so depth is the only ground
    // for refusal.
    std::string extras = std::string(300, '[') + std::string(300, ']');
    out.push_back({"extras nested 300 levels", V::korvaine_refuses, ".gltf",
                   text_bytes(R"({"asset":{"version":"2.0"},"extras":)" + extras + "}"), {}});
  }
  return out;
}

// Writes all fixtures to disk, has the validator judge them in one run, then loads the same bytes
// through Korvaine and compares both outcomes with the expected verdict.
TEST(GltfValidatorCrossCheck, korvaine_and_the_reference_validator_agree) {
  test_support::TempFolder folder;
  std::vector<Fixture> cases = fixtures();
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One folder per fixture keeps side files apart.
    std::filesystem::path dir = folder.path() / std::to_string(i);
    std::filesystem::create_directory(dir);
    for (const auto& [name, bytes] : cases[i].side_files) {
      // The temporary stream closes at the end of the statement, so the data is on disk before the
      // validator process starts.
      std::ofstream(dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    files.push_back(dir / ("fixture" + cases[i].extension));
    std::ofstream(files.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(cases[i].bytes.data()),
               static_cast<std::streamsize>(cases[i].bytes.size()));
  }
  auto reports = testing::run_gltf_validator(files);
  // Both assertions stop the test, because the loop below reads the reports by fixture index and
  // needs one for each case.
  ASSERT_TRUE(reports.ok()) << reports.error();
  ASSERT_EQ(reports->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Fixture& c = cases[i];
    const testing::GltfValidatorReport& report = (*reports)[i];
    // The document comes from memory, but its folder is passed along so that buffer files named by
    // relative URIs can be found.
    auto loaded = testing::load_gltf_layer(c.bytes, files[i].parent_path());
    bool korvaine_accepts = loaded.ok();
    bool validator_accepts = report.error_count == 0;
    switch (c.verdict) {
      case Verdict::valid:
        // The streamed message is evaluated only when the expectation fails, so error() is called
        // only on a load that failed. Non-fatal checks let one run report every fixture that
        // disagrees.
        EXPECT_TRUE(korvaine_accepts) << c.name << ": " << loaded.error();
        EXPECT_TRUE(validator_accepts) << c.name << ": " << report.summary();
        break;
      case Verdict::invalid:
        EXPECT_FALSE(korvaine_accepts) << c.name << " loads in Korvaine";
        EXPECT_FALSE(validator_accepts) << c.name << " has no validator error";
        break;
      case Verdict::korvaine_refuses:
        EXPECT_FALSE(korvaine_accepts) << c.name << " loads in Korvaine";
        EXPECT_TRUE(validator_accepts) << c.name << ": " << report.summary();
        break;
    }
  }
}

// The bridge reports the validator's codes, so a test can ask for a specific fault.
TEST(GltfValidatorCrossCheck, reports_issue_codes) {
  test_support::TempFolder folder;
  // Each call to triangle() builds the same data, so the encoded bytes match the document. The
  // data URI makes a side file unnecessary.
  json root = triangle().root_with_buffer("data:application/octet-stream;base64," + GltfWriter::base64(triangle().bin));
  root["nodes"][0]["children"] = {0};
  auto reports = testing::run_gltf_validator({folder.text_file("loop.gltf", root.dump())});
  ASSERT_TRUE(reports.ok()) << reports.error();
  ASSERT_EQ(reports->size(), 1u);
  // The first check needs the exact code in the list; the second also pins the "CODE: message"
  // form of the texts that summary() joins.
  EXPECT_TRUE((*reports)[0].has_code("NODE_LOOP")) << (*reports)[0].summary();
  EXPECT_NE((*reports)[0].summary().find("NODE_LOOP: "), std::string::npos);
}

}  // namespace
}  // namespace korvaine::gltf
