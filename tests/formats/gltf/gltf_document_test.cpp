#include "formats/gltf/gltf_document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/formats/gltf/gltf_layer_load.h"
#include "tests/formats/gltf/gltf_writer.h"

#include "tests/support/temp_folder.h"

namespace korvaine::gltf {
namespace {

using testing::GltfWriter;
using testing::text_bytes;
namespace fs = std::filesystem;

nlohmann::json obj() { return nlohmann::json::object(); }

using Loaded = testing::LoadedGltf;

Result<Loaded> load(const std::vector<std::uint8_t>& bytes,
                    std::optional<fs::path> base = std::nullopt) {
  return testing::load_gltf_layer(bytes, std::move(base));
}

// Every loaded document satisfies what consumers rely on without re-checking.
void expect_invariants(const Loaded& loaded) {
  const Document& d = loaded.document;
  ASSERT_EQ(loaded.buffers.size(), d.buffers.size());
  for (std::size_t i = 0; i < d.buffers.size(); ++i) {
    EXPECT_EQ(loaded.buffers[i].size, d.buffers[i].byte_length);
  }
  for (const BufferView& v : d.buffer_views) {
    EXPECT_LT(v.buffer, d.buffers.size());
    EXPECT_LE(v.byte_offset + v.byte_length, d.buffers[v.buffer].byte_length);
  }
  for (std::size_t i = 0; i < d.accessors.size(); ++i) {
    auto values = read_accessor_f32(d, loaded.buffers, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(values.ok()) << values.error();
    EXPECT_EQ(values->size(), d.accessors[i].count * component_count(d.accessors[i].type));
  }
  for (const Node& n : d.nodes) {
    for (auto c : n.children) EXPECT_LT(c, d.nodes.size());
  }
}

GltfWriter triangle_writer() {
  GltfWriter w;
  w.add_triangle_scene({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
  return w;
}

TEST(GltfDocument, loads_glb_and_data_uri_text_alike) {
  GltfWriter w = triangle_writer();
  for (const auto& bytes : {w.glb(), text_bytes(w.gltf_text())}) {
    auto loaded = load(bytes);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    expect_invariants(*loaded);
    const Document& d = loaded->document;
    ASSERT_EQ(d.meshes.size(), 1u);
    const Primitive& p = d.meshes[0].primitives[0];
    auto positions = read_accessor_f32(d, loaded->buffers, *p.find_attribute("POSITION"));
    ASSERT_TRUE(positions.ok());
    EXPECT_EQ(*positions, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
    auto indices = read_accessor_u32(d, loaded->buffers, *p.indices);
    ASSERT_TRUE(indices.ok());
    EXPECT_EQ(*indices, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(d.scene, 0u);
    EXPECT_EQ(p.mode, PrimitiveMode::triangles);
  }
}

TEST(GltfDocument, glb_bin_chunk_shares_the_input_block) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(triangle_writer().glb());
  auto parsed = parse_gltf(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_TRUE(parsed->bin_chunk.has_value());
  EXPECT_EQ(parsed->bin_chunk->storage.get(), bytes.get());
}

// GLB container faults, each made by editing a valid container.
TEST(GltfDocument, refuses_malformed_containers) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    const char* message;
  };
  auto set_u32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const Case cases[] = {
      {"five bytes", [](auto& b) { b.resize(5); }, "GLB header is shorter than 12 bytes"},
      {"version 1", [&](auto& b) { set_u32(b, 4, 1); }, "GLB version 1 is not 2"},
      {"length too large", [&](auto& b) { set_u32(b, 8, b.size() + 4); }, "does not match the data size"},
      {"trailing byte", [](auto& b) { b.push_back(0); }, "does not match the data size"},
      {"json chunk too long", [&](auto& b) { set_u32(b, 12, b.size()); }, "runs past the end"},
      {"bin first", [&](auto& b) { set_u32(b, 16, 0x004E4942); }, "the first GLB chunk is not a JSON chunk"},
      {"cut chunk header", [&](auto& b) { b.resize(b.size() + 4, 0); set_u32(b, 8, b.size()); }, "header is cut off"},
  };
  const auto valid = triangle_writer().glb();
  for (const Case& c : cases) {
    auto bytes = valid;
    c.edit(bytes);
    auto parsed = parse_gltf(bytes);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_NE(parsed.error().find(c.message), std::string::npos) << c.name << ": " << parsed.error();
  }
}

TEST(GltfDocument, every_truncation_fails_cleanly) {
  const auto valid = triangle_writer().glb();
  for (std::size_t n = 0; n < valid.size(); ++n) {
    std::vector<std::uint8_t> cut(valid.begin(), valid.begin() + n);
    EXPECT_FALSE(load(cut).ok()) << n;
  }
}

TEST(GltfDocument, json_nesting_limit) {
  auto nested = [](int depth) {
    std::string extras(depth, '[');
    extras += std::string(depth, ']');
    return R"({"asset":{"version":"2.0"},"extras":)" + extras + "}";
  };
  // The root object is one level, so extras may nest 255 deep.
  EXPECT_TRUE(parse_gltf(text_bytes(nested(255))).ok());
  auto deep = parse_gltf(text_bytes(nested(300)));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "JSON nesting exceeds the limit of 256 levels");
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse_gltf(text_bytes(R"({"asset":{"version":"2.0"},"extras":")" +
                                    std::string(1000, '[') + "\"}"))
                  .ok());
}

TEST(GltfDocument, older_documents_fail_to_parse) {
  // A keyed-by-id document or a 1.x version is not parsed as 2.0, so a caller can try an
  // older reader.
  for (const char* text : {R"({"asset":{"version":"1.0"}})", R"({"meshes":{"m":{}}})",
                           R"([1,2])", "not json"}) {
    EXPECT_FALSE(parse_gltf(text_bytes(text)).ok()) << text;
  }
}

std::string validation_error(const nlohmann::json& root) {
  auto parsed = parse_gltf(text_bytes(root.dump()));
  if (!parsed) return "parse: " + parsed.error();
  auto document = validate_gltf(std::move(*parsed));
  return document ? std::string() : document.error();
}

// Hostile documents: each gives its error text, never a crash or a hang.
TEST(GltfDocument, refuses_hostile_documents) {
  struct Case {
    const char* name;
    std::function<void(GltfWriter&)> edit;
    const char* message;
  };
  auto nodes = [](GltfWriter& w, nlohmann::json list) { w.root["nodes"] = std::move(list); };
  const Case cases[] = {
      {"self child", [&](auto& w) { nodes(w, {{{"children", {0}}}}); }, "node 0 is part of a cycle"},
      {"cycle", [&](auto& w) { nodes(w, {{{"children", {1}}}, {{"children", {2}}}, {{"children", {0}}}}); },
       "is part of a cycle"},
      {"two parents",
       [&](auto& w) { nodes(w, {{{"children", {4}}}, {{"children", {4}}}, obj(), obj(), obj()}); },
       "node 4 has more than one parent"},
      {"deep chain",
       [&](auto& w) {
         nlohmann::json list = nlohmann::json::array();
         for (int i = 0; i < 100000; ++i) {
           list.push_back(i + 1 < 100000 ? nlohmann::json{{"children", {i + 1}}} : nlohmann::json::object());
         }
         nodes(w, list);
       },
       "node hierarchy exceeds the depth limit of 1024 levels"},
      {"scene root with parent",
       [&](auto& w) {
         nodes(w, {{{"children", {1}}}, obj()});
         w.root["scenes"] = {{{"nodes", {1}}}};
       },
       "scene 0 lists node 1 as a root, but it has a parent"},
      {"accessor past view", [](auto& w) { w.root["accessors"][0]["count"] = 4; },
       "accessor 0: its 4 elements end at byte 48, past the end of buffer view 0 (36 bytes)"},
      {"view past buffer", [](auto& w) { w.root["bufferViews"][1]["byteLength"] = 13; },
       "buffer view 1: bytes 36 to 49 are past the end of buffer 0 (48 bytes)"},
      {"stride below element", [](auto& w) { w.root["bufferViews"][0]["byteStride"] = 8; },
       "accessor 0: \"byteStride\" 8 of buffer view 0 is below the element size of 12 bytes"},
      {"stride not multiple of 4", [](auto& w) { w.root["bufferViews"][0]["byteStride"] = 14; },
       "buffer view 0: \"byteStride\" 14 is not a multiple of 4 between 4 and 252"},
      {"unknown required extension", [](auto& w) { w.root["extensionsRequired"] = {"EXT_unknown"}; },
       "required extension \"EXT_unknown\" is not supported"},
      {"position of shorts", [](auto& w) { w.root["accessors"][0]["componentType"] = 5123; },
       "mesh 0 primitive 0 POSITION accessor 0 has an unsupported layout"},
      {"float indices", [](auto& w) { w.root["accessors"][1]["componentType"] = 5126; },
       "mesh 0 primitive 0 index accessor 1 has an unsupported layout"},
      {"mesh out of range", [](auto& w) { w.root["nodes"][0]["mesh"] = 3; },
       "node 0: \"mesh\" 3 is out of range (1 meshes)"},
      {"negative index", [](auto& w) { w.root["nodes"][0]["mesh"] = -1; },
       "node 0: \"mesh\" is not a non-negative integer"},
      {"fractional index", [](auto& w) { w.root["nodes"][0]["mesh"] = 0.5; },
       "node 0: \"mesh\" is not a non-negative integer"},
      {"string count", [](auto& w) { w.root["accessors"][0]["count"] = "3"; },
       "accessor 0: \"count\" is not a non-negative integer"},
      {"no asset", [](auto& w) { w.root.erase("asset"); }, "the document has no \"asset\" object"},
      {"bad mode", [](auto& w) { w.root["meshes"][0]["primitives"][0]["mode"] = 7; },
       "mesh 0 primitive 0: \"mode\" 7 is not a known mode"},
      {"matrix of 15", [](auto& w) { w.root["nodes"][0]["matrix"] = std::vector<float>(15, 0.f); },
       "node 0: \"matrix\" is not an array of 16 numbers"},
  };
  for (const Case& c : cases) {
    GltfWriter w = triangle_writer();
    w.root = w.root_with_buffer("data:application/octet-stream;base64," + GltfWriter::base64(w.bin));
    w.bin.clear();
    c.edit(w);
    std::string message = validation_error(w.root);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
  }
}

TEST(GltfDocument, accepts_chain_at_the_depth_limit) {
  GltfWriter w;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 1024; ++i) {
    list.push_back(i + 1 < 1024 ? nlohmann::json{{"children", {i + 1}}} : nlohmann::json::object());
  }
  w.root["nodes"] = list;
  w.root["scenes"] = {{{"nodes", {0}}}};
  EXPECT_EQ(validation_error(w.root), "");
  w.root["nodes"][1023]["children"] = {1024};
  w.root["nodes"].push_back(nlohmann::json::object());
  EXPECT_NE(validation_error(w.root).find("depth limit"), std::string::npos);
}

// Strided, normalised, sparse and matrix data through the readers.
TEST(GltfDocument, accessor_readers_apply_stride_normalisation_and_sparse) {
  GltfWriter w;
  // Two VEC2 u8 elements in a stride of 4; normalised.
  std::uint8_t strided[] = {255, 0, 9, 9, 51, 102, 9, 9};
  std::uint32_t v0 = w.add_view(strided, sizeof strided, 4);
  std::uint32_t a_u8 = w.add_accessor(v0, 2, 5121, "VEC2", 0, true);
  std::int8_t signed_bytes[] = {-128, -127, 0, 127};
  std::uint32_t a_i8 = w.add_accessor(w.add_view(signed_bytes, 4), 4, 5120, "SCALAR", 0, true);
  std::uint16_t shorts[] = {0, 65535};
  std::uint32_t a_u16 = w.add_accessor(w.add_view(shorts, 4), 2, 5123, "SCALAR", 0, true);
  // A MAT2 of bytes: columns padded to 4 bytes.
  std::uint8_t mat2[] = {1, 2, 0, 0, 3, 4, 0, 0};
  std::uint32_t a_mat = w.add_accessor(w.add_view(mat2, 8), 1, 5121, "MAT2");
  // Sparse over zeros: 5 floats, elements 1 and 4 replaced.
  std::uint32_t a_sparse = w.add_sparse_scalar(5, std::vector<std::uint16_t>{1, 4}, {7.5f, -2});
  auto loaded = load(w.glb());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  expect_invariants(*loaded);
  auto f = [&](std::uint32_t a) { return read_accessor_f32(loaded->document, loaded->buffers, a).value(); };
  EXPECT_EQ(f(a_u8), (std::vector<float>{1, 0, 0.2f, 0.4f}));
  EXPECT_EQ(f(a_i8), (std::vector<float>{-1, -1, 0, 1}));
  EXPECT_EQ(f(a_u16), (std::vector<float>{0, 1}));
  EXPECT_EQ(f(a_mat), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(f(a_sparse), (std::vector<float>{0, 7.5f, 0, 0, -2}));
  auto u = read_accessor_u32(loaded->document, loaded->buffers, a_u16);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, (std::vector<std::uint32_t>{0, 65535}));
  EXPECT_FALSE(read_accessor_u32(loaded->document, loaded->buffers, a_sparse).ok());
}

// Packed f32 and u32 data are handed out in place; everything the readers convert is not.
TEST(GltfDocument, packed_accessors_are_read_in_place) {
  GltfWriter w;
  std::uint32_t packed = w.add_data(std::vector<float>{1, 2, 3, 4, 5, 6}, 5126, "VEC3", 3);
  std::uint32_t indices = w.add_data(std::vector<std::uint32_t>{0, 1, 1}, 5125, "SCALAR", 1);
  float strided_values[] = {1, 2, 3, 0, 4, 5, 6, 0};
  std::uint32_t strided = w.add_accessor(w.add_view(strided_values, sizeof strided_values, 16), 2, 5126, "VEC3");
  std::uint32_t shorts = w.add_data(std::vector<std::uint16_t>{0, 1}, 5123, "SCALAR", 1);
  std::uint32_t sparse = w.add_sparse_scalar(3, std::vector<std::uint8_t>{1}, {7});
  auto loaded = load(w.glb());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const Document& d = loaded->document;
  const BufferData& b = loaded->buffers;
  auto floats = packed_accessor_f32(d, b, packed);
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(std::vector<float>(floats->begin(), floats->end()), read_accessor_f32(d, b, packed).value());
  const auto* block = b[0].span().data();
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(floats->data()), block);
  auto ints = packed_accessor_u32(d, b, indices);
  ASSERT_TRUE(ints.has_value());
  EXPECT_EQ(std::vector<std::uint32_t>(ints->begin(), ints->end()), (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_FALSE(packed_accessor_f32(d, b, strided).has_value());
  EXPECT_FALSE(packed_accessor_f32(d, b, sparse).has_value());
  EXPECT_FALSE(packed_accessor_u32(d, b, shorts).has_value());
  EXPECT_FALSE(packed_accessor_f32(d, b, indices).has_value());
  EXPECT_FALSE(packed_accessor_f32(d, b, 99).has_value());
}

TEST(GltfDocument, sparse_index_at_the_count_fails_at_import) {
  GltfWriter w;
  w.add_sparse_scalar(3, std::vector<std::uint8_t>{3}, {1});
  auto loaded = load(w.glb());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "buffers: accessor 0: sparse index 3 is not below its count of 3");
}

using test_support::TempFolder;

// Buffer URIs: what resolves, and what is refused before a byte is read.
TEST(GltfDocument, buffer_uris) {
  TempFolder folder;
  {
    std::ofstream(folder.path() / "data bin.bin", std::ios::binary) << std::string(40, 'x');
    std::ofstream(folder.path() / "short.bin", std::ios::binary) << std::string(10, 'x');
  }
  ASSERT_EQ(mkfifo((folder.path() / "fifo.bin").c_str(), 0600), 0);
  struct Case {
    std::string uri;
    std::uint64_t length;
    bool with_base;
    const char* message;  // empty: loads
  };
  const Case cases[] = {
      {"data%20bin.bin", 36, true, ""},
      {"short.bin", 36, true, "holds 10 bytes, fewer than the 36 declared"},
      {"fifo.bin", 36, true, "is not a regular file"},
      {"/dev/zero", 36, true, "absolute file paths are not supported"},
      {"../" + folder.path().filename().string() + "/fifo.bin", 36, true, "is not a regular file"},
      {"http://example.com/a.bin", 36, true, "URI scheme \"http\" is not supported"},
      {"file:///dev/zero", 36, true, "URI scheme \"file\" is not supported"},
      {"data%20bin.bin", 36, false, "the content has no base folder"},
      {"data:application/octet-stream;base64,AAAA", 4, true, "fewer than its byteLength of 4"},
      {"data:application/octet-stream;base64,AAAAAAAA", 4, false, ""},
      {"data:application/octet-stream;base64,A*AA", 1, false, "not base64"},
  };
  for (const Case& c : cases) {
    GltfWriter w;
    w.root["buffers"] = {{{"uri", c.uri}, {"byteLength", c.length}}};
    w.root["bufferViews"] = {{{"buffer", 0}, {"byteLength", c.length}}};
    w.root["accessors"] = {{{"bufferView", 0}, {"componentType", 5121}, {"count", c.length}, {"type", "SCALAR"}}};
    auto loaded = load(text_bytes(w.root.dump()),
                       c.with_base ? std::optional<fs::path>(folder.path()) : std::nullopt);
    if (*c.message == '\0') {
      ASSERT_TRUE(loaded.ok()) << c.uri << ": " << loaded.error();
      expect_invariants(*loaded);
    } else {
      ASSERT_FALSE(loaded.ok()) << c.uri;
      EXPECT_NE(loaded.error().find(c.message), std::string::npos) << c.uri << ": " << loaded.error();
    }
  }
}

TEST(GltfDocument, data_uri_decodes_at_most_the_requested_bytes) {
  auto bytes = decode_data_uri("data:image/png;base64,AAECAwQFBgc=", 5);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
  std::string media;
  auto all = decode_data_uri("data:image/png;base64,AAECAwQFBgc=", 100, &media);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 8u);
  EXPECT_EQ(media, "image/png");
}

