// The HDR resolve drawn on lavapipe with validation on: tone curves, coverage, backgrounds,
// the panorama's view ray and rotation, the entry per output format, display dither and the
// export entries, each against the formula on the CPU; the pipelines specialised for the flags
// against the general one.
#include "apps/korvaine/src/gpu_3d_renderer/hdr_resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numbers>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/post_pipelines.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/post_test_support.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::TextureFormat;
using testing::draw_fullscreen;
using testing::Image;
using testing::keep_artifact;
using testing::Rgba;
using testing::upload;

// Scales by 0.70 and the exposure, applies a rational curve, then clamps. For c = 1 at exposure 1,
// e is 0.7 and the result 1.2509 / 1.7437 = 0.717. The curve itself levels off near 2.51 / 2.43,
// just above 1, so bright input depends on the clamp to end at exactly 1.
float tone(float c, float exposure = 1) {
  const float e = c * 0.70f * exposure;
  return std::clamp(e * (2.51f * e + 0.03f) / (e * (2.43f * e + 0.59f) + 0.14f), 0.0f, 1.0f);
}
// Adds a highlight term on top of tone() for the float output. Below c × 0.70 × exposure = 1 that
// term is zero and the two curves agree. For c = 10 at exposure 1 the excess is (7 - 1) × 0.4 =
// 2.4, which adds 2.4 × 11.5 / 13.9 = 1.99 to tone's 0.999, giving 2.98. The added part approaches
// the headroom without reaching it.
float tone_extended(float c, float exposure = 1) {
  const float headroom = 11.5f;  // SDR white scale 1
  const float excess = std::max(std::max(c, 0.0f) * 0.70f * exposure - 1.0f, 0.0f) * 0.4f;
  return tone(c, exposure) + excess * headroom / (excess + headroom);
}
// Linear light to the sRGB encoding. Negative input is cut to zero first, since the power of a
// negative number would be NaN.
float srgb(float c) {
  c = std::max(c, 0.0f);
  return c < 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
}
// The 8-bit code an encoded value is stored as. Tone-mapped 1.0 encodes to 0.8637, and 0.8637 ×
// 255 gives code 220.
float code_of(float encoded) { return std::round(std::clamp(encoded, 0.0f, 1.0f) * 255.0f); }

// Selects the pipeline that resolve() draws with. The display entry follows the requested output
// format, while the two exports draw to fixed formats of their own.
enum class Entry { display, export_linear, export_sdr };

// Everything one resolve draw reads, plus its output size. The 1 × 1 black images let a test set
// just the inputs it cares about, and a single texel covers an output of any size.
struct Inputs {
  ResolveParams params;
  Image scene = Image::filled(1, 1);
  Image background = Image::filled(1, 1);  // layer 0 of the filtered environment
  Image panorama = Image::filled(1, 1);    // the sharp source, layer 0
  Image bloom = Image::filled(1, 1);
  std::uint32_t width = 1, height = 1;
};

// Neutral parameters that the tests then change slot by slot. In exposure, [0] is the exposure,
// [1] switches the environment on and [3] scales it. In viewport_rotation, [2] turns the panorama
// and [3] switches bloom on. In resolve_flags, [0] picks the sharp panorama and [3] the display
// dither. Everything optional starts switched off.
ResolveParams base_params() {
  ResolveParams p;
  p.exposure = {1, 0, 0, 1};
  p.forward_projection = {0, -1, 0, 0};  // perspective, looking along -y
  // Right is +x and up is +z, which with forward at -y makes an orthogonal basis: right × up =
  // forward. Changing one vector alone would skew the view rays the panorama test relies on.
  p.right_tan = {1, 0, 0, 0.5f};
  p.up_aspect = {0, 0, 1, 1};
  p.flat_background_color = {0.1f, 0.2f, 0.3f, 0};
  return p;
}

