// The shaders' view of the records equals the C++ layout: a compute shader including
// records.glsl copies every field of C++-written records, by name, to an output buffer, on
// lavapipe with validation on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/korvaine/shaders/embedded_shaders.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "tests/platform/gpu/gpu_test_support.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::testing::as_bytes_of;
using gpu::testing::joined;
using gpu::testing::submit;
using gpu::testing::TestGpu;

constexpr const char* copy_shader = R"(
layout(local_size_x = 1) in;
layout(std140, set = 0, binding = 0) uniform CameraBlock { Camera camera; };
layout(std140, set = 0, binding = 1) uniform ResolveBlock { ResolveParams resolve; };
layout(std430, set = 0, binding = 2) readonly buffer Materials { MaterialRecord materials[]; };
layout(std430, set = 0, binding = 3) readonly buffer Vertices { SurfaceInputWords vertices[]; };
layout(std430, set = 0, binding = 4) buffer Out { uint words[]; };
uint at = 0u;
void put(float v) { words[at++] = floatBitsToUint(v); }
void put(uint v) { words[at++] = v; }
void put(vec4 v) { put(v.x); put(v.y); put(v.z); put(v.w); }
void put(uvec4 v) { put(v.x); put(v.y); put(v.z); put(v.w); }
void main() {
  MaterialRecord m = materials[1];
  put(m.factors); put(m.emission); put(m.base_rect); put(m.base_offset_scale);
  put(m.base_rotation); put(m.base_selector); put(m.volume); put(m.attenuation); put(m.sheen);
  put(m.anisotropy); put(m.subsurface); put(m.dielectric_specular);
  put(m.diffuse_transmission); put(m.iridescence);
  for (int i = 0; i < MATERIAL_SLOT_COUNT; ++i) {
    put(m.slot_uv[i].offset_scale); put(m.slot_uv[i].rotation_set);
  }
  Camera c = camera;
  put(c.center_distance); put(c.right_tan_half_fov); put(c.up_aspect); put(c.forward_mode);
  put(c.camera_position_projection); put(c.shadow_center); put(c.shadow_right_inverse_extent);
  put(c.shadow_up_inverse_extent); put(c.shadow_light_inverse_extent); put(c.fill_shadow_center);
  put(c.fill_shadow_right_inverse_extent); put(c.fill_shadow_up_inverse_extent);
  put(c.fill_shadow_light_inverse_extent); put(c.ground_center_inverse_radius);
  put(c.ground_fade_softness); put(c.viewport_offset); put(c.lighting_fill_direction);
  put(c.lighting_key_color); put(c.lighting_fill_color); put(c.lighting_ambient_low);
  put(c.lighting_ambient_high); put(c.lighting_spot); put(c.lighting_shadow);
  put(c.model_rotation); put(c.model_orientation_x); put(c.model_orientation_y);
  put(c.model_orientation_z); put(c.ground_translation); put(c.material_debug_view);
  put(c.render_adjustments);
  for (int i = 0; i < 8; ++i) {
    put(c.authored_lights[i].position_kind); put(c.authored_lights[i].direction_range);
    put(c.authored_lights[i].color_intensity); put(c.authored_lights[i].cone);
  }
  put(c.authored_light_count);
  ResolveParams r = resolve;
  put(r.exposure); put(r.right_tan); put(r.up_aspect); put(r.forward_projection);
  put(r.viewport_rotation); put(r.resolve_flags); put(r.atmosphere_key_direction);
  put(r.atmosphere_key_color); put(r.atmosphere_fill_direction); put(r.atmosphere_fill_color);
  put(r.atmosphere_base_color); put(r.flat_background_color);
  for (int i = 0; i < 2; ++i) {
    SurfaceInputWords v = vertices[i];
    put(v.position[0]); put(v.position[1]); put(v.position[2]); put(v.packed_normal); put(v.uv);
    put(v.color); put(v.material_index); put(v.specular); put(v.bump_uv); put(v.bump_rect[0]);
    put(v.bump_rect[1]); put(v.surface); put(v.pbr_uv); put(v.tangent);
  }
  // Chosen fields by name, and the shader-side unpacking of vertex 1.
  put(materials[1].slot_uv[18].rotation_set.w);
  put(camera.authored_lights[7].cone.y);
  put(resolve.exposure.w);
  vec3 n = decode_octahedral_normal(unpackSnorm2x16(vertices[1].packed_normal));
  put(n.x); put(n.y); put(n.z);
  put(unpackHalf2x16(vertices[1].uv).x);
  put(unpack_snorm8x4(vertices[1].tangent));
}
)";

