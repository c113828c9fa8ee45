/*
 * Checks how renderer scene data is packed into the vertices, transforms, texture maps and
 * material updates that the path-tracing library takes. The small tests build vertices and
 * material records by hand, pack them and compare the result with worked values. One test instead
 * sends a textured scene through the renderer's atlas build and on to the real library. There the
 * order matters: the transforms come first because the geometry is packed with them, then the
 * atlases, their mips and the maps made from both, and a material update can follow only after the
 * upload. Failures come back as values, so each result is tested before it is used.
 */
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/scene_packing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <numbers>
#include <string>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/path_tracing/client/test_renderers.h"

namespace korvaine::gpu_3d_renderer::path_tracing {
namespace {

namespace pt = korvaine::pt;
namespace client = korvaine::path_tracing::testing;

MaterialRecord record_with_flags(std::uint8_t flag_byte) {
  MaterialRecord m = default_material_record();
  // The record carries its flag byte as a fraction of 255, so a byte of 32 is stored as 32/255.
  m.factors[3] = flag_byte / 255.0f;
  return m;
}

// An opaque black corner whose packed normal decodes to +z. In the last specular byte, 128 means
// lit and the lower bits hold a cutoff code, so the default is lit without a cutoff. The tangent
// byte 127 stands for 1.0.
SurfaceInput corner(Vec3 position, std::uint8_t lit_byte = 128) {
  SurfaceInput v;
  v.position = position;
  v.packed_normal = {0, 0};
  v.color = {0, 0, 0, 255};
  v.specular = {10, 20, 30, lit_byte};
  v.tangent = {127, 0, 0, 127};
  return v;
}

// Packs against a single record, so the vertex must keep material index 0. On failure it records
// the error and returns a zeroed vertex, since a fatal assertion cannot be used in a function with
// a result.
pt::Vertex packed(const SurfaceInput& v, const MaterialRecord& m, bool double_sided = false) {
  const std::vector<MaterialRecord> records{m};
  auto out = pack_path_tracing_materials(v, records, double_sided);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out : pt::Vertex{};
}

TEST(PathTracingPacking, material_index_at_the_count_is_rejected) {
  const std::vector<MaterialRecord> records{default_material_record(), default_material_record()};
  SurfaceInput v = corner({0, 0, 0});
  // With two records the valid indices are 0 and 1, so this is the last one accepted and 2 is the
  // first one refused.
  v.material_index = 1;
  EXPECT_TRUE(pack_path_tracing_materials(v, records, false));
  v.material_index = 2;
  auto failed = pack_path_tracing_materials(v, records, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Invalid path tracing material index");

  SceneGpuData scene;
  scene.materials = std::make_shared<std::vector<MaterialRecord>>(records);
  CpuIndexedMesh mesh;
  // The bad vertex comes last, behind two good ones, so the check has to reach each corner of the
  // mesh.
  mesh.vertices = {corner({0, 0, 0}), corner({1, 0, 0}), v};
  mesh.triangle_indices = std::make_shared<TriangleIndexList>(TriangleIndexList{0, 1, 2});
  scene.batches = {mesh};
  // Twelve floats are one 3 by 4 transform, enough for the single instance of this mesh. The zeros
  // do not matter because the material index fails first.
  auto geometry = pack_path_tracing_geometry(scene, std::vector<float>(12, 0));
  ASSERT_FALSE(geometry);
  EXPECT_EQ(geometry.error(), "Invalid path tracing material index");
}

TEST(PathTracingPacking, octahedral_normals_decode_to_unit_vectors) {
  struct Case {
    std::int16_t a, b;
    Vec3 expected;
  };
  // All four corners of the octahedral square fold onto -z: 32767 is 1, z is 1 - 1 - 1 = -1, and
  // folding x to 1 - |y| gives 0. For (32767, 0), z is 0 and nothing folds, which leaves +x.
  for (const Case& c : std::vector<Case>{{32767, 32767, {0, 0, -1}},
                                         {-32767, 32767, {0, 0, -1}},
                                         {32767, -32767, {0, 0, -1}},
                                         {-32767, -32767, {0, 0, -1}},
                                         {32767, 0, {1, 0, 0}},
                                         {0, 0, {0, 0, 1}}}) {
    SurfaceInput v = corner({0, 0, 0});
    v.packed_normal = {c.a, c.b};
    const pt::Vertex out = packed(v, default_material_record());
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.normal[k], c.expected[k], 1e-6f);
  }
  // A packed normal round-trips through the renderer's own encoder.
  SurfaceInput v = corner({0, 0, 0});
  // A unit vector, as 0.2304 + 0.36 + 0.4096 = 1, with a negative z so that it uses the folded
  // half. The tolerance below is wider because the encoder rounds to 16-bit steps.
  v.packed_normal = pack_octahedral_normal({0.48f, -0.6f, -0.64f});
  const pt::Vertex out = packed(v, default_material_record());
  EXPECT_NEAR(out.normal[0], 0.48f, 2e-4f);
  EXPECT_NEAR(out.normal[1], -0.6f, 2e-4f);
  EXPECT_NEAR(out.normal[2], -0.64f, 2e-4f);
}

TEST(PathTracingPacking, flags_compose_from_record_vertex_and_mesh) {
  struct Case {
    std::string name;
    std::uint8_t flag_byte;
    std::uint8_t packed_byte;
    bool double_sided;
    std::function<void(MaterialRecord&)> edit;
    std::uint32_t expected;
  };
  // Makes an edit that switches one texture channel on. The last number of rotation_set is the
  // channel's sampler word, whose lowest bit marks it as used; the 1 and 0 in front are the cosine
  // and sine of no rotation.
  const auto in_use = [](MaterialSlot slot) {
    return [slot](MaterialRecord& m) { m.slot_uv[std::size_t(slot)].rotation_set = {1, 0, 0, 1}; };
  };
  // The whole flag word is compared, so a stray bit fails a case too. Texture bits pass through
  // unchanged, and cutoff code 64 moves up to bit 16. For a transmissive material the packed byte
  // holds the index of refraction, so a 0 there must not read as unlit. The extra flags value 769
  // has bits 8, 9 and 0 set, and bit 0 adds nothing to the expected word.
  const std::vector<Case> cases{
      {"lit, no cutoff", 0, 128, false, {}, 0},
      {"unlit", 0, 0, false, {}, KORV_PT_FLAG_UNLIT},
      {"cutoff code 64, lit", 0, 128 | 64, false, {}, 64u << 16},
      {"texture bits and double-sided", material_flag::base_texture | material_flag::normal_map, 128, true, {},
       1u | 2u | KORV_PT_FLAG_DOUBLE_SIDED},
      {"transmissive ignores the packed byte", material_flag::transmissive, 0, false, {}, 32u},
      {"transmission map", 0, 128, false, [](MaterialRecord& m) { m.volume[3] = 1; }, KORV_PT_FLAG_TRANSMISSION_MAP},
      {"clearcoat normal channel", 0, 128, false, in_use(MaterialSlot::clearcoat_normal), KORV_PT_FLAG_COAT_NORMAL_MAP},
      {"anisotropy channel", 0, 128, false, in_use(MaterialSlot::anisotropy), KORV_PT_FLAG_ANISOTROPY_MAP},
      {"extra flags bits 8 and 9", 0, 128, false, [](MaterialRecord& m) { m.attenuation[3] = 256 + 512 + 1; },
       (1u << 13) | KORV_PT_FLAG_DIFFUSE_TRANSMISSION_MAP},
      {"specular colour set", 0, 128, false, [](MaterialRecord& m) { m.dielectric_specular = {0.5f, 0.5f, 0.5f, 1}; },
       KORV_PT_FLAG_SPECULAR_STRENGTH_MAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterialRecord m = record_with_flags(c.flag_byte);
    // Cases without an edit hold an empty function, and calling one would throw.
    if (c.edit) c.edit(m);
    EXPECT_EQ(packed(corner({0, 0, 0}, c.packed_byte), m, c.double_sided).flags, c.expected);
  }
}

TEST(PathTracingPacking, sampler_words_and_coordinates_follow_the_channels) {
  MaterialRecord m = default_material_record();
  // Base transform: offset (0.25, 0.5), scale 2, rotation 90 degrees; clamp/mirror wraps,
  // linear filters, mipmapped with linear mips, secondary coordinates.
  m.base_offset_scale = {0.25f, 0.5f, 2, 2};
  m.base_rotation = {0, 1, 0, 0};
  // The first word holds the page in its upper half and the cell pitch in its lower half, so 3 and
  // 64 come out as texture_page and texture_pitch[0] below. The second holds one wrap mode in its
  // low two bits and the other in the next two. Bit 2 of the third, the option word, is left clear
  // here and set at the end of the test.
  m.base_selector = {3u << 16 | 64u, 2u | 1u * 4, 1u | 2u | 8u | 16u | 32u, 1};
  // Roughness channel on the primary set, scale 3, words with every sampler bit.
  m.slot_uv[std::size_t(MaterialSlot::roughness)] = {{0.1f, 0, 3, 3}, {1, 0, 0, 481}};
  // The third number of the rotation set picks the coordinate set: 1 is the secondary one. The
  // sampler word is 1 + 4 + 32 = 37.
  m.slot_uv[std::size_t(MaterialSlot::sheen_roughness)] = {{0, 0, 1, 1}, {1, 0, 1, 1 | 2 << 1 | 32}};
  SurfaceInput v = corner({0, 0, 0});
  // The three pairs differ, so an expected value shows which one was read: pbr_uv is the primary
  // set, uv the secondary set and bump_uv belongs to the normal slot. These fractions are exact as
  // half floats, which allows the tight tolerances below.
  v.pbr_uv = {half_bits(0.5f), half_bits(0.25f)};
  v.uv = {half_bits(0.125f), half_bits(0.75f)};
  v.bump_uv = {half_bits(0.375f), half_bits(0.625f)};
  const pt::Vertex out = packed(v, m);

  struct Word {
    std::uint32_t slot;
    std::uint16_t expected;
  };
  // The base colour word is put together from the record's selector: 1 for in use, wraps 2 and 1
  // at bits 1 and 3, then 3 at bit 5 and 3 at bit 7, which makes 493. A channel's own word is
  // passed on as it stands, and an unused channel sends 0.
  for (const Word& w : std::vector<Word>{{KORV_PT_SLOT_BASE_COLOR, 1 | 2 << 1 | 1 << 3 | 3 << 5 | 3 << 7},
                                         {KORV_PT_SLOT_ROUGHNESS, 481},
                                         {KORV_PT_SLOT_SHEEN_ROUGHNESS, 1 | 2 << 1 | 32},
                                         {KORV_PT_SLOT_METALLIC, 0}}) {
    EXPECT_EQ(out.samplers[w.slot], w.expected) << "slot " << w.slot;
  }
  // A default record has no base texture in use, so even slot 0 gets an empty word.
  EXPECT_EQ(packed(v, default_material_record()).samplers[0], 0);
  EXPECT_EQ(out.texture_page, 3u);
  EXPECT_EQ(out.texture_pitch[0], 64u);

  // Base: secondary (0.125, 0.75) scaled by 2, rotated by 90 degrees, offset.
  EXPECT_NEAR(out.uv[0], 0.25f - 1.5f, 1e-6f);
  // Scaling (0.125, 0.75) by 2 gives (0.25, 1.5), the quarter turn maps (x, y) to (-y, x) and so
  // gives (-1.5, 0.25), and the offset makes it (-1.25, 0.75). Scaling after the offset would give
  // other numbers.
  EXPECT_NEAR(out.uv[1], 0.5f + 0.25f, 1e-6f);
  // Roughness channel: primary (0.5, 0.25) × 3 + (0.1, 0).
  EXPECT_NEAR(out.rough_uv[0], 1.6f, 1e-6f);
  EXPECT_NEAR(out.rough_uv[1], 0.75f, 1e-6f);
  // Sheen roughness on the secondary set.
  EXPECT_NEAR(out.sheen_roughness_uv[0], 0.125f, 1e-6f);
  EXPECT_NEAR(out.sheen_roughness_uv[1], 0.75f, 1e-6f);
  // Unused channels: the raw base coordinate (option bit 2 clear), the normal slot the bump one.
  EXPECT_NEAR(out.metal_uv[0], 0.125f, 1e-6f);
  EXPECT_NEAR(out.metal_uv[1], 0.75f, 1e-6f);
  EXPECT_NEAR(out.normal_uv[0], 0.375f, 1e-6f);
  EXPECT_NEAR(out.normal_uv[1], 0.625f, 1e-6f);
  // Option bit 2: unused channels take the transformed base coordinate.
  m.base_selector[2] |= 4u;
  // The record is packed again with just that option changed, so any difference in the unused
  // channels comes from the option bit.
  const pt::Vertex shared = packed(v, m);
  EXPECT_NEAR(shared.metal_uv[0], shared.uv[0], 1e-6f);
  EXPECT_NEAR(shared.metal_uv[1], shared.uv[1], 1e-6f);
}

TEST(PathTracingPacking, colours_specular_and_ior) {
  MaterialRecord m = default_material_record();
  SurfaceInput v = corner({0, 0, 0});
  // Colour bytes are converted from sRGB to linear, so 188/255 = 0.737 becomes about 0.503. Alpha
  // is a plain fraction: 51/255 = 0.2.
  v.color = {255, 188, 0, 51};
  pt::Vertex out = packed(v, m);
  EXPECT_FLOAT_EQ(out.color[0], 1.0f);
  EXPECT_NEAR(out.color[1], 0.5029f, 1e-3f);
  EXPECT_FLOAT_EQ(out.color[2], 0.0f);
  EXPECT_FLOAT_EQ(out.color[3], 0.2f);
  EXPECT_FLOAT_EQ(out.ior, 1.5f);
  EXPECT_FLOAT_EQ(out.specular[1], 20 / 255.0f);  // the vertex's bytes when unset

  // The colour is clamped to 0..1 before it is multiplied by the strength in the fourth number:
  // 2.0 becomes 1 and then 0.5, while -0.5 becomes 0. Multiplying first would give 1.0 for the
  // first channel.
  m.dielectric_specular = {2.0f, 0.5f, -0.5f, 0.5f};
  out = packed(v, m);
  EXPECT_FLOAT_EQ(out.specular[0], 0.5f);
  EXPECT_FLOAT_EQ(out.specular[1], 0.25f);
  EXPECT_FLOAT_EQ(out.specular[2], 0.0f);

  // The fresh record drops the specular colour set above, so the value now has to come from the
  // index of refraction.
  m = record_with_flags(material_flag::transmissive);
  v.specular[3] = 17;  // ior 1 + 9 × 17 / 255 = 1.6
  out = packed(v, m);
  EXPECT_NEAR(out.ior, 1.6f, 1e-6f);
  // Reflectance at normal incidence is ((n - 1) / (n + 1)) squared, here about 0.053 for n = 1.6.
  // The vertex's specular bytes 10, 20 and 30 must not show through.
  const float f0 = (0.6f / 2.6f) * (0.6f / 2.6f);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.specular[k], f0, 1e-6f);
}

TEST(PathTracingPacking, rotated_anisotropy_channel_sends_no_tangent) {
  struct Case {
    std::string name;
    SlotUv channel;
    bool keeps_tangent;
  };
  const float c = std::cos(0.3f), s = std::sin(0.3f);
  // An offset alone keeps the tangent. A rotation, an uneven scale or the secondary coordinate set
  // changes how the channel lies on the surface, and then a zero tangent is sent.
  for (const Case& k : std::vector<Case>{{"absent", {}, true},
                                         {"plain", {{0.5f, 0.5f, 1, 1}, {1, 0, 0, 1}}, true},
                                         {"rotated", {{0, 0, 1, 1}, {c, s, 0, 1}}, false},
                                         {"scaled", {{0, 0, 2, 1}, {1, 0, 0, 1}}, false},
                                         {"secondary set", {{0, 0, 1, 1}, {1, 0, 1, 1}}, false}}) {
    SCOPED_TRACE(k.name);
    MaterialRecord m = default_material_record();
    m.slot_uv[std::size_t(MaterialSlot::anisotropy)] = k.channel;
    const pt::Vertex out = packed(corner({0, 0, 0}), m);
    // The corner's tangent byte 127 unpacks to 1.0, so these two components are either 1 or 0.
    EXPECT_FLOAT_EQ(out.tangent[0], k.keeps_tangent ? 1.0f : 0.0f);
    EXPECT_FLOAT_EQ(out.tangent[3], k.keeps_tangent ? 1.0f : 0.0f);
  }
}

// An octahedron of radius 1 around (5, 5, 5): outward winding unless `inward`.
CpuIndexedMesh octahedron(bool inward, bool drop_face) {
  CpuIndexedMesh mesh;
  // Opposite points come in pairs: 0 and 1 on x, 2 and 3 on y, 4 and 5 on z.
  const std::vector<Vec3> points{{6, 5, 5}, {4, 5, 5}, {5, 6, 5}, {5, 4, 5}, {5, 5, 6}, {5, 5, 4}};
  for (const Vec3& p : points) mesh.vertices.push_back(corner(p));
  // Four triangles around the +z point, then four around the -z point. Each edge belongs to two
  // triangles, which makes the hull closed.
  std::vector<std::uint32_t> indices{0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
  if (inward) {
    // Swapping two of a triangle's three corners reverses its winding.
    for (std::size_t t = 0; t < indices.size(); t += 3) std::swap(indices[t + 1], indices[t + 2]);
  }
  // Without the last triangle three edges have one neighbour left, so the hull is open.
  if (drop_face) indices.resize(indices.size() - 3);
  mesh.triangle_indices = std::make_shared<TriangleIndexList>(indices.begin(), indices.end());
  return mesh;
}

TEST(PathTracingPacking, inward_closed_black_hull_is_an_outline_shell) {
  struct Case {
    std::string name;
    bool inward, drop_face, white;
    bool shell;
  };
  // The first case meets all three conditions, inward, closed and black; each of the others breaks
  // exactly one of them. The black comes from corner().
  for (const Case& c : std::vector<Case>{{"inward closed black", true, false, false, true},
                                         {"outward", false, false, false, false},
                                         {"face missing", true, true, false, false},
                                         {"not black", true, false, true, false}}) {
    SCOPED_TRACE(c.name);
    SceneGpuData scene;
    scene.materials = std::make_shared<std::vector<MaterialRecord>>(1, default_material_record());
    CpuIndexedMesh mesh = octahedron(c.inward, c.drop_face);
    // One white vertex out of six is enough to stop the mesh from counting as black.
    if (c.white) mesh.vertices[3].color = {255, 255, 255, 255};
    scene.batches = {mesh};
    auto geometry = pack_path_tracing_geometry(scene, std::vector<float>(12, 0));
    ASSERT_TRUE(geometry) << geometry.error();
    // The flag describes the mesh as a whole, so its vertices must agree on it.
    for (const pt::Vertex& v : geometry->meshes[0].vertices) {
      EXPECT_EQ((v.flags & KORV_PT_FLAG_OUTLINE_SHELL) != 0, c.shell);
    }
  }
}

TEST(PathTracingPacking, six_up_axes_and_model_rotation_agree_with_the_rasteriser) {
  const float angle = 0.7f;
  const Vec2 pivot{1.5f, -2.0f};
  // A model matrix with rotation, scale and translation (column-major).
  const std::array<float, 16> model{0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 3, 0, 1, 2, 3, 1};
  const Vec3 p{0.25f, -0.5f, 1.25f};
  for (std::size_t axis = 0; axis < 6; ++axis) {
    SCOPED_TRACE("up axis " + std::to_string(axis));
    const auto t = model_orientation_transform({UpAxis(axis), angle, pivot}, model);
    // The rasteriser: model matrix, then orient by the up-axis columns, then rotate about the
    // pivot (orient_and_rotate of the shaders).
    Vec3 m{};
    // With this matrix p goes to (2, 2.5, 6.75): x is -2 * -0.5 + 1, y is 2 * 0.25 + 2, and z is 3
    // * 1.25 + 3.
    for (int r = 0; r < 3; ++r) m[r] = model[r] * p[0] + model[4 + r] * p[1] + model[8 + r] * p[2] + model[12 + r];
    const auto& columns = model_orientation_columns[axis];
    Vec3 o{};
    for (int r = 0; r < 3; ++r) o[r] = columns[0][r] * m[0] + columns[1][r] * m[1] + columns[2][r] * m[2];
    // The model turns about an axis along z through the pivot, so z takes no part.
    const float dx = o[0] - pivot[0], dy = o[1] - pivot[1];
    const Vec3 expected{dx * std::cos(angle) - dy * std::sin(angle) + pivot[0],
                        dx * std::sin(angle) + dy * std::cos(angle) + pivot[1], o[2]};
    for (int r = 0; r < 3; ++r) {
      // The packed transform is stored by rows, with the translation at index 3 of each row,
      // whereas the model matrix above is stored by columns with its translation at 12 to 14.
      const float got = t[r * 4] * p[0] + t[r * 4 + 1] * p[1] + t[r * 4 + 2] * p[2] + t[r * 4 + 3];
      EXPECT_NEAR(got, expected[r], 1e-5f);
    }
  }
}

TEST(PathTracingPacking, transforms_list_follows_meshes_then_loose_lists) {
  SceneGpuData scene;
  scene.materials = std::make_shared<std::vector<MaterialRecord>>(1, default_material_record());
  CpuIndexedMesh a = octahedron(false, false);
  a.first_instance = 1;
  a.instance_count = 2;  // instances 1 and 2; 2 is past the list
  CpuIndexedMesh empty;
  scene.batches = {a, empty};
  // Three loose vertices followed by the ground quad in one list; ground_first_vertex tells where
  // the loose part ends.
  auto opaque = std::make_shared<std::vector<SurfaceInput>>(3 + ground_vertex_count, corner({0, 0, 0}));
  scene.opaque_vertices = opaque;
  scene.ground_first_vertex = 3;
  scene.ground_vertex_count = ground_vertex_count;
  TransformSet instances;
  instances.transforms.resize(2);
  // Entry 12 of the column-major model matrix ends up at index 3 of the packed rows, which is what
  // the check below reads.
  instances.transforms[1].model[12] = 7;  // translation x
  const ModelOrientation none{};
  const std::vector<float> transforms = path_tracing_transforms(scene, instances, none);
  // Two transforms for the instances of a and one for the loose vertices. The empty mesh gets
  // none, so it must be skipped in the same way when the geometry is packed, or later meshes would
  // take the wrong transform.
  ASSERT_EQ(transforms.size(), 3u * 12);
  EXPECT_FLOAT_EQ(transforms[3], 7);
  // The instance past the end of the list gets a transform without translation instead of reading
  // beyond the list.
  EXPECT_FLOAT_EQ(transforms[12 + 3], 0);
  EXPECT_FLOAT_EQ(transforms[24 + 0], 1);

  auto geometry = pack_path_tracing_geometry(scene, transforms);
  ASSERT_TRUE(geometry) << geometry.error();
  ASSERT_EQ(geometry->meshes.size(), 2u);
  EXPECT_EQ(geometry->meshes[0].transforms.size(), 24u);
  EXPECT_EQ(geometry->meshes[1].vertices.size(), 3u);  // the ground quad stays out
  // Loose vertices have no index list of their own, so they are numbered in sequence.
  EXPECT_EQ(*geometry->meshes[1].indices, (TriangleIndexList{0, 1, 2}));
  // 24 floats cover the two instances of a and leave nothing for the loose triangle, which must be
  // an error and not a read past the end.
  auto short_list = pack_path_tracing_geometry(scene, std::span(transforms).first(24));
  EXPECT_FALSE(short_list);
}

TEST(PathTracingPacking, mip_counts_follow_the_cell_pitch) {
  struct Case {
    std::uint32_t pitch, extra;
  };
  // The count is the rounded-down base-2 logarithm of the pitch minus 2, and 0 below a pitch of 8.
  // For 256 that is 8 - 2 = 6; 15 rounds down to the same step as 8 and gives 1.
  for (const Case& c : std::vector<Case>{{1, 0}, {7, 0}, {8, 1}, {15, 1}, {16, 2}, {256, 6}, {4096, 10}}) {
    EXPECT_EQ(path_tracing_mip_count(c.pitch), c.extra) << "pitch " << c.pitch;
  }
}

// A scene built the renderer's way: a textured triangle mesh through the atlas and scene build.
RendererScene textured_scene() {
  document::Scene3d scene;
  document::SceneTexture texture;
  texture.name = "wood.png";
  // Large enough that its atlas cell gets mip levels, which a test below requires.
  texture.width = texture.height = 256;
  texture.pixels = std::make_shared<const std::vector<std::uint8_t>>(256 * 256 * 4, 200);
  scene.textures = {texture};
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  mesh.texcoords = {0, 0, 1, 0, 0, 1, 1, 1};
  mesh.indices = {0, 1, 2, 2, 1, 3};
  mesh.material.diffuse_texture = "wood.png";
  scene.meshes = {mesh};
  scene.bounds = {{0, 0, 0}, {1, 1, 0}};
  // The atlas build assigns the page, pitch and material index that the packed vertices later
  // carry, so they agree with the pages.
  auto built = build_material_atlases(scene);
  EXPECT_TRUE(built) << (built ? "" : built.error());
  return built ? *built : RendererScene{};
}

TEST(PathTracingPacking, prepared_scene_packs_into_valid_library_input) {
  const RendererScene scene = textured_scene();
  ASSERT_TRUE(scene.gpu_data);
  const std::vector<float> transforms = path_tracing_transforms(*scene.gpu_data, *scene.transforms, {});
  auto geometry = pack_path_tracing_geometry(*scene.gpu_data, transforms);
  ASSERT_TRUE(geometry) << geometry.error();
  const PathTracingAtlases atlases = pack_path_tracing_atlases(scene.atlases);
  const PathTracingMips mips = build_path_tracing_mips(atlases);
  // The maps refer to the pixels of the scene's pages and do not copy them, as the pointer
  // comparison below shows. The scene therefore has to outlive the upload.
  const SceneMaps maps = texture_map_slices(atlases, mips);

  // The base map is the diffuse pages with their own mip chain; absent maps are placeholders.
  EXPECT_EQ(maps.maps[0].pixels.data(), scene.atlases->diffuse_pages.pixels.data());
  EXPECT_EQ(maps.mips[0].size(), path_tracing_mip_count(scene.atlases->diffuse_pages.granule));
  EXPECT_GT(maps.mips[0].size(), 0u);
  // A map the scene lacks still takes its place in the array, as a single-pixel-wide image without
  // mips.
  EXPECT_EQ(maps.maps[6].width, 1u);
  EXPECT_TRUE(maps.mips[6].empty());
  for (std::size_t m = 0; m < KORV_PT_MAP_COUNT; ++m) {
    EXPECT_TRUE(korvaine::path_tracing::validate_mips(maps.maps[m], maps.mips[m])) << "map " << m;
  }
  const auto views = geometry->views();
  // The page count is passed along so that the pages named by the vertices can be checked against
  // the pages that exist.
  EXPECT_TRUE(korvaine::path_tracing::validate_meshes(views, base_page_count(atlases)));
  EXPECT_EQ(views[0].vertices[0].texture_pitch[1], scene.atlases->grid_layout.granule);
  EXPECT_NE(views[0].vertices[0].flags & KORV_PT_FLAG_BASE_COLOR_MAP, 0u);

  // The library takes it and renders the triangle.
  auto renderer = client::make_renderer(client::kRealLibrary);
  ASSERT_NE(renderer, nullptr);
  auto uploaded = renderer->upload_full_materials_with_mips(views, maps);
  ASSERT_TRUE(uploaded) << uploaded.error();

  // Material updates: the edited record's meshes only.
  const std::uint32_t material = scene.gpu_data->batches[0].vertices[0].material_index;
  // The update list is made from the scene's records and names meshes by their place in the
  // uploaded list, so it fits only geometry packed from the same scene.
  auto updates = pack_material_updates(*scene.gpu_data, std::vector<std::uint32_t>{material});
  ASSERT_TRUE(updates) << updates.error();
  ASSERT_EQ(updates->size(), 1u);
  EXPECT_EQ((*updates)[0].mesh_index, 0u);
  EXPECT_EQ((*updates)[0].vertex_count, scene.gpu_data->batches[0].vertices.size());
  auto applied = renderer->update_materials(*updates);
  ASSERT_TRUE(applied) << applied.error();
  // Two answers are kept apart: the call itself may fail, and a call that succeeds still reports
  // by its value whether the update was taken.
  EXPECT_TRUE(*applied);
  // No mesh uses this index, which gives an empty list and not an error.
  auto none = pack_material_updates(*scene.gpu_data, std::vector<std::uint32_t>{material + 100});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Material-only updates against what the library holds: two meshes (materials 0 and 1) and a
// loose triangle (material 2).
TEST(PathTracingPacking, material_only_updates_name_the_changed_meshes_or_ask_for_geometry) {
  // Builds a new scene on each call, so one case's edits do not reach the next or the scene taken
  // as already sent.
  const auto base = [] {
    SceneGpuData scene;
    scene.materials = std::make_shared<std::vector<MaterialRecord>>(3, default_material_record());
    for (std::uint32_t m = 0; m < 2; ++m) {
      CpuIndexedMesh mesh;
      mesh.vertices = {corner({0, 0, 0}), corner({1, 0, 0}), corner({0, 1, 0})};
      for (SurfaceInput& v : mesh.vertices) v.material_index = m;
      mesh.triangle_indices = std::make_shared<TriangleIndexList>(TriangleIndexList{0, 1, 2});
      scene.batches.push_back(mesh);
    }
    std::vector<SurfaceInput> loose = {corner({0, 0, 1}), corner({1, 0, 1}), corner({0, 1, 1})};
    for (SurfaceInput& v : loose) v.material_index = 2;
    scene.opaque_vertices = std::make_shared<std::vector<SurfaceInput>>(loose);
    return scene;
  };
  const SceneGpuData sent_scene = base();
  const std::vector<MaterialRecord> sent = *sent_scene.materials;
  auto sent_meshes = pack_all_material_updates(sent_scene);
  ASSERT_TRUE(sent_meshes) << sent_meshes.error();
  // The list has two entries for three materials: the loose triangle is not part of it. That is
  // why a change to its record cannot go out as an update.
  ASSERT_EQ(sent_meshes->size(), 2u);

  // Edits a copy of the records and puts it in place of the old list, as the list is shared
  // through a pointer and may have other holders.
  const auto with_records = [](SceneGpuData& scene, auto edit) {
    auto records = *scene.materials;
    edit(records);
    scene.materials = std::make_shared<std::vector<MaterialRecord>>(std::move(records));
  };
  struct Case {
    const char* name;
    std::function<void(SceneGpuData&)> edit;
    // An empty list and no list mean different things: with an empty list there is nothing to
    // send, while no list asks for a new upload.
    std::optional<std::vector<std::uint32_t>> meshes;  // none: geometry upload needed
  };
  // Recolouring the three vertices of a mesh alike still fits one update for that mesh. Once they
  // differ among themselves, one set of values cannot describe them and the geometry has to go up
  // again. A changed number of records also asks for an upload, even though no vertex uses the new
  // one.
  const Case cases[] = {
      {"nothing changed", [](SceneGpuData&) {}, std::vector<std::uint32_t>{}},
      {"the second mesh's record", [&](SceneGpuData& s) { with_records(s, [](auto& r) { r[1].factors[0] = 0.25f; }); },
       std::vector<std::uint32_t>{1}},
      {"the first mesh's vertex words",
       [](SceneGpuData& s) {
         for (SurfaceInput& v : s.batches[0].vertices) v.color = {200, 10, 10, 255};
       },
       std::vector<std::uint32_t>{0}},
      {"the first mesh's vertices now differ in colour",
       [](SceneGpuData& s) {
         s.batches[0].vertices[0].color = {200, 10, 10, 255};
         s.batches[0].vertices[1].color = {10, 200, 10, 255};
       },
       std::nullopt},
      {"a record the loose triangle uses", [&](SceneGpuData& s) { with_records(s, [](auto& r) { r[2].factors[0] = 0.25f; }); },
       std::nullopt},
      {"a record more", [&](SceneGpuData& s) { with_records(s, [](auto& r) { r.push_back(r[0]); }); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneGpuData scene = base();
    c.edit(scene);
    // Compares the edited scene with both the records and the per-mesh values sent before, so a
    // change is found whether it lies in a record or in the vertices.
    auto updates = material_only_updates(scene, sent, *sent_meshes);
    ASSERT_TRUE(updates) << updates.error();
    ASSERT_EQ(updates->has_value(), c.meshes.has_value());
    if (!c.meshes) continue;
    std::vector<std::uint32_t> meshes;
    // The first star opens the result that may hold an error, the second the optional list inside
    // it; both were checked above.
    for (const pt::MaterialUpdate& u : **updates) {
      meshes.push_back(u.mesh_index);
      EXPECT_EQ(u.vertex_count, 3u);
    }
    EXPECT_EQ(meshes, *c.meshes);
  }
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer::path_tracing
