// The GPU layer on the CPU device (lavapipe) with validation on: any validation message fails.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "platform/gpu/device.h"
#include "platform/gpu/vk_internal.h"
#include "tests/platform/gpu/gpu_test_support.h"

namespace korvaine::gpu {
namespace {

using testing::as_bytes_of;
using testing::half_to_float;
using testing::joined;
using testing::read_texture;
using testing::submit;
using testing::TestGpu;

// Each test gets its own TestGpu, and so its own device and message list. Most bodies keep their
// GPU objects in an inner block: the block's end drops them, and only then does expect_clean
// finish the device and look at what validation said. An object still alive at that point would
// show up as a leak.
class Gpu : public ::testing::Test {
 protected:
  // Both checks are fatal, and a fatal failure in SetUp keeps the test body from running, so no
  // test reaches a device that was not made. The second check matters as much: without the
  // validation layer expect_clean would find no validation messages whatever the code did.
  void SetUp() override {
    if (!gpu.ok()) GTEST_FAIL() << "no CPU Vulkan device: " << gpu.error;
    ASSERT_TRUE(gpu.validation()) << "the Vulkan validation layer is not installed";
  }
  // Call after dropping every object of the test.
  void expect_clean() {
    // Messages a test provokes on purpose have to be taken out of gpu.messages before this point,
    // or they would count as failures here.
    const auto messages = gpu.finish();
    EXPECT_TRUE(messages.empty()) << joined(messages);
  }
  // GoogleTest's ASSERT macros need a function that returns void, so a failed compile is recorded
  // with EXPECT and the caller goes on with an empty module. The compiler's text is in the failure
  // output, ahead of whatever fails next because of the empty module.
  ShaderModule shader(ShaderStageKind stage, const std::string& source) {
    auto module = gpu.device().create_shader_module(
        {.label = "korvaine test shader", .stage = stage, .source = source});
    EXPECT_TRUE(module) << module.error();
    return module ? std::move(*module) : ShaderModule();
  }
  TestGpu gpu;
};

// Locations 0 and 1 have to match the last number of each vertex attribute in the pipeline that
// uses this shader: position is location 0, colour location 1.
constexpr const char* kColorVertex = R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 v_color;
void main() {
  v_color = color;
  gl_Position = vec4(position, 0.0, 1.0);
}
)";

constexpr const char* kColorFragment = R"(#version 450
layout(location = 0) in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() { out_color = v_color; }
)";

// One vertex is 12 bytes: two floats at offset 0 and four colour bytes at offset 8. The pipeline's
// attributes repeat these offsets by hand and take the stride from sizeof, so a change of members
// needs the same change there. The bytes are read as unorm8x4, which turns 255 into 1.0.
struct ColorVertex {
  float x, y;
  uint8_t r, g, b, a;
};

TEST_F(Gpu, adapter_reports_cpu_device_formats_and_limits) {
  const Adapter& adapter = gpu.adapter();
  const AdapterInfo& info = adapter.info();
  EXPECT_EQ(info.device_type, DeviceType::cpu);
  EXPECT_STREQ(device_type_name(info.device_type), "Cpu");
  EXPECT_EQ(info.backend, "Vulkan");
  EXPECT_EQ(info.vendor_id, 0x10005u);
  EXPECT_FALSE(info.name.empty());
  EXPECT_FALSE(info.driver.empty());
  // 65541 is the vendor id 0x10005 from above written in decimal. The key holds backend, vendor
  // and device, so an adapter that differs in one of them gets another key.
  EXPECT_EQ(adapter.pipeline_cache_key(),
            "korvaine-pipeline-cache-Vulkan-65541-" + std::to_string(info.device_id));
  EXPECT_GE(adapter.limits().max_texture_dimension_2d, 4096u);
  // The scene layout further down puts 16 sampled textures into the fragment stage, which has to
  // fit under this limit.
  EXPECT_GE(adapter.limits().max_sampled_textures_per_shader_stage, 18u);
  EXPECT_GT(adapter.limits().max_storage_buffer_binding_size, 0u);
  EXPECT_GT(adapter.limits().max_compute_workgroups_per_dimension, 0u);
  // No memory budget extension on this driver: the budget is unknown, not zero.
  EXPECT_EQ(adapter.memory_budget().known, adapter.has_memory_budget_query());

  // The tests below render into rgba16f, blend state aside, and the 4x tests rely on resolving, so
  // these answers say whether the later tests can work on the adapter at all.
  const FormatCapabilities hdr = adapter.format_capabilities(TextureFormat::rgba16f);
  EXPECT_TRUE(hdr.filterable);
  EXPECT_TRUE(hdr.blendable);
  EXPECT_TRUE(hdr.multisample_resolve);
  EXPECT_TRUE(hdr.supports_samples(1) && hdr.supports_samples(4));
  EXPECT_TRUE(hdr.allowed_usages & TextureUsage::render_attachment);
  const FormatCapabilities depth = adapter.format_capabilities(TextureFormat::d32f);
  EXPECT_FALSE(depth.blendable);
  EXPECT_TRUE(depth.allowed_usages & TextureUsage::render_attachment);
  EXPECT_TRUE(depth.supports_samples(4));
  // An undefined format is answered with no usages at all, so a caller can test the usages without
  // checking the format first.
  EXPECT_EQ(adapter.format_capabilities(TextureFormat::undefined).allowed_usages, 0u);
  expect_clean();
}

TEST_F(Gpu, renders_indexed_triangle_into_rgba16f_and_reads_it_back) {
  const Device& device = gpu.device();
  {
    // The objects live in this inner block so that they are gone when expect_clean runs.
    // Descriptors take plain pointers, hence &*layout for the value inside the result: the result
    // variable has to outlive the call that reads it.
    auto layout = device.create_pipeline_layout({.label = "korvaine test layout"});
    ASSERT_TRUE(layout) << layout.error();
    ShaderModule vs = shader(ShaderStageKind::vertex, kColorVertex);
    ShaderModule fs = shader(ShaderStageKind::fragment, kColorFragment);
    auto pipeline = device.create_render_pipeline(
        {.label = "korvaine test triangle",
         .layout = &*layout,
         .vertex = &vs,
         .buffers = {{.array_stride = sizeof(ColorVertex),
                      .attributes = {{VertexFormat::float32x2, 0, 0},
                                     {VertexFormat::unorm8x4, 8, 1}}}},
         .fragment = &fs,
         .targets = {{.format = TextureFormat::rgba16f}}});
    ASSERT_TRUE(pipeline) << pipeline.error();
    // Two unused vertices first: the draw reaches the triangle through the base vertex.
    const ColorVertex vertices[] = {{9, 9, 0, 0, 0, 0},        {9, 9, 0, 0, 0, 0},
                                    {-1, -1, 255, 0, 0, 255},  {1, -1, 255, 0, 0, 255},
                                    {-1, 1, 255, 0, 0, 255}};
    // The draw uses three indices. The fourth rounds the contents from 6 bytes up to 8, a multiple
    // of four.
    const uint16_t indices[] = {0, 1, 2, 0};
    auto vertex_buffer = device.create_buffer_with_contents(
        {.label = "korvaine test vertices", .usage = BufferUsage::vertex},
        as_bytes_of(vertices, sizeof(vertices)));
    auto index_buffer = device.create_buffer_with_contents(
        {.label = "korvaine test indices", .usage = BufferUsage::index},
        as_bytes_of(indices, sizeof(indices)));
    ASSERT_TRUE(vertex_buffer && index_buffer);
    // copy_src is there for read_texture: the pixels come back through a copy, and a target with
    // the attachment usage alone could not be its source.
    auto target = device.create_texture({.label = "korvaine test target",
                                         .size = {16, 16, 1},
                                         .format = TextureFormat::rgba16f,
                                         .usage = TextureUsage::render_attachment |
                                                  TextureUsage::copy_src});
    ASSERT_TRUE(target) << target.error();
    auto view = target->create_view();
    ASSERT_TRUE(view);

    auto encoder = device.create_command_encoder("korvaine test triangle");
    {
      RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test triangle pass",
           .color_attachments = {{.view = &*view, .clear_value = {0.0, 0.25, 0.5, 1.0}}}});
      pass.set_pipeline(*pipeline);
      pass.set_vertex_buffer(0, *vertex_buffer);
      pass.set_index_buffer(*index_buffer, IndexFormat::uint16);
      // Three indices, one instance, first index 0, base vertex 2: the indices 0, 1, 2 fetch the
      // vertices 2, 3, 4. Were the base ignored, two corners would both be (9, 9), the triangle
      // would have no area and the red pixel checked below would keep the clear colour.
      pass.draw_indexed(3, 1, 0, 2);
      pass.end();
    }
    submit(device, encoder);
    const auto pixels = read_texture(device, *target);
    // Eight bytes a pixel and no padding between rows: read_texture has already removed any row
    // alignment the copy needed, so the indexing below can use the plain width.
    ASSERT_EQ(pixels.size(), 16u * 16u * 8u);
    // Pixel (1, 14) starts at byte (14 * 16 + 1) * 8 = 1800. The halves are copied out with memcpy
    // because the data is a byte array, which may not be read through a uint16_t pointer.
    auto pixel = [&](uint32_t x, uint32_t y) {
      std::array<float, 4> rgba;
      for (int c = 0; c < 4; ++c) {
        uint16_t h;
        std::memcpy(&h, pixels.data() + (y * 16 + x) * 8 + c * 2, 2);
        rgba[c] = half_to_float(h);
      }
      return rgba;
    };
    // Clip y is up: the triangle covers the lower-left half of the image (rows grow down).
    EXPECT_EQ(pixel(1, 14), (std::array<float, 4>{1, 0, 0, 1}));
    EXPECT_EQ(pixel(14, 1), (std::array<float, 4>{0, 0.25f, 0.5f, 1}));
    // The centre of pixel (1, 1) is at clip (-0.8125, 0.8125), exactly on the slanted edge from
    // (1, -1) to (-1, 1). The background is expected there because a sample lying on a right-hand
    // edge is not counted as covered.
    EXPECT_EQ(pixel(1, 1), (std::array<float, 4>{0, 0.25f, 0.5f, 1}));
  }
  expect_clean();
}

// One slot is two vec4, 32 bytes: the colour first, then the shift, of which x and y are used. The
// eight floats per slot and the bound size of 32 in the test below follow this layout.
constexpr const char* kOffsetVertex = R"(#version 450
layout(set = 0, binding = 0) uniform Slot { vec4 colour; vec4 shift; } slot;
layout(location = 0) in vec2 position;
layout(location = 0) out vec4 v_color;
void main() {
  v_color = slot.colour;
  gl_Position = vec4(position + slot.shift.xy, 0.0, 1.0);
}
)";