// Fills every 32-bit word of a record with a distinct, exactly representable value.
template <class T>
void fill_distinct(T& record, float first) {
  static_assert(sizeof(T) % 4 == 0);
  for (std::size_t i = 0; i < sizeof(T) / 4; ++i) {
    const float value = first + float(i);
    std::memcpy(reinterpret_cast<char*>(&record) + 4 * i, &value, 4);
  }
}

template <class T>
void append_words(std::vector<std::uint32_t>& out, const T& record) {
  const std::size_t begin = out.size();
  out.resize(begin + sizeof(T) / 4);
  std::memcpy(out.data() + begin, &record, sizeof(T));
}

TEST(RecordLayout, shaders_read_every_field_where_the_cpu_wrote_it) {
  TestGpu gpu;
  ASSERT_TRUE(gpu.ok()) << gpu.error;
  ASSERT_TRUE(gpu.validation()) << "the Vulkan validation layer is not installed";
  const gpu::Device& device = gpu.device();
  {
    MaterialRecord materials[2] = {default_material_record(), {}};
    fill_distinct(materials[1], 1000.0f);
    materials[1].base_selector = {0xDEADBEEF, 0x0BADF00D, 0x33, 7};
    Camera camera;
    fill_distinct(camera, 5000.0f);
    camera.material_debug_view = {3, 1, 17, 5};
    camera.authored_light_count = {8, 1, 0, 0};
    ResolveParams resolve;
    fill_distinct(resolve, 9000.0f);

    SurfaceInput vertices[2];
    fill_distinct(vertices[0], 20000.0f);
    vertices[1].position = {1.5f, -2.25f, 3.0f};
    vertices[1].packed_normal = pack_octahedral_normal({0, 0, -1});
    vertices[1].uv = {half_bits(0.375f), half_bits(-4.0f)};
    vertices[1].color = {1, 2, 3, 4};
    vertices[1].material_index = 1;
    vertices[1].specular = {5, 6, 7, 8};
    vertices[1].bump_uv = {half_bits(1.0f), half_bits(2.0f)};
    vertices[1].bump_rect = quantize_rect({0.0f, 0.25f, 0.5f, 1.0f});
    vertices[1].surface = {half_bits(1.0f), 0x8040};
    vertices[1].pbr_uv = {half_bits(3.0f), half_bits(4.0f)};
    vertices[1].tangent = {127, -127, 0, 127};

    std::vector<std::uint32_t> expected;
    append_words(expected, materials[1]);
    append_words(expected, camera);
    append_words(expected, resolve);
    append_words(expected, vertices);
    auto word = [](float f) {
      std::uint32_t w;
      std::memcpy(&w, &f, 4);
      return w;
    };
    expected.push_back(word(materials[1].slot_uv[18].rotation_set[3]));
    expected.push_back(word(camera.authored_lights[7].cone[1]));
    expected.push_back(word(resolve.exposure[3]));
    for (float f : {0.0f, 0.0f, -1.0f, 0.375f, 1.0f, -1.0f, 0.0f, 1.0f})
      expected.push_back(word(f));

    const auto records = shaders::shader_source("records.glsl");
    ASSERT_TRUE(records);
    auto module = device.create_shader_module(
        {.label = "korvaine test record layout",
         .stage = gpu::ShaderStageKind::compute,
         .source = "#version 450\n" + std::string(*records) + copy_shader});
    ASSERT_TRUE(module) << module.error();
    using gpu::BindingType;
    using gpu::ShaderStage;
    auto layout = device.create_bind_group_layout(
        {.label = "korvaine test record layout",
         .entries = {{.binding = 0,
                      .visibility = ShaderStage::compute,
                      .type = BindingType::uniform_buffer},
                     {.binding = 1,
                      .visibility = ShaderStage::compute,
                      .type = BindingType::uniform_buffer},
                     {.binding = 2,
                      .visibility = ShaderStage::compute,
                      .type = BindingType::read_only_storage_buffer},
                     {.binding = 3,
                      .visibility = ShaderStage::compute,
                      .type = BindingType::read_only_storage_buffer},
                     {.binding = 4,
                      .visibility = ShaderStage::compute,
                      .type = BindingType::storage_buffer}}});
    ASSERT_TRUE(layout) << layout.error();
    auto pipeline_layout = device.create_pipeline_layout({.bind_group_layouts = {&*layout}});
    ASSERT_TRUE(pipeline_layout);
    auto pipeline = device.create_compute_pipeline(
        {.label = "korvaine test record layout", .layout = &*pipeline_layout, .compute = &*module});
    ASSERT_TRUE(pipeline) << pipeline.error();

    auto uniform = [&](const void* data, std::size_t size) {
      return device.create_buffer_with_contents(
          {.label = "korvaine test record uniform", .usage = gpu::BufferUsage::uniform},
          as_bytes_of(data, size));
    };
    auto storage = [&](const void* data, std::size_t size) {
      return device.create_buffer_with_contents(
          {.label = "korvaine test record storage", .usage = gpu::BufferUsage::storage},
          as_bytes_of(data, size));
    };
    auto camera_buffer = uniform(&camera, sizeof camera);
    auto resolve_buffer = uniform(&resolve, sizeof resolve);
    auto material_buffer = storage(materials, sizeof materials);
    auto vertex_buffer = storage(vertices, sizeof vertices);
    const std::uint64_t out_bytes = expected.size() * 4;
    auto out =
        device.create_buffer({.label = "korvaine test record output",
                              .size_bytes = out_bytes,
                              .usage = gpu::BufferUsage::storage | gpu::BufferUsage::copy_src});
    auto readback =
        device.create_buffer({.label = "korvaine test record readback",
                              .size_bytes = out_bytes,
                              .usage = gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
    ASSERT_TRUE(camera_buffer && resolve_buffer && material_buffer && vertex_buffer && out &&
                readback);
    auto group = device.create_bind_group({.label = "korvaine test record layout",
                                           .layout = &*layout,
                                           .entries = {{.binding = 0, .buffer = &*camera_buffer},
                                                       {.binding = 1, .buffer = &*resolve_buffer},
                                                       {.binding = 2, .buffer = &*material_buffer},
                                                       {.binding = 3, .buffer = &*vertex_buffer},
                                                       {.binding = 4, .buffer = &*out}}});
    ASSERT_TRUE(group) << group.error();
    auto encoder = device.create_command_encoder("korvaine test record layout");
    {
      gpu::ComputePass pass = encoder.begin_compute_pass();
      pass.set_pipeline(*pipeline);
      pass.set_bind_group(0, *group);
      pass.dispatch_workgroups(1);
      pass.end();
    }
    encoder.copy_buffer_to_buffer(*out, 0, *readback, 0, out_bytes);
    submit(device, encoder);
    std::string status = "not called";
    readback->map_read_async([&](gpu::WorkStatus, const std::string& m) { status = m; });
    device.poll(true);
    ASSERT_EQ(status, "");
    const auto bytes = readback->mapped_bytes();
    ASSERT_EQ(bytes.size(), out_bytes);
    std::vector<std::uint32_t> got(expected.size());
    std::memcpy(got.data(), bytes.data(), out_bytes);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      float e, g;
      std::memcpy(&e, &expected[i], 4);
      std::memcpy(&g, &got[i], 4);
      if (i >= expected.size() - 8) {
        EXPECT_NEAR(g, e, 1e-6f) << "word " << i;  // computed in the shader
      } else {
        EXPECT_EQ(got[i], expected[i]) << "word " << i;
      }
    }
  }
  const auto messages = gpu.finish();
  EXPECT_TRUE(messages.empty()) << joined(messages);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