TEST(GltfDocument, image_sources_from_view_and_data_uri) {
  GltfWriter w = triangle_writer();
  std::uint8_t png_like[] = {0x89, 'P', 'N', 'G'};
  std::uint32_t view = w.add_view(png_like, 4);
  w.push("images", {{"bufferView", view}, {"mimeType", "image/png"}});
  w.push("images", {{"uri", "data:image/jpeg;base64,/9j/"}});
  w.push("images", {{"uri", "missing.png"}});
  auto loaded = load(w.glb());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto a = read_gltf_image_source(loaded->document, loaded->buffers, 0, std::nullopt);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->bytes, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(a->mime_type, "image/png");
  auto b = read_gltf_image_source(loaded->document, loaded->buffers, 1, std::nullopt);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->bytes, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
  EXPECT_EQ(b->mime_type, "image/jpeg");
  auto c = read_gltf_image_source(loaded->document, loaded->buffers, 2, std::nullopt);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("no base folder"), std::string::npos);
}

TEST(GltfDocument, reads_lights_materials_and_defaults) {
  GltfWriter w = triangle_writer();
  w.root["extensions"]["KHR_lights_punctual"]["lights"] = {
      {{"type", "spot"}, {"spot", nlohmann::json::object()}, {"range", 5}},
      {{"type", "directional"}, {"color", {1, 0.5, 0}}, {"intensity", 3}}};
  w.root["nodes"][0]["extensions"]["KHR_lights_punctual"]["light"] = 1;
  w.root["nodes"][0]["extensions"]["EXT_mesh_gpu_instancing"] = nlohmann::json::object();
  w.root["materials"] = {{{"alphaMode", "BLEND"}, {"doubleSided", true},
                          {"normalTexture", {{"index", 0}, {"scale", 0.5}}}}};
  w.root["textures"] = {{{"source", 0}}};
  w.root["images"] = {{{"uri", "a.png"}}};
  w.root["extensionsRequired"] = {"KHR_lights_punctual"};
  auto loaded = load(w.glb());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const Document& d = loaded->document;
  ASSERT_EQ(d.lights.size(), 2u);
  EXPECT_EQ(d.lights[0].kind, LightKind::spot);
  EXPECT_FLOAT_EQ(d.lights[0].outer_cone_angle, 0.785398163f);
  EXPECT_EQ(d.lights[0].range, 5.0f);
  EXPECT_EQ(d.lights[1].color, (std::array<float, 3>{1, 0.5f, 0}));
  EXPECT_EQ(d.nodes[0].light, 1u);
  ASSERT_TRUE(d.nodes[0].gpu_instancing);
  EXPECT_FALSE(d.nodes[0].gpu_instancing->has_attributes);
  ASSERT_EQ(d.materials.size(), 1u);
  EXPECT_EQ(d.materials[0].alpha_mode, AlphaMode::blend);
  EXPECT_TRUE(d.materials[0].double_sided);
  EXPECT_FLOAT_EQ(d.materials[0].normal_texture->scale, 0.5f);
  EXPECT_EQ(d.materials[0].base_color_factor, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(d.nodes[0].rotation, (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_EQ(d.extensions_required, std::vector<std::string>{"KHR_lights_punctual"});
}

TEST(GltfDocument, declared_buffer_total_detects_overflow) {
  Document d;
  d.buffers = {{1ull << 32, std::nullopt}, {1, std::nullopt}};
  EXPECT_EQ(declared_buffer_bytes(d), (1ull << 32) + 1);
  d.buffers.push_back({UINT64_MAX, std::nullopt});
  EXPECT_EQ(declared_buffer_bytes(d), std::nullopt);
}

}  // namespace
}  // namespace korvaine::gltf

namespace korvaine::gltf {
namespace {

// The material extension records: values as given, defaults where a value has the wrong JSON
// type, and texture references only where "index" names a texture.
TEST(GltfExtensions, material_records_take_usable_values_and_defaults) {
  GltfWriter w = triangle_writer();
  w.root["images"] = {{{"uri", "a.png"}}};
  w.root["textures"] = {{{"source", 0}}, {{"source", 0}}};
  nlohmann::json transform{{"offset", {0.25, 0.5}}, {"rotation", 0.5}, {"scale", {2, 3}}, {"texCoord", 4}};
  w.root["materials"] = {
      {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 1}, {"extensions", {{"KHR_texture_transform", transform}}}}}}},
       {"extensions",
        {{"KHR_materials_clearcoat",
          {{"clearcoatFactor", 0.5}, {"clearcoatRoughnessFactor", "high"}, {"clearcoatTexture", {{"index", 1}, {"texCoord", 2}}},
           {"clearcoatRoughnessTexture", {{"index", 2}}}, {"clearcoatNormalTexture", {{"index", -1}}}}},
         {"KHR_materials_specular", {{"specularFactor", 0.25}, {"specularColorFactor", {1, "x", 1}}}},
         {"KHR_materials_transmission", {{"transmissionFactor", 1e-60}}},
         {"KHR_materials_ior", {{"ior", "1.2"}}},
         {"KHR_materials_unlit", nullptr},
         {"KHR_materials_pbrSpecularGlossiness", 5}}}},
      {{"extensions", 7}}};
  auto loaded = load(w.glb());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const Material& m = loaded->document.materials[0];
  const TextureTransform& t = m.base_color_texture->transform;
  EXPECT_EQ(t.offset, (std::array<float, 2>{0.25f, 0.5f}));
  EXPECT_EQ(t.rotation, 0.5f);
  EXPECT_EQ(t.scale, (std::array<float, 2>{2, 3}));
  EXPECT_EQ(m.base_color_texture->uv_set(), 4u);
  const MaterialExtensions& e = m.extensions;
  ASSERT_TRUE(e.clearcoat);
  EXPECT_EQ(e.clearcoat->clearcoat_factor, 0.5f);
  EXPECT_EQ(e.clearcoat->clearcoat_roughness_factor, 0.0f);  // not a number: the default
  ASSERT_TRUE(e.clearcoat->clearcoat_texture);
  EXPECT_EQ(e.clearcoat->clearcoat_texture->index, 1u);
  EXPECT_EQ(e.clearcoat->clearcoat_texture->uv_set(), 2u);
  EXPECT_FALSE(e.clearcoat->clearcoat_roughness_texture);  // texture 2 of 2
  EXPECT_FALSE(e.clearcoat->clearcoat_normal_texture);     // not an index
  ASSERT_TRUE(e.specular);
  EXPECT_EQ(e.specular->specular_factor, 0.25);
  EXPECT_TRUE(e.specular->lists_specular_color_factor);
  EXPECT_EQ(e.specular->specular_color_factor, (std::array<float, 3>{1, 1, 1}));
  ASSERT_TRUE(e.transmission);
  EXPECT_EQ(e.transmission->transmission_factor, 1e-60);  // kept as authored, not narrowed
  EXPECT_FALSE(e.ior);
  EXPECT_TRUE(e.unlit);
  ASSERT_TRUE(e.specular_glossiness);
  EXPECT_FALSE(e.specular_glossiness->is_object);
  EXPECT_EQ(e.specular_glossiness->glossiness_factor, 1.0f);
  EXPECT_FALSE(e.sheen);
  // An "extensions" value that is not an object lists nothing.
  const MaterialExtensions& none = loaded->document.materials[1].extensions;
  EXPECT_FALSE(none.clearcoat || none.specular_glossiness || none.unlit || none.ior);
}