TEST_F(Gpu, dynamic_offsets_pick_one_uniform_slot_per_draw) {
  const Device& device = gpu.device();
  {
    // A dynamic offset has to be a multiple of the device's alignment, and a slot needs 32 bytes,
    // so the larger of the two is the distance between slots. With an alignment of 64 the second
    // slot starts at byte 64, with 16 it starts at byte 32; alignments are powers of two, so 32 is
    // a multiple of every smaller one.
    const uint32_t stride = std::max<uint32_t>(device.limits().min_uniform_buffer_offset_alignment, 32);
    auto group_layout = device.create_bind_group_layout(
        {.label = "korvaine test slots layout",
         .entries = {{.binding = 0, .visibility = ShaderStage::vertex,
                      .type = BindingType::uniform_buffer, .has_dynamic_offset = true}}});
    ASSERT_TRUE(group_layout) << group_layout.error();
    auto layout = device.create_pipeline_layout(
        {.label = "korvaine test slots pipeline layout", .bind_group_layouts = {&*group_layout}});
    ASSERT_TRUE(layout) << layout.error();
    ShaderModule vs = shader(ShaderStageKind::vertex, kOffsetVertex);
    ShaderModule fs = shader(ShaderStageKind::fragment, kColorFragment);
    auto pipeline = device.create_render_pipeline(
        {.label = "korvaine test slots",
         .layout = &*layout,
         .vertex = &vs,
         .buffers = {{.array_stride = 8, .attributes = {{VertexFormat::float32x2, 0, 0}}}},
         .fragment = &fs,
         .targets = {{.format = TextureFormat::rgba8_unorm}}});
    ASSERT_TRUE(pipeline) << pipeline.error();
    // A left half-screen quad; slot 1 shifts it to the right half.
    const float quad[] = {-1, -1, 0, -1, 0, 1, -1, -1, 0, 1, -1, 1};
    auto vertices = device.create_buffer_with_contents(
        {.label = "korvaine test slot vertices", .usage = BufferUsage::vertex},
        as_bytes_of(quad, sizeof(quad)));
    // The vector counts floats, the stride bytes: for a stride of 64 it holds 32 floats and the
    // second slot starts at float 16. The gap between the slots stays zero.
    std::vector<float> slots(stride / 4 * 2, 0.0f);
    // Slot 0 is red without a shift. Slot 1 is green and moves the quad by 1 in x, from the left
    // half (-1 to 0) to the right half (0 to 1).
    const float first[8] = {1, 0, 0, 1, 0, 0, 0, 0}, second[8] = {0, 1, 0, 1, 1, 0, 0, 0};
    std::copy(first, first + 8, slots.begin());
    std::copy(second, second + 8, slots.begin() + stride / 4);
    auto uniforms = device.create_buffer_with_contents(
        {.label = "korvaine test slot uniforms", .usage = BufferUsage::uniform},
        as_bytes_of(slots.data(), slots.size() * 4));
    ASSERT_TRUE(vertices && uniforms);
    // The bound range is one slot long and starts at 0. The dynamic offset given at draw time is
    // added to it, so one group serves both draws: the first reads bytes 0 to 31, the second 32
    // bytes from the stride on.
    auto group = device.create_bind_group(
        {.label = "korvaine test slot group", .layout = &*group_layout,
         .entries = {{.binding = 0, .buffer = &*uniforms, .size = 32}}});
    ASSERT_TRUE(group) << group.error();
    auto target = device.create_texture({.label = "korvaine test slot target",
                                         .size = {8, 4, 1},
                                         .format = TextureFormat::rgba8_unorm,
                                         .usage = TextureUsage::render_attachment |
                                                  TextureUsage::copy_src});
    ASSERT_TRUE(target);
    auto view = target->create_view();
    ASSERT_TRUE(view);
    auto encoder = device.create_command_encoder("korvaine test slots");
    {
      RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test slot pass", .color_attachments = {{.view = &*view}}});
      pass.set_pipeline(*pipeline);
      pass.set_vertex_buffer(0, *vertices);
      // Each set_bind_group passes a span of exactly one offset, because the layout has one
      // binding with a dynamic offset. The second call replaces the first one's offset for the
      // draw that follows it, while the first draw keeps what was set before it.
      const uint32_t offsets[2] = {0, stride};
      pass.set_bind_group(0, *group, std::span(offsets, 1));
      pass.draw(6);
      pass.set_bind_group(0, *group, std::span(offsets + 1, 1));
      pass.draw(6);
      pass.end();
    }
    submit(device, encoder);
    const auto pixels = read_texture(device, *target);
    ASSERT_EQ(pixels.size(), 8u * 4u * 4u);
    // Pixel (1, 1) lies in the left half and pixel (6, 1) in the right half of the 8 x 4 target.
    // Red in one and green in the other shows that each draw saw its own slot; a single offset
    // used for both would leave one half black.
    EXPECT_EQ(pixels[(1 * 8 + 1) * 4 + 0], std::byte{255});
    EXPECT_EQ(pixels[(1 * 8 + 1) * 4 + 1], std::byte{0});
    EXPECT_EQ(pixels[(1 * 8 + 6) * 4 + 0], std::byte{0});
    EXPECT_EQ(pixels[(1 * 8 + 6) * 4 + 1], std::byte{255});

    // A wrong count or an offset past the buffer is a recording error, not a Vulkan one.
    auto bad = device.create_command_encoder("korvaine test bad slots");
    {
      RenderPass pass = bad.begin_render_pass(
          {.label = "korvaine test bad slot pass", .color_attachments = {{.view = &*view}}});
      pass.set_pipeline(*pipeline);
      // Two faults in a row: no offset where the layout wants one, then an offset equal to the
      // buffer's whole size of two strides, so that the 32-byte range would begin where the buffer
      // ends.
      pass.set_bind_group(0, *group);
      const uint32_t past[1] = {stride * 2};
      pass.set_bind_group(0, *group, std::span(past, 1));
      pass.end();
    }
    // The command buffer is finished but not submitted, so both errors must come from the
    // recording itself.
    CommandBuffer discarded = bad.finish();
    (void)discarded;
    device.poll(true);
    // Taking the two expected texts out here leaves nothing of them for expect_clean. They arrive
    // in the order of the calls, which the two checks below rely on.
    const auto errors = gpu.messages->take();
    ASSERT_EQ(errors.size(), 2u) << joined(errors);
    EXPECT_NE(errors[0].find("takes 1 dynamic offsets, 0 were given"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("past the end of buffer"), std::string::npos) << errors[1];
  }
  expect_clean();
}

// A uniform value and a storage buffer go through one compute pass; the result is copied into a
// buffer the CPU can map, because the storage buffer itself has no map_read usage.
TEST_F(Gpu, compute_dispatch_writes_storage_buffer) {
  const Device& device = gpu.device();
  {
    auto layout = device.create_bind_group_layout(
        {.label = "korvaine test compute layout",
         .entries = {{.binding = 0, .visibility = ShaderStage::compute,
                      .type = BindingType::uniform_buffer},
                     {.binding = 1, .visibility = ShaderStage::compute,
                      .type = BindingType::storage_buffer}}});
    ASSERT_TRUE(layout) << layout.error();
    auto pipeline_layout = device.create_pipeline_layout({.bind_group_layouts = {&*layout}});
    ASSERT_TRUE(pipeline_layout);
    // Each workgroup covers 64 indices, so the dispatch of 256 / 64 = 4 groups below writes every
    // element once. Index 3 gives 3 * 3 + 7 = 16.
    ShaderModule cs = shader(ShaderStageKind::compute, R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform Params { uint offset; } params;
layout(set = 0, binding = 1) buffer Out { uint values[]; } out_data;
void main() {
  uint i = gl_GlobalInvocationID.x;
  out_data.values[i] = i * i + params.offset;
}
)");
    auto pipeline = device.create_compute_pipeline(
        {.label = "korvaine test compute", .layout = &*pipeline_layout, .compute = &cs});
    ASSERT_TRUE(pipeline) << pipeline.error();
    // The shader reads only the first word; the other three fill the uniform buffer up to 16
    // bytes.
    const uint32_t offset[4] = {7, 0, 0, 0};
    auto params = device.create_buffer_with_contents(
        {.label = "korvaine test params", .usage = BufferUsage::uniform},
        as_bytes_of(offset, sizeof(offset)));
    // Keep this a multiple of 64. The group count is an integer division: 300 would give 4 groups
    // and leave the last 44 values unwritten.
    constexpr uint32_t count = 256;
    auto storage = device.create_buffer({.label = "korvaine test storage",
                                         .size_bytes = count * 4,
                                         .usage = BufferUsage::storage | BufferUsage::copy_src});
    auto readback = device.create_buffer({.label = "korvaine test readback",
                                          .size_bytes = count * 4,
                                          .usage = BufferUsage::map_read | BufferUsage::copy_dst});
    ASSERT_TRUE(params && storage && readback);
    // Entries without a size bind the whole buffer, here 16 bytes of parameters and 1024 bytes of
    // storage.
    auto group = device.create_bind_group(
        {.label = "korvaine test compute group",
         .layout = &*layout,
         .entries = {{.binding = 0, .buffer = &*params}, {.binding = 1, .buffer = &*storage}}});
    ASSERT_TRUE(group) << group.error();
    auto encoder = device.create_command_encoder();
    {
      ComputePass pass = encoder.begin_compute_pass();
      pass.set_pipeline(*pipeline);
      pass.set_bind_group(0, *group);
      pass.dispatch_workgroups(count / 64);
      pass.end();
    }
    // The test names no barrier between the shader's writes and this copy. Vulkan needs one, so
    // the encoder has to add it; without it the copy could read values from before the dispatch.
    encoder.copy_buffer_to_buffer(*storage, 0, *readback, 0, count * 4);
    submit(device, encoder);
    // The start value tells two outcomes apart: an empty text after the poll means the callback
    // ran and had no error to give, while "not called" would mean that it did not run. The lambda
    // writes to a local by reference, so the poll has to come before that local ends.
    std::string map_message = "not called";
    readback->map_read_async([&](WorkStatus, const std::string& m) { map_message = m; });
    EXPECT_TRUE(device.poll(true));
    EXPECT_EQ(map_message, "");
    auto bytes = readback->mapped_bytes();
    ASSERT_EQ(bytes.size(), count * 4);
    std::vector<uint32_t> values(count);
    std::memcpy(values.data(), bytes.data(), bytes.size());
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(values[i], i * i + 7) << "index " << i;
  }
  expect_clean();
}

// The image is filled by a shader and read by a copy, which needs the texture in different layouts
// for the two uses. The test does not ask for the change; the encoder has to make it between the
// pass and the copy.
TEST_F(Gpu, compute_writes_storage_texture_layers_that_a_copy_reads) {
  const Device& device = gpu.device();
  {
    auto layout = device.create_bind_group_layout(
        {.label = "korvaine test storage texture layout",
         .entries = {{.binding = 0, .visibility = ShaderStage::compute,
                      .type = BindingType::storage_texture,
                      .view_dimension = TextureViewDimension::d2_array,
                      .storage_format = TextureFormat::rgba16f}}});
    ASSERT_TRUE(layout) << layout.error();
    auto pipeline_layout = device.create_pipeline_layout({.bind_group_layouts = {&*layout}});
    // The layer is the workgroup's z, so the dispatch of 1 x 1 x 2 groups fills layers 0 and 1,
    // each with one group of 4 x 4 invocations. Red tells the layer (0.25, then 0.5) and green the
    // column, so a write to the wrong layer or a swapped axis changes the values read back.
    ShaderModule cs = shader(ShaderStageKind::compute, R"(#version 450
layout(local_size_x = 4, local_size_y = 4) in;
layout(set = 0, binding = 0, rgba16f) uniform writeonly image2DArray target;
void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID.xy, gl_WorkGroupID.z);
  imageStore(target, p, vec4(float(p.z + 1) * 0.25, float(p.x) / 4.0, 0.0, 1.0));
}
)");
    auto pipeline = device.create_compute_pipeline(
        {.label = "korvaine test storage texture", .layout = &*pipeline_layout, .compute = &cs});
    ASSERT_TRUE(pipeline) << pipeline.error();
    auto texture = device.create_texture({.label = "korvaine test environment",
                                          .size = {4, 4, 2},
                                          .format = TextureFormat::rgba16f,
                                          .usage = TextureUsage::storage_binding |
                                                   TextureUsage::texture_binding |
                                                   TextureUsage::copy_src});
    ASSERT_TRUE(texture) << texture.error();
    // The view is made without a description but is bound to a slot declared as a 2D array, so the
    // default view of this texture has to be an array view over both layers.
    auto view = texture->create_view();
    ASSERT_TRUE(view);
    auto group = device.create_bind_group(
        {.layout = &*layout, .entries = {{.binding = 0, .texture_view = &*view}}});
    ASSERT_TRUE(group) << group.error();
    auto encoder = device.create_command_encoder();
    {
      ComputePass pass = encoder.begin_compute_pass({.label = "korvaine test fill"});
      pass.set_pipeline(*pipeline);
      pass.set_bind_group(0, *group);
      // There is no end() here: the pass object leaving its scope ends the pass, which has to
      // happen before the encoder is submitted.
      pass.dispatch_workgroups(1, 1, 2);
    }
    submit(device, encoder);
    for (uint32_t layer = 0; layer < 2; ++layer) {
      const auto pixels = read_texture(device, *texture, 0, layer);
      ASSERT_EQ(pixels.size(), 4u * 4u * 8u);
      uint16_t h[4];
      // Row 0, column 3, eight bytes a pixel: byte 24. Red must be 0.25 or 0.5 by layer and green
      // 3 / 4 = 0.75, values that a half float holds exactly.
      std::memcpy(h, pixels.data() + 3 * 8, 8);  // pixel (3, 0)
      EXPECT_FLOAT_EQ(half_to_float(h[0]), 0.25f * float(layer + 1)) << "layer " << layer;
      EXPECT_FLOAT_EQ(half_to_float(h[1]), 0.75f) << "layer " << layer;
    }
  }
  expect_clean();
}