// Holds the pipelines and the sampler in statics, so they are built once and shared by the tests
// of the suite. Parameters and textures are supplied anew for each draw, which keeps the tests
// independent of their order.
class HdrResolve : public testing::LavapipeSuite {
 protected:
  // The statics would otherwise outlive the suite and be destroyed at program exit, so they are
  // dropped before the base class tears down.
  static void TearDownTestSuite() {
    pipelines_.clear();
    exports_.reset();
    environment_sampler_ = {};
    LavapipeSuite::TearDownTestSuite();
  }

  // Builds the pipelines for a format on first use and finds them by linear search afterwards. The
  // reference points into a vector, so it holds only until a new format is added; resolve() works
  // with one format per call and stays within that.
  static HdrResolvePipelines& pipelines(TextureFormat format) {
    for (auto& [f, p] : pipelines_)
      if (f == format) return p;
    auto built = build_hdr_resolve_pipelines(device(), format, 1, true, 1.0f);
    EXPECT_TRUE(built) << built.error();
    pipelines_.emplace_back(format, std::move(*built));
    return pipelines_.back().second;
  }

  // Drawn with the general display pipeline, or with `display` when given.
  static Image resolve(const Inputs& in, TextureFormat format, Entry entry = Entry::display,
                       const gpu::RenderPipeline* display = nullptr) {
    const HdrResolvePipelines& p = pipelines(format);
    // Built with the layout of whichever format is resolved first, then used with bind groups made
    // from another format's layout. The resolve layouts therefore have to stay interchangeable
    // between formats.
    if (!exports_) {
      auto built = create_export_pipelines(device(), p.bind_group_layout, TextureFormat::rgba16f);
      EXPECT_TRUE(built) << built.error();
      exports_ = std::move(*built);
    }
    // Longitude runs around the panorama, so u repeats and linear filtering blends across the edge
    // where u wraps from 1 to 0.
    if (!environment_sampler_) {
      environment_sampler_ = std::move(*device().create_sampler(
          {.label = "korvaine test environment sampler",
           .address_mode_u = gpu::AddressMode::repeat,
           .mag_filter = gpu::FilterMode::linear,
           .min_filter = gpu::FilterMode::linear,
           .mipmap_filter = gpu::FilterMode::linear}));
    }
    // Overwrites the whole parameter block before the draw is submitted, so nothing set by an
    // earlier case carries over. The general and the specialised pipelines read this same buffer
    // through the group.
    device().queue().write_buffer(p.exposure_buffer, 0,
                                  gpu::testing::as_bytes_of(&in.params, sizeof in.params));
    // The textures are stored as half floats, which is why expected values elsewhere pass through
    // as_half() first. They are locals of this function and so stay alive until the draw has
    // returned its image.
    const auto scene = upload(device(), in.scene, TextureFormat::rgba16f);
    // Three background layers: the given one, then zero (their sum is what the shader reads).
    Image layers = Image::filled(in.background.width, in.background.height * 3);
    // Layers are stacked from the top, so the first background.height rows are layer 0. Layers 1
    // and 2 keep their zeros and the sum equals the given background.
    for (std::uint32_t y = 0; y < in.background.height; ++y)
      for (std::uint32_t x = 0; x < in.background.width; ++x)
        layers.at(x, y) = in.background.texel(int(x), int(y));
    const auto background = upload_layers(layers, 3);
    const auto panorama = upload(device(), in.panorama, TextureFormat::rgba16f, 1, true);
    const auto bloom = upload(device(), in.bloom, TextureFormat::rgba16f);
    // The binding numbers must match the resolve layout. The same group serves the display
    // pipeline, a specialised one and both exports.
    auto group = device().create_bind_group(
        {.label = "korvaine test resolve group",
         .layout = &p.bind_group_layout,
         .entries = {{.binding = 0, .texture_view = &scene.view},
                     {.binding = 1, .sampler = &p.sampler},
                     {.binding = 2, .buffer = &p.exposure_buffer},
                     {.binding = 3, .texture_view = &background.view},
                     {.binding = 4, .sampler = &environment_sampler_},
                     {.binding = 5, .texture_view = &bloom.view},
                     {.binding = 6, .texture_view = &panorama.view}}});
    EXPECT_TRUE(group) << group.error();
    testing::Draw d{.pipeline = display ? display : &p.pipeline,
                    .groups = {&*group},
                    .width = in.width,
                    .height = in.height,
                    .format = format,
                    .with_depth = true};
    // For an export the whole draw description is replaced: `display` is ignored, there is no
    // depth attachment, and `format` decides merely whose layout, sampler and parameter buffer are
    // used.
    if (entry == Entry::export_linear) {
      d = {.pipeline = &exports_->linear, .groups = {&*group}, .width = in.width,
           .height = in.height, .format = TextureFormat::rgba16f};
    } else if (entry == Entry::export_sdr) {
      d = {.pipeline = &exports_->sdr, .groups = {&*group}, .width = in.width,
           .height = in.height, .format = TextureFormat::rgba8_unorm};
    }
    return draw_fullscreen(device(), d);
  }

