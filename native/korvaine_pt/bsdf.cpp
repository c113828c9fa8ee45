#include "native/korvaine_pt/bsdf.h"

#include <cmath>

namespace korvaine::pt {
namespace {

float pow5(float x) { return x * x * x * x * x; }

float eta_of(const Surface& s) { return s.front ? 1.0f / s.ior : s.ior; }

// The half vector of a light behind the surface: refraction for a volume, the light mirrored
// through the surface plane for a thin sheet; on n's side.
Vec3 transmission_half(const Surface& s, Vec3 view, Vec3 light, float nl) {
  Vec3 h = s.thickness > 0 ? safe_normal(view + light * (1.0f / eta_of(s))) : safe_normal(view + light - s.normal * (2.0f * nl));
  return dot(h, s.normal) < 0 ? -h : h;
}

}  // namespace

float sheen_energy(float cosine, float roughness) {
  float qx = saturate(cosine) * 15.0f, qy = saturate(roughness) * 15.0f;
  int x0 = int(std::floor(qx)), y0 = int(std::floor(qy));
  int x1 = std::min(x0 + 1, 15), y1 = std::min(y0 + 1, 15);
  float tx = qx - x0, ty = qy - y0;
  auto at = [](int row, int column) { return sheen_energy_lut[row * 16 + column]; };
  return mix(mix(at(y0, x0), at(y0, x1), tx), mix(at(y1, x0), at(y1, x1), tx), ty);
}

float fresnel(float f0, float c) { return f0 + (1.0f - f0) * pow5(saturate(1.0f - c)); }
Vec3 fresnel(Vec3 f0, float c) {
  float k = pow5(saturate(1.0f - c));
  return f0 + (splat(1.0f) - f0) * k;
}

float distribution(float nh, float r) {
  float a2 = r * r * r * r;
  float d = nh * nh * (a2 - 1.0f) + 1.0f;
  return a2 / std::max(kPi * d * d, 1e-12f);
}

// GGX of the angle between n and h: nh^2 (a2 - 1) + 1 written as cos^2 a2 + sin^2 with sin^2
// from the cross product, so sharp lobes keep their precision where nh rounds towards 1.
float distribution_between(Vec3 n, Vec3 h, float r) {
  float a2 = r * r * r * r;
  float nh = std::max(dot(n, h), 0.0f);
  float sin2 = nh > 0 ? std::min(length_squared(cross(n, h)), 1.0f) : 1.0f;
  float d = nh * nh * a2 + sin2;
  return a2 / std::max(kPi * d * d, 1e-12f);
}

float smith(float nv, float r) {
  float r4 = r * r * r * r;
  return 2.0f * nv / std::max(nv + std::sqrt(r4 + (1.0f - r4) * nv * nv), 1e-6f);
}

float base_distribution(const Surface& s, Vec3 h) {
  if (!(s.anisotropy > 0)) return distribution_between(s.normal, h, s.roughness);
  float alpha = s.roughness * s.roughness;
  float alpha_t = mix(alpha, 1.0f, s.anisotropy * s.anisotropy);
  float x = dot(s.tangent, h) / alpha_t, y = dot(s.bitangent, h) / alpha;
  float nh = dot(s.normal, h);
  float d = x * x + y * y + nh * nh;
  return 1.0f / std::max(kPi * alpha_t * alpha * d * d, 1e-20f);
}

float base_smith(const Surface& s, Vec3 dir) {
  float nv = std::fabs(dot(s.normal, dir));
  if (!(s.anisotropy > 0)) return smith(nv, s.roughness);
  float alpha = s.roughness * s.roughness;
  float alpha_t = mix(alpha, 1.0f, s.anisotropy * s.anisotropy);
  float tv = alpha_t * dot(s.tangent, dir), bv = alpha * dot(s.bitangent, dir);
  return 2.0f * nv / std::max(nv + std::sqrt(tv * tv + bv * bv + nv * nv), 1e-6f);
}

float specular_probability(const Surface& s) { return std::clamp(0.25f + 0.5f * s.metallic, 0.25f, 0.75f); }
float sheen_probability(const Surface& s) { return 0.25f * saturate(max_component(s.sheen)); }
float coat_probability(const Surface& s) { return 0.25f * s.coat; }

float sheen_lambda(float x, float alpha) {
  x = saturate(x);
  float t = (1.0f - alpha) * (1.0f - alpha);
  auto l = [t](float v) {
    return mix(21.5473f, 25.3245f, t) / (1.0f + mix(3.82987f, 3.32435f, t) * std::pow(v, mix(0.19823f, 0.16801f, t))) +
           mix(-1.97760f, -1.27393f, t) * v + mix(-4.32054f, -4.85967f, t);
  };
  return x < 0.5f ? std::exp(l(x)) : std::exp(2.0f * l(0.5f) - l(1.0f - x));
}

Vec3 film_sensitivity(float opd, Vec3 shift) {
  const float phase = 2.0f * kPi * opd * 1e-9f;
  const Vec3 amplitude = {5.4856e-13f, 4.4201e-13f, 5.2481e-13f};
  const Vec3 position = {1.6810e6f, 1.7953e6f, 2.2084e6f};
  const Vec3 variance = {4.3278e9f, 9.3046e9f, 6.6121e9f};
  Vec3 xyz;
  for (int k = 0; k < 3; ++k) {
    float a = (&amplitude.x)[k], p = (&position.x)[k], v = (&variance.x)[k];
    (&xyz.x)[k] = a * std::sqrt(2.0f * kPi * v) * std::cos(p * phase + (&shift.x)[k]) * std::exp(-phase * phase * v);
  }
  xyz.x += 9.7470e-14f * std::sqrt(2.0f * kPi * 4.5282e9f) * std::cos(2.2399e6f * phase + shift.x) *
           std::exp(-4.5282e9f * phase * phase);
  Vec3 rgb = {3.2404542f * xyz.x - 1.5371385f * xyz.y - 0.4985314f * xyz.z,
              -0.9692660f * xyz.x + 1.8760108f * xyz.y + 0.0415560f * xyz.z,
              0.0556434f * xyz.x - 0.2040259f * xyz.y + 1.0572252f * xyz.z};
  return rgb / 1.0685e-7f;
}

Vec3 material_fresnel(const Surface& s, Vec3 f0, float c) {
  c = saturate(c);
  Vec3 base = fresnel(f0, c);
  if (s.iridescence <= 0 || s.film_thickness <= 0 || s.film_ior <= 1.00001f) return base;
  float film = s.film_ior;
  float cos2_inside = 1.0f - (1.0f - c * c) / (film * film);
  if (cos2_inside <= 0) return mix(base, splat(1.0f), s.iridescence);
  float cos_inside = std::sqrt(cos2_inside);
  float R12 = ((film - 1.0f) / (film + 1.0f)) * ((film - 1.0f) / (film + 1.0f));
  float r12 = R12 + (1.0f - R12) * pow5(1.0f - c);
  float T12 = 1.0f - r12;
  Vec3 result;
  Vec3 shift;
  Vec3 r23v, multiple_v, harmonic_v, sqrt_r_v;
  for (int k = 0; k < 3; ++k) {
    float f = std::clamp((&f0.x)[k], 0.0f, 0.9999f);
    float eta = (1.0f + std::sqrt(f)) / (1.0f - std::sqrt(f));
    float R23 = ((eta - film) / (eta + film)) * ((eta - film) / (eta + film));
    float r23 = R23 + (1.0f - R23) * pow5(1.0f - cos_inside);
    float r = std::clamp(r12 * r23, 1e-5f, 0.9999f);
    float multiple = T12 * T12 * r23 / (1.0f - r);
    float sqrt_r = std::sqrt(r);
    (&multiple_v.x)[k] = multiple;
    (&sqrt_r_v.x)[k] = sqrt_r;
    (&harmonic_v.x)[k] = (multiple - T12) * sqrt_r;
    (&shift.x)[k] = kPi + (eta < film ? kPi : 0.0f);
  }
  float opd = 2.0f * film * s.film_thickness * cos_inside;
  Vec3 s1 = film_sensitivity(opd, shift);
  Vec3 s2 = film_sensitivity(2.0f * opd, shift * 2.0f);
  for (int k = 0; k < 3; ++k) {
    float h = (&harmonic_v.x)[k];
    (&result.x)[k] = r12 + (&multiple_v.x)[k] + 2.0f * h * (&s1.x)[k] + 2.0f * h * (&sqrt_r_v.x)[k] * (&s2.x)[k];
  }
  (void)r23v;
  return mix(base, saturate(result), s.iridescence);
}

Vec3 glass_fresnel(const Surface& s, float c) {
  float f0 = (s.ior - 1.0f) / (s.ior + 1.0f);
  return material_fresnel(s, splat(f0 * f0), c);
}

Vec3 cosine_direction(Vec3 n, Rng& rng) {
  float r = std::sqrt(rng.next());
  float phi = 2.0f * kPi * rng.next();
  return basis(n, {r * std::cos(phi), r * std::sin(phi), std::sqrt(std::max(0.0f, 1.0f - r * r))});
}

Vec3 half_direction(Vec3 n, float roughness, Rng& rng) {
  float alpha = roughness * roughness;
  float u = rng.next();
  float denominator = 1.0f + (alpha * alpha - 1.0f) * u;
  float cos_theta = std::sqrt((1.0f - u) / denominator);
  // sin from its own closed form: 1 - cos^2 cancels to nothing in float for sharp lobes.
  float sin_theta = std::sqrt(std::max(0.0f, alpha * alpha * u / denominator));
  float phi = 2.0f * kPi * rng.next();
  return basis(n, {sin_theta * std::cos(phi), sin_theta * std::sin(phi), cos_theta});
}

Vec3 base_half_direction(const Surface& s, Rng& rng) {
  if (!(s.anisotropy > 0)) return half_direction(s.normal, s.roughness, rng);
  float alpha = s.roughness * s.roughness;
  float alpha_t = mix(alpha, 1.0f, s.anisotropy * s.anisotropy);
  float u = std::min(rng.next(), 0.999999f);
  float phi = 2.0f * kPi * rng.next();
  float rho = std::sqrt(u / (1.0f - u));
  return safe_normal(s.tangent * (alpha_t * rho * std::cos(phi)) + s.bitangent * (alpha * rho * std::sin(phi)) + s.normal);
}

BaseLobes base_lobes(const Surface& s, Vec3 view, Vec3 light, bool include_glass) {
  BaseLobes out;
  const Vec3 n = s.normal;
  const float nl = dot(n, light), nv = dot(n, view);
  const float m = s.metallic, t = s.transmission, dt = s.diffuse_transmission;
  if (nv <= 1e-6f) return out;
  if (nl <= 0) {
    out.pdf = -nl / kPi;
    out.diffuse_transmission = (splat(1.0f) - material_fresnel(s, s.specular, nv)) * s.diffuse_color *
                               ((1.0f - m) * (1.0f - t) * dt / kPi);
    if (include_glass && t > 0 && m < 1) {
      float eta = eta_of(s);
      Vec3 h = transmission_half(s, view, light, nl);
      float vh = dot(view, h), lh = dot(light, h);
      if (vh > 0 && (s.thickness <= 0 || (lh < 0 && eta * eta * (1.0f - vh * vh) <= 1.0f))) {
        float factor = base_distribution(s, h) * base_smith(s, view) * base_smith(s, light) /
                       std::max(4.0f * (-nl) * nv, 1e-6f);
        if (s.thickness > 0) {
          float denom = vh + lh / eta;
          factor *= 4.0f * std::fabs(vh * lh) / std::max(denom * denom, 1e-8f);
        }
        out.glass_transmission = (splat(1.0f) - glass_fresnel(s, vh)) * s.color * (t * (1.0f - m) * factor);
      }
    }
    return out;
  }
  const Vec3 h = safe_normal(view + light);
  const float nh = saturate(dot(n, h));
  const float vh = std::max(dot(view, h), 1e-6f);
  const float p = specular_probability(s);
  const float d = base_distribution(s, h);
  const Vec3 f = material_fresnel(s, mix(s.specular, s.color, m), vh);
  const float geometry = d * base_smith(s, light) * base_smith(s, view) / std::max(4.0f * nl * nv, 1e-6f);
  out.specular = f * ((1.0f - t) * geometry);
  if (include_glass && t > 0) {
    float eta = eta_of(s);
    bool tir = s.thickness > 0 && eta * eta * (1.0f - vh * vh) > 1.0f;
    Vec3 f_glass = tir ? splat(1.0f) : glass_fresnel(s, vh);
    out.glass_reflection = f_glass * (t * (1.0f - m) * geometry);
  }
  out.diffuse = (splat(1.0f) - f) * s.color * ((1.0f - m) * (1.0f - t) * (1.0f - dt) / kPi);
  if (s.sheen.x == 0 && s.sheen.y == 0 && s.sheen.z == 0) {
    // No sheen: the layers below keep all their energy and the lobe adds the sheen's zeros
    // (what the finite factor below would make of them), without its table reads and powers.
    out.sheen_scale = 1.0f;
    out.sheen = s.sheen;
  } else {
    const float w = saturate(max_component(s.sheen));
    out.sheen_scale =
        std::min(1.0f - w * sheen_energy(nv, s.sheen_roughness), 1.0f - w * sheen_energy(nl, s.sheen_roughness));
    const float alpha_s = std::max(s.sheen_roughness * s.sheen_roughness, 1e-6f);
    const float ds =
        (2.0f + 1.0f / alpha_s) * std::pow(std::max(1.0f - nh * nh, 0.0f), 0.5f / alpha_s) / (2.0f * kPi);
    out.sheen = s.sheen * (ds / std::max(4.0f * nv * nl * (1.0f + sheen_lambda(nv, alpha_s) + sheen_lambda(nl, alpha_s)),
                                         1e-8f));
  }
  out.pdf = (1.0f - coat_probability(s) - sheen_probability(s)) * ((1.0f - p) * nl / kPi + p * d * nh / (4.0f * vh)) +
            sheen_probability(s) / (2.0f * kPi);
  return out;
}

namespace {

// The base layer's value from its lobes; `diffuse` (if not null) takes the part its diffuse
// reflection and transmission give.
BsdfValue base_value(const Surface& s, Vec3 light, const BaseLobes& lobes, Vec3* diffuse) {
  BsdfValue out;
  out.pdf = lobes.pdf;
  if (dot(s.normal, light) <= 0) {
    out.value = lobes.diffuse_transmission + lobes.glass_transmission;
    if (diffuse != nullptr) *diffuse = lobes.diffuse_transmission;
  } else {
    out.value = (lobes.specular + lobes.glass_reflection + lobes.diffuse) * lobes.sheen_scale + lobes.sheen;
    if (diffuse != nullptr) *diffuse = lobes.diffuse * lobes.sheen_scale;
  }
  return out;
}

// The coat's darkening of the base and its own lobe added to `out` (and to nothing of the
// diffuse part but the darkening).
void add_coat(const Surface& s, Vec3 view, Vec3 light, BsdfValue& out, Vec3* diffuse) {
  if (!(s.coat > 0)) return;
  float cv = 0.04f + 0.96f * pow5(1.0f - saturate(dot(s.coat_normal, view)));
  float cl = 0.04f + 0.96f * pow5(1.0f - saturate(std::fabs(dot(s.coat_normal, light))));
  const float darkening = (1.0f - s.coat * cv) * (1.0f - s.coat * cl);
  out.value *= darkening;
  if (diffuse != nullptr) *diffuse *= darkening;
  BsdfValue coat = coat_lobe(s, view, light);
  out.value += coat.value;
  out.pdf += coat.pdf;
}

}  // namespace

BsdfValue base_bsdf(const Surface& s, Vec3 view, Vec3 light, bool include_glass) {
  return base_value(s, light, base_lobes(s, view, light, include_glass), nullptr);
}

BsdfValue coat_lobe(const Surface& s, Vec3 view, Vec3 light) {
  BsdfValue out;
  const Vec3 cn = s.coat_normal;
  const float cnl = dot(cn, light), cnv = dot(cn, view);
  if (!(s.coat > 0) || cnl <= 1e-6f || cnv <= 1e-6f) return out;
  const Vec3 h = safe_normal(view + light);
  const float cnh = saturate(dot(cn, h));
  const float dc = distribution_between(cn, h, s.coat_roughness);
  const float vh = std::max(dot(view, h), 1e-6f);
  const float fc = 0.04f + 0.96f * pow5(1.0f - vh);
  out.pdf = s.coat * 0.25f * dc * cnh / (4.0f * vh);
  out.value = splat(s.coat * fc * dc * smith(cnl, s.coat_roughness) * smith(cnv, s.coat_roughness) /
                    std::max(4.0f * std::max(std::fabs(dot(s.normal, light)), 1e-6f) * cnv, 1e-6f));
  return out;
}

BsdfValue bsdf(const Surface& s, Vec3 view, Vec3 light, bool include_glass) {
  BsdfValue out = base_bsdf(s, view, light, include_glass);
  add_coat(s, view, light, out, nullptr);
  return out;
}

BsdfValue bsdf(const Surface& s, Vec3 view, Vec3 light, bool include_glass, Vec3& diffuse) {
  diffuse = {};
  BsdfValue out = base_value(s, light, base_lobes(s, view, light, include_glass), &diffuse);
  add_coat(s, view, light, out, &diffuse);
  return out;
}

float complete_pdf(const Surface& s, Vec3 view, Vec3 light) {
  return complete_pdf(s, view, light, bsdf(s, view, light, false).pdf);
}

float complete_pdf(const Surface& s, Vec3 view, Vec3 light, float bsdf_pdf) {
  float pdf = bsdf_pdf;
  const float m = s.metallic;
  const float tr = (1.0f - m) * s.transmission;
  const float dtr = (1.0f - m) * (1.0f - tr) * s.diffuse_transmission;
  const float nl = dot(s.normal, light);
  pdf *= nl < 0 ? dtr : 1.0f - tr - dtr;
  if (!(tr > 0)) return pdf;
  Vec3 h = nl < 0 ? transmission_half(s, view, light, nl) : safe_normal(view + light);
  if (dot(h, s.normal) < 0) h = -h;
  const float vh = dot(view, h), nh = dot(s.normal, h);
  if (vh <= 1e-6f || nh <= 1e-6f) return pdf;
  const float reflection = std::clamp(max_component(glass_fresnel(s, vh)), 0.0f, 1.0f);
  const float eta = eta_of(s);
  const bool tir = s.thickness > 0 && eta * eta * (1.0f - vh * vh) > 1.0f;
  float jacobian = 1.0f / std::max(4.0f * vh, 1e-6f);
  if (nl < 0 && s.thickness > 0) {
    const float lh = dot(light, h);
    if (lh >= 0 || tir) return pdf;
    const float denom = vh + lh / eta;
    jacobian = std::fabs(lh) / (eta * eta * std::max(denom * denom, 1e-8f));
  }
  return pdf + tr * base_distribution(s, h) * nh * jacobian * (nl >= 0 ? (tir ? 1.0f : reflection) : 1.0f - reflection);
}

ScatterSample sample_scatter(const Surface& s, Vec3 view, Rng& rng) {
  ScatterSample out;
  const Vec3 n = s.normal;
  const float m = s.metallic;
  const float tr = (1.0f - m) * s.transmission;
  const float dtr = (1.0f - m) * (1.0f - tr) * s.diffuse_transmission;
  const float b = rng.next();
  if (b < tr) {
    const float eta = eta_of(s);
    const Vec3 h = base_half_direction(s, rng);
    const float vh = dot(view, h), nv = dot(n, view), nh = dot(n, h);
    if (vh <= 1e-6f || nv <= 1e-6f || nh <= 1e-6f) return out;
    const Vec3 f = glass_fresnel(s, vh);
    const float reflection = std::clamp(max_component(f), 0.0f, 1.0f);
    const Vec3 incoming = -view;
    const Vec3 refracted = refract(incoming, h, eta);
    const bool tir = s.thickness > 0 && length_squared(refracted) < 1e-10f;
    Vec3 weight;
    if (tir || rng.next() < reflection) {
      out.direction = reflect(incoming, h);
      if (dot(n, out.direction) <= 0) return out;
      weight = tir ? splat(1.0f) : f / std::max(reflection, 1e-6f);
    } else {
      if (s.thickness > 0) {
        out.direction = normalize(refracted);
        out.volume_crossed = true;
      } else {
        Vec3 r = reflect(incoming, h);
        out.direction = r - n * (2.0f * dot(n, r));
      }
      if (dot(n, out.direction) >= 0) return out;
      weight = (splat(1.0f) - f) / std::max(1.0f - reflection, 1e-6f);
      weight *= s.color;
      if (s.thickness > 0) weight *= eta * eta;
      out.transmitted = true;
    }
    weight *= base_smith(s, view) * base_smith(s, out.direction) * vh / std::max(nv * nh, 1e-6f);
    out.weight = weight;
    out.valid = true;
    return out;
  }
  if (b < tr + dtr) {
    out.direction = cosine_direction(-n, rng);
    BsdfValue f = bsdf(s, view, out.direction, false);
    out.weight = f.value * (std::fabs(dot(n, out.direction)) / std::max(f.pdf * dtr, 1e-6f));
    out.bsdf_pdf = f.pdf;
    out.has_bsdf_pdf = true;
    out.valid = true;
    return out;
  }
  const float c = rng.next();
  const float coat_p = coat_probability(s);
  if (c < coat_p) {
    out.direction = reflect(-view, half_direction(s.coat_normal, s.coat_roughness, rng));
  } else if (c < coat_p + sheen_probability(s)) {
    float z = rng.next();
    float phi = 2.0f * kPi * rng.next();
    float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
    out.direction = basis(n, {r * std::cos(phi), r * std::sin(phi), z});
  } else if (rng.next() < specular_probability(s)) {
    out.direction = reflect(-view, base_half_direction(s, rng));
  } else {
    out.direction = cosine_direction(n, rng);
  }
  // A reflection lobe's sample below the surface carries nothing: the path ends rather than
  // weighting it with the density of the transmission lobes.
  if (dot(n, out.direction) <= 0) return out;
  BsdfValue f = bsdf(s, view, out.direction, false);
  if (f.pdf <= 1e-10f) return out;
  out.weight = f.value * (std::fabs(dot(n, out.direction)) / (f.pdf * std::max(1.0f - tr - dtr, 1e-6f)));
  out.bsdf_pdf = f.pdf;
  out.has_bsdf_pdf = true;
  out.valid = true;
  return out;
}

}  // namespace korvaine::pt