// The 3D renderer's group 0: every kind of binding it uses in one layout.
std::vector<BindGroupLayoutEntry> scene_layout_entries() {
  // Only the uniform at 0 and the storage buffer at 13 are visible to both stages; binding 11 is
  // for the vertex stage alone and the rest for the fragment stage.
  const uint32_t vf = ShaderStage::vertex | ShaderStage::fragment;
  const uint32_t f = ShaderStage::fragment;
  // The defaults describe the most frequent entry, a filterable 2D texture, so the list below
  // spells out just the exceptions: array views, depth and unfilterable textures.
  auto texture = [&](uint32_t b, TextureViewDimension d = TextureViewDimension::d2,
                     TextureSampleType t = TextureSampleType::float_) {
    return BindGroupLayoutEntry{.binding = b, .visibility = f, .type = BindingType::sampled_texture,
                                .sample_type = t, .view_dimension = d};
  };
  auto sampler = [&](uint32_t b, BindingType t) {
    return BindGroupLayoutEntry{.binding = b, .visibility = f, .type = t};
  };
  std::vector<BindGroupLayoutEntry> e = {
      {.binding = 0, .visibility = vf, .type = BindingType::uniform_buffer},
      texture(1, TextureViewDimension::d2_array),
      sampler(2, BindingType::filtering_sampler),
      texture(3, TextureViewDimension::d2, TextureSampleType::depth),
      sampler(4, BindingType::comparison_sampler),
      texture(5),
      texture(6, TextureViewDimension::d2, TextureSampleType::unfilterable_float),
      texture(7, TextureViewDimension::d2, TextureSampleType::depth),
      texture(8, TextureViewDimension::d2_array),
      texture(9, TextureViewDimension::d2_array),
      sampler(10, BindingType::filtering_sampler),
      {.binding = 11, .visibility = ShaderStage::vertex, .type = BindingType::read_only_storage_buffer},
      texture(12),
      {.binding = 13, .visibility = vf, .type = BindingType::read_only_storage_buffer},
  };
  // Eight plain 2D textures, 14 to 21. With the 14 entries above and the one below this makes 23,
  // numbered without gaps.
  for (uint32_t b = 14; b <= 21; ++b) e.push_back(texture(b));
  e.push_back({.binding = 22, .visibility = f, .type = BindingType::read_only_storage_buffer});
  return e;
}

// The block names and types have to agree with scene_layout_entries binding by binding; 11 is
// absent because it is visible to the vertex stage only. main reads nine of the bindings, 0 to 4,
// 6, 7, 13 and 22, chosen so that each kind of resource affects the output colour. The extension
// allows texelFetch on a texture without a sampler, which is how the unfilterable texture at 6 is
// read.
constexpr const char* kSceneFragment = R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0) uniform Camera { vec4 tint; } camera;
layout(set = 0, binding = 1) uniform texture2DArray diffuse_atlas;
layout(set = 0, binding = 2) uniform sampler diffuse_sampler;
layout(set = 0, binding = 3) uniform texture2D shadow_map;
layout(set = 0, binding = 4) uniform samplerShadow shadow_sampler;
layout(set = 0, binding = 5) uniform texture2D bump_atlas;
layout(set = 0, binding = 6) uniform texture2D blue_noise_texture;
layout(set = 0, binding = 7) uniform texture2D fill_shadow_map;
layout(set = 0, binding = 8) uniform texture2DArray ibl_specular;
layout(set = 0, binding = 9) uniform texture2DArray ibl_diffuse;
layout(set = 0, binding = 10) uniform sampler ibl_sampler;
layout(set = 0, binding = 12) uniform texture2D specular_atlas;
layout(set = 0, binding = 13) readonly buffer Materials { vec4 values[]; } materials;
layout(set = 0, binding = 14) uniform texture2D atlas14;
layout(set = 0, binding = 15) uniform texture2D atlas15;
layout(set = 0, binding = 16) uniform texture2D atlas16;
layout(set = 0, binding = 17) uniform texture2D atlas17;
layout(set = 0, binding = 18) uniform texture2D atlas18;
layout(set = 0, binding = 19) uniform texture2D atlas19;
layout(set = 0, binding = 20) uniform texture2D atlas20;
layout(set = 0, binding = 21) uniform texture2D sheen_atlas;
layout(set = 0, binding = 22) readonly buffer Sheen { float values[]; } sheen;
layout(location = 0) out vec4 out_color;
void main() {
  vec4 albedo = texture(sampler2DArray(diffuse_atlas, diffuse_sampler), vec3(0.5, 0.5, 1.0));
  // Depth 0.5 against a map cleared to 1.0: lit (1.0) under less-equal.
  float lit = texture(sampler2DShadow(shadow_map, shadow_sampler), vec3(0.5, 0.5, 0.5));
  float unlit = texture(sampler2DShadow(fill_shadow_map, shadow_sampler), vec3(0.5, 0.5, 0.5));
  vec4 noise = texelFetch(blue_noise_texture, ivec2(0, 0), 0);
  out_color = vec4(albedo.r * lit, materials.values[1].y + unlit, sheen.values[2] + noise.b,
                   camera.tint.a);
}
)";

