// The PBR shader drawn for real on lavapipe with validation on: a harness binds small test
// textures and buffers to the 23 scene entries and draws one triangle facing the camera into
// an rgba16float target, then reads the pixel at its centre.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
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

// Side of the square target. The centre pixel is row 16, column 16, half a pixel away from the
// exact middle.
constexpr std::uint32_t size_px = 32;

// One draw's inputs.
struct Scene {
  FrameView3d view;
  SurfaceInput vertex;  // template of the three corners
  // Bound as record 1 of two; record 0 stays the default material.
  MaterialRecord material = default_material_record();
  bool culled = false;                  // the back-face-culling pipeline
  bool simple_only = false;             // the set built for simple shading only
  // Not owned, so it must outlive the draw. It takes precedence over simple_only.
  const ScenePipelines* pipelines = nullptr;  // replaces the suite's sets when given
  bool reversed = false;                // clockwise as seen from the camera
  // When set, vertex and reversed have no effect, and every three entries form one triangle.
  std::vector<SurfaceInput> triangles;  // replaces the one facing triangle when given
  // Drawn into the shadow map but not into the image, so a caster does not cover the surface it
  // shades. A non-empty list also makes the draw bind real shadow resources at bindings 3 and 4.
  std::vector<SurfaceInput> casters;    // drawn into the key shadow map first
  ShadowCamera shadow;
  // A 2 × 2 texture of one texel bound at a grid-atlas binding (5, 12, 14 to 21) in place of
  // the atlas's empty-texel fill.
  std::map<std::uint32_t, std::array<std::uint8_t, 4>> texels;
  float environment = 0;  // uniform radiance of the image lighting's room layers
};

// The empty-texel fill of each grid atlas binding, and whether the atlas is sRGB.
struct GridBinding {
  std::uint32_t binding;
  std::array<std::uint8_t, 4> fill;
  bool srgb;
};
// Row i becomes texture i and view i in draw_image, so this order is what ties each view to its
// binding number.
constexpr GridBinding grid_bindings[] = {
    {5, {0, 0, 0, 0}, false},          {12, {255, 255, 255, 255}, true},
    {14, {255, 255, 255, 255}, false}, {15, {128, 128, 255, 255}, false},
    {16, {255, 255, 255, 255}, true},  {17, {255, 255, 255, 255}, false},
    {18, {255, 255, 255, 255}, true},  {19, {255, 255, 255, 255}, false},
    {20, {128, 128, 255, 255}, false}, {21, {255, 255, 255, 255}, true},
};

// The rectangle of texel 0 of a 2 × 2 grid atlas, and the no-cell marker.
const std::array<std::uint16_t, 4> first_cell = quantize_rect({0.25f, 0.25f, 0.25f, 0.25f});
// In a row of two texels the first has its centre at 0.25, while 0.5 is the border between them,
// so the marker cannot be mistaken for a texel centre.
const std::array<std::uint16_t, 4> no_cell = quantize_rect({0.5f, 0.5f, 0.5f, 0.5f});

// Builds the bind group layout and two pipeline sets once for the suite and keeps them in state_,
// while each draw makes its own textures, buffers and bind group. A test takes default_scene(),
// changes what it studies and calls draw() for the centre pixel or draw_image() for the whole
// target. No draw alters state_, so the tests do not depend on their order.
class PbrRender : public testing::LavapipeSuite {
 protected:
  static void SetUpTestSuite() {
    LavapipeSuite::SetUpTestSuite();
    // Without a device state_ stays null, and the delete in the teardown then does nothing.
    if (!gpu_->ok()) return;
    const gpu::Device& device = gpu_->device();
    // Allocated before the checks below: a failed ASSERT_TRUE returns from this function, and the
    // teardown still frees the object.
    state_ = new State();
    auto layout = create_scene_bind_group_layout(device);
    // Built for hard shadows, which share soft_high's sample counts and compile the shadow-map
    // filtering, so the scenes' shadow mode (off, hard or soft_high) picks the path per draw.
    auto pipelines = build_scene_pipelines(device, *layout, gpu::TextureFormat::rgba16f, 1,
                                           ShadowQuality3d::hard);
    ASSERT_TRUE(pipelines) << pipelines.error();
    // The trailing true asks for the build with simple shading only, which Scene::simple_only
    // picks later.
    auto simple = build_scene_pipelines(device, *layout, gpu::TextureFormat::rgba16f, 1,
                                        ShadowQuality3d::hard, ScenePipelineSlots::all(),
                                        false, nullptr, true);
    ASSERT_TRUE(simple) << simple.error();
    state_->layout = std::move(*layout);
    state_->pipelines = std::move(*pipelines);
    state_->simple_pipelines = std::move(*simple);
  }
  static void TearDownTestSuite() {
    // The GPU objects in state_ are released before the base class's teardown runs.
    delete state_;
    state_ = nullptr;
    LavapipeSuite::TearDownTestSuite();
  }

  // A grey surface at the origin, seen from one unit away on +x, with shadows and ground off.
  // Normal, view and key light all run along +x, so their directions coincide at the centre pixel;
  // the clearcoat and sheen predictions below depend on that.
  static Scene default_scene() {
    Scene s;
    s.view.orbit.target = {0, 0, 0};
    s.view.orbit.radius = 1;
    s.view.settings.shadow_quality = ShadowQuality3d::off;
    s.view.settings.show_ground = false;
    // Key light from the camera's side, straight on.
    s.view.key_shadow.light_inverse_extent = {1, 0, 0, 0};
    s.vertex.packed_normal = pack_octahedral_normal({1, 0, 0});
    s.vertex.color = {200, 200, 200, 255};
    // Selects the scene's own record in draw_image's two-record array; with 0 the changes a test
    // makes to Scene::material would not show.
    s.vertex.material_index = 1;
    // The fourth byte decides whether the surface is lit: the unlit test sets it to 0 and then
    // sees the bare base colour.
    s.vertex.specular = {10, 10, 10, 128};
    // Leaves the surface without an atlas cell; the tests of the maps put first_cell here.
    s.vertex.bump_rect = no_cell;
    return s;
  }

