#include "native/korvaine_pt/bsdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvaine::pt {
namespace {

Surface dielectric(float roughness) {
  Surface s;
  s.found = true;
  s.front = true;
  s.normal = s.coat_normal = s.geometric = {0, 0, 1};
  s.color = splat(0.8f);
  s.specular = splat(0.04f);
  s.roughness = roughness;
  s.ior = 1.5f;
  return s;
}

Vec3 at_angle(float degrees, float azimuth_deg = 0) {
  float t = degrees * kPi / 180, p = azimuth_deg * kPi / 180;
  return {std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)};
}

bool same_bits(Vec3 a, Vec3 b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(BsdfTest, AnisotropyZeroIsTheIsotropicLobe) {
  Surface iso = dielectric(0.4f);
  Surface framed = iso;
  framed.tangent = normalize(Vec3{1, 1, 0});
  framed.bitangent = normalize(cross(framed.normal, framed.tangent));
  framed.anisotropy = 0;
  for (float v : {0.0f, 30.0f, 70.0f}) {
    for (float l : {10.0f, 45.0f, 85.0f}) {
      Vec3 view = at_angle(v, 20), light = at_angle(l, 200);
      BsdfValue a = bsdf(iso, view, light, true), b = bsdf(framed, view, light, true);
      EXPECT_TRUE(same_bits(a.value, b.value));
      EXPECT_EQ(a.pdf, b.pdf);
      Vec3 h = normalize(view + light);
      EXPECT_EQ(base_distribution(framed, h), base_distribution(iso, h));
      EXPECT_NEAR(base_distribution(framed, h), distribution(std::max(dot(framed.normal, h), 0.0f), 0.4f),
                  1e-5f * base_distribution(iso, h));
      EXPECT_EQ(base_smith(framed, light), smith(std::fabs(dot(framed.normal, light)), 0.4f));
    }
  }
  Rng r1{3}, r2{3};
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(same_bits(base_half_direction(framed, r1), half_direction(iso.normal, 0.4f, r2)));
  // A small anisotropy does change the lobe.
  framed.anisotropy = 0.5f;
  EXPECT_NE(bsdf(framed, at_angle(30, 20), at_angle(45, 200), true).value.x,
            bsdf(iso, at_angle(30, 20), at_angle(45, 200), true).value.x);
}

TEST(BsdfTest, TheCoatAnswersBehindTheBaseNormal) {
  Surface s = dielectric(0.5f);
  s.coat = 1;
  s.coat_roughness = 0.3f;
  s.coat_normal = at_angle(40, 0);
  Vec3 view = at_angle(10, 0);
  Vec3 light = at_angle(95, 0);  // behind n, in front of the coat normal
  ASSERT_LT(dot(s.normal, light), 0.0f);
  ASSERT_GT(dot(s.coat_normal, light), 0.0f);
  BsdfValue with_coat = bsdf(s, view, light, true);
  EXPECT_GT(with_coat.value.x, 0.0f);
  EXPECT_GT(coat_lobe(s, view, light).pdf, 0.0f);
  s.coat = 0;
  EXPECT_EQ(bsdf(s, view, light, true).value.x, 0.0f);
}

TEST(BsdfTest, FilmThicknessZeroIsPlainFresnel) {
  Surface s = dielectric(0.3f);
  s.iridescence = 1;
  s.film_ior = 1.3f;
  s.film_thickness = 0;
  for (float c : {0.0f, 0.2f, 0.7f, 1.0f}) {
    EXPECT_TRUE(same_bits(material_fresnel(s, splat(0.04f), c), fresnel(splat(0.04f), c)));
  }
  s.film_thickness = 400;
  Vec3 film = material_fresnel(s, splat(0.04f), 0.8f);
  EXPECT_FALSE(same_bits(film, fresnel(splat(0.04f), 0.8f)));
  EXPECT_GE(std::min({film.x, film.y, film.z}), 0.0f);
  EXPECT_LE(std::max({film.x, film.y, film.z}), 1.0f);
}

TEST(BsdfTest, TotalInternalReflectionGivesGlassFresnelOne) {
  Surface s = dielectric(0.2f);
  s.transmission = 1;
  s.thickness = 1;
  s.front = false;  // inside the volume: eta = ior
  s.color = splat(1);
  Vec3 view = at_angle(60, 0), light = at_angle(60, 180);  // mirror pair: h = n, vh = cos 60
  ASSERT_GT(1.5f * 1.5f * (1 - 0.25f), 1.0f);
  BaseLobes lobes = base_lobes(s, view, light, true);
  float geometry = base_distribution(s, {0, 0, 1}) * base_smith(s, light) * base_smith(s, view) /
                   (4 * dot(s.normal, light) * dot(s.normal, view));
  EXPECT_NEAR(lobes.glass_reflection.x / geometry, 1.0f, 1e-5f);
  s.front = true;  // outside: no total reflection, the plain glass Fresnel
  lobes = base_lobes(s, view, light, true);
  EXPECT_NEAR(lobes.glass_reflection.x / geometry, glass_fresnel(s, 0.5f).x, 1e-5f);
}

TEST(BsdfTest, SheenRoughnessZeroReadsRowZero) {
  EXPECT_EQ(sheen_energy(0, 0), 1.0f);
  for (int c = 1; c < 16; ++c) EXPECT_EQ(sheen_energy(c / 15.0f, 0), 0.0f) << c;
  EXPECT_NEAR(sheen_energy(1.0f / 30, 0), 0.5f, 1e-6f);  // halfway between columns 0 and 1
  EXPECT_EQ(sheen_energy(1, 1), sheen_energy_lut[255]);
  EXPECT_NEAR(sheen_energy(8 / 15.0f, 4 / 15.0f), sheen_energy_lut[4 * 16 + 8], 1e-7f);
}

// The part of the value the diffuse lobes give: (1 - F) colour / pi over a dielectric, darkened
// by a coat as the whole value is; none over a metal; the whole of diffuse transmission
// behind the surface. The value and the density are those of bsdf without the part, bit for
// bit.
TEST(BsdfTest, TheDiffusePartIsWhatTheDiffuseLobesReflect) {
  struct Case {
    const char* name;
    void (*make)(Surface&);
    float light_angle;
  };
  const Case cases[] = {
      {"rough dielectric", [](Surface&) {}, 40},
      {"coated", [](Surface& s) { s.coat = 0.8f, s.coat_roughness = 0.2f; }, 40},
      {"metal", [](Surface& s) { s.metallic = 1; }, 40},
      {"diffuse transmission",
       [](Surface& s) { s.diffuse_transmission = 0.6f, s.diffuse_color = splat(0.7f); }, 120},
  };
  const Vec3 view = at_angle(30, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s = dielectric(0.5f);
    c.make(s);
    const Vec3 light = at_angle(c.light_angle, 200);
    Vec3 diffuse = splat(-1.0f);
    const BsdfValue split = bsdf(s, view, light, true, diffuse);
    const BsdfValue whole = bsdf(s, view, light, true);
    EXPECT_TRUE(same_bits(split.value, whole.value));
    EXPECT_EQ(split.pdf, whole.pdf);
    ASSERT_GT(whole.value.y, 0.0f);
    const float vh = dot(view, normalize(view + light));
    float expected = (1.0f - fresnel(0.04f, vh)) * 0.8f / kPi;
    if (s.metallic > 0) expected = 0;
    if (s.coat > 0) {
      const float cv = 0.04f + 0.96f * std::pow(1.0f - dot(s.coat_normal, view), 5.0f);
      const float cl = 0.04f + 0.96f * std::pow(1.0f - dot(s.coat_normal, light), 5.0f);
      expected *= (1.0f - s.coat * cv) * (1.0f - s.coat * cl);
    }
    if (c.light_angle > 90) expected = whole.value.y;
    EXPECT_NEAR(diffuse.y, expected, 1e-5f);
    // Over a dielectric the specular lobe (and the coat's) give the rest.
    if (s.metallic == 0 && c.light_angle < 90) {
      EXPECT_GT(whole.value.y - diffuse.y, 1e-3f);
    }
  }
}

TEST(BsdfTest, NoResponseBehindASilhouetteNormal) {
  Surface s = dielectric(0.5f);
  BsdfValue value = bsdf(s, at_angle(95, 0), at_angle(30, 180), true);
  EXPECT_EQ(value.value.x, 0.0f);
  EXPECT_EQ(value.pdf, 0.0f);
}

// The integrator takes a direction's density from the bsdf value it already has (its light's,
// with glass) or from the scattering that drew it: neither may differ from complete_pdf's own
// evaluation in any bit, over glass, volumes, coats, sheen, diffuse transmission and metal,
// above and below the surface.
TEST(BsdfTest, TheDensityFromAKnownBsdfIsCompletePdfToTheBit) {
  struct Case {
    const char* name;
    void (*make)(Surface&);
  };
  const Case cases[] = {
      {"rough dielectric", [](Surface&) {}},
      {"thin glass", [](Surface& s) { s.transmission = 0.9f; }},
      {"glass volume",
       [](Surface& s) { s.transmission = 0.85f, s.thickness = 0.3f, s.roughness = 0.1f; }},
      {"coat and sheen",
       [](Surface& s) {
         s.coat = 0.7f, s.coat_roughness = 0.2f, s.sheen = splat(0.5f), s.sheen_roughness = 0.4f;
       }},
      {"diffuse transmission",
       [](Surface& s) { s.diffuse_transmission = 0.6f, s.diffuse_color = splat(0.7f); }},
      {"metal", [](Surface& s) { s.metallic = 1, s.roughness = 0.25f; }},
  };
  const Vec3 view = at_angle(35, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s = dielectric(0.5f);
    c.make(s);
    for (float angle : {5.0f, 40.0f, 80.0f, 110.0f, 170.0f}) {
      const Vec3 light = at_angle(angle, 200);
      const float own = complete_pdf(s, view, light);
      const float given = complete_pdf(s, view, light, bsdf(s, view, light, true).pdf);
      EXPECT_EQ(std::memcmp(&own, &given, sizeof own), 0) << angle << " degrees";
    }
    Rng rng{7};
    int evaluated = 0;
    for (int i = 0; i < 64; ++i) {
      const ScatterSample scatter = sample_scatter(s, view, rng);
      if (!scatter.valid || !scatter.has_bsdf_pdf) continue;
      ++evaluated;
      const float own = complete_pdf(s, view, scatter.direction);
      const float given = complete_pdf(s, view, scatter.direction, scatter.bsdf_pdf);
      EXPECT_EQ(std::memcmp(&own, &given, sizeof own), 0);
    }
    EXPECT_GT(evaluated, 0);
  }
}

}  // namespace
}  // namespace korvaine::pt