TEST_F(Gpu, scene_layout_with_23_bindings_feeds_a_draw) {
  const Device& device = gpu.device();
  {
    // The same list makes the layout here and drives the loop that fills the bind group below, so
    // the two cannot disagree on a binding's number or type.
    const auto entries = scene_layout_entries();
    ASSERT_EQ(entries.size(), 23u);
    auto layout = device.create_bind_group_layout(
        {.label = "korvaine 3D bind group layout", .entries = entries});
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->entry_count(), 23u);
    auto pipeline_layout = device.create_pipeline_layout(
        {.label = "korvaine 3D pipeline layout", .bind_group_layouts = {&*layout}});
    ASSERT_TRUE(pipeline_layout);

    const float tint[4] = {0, 0, 0, 1};
    auto camera = device.create_buffer_with_contents(
        {.label = "korvaine 3D camera", .usage = BufferUsage::uniform}, as_bytes_of(tint, 16));
    // Float 5 is the y of the second vec4, which the shader reads as materials.values[1].y. A
    // wrong array stride or offset would read one of the zeros.
    const float material[8] = {0, 0, 0, 0, 0, 0.25f, 0, 0};
    auto materials = device.create_buffer_with_contents(
        {.label = "korvaine 3D material records", .usage = BufferUsage::storage},
        as_bytes_of(material, sizeof(material)));
    const float sheen_values[4] = {0, 0, 0.5f, 0};
    auto sheen = device.create_buffer_with_contents(
        {.label = "korvaine sheen table", .usage = BufferUsage::storage},
        as_bytes_of(sheen_values, sizeof(sheen_values)));
    ASSERT_TRUE(camera && materials && sheen);

    // Colour textures: a 2-layer array whose layer 1 is white, and plain black 2D textures.
    auto array = device.create_texture({.label = "korvaine test atlas",
                                        .size = {2, 2, 2},
                                        .format = TextureFormat::rgba8_unorm,
                                        .usage = TextureUsage::texture_binding |
                                                 TextureUsage::copy_dst});
    auto plain = device.create_texture({.label = "korvaine test plain",
                                        .size = {1, 1, 1},
                                        .format = TextureFormat::rgba8_unorm,
                                        .usage = TextureUsage::texture_binding |
                                                 TextureUsage::copy_dst});
    ASSERT_TRUE(array && plain);
    // 32 bytes in two layers of 16: the first stays zero, the second is filled with 255. The
    // shader samples layer 1, so a full red output shows that the upload and the view both keep
    // the layers apart.
    std::vector<uint8_t> texels(2 * 2 * 2 * 4, 0);
    std::fill(texels.begin() + 16, texels.end(), 255);
    // The empty layout argument goes with tightly packed texels: rows of 8 bytes and the second
    // layer right behind the first.
    gpu.queue().write_texture({.texture = &*array}, as_bytes_of(texels.data(), texels.size()), {},
                              {2, 2, 2});
    const uint8_t black[4] = {0, 0, 0, 255};
    gpu.queue().write_texture({.texture = &*plain}, as_bytes_of(black, 4), {}, {1, 1, 1});
    auto array_view = array->create_view();
    auto plain_view = plain->create_view();

    // Shadow maps cleared to depth 1 (key light) and 0 (fill light) by depth-only passes.
    auto make_depth = [&](const char* label) {
      // Both usages are needed: a depth-only pass writes the texture through its clear, and the
      // scene pass then samples it.
      return device.create_texture({.label = label,
                                    .size = {4, 4, 1},
                                    .format = TextureFormat::d32f,
                                    .usage = TextureUsage::texture_binding |
                                             TextureUsage::render_attachment});
    };
    auto key_shadow = make_depth("korvaine 3D shadow map");
    auto fill_shadow = make_depth("korvaine 3D fill shadow map");
    ASSERT_TRUE(key_shadow && fill_shadow);
    auto key_view = key_shadow->create_view();
    auto fill_view = fill_shadow->create_view();
    auto filtering = device.create_sampler({.label = "korvaine 3D diffuse sampler",
                                            .mag_filter = FilterMode::linear,
                                            .min_filter = FilterMode::linear});
    // The compare function is what makes this a comparison sampler, the kind binding 4 asks for.
    // With less_equal the lookup gives 1 where the reference depth is at most the stored depth.
    auto comparison = device.create_sampler({.label = "korvaine 3D shadow sampler",
                                             .mag_filter = FilterMode::linear,
                                             .min_filter = FilterMode::linear,
                                             .compare = CompareFunction::less_equal});
    ASSERT_TRUE(filtering && comparison);
    EXPECT_TRUE(comparison->is_comparison());

    // The resource for each entry follows from its type. Several bindings share one resource: both
    // filtering samplers are the same object, bindings 11 and 13 share the material buffer, and
    // the plain black texture stands in all 2D colour slots.
    std::vector<BindGroupEntry> group_entries;
    for (const auto& e : entries) {
      BindGroupEntry g{.binding = e.binding};
      switch (e.type) {
        case BindingType::uniform_buffer: g.buffer = &*camera; break;
        case BindingType::read_only_storage_buffer:
          g.buffer = e.binding == 22 ? &*sheen : &*materials;
          break;
        case BindingType::comparison_sampler: g.sampler = &*comparison; break;
        case BindingType::filtering_sampler: g.sampler = &*filtering; break;
        default:
          // Only two entries have the depth sample type, 3 and 7, so whatever is not the key
          // light's map is the fill light's. The remaining textures need a view whose dimension
          // matches the entry.
          if (e.sample_type == TextureSampleType::depth) {
            g.texture_view = e.binding == 3 ? &*key_view : &*fill_view;
          } else {
            g.texture_view =
                e.view_dimension == TextureViewDimension::d2_array ? &*array_view : &*plain_view;
          }
      }
      group_entries.push_back(g);
    }
    auto group = device.create_bind_group(
        {.label = "korvaine 3D bind group", .layout = &*layout, .entries = group_entries});
    ASSERT_TRUE(group) << group.error();

    // One triangle that covers the whole target without a vertex buffer: the corners (-1, -1), (3,
    // -1) and (-1, 3) enclose the clip square from -1 to 1.
    ShaderModule vs = shader(ShaderStageKind::vertex, R"(#version 450
void main() {
  vec2 p = vec2((gl_VertexIndex == 1) ? 3.0 : -1.0, (gl_VertexIndex == 2) ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
)");
    ShaderModule fs = shader(ShaderStageKind::fragment, kSceneFragment);
    auto pipeline = device.create_render_pipeline({.label = "korvaine test scene",
                                                   .layout = &*pipeline_layout,
                                                   .vertex = &vs,
                                                   .fragment = &fs,
                                                   .targets = {{.format = TextureFormat::rgba8_unorm}}});
    ASSERT_TRUE(pipeline) << pipeline.error();
    auto target = device.create_texture({.label = "korvaine test target",
                                         .size = {4, 4, 1},
                                         .format = TextureFormat::rgba8_unorm,
                                         .usage = TextureUsage::render_attachment |
                                                  TextureUsage::copy_src});
    ASSERT_TRUE(target);
    auto target_view = target->create_view();

    auto encoder = device.create_command_encoder("korvaine test scene");
    // These passes hold no draws; opening one clears the map and ending it stores the value. They
    // have to be recorded before the scene pass, which samples the maps at reference 0.5: against
    // 1.0 the key light gives 1, against 0.0 the fill light gives 0.
    for (auto [view, depth] : {std::pair{&*key_view, 1.0f}, std::pair{&*fill_view, 0.0f}}) {
      RenderPass clear = encoder.begin_render_pass(
          {.label = "korvaine test shadow clear",
           .depth_stencil_attachment = RenderPassDepthAttachment{.view = view,
                                                                 .depth_clear_value = depth}});
      clear.end();
    }
    {
      RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test scene pass", .color_attachments = {{.view = &*target_view}}});
      pass.set_pipeline(*pipeline);
      pass.set_bind_group(0, *group);
      // The draw alone uses all 23 bindings of the group, so the layer must have each texture in a
      // readable layout by now, the two depth maps included, which were attachments a moment ago.
      pass.draw(3);
    }
    submit(device, encoder);
    const auto pixels = read_texture(device, *target);
    ASSERT_EQ(pixels.size(), 64u);
    // (white albedo × lit, 0.25 + unlit 0, 0.5 + noise 0, tint alpha 1)
    EXPECT_EQ(uint8_t(pixels[20]), 255);
    // Byte 20 starts pixel (1, 1) of the 4 x 4 target. 0.25 x 255 is 63.75 and 0.5 x 255 is 127.5,
    // so the two middle channels are allowed to be one off for rounding.
    EXPECT_NEAR(uint8_t(pixels[21]), 64, 1);
    EXPECT_NEAR(uint8_t(pixels[22]), 128, 1);
    EXPECT_EQ(uint8_t(pixels[23]), 255);
  }
  expect_clean();
}

// Each wrong group has to be refused with a text before it reaches Vulkan. If one got through, the
// validation layer would speak up and expect_clean would fail as well.
TEST_F(Gpu, bind_group_mismatches_are_error_texts) {
  const Device& device = gpu.device();
  {
    auto layout = device.create_bind_group_layout(
        {.label = "korvaine test layout",
         .entries = {{.binding = 0, .visibility = ShaderStage::fragment,
                      .type = BindingType::uniform_buffer},
                     {.binding = 1, .visibility = ShaderStage::fragment,
                      .type = BindingType::comparison_sampler}}});
    ASSERT_TRUE(layout);
    auto uniform = device.create_buffer(
        {.label = "korvaine test uniform", .size_bytes = 16, .usage = BufferUsage::uniform});
    auto vertex = device.create_buffer(
        {.label = "korvaine test vertex", .size_bytes = 16, .usage = BufferUsage::vertex});
    // One word more than a uniform binding may span on this device.
    const uint64_t past_limit = device.limits().max_uniform_buffer_binding_size + 4;
    // Creating the large buffer is allowed; only binding it whole is not. Its entry below gives no
    // size, so the binding spans the full buffer and exceeds the limit by four bytes.
    auto large = device.create_buffer(
        {.label = "korvaine test large uniform", .size_bytes = past_limit, .usage = BufferUsage::uniform});
    auto plain = device.create_sampler({.label = "korvaine test sampler"});
    auto compare = device.create_sampler(
        {.label = "korvaine test compare", .compare = CompareFunction::less_equal});
    ASSERT_TRUE(uniform && vertex && large && plain && compare);
    // Each case breaks one rule and keeps the others, so that the text found belongs to that rule.
    // The entries point at the buffers and samplers made above, which therefore have to outlive
    // the table. In the range case offset 8 plus size 16 ends at 24, past the 16 bytes of the
    // buffer.
    struct Case {
      const char* name;
      std::vector<BindGroupEntry> entries;
      const char* expected;
    };
    const Case cases[] = {
        {"too few entries", {{.binding = 0, .buffer = &*uniform}}, "1 entries for a layout of 2"},
        {"buffer without uniform usage",
         {{.binding = 0, .buffer = &*vertex}, {.binding = 1, .sampler = &*compare}},
         "buffer \"korvaine test vertex\" lacks the uniform usage"},
        {"plain sampler in comparison slot",
         {{.binding = 0, .buffer = &*uniform}, {.binding = 1, .sampler = &*plain}},
         "binding 1 needs a comparison sampler"},
        {"range past the end",
         {{.binding = 0, .buffer = &*uniform, .offset = 8, .size = 16},
          {.binding = 1, .sampler = &*compare}},
         "the range is outside buffer"},
        {"range past the device's limit",
         {{.binding = 0, .buffer = &*large}, {.binding = 1, .sampler = &*compare}},
         "exceed the device's limit of"},
        {"unknown binding",
         {{.binding = 0, .buffer = &*uniform}, {.binding = 5, .sampler = &*compare}},
         "binding 5 is not in the layout"},
    };
    for (const Case& c : cases) {
      auto group = device.create_bind_group(
          {.label = "korvaine test group", .layout = &*layout, .entries = c.entries});
      ASSERT_FALSE(group) << c.name;
      EXPECT_NE(group.error().find(c.expected), std::string::npos) << c.name << ": " << group.error();
      // rfind with start position 0 can match only at the beginning, so this checks that the text
      // starts with the group's label. The find above it looks for the reason anywhere in the
      // text.
      EXPECT_EQ(group.error().rfind("Bind group \"korvaine test group\": ", 0), 0u) << c.name;
    }
  }
  expect_clean();
}

// A triangle edge through pixel centres gives partly covered pixels, which a 4x target averages
// when it is resolved. The second half of the test lets alpha choose the samples instead of the
// shape.
TEST_F(Gpu, msaa_4x_resolves_partial_coverage_and_alpha_to_coverage) {
  const Device& device = gpu.device();
  {
    auto layout = device.create_pipeline_layout({});
    // The corners (-1, -1), (1, -1) and (1, 1) cover the lower-right half. The slanted edge runs
    // from the lower left to the upper right of the image, through the centres of the pixels (i, 7
    // - i).
    ShaderModule vs = shader(ShaderStageKind::vertex, R"(#version 450
const vec2 positions[3] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
void main() { gl_Position = vec4(positions[gl_VertexIndex], 0.0, 1.0); }
)");
    ShaderModule fs = shader(ShaderStageKind::fragment, R"(#version 450
layout(location = 0) out vec4 out_color;
void main() { out_color = vec4(1.0); }
)");
    // The sample count has to be the same in the pipeline, the colour texture and the depth
    // texture; the resolve target has one sample.
    auto pipeline = device.create_render_pipeline(
        {.label = "korvaine test msaa",
         .layout = &*layout,
         .vertex = &vs,
         .fragment = &fs,
         .targets = {{.format = TextureFormat::rgba8_unorm}},
         .depth_stencil = DepthStencilState{.depth_write_enabled = true,
                                            .depth_compare = CompareFunction::less_equal},
         .multisample = {.count = 4}});
    ASSERT_TRUE(pipeline) << pipeline.error();
    auto msaa = device.create_texture({.label = "korvaine test msaa colour",
                                       .size = {8, 8, 1},
                                       .sample_count = 4,
                                       .format = TextureFormat::rgba8_unorm,
                                       .usage = TextureUsage::render_attachment});
    auto depth = device.create_texture({.label = "korvaine test msaa depth",
                                        .size = {8, 8, 1},
                                        .sample_count = 4,
                                        .format = TextureFormat::d32f,
                                        .usage = TextureUsage::render_attachment});
    auto resolved = device.create_texture({.label = "korvaine test resolved",
                                           .size = {8, 8, 1},
                                           .format = TextureFormat::rgba8_unorm,
                                           .usage = TextureUsage::render_attachment |
                                                    TextureUsage::copy_src});
    ASSERT_TRUE(msaa && depth && resolved) << (msaa ? "" : msaa.error());
    auto msaa_view = msaa->create_view();
    auto depth_view = depth->create_view();
    auto resolved_view = resolved->create_view();
    // 8 samples are not offered here: creation must fail with a text, not crash.
    auto eight = device.create_texture({.label = "korvaine test 8x",
                                        .size = {8, 8, 1},
                                        .sample_count = 8,
                                        .format = TextureFormat::rgba8_unorm,
                                        .usage = TextureUsage::render_attachment});
    // An adapter that offers 8 samples would create the texture, so the refusal is checked only
    // where the adapter says it does not.
    if (!gpu.adapter().format_capabilities(TextureFormat::rgba8_unorm).supports_samples(8)) {
      ASSERT_FALSE(eight);
      EXPECT_NE(eight.error().find("8 samples are not supported"), std::string::npos);
    }

    auto encoder = device.create_command_encoder();
    {
      // The samples are averaged into the resolve target when the pass ends. After that the
      // multisampled texture itself may be thrown away, which is why its store op is discard and
      // why only the resolved texture has copy_src.
      RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test msaa pass",
           .color_attachments = {{.view = &*msaa_view,
                                  .resolve_target = &*resolved_view,
                                  .store_op = StoreOp::discard}},
           .depth_stencil_attachment = RenderPassDepthAttachment{.view = &*depth_view}});
      EXPECT_EQ(pass.sample_count(), 4u);
      pass.set_pipeline(*pipeline);
      pass.draw(3);
    }
    submit(device, encoder);
    const auto pixels = read_texture(device, *resolved);
    ASSERT_EQ(pixels.size(), 8u * 8u * 4u);
    auto red = [&](uint32_t x, uint32_t y) { return uint8_t(pixels[(y * 8 + x) * 4]); };
    EXPECT_EQ(red(7, 7), 255);  // inside the lower-right triangle
    EXPECT_EQ(red(0, 0), 0);    // outside
    int partial = 0;
    // The comparison adds 1 for each diagonal pixel that is neither empty nor full. One is enough:
    // which samples the edge covers depends on the sample positions, so no exact value is asked
    // for.
    for (uint32_t i = 0; i < 8; ++i) partial += red(i, 7 - i) > 0 && red(i, 7 - i) < 255;
    EXPECT_GT(partial, 0) << "the diagonal shows no partial coverage";

    // Alpha to coverage: alpha 0.5 keeps about half of the samples of every pixel.
    ShaderModule half = shader(ShaderStageKind::fragment, R"(#version 450
layout(location = 0) out vec4 out_color;
void main() { out_color = vec4(1.0, 1.0, 1.0, 0.5); }
)");
    auto coverage = device.create_render_pipeline(
        {.label = "korvaine test alpha to coverage",
         .layout = &*layout,
         .vertex = &vs,
         .fragment = &half,
         .targets = {{.format = TextureFormat::rgba8_unorm}},
         .depth_stencil = DepthStencilState{.depth_write_enabled = true,
                                            .depth_compare = CompareFunction::less_equal},
         .multisample = {.count = 4, .alpha_to_coverage_enabled = true}});
    ASSERT_TRUE(coverage) << coverage.error();
    // The attachments are used again, though the last pass discarded the colour samples. That
    // works because a pass clears its attachments unless told otherwise, so nothing of the first
    // draw is needed.
    auto second = device.create_command_encoder();
    {
      RenderPass pass = second.begin_render_pass(
          {.color_attachments = {{.view = &*msaa_view, .resolve_target = &*resolved_view}},
           .depth_stencil_attachment = RenderPassDepthAttachment{.view = &*depth_view}});
      pass.set_pipeline(*coverage);
      pass.draw(3);
    }
    submit(device, second);
    const auto covered = read_texture(device, *resolved);
    ASSERT_EQ(covered.size(), 8u * 8u * 4u);
    // Pixel (7, 7) is well inside the triangle, so only alpha can remove samples. Two of four
    // samples give about 128; one gives 64 and four give 255, and both of these fail the bounds.
    const uint8_t inside = uint8_t(covered[(7 * 8 + 7) * 4]);
    EXPECT_GT(inside, 64);
    EXPECT_LT(inside, 192);
  }
  expect_clean();
}

