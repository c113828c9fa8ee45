// Monte Carlo checks of the material samplers with fixed seeds: the sampled directions
// follow complete_pdf (chi-square over bins warped around each lobe's axis, with bin masses
// from a deterministic quadrature), the density integrates to at most 1, every lobe
// reflects at most what arrives, and importance sampling agrees with the quadrature.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "native/korvaine_pt/bsdf.h"

namespace korvaine::pt {
namespace {

struct Material {
  const char* name;
  void (*setup)(Surface&, float roughness);
};

const Material kMaterials[] = {
    {"dielectric", [](Surface& s, float r) { s.roughness = r; }},
    {"metal",
     [](Surface& s, float r) {
       s.roughness = r;
       s.metallic = 1;
       s.color = splat(1);
     }},
    {"anisotropic_metal",
     [](Surface& s, float r) {
       s.roughness = r;
       s.metallic = 1;
       s.color = splat(1);
       s.anisotropy = 0.7f;
       s.tangent = {1, 0, 0};
       s.bitangent = {0, 1, 0};
     }},
    {"sheen",
     [](Surface& s, float r) {
       s.color = splat(0.3f);
       s.sheen = splat(1);
       s.sheen_roughness = r;
     }},
    {"coat",
     [](Surface& s, float r) {
       s.color = splat(0.5f);
       s.coat = 1;
       s.coat_roughness = r;
     }},
    {"thin_glass",
     [](Surface& s, float r) {
       s.roughness = r;
       s.transmission = 1;
       s.color = splat(1);
     }},
    {"volume_glass",
     [](Surface& s, float r) {
       s.roughness = r;
       s.transmission = 1;
       s.thickness = 1;
       s.color = splat(1);
     }},
    {"diffuse_transmission",
     [](Surface& s, float r) {
       s.roughness = r;
       s.diffuse_transmission = 0.6f;
       s.diffuse_color = splat(1);
       s.color = splat(0.5f);
     }},
};

struct Case {
  int material;
  float roughness;
  float view_deg;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(kMaterials[c.material].name) + "_r" + std::to_string(int(c.roughness * 100)) + "_v" +
         std::to_string(int(c.view_deg));
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (int m = 0; m < int(std::size(kMaterials)); ++m) {
    for (float r : {0.05f, 0.3f, 1.0f}) {
      for (float v : {0.0f, 45.0f, 80.0f}) cases.push_back({m, r, v});
    }
  }
  return cases;
}

// Bins on the sphere: each direction belongs to its nearest lobe axis, then to a cell of
// (u, phi) around that axis with theta = pi u^3, so sharp lobes spread over many cells.
class SphereBins {
 public:
  static constexpr int kU = 32, kPhi = 32, kSub = 16;

  // sub_phi: quadrature points per bin across phi (lobes that are narrow across need many).
  SphereBins(std::vector<Vec3> axes, int sub_phi) : axes_(std::move(axes)), sub_phi_(sub_phi) {}

  size_t size() const { return axes_.size() * kU * kPhi; }

  size_t bin_of(Vec3 d) const {
    int axis = nearest(d);
    Vec3 a = axes_[axis];
    Vec3 t = basis(a, {1, 0, 0}), b = basis(a, {0, 1, 0});
    // The chord gives the angle to full precision near the axis, where acos of a float
    // cosine would not.
    double dx = double(d.x) - a.x, dy = double(d.y) - a.y, dz = double(d.z) - a.z;
    double theta = 2 * std::asin(std::min(1.0, 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz)));
    double phi = std::atan2(double(d.x) * b.x + double(d.y) * b.y + double(d.z) * b.z,
                            double(d.x) * t.x + double(d.y) * t.y + double(d.z) * t.z);
    int iu = std::min(int(std::cbrt(theta / kPi) * kU), kU - 1);
    int ip = std::clamp(int((phi + kPi) / (2 * kPi) * kPhi), 0, kPhi - 1);
    return (size_t(axis) * kU + iu) * kPhi + ip;
  }

  // Midpoint quadrature of g over every bin.
  std::vector<double> integrate(const std::function<double(Vec3)>& g) const {
    std::vector<double> out(size(), 0.0);
    for (size_t axis = 0; axis < axes_.size(); ++axis) {
      Vec3 a = axes_[axis];
      for (int iu = 0; iu < kU; ++iu) {
        for (int su = 0; su < kSub; ++su) {
          double u = (iu + (su + 0.5) / kSub) / kU;
          double theta = kPi * u * u * u;
          double jacobian =
              std::sin(theta) * 3 * kPi * u * u / (double(kU) * kSub) * (2 * kPi / (double(kPhi) * sub_phi_));
          for (int ip = 0; ip < kPhi; ++ip) {
            double sum = 0;
            for (int sp = 0; sp < sub_phi_; ++sp) {
              double phi = -kPi + 2 * kPi * (ip + (sp + 0.5) / sub_phi_) / kPhi;
              Vec3 d = basis(a, {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                                 float(std::cos(theta))});
              if (nearest(d) != int(axis)) continue;
              sum += g(d);
            }
            out[(axis * kU + iu) * kPhi + ip] += sum * jacobian;
          }
        }
      }
    }
    return out;
  }