// Instancing attributes keep whether their value is an accessor index; the importer reports
// an unusable one only for the nodes it places.
TEST(GltfExtensions, instancing_attributes_are_classified) {
  GltfWriter w = triangle_writer();
  std::size_t accessors = w.root["accessors"].size();
  w.root["nodes"][0]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"] = {
      {"TRANSLATION", 0}, {"SCALE", accessors}, {"ROTATION", -1}, {"_ID", 1.5}};
  w.push("nodes", {{"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", nlohmann::json::array()}}}}}});
  auto loaded = load(w.glb());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const GpuInstancing& instancing = *loaded->document.nodes[0].gpu_instancing;
  ASSERT_TRUE(instancing.has_attributes);
  std::vector<std::string> names;
  for (const auto& a : instancing.attributes) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ROTATION", "SCALE", "TRANSLATION", "_ID"}));
  EXPECT_FALSE(instancing.attributes[0].is_index);
  EXPECT_TRUE(instancing.attributes[1].is_index);
  EXPECT_FALSE(instancing.attributes[1].accessor);  // out of range
  EXPECT_EQ(instancing.attributes[2].accessor, 0u);
  EXPECT_FALSE(instancing.attributes[3].is_index);
  ASSERT_TRUE(loaded->document.nodes[1].gpu_instancing);
  EXPECT_FALSE(loaded->document.nodes[1].gpu_instancing->has_attributes);
}