// A pass with a render area clears, draws and resolves inside it only: a full-screen triangle
// drawn with a scissor wider than the area leaves every texel outside as an earlier pass left
// it, and an area past the attachments is a recording error.
TEST_F(Gpu, a_render_area_keeps_the_texels_outside_it) {
  const Device& device = gpu.device();
  {
    auto layout = device.create_pipeline_layout({});
    // The triangle covers the whole clip square, so every limit on what turns green has to come
    // from the render area.
    ShaderModule vs = shader(ShaderStageKind::vertex, R"(#version 450
void main() {
  vec2 p = vec2(gl_VertexIndex == 1 ? 3.0 : -1.0, gl_VertexIndex == 2 ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
)");
    ShaderModule fs = shader(ShaderStageKind::fragment, R"(#version 450
layout(location = 0) out vec4 out_color;
void main() { out_color = vec4(0.0, 1.0, 0.0, 1.0); }
)");
    // No depth state here, and the passes below have no depth attachment; the two have to go
    // together.
    auto pipeline = device.create_render_pipeline({.label = "korvaine test render area",
                                                   .layout = &*layout,
                                                   .vertex = &vs,
                                                   .fragment = &fs,
                                                   .targets = {{.format = TextureFormat::rgba8_unorm}},
                                                   .multisample = {.count = 4}});
    ASSERT_TRUE(pipeline) << pipeline.error();
    auto msaa = device.create_texture({.label = "korvaine test area msaa",
                                       .size = {8, 8, 1},
                                       .sample_count = 4,
                                       .format = TextureFormat::rgba8_unorm,
                                       .usage = TextureUsage::render_attachment});
    auto resolved = device.create_texture({.label = "korvaine test area resolved",
                                           .size = {8, 8, 1},
                                           .format = TextureFormat::rgba8_unorm,
                                           .usage = TextureUsage::render_attachment | TextureUsage::copy_src});
    ASSERT_TRUE(msaa && resolved);
    auto msaa_view = msaa->create_view();
    auto resolved_view = resolved->create_view();
    auto encoder = device.create_command_encoder("korvaine test area");
    // The whole target red, then the area (2, 3) 4 x 2 cleared blue and drawn green in part.
    encoder.begin_render_pass({.color_attachments = {{.view = &*msaa_view, .resolve_target = &*resolved_view,
                                                      .clear_value = {1, 0, 0, 1}}}})
        .end();
    // An area is x, y, width, height. The first pass clears columns 2 to 5 of rows 3 and 4 to blue
    // and draws nothing. The second takes column 5 of the same rows, clears it to blue again and
    // draws over it in green. Their order matters: swapped, the blue clear would cover the green
    // column.
    struct Area {
      PixelArea area;
      bool draws;
    } areas[] = {{{2, 3, 4, 2}, false}, {{5, 3, 1, 2}, true}};
    for (const Area& a : areas) {
      RenderPass pass = encoder.begin_render_pass(
          {.color_attachments = {{.view = &*msaa_view, .resolve_target = &*resolved_view,
                                  .clear_value = {0, 0, 1, 1}}},
           .render_area = a.area});
      if (a.draws) {
        pass.set_pipeline(*pipeline);
        // Vulkan leaves it to the application to keep drawing inside the render area, so the layer
        // has to cut this full-size scissor down to column 5, rows 3 and 4.
        pass.set_scissor_rect(0, 0, 8, 8);
        pass.draw(3);
      }
    }
    submit(device, encoder);
    const auto pixels = read_texture(device, *resolved);
    ASSERT_EQ(pixels.size(), 8u * 8u * 4u);
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const bool inside = x >= 2 && x < 6 && y >= 3 && y < 5;
        // Three colours are possible: red outside the first area, green in column 5 inside it, and
        // blue in columns 2 to 4. Pixel (5, 4) must be green, (4, 4) blue and (6, 4) red, so an
        // area one texel too wide or too narrow is caught.
        const std::array<uint8_t, 3> expected = !inside ? std::array<uint8_t, 3>{255, 0, 0}
                                                : x == 5 ? std::array<uint8_t, 3>{0, 255, 0}
                                                         : std::array<uint8_t, 3>{0, 0, 255};
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ(uint8_t(pixels[(y * 8 + x) * 4 + c]), expected[c]) << x << ", " << y << " channel " << c;
        }
      }
    }
    auto bad = device.create_command_encoder("korvaine test bad area");
    // The area starts at column 6 and is 4 wide, so it would end at 10 on a target of 8.
    bad.begin_render_pass({.label = "korvaine test outside",
                           .color_attachments = {{.view = &*msaa_view, .resolve_target = &*resolved_view}},
                           .render_area = PixelArea{6, 0, 4, 8}})
        .end();
    submit(device, bad);
  }
  device.poll(true);
  const auto messages = gpu.messages->take();
  // Exactly one message: submitting the encoder whose only pass was refused must not add a second
  // error, neither from the layer nor from validation.
  ASSERT_EQ(messages.size(), 1u) << joined(messages);
  EXPECT_NE(messages[0].find("the render area 4 x 8 at (6, 0) is empty or leaves the 8 x 8 attachments"),
            std::string::npos)
      << messages[0];
  expect_clean();
}

TEST_F(Gpu, pipeline_cache_data_round_trips_and_garbage_is_rejected) {
  const Device& device = gpu.device();
  // The test compares differences, so pipelines the device made earlier do not disturb the count.
  const std::uint64_t created_before = device.pipelines_created();
  {
    auto layout = device.create_pipeline_layout({});
    ShaderModule vs = shader(ShaderStageKind::vertex, "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n");
    // Every call builds the same pipeline, with a vertex stage and depth state but no fragment
    // stage or colour target; only the cache differs. A failure can then be put down to the cache.
    auto build = [&](const PipelineCache& cache) {
      return device.create_render_pipeline({.label = "korvaine test cached",
                                            .layout = &*layout,
                                            .vertex = &vs,
                                            .depth_stencil = DepthStencilState{},
                                            .cache = &cache});
    };
    auto empty = device.create_pipeline_cache({.label = "korvaine test pipeline cache"});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(empty->was_rejected());
    ASSERT_TRUE(build(*empty));
    auto data = empty->data();
    ASSERT_TRUE(data) << data.error();
    // lavapipe returns only the 32-byte header, so compare bytes, not timings.
    ASSERT_GE(data->size(), 32u);

    // The second cache starts from the bytes of the first, as a later run of a program would start
    // from stored ones.
    auto reloaded = device.create_pipeline_cache(
        {.label = "korvaine test pipeline cache", .initial_data = *data});
    ASSERT_TRUE(reloaded);
    EXPECT_FALSE(reloaded->was_rejected());
    ASSERT_TRUE(build(*reloaded));
    auto again = reloaded->data();
    ASSERT_TRUE(again);
    // Only the 32 header bytes are compared. They name the device and driver and stay the same on
    // one device, while the data behind them may differ from one call to the next.
    EXPECT_TRUE(std::equal(data->begin(), data->begin() + 32, again->begin()));

    std::vector<std::byte> garbage(data->begin(), data->end());
    // Vulkan's cache header has 16 bytes of sizes and ids followed by a 16-byte UUID, so byte 20
    // falls into the UUID. The exclusive or with 0xFF flips every bit, which makes the byte differ
    // whatever it was.
    garbage[20] = std::byte(uint8_t(garbage[20]) ^ 0xFF);  // inside the cache UUID
    auto rejected = device.create_pipeline_cache(
        {.label = "korvaine test pipeline cache", .initial_data = garbage});
    ASSERT_TRUE(rejected);
    EXPECT_TRUE(rejected->was_rejected());
    EXPECT_TRUE(build(*rejected));  // still a working (empty) cache
    // Ten bytes are less than the header, so there is not even a full UUID to compare. Like
    // changed data, this must give an empty cache with was_rejected set, not an error, so that a
    // damaged file costs a rebuild and nothing more.
    std::vector<std::byte> short_data(data->begin(), data->begin() + 10);
    auto truncated = device.create_pipeline_cache(
        {.label = "korvaine test pipeline cache", .initial_data = short_data});
    ASSERT_TRUE(truncated);
    EXPECT_TRUE(truncated->was_rejected());

    // The device counts the three pipelines built here; a refused descriptor is not counted.
    EXPECT_EQ(device.pipelines_created() - created_before, 3u);
    // The descriptor has no layout and is refused before a pipeline exists, so the counter must
    // stay at three: one each for the empty, the reloaded and the rejected cache. The truncated
    // cache built none.
    EXPECT_FALSE(device.create_render_pipeline({.label = "korvaine test no layout", .vertex = &vs}));
    EXPECT_EQ(device.pipelines_created() - created_before, 3u);
  }
  expect_clean();
}