 private:
  int nearest(Vec3 d) const {
    int best = 0;
    for (size_t i = 1; i < axes_.size(); ++i) {
      if (dot(d, axes_[i]) > dot(d, axes_[best])) best = int(i);
    }
    return best;
  }
  std::vector<Vec3> axes_;
  int sub_phi_;
};

class BsdfSamplingTest : public ::testing::TestWithParam<Case> {};

TEST_P(BsdfSamplingTest, SamplesFollowTheDensityAndLobesConserveEnergy) {
  const Case c = GetParam();
  Surface s;
  s.found = s.front = true;
  s.normal = s.coat_normal = s.geometric = {0, 0, 1};
  s.color = splat(0.8f);
  s.specular = splat(0.04f);
  s.roughness = 0.5f;
  s.ior = 1.5f;
  kMaterials[c.material].setup(s, c.roughness);
  const float v = c.view_deg * kPi / 180;
  const Vec3 view = {std::sin(v), 0, std::cos(v)};
  const Vec3 mirror = reflect(-view, s.normal);
  std::vector<Vec3> axes = {mirror};
  if (s.transmission > 0) {
    axes.push_back(s.thickness > 0 ? normalize(refract(-view, s.normal, 1 / s.ior)) : Vec3{mirror.x, mirror.y, -mirror.z});
  } else if (s.diffuse_transmission > 0) {
    axes.push_back({0, 0, -1});
  }
  // An anisotropic lobe is a thin arc across the sphere: resolve its narrow width.
  const float alpha = s.roughness * s.roughness;
  SphereBins bins(axes, s.anisotropy > 0 ? std::max(SphereBins::kSub, int(1.0f / alpha)) : SphereBins::kSub);

  std::vector<double> expected = bins.integrate([&](Vec3 d) { return complete_pdf(s, view, d); });
  std::vector<double> reflected =
      bins.integrate([&](Vec3 d) { return bsdf(s, view, d, true).value.x * std::fabs(dot(s.normal, d)); });
  double pdf_total = 0, quadrature = 0;
  for (double e : expected) pdf_total += e;
  for (double r : reflected) quadrature += r;
  EXPECT_LE(pdf_total, 1.0 + 0.01);

  const int n = 100000;
  Rng rng{uint32_t(1234567 + c.material * 1000 + int(c.roughness * 100) * 10 + int(c.view_deg))};
  std::vector<double> counts(bins.size(), 0.0);
  enum Lobe { kSpecular, kGlass, kDiffuse, kSheen, kDiffuseTransmission, kCoat, kLobes };
  double lobe_sum[kLobes] = {}, lobe_sq[kLobes] = {};
  double is_sum = 0, is_sq = 0;
  int valid = 0, zero_density = 0;
  for (int i = 0; i < n; ++i) {
    ScatterSample sample = sample_scatter(s, view, rng);
    if (!sample.valid) continue;
    ++valid;
    const Vec3 d = sample.direction;
    counts[bins.bin_of(d)] += 1;
    const float pdf = complete_pdf(s, view, d);
    if (!(pdf > 0)) {
      ++zero_density;
      continue;
    }
    const float cosine = std::fabs(dot(s.normal, d));
    BaseLobes lobes = base_lobes(s, view, d, true);
    const double values[kLobes] = {lobes.specular.x, lobes.glass_reflection.x + lobes.glass_transmission.x,
                                   lobes.diffuse.x,  lobes.sheen.x,
                                   lobes.diffuse_transmission.x, coat_lobe(s, view, d).value.x};
    for (int l = 0; l < kLobes; ++l) {
      double w = values[l] * cosine / pdf;
      lobe_sum[l] += w;
      lobe_sq[l] += w * w;
    }
    double w = bsdf(s, view, d, true).value.x * cosine / pdf;
    is_sum += w;
    is_sq += w * w;
  }
  EXPECT_EQ(zero_density, 0);
  EXPECT_GT(valid, n / 4);

  // Chi-square over bins expecting at least 5 samples; the rest pooled.
  double chi2 = 0, pooled_expected = n * (1.0 - pdf_total), pooled_count = n - valid;
  int dof = 0;
  for (size_t b = 0; b < bins.size(); ++b) {
    double e = expected[b] * n;
    if (e < 5) {
      pooled_expected += e;
      pooled_count += counts[b];
      continue;
    }
    chi2 += (counts[b] - e) * (counts[b] - e) / e;
    ++dof;
  }
  if (pooled_expected >= 5) {
    chi2 += (pooled_count - pooled_expected) * (pooled_count - pooled_expected) / pooled_expected;
    ++dof;
  }
  EXPECT_LT(chi2, dof + 5 * std::sqrt(2.0 * dof)) << "chi-square " << chi2 << " over " << dof << " bins";

  const char* lobe_names[kLobes] = {"specular", "glass", "diffuse", "sheen", "diffuse transmission", "coat"};
  for (int l = 0; l < kLobes; ++l) {
    double mean = lobe_sum[l] / n;
    double sigma = std::sqrt(std::max(lobe_sq[l] / n - mean * mean, 0.0) / n);
    EXPECT_LE(mean, 1 + 3 * sigma) << lobe_names[l];
  }
  double estimate = is_sum / n;
  double sigma = std::sqrt(std::max(is_sq / n - estimate * estimate, 0.0) / n);
  EXPECT_NEAR(estimate, quadrature, 0.01 * quadrature + 1e-4)
      << "importance sampling " << estimate << " (sigma " << sigma << ") against quadrature " << quadrature;
}

INSTANTIATE_TEST_SUITE_P(Materials, BsdfSamplingTest, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace korvaine::pt