  // The linear RGB at the centre of the target.
  static std::array<float, 3> draw(const Scene& scene) {
    // The image is row-major, so the centre is at index 16 × 32 + 16 = 528.
    return draw_image(scene)[std::size_t(size_px / 2) * size_px + size_px / 2];
  }

  // Every pixel of the target, rows from the top.
  static std::vector<std::array<float, 3>> draw_image(const Scene& scene) {
    // Works in stages: small textures, uniform and storage buffers, the bind group, the shadow and
    // scene passes, then the read-back. The bind group entries hold plain pointers to the local
    // views, buffers and samplers, so these must stay in place until the group has been created.
    const gpu::Device& device = gpu_->device();
    const gpu::Queue queue = gpu_->queue();
    // Makes a zero-filled texture of one texel per layer. The upload is texel size times layers,
    // so six layers of rgba16f take 8 × 6 = 48 bytes.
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
    // These maps are cleared by a render pass before they are sampled, so they need the attachment
    // usage besides the binding one.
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
    gpu::Texture ibl = texture("korvaine test image lighting", 6, gpu::TextureFormat::rgba16f);
    {
      // Room layers (diffuse and specular 0, sheen 3) at the uniform radiance; lamps dark.
      std::vector<std::uint16_t> texels(6 * 4, 0);
      // Layer n starts at element n × 4, so layer 3 fills elements 12 to 15. The other layers keep
      // the zeros, alpha included.
      for (int layer : {0, 3}) {
        for (int c = 0; c < 3; ++c) texels[layer * 4 + c] = half_bits(scene.environment);
        texels[layer * 4 + 3] = half_bits(1.0f);
      }
      queue.write_texture({.texture = &ibl}, as_bytes_of(texels.data(), texels.size() * 2), {},
                          {1, 1, 6});
    }
    std::vector<gpu::Texture> grid;
    std::vector<gpu::TextureView> grid_views;
    // Without the reserve, a growing vector would move textures of which views have already been
    // made.
    grid.reserve(std::size(grid_bindings));
    grid_views.reserve(std::size(grid_bindings));
    for (const GridBinding& g : grid_bindings) {
      // Scene::texels is looked up by the bindings of the table, so a key outside grid_bindings
      // has no effect.
      const auto found = scene.texels.find(g.binding);
      const std::array<std::uint8_t, 4> texel = found == scene.texels.end() ? g.fill : found->second;
      auto t = device.create_texture(
          {.label = "korvaine test grid atlas",
           .size = {2, 2, 1},
           .format = g.srgb ? gpu::TextureFormat::rgba8_srgb : gpu::TextureFormat::rgba8_unorm,
           .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst});
      EXPECT_TRUE(t) << t.error();
      std::vector<std::uint8_t> bytes;
      // All four texels are alike, so neither the position sampled nor filtering between
      // neighbours can change the value the shader reads.
      for (int i = 0; i < 4; ++i) bytes.insert(bytes.end(), texel.begin(), texel.end());
      queue.write_texture({.texture = &*t}, as_bytes_of(bytes.data(), bytes.size()), {}, {2, 2, 1});
      grid.push_back(std::move(*t));
      grid_views.push_back(std::move(*grid.back().create_view({})));
    }
    gpu::Texture noise = texture("korvaine test noise", 1, gpu::TextureFormat::rgba8_unorm);
    gpu::Texture key_map = depth_texture("korvaine test key shadow");
    gpu::Texture fill_map = depth_texture("korvaine test fill shadow");
    // An array view even for the atlas with its single layer: a view's dimension must match what
    // the layout declares for the binding, whatever the number of layers.
    const auto atlas_view = view_of(atlas, gpu::TextureViewDimension::d2_array);
    const auto ibl_view = view_of(ibl, gpu::TextureViewDimension::d2_array);
    const auto noise_view = view_of(noise);
    const auto key_view = view_of(key_map);
    const auto fill_view = view_of(fill_map);
    // Stays empty for a scene without casters. Whether it holds a value decides later if the
    // caster pass is recorded.
    std::optional<ShadowResources> shadow;
    auto sampler = device.create_sampler({.label = "korvaine test sampler"});
    auto compare = device.create_sampler(
        {.label = "korvaine test comparison", .compare = gpu::CompareFunction::less_equal});

    const Camera camera = lighting_uniforms(scene.view, false, 1.0f, 1.0f);
    const MeshTransform transform;
    // SurfaceInput::material_index picks from this array: 0 gives the default record, 1 the
    // scene's.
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

    // The first five entries must stay in the order of bindings 0 to 4, because the caster branch
    // below replaces entries[3] and entries[4] by position. That works only before the sort.
    std::vector<gpu::BindGroupEntry> entries = {
        {.binding = 0, .buffer = &*camera_buffer},   {.binding = 1, .texture_view = &atlas_view},
        {.binding = 2, .sampler = &*sampler},        {.binding = 3, .texture_view = &key_view},
        {.binding = 4, .sampler = &*compare},        {.binding = 6, .texture_view = &noise_view},
        {.binding = 7, .texture_view = &fill_view},  {.binding = 8, .texture_view = &ibl_view},
        {.binding = 9, .texture_view = &ibl_view},   {.binding = 10, .sampler = &*sampler},
        {.binding = 11, .buffer = &*transform_buffer}, {.binding = 13, .buffer = &*material_buffer},
        {.binding = 22, .buffer = &*table_buffer},
    };
    // These ten entries join the thirteen above to make the 23 of the scene layout.
    for (std::size_t i = 0; i < std::size(grid_bindings); ++i)
      entries.push_back({.binding = grid_bindings[i].binding, .texture_view = &grid_views[i]});
    if (!scene.casters.empty()) {
      // Takes the transform buffer the scene group binds too, so casters and receivers are placed
      // by the same transform.
      auto created = create_shadow_resources(device, *transform_buffer);
      EXPECT_TRUE(created) << created.error();
      shadow = std::move(*created);
      // This camera has to describe the same box as the view's key_shadow, or the shader would
      // look up the map in the wrong place. set_key_shadow() writes both.
      queue.write_buffer(shadow->camera_buffer, 0, as_bytes_of(&scene.shadow, sizeof scene.shadow));
      entries[3].texture_view = &shadow->map_view;
      entries[4].sampler = &shadow->sampler;
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    auto group = device.create_bind_group(
        {.label = "korvaine test scene group", .layout = &state_->layout, .entries = entries});
    EXPECT_TRUE(group) << group.error();

    // One triangle in the plane x = 0, facing the camera at +x (right is +y, up is +z).
    std::vector<SurfaceInput> corners = scene.triangles;
    // Bottom left, bottom right, top: counter-clockwise from the camera. The origin lies inside,
    // as the triangle spans y from -0.25 to 0.25 at z = 0, so the centre pixel is covered.
    if (corners.empty()) {
      corners.assign(3, scene.vertex);
      corners[0].position = {0, -0.5f, -0.5f};
      corners[1].position = {0, 0.5f, -0.5f};
      corners[2].position = {0, 0, 0.5f};
      // Swapping two corners turns the winding round and leaves the stored normal as it is, so a
      // culled draw differs by its winding alone.
      if (scene.reversed) std::swap(corners[1].position, corners[2].position);
    }
    auto vertices = device.create_buffer_with_contents(
        {.label = "korvaine test vertices", .usage = gpu::BufferUsage::vertex},
        as_bytes_of(corners.data(), corners.size() * sizeof(SurfaceInput)));

    // The float format keeps linear values above 1 without clamping, and copy_src lets the pixels
    // be read back.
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
    // Passes without draws give both small maps defined contents before the scene shader samples
    // them. They are needed with casters too, since the fill map stays bound then.
    for (const gpu::TextureView* map : {&key_view, &fill_view}) {
      gpu::RenderPass clear = encoder.begin_render_pass(
          {.label = "korvaine test shadow clear",
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = map}});
      clear.end();
    }
    // Declared outside the branch so that the buffer still exists when the encoder is submitted.
    std::optional<gpu::Buffer> caster_buffer;
    if (shadow) {
      auto created = device.create_buffer_with_contents(
          {.label = "korvaine test casters", .usage = gpu::BufferUsage::vertex},
          as_bytes_of(scene.casters.data(), scene.casters.size() * sizeof(SurfaceInput)));
      caster_buffer = std::move(*created);
      // Recorded ahead of the scene pass, which samples the map this pass fills.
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
      // The colour is cleared to zero, so a triangle that is culled leaves a black pixel; the
      // culling case expects exactly that.
      gpu::RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test scene",
           .color_attachments = {{.view = &target_view, .clear_value = {0, 0, 0, 0}}},
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = &depth_view}});
      // An explicit set wins over simple_only, and that wins over the suite's general set.
      // Double-sided pipelines are used unless culled is set, so winding has no influence on the
      // other tests.
      const ScenePipelines& pipelines = scene.pipelines     ? *scene.pipelines
                                        : scene.simple_only ? state_->simple_pipelines
                                                            : state_->pipelines;
      const PbrPipelineSet& set = scene.culled ? pipelines.culled : pipelines.double_sided;
      pass.set_pipeline(set.opaque);
      pass.set_bind_group(0, *group);
      pass.set_vertex_buffer(0, *vertices);
      pass.draw(std::uint32_t(corners.size()), 1);
      pass.end();
    }
    submit(device, encoder);
    const auto bytes = read_texture(device, *target);
    std::vector<std::array<float, 3>> pixels(std::size_t(size_px) * size_px);
    // A pixel is four 16-bit halves, 8 bytes, of which the alpha is dropped. The offset i × 8
    // takes the rows as tightly packed, 32 × 8 = 256 bytes each.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      std::uint16_t half[4];
      std::memcpy(half, bytes.data() + i * 8, 8);
      pixels[i] = {half_to_float(half[0]), half_to_float(half[1]), half_to_float(half[2])};
    }
    return pixels;
  }

  // Held through a pointer so that the suite's set-up and teardown decide its lifetime. As a plain
  // static object it would keep its GPU handles until the program exits.
  struct State {
    gpu::BindGroupLayout layout;
    ScenePipelines pipelines;
    ScenePipelines simple_pipelines;
  };
  static inline State* state_ = nullptr;
};