  // A 2D-array texture whose layers are stacked vertically in `stacked`.
  static testing::Uploaded upload_layers(const Image& stacked, std::uint32_t layers) {
    // The stacked height has to be a multiple of the layer count, or the division would drop rows.
    const std::uint32_t h = stacked.height / layers;
    std::vector<std::byte> bytes;
    for (const Rgba& t : stacked.texels)
      for (float c : t) {
        // Each half float is written low byte first: 1.0 is 0x3C00 and becomes the bytes 00 3C.
        // Row order in the stacked image is already layer after layer, so the bytes upload without
        // rearranging.
        const std::uint16_t half = testing::float_to_half(c);
        bytes.push_back(std::byte(half & 0xFF));
        bytes.push_back(std::byte(half >> 8));
      }
    auto texture = device().create_texture(
        {.label = "korvaine test environment",
         .size = {stacked.width, h, layers},
         .format = TextureFormat::rgba16f,
         .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst});
    device().queue().write_texture({.texture = &*texture}, bytes, {}, {stacked.width, h, layers});
    auto view = texture->create_view({.dimension = gpu::TextureViewDimension::d2_array});
    return {std::move(*texture), std::move(*view)};
  }

  static inline std::vector<std::pair<TextureFormat, HdrResolvePipelines>> pipelines_;
  static inline std::optional<ExportPipelines> exports_;
  static inline gpu::Sampler environment_sampler_;
};

// The entry depends on who encodes the output. An sRGB format encodes on write, so the shader
// returns linear colour; a unorm format stores what it is given, so the shader applies the gamma
// itself; the float format takes the extended curve.
TEST_F(HdrResolve, entries_by_output_format) {
  EXPECT_EQ(resolve_entry_for_format(TextureFormat::rgba16f), ResolveEntry::fragment_hdr);
  EXPECT_EQ(resolve_entry_for_format(TextureFormat::bgra8_srgb), ResolveEntry::fragment_linear);
  EXPECT_EQ(resolve_entry_for_format(TextureFormat::rgba8_srgb), ResolveEntry::fragment_linear);
  EXPECT_EQ(resolve_entry_for_format(TextureFormat::rgba8_unorm), ResolveEntry::fragment_gamma);
  EXPECT_EQ(resolve_entry_for_format(TextureFormat::bgra8_unorm), ResolveEntry::fragment_gamma);
  EXPECT_STREQ(resolve_entry_name(ResolveEntry::fragment_linear), "fragment_linear");
  EXPECT_STREQ(resolve_entry_name(ResolveEntry::fragment_gamma), "fragment_gamma");
  // The scale becomes a line of shader source, compared here character by character. Six fixed
  // decimals keep a decimal point even for a whole number such as 1, and the newline ends the
  // declaration.
  EXPECT_EQ(sdr_white_scale_line(1.0f), "const float SDR_WHITE_SCALE = 1.000000;\n");
  EXPECT_EQ(sdr_white_scale_line(2.5f), "const float SDR_WHITE_SCALE = 2.500000;\n");
  EXPECT_EQ(pipelines(TextureFormat::rgba16f).entry, ResolveEntry::fragment_hdr);
}

