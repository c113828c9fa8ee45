// The PBR shader drawn for real on lavapipe with validation on: a harness binds small test
// textures and buffers to the 23 scene entries and draws one triangle facing the camera into
// an rgba16float target, then reads the pixel at its centre.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/builtin_data.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipelines.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::testing::as_bytes_of;
using gpu::testing::half_to_float;
using gpu::testing::read_texture;
using gpu::testing::submit;

constexpr std::uint32_t size_px = 32;

// One draw's inputs.
struct Scene {
  FrameView3d view;
  SurfaceInput vertex;  // template of the three corners
  MaterialRecord material = default_material_record();
  bool culled = false;                  // the back-face-culling pipeline
  bool reversed = false;                // clockwise as seen from the camera
  std::vector<SurfaceInput> triangles;  // replaces the one facing triangle when given
  std::vector<SurfaceInput> casters;    // drawn into the key shadow map first
  ShadowCamera shadow;
};

class PbrRender : public testing::LavapipeSuite {
 protected:
  static void SetUpTestSuite() {
    LavapipeSuite::SetUpTestSuite();
    if (!gpu_->ok()) return;
    const gpu::Device& device = gpu_->device();
    state_ = new State();
    auto layout = create_scene_bind_group_layout(device);
    auto pipelines = build_scene_pipelines(device, *layout, gpu::TextureFormat::rgba16f, 1,
                                           app::ShadowQuality3d::off);
    ASSERT_TRUE(pipelines) << pipelines.error();
    state_->layout = std::move(*layout);
    state_->pipelines = std::move(*pipelines);
  }
  static void TearDownTestSuite() {
    delete state_;
    state_ = nullptr;
    LavapipeSuite::TearDownTestSuite();
  }

  static Scene default_scene() {
    Scene s;
    s.view.orbit.target = {0, 0, 0};
    s.view.orbit.radius = 1;
    s.view.settings.shadow_quality = app::ShadowQuality3d::off;
    s.view.settings.show_ground = false;
    // Key light from the camera's side, straight on.
    s.view.key_shadow.light_inverse_extent = {1, 0, 0, 0};
    s.vertex.packed_normal = pack_octahedral_normal({1, 0, 0});
    s.vertex.color = {200, 200, 200, 255};
    s.vertex.material_index = 1;
    s.vertex.specular = {10, 10, 10, 128};
    return s;
  }