// Draws with the key light at 0, 1 and 2. Subtracting the first result takes away the ambient and
// fill light, and what is left must double with the intensity. A surface marked unlit must show
// its base colour at both intensities.
TEST_F(PbrRender, key_light_is_linear_and_unlit_surfaces_ignore_lights) {
  auto with_key = [](float intensity, bool lit) {
    Scene s = default_scene();
    s.view.settings.key_light_intensity = intensity;
    if (!lit) s.vertex.specular[3] = 0;
    return draw(s);
  };
  const auto off = with_key(0, true), one = with_key(1, true), two = with_key(2, true);
  // Shows first that the light adds something; if all three pixels were equal, the doubling check
  // would pass with zero on both sides.
  EXPECT_GT(one[0], off[0] + 0.05f);
  EXPECT_NEAR(two[0] - off[0], 2 * (one[0] - off[0]), 0.01f * (two[0] - off[0]));

  const auto unlit_one = with_key(1, false), unlit_two = with_key(2, false);
  const float base = document::srgb_byte_to_linear(200);
  for (int c = 0; c < 3; ++c) {
    // The sRGB byte 200 is about 0.578 in linear light.
    EXPECT_NEAR(unlit_one[c], base, 2e-3f);
    // Compared exactly, because the light's intensity must not enter the result at all.
    EXPECT_EQ(unlit_one[c], unlit_two[c]);
  }
}

// The set compiled for simple shading only draws what the general set draws with simple
// shading chosen, and keeps to it when the frame's uniform asks for full shading.
TEST_F(PbrRender, the_simple_shading_set_draws_the_general_sets_simple_image) {
  // Returns the whole target, and the comparisons below are exact, so one differing pixel is
  // enough to tell two images apart.
  auto image = [](bool simple_setting, bool simple_only) {
    Scene s = default_scene();
    s.environment = 0.5f;
    s.view.settings.simple_shading = simple_setting;
    s.simple_only = simple_only;
    return draw_image(s);
  };
  const auto general_simple = image(true, false);
  EXPECT_EQ(image(true, true), general_simple);
  EXPECT_EQ(image(false, true), general_simple);
  // Full shading has to look different in this scene, otherwise the two equalities above would
  // hold whatever the sets do.
  EXPECT_NE(image(false, false), general_simple);
}

TEST_F(PbrRender, each_material_channel_shows_its_own_quantity_and_culling_holds) {
  struct Case {
    const char* name;
    // Applied to a fresh default_scene(), so no case inherits the changes of another.
    std::function<void(Scene&)> change;
    std::array<float, 3> expected;
  };
  const float base = document::srgb_byte_to_linear(200);
  // One surface whose quantities all differ: a half-opaque, half-metallic base of 200 facing
  // +x (normal view 1, 0.5, 0.5), roughness 0.5, a dielectric F0 of 0.04 at strength 0.5, and
  // a sheen; each channel must show its own.
  auto distinct = [](Scene& s) {
    s.vertex.color[3] = 128;
    s.material.factors[0] = 0.5f;
    // The metalness, which also weights f0 below: three quarters of the dielectric part and one
    // quarter of the base.
    s.material.factors[1] = 0.25f;
    s.material.dielectric_specular = {0.04f, 0.04f, 0.04f, 0.5f};
    s.material.sheen = {0.8f, 0.4f, 0.1f, 0.3f};
  };
  // The returned function copies distinct and n, because it runs after this call has ended.
  auto channel = [distinct](std::uint32_t n) {
    return [distinct, n](Scene& s) {
      distinct(s);
      s.view.settings.material_debug_view = n;
    };
  };
  // The dielectric part is 0.04 × 0.5 × 0.75 = 0.015 and the metallic part 0.578 × 0.25 = 0.144,
  // about 0.159 together.
  const float f0 = 0.04f * 0.5f * 0.75f + base * 0.25f;
  const Case cases[] = {
      {"1 base colour", channel(1), {base, base, base}},
      {"2 opacity", channel(2), {128 / 255.0f, 128 / 255.0f, 128 / 255.0f}},
      {"3 normals", channel(3), {1.0f, 0.5f, 0.5f}},
      {"4 roughness", channel(4), {0.5f, 0.5f, 0.5f}},
      {"5 metalness", channel(5), {0.25f, 0.25f, 0.25f}},
      {"6 specular F0", channel(6), {f0, f0, f0}},
      {"7 transmission of an opaque surface", channel(7), {0, 0, 0}},
      {"7 transmission of glass",
       [](Scene& s) {
         s.view.settings.material_debug_view = 7;
         // factors[3] carries bit flags as a byte divided by 255, so bit 32 is written as 32 /
         // 255. The surface of distinct leaves it unset, and its channel 7 is therefore 0 in the
         // case before.
         s.material.factors[3] = 32 / 255.0f;  // transmissive
         s.material.volume[0] = 0.75f;
       },
       {0.75f, 0.75f, 0.75f}},
      {"8 sheen", channel(8), {0.8f, 0.4f, 0.1f}},
      {"back face of a single-sided surface is culled",
       [](Scene& s) {
         // Shows the base colour and not the shaded one, so the black expected here means that
         // nothing was drawn, not that the face was dark.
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
// Aims the key light's shadow box (the view's and the shadow camera's alike); its right axis is
// +y with the inverse extent 0.5.
void set_key_shadow(Scene& s, Vec4 center, Vec4 up, Vec4 light) {
  // The scene shader reads the view's copy to look up the map, and the caster pass draws with the
  // shadow camera's copy, so the two are always set together. In up and light the first three
  // components are a direction and the fourth is the inverse extent along it.
  s.view.key_shadow = {.center = center,
                       .right_inverse_extent = {0, 1, 0, 0.5f},
                       .up_inverse_extent = up,
                       .light_inverse_extent = light};
  s.shadow.center = center;
  s.shadow.right_inverse_extent = s.view.key_shadow.right_inverse_extent;
  s.shadow.up_inverse_extent = up;
  s.shadow.light_inverse_extent = light;
}

// Six vertices in two triangles, both counter-clockwise from above. Everything but position and
// normal is copied from vertex. half is half the side: a centre of 0.6 and a half of 0.2 cover x
// from 0.4 to 0.8.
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

// Compares two scenes that differ only in where the caster stands, once in the shaded pixel and
// once in the bare visibility of the key light.
TEST_F(PbrRender, a_caster_shadows_the_plane_below_it) {
  for (ShadowQuality3d quality :
       {ShadowQuality3d::hard, ShadowQuality3d::soft_high}) {
    SCOPED_TRACE(int(quality));
    // Looking straight down at (0.225, 0) on the plane z = 0; the key light comes from
    // (0.6, 0, 0.8), so a square at height 0.5 over x 0.4..0.8 throws its shadow onto
    // x 0.025..0.425, under the centre pixel but clear of the square itself.
    Scene lit = default_scene();
    lit.view.orbit.target = {0.225f, 0, 0};
    // Just under half of pi, which keeps the view direction from lining up exactly with the
    // vertical.
    lit.view.orbit.pitch = 1.5707f;
    lit.view.settings.shadow_quality = quality;
    // Leaves the key light as the only direct light, so no second light brightens the shadow.
    lit.view.settings.fill_light_intensity = 0;
    // The light falls 0.8 for every 0.6 sideways, so a height of 0.5 shifts the shadow by 0.375: x
    // 0.4 to 0.8 lands on 0.025 to 0.425. The up axis is at right angles to the light, as -0.8 ×
    // 0.6 + 0.6 × 0.8 = 0.
    set_key_shadow(lit, {0.4f, 0, 0.25f, 0}, {-0.8f, 0, 0.6f, 0.5f}, {0.6f, 0, 0.8f, 0.5f});
    lit.triangles = square(lit.vertex, 0, 0, 2, 0);
    // A caster elsewhere keeps the same shadow set-up for the lit reference.
    Scene shadowed = lit;
    // The shadow of this one is centred at x = -1.5 - 0.375 = -1.875, far from the point looked
    // at.
    lit.casters = square(lit.vertex, -1.5f, 1.5f, 0.1f, 0.5f);
    shadowed.casters = square(lit.vertex, 0.6f, 0, 0.2f, 0.5f);
    const auto a = draw(lit);
    const auto b = draw(shadowed);
    // Set after b has been drawn, so b is the shaded pixel and the next draw gives the visibility
    // alone.
    shadowed.view.settings.material_debug_view = 9;
    // The key light's visibility there: none under the hard edge; the soft light (about 22°
    // across for this preset) leaves the point, 0.4 wide and 0.5 below its caster, in the
    // penumbra.
    const float visibility = draw(shadowed)[0];
    if (quality == ShadowQuality3d::hard) {
      EXPECT_NEAR(visibility, 0.0f, 0.05f);
    } else {
      EXPECT_LE(visibility, 0.4f);
    }
    // The lit pixel must be clearly bright before the ratio below means anything. Ambient light
    // remains in the shadow, so the limit there is half and not zero.
    EXPECT_GT(a[0], 0.1f);
    EXPECT_LE(b[0], 0.5f * a[0]) << a[0] << " " << b[0];
  }
}

// Looking straight down at the plane z = 0 under the edge x = 0.25 of a caster's shadow (the
// light straight above), with the key light's visibility as the image; `s` is the default scene.
Scene shadow_edge_scene(Scene s, ShadowQuality3d quality) {
  s.view.orbit.pitch = 1.5707f;
  s.view.settings.shadow_quality = quality;
  s.view.settings.material_debug_view = 9;
  set_key_shadow(s, {0, 0, 0.25f, 0}, {-1, 0, 0, 0.5f}, {0, 0, 1, 0.5f});
  s.triangles = square(s.vertex, 0, 0, 2, 0);
  // The square covers x from 0.25 to 2.25, and under a vertical light its shadow has the same
  // outline. The square is not part of the image, so it does not hide the edge.
  s.casters = square(s.vertex, 1.25f, 0, 1, 0.5f);
  return s;
}

TEST_F(PbrRender, soft_shadows_have_a_wider_penumbra_than_hard_ones) {
  // The visibility counted where it is neither fully lit nor fully shadowed.
  auto penumbra_pixels = [](ShadowQuality3d quality) {
    std::size_t partial = 0, dark = 0;
    // Each comparison adds 0 or 1. Pixels at 0.95 or above are lit and go into neither count.
    for (const auto& p : draw_image(shadow_edge_scene(default_scene(), quality))) {
      partial += p[0] > 0.05f && p[0] < 0.95f;
      dark += p[0] <= 0.05f;
    }
    // Makes sure that the shadow is in the picture; without it the number of partial pixels would
    // say nothing.
    EXPECT_GT(dark, 0u);
    return partial;
  };
  const std::size_t hard = penumbra_pixels(ShadowQuality3d::hard);
  const std::size_t ultra = penumbra_pixels(ShadowQuality3d::soft_ultra);
  // The lower bound of 1 keeps the test strict when the hard edge has no partial pixel at all: the
  // soft one must then still have more than two.
  EXPECT_GT(ultra, 2 * std::max<std::size_t>(hard, 1)) << hard << " against " << ultra;
}

// The sample counts reach the shader as specialization constants: a set built for soft_low
// draws one soft shadow differently from a soft_ultra set, and a soft_high set (8 and 16, the
// shader's defaults) as the suite's set built for hard does. A set built for off has no
// shadow-map filtering: the key light's visibility is 1 even under the caster.
TEST_F(PbrRender, shadow_sample_counts_are_the_sets_own) {
  const gpu::Device& device = gpu_->device();
  auto image_with = [&](ShadowQuality3d set_quality) {
    // One slot is enough, since draw_image takes the opaque double-sided pipeline when culled is
    // not set.
    auto set = build_scene_pipelines(device, state_->layout, gpu::TextureFormat::rgba16f, 1,
                                     set_quality, {ScenePipelineSlot::surface_double_sided},
                                     false);
    EXPECT_TRUE(set) << set.error();
    // The scene asks for soft_ultra whatever the set was built for, so a difference between images
    // comes from the set.
    Scene s = shadow_edge_scene(default_scene(), ShadowQuality3d::soft_ultra);
    // Points at a local of this lambda, which is alive until draw_image has returned.
    s.pipelines = &*set;
    return draw_image(s);
  };
  const auto suite =
      draw_image(shadow_edge_scene(default_scene(), ShadowQuality3d::soft_ultra));
  EXPECT_EQ(image_with(ShadowQuality3d::soft_high), suite);
  EXPECT_NE(image_with(ShadowQuality3d::soft_low),
            image_with(ShadowQuality3d::soft_ultra));
  // Proves that the reference image contains a shadow. Otherwise the equality above could hold
  // between two images that are lit all over.
  float darkest = 1.0f;
  for (const auto& texel : suite) darkest = std::min(darkest, texel[0]);
  EXPECT_LT(darkest, 0.5f);
  for (const auto& texel : image_with(ShadowQuality3d::off)) {
    EXPECT_EQ(texel, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  }
}

// ---- CPU references of the shader's terms at normal incidence (n = v = l = h) ----

struct Tables {
  // The same bytes the shader gets at binding 22, read as floats: first 16 × 16 = 256 sheen
  // values, then 64 × 64 pairs for the specular term. In both parts a row is one roughness and a
  // column one cosine.
  std::vector<float> f;
  Tables() {
    const auto bytes = sheen_ggx_table_bytes();
    f.resize(bytes.size() / 4);
    // Copies the full byte count into a vector sized by a division by 4, so the table's length has
    // to be a multiple of 4.
    std::memcpy(f.data(), bytes.data(), bytes.size());
  }
  float sheen(float cosine, float roughness) const {
    return bilinear(cosine, roughness, 15, [&](int c, int r) { return f[r * 16 + c]; });
  }
  // The two values of a pair lie side by side, hence the starts 256 and 257. Column 63 of row 0 is
  // read from 256 + 126 = 382 and from 383.
  std::array<float, 2> ggx(float nv, float roughness) const {
    return {bilinear(nv, roughness, 63, [&](int c, int r) { return f[256 + (r * 64 + c) * 2]; }),
            bilinear(nv, roughness, 63, [&](int c, int r) { return f[257 + (r * 64 + c) * 2]; })};
  }
  // last is the highest index, not the count: with 15, an x of 0.5 becomes 7.5, halfway between
  // entries 7 and 8. At x = 1 both neighbours are entry 15 and the fraction is 0, so the read
  // stays inside the table. Inputs outside 0 to 1 take the edge value.
  template <class At>
  static float bilinear(float x, float y, int last, At at) {
    const float qx = std::clamp(x, 0.0f, 1.0f) * last, qy = std::clamp(y, 0.0f, 1.0f) * last;
    const int lx = int(qx), ly = int(qy), hx = std::min(lx + 1, last), hy = std::min(ly + 1, last);
    const float fx = qx - lx, fy = qy - ly;
    const float a = at(lx, ly) + (at(hx, ly) - at(lx, ly)) * fx;
    const float b = at(lx, hy) + (at(hx, hy) - at(lx, hy)) * fx;
    return a + (b - a) * fy;
  }
};

constexpr float pi = 3.14159265358979f;

// Thin-film Fresnel over f0 at normal incidence.
std::array<float, 3> film_fresnel(float f0, float film_ior, float thickness_nm) {
  // Gives the RGB weight of one interference order, from a path difference in nanometres (the 1e-9
  // turns it into metres) and a phase shift per channel. Each XYZ response is a Gaussian times a
  // cosine; the X response has a second lobe, added after the loop. The sums are then normalised
  // and mixed into RGB.
  auto sensitivity = [](double opd, std::array<double, 3> shift) {
    const double phase = 2 * pi * opd * 1e-9;
    const double amplitude[3] = {5.4856e-13, 4.4201e-13, 5.2481e-13};
    const double position[3] = {1.6810e6, 1.7953e6, 2.2084e6};
    const double variance[3] = {4.3278e9, 9.3046e9, 6.6121e9};
    double xyz[3];
    for (int i = 0; i < 3; ++i)
      xyz[i] = amplitude[i] * std::sqrt(2 * pi * variance[i]) *
               std::cos(position[i] * phase + shift[i]) * std::exp(-phase * phase * variance[i]);
    xyz[0] += 9.7470e-14 * std::sqrt(2 * pi * 4.5282e9) * std::cos(2.2399e6 * phase + shift[0]) *
              std::exp(-4.5282e9 * phase * phase);
    for (double& v : xyz) v /= 1.0685e-7;
    return std::array<double, 3>{
        3.2404542 * xyz[0] - 1.5371385 * xyz[1] - 0.4985314 * xyz[2],
        -0.9692660 * xyz[0] + 1.8760108 * xyz[1] + 0.0415560 * xyz[2],
        0.0556434 * xyz[0] - 0.2040259 * xyz[1] + 1.0572252 * xyz[2]};
  };
  // A film of no thickness leaves the plain reflectance, which the last case of the layer test
  // relies on.
  if (thickness_nm <= 0) return {f0, f0, f0};
  // With both cosines at 1 the (1 - c)^5 terms vanish, so r12 equals R12 and r23 equals R23. For a
  // film index of 1.3 over air, R12 is (0.3 / 2.3)² = 0.017.
  const double c = 1, cos_inside = 1;
  const double R12 = std::pow((film_ior - 1) / (film_ior + 1), 2);
  const double r12 = R12 + (1 - R12) * std::pow(1 - c, 5);
  const double T12 = 1 - r12;
  // Turns the reflectance back into a refractive index: 0.04 has the root 0.2, which gives 1.2 /
  // 0.8 = 1.5. The clamp to 0.9999 keeps the divisor above zero for a perfect mirror.
  const double sf0 = std::sqrt(std::clamp(double(f0), 0.0, 0.9999));
  const double eta = (1 + sf0) / (1 - sf0);
  const double R23 = std::pow((eta - film_ior) / (eta + film_ior), 2);
  const double r23 = R23 + (1 - R23) * std::pow(1 - cos_inside, 5);
  // Kept below 1 because the next line divides by 1 - r, the sum of the endless bounces inside the
  // film. For 1.3 over 1.5 it is about 0.017 × 0.0051 = 0.000087.
  const double r = std::clamp(r12 * r23, 1e-5, 0.9999);
  const double multiple = T12 * T12 * r23 / (1 - r);
  const double harmonic = (multiple - T12) * std::sqrt(r);
  // One half turn, and a second one when the material below has a lower index than the film. With
  // 1.5 under 1.3 the shift stays at pi.
  const double shift = pi + (eta < film_ior ? pi : 0);
  // The way down through the film and back: 2 × 1.3 × 400 = 1040 nm in the iridescence case.
  const double opd = 2 * film_ior * thickness_nm * cos_inside;
  const auto s1 = sensitivity(opd, {shift, shift, shift});
  // The second order travels twice the path with twice the shift, and its weight below is smaller
  // by another factor of sqrt(r).
  const auto s2 = sensitivity(2 * opd, {2 * shift, 2 * shift, 2 * shift});
  std::array<float, 3> out;
  for (int i = 0; i < 3; ++i) {
    // Interference and the mix into RGB can take a channel outside 0 to 1, where a reflectance
    // must not go.
    out[i] = float(std::clamp(r12 + multiple + 2 * harmonic * s1[i] + 2 * harmonic * std::sqrt(r) * s2[i],
                              0.0, 1.0));
  }
  return out;
}

// Surrounded by uniform radiance 1, a white surface that loses no light must also show 1, so the
// distance from 1 is the energy lost or gained. The metal is given the wider tolerance.
TEST_F(PbrRender, a_white_furnace_keeps_the_energy_of_a_rough_dielectric_and_of_a_metal) {
  struct Case {
    const char* name;
    float roughness, metallic, tolerance;
  };
  const Case cases[] = {{"rough white dielectric", 1.0f, 0.0f, 0.05f},
                        {"white metal of roughness 0.5", 0.5f, 1.0f, 0.15f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = default_scene();
    s.view.settings.lighting_scene = LightingScene3d::blue_photo_studio;
    s.environment = 1;
    s.vertex.color = {255, 255, 255, 255};
    s.material.factors = {c.roughness, c.metallic, 0, 0};
    s.material.dielectric_specular = {0.04f, 0.04f, 0.04f, 1};
    const auto pixel = draw(s);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(pixel[i], 1.0f, c.tolerance) << i;
  }
}

TEST_F(PbrRender, clearcoat_sheen_anisotropy_and_iridescence_change_the_pixel_as_predicted) {
  // Key light straight on (n = v = l), no fill light; the studio hemisphere ambient at the
  // horizon. The prediction follows the path tracer's terms at normal incidence.
  const Tables tables;
  const float base = document::srgb_byte_to_linear(200), roughness = 0.5f, f0 = 0.04f;
  // Everything defaults to off, and a case names just the layers it turns on. The default coat
  // roughness is also the floor applied in the prediction.
  struct Layers {
    float clearcoat = 0, clearcoat_roughness = 0.035f;
    float sheen = 0, sheen_roughness = 0;
    float anisotropy = 0;
    float iridescence = 0, film_ior = 1.3f, film_nm = 0;
  };
  struct Case {
    const char* name;
    Layers layers;
  };
  const Case cases[] = {
      {"plain", {}},
      {"clearcoat", {.clearcoat = 1, .clearcoat_roughness = 128 / 255.0f}},
      {"sheen", {.sheen = 1, .sheen_roughness = 0.5f}},
      {"anisotropy", {.anisotropy = 0.8f}},
      {"iridescence", {.iridescence = 1, .film_ior = 1.3f, .film_nm = 400}},
      {"iridescence without a film is the plain Fresnel", {.iridescence = 1, .film_nm = 0}},
  };
  Scene plain = default_scene();
  plain.view.settings.fill_light_intensity = 0;
  // The light colours come from the function that fills the shader's camera buffer, called with
  // the arguments draw_image uses, so the prediction follows any change to them. One call is
  // enough because no case alters the view.
  const Camera camera = lighting_uniforms(plain.view, false, 1.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layers& l = c.layers;
    Scene s = plain;
    s.material.factors = {roughness, 0, 0, 0};
    s.material.dielectric_specular = {f0, f0, f0, 1};
    // Two bytes share the 16 bits, the coat's strength low and its roughness high: 1 and 128 / 255
    // give 255 + 128 × 256 = 33023. A roughness written as n / 255 survives this rounding exactly.
    s.vertex.surface[1] = std::uint16_t(std::lround(l.clearcoat * 255) |
                                        std::lround(l.clearcoat_roughness * 255) << 8);
    s.material.sheen = {l.sheen, l.sheen, l.sheen, l.sheen_roughness};
    s.material.anisotropy = {l.anisotropy, 1, 0, 0};
    // The direction +y in signed bytes, with 127 for 1. It lies in the plane of the triangle, as a
    // tangent has to.
    s.vertex.tangent = {0, 127, 0, 127};
    s.material.iridescence = {l.iridescence, l.film_ior, l.film_nm, l.film_nm};
    const auto pixel = draw(s);

    // Roughness 0.5 gives an alpha of 0.25 and a highlight peak of 1 / (pi × 0.0625) = 5.09.
    // Anisotropy 0.8 widens one axis to 0.25 + 0.75 × 0.64 = 0.73 and lowers the peak to about
    // 1.74.
    const float alpha = roughness * roughness;
    const float alpha_t = alpha + (1 - alpha) * l.anisotropy * l.anisotropy;
    const float d = l.anisotropy > 0 ? 1 / (pi * alpha_t * alpha) : 1 / (pi * alpha * alpha);
    const std::array<float, 3> fresnel =
        l.iridescence > 0 ? film_fresnel(f0, l.film_ior, l.film_nm) : std::array{f0, f0, f0};
    // The light the sheen layer reflects is missing from the layers below it. In the direct term
    // the sheen only dims; its own share is added in the ambient term.
    const float sheen_scale = 1 - l.sheen * tables.sheen(1, l.sheen_roughness);
    const float coat = l.clearcoat;
    const float coat_r = std::max(l.clearcoat_roughness, 0.035f);
    const float coat_d = 1 / (pi * std::pow(coat_r, 4.0f));
    const auto coat_ab = tables.ggx(1, coat_r);
    for (int i = 0; i < 3; ++i) {
      const float f = l.iridescence * fresnel[i] + (1 - l.iridescence) * f0;
      // With all directions equal, the microfacet denominator 4 (n·l)(n·v) is 4 and no light is
      // masked. The plain case gives 5.09 × 0.04 / 4 = 0.051 from the highlight and 0.96 × 0.578 /
      // pi = 0.177 from the diffuse part.
      float value = (d * f / 4 + (1 - f) * base / pi) * sheen_scale;
      // Direct light crosses the coat on the way in and on the way out, so the loss is applied
      // twice: 0.96² = 0.92 for a full coat. The ambient term below applies it once.
      value = value * (1 - coat * 0.04f) * (1 - coat * 0.04f) + coat * 0.04f * coat_d / 4;
      const float direct = value * camera.lighting_key_color[i];
      // A horizontal normal sees half of the upper and half of the lower hemisphere, hence the
      // plain average.
      const float ambient_light =
          0.5f * (camera.lighting_ambient_low[i] + camera.lighting_ambient_high[i]);
      float ambient = ambient_light * ((base + f0) * sheen_scale + l.sheen * tables.sheen(1, l.sheen_roughness));
      ambient = ambient * (1 - coat * 0.04f) + ambient_light * coat * (0.04f * coat_ab[0] + coat_ab[1]);
      const float expected = direct + ambient;
      // Two per cent of the value, plus a small constant so that a dark channel is not held to a
      // vanishing tolerance.
      EXPECT_NEAR(pixel[i], expected, 0.02f * expected + 1e-3f) << i;
    }
  }
}

TEST_F(PbrRender, grid_atlas_maps_shape_the_normal_roughness_metallic_and_light) {
  struct Case {
    const char* name;
    // Bits that choose the map channels in use: 2 for the normal, 4 for the roughness, 8 for the
    // metalness. Adding 128 makes the roughness map multiply the factor where it would otherwise
    // replace it.
    std::uint32_t flags;
    float roughness_factor;
    std::uint32_t binding;
    std::array<std::uint8_t, 4> texel;
    std::uint32_t debug_view;
    std::array<float, 3> expected;
  };
  // A normal map texel (218, 128) bends the normal 45° towards the tangent (+y).
  const float tx = 218 / 255.0f * 2 - 1, ty = 128 / 255.0f * 2 - 1;
  // The texel stores two components, and the third follows from unit length: x is about 0.710, so
  // z is about 0.704.
  const float tz = std::sqrt(1 - tx * tx - ty * ty);
  const float len = std::sqrt(tx * tx + ty * ty + tz * tz);
  // The debug view shows a direction as 0.5 + 0.5 × n. World x is the surface normal and takes tz,
  // world y is the tangent and takes tx, and world z takes ty, which gives about (0.852, 0.855,
  // 0.502).
  const std::array<float, 3> bent = {0.5f + 0.5f * tz / len, 0.5f + 0.5f * tx / len,
                                     0.5f + 0.5f * ty / len};
  // One texture serves all four cases: red and green hold the normal, blue the roughness, alpha
  // the metalness. Blue 64 is 0.251, or 0.1255 once multiplied by the factor 0.5, and alpha 191 is
  // 0.749.
  const Case cases[] = {
      {"normal map", 2, 0.5f, 5, {218, 128, 0, 0}, 3, bent},
      {"roughness map replaces", 4, 0.5f, 5, {128, 128, 64, 0}, 4, {0.251f, 0.251f, 0.251f}},
      {"roughness map modulates", 4 | 128, 0.5f, 5, {128, 128, 64, 0}, 4, {0.1255f, 0.1255f, 0.1255f}},
      {"metallic map", 8, 0.5f, 5, {128, 128, 0, 191}, 5, {0.749f, 0.749f, 0.749f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = default_scene();
    s.vertex.bump_rect = first_cell;
    s.vertex.tangent = {0, 127, 0, 127};
    s.vertex.surface[0] = half_bits(1.0f);
    s.material.factors = {c.roughness_factor, 0, 0, c.flags / 255.0f};
    s.texels[c.binding] = c.texel;
    s.view.settings.material_debug_view = c.debug_view;
    const auto pixel = draw(s);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(pixel[i], c.expected[i], 2.0f / 255.0f) << i;
  }
}

TEST_F(PbrRender, occlusion_and_ssao_darken_only_indirect_light_and_emission_is_mapped) {
  // Ambient light only (key and fill off): occlusion maps and the SSAO texel scale it.
  Scene ambient_only = default_scene();
  ambient_only.view.settings.key_light_intensity = 0;
  ambient_only.view.settings.fill_light_intensity = 0;
  ambient_only.vertex.bump_rect = first_cell;
  const auto open_pixel = draw(ambient_only);
  const float open = open_pixel[0];
  // An ASSERT, because the checks below divide by open, and a pixel close to black would make the
  // ratios meaningless.
  ASSERT_GT(open, 0.01f);
  struct Case {
    const char* name;
    std::uint32_t binding;
    std::uint8_t value;
  };
  for (const Case& c : {Case{"occlusion map", 14, 128}, Case{"screen-space occlusion", 17, 64}}) {
    SCOPED_TRACE(c.name);
    Scene s = ambient_only;
    // Only red is lowered, as the factor is read from there. Both atlases are linear, so 128
    // scales the light by 0.502 and 64 by 0.251.
    s.texels[c.binding] = {c.value, 255, 255, 255};
    EXPECT_NEAR(draw(s)[0] / open, c.value / 255.0f, 0.01f);
  }
  // Direct light is not occluded.
  Scene lit = default_scene();
  lit.vertex.bump_rect = first_cell;
  Scene lit_occluded = lit;
  lit_occluded.texels[14] = {0, 255, 255, 255};
  // An occlusion of 0 removes the whole ambient part, so the difference must be the ambient-only
  // pixel. If the key or fill light were dimmed too, the difference would be larger.
  EXPECT_NEAR(draw(lit)[0] - draw(lit_occluded)[0], open, 0.02f * open + 1e-3f);

  // Emission times the emissive atlas (sRGB).
  Scene glowing = ambient_only;
  glowing.material.emission = {1.0f, 0.5f, 0.25f, 0};
  glowing.texels[16] = {255, 128, 255, 255};
  const auto pixel = draw(glowing);
  // Green is the channel that tests the decoding: byte 128 is 0.216 in linear light, and half of
  // that is 0.108. Red and blue meet a full 255 and keep the emission as it is. The ambient pixel
  // is subtracted below, so just the glow is compared.
  const float expected[3] = {1.0f, 0.5f * document::srgb_byte_to_linear(128), 0.25f};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pixel[i] - open_pixel[i], expected[i], 0.01f) << i;
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