// The one table of extensions a document may require, by exact name: the layer accepts its own;
// those the importer reads are marked for it and refused by the layer alone.
TEST(GltfExtensions, required_extensions_are_accepted_by_exact_name) {
  struct Case {
    const char* name;
    bool read_by_layer;
    bool read_by_importer;
  };
  const Case cases[] = {
      {"KHR_lights_punctual", true, false},
      {"KHR_materials_emissive_strength", true, true},
      {"KHR_materials_ior", true, false},
      {"KHR_materials_pbrSpecularGlossiness", true, false},
      {"KHR_materials_transmission", true, false},
      {"KHR_materials_unlit", true, false},
      {"KHR_materials_volume", true, false},
      {"KHR_materials_dispersion", true, false},
      {"KHR_texture_transform", true, false},
      {"EXT_texture_webp", false, true},
      {"KHR_materials_sheen", false, true},
      {"KHR_materials_specular", false, true},
      {"KHR_materials_clearcoat", false, true},
      {"EXT_mesh_gpu_instancing", false, true},
      {"KHR_materials_anisotropy", false, true},
      {"KHR_materials_iridescence", false, true},
      {"KHR_materials_diffuse_transmission", false, true},
      {"ext_texture_webp", false, false},
      {"EXT_texture_webp ", false, false},
      {"KHR_texture_basisu", false, false},
      {"KHR_draco_mesh_compression", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_supported_required_extension(c.name), c.read_by_layer) << c.name;
    EXPECT_EQ(is_importer_required_extension(c.name), c.read_by_importer) << c.name;
  }
  GltfWriter w = triangle_writer();
  w.root["extensionsRequired"] = {"KHR_texture_basisu"};
  EXPECT_EQ(validation_error(w.root), "required extension \"KHR_texture_basisu\" is not supported");
}