  // The linear RGB at the centre of the target.
  static std::array<float, 3> draw(const Scene& scene) {
    const gpu::Device& device = gpu_->device();
    const gpu::Queue queue = gpu_->queue();
    auto texture = [&](const char* label, std::uint32_t layers, gpu::TextureFormat format) {
      std::vector<std::uint8_t> zero(std::size_t(gpu::bytes_per_texel(format)) * layers, 0);
      auto t = device.create_texture(
          {.label = label,
           .size = {1, 1, layers},
           .format = format,
           .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst});
      EXPECT_TRUE(t) << t.error();
      queue.write_texture({.texture = &*t}, as_bytes_of(zero.data(), zero.size()), {},
                          {1, 1, layers});
      return std::move(*t);
    };
    auto depth_texture = [&](const char* label) {
      auto t = device.create_texture(
          {.label = label,
           .size = {4, 4, 1},
           .format = gpu::TextureFormat::d32f,
           .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment});
      return std::move(*t);
    };
    auto view_of = [](const gpu::Texture& t,
                      gpu::TextureViewDimension d = gpu::TextureViewDimension::d2) {
      return std::move(*t.create_view({.dimension = d}));
    };
    gpu::Texture atlas = texture("korvaine test atlas", 1, gpu::TextureFormat::rgba8_unorm);
    gpu::Texture plain = texture("korvaine test texture", 1, gpu::TextureFormat::rgba8_unorm);
    gpu::Texture ibl = texture("korvaine test image lighting", 6, gpu::TextureFormat::rgba16f);
    gpu::Texture noise = texture("korvaine test noise", 1, gpu::TextureFormat::rgba8_unorm);
    gpu::Texture key_map = depth_texture("korvaine test key shadow");
    gpu::Texture fill_map = depth_texture("korvaine test fill shadow");
    const auto atlas_view = view_of(atlas, gpu::TextureViewDimension::d2_array);
    const auto plain_view = view_of(plain);
    const auto ibl_view = view_of(ibl, gpu::TextureViewDimension::d2_array);
    const auto noise_view = view_of(noise);
    const auto key_view = view_of(key_map);
    const auto fill_view = view_of(fill_map);
    std::optional<ShadowResources> shadow;
    auto sampler = device.create_sampler({.label = "korvaine test sampler"});
    auto compare = device.create_sampler(
        {.label = "korvaine test comparison", .compare = gpu::CompareFunction::less_equal});

    const Camera camera = lighting_uniforms(scene.view, false, 1.0f, 1.0f);
    const MeshTransform transform;
    const MaterialRecord materials[2] = {default_material_record(), scene.material};
    auto camera_buffer = device.create_buffer_with_contents(
        {.label = "korvaine test camera", .usage = gpu::BufferUsage::uniform},
        as_bytes_of(&camera, sizeof camera));
    auto transform_buffer = device.create_buffer_with_contents(
        {.label = "korvaine test transforms", .usage = gpu::BufferUsage::storage},
        as_bytes_of(&transform, sizeof transform));
    auto material_buffer = device.create_buffer_with_contents(
        {.label = "korvaine test materials", .usage = gpu::BufferUsage::storage},
        as_bytes_of(materials, sizeof materials));
    const auto table = sheen_ggx_table_bytes();
    auto table_buffer = device.create_buffer_with_contents(
        {.label = "korvaine test tables", .usage = gpu::BufferUsage::storage},
        as_bytes_of(table.data(), table.size()));

    std::vector<gpu::BindGroupEntry> entries = {
        {.binding = 0, .buffer = &*camera_buffer},    {.binding = 1, .texture_view = &atlas_view},
        {.binding = 2, .sampler = &*sampler},         {.binding = 3, .texture_view = &key_view},
        {.binding = 4, .sampler = &*compare},         {.binding = 5, .texture_view = &plain_view},
        {.binding = 6, .texture_view = &noise_view},  {.binding = 7, .texture_view = &fill_view},
        {.binding = 8, .texture_view = &ibl_view},    {.binding = 9, .texture_view = &ibl_view},
        {.binding = 10, .sampler = &*sampler},        {.binding = 11, .buffer = &*transform_buffer},
        {.binding = 12, .texture_view = &plain_view}, {.binding = 13, .buffer = &*material_buffer},
    };
    for (std::uint32_t b = 14; b <= 21; ++b)
      entries.push_back({.binding = b, .texture_view = &plain_view});
    entries.push_back({.binding = 22, .buffer = &*table_buffer});
    if (!scene.casters.empty()) {
      auto created = create_shadow_resources(device, *transform_buffer);
      EXPECT_TRUE(created) << created.error();
      shadow = std::move(*created);
      queue.write_buffer(shadow->camera_buffer, 0, as_bytes_of(&scene.shadow, sizeof scene.shadow));
      entries[3].texture_view = &shadow->map_view;
      entries[4].sampler = &shadow->sampler;
    }
    auto group = device.create_bind_group(
        {.label = "korvaine test scene group", .layout = &state_->layout, .entries = entries});
    EXPECT_TRUE(group) << group.error();

    // One triangle in the plane x = 0, facing the camera at +x (right is +y, up is +z).
    std::vector<SurfaceInput> corners = scene.triangles;
    if (corners.empty()) {
      corners.assign(3, scene.vertex);
      corners[0].position = {0, -0.5f, -0.5f};
      corners[1].position = {0, 0.5f, -0.5f};
      corners[2].position = {0, 0, 0.5f};
      if (scene.reversed) std::swap(corners[1].position, corners[2].position);
    }
    auto vertices = device.create_buffer_with_contents(
        {.label = "korvaine test vertices", .usage = gpu::BufferUsage::vertex},
        as_bytes_of(corners.data(), corners.size() * sizeof(SurfaceInput)));

    auto target = device.create_texture(
        {.label = "korvaine test target",
         .size = {size_px, size_px, 1},
         .format = gpu::TextureFormat::rgba16f,
         .usage = gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src});
    auto depth = device.create_texture({.label = "korvaine test depth",
                                        .size = {size_px, size_px, 1},
                                        .format = gpu::TextureFormat::d32f,
                                        .usage = gpu::TextureUsage::render_attachment});
    const auto target_view = view_of(*target);
    const auto depth_view = view_of(*depth);

    auto encoder = device.create_command_encoder("korvaine test draw");
    for (const gpu::TextureView* map : {&key_view, &fill_view}) {
      gpu::RenderPass clear = encoder.begin_render_pass(
          {.label = "korvaine test shadow clear",
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = map}});
      clear.end();
    }
    std::optional<gpu::Buffer> caster_buffer;
    if (shadow) {
      auto created = device.create_buffer_with_contents(
          {.label = "korvaine test casters", .usage = gpu::BufferUsage::vertex},
          as_bytes_of(scene.casters.data(), scene.casters.size() * sizeof(SurfaceInput)));
      caster_buffer = std::move(*created);
      gpu::RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test shadow pass",
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = &shadow->map_view}});
      pass.set_pipeline(shadow->pipeline);
      pass.set_bind_group(0, shadow->bind_group);
      pass.set_vertex_buffer(0, *caster_buffer);
      pass.draw(std::uint32_t(scene.casters.size()), 1);
      pass.end();
    }
    {
      gpu::RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test scene",
           .color_attachments = {{.view = &target_view, .clear_value = {0, 0, 0, 0}}},
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = &depth_view}});
      const PbrPipelineSet& set =
          scene.culled ? state_->pipelines.culled : state_->pipelines.double_sided;
      pass.set_pipeline(set.opaque);
      pass.set_bind_group(0, *group);
      pass.set_vertex_buffer(0, *vertices);
      pass.draw(std::uint32_t(corners.size()), 1);
      pass.end();
    }
    submit(device, encoder);
    const auto bytes = read_texture(device, *target);
    const std::size_t at = (std::size_t(size_px / 2) * size_px + size_px / 2) * 8;
    std::uint16_t half[4];
    std::memcpy(half, bytes.data() + at, 8);
    return {half_to_float(half[0]), half_to_float(half[1]), half_to_float(half[2])};
  }

  struct State {
    gpu::BindGroupLayout layout;
    ScenePipelines pipelines;
  };
  static inline State* state_ = nullptr;
};

