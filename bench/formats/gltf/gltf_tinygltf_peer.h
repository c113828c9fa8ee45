// The benchmark peer of the glTF benchmarks: tinygltf loading the same bytes, then the
// accessor reads Korvaine's document layer does. Shared so that the layer and the full-import
// benchmarks compare against the same work in their own runs.
#pragma once

#include <benchmark/benchmark.h>
#include <tiny_gltf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korvaine::gltf::bench {

// The same reads over a tinygltf model: stride applied, f32 copied, integers widened.
inline std::size_t tinygltf_load(const std::vector<std::uint8_t>& bytes) {
  tinygltf::TinyGLTF loader;
  tinygltf::Model model;
  std::string err, warn;
  bool ok = bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0
                ? loader.LoadBinaryFromMemory(&model, &err, &warn, bytes.data(),
                                              static_cast<unsigned>(bytes.size()))
                : loader.LoadASCIIFromString(&model, &err, &warn,
                                             reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<unsigned>(bytes.size()), "");
  if (!ok) return 0;
  std::size_t values = 0;
  for (const tinygltf::Accessor& a : model.accessors) {
    const tinygltf::BufferView& view = model.bufferViews[a.bufferView];
    const unsigned char* data =
        model.buffers[view.buffer].data.data() + view.byteOffset + a.byteOffset;
    int components = tinygltf::GetNumComponentsInType(a.type);
    int csize = tinygltf::GetComponentSizeInBytes(a.componentType);
    std::size_t stride = view.byteStride ? view.byteStride : std::size_t(components) * csize;
    if (a.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT) {
      std::vector<float> out(a.count * components);
      for (std::size_t i = 0; i < a.count; ++i) {
        std::memcpy(&out[i * components], data + i * stride, components * 4);
      }
      values += out.size();
      benchmark::DoNotOptimize(out.data());
    } else {
      std::vector<std::uint32_t> out(a.count * components);
      for (std::size_t i = 0; i < a.count; ++i) {
        for (int c = 0; c < components; ++c) {
          const unsigned char* p = data + i * stride + c * csize;
          out[i * components + c] = csize == 4   ? *reinterpret_cast<const std::uint32_t*>(p)
                                    : csize == 2 ? *reinterpret_cast<const std::uint16_t*>(p)
                                                 : *p;
        }
      }
      values += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  return values;
}

}  // namespace korvaine::gltf::bench