TEST(GpuMarkers, any_value_but_zero_turns_markers_on) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only a missing value and the exact text "0" mean off. "00" and the empty text count as values
  // other than zero and turn markers on.
  const Case cases[] = {{nullptr, false}, {"0", false}, {"00", true}, {"1", true}, {"", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(markers_requested(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
  // The switch is not part of a device, so its state outlasts this test. It is turned off last and
  // stays so for tests that run later in the same process.
  set_markers_enabled(true);
  EXPECT_TRUE(markers_enabled());
  set_markers_enabled(false);
  EXPECT_FALSE(markers_enabled());
}

// The compiler runs without a device, so this is a plain test without the fixture.
TEST(ShaderCompiler, errors_are_texts_with_line_numbers) {
  struct Case {
    const char* name;
    std::string source;
    std::string preamble;
    const char* expected;
  };
  const Case cases[] = {
      {"undeclared identifier", "#version 450\nvoid main() {\n  gl_Position = vec4(0.0);\n  x = 1;\n}\n",
       "", "0:4:"},
      {"syntax error", "#version 450\nvoid main() {\n  gl_Position = vec4(0.0)\n}\n", "", "0:4:"},
      {"line numbers survive a preamble",
       "#version 450\nvoid main() {\n  gl_Position = vec4(0.0);\n  y = 2;\n}\n",
       "#define A 1\n#define B 2", "0:4:"},
  };
  for (const Case& c : cases) {
    auto words = compile_glsl({.label = "korvaine test broken",
                               .stage = ShaderStageKind::vertex,
                               .source = c.source,
                               .preamble = c.preamble});
    ASSERT_FALSE(words) << c.name;
    EXPECT_EQ(words.error().rfind("Shader \"korvaine test broken\" failed to compile: ", 0), 0u)
        << c.name << ": " << words.error();
    EXPECT_NE(words.error().find(c.expected), std::string::npos) << c.name << ": " << words.error();
  }
  // A substitution on the source text (as the renderer does for sample counts) compiles.
  std::string source = "#version 450\nconst int SAMPLES = 8;\nvoid main() { gl_Position = vec4(float(SAMPLES)); }\n";
  // This swaps four characters for five. The searched text has to be in the source: if find
  // failed, replace would throw for a position past the end.
  source.replace(source.find("= 8;"), 4, "= 12;");
  auto words = compile_glsl({.label = "korvaine test ok", .stage = ShaderStageKind::vertex,
                             .source = source, .preamble = "#define UNUSED 1"});
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ((*words)[0], 0x07230203u);  // SPIR-V magic
}

// The preparation may still run when the first real shaders compile on other threads: every
// compile succeeds and gives the words a compile after it gives.
TEST(ShaderCompiler, preparation_on_a_spare_thread_meets_compiles_on_others) {
  // One fragment and one compute shader, matched by index with the stages below, so the two
  // compiling threads do different work and cannot be served by one shared result.
  const std::string sources[] = {
      "#version 450\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(0.25); }\n",
      "#version 450\nlayout(local_size_x = 64) in;\nlayout(std430, binding = 0) buffer Out { uint v[]; };\n"
      "void main() { v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * 3u; }\n"};
  const ShaderStageKind stages[] = {ShaderStageKind::fragment, ShaderStageKind::compute};
  // Each thread writes its own element, and the test reads them after the joins, so no lock is
  // needed.
  std::vector<uint32_t> during[2];
  // Nothing orders the three threads: the preparation may finish first, last or in the middle of a
  // compile, and every order has to give the same words.
  std::thread preparation([] { prepare_shader_compiler(); });
  std::thread compiles[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, since the loop changes it while the thread is starting. A
    // failed compile leaves the vector empty and is reported after the joins, where an assertion
    // can still end the test.
    compiles[i] = std::thread([&, i] {
      auto words = compile_glsl({.label = "korvaine test during", .stage = stages[i], .source = sources[i]});
      if (words) during[i] = *words;
    });
  }
  // All threads are joined before the first assertion. An assertion that returned earlier would
  // destroy a running std::thread, which terminates the program.
  preparation.join();
  for (auto& thread : compiles) thread.join();
  for (int i = 0; i < 2; ++i) {
    // Another preamble is another text to the memo: compiled again, not looked up.
    auto after = compile_glsl({.label = "korvaine test after", .stage = stages[i], .source = sources[i],
                               .preamble = "#define AFTER 1"});
    ASSERT_TRUE(after) << after.error();
    ASSERT_FALSE(during[i].empty()) << i;
    EXPECT_EQ(during[i], *after) << i;
  }
}

// The second thread creates, uploads, records and submits while the first records and submits
// frames, so both use the device and its queue at once. The contents are checked only after the
// join.
TEST_F(Gpu, second_thread_creates_resources_while_first_submits) {
  const Device& device = gpu.device();
  {
    auto target = device.create_texture({.label = "korvaine test target",
                                         .size = {8, 8, 1},
                                         .format = TextureFormat::rgba8_unorm,
                                         .usage = TextureUsage::render_attachment |
                                                  TextureUsage::copy_src});
    ASSERT_TRUE(target);
    auto view = target->create_view();
    constexpr int rounds = 24;
    // Both vectors get their full size in advance, so the thread only assigns to existing
    // elements. The main thread does not touch them until it has joined.
    std::vector<Texture> made(rounds);
    std::vector<Buffer> buffers(rounds);
    // An assertion inside the thread would leave only the lambda, not the test, so the thread
    // records the failure in a flag that the main thread checks after the join.
    std::atomic<bool> failed{false};
    std::thread preload([&] {
      for (int i = 0; i < rounds; ++i) {
        std::vector<uint8_t> texels(4 * 4 * 4, uint8_t(i * 10));
        auto texture = device.create_texture({.label = "korvaine test preload texture",
                                              .size = {4, 4, 1},
                                              .format = TextureFormat::rgba8_unorm,
                                              .usage = TextureUsage::texture_binding |
                                                       TextureUsage::copy_dst |
                                                       TextureUsage::copy_src});
        const uint32_t value = uint32_t(i) * 3;
        auto buffer = device.create_buffer_with_contents(
            {.label = "korvaine test preload buffer", .usage = BufferUsage::copy_src},
            as_bytes_of(&value, 4));
        if (!texture || !buffer) {
          failed = true;
          return;
        }
        // The write has to come before the mipmap commands are submitted, which read the texture.
        // Both go through the queue that the main thread is submitting to at the same time.
        device.queue().write_texture({.texture = &*texture},
                                     as_bytes_of(texels.data(), texels.size()), {}, {4, 4, 1});
        // Its own encoder on its own thread's command pool.
        auto encoder = device.create_command_encoder("korvaine test preload");
        encoder.generate_mipmaps(*texture);
        submit(device, encoder);
        made[i] = std::move(*texture);
        buffers[i] = std::move(*buffer);
      }
    });
    for (int i = 0; i < rounds; ++i) {
      auto encoder = device.create_command_encoder("korvaine test frame");
      // The pass is ended by hand: it lives until the end of the loop body, and the submit below
      // needs it closed.
      RenderPass pass = encoder.begin_render_pass(
          {.color_attachments = {{.view = &*view, .clear_value = {i / 32.0, 0, 0, 1}}}});
      pass.end();
      submit(device, encoder);
      device.poll(false);
    }
    preload.join();
    ASSERT_FALSE(failed);
    device.poll(true);
    // This looks at textures 0, 7, 14 and 21, which must hold 0, 70, 140 and 210. Even the last
    // round's value, 230, fits in a byte, so no two rounds share a colour.
    for (int i = 0; i < rounds; i += 7) {
      const auto pixels = read_texture(device, made[i]);
      ASSERT_EQ(pixels.size(), 64u);
      EXPECT_EQ(uint8_t(pixels[0]), uint8_t(i * 10)) << "texture " << i;
    }
    auto readback = device.create_buffer(
        {.size_bytes = 4, .usage = BufferUsage::map_read | BufferUsage::copy_dst});
    auto encoder = device.create_command_encoder();
    // The last buffer must hold 23 * 3 = 69. The copy is possible because the thread made the
    // buffers with copy_src.
    encoder.copy_buffer_to_buffer(buffers[rounds - 1], 0, *readback, 0, 4);
    submit(device, encoder);
    readback->map_read_async([](WorkStatus, const std::string&) {});
    device.poll(true);
    uint32_t value = 0;
    std::memcpy(&value, readback->mapped_bytes().data(), 4);
    EXPECT_EQ(value, uint32_t(rounds - 1) * 3);
  }
  expect_clean();
}

// Two layers with different contents show that each is averaged on its own: if layers were mixed,
// or one was skipped, the last level of one of them would be off.
TEST_F(Gpu, texture_array_mips_are_generated_per_layer) {
  const Device& device = gpu.device();
  {
    // A 4 x 4 texture has the levels 4, 2 and 1, so three is the full chain. A fourth level is
    // what the last part of this test asks for and must not get.
    auto texture = device.create_texture({.label = "korvaine test mips",
                                          .size = {4, 4, 2},
                                          .mip_level_count = 3,
                                          .format = TextureFormat::rgba8_unorm,
                                          .usage = TextureUsage::texture_binding |
                                                   TextureUsage::copy_dst | TextureUsage::copy_src});
    ASSERT_TRUE(texture) << texture.error();
    std::vector<uint8_t> texels(4 * 4 * 4 * 2);
    // i / 4 is the texel number, and with four texels in a row its parity is that of the column.
    // Every 2 x 2 block therefore holds two texels of 0 and two of 200, so level 1 is 100
    // everywhere and level 2 is 100 again.
    for (size_t i = 0; i < texels.size() / 2; ++i) texels[i] = (i / 4) % 2 ? 200 : 0;  // layer 0
    for (size_t i = texels.size() / 2; i < texels.size(); ++i) texels[i] = 80;          // layer 1
    gpu.queue().write_texture({.texture = &*texture}, as_bytes_of(texels.data(), texels.size()),
                              {}, {4, 4, 2});
    auto encoder = device.create_command_encoder();
    encoder.generate_mipmaps(*texture);
    submit(device, encoder);
    // Level 2 is a single texel, four bytes. The tolerance of 2 on layer 0 leaves room for
    // rounding at each of the two steps; layer 1 is one constant value and has to stay exactly 80.
    const auto layer0 = read_texture(device, *texture, 2, 0);
    const auto layer1 = read_texture(device, *texture, 2, 1);
    ASSERT_EQ(layer0.size(), 4u);
    ASSERT_EQ(layer1.size(), 4u);
    EXPECT_NEAR(uint8_t(layer0[0]), 100, 2);  // average of alternating 0 and 200 columns
    EXPECT_EQ(uint8_t(layer1[0]), 80);
    // Too many mip levels for the size is an error text.
    auto bad = device.create_texture({.label = "korvaine test bad mips", .size = {4, 4, 1},
                                      .mip_level_count = 4,
                                      .usage = TextureUsage::texture_binding});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("the size allows 1 to 3"), std::string::npos) << bad.error();
  }
  expect_clean();
}

TEST_F(Gpu, a_cleared_texture_reads_zero_in_every_mip_and_layer_and_a_bad_clear_is_reported) {
  const Device& device = gpu.device();
  {
    // A texture whose memory holds other values first: the clear must not depend on the
    // driver handing out zeroed memory.
    auto texture = device.create_texture({.label = "korvaine test cleared",
                                          .size = {8, 4, 3},
                                          .mip_level_count = 3,
                                          .format = TextureFormat::rgba16f,
                                          .usage = TextureUsage::storage_binding | TextureUsage::copy_dst |
                                                   TextureUsage::copy_src});
    ASSERT_TRUE(texture) << texture.error();
    for (uint32_t mip = 0; mip < 3; ++mip) {
      // The levels are 8 x 4, 4 x 2 and 2 x 1. The height is held at 1 at least, as a level is
      // never less than one texel high.
      const uint32_t w = 8 >> mip, h = std::max(4u >> mip, 1u);
      // Four halves a texel and three layers: level 0 takes 8 * 4 * 4 * 3 = 384 values. The layout
      // passed below is 8 bytes a texel for the row and the level's own height for each layer.
      const std::vector<uint16_t> ones(size_t(w) * h * 4 * 3, 0x3C00);  // 1.0
      gpu.queue().write_texture({.texture = &*texture, .mip_level = mip},
                                as_bytes_of(ones.data(), ones.size() * 2),
                                {.bytes_per_row = 8 * w, .rows_per_image = h}, {w, h, 3});
    }
    // This proves that the ones have arrived before the clear, taking the smallest level and the
    // middle layer as the sample. Byte 1 is the high byte of the first little-endian half, 0x3C.
    const auto before = read_texture(device, *texture, 2, 1);
    ASSERT_EQ(before.size(), 2u * 8);
    EXPECT_EQ(uint8_t(before[1]), 0x3C);
    auto encoder = device.create_command_encoder("korvaine test clear");
    // One call has to reach all nine combinations of level and layer; the loop below reads back
    // each of them.
    encoder.clear_texture(*texture);
    submit(device, encoder);
    for (uint32_t mip = 0; mip < 3; ++mip) {
      for (uint32_t layer = 0; layer < 3; ++layer) {
        const auto bytes = read_texture(device, *texture, mip, layer);
        ASSERT_FALSE(bytes.empty());
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; }))
            << "mip " << mip << " layer " << layer;
      }
    }
    // Without the copy destination usage the clear is an error and records nothing.
    auto sampled = device.create_texture({.label = "korvaine test not clearable",
                                          .size = {4, 4, 1},
                                          .format = TextureFormat::rgba8_unorm,
                                          .usage = TextureUsage::texture_binding});
    ASSERT_TRUE(sampled) << sampled.error();
    auto refused = device.create_command_encoder("korvaine test refused clear");
    // The refusal is a recording error, so it goes to the message list and not to a return value.
    // The encoder stays usable: submitting it must add no second message.
    refused.clear_texture(*sampled);
    submit(device, refused);
    const auto errors = gpu.messages->take();
    ASSERT_EQ(errors.size(), 1u) << joined(errors);
    EXPECT_NE(errors[0].find("texture \"korvaine test not clearable\" cannot be cleared"), std::string::npos)
        << errors[0];
  }
  expect_clean();
}