// WebP sources and accepted extensions steer the validation through its options.
TEST(GltfExtensions, webp_sources_and_accepted_extensions_are_options) {
  GltfWriter w = triangle_writer();
  w.root["images"] = {{{"uri", "a.png"}}, {{"uri", "a.webp"}}};
  w.root["textures"] = {{{"source", 0}, {"extensions", {{"EXT_texture_webp", {{"source", 1}}}}}},
                        {{"source", 0}}};
  w.root["extensionsRequired"] = {"EXT_texture_webp"};
  auto parsed = parse_gltf(w.glb());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto sources = read_webp_sources(*parsed);
  ASSERT_TRUE(sources.ok()) << sources.error();
  EXPECT_EQ(*sources, (std::vector<std::optional<std::uint32_t>>{1u, std::nullopt}));
  EXPECT_EQ(validation_error(w.root), "required extension \"EXT_texture_webp\" is not supported");
  ValidateOptions options;
  options.caller_handles_extension = [](std::string_view name) { return name == "EXT_texture_webp"; };
  options.webp_sources = *sources;
  auto document = validate_gltf(std::move(*parsed), options);
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ(document->textures[0].source, 1u);
  EXPECT_TRUE(document->textures[0].webp);
  EXPECT_EQ(document->textures[1].source, 0u);
  EXPECT_FALSE(document->textures[1].webp);

  for (nlohmann::json source : {nlohmann::json(2), nlohmann::json(-1), nlohmann::json("1"),
                                nlohmann::json(0.5)}) {
    w.root["textures"][1]["extensions"]["EXT_texture_webp"]["source"] = source;
    auto bad = parse_gltf(text_bytes(w.root.dump()));
    ASSERT_TRUE(bad.ok());
    auto refused = read_webp_sources(*bad);
    ASSERT_FALSE(refused.ok()) << source;
    EXPECT_EQ(refused.error(), "texture 1 has an invalid EXT_texture_webp source");
  }
}

}  // namespace
}  // namespace korvaine::gltf
