// Hand-written glTF 1.0 fixtures: id-keyed tables, an interleaved view read by two stride-24
// accessors and one packed accessor, meshes "mesh_2" and "mesh_10", a node listing both, a flat
// and a textured material, a camera and a technique the adapter drops. As JSON text (buffer and
// image in data URIs) or in the binary container (buffer and image in its body).
#pragma once

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/formats/gltf/gltf_writer.h"

namespace korvaine::gltf::testing {

// Not a whole PNG: only its signature and a few bytes (enough for the type sniffing).
inline std::vector<std::uint8_t> png_signature_bytes() {
  return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0};
}

// Three vertices interleaved as (position, normal), 24 bytes each, then three u16 indices.
inline std::vector<std::uint8_t> gltf1_data() {
  const float vertices[18] = {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1};
  const std::uint16_t indices[4] = {0, 1, 2, 0};
  std::vector<std::uint8_t> out(sizeof vertices + sizeof indices);
  std::memcpy(out.data(), vertices, sizeof vertices);
  std::memcpy(out.data() + sizeof vertices, indices, sizeof indices);
  return out;
}

inline nlohmann::json gltf1_root(const std::vector<std::uint8_t>& png = png_signature_bytes()) {
  using json = nlohmann::json;
  const std::vector<std::uint8_t> data = gltf1_data();
  json root;
  root["asset"] = {{"version", "1.0.3"}, {"generator", "hand"}};
  root["buffers"]["buf"] = {{"uri", "data:application/octet-stream;base64," + GltfWriter::base64(data)},
                            {"byteLength", data.size()},
                            {"type", "arraybuffer"}};
  root["bufferViews"]["v_data"] = {{"buffer", "buf"}, {"byteOffset", 0}, {"byteLength", 72}, {"target", 34962}};
  root["bufferViews"]["v_idx"] = {{"buffer", "buf"}, {"byteOffset", 72}, {"byteLength", 6}, {"target", 34963}};
  root["accessors"]["nrm_a"] = {{"bufferView", "v_data"}, {"byteOffset", 0},   {"byteStride", 24},
                                {"componentType", 5126},  {"count", 3},        {"type", "VEC3"},
                                {"min", {0, 0, 0}},       {"max", {1, 1, 0}}};
  root["accessors"]["nrm_b"] = {{"bufferView", "v_data"}, {"byteOffset", 12}, {"byteStride", 24},
                                {"componentType", 5126},  {"count", 3},       {"type", "VEC3"}};
  root["accessors"]["pos"] = {{"bufferView", "v_data"}, {"byteOffset", 0}, {"byteStride", 12},
                              {"componentType", 5126},  {"count", 3},      {"type", "VEC3"},
                              {"min", {0, 0, 0}},       {"max", {1, 0, 1}}};
  root["accessors"]["tri"] = {{"bufferView", "v_idx"}, {"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}};
  root["meshes"]["mesh_2"]["primitives"] = {
      {{"attributes", {{"POSITION", "nrm_a"}, {"NORMAL", "nrm_b"}}}, {"indices", "tri"}, {"material", "textured"},
       {"mode", 4}}};
  root["meshes"]["mesh_10"]["primitives"] = {{{"attributes", {{"POSITION", "pos"}}}, {"material", "flat"}}};
  root["materials"]["flat"] = {{"name", "flat red"}, {"technique", "tech"}, {"values", {{"diffuse", {1, 0, 0, 1}}}}};
  root["materials"]["textured"] = {{"technique", "tech"}, {"values", {{"diffuse", "tex"}, {"shininess", 5}}}};
  root["textures"]["tex"] = {{"source", "img"}, {"sampler", "smp"}, {"format", 6408}, {"internalFormat", 6408},
                             {"target", 3553}, {"type", 5121}};
  root["samplers"]["smp"] = {{"magFilter", 9729}, {"minFilter", 9729}};
  root["images"]["img"] = {{"uri", "data:image/png;base64," + GltfWriter::base64(png)}};
  root["nodes"]["root"] = {{"children", {"child"}}, {"meshes", {"mesh_10"}}};
  root["nodes"]["child"] = {{"meshes", {"mesh_2", "mesh_10"}}, {"camera", "cam"}, {"jointName", "j"},
                            {"translation", {0, 0, 1}}};
  root["cameras"]["cam"] = {{"type", "perspective"}, {"perspective", {{"yfov", 0.8}, {"znear", 0.1}}}};
  root["techniques"]["tech"] = {{"program", "prog"}};
  root["programs"]["prog"] = {{"vertexShader", "vs"}, {"fragmentShader", "fs"}};
  root["shaders"]["vs"] = {{"type", 35633}, {"uri", "vs.glsl"}};
  root["scenes"]["main"] = {{"nodes", {"root"}}};
  root["scene"] = "main";
  root["extensionsUsed"] = {"KHR_binary_glTF"};
  return root;
}

// The root in the binary container: the buffer becomes "binary_glTF" (the body), and the image
// moves into the body through KHR_binary_glTF, declared as a GIF. `image_offset_extra` moves
// its view further into (or past) the body; `image_view` names the view the image refers to.
inline std::vector<std::uint8_t> gltf1_binary(nlohmann::json root, std::uint64_t image_offset_extra = 0,
                                              const std::string& image_view = "v_img",
                                              const std::vector<std::uint8_t>& png = png_signature_bytes()) {
  std::vector<std::uint8_t> body = gltf1_data();
  while (body.size() % 4 != 0) body.push_back(0);
  const std::size_t image_offset = body.size();
  body.insert(body.end(), png.begin(), png.end());
  root["buffers"] = {{"binary_glTF", {{"type", "arraybuffer"}, {"byteLength", body.size()}, {"uri", "data:,"}}}};
  for (auto& [id, view] : root["bufferViews"].items()) {
    (void)id;
    view["buffer"] = "binary_glTF";
  }
  root["bufferViews"]["v_img"] = {
      {"buffer", "binary_glTF"}, {"byteOffset", image_offset + image_offset_extra}, {"byteLength", png.size()}};
  root["images"]["img"] = {{"extensions",
                            {{"KHR_binary_glTF",
                              {{"bufferView", image_view}, {"mimeType", "image/gif"}, {"width", 1}, {"height", 1}}}}}};
  const std::string text = root.dump();
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(0x46546C67);
  put(1);
  put(static_cast<std::uint32_t>(20 + text.size() + body.size()));
  put(static_cast<std::uint32_t>(text.size()));
  put(0);
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace korvaine::gltf::testing