TEST_F(PbrRender, key_light_is_linear_and_unlit_surfaces_ignore_lights) {
  auto with_key = [](float intensity, bool lit) {
    Scene s = default_scene();
    s.view.settings.key_light_intensity = intensity;
    if (!lit) s.vertex.specular[3] = 0;
    return draw(s);
  };
  const auto off = with_key(0, true), one = with_key(1, true), two = with_key(2, true);
  EXPECT_GT(one[0], off[0] + 0.05f);
  EXPECT_NEAR(two[0] - off[0], 2 * (one[0] - off[0]), 0.01f * (two[0] - off[0]));

  const auto unlit_one = with_key(1, false), unlit_two = with_key(2, false);
  const float base = document::srgb_byte_to_linear(200);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(unlit_one[c], base, 2e-3f);
    EXPECT_EQ(unlit_one[c], unlit_two[c]);
  }
}

TEST_F(PbrRender, debug_channels_and_culling) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> change;
    std::array<float, 3> expected;
  };
  const float base = document::srgb_byte_to_linear(200);
  const Case cases[] = {
      {"base colour view",
       [](Scene& s) { s.view.settings.material_debug_view = 1; },
       {base, base, base}},
      {"normal view",
       [](Scene& s) { s.view.settings.material_debug_view = 2; },
       {1.0f, 0.5f, 0.5f}},
      {"roughness view",
       [](Scene& s) {
         s.view.settings.material_debug_view = 3;
         s.material.factors[0] = 0.5f;
       },
       {0.5f, 0.5f, 0.5f}},
      {"metallic view",
       [](Scene& s) {
         s.view.settings.material_debug_view = 4;
         s.material.factors[1] = 0.25f;
       },
       {0.25f, 0.25f, 0.25f}},
      {"back face of a single-sided surface is culled",
       [](Scene& s) {
         s.view.settings.material_debug_view = 1;
         s.culled = true;
         s.reversed = true;
       },
       {0, 0, 0}},
      {"back face of a double-sided surface is drawn",
       [](Scene& s) {
         s.view.settings.material_debug_view = 1;
         s.reversed = true;
       },
       {base, base, base}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = default_scene();
    c.change(s);
    const auto pixel = draw(s);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(pixel[i], c.expected[i], 1.0f / 255.0f) << i;
  }
}

// Two triangles of a horizontal square centred on (cx, cy) at height z, facing up.
std::vector<SurfaceInput> square(const SurfaceInput& vertex, float cx, float cy, float half,
                                 float z) {
  std::vector<SurfaceInput> out(6, vertex);
  const std::array<std::array<float, 2>, 6> corners = {
      {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}}};
  for (int i = 0; i < 6; ++i) {
    out[i].position = {cx + corners[i][0] * half, cy + corners[i][1] * half, z};
    out[i].packed_normal = pack_octahedral_normal({0, 0, 1});
  }
  return out;
}

TEST_F(PbrRender, a_caster_shadows_the_plane_below_it) {
  for (app::ShadowQuality3d quality :
       {app::ShadowQuality3d::hard, app::ShadowQuality3d::soft_high}) {
    SCOPED_TRACE(int(quality));
    // Looking straight down at (0.225, 0) on the plane z = 0; the key light comes from
    // (0.6, 0, 0.8), so a square at height 0.5 over x 0.4..0.8 throws its shadow onto
    // x 0.025..0.425, under the centre pixel but clear of the square itself.
    Scene lit = default_scene();
    lit.view.orbit.target = {0.225f, 0, 0};
    lit.view.orbit.pitch = 1.5707f;
    lit.view.settings.shadow_quality = quality;
    lit.view.settings.fill_light_intensity = 0;
    const Vec4 light{0.6f, 0, 0.8f, 0.5f};
    lit.view.key_shadow = {.center = {0.4f, 0, 0.25f, 0},
                           .right_inverse_extent = {0, 1, 0, 0.5f},
                           .up_inverse_extent = {-0.8f, 0, 0.6f, 0.5f},
                           .light_inverse_extent = light};
    lit.shadow.center = lit.view.key_shadow.center;
    lit.shadow.right_inverse_extent = lit.view.key_shadow.right_inverse_extent;
    lit.shadow.up_inverse_extent = lit.view.key_shadow.up_inverse_extent;
    lit.shadow.light_inverse_extent = light;
    lit.triangles = square(lit.vertex, 0, 0, 2, 0);
    // A caster elsewhere keeps the same shadow set-up for the lit reference.
    Scene shadowed = lit;
    lit.casters = square(lit.vertex, -1.5f, 1.5f, 0.1f, 0.5f);
    shadowed.casters = square(lit.vertex, 0.6f, 0, 0.2f, 0.5f);
    const auto a = draw(lit);
    const auto b = draw(shadowed);
    shadowed.view.settings.material_debug_view = 5;
    EXPECT_NEAR(draw(shadowed)[0], 0.0f, 0.05f);  // the key light's visibility there
    EXPECT_GT(a[0], 0.1f);
    EXPECT_LE(b[0], 0.5f * a[0]) << a[0] << " " << b[0];
  }
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