TEST_F(Gpu, timestamps_resolve_in_order) {
  const Device& device = gpu.device();
  {
    auto queries = device.create_query_set({.label = "korvaine test timestamps", .count = 2});
    // Timestamps are optional on a device. Skipping leaves the test here, before anything else has
    // been made.
    if (!queries) GTEST_SKIP() << queries.error();
    auto resolved = device.create_buffer(
        {.size_bytes = 16, .usage = BufferUsage::query_resolve | BufferUsage::copy_src});
    auto readback = device.create_buffer(
        {.size_bytes = 16, .usage = BufferUsage::map_read | BufferUsage::copy_dst});
    auto target = device.create_texture({.size = {4, 4, 1}, .usage = TextureUsage::render_attachment});
    auto view = target->create_view();
    auto encoder = device.create_command_encoder();
    // The two timestamps enclose a pass that only clears, so some work lies between them.
    encoder.write_timestamp(*queries, 0);
    encoder.begin_render_pass({.color_attachments = {{.view = &*view}}}).end();
    encoder.write_timestamp(*queries, 1);
    // Query results are 64-bit, so two of them take 16 bytes. They go first into a buffer with the
    // query_resolve usage and then by copy into one that can be mapped.
    encoder.resolve_query_set(*queries, 0, 2, *resolved, 0);
    encoder.copy_buffer_to_buffer(*resolved, 0, *readback, 0, 16);
    submit(device, encoder);
    readback->map_read_async([](WorkStatus, const std::string&) {});
    device.poll(true);
    uint64_t ticks[2];
    std::memcpy(ticks, readback->mapped_bytes().data(), 16);
    EXPECT_GT(ticks[0], 0u);
    // Equal values are accepted: the clock may be too coarse to move during so small a pass. Going
    // backwards is not.
    EXPECT_GE(ticks[1], ticks[0]);
    EXPECT_GT(device.timestamp_period_ns(), 0.0);
  }
  expect_clean();
}

// Errors take three ways out: those of recording and of queue writes go to the message list, a
// failed mapping goes to its own callback, and a failed creation comes back as the result's text.
TEST_F(Gpu, recording_errors_reach_the_error_callback_and_map_errors_the_callback) {
  const Device& device = gpu.device();
  {
    auto small = device.create_buffer(
        {.label = "korvaine test small", .size_bytes = 4, .usage = BufferUsage::copy_src});
    auto other = device.create_buffer(
        {.label = "korvaine test other", .size_bytes = 4, .usage = BufferUsage::copy_dst});
    ASSERT_TRUE(small && other);
    auto encoder = device.create_command_encoder("korvaine test errors");
    // 64 bytes are asked of two buffers of 4. The command has to be left out, not passed on, or
    // validation would add a message of its own to the two expected below.
    encoder.copy_buffer_to_buffer(*small, 0, *other, 0, 64);
    submit(device, encoder);
    std::string message;
    WorkStatus status = WorkStatus::success;
    // The buffer lacks the map_read usage, so the callback has to run inside this call: the checks
    // follow at once, with no poll between. The status starts as success so that a callback that
    // was not run is noticed.
    small->map_read_async([&](WorkStatus s, const std::string& m) {
      status = s;
      message = m;
    });
    EXPECT_EQ(status, WorkStatus::error);
    EXPECT_EQ(message,
              "Buffer \"korvaine test small\" cannot be mapped for reading: it lacks the map_read usage");
    const uint64_t eight = 0;
    gpu.queue().write_buffer(*other, 0, as_bytes_of(&eight, 8));  // 8 bytes into 4
    // No size is given, so it is 0. The text comes back in the result and must not appear in the
    // message list as well, which holds exactly two entries below.
    auto zero = device.create_buffer({.label = "korvaine test zero", .usage = BufferUsage::uniform});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "Buffer \"korvaine test zero\": the size is 0 bytes");
  }
  device.poll(true);
  const auto messages = gpu.messages->take();
  // The order is that of the calls: first the copy, then the write. The whole texts are compared,
  // so a change of wording in the layer needs the same change here.
  ASSERT_EQ(messages.size(), 2u) << joined(messages);
  EXPECT_EQ(messages[0],
            "Command encoder \"korvaine test errors\": a buffer copy is out of range or lacks copy "
            "usages; the command was skipped");
  EXPECT_EQ(messages[1],
            "Writing 8 bytes at offset 0 into buffer \"korvaine test other\" is out of range or "
            "misaligned; nothing was written");
  expect_clean();
}