// Runs the same greys through five output formats. Grey makes the channel order of the rgba and
// bgra formats irrelevant, so checking the first channel is enough.
TEST_F(HdrResolve, tone_curves_per_format) {
  // Opaque grey at 0, 0.18, 1 and 10 (one texel each), exposure 1 and 2.
  const float values[] = {0.0f, 0.18f, 1.0f, 10.0f};
  for (float exposure : {1.0f, 2.0f}) {
    Inputs in;
    in.params = base_params();
    in.params.exposure[0] = exposure;
    in.scene = Image::filled(4, 1);
    for (std::uint32_t i = 0; i < 4; ++i) in.scene.at(i, 0) = {values[i], values[i], values[i], 1};
    in.width = 4;
    for (TextureFormat format : {TextureFormat::rgba8_unorm, TextureFormat::bgra8_unorm,
                                 TextureFormat::rgba8_srgb, TextureFormat::bgra8_srgb,
                                 TextureFormat::rgba16f}) {
      SCOPED_TRACE(gpu::format_name(format));
      const Image out = resolve(in, format);
      for (std::uint32_t i = 0; i < 4; ++i) {
        // 0.18 has no exact half-float form, so the expectation starts from the rounded value the
        // shader really samples.
        const float v = testing::as_half(values[i]);
        const Rgba& got = out.texel(int(i), 0);
        if (format == TextureFormat::rgba16f) {
          // The tolerance grows with the result, because half-float steps do too: at 10 and
          // exposure 1 the expected 2.98 may be off by about 0.006.
          EXPECT_NEAR(got[0], tone_extended(v, exposure),
                      2e-3f * std::max(1.0f, tone_extended(v, exposure)))
              << values[i];
        } else {
          // Both unorm and sRGB outputs are compared as stored codes, so they must agree whether
          // the shader or the format did the encoding.
          EXPECT_NEAR(got[0], code_of(srgb(tone(v, exposure))), 1.0f) << values[i];
          EXPECT_EQ(got[3], 255.0f);
        }
      }
    }
  }
  // The extended curve stays below the standard one plus the 11.5 headroom.
  Inputs bright;
  bright.params = base_params();
  // 60000 is a multiple of 32, the half-float step at that size, so it uploads exactly. The added
  // highlight is 16799.6 × 11.5 / 16811.1 = 11.492, close under the limit. The 0.02 allowed below
  // covers the output's own step of about 0.008.
  bright.scene.at(0, 0) = {60000, 60000, 60000, 1};
  const float got = resolve(bright, TextureFormat::rgba16f).texels[0][0];
  EXPECT_LT(got - tone(60000), 11.5f);
  EXPECT_NEAR(got, tone_extended(testing::as_half(60000)), 0.02f);
}