// A path-traced frame arrives as a CPU upload every frame; the uploads must reuse pooled staging
// memory. Sizes: a 1080p frame (staging of its own), a 320 x 240 frame (a pooled buffer inside
// a shared block) and a 64 x 32 tile (a shared chunk of small writes).
TEST_F(Gpu, repeated_frame_uploads_reuse_staging_memory_and_idle_staging_is_trimmed) {
  const Device& device = gpu.device();
  const Queue queue = device.queue();
  struct Case {
    uint32_t width, height;
  };
  // At 8 bytes a pixel the three cases upload 16,588,800, 614,400 and 16,384 bytes at a time,
  // which takes them through the different ways of staging.
  for (const Case c : {Case{1920, 1080}, Case{320, 240}, Case{64, 32}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const uint64_t bytes = uint64_t(c.width) * c.height * 8;
    {
      auto texture = device.create_texture({.label = "korvaine test frame target",
                                            .size = {c.width, c.height, 1},
                                            .format = TextureFormat::rgba16f,
                                            .usage = TextureUsage::copy_dst | TextureUsage::copy_src |
                                                     TextureUsage::texture_binding});
      auto buffer = device.create_buffer({.label = "korvaine test frame buffer",
                                          .size_bytes = bytes,
                                          .usage = BufferUsage::copy_dst | BufferUsage::copy_src});
      ASSERT_TRUE(texture && buffer);
      std::vector<uint16_t> frame(bytes / 2);
      constexpr int kFrames = 60;
      // Two snapshots serve two checks: this one bounds the number of staging buffers made by the
      // whole loop, and the one after the second frame is the base for "no further allocations".
      const DeviceStatistics start = device.statistics();
      DeviceStatistics warmed;
      SubmissionIndex previous = 0;
      for (int f = 0; f < kFrames; ++f) {
        // Each frame differs; every pixel carries its frame and position.
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint16_t(0x3C00 + (f * 7 + i) % 977);
        queue.write_texture({.texture = &*texture}, as_bytes_of(frame.data(), bytes), {.bytes_per_row = c.width * 8},
                            {c.width, c.height, 1});
        queue.write_buffer(*buffer, 0, as_bytes_of(frame.data(), bytes));
        // The list of command buffers is empty; the two writes above are the work, and the index
        // returned tells when their staging memory is free again.
        const SubmissionIndex submitted = queue.submit({});
        // One frame in flight, as the window's frame loop keeps it.
        device.wait_for(previous);
        // The wait is on the frame before, not on this one, so the staging of two frames can be in
        // use at a time. In the first round the index is 0, which belongs to no submission of this
        // loop.
        previous = submitted;
        // After the second frame both sets of staging buffers exist. From here on each write
        // should find one that an earlier frame has given back, so the allocation count must not
        // move.
        if (f == 1) warmed = device.statistics();
      }
      device.poll(true);
      const DeviceStatistics after = device.statistics();
      EXPECT_EQ(after.memory_allocations, warmed.memory_allocations);
      // Two writes a frame, two frames at a time: four staging buffers at most, ever.
      EXPECT_LE(after.staging_buffers_created - start.staging_buffers_created, 4u);
      // After the poll nothing is in flight, but the pool keeps the buffers for the next upload,
      // so idle bytes are expected here and are gone only after the trimming loop below.
      EXPECT_GT(after.idle_staging_bytes, 0u);

      // The last frame arrived whole, in the texture and in the buffer.
      const auto pixels = read_texture(device, *texture);
      ASSERT_EQ(pixels.size(), bytes);
      EXPECT_EQ(std::memcmp(pixels.data(), frame.data(), bytes), 0);
      auto readback = device.create_buffer(
          {.size_bytes = bytes, .usage = BufferUsage::map_read | BufferUsage::copy_dst});
      ASSERT_TRUE(readback);
      auto encoder = device.create_command_encoder();
      encoder.copy_buffer_to_buffer(*buffer, 0, *readback, 0, bytes);
      submit(device, encoder);
      readback->map_read_async([](WorkStatus, const std::string&) {});
      device.poll(true);
      ASSERT_EQ(readback->mapped_bytes().size(), bytes);
      EXPECT_EQ(std::memcmp(readback->mapped_bytes().data(), frame.data(), bytes), 0);
    }
    // Without uploads the pool lets its idle buffers go, and their memory with them.
    const DeviceStatistics busy = device.statistics();
    // Age is counted in submissions and not in time, so empty ones are enough to make the idle
    // buffers old. The poll after each lets it finish before the next. The loop runs 2 *
    // kIdleSubmissions + 3 times, well past one idle period.
    for (uint64_t i = 0; i <= 2 * detail::StagingPool::kIdleSubmissions + 2; ++i) {
      queue.submit({});
      device.poll(true);
    }
    const DeviceStatistics idle = device.statistics();
    EXPECT_EQ(idle.idle_staging_bytes, 0u);
    // Only an upload larger than a quarter of a block has device memory of its own, so only then
    // must the number of live allocations fall. Smaller staging sits in a shared block that can
    // stay alive for its other users.
    if (bytes > detail::MemoryAllocator::kBlockSize / 4) {
      EXPECT_LT(idle.live_memory_allocations, busy.live_memory_allocations);
    }
  }
  expect_clean();
}

// Many small resources share blocks of device memory at distinct aligned places; a large one
// gets memory of its own, freed when it is dropped.
TEST_F(Gpu, resources_share_memory_blocks_and_large_ones_free_their_memory_when_dropped) {
  // The test counts device memory allocations rather than resources, and then reads the contents
  // back to show that sharing did not make two resources overlap.
  const Device& device = gpu.device();
  {
    const DeviceStatistics before = device.statistics();
    constexpr uint32_t kCount = 64;
    std::vector<Buffer> buffers;
    std::vector<Texture> textures;
    for (uint32_t i = 0; i < kCount; ++i) {
      // The four words depend on i in different ways, so a buffer that received a neighbour's data
      // cannot match. The buffer sizes grow by 12 bytes a step, which keeps most of them off the
      // usual alignments and makes the allocator round up the next start.
      const std::array<uint32_t, 4> words{i, i * 3, i * 5, ~i};
      auto buffer = device.create_buffer_with_contents(
          {.label = "korvaine test small buffer", .size_bytes = 4096 + i * 12, .usage = BufferUsage::copy_src},
          as_bytes_of(words.data(), sizeof words));
      auto texture = device.create_texture({.label = "korvaine test small texture",
                                            .size = {16 + i, 8, 1},
                                            .format = TextureFormat::rgba8_unorm,
                                            .usage = TextureUsage::copy_dst | TextureUsage::copy_src});
      ASSERT_TRUE(buffer && texture);
      std::vector<uint8_t> texels((16 + i) * 8 * 4, uint8_t(i));
      device.queue().write_texture({.texture = &*texture}, as_bytes_of(texels.data(), texels.size()), {},
                                   {16 + i, 8, 1});
      buffers.push_back(std::move(*buffer));
      textures.push_back(std::move(*texture));
    }
    const DeviceStatistics made = device.statistics();
    // One block for the buffers, one for the images, one for staging at most.
    EXPECT_LE(made.memory_allocations - before.memory_allocations, 3u);
    // Neighbours do not overlap: every resource kept its own contents.
    auto readback = device.create_buffer(
        {.size_bytes = kCount * 16, .usage = BufferUsage::map_read | BufferUsage::copy_dst});
    ASSERT_TRUE(readback);
    auto encoder = device.create_command_encoder();
    // The first 16 bytes of each buffer go side by side into one readback of 64 * 16 = 1024 bytes,
    // so a single submit and a single mapping serve all of them.
    for (uint32_t i = 0; i < kCount; ++i) encoder.copy_buffer_to_buffer(buffers[i], 0, *readback, i * 16, 16);
    submit(device, encoder);
    readback->map_read_async([](WorkStatus, const std::string&) {});
    device.poll(true);
    for (uint32_t i = 0; i < kCount; ++i) {
      std::array<uint32_t, 4> words{};
      std::memcpy(words.data(), readback->mapped_bytes().data() + i * 16, 16);
      EXPECT_EQ(words, (std::array<uint32_t, 4>{i, i * 3, i * 5, ~i})) << "buffer " << i;
    }
    // Every ninth texture is read: 0, 9 and so on up to 63. The first and last bytes are compared
    // because an overlap with a neighbour would show at the ends first.
    for (uint32_t i = 0; i < kCount; i += 9) {
      const auto pixels = read_texture(device, textures[i]);
      ASSERT_EQ(pixels.size(), size_t(16 + i) * 8 * 4);
      EXPECT_EQ(uint8_t(pixels.front()), uint8_t(i));
      EXPECT_EQ(uint8_t(pixels.back()), uint8_t(i));
    }

    // The snapshot is taken after the readbacks above, so that their buffers do not enter the
    // difference of one allocation checked next.
    const DeviceStatistics small = device.statistics();
    // A buffer as large as a whole block cannot share one, so it has to add exactly one live
    // allocation.
    auto large = device.create_buffer({.label = "korvaine test large buffer",
                                       .size_bytes = detail::MemoryAllocator::kBlockSize,
                                       .usage = BufferUsage::storage});
    ASSERT_TRUE(large);
    EXPECT_EQ(device.statistics().live_memory_allocations, small.live_memory_allocations + 1);
    *large = Buffer();
    // No poll comes before this check: the GPU has not used the buffer, so its memory has to be
    // given back at the moment it is dropped.
    EXPECT_EQ(device.statistics().live_memory_allocations, small.live_memory_allocations);
  }
  expect_clean();
}

// On the CPU device host memory is device memory: initial contents go straight into a new
// buffer, and a buffer can be made over host bytes themselves, holding their owner while it
// lives. Both read back as written, without a staging buffer.
TEST_F(Gpu, host_memory_reaches_buffers_without_staging_copies) {
  const Device& device = gpu.device();
  {
    // 786,437 words, or 3,145,748 bytes: 768 pages of 4096 bytes and 20 bytes more. The span used
    // below starts at word 16, so it begins at byte 64 of the first page and ends 20 bytes into
    // another.
    constexpr size_t kWords = (size_t(3) << 20) / 4 + 5;  // past the small-write size, odd length
    // The memory starts on a page, and the extra 4096 bytes make sure that the page in which the
    // data ends belongs to this allocation too. That matters because host memory is imported in
    // whole pages. Memory from the aligned operator new has to go back through the aligned
    // operator delete, hence the deleter.
    auto words = std::shared_ptr<uint32_t[]>(
        static_cast<uint32_t*>(::operator new(kWords * 4 + 4096, std::align_val_t{4096})),
        [](uint32_t* p) { ::operator delete(p, std::align_val_t{4096}); });
    for (size_t i = 0; i < kWords; ++i) words[i] = uint32_t(i * 2654435761u);
    // Bytes that start inside a page and end inside another.
    const std::span<const std::byte> bytes = as_bytes_of(words.get() + 16, (kWords - 16) * 4);
    const DeviceStatistics before = device.statistics();
    auto copied = device.create_buffer_with_contents(
        {.label = "korvaine test contents", .usage = BufferUsage::copy_src}, bytes);
    ASSERT_TRUE(copied) << copied.error();
    // The shared pointer is passed along with the bytes, and the buffer keeps a copy of it. The
    // use count of 2 below shows this: the host memory cannot be freed while the buffer may still
    // read it.
    auto shared = device.create_buffer_over_host_bytes(
        {.label = "korvaine test host bytes", .usage = BufferUsage::copy_src}, bytes, words);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(shared->size_bytes(), bytes.size());
    EXPECT_EQ(words.use_count(), 2);
    // Neither way of creating a buffer may have used staging: one copies straight into the mapped
    // memory, the other copies nothing.
    EXPECT_EQ(device.statistics().staging_buffers_created, before.staging_buffers_created);
    EXPECT_FALSE(device.create_buffer_over_host_bytes({.label = "korvaine test nothing", .usage = BufferUsage::copy_src},
                                                      {}, words));

    auto readback = device.create_buffer(
        {.size_bytes = bytes.size() * 2, .usage = BufferUsage::map_read | BufferUsage::copy_dst});
    ASSERT_TRUE(readback);
    auto encoder = device.create_command_encoder();
    // Both buffers go into one readback, the copied one in the first half and the shared one in
    // the second, and each half is compared with the same source bytes.
    encoder.copy_buffer_to_buffer(*copied, 0, *readback, 0, bytes.size());
    encoder.copy_buffer_to_buffer(*shared, 0, *readback, bytes.size(), bytes.size());
    submit(device, encoder);
    readback->map_read_async([](WorkStatus, const std::string&) {});
    device.poll(true);
    ASSERT_EQ(readback->mapped_bytes().size(), bytes.size() * 2);
    EXPECT_EQ(std::memcmp(readback->mapped_bytes().data(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(std::memcmp(readback->mapped_bytes().data() + bytes.size(), bytes.data(), bytes.size()), 0);
    *shared = Buffer();
    // The count is back to 1, so dropping the buffer released its owner, and the refused call with
    // no bytes did not keep one either. The drop comes after the poll, when the GPU has finished
    // reading.
    EXPECT_EQ(words.use_count(), 1);
  }
  expect_clean();
}

// A CPU device asked not to import host memory refuses buffers over host bytes, as a device
// that cannot does; its callers' copies still go straight into the buffers.
TEST_F(Gpu, a_device_without_host_import_refuses_buffers_over_host_bytes) {
  {
    // A second device on the same adapter, with its own statistics and its own queue. The submit
    // and poll below have to name it and not gpu.device(). It is dropped at the end of the block,
    // before expect_clean.
    auto copying = gpu.adapter().request_device({.host_memory_import = false});
    ASSERT_TRUE(copying) << copying.error();
    // 65,536 bytes from a page start, used in full: the memory itself would suit an import, so the
    // refusal can only come from the device's setting.
    auto words = std::shared_ptr<uint32_t[]>(
        static_cast<uint32_t*>(::operator new(size_t(1) << 16, std::align_val_t{4096})),
        [](uint32_t* p) { ::operator delete(p, std::align_val_t{4096}); });
    for (size_t i = 0; i < (size_t(1) << 14); ++i) words[i] = uint32_t(i * 40503u);
    const std::span<const std::byte> bytes = as_bytes_of(words.get(), size_t(1) << 16);
    auto shared = copying->create_buffer_over_host_bytes(
        {.label = "korvaine test host bytes", .usage = BufferUsage::copy_src}, bytes, words);
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().find("cannot use host memory directly"), std::string::npos) << shared.error();
    // A refused call must not keep a share of the owner, or the host memory would stay alive with
    // no buffer to release it.
    EXPECT_EQ(words.use_count(), 1);
    const DeviceStatistics before = copying->statistics();
    auto copied = copying->create_buffer_with_contents(
        {.label = "korvaine test contents", .usage = BufferUsage::copy_src}, bytes);
    ASSERT_TRUE(copied) << copied.error();
    // Turning the import off must not bring staging back: this path writes into the new buffer's
    // own memory and does not depend on importing.
    EXPECT_EQ(copying->statistics().staging_buffers_created, before.staging_buffers_created);

    auto readback = copying->create_buffer(
        {.size_bytes = bytes.size(), .usage = BufferUsage::map_read | BufferUsage::copy_dst});
    ASSERT_TRUE(readback);
    auto encoder = copying->create_command_encoder();
    encoder.copy_buffer_to_buffer(*copied, 0, *readback, 0, bytes.size());
    submit(*copying, encoder);
    readback->map_read_async([](WorkStatus, const std::string&) {});
    copying->poll(true);
    ASSERT_EQ(readback->mapped_bytes().size(), bytes.size());
    EXPECT_EQ(std::memcmp(readback->mapped_bytes().data(), bytes.data(), bytes.size()), 0);
  }
  expect_clean();
}

// The clean-up check relies on the validation layer seeing leaked objects: prove it does.
TEST_F(Gpu, validation_layer_reports_a_leaked_vulkan_object) {
  // This goes beneath the layer to the raw Vulkan device, because the layer's own objects release
  // themselves and could not leak this way.
  VkDevice vk = gpu.device().object()->core->device;
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  VkSampler leaked = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSampler(vk, &info, nullptr, &leaked), VK_SUCCESS);
  // finish is called directly and not through expect_clean, since a message is the wanted outcome
  // here. It has to name the sampler, so that some unrelated message cannot satisfy the test.
  const auto messages = gpu.finish();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(joined(messages).find("VkSampler"), std::string::npos) << joined(messages);
}

}  // namespace
}  // namespace korvaine::gpu