// Each case changes the neutral inputs and states the full RGBA expected from a one-pixel float
// output.
TEST_F(HdrResolve, coverage_and_backgrounds) {
  // The expected opaque pixel when the colour is tone mapped per channel and nothing else is
  // blended in.
  auto map = [](Rgba c) { return Rgba{tone_extended(c[0]), tone_extended(c[1]), tone_extended(c[2]), 1}; };
  struct Case {
    const char* name;
    std::function<void(Inputs&)> setup;
    Rgba want;
  };
  // Far brighter than the scene, so even a small share of background leaking through full coverage
  // would exceed the tolerance.
  const Rgba bright{40, 30, 20, 0};
  const Rgba scene{0.2f, 0.3f, 0.4f, 1};
  const float k = 0.8125f;  // bloom 0.5 × 0.65 × 2.5 over empty coverage
  const Case cases[] = {
      {"alpha 1 over the environment shows no background",
       [&](Inputs& in) {
         in.params.exposure[1] = 1;
         in.background.at(0, 0) = bright;
         in.scene.at(0, 0) = scene;
       },
       map(scene)},
      {"alpha 1 without a background", [&](Inputs& in) { in.scene.at(0, 0) = scene; }, map(scene)},
      {"coverage below 0.002 is transparent",
       [&](Inputs& in) { in.scene.at(0, 0) = {0.001f, 0.001f, 0.001f, 0.0015f}; }, {0, 0, 0, 0}},
      {"coverage below 0.002 over the environment shows it",
       [&](Inputs& in) {
         in.params.exposure[1] = 1;
         in.params.exposure[3] = 0.5f;
         in.background.at(0, 0) = {0.4f, 0.2f, 0.1f, 1};
         in.scene.at(0, 0) = {0, 0, 0, 0.001f};
       },
       [&] {
         // The environment is scaled by 0.5 before the curve, so red 0.4 becomes 0.2. The toned
         // result is then weighted by 1 - 0.001, the part the scene's alpha leaves open, while the
         // output alpha is 1.
         Rgba b = map({0.2f, 0.1f, 0.05f, 1});
         for (int c = 0; c < 3; ++c) b[c] *= 0.999f;
         return b;
       }()},
      {"half coverage keeps premultiplied colour",
       [&](Inputs& in) { in.scene.at(0, 0) = {0.1f, 0.2f, 0.3f, 0.5f}; },
       [&] {
         // The curve is not linear, so it must act on the straight colour: 0.1 / 0.5 = 0.2 is
         // toned and then multiplied by 0.5 again. Toning the premultiplied 0.1 directly would
         // give a different edge colour.
         Rgba m = map({0.2f, 0.4f, 0.6f, 1});
         return Rgba{m[0] * 0.5f, m[1] * 0.5f, m[2] * 0.5f, 0.5f};
       }()},
      {"bloom glow over the flat background",
       [&](Inputs& in) {
         in.params.viewport_rotation[3] = 1;
         in.bloom.at(0, 0) = {0.5f, 0.5f, 0.5f, 1};
       },
       [&] {
         // The glow supplies its own coverage k, equal to its colour, so the straight colour is 1
         // and tones to 0.717. Times 0.8125 that is 0.583; red then adds 0.1875 × 0.1 of flat
         // background, which is not tone mapped, for about 0.602.
         const float fg = tone_extended(k / k) * k;
         return Rgba{fg + (1 - k) * 0.1f, fg + (1 - k) * 0.2f, fg + (1 - k) * 0.3f, 1};
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.params = base_params();
    c.setup(in);
    const Rgba got = resolve(in, TextureFormat::rgba16f).texels[0];
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.want[i], 3e-3f) << i;
  }
}

TEST_F(HdrResolve, panorama_follows_the_view_ray_and_rotation) {
  // Four texels around the longitude: red on u < 0.5, green above. Looking along -y puts
  // u = 0.25 at the centre; a half turn moves it to 0.75.
  Image panorama = Image::filled(4, 2);
  // Both rows are alike, so latitude has no influence. At u = 0.25 and u = 0.75 the linear filter
  // mixes two texels of the same colour, which leaves a pure red or green to check.
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 4; ++x)
      panorama.at(x, y) = x < 2 ? Rgba{1, 0, 0, 1} : Rgba{0, 1, 0, 1};
  struct Case {
    const char* name;
    bool custom;  // the sharp panorama (level 0) or the filtered layers
    float rotation;
    bool red;
  };
  const Case cases[] = {
      {"sharp, no rotation", true, 0, true},
      {"sharp, half a turn", true, std::numbers::pi_v<float>, false},
      {"filtered, no rotation", false, 0, true},
      {"filtered, half a turn", false, std::numbers::pi_v<float>, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.params = base_params();
    in.params.exposure[1] = 1;
    in.params.viewport_rotation[2] = c.rotation;
    in.params.resolve_flags[0] = c.custom ? 1 : 0;
    // An empty scene leaves the whole pixel to the environment. The source not chosen for the case
    // stays black, so reading the wrong one would fail the lit channel.
    in.scene.at(0, 0) = {0, 0, 0, 0};
    (c.custom ? in.panorama : in.background) = panorama;
    // With an odd size, pixel 4 has its centre at 4.5 / 9 = 0.5, exactly on the view axis.
    in.width = in.height = 9;
    const Image out = resolve(in, TextureFormat::rgba16f);
    keep_artifact(out, std::string("resolve_panorama_") + (c.custom ? "sharp_" : "filtered_") +
                           (c.red ? "0" : "180"));
    const Rgba centre = out.texel(4, 4);
    const float lit = tone_extended(1), dark = 0;
    EXPECT_NEAR(centre[0], c.red ? lit : dark, 3e-3f);
    EXPECT_NEAR(centre[1], c.red ? dark : lit, 3e-3f);
    EXPECT_EQ(centre[3], 1.0f);
  }
}

TEST_F(HdrResolve, display_dither_is_one_code_and_keeps_the_mean) {
  // A flat opaque field whose code value lies between two codes.
  float value = 0.2f, ideal = 0;
  // Looks for a grey whose ideal code has a fraction between 0.35 and 0.65. Plain rounding would
  // then miss the mean by at least 0.35, well beyond the 0.1 allowed below, so the mean check
  // really depends on the dither.
  for (; value < 0.3f; value += 0.001f) {
    ideal = 255.0f * srgb(tone(testing::as_half(value)));
    const float frac = ideal - std::floor(ideal);
    if (frac > 0.35f && frac < 0.65f) break;
  }
  Inputs in;
  in.params = base_params();
  in.params.resolve_flags[3] = 1;
  in.scene.at(0, 0) = {value, value, value, 1};
  in.width = in.height = 64;
  for (TextureFormat format : {TextureFormat::rgba8_unorm, TextureFormat::rgba8_srgb}) {
    SCOPED_TRACE(gpu::format_name(format));
    const Image out = resolve(in, format);
    keep_artifact(out, std::string("resolve_display_dither_") + gpu::format_name(format));
    double sum = 0;
    for (const Rgba& t : out.texels) {
      for (int c = 0; c < 3; ++c) {
        // Dither may move a pixel by one code at most from the rounded value.
        EXPECT_LE(std::fabs(t[c] - std::round(ideal)), 1.0f);
        sum += t[c];
      }
    }
    // Averages 64 × 64 × 3 = 12288 codes; noise with a bias would shift this mean away from the
    // ideal value.
    EXPECT_NEAR(sum / (out.texels.size() * 3), ideal, 0.1);
  }
  // Without dither every code is the rounded value.
  in.params.resolve_flags[3] = 0;
  // Codes are whole numbers, so a tolerance of 0.5 accepts just the rounded value itself.
  for (const Rgba& t : resolve(in, TextureFormat::rgba8_unorm).texels)
    EXPECT_NEAR(t[0], std::round(ideal), 0.5f);
}

// A pipeline specialised for a combination of the flags draws what the general one draws with
// those flags, in every display entry, over a scene of partial coverage with every input set.
TEST_F(HdrResolve, specialised_pipelines_draw_what_the_general_one_draws) {
  std::vector<std::size_t> indices;
  for (TextureFormat format :
       {TextureFormat::rgba16f, TextureFormat::rgba8_srgb, TextureFormat::rgba8_unorm}) {
    for (std::size_t bits = 0; bits < resolve_flag_combinations; ++bits) {
      // The low four bits of the counter are the flags: 5 is binary 0101, environment and bloom
      // without the other two.
      const ResolveFlags flags{.environment = (bits & 1) != 0,
                               .atmosphere = (bits & 2) != 0,
                               .bloom = (bits & 4) != 0,
                               .path_traced = (bits & 8) != 0};
      SCOPED_TRACE(std::string(gpu::format_name(format)) + " " + std::to_string(bits));
      Inputs in;
      in.params = base_params();
      in.params.exposure[1] = flags.environment ? 1.0f : 0.0f;
      in.params.resolve_flags = {1, flags.atmosphere ? 1.0f : 0.0f, 1,
                                 flags.path_traced ? 1.0f : 0.0f};
      in.params.viewport_rotation[3] = flags.bloom ? 1.0f : 0.0f;
      in.params.atmosphere_base_color = {0.3f, 0.4f, 0.5f, 0};
      in.width = 8;
      in.height = 4;
      in.scene = Image::filled(8, 4);
      for (std::uint32_t x = 0; x < 8; ++x) {
        for (std::uint32_t y = 0; y < 4; ++y) {
          // Coverage rises from 0 in the first column to 1 in the last, with colour premultiplied
          // to match, so empty, partial and full coverage appear in one image.
          const float a = float(x) / 7.0f;
          in.scene.at(x, y) = {0.6f * a, 0.3f * a, 0.1f * a, a};
        }
      }
      in.background.at(0, 0) = {0.4f, 0.2f, 0.1f, 1};
      in.panorama.at(0, 0) = {0.1f, 0.5f, 0.2f, 1};
      in.bloom.at(0, 0) = {0.3f, 0.2f, 0.1f, 1};
      // The flags read back from the parameters must equal those the pipeline is specialised for;
      // otherwise the comparison would pit different settings against each other.
      EXPECT_EQ(resolve_flags_of(in.params), flags);
      // Gathered for one format, because repeating it for the others would add duplicates and
      // defeat the uniqueness check at the end.
      if (format == TextureFormat::rgba16f) indices.push_back(resolve_flags_index(flags));
      auto specialised = hdr_resolve_pipeline_for(device(), pipelines(format), flags);
      ASSERT_TRUE(specialised) << specialised.error();
      // Texels are compared for exact equality, with no tolerance, so a specialised shader has to
      // produce the same values as the general one and not merely similar ones.
      EXPECT_EQ(resolve(in, format, Entry::display, &*specialised).texels,
                resolve(in, format).texels);
    }
  }
  std::sort(indices.begin(), indices.end());
  // Indices without duplicates whose largest is the count minus one fill the range from 0 without
  // gaps, so a table with one slot per combination fits them.
  EXPECT_EQ(std::unique(indices.begin(), indices.end()), indices.end());
  EXPECT_EQ(indices.back(), resolve_flag_combinations - 1);
}

TEST_F(HdrResolve, export_entries) {
  Inputs in;
  in.params = base_params();
  in.params.exposure[0] = 2;
  in.scene.at(0, 0) = {0.5f, 0.25f, 0.1f, 0.5f};  // premultiplied
  // The linear export skips the tone curve: it divides by alpha, multiplies by exposure and keeps
  // alpha, so 0.5 / 0.5 × 2 = 2 passes through above 1.
  const Rgba linear = resolve(in, TextureFormat::rgba16f, Entry::export_linear).texels[0];
  const Rgba straight{2.0f, 1.0f, 0.4f, 0.5f};  // scene / alpha × exposure
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(linear[c], straight[c], 2e-3f * straight[c]) << c;
  const Rgba sdr = resolve(in, TextureFormat::rgba16f, Entry::export_sdr).texels[0];
  // Already divided by alpha but without the exposure, which tone() applies below through its
  // second argument.
  const float straight_scene[3] = {1.0f, 0.5f, 0.2f};
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(sdr[c], code_of(srgb(tone(testing::as_half(straight_scene[c]), 2))), 1.0f) << c;
  // Half coverage is 127.5 codes, so either neighbour is acceptable.
  EXPECT_NEAR(sdr[3], 128.0f, 1.0f);

  // Over the environment the linear export is opaque and scene-referred.
  in.params.exposure[1] = 1;
  in.background.at(0, 0) = {1, 1, 1, 1};
  const Rgba over = resolve(in, TextureFormat::rgba16f, Entry::export_linear).texels[0];
  // The scene's premultiplied 0.5 plus half of the environment's 1.0 makes 1, and the exposure of
  // 2 applies to the sum.
  EXPECT_NEAR(over[0], (0.5f + 0.5f * 1.0f) * 2, 4e-3f);
  EXPECT_EQ(over[3], 1.0f);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer
