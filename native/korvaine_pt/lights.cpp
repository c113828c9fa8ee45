/*
 * Builds two cumulative tables for light sampling, one over emissive triangles in world space and
 * one over the texels of an environment panorama, and answers the panorama's sampling, density and
 * radiance queries. Light building first reduces each mesh to candidate triangles, then walks the
 * instances and weights each candidate by its world area. An environment has to be built before it
 * is queried; sampling and density then read the same table, so they agree with each other.
 * Directions are looked up through panorama_direction, and sample_environment inverts that
 * mapping.
 */
#include "native/korvaine_pt/lights.h"

#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "native/korvaine_pt/scene.h"

namespace korvaine::pt {
namespace {

double luminance_double(const float* rgb) { return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]; }

Vec3 transform_point(const float* t, Vec3 p) {
  return {t[0] * p.x + t[1] * p.y + t[2] * p.z + t[3], t[4] * p.x + t[5] * p.y + t[6] * p.z + t[7],
          t[8] * p.x + t[9] * p.y + t[10] * p.z + t[11]};
}

// An environment table's guide: about 32 entries per bucket, at most 65536 buckets (256 KiB);
// none for a small table, which a plain search reads quickly.
constexpr uint32_t kGuideBuckets = 65536;
constexpr size_t kGuideMinimumTexels = 4096;

// Solid angle of texel row y of an h-row panorama, over 2 pi.
double row_weight(uint32_t y, uint32_t height) {
  // The integral of sin over the row's polar band, so the weights of all rows add up to cos 0 -
  // cos pi = 2; with height 2 each row weighs 1. build_environment relies on that sum when it
  // spreads the uniform part.
  const double pi = 3.14159265358979323846;
  return std::cos(pi * y / height) - std::cos(pi * (y + 1.0) / height);
}

}  // namespace

std::vector<EmissiveCandidate> scan_emissive_triangles(std::span<const VertexAttributes> attributes,
                                                       std::span<const uint32_t> vertex_materials,
                                                       std::span<const Material> materials,
                                                       std::span<const uint32_t> indices) {
  std::vector<EmissiveCandidate> candidates;
  // Indices are relative to the mesh's own spans and are not checked here, so each must be below
  // attributes.size(). One or two left-over indices at the end are ignored.
  size_t triangles = indices.size() / 3;
  for (size_t t = 0; t < triangles; ++t) {
    double sum = 0;
    for (int corner = 0; corner < 3; ++corner) {
      const uint32_t v = indices[t * 3 + corner];
      sum += luminance_double(attributes[v].emission);
      if (materials[vertex_materials[v]].flags & KORV_PT_FLAG_UNLIT) sum += luminance_double(attributes[v].color);
    }
    // A NaN mean fails the test below just as zero does, so build_lights can count on a positive
    // weight.
    float weight = static_cast<float>(sum / 3.0);
    if (weight > 0) candidates.push_back({static_cast<uint32_t>(t), weight});
  }
  return candidates;
}

base::Result<void> build_lights(Scene& scene, bool rescan) {
  // A list count that differs from the mesh count forces the scan, because the loop below indexes
  // candidates by mesh. Otherwise moved instances reuse the old lists: a weight depends on the
  // vertices and materials, not on the transform.
  if (rescan || scene.candidates.size() != scene.meshes.size()) {
    scene.candidates.resize(scene.meshes.size());
    for (size_t m = 0; m < scene.meshes.size(); ++m) {
      const MeshInfo& mesh = scene.meshes[m];
      scene.candidates[m] = scan_emissive_triangles(
          std::span<const VertexAttributes>(scene.attributes.data() + mesh.vertex_offset, mesh.vertex_count),
          std::span<const uint32_t>(scene.vertex_materials.data() + mesh.vertex_offset, mesh.vertex_count),
          scene.materials, std::span<const uint32_t>(scene.indices.data() + mesh.index_offset, mesh.index_count));
    }
    ++scene.light_rescans;
  }
  // Entries are gathered locally and moved into the scene at the end, so the error return below
  // leaves the previous scene.lights in place.
  std::vector<LightTriangle> entries;
  std::vector<double> running;
  double total = 0;
  for (uint32_t i = 0; i < scene.instances.size(); ++i) {
    const InstanceInfo& instance = scene.instances[i];
    if (is_degenerate(instance)) continue;
    const MeshInfo& mesh = scene.meshes[instance.mesh];
    for (const EmissiveCandidate& candidate : scene.candidates[instance.mesh]) {
      const uint32_t* index = scene.indices.data() + mesh.index_offset + size_t(candidate.triangle) * 3;
      const Vec4* base = scene.positions.data() + mesh.vertex_offset;
      Vec3 a = transform_point(instance.transform, xyz(base[index[0]]));
      Vec3 b = transform_point(instance.transform, xyz(base[index[1]]));
      Vec3 c = transform_point(instance.transform, xyz(base[index[2]]));
      float area = 0.5f * length(cross(b - a, c - a));
      // The negated comparison skips a NaN area along with zero and tiny ones.
      if (!(area > 1e-20f)) continue;
      if (entries.size() >= std::numeric_limits<uint32_t>::max()) {
        return base::make_error("Too many CPU emissive triangles");
      }
      total += double(area) * candidate.weight;
      entries.push_back({i, candidate.triangle, 0, 0});
      running.push_back(total);
    }
  }
  LightTable& lights = scene.lights;
  lights.light_count = static_cast<uint32_t>(entries.size());
  lights.total_power = total;
  lights.light_inverse = total > 0 ? static_cast<float>(1.0 / total) : 0.0f;
  // Powers 1 and 3 give running sums 1 and 4, hence cdf values 0.25 and 1. Without entries the
  // loop does not run, so a zero total is not divided by.
  for (size_t e = 0; e < entries.size(); ++e) entries[e].cdf = static_cast<float>(running[e] / total);
  if (!entries.empty()) entries.back().cdf = 1.0f;
  lights.entries = std::move(entries);
  return {};
}

base::Result<Environment> build_environment(const EnvironmentDescriptor& descriptor) {
  Environment environment;
  if (descriptor.width == 0 || descriptor.height == 0) return environment;
  if (descriptor.pixels == nullptr) return base::make_error("Missing environment pixels");
  uint32_t w = descriptor.width, h = descriptor.height;
  try {
    size_t texels = size_t(w) * h;
    environment.pixels.assign(descriptor.pixels, descriptor.pixels + texels * 4);
    std::vector<double> weights(texels);
    double total = 0;
    for (uint32_t y = 0; y < h; ++y) {
      double s = row_weight(y, h);
      for (uint32_t x = 0; x < w; ++x) {
        const float* p = descriptor.pixels + (size_t(y) * w + x) * 4;
        double lum = luminance_double(p);
        // A NaN texel counts as black.
        double weight = lum > 0 ? lum * s : 0.0;
        weights[size_t(y) * w + x] = weight;
        total += weight;
      }
    }
    // A black image, or one whose total is not finite, stays present with its pixels but gets no
    // table; sampling and density then both fall back to the uniform sphere.
    if (total > 0 && std::isfinite(total)) {
      // One per cent of the probability spread uniformly by solid angle: no direction is
      // ever impossible to sample.
      double share = total / (2.0 * w) / 99.0;
      // The row weights sum to 2 in each of the w columns, so the uniform part adds total / 99.
      // For total 99 and w = 4, share is 0.125, the addition is 0.125 * 2 * 4 = 1 and new_total is
      // 100.
      double new_total = total * 100.0 / 99.0;
      environment.cdf.resize(texels);
      double running = 0;
      for (uint32_t y = 0; y < h; ++y) {
        double s = row_weight(y, h);
        for (uint32_t x = 0; x < w; ++x) {
          size_t i = size_t(y) * w + x;
          running += weights[i] + share * s;
          environment.cdf[i] = static_cast<float>(running / new_total);
        }
      }
      environment.cdf.back() = 1.0f;
      // Each texel's probability beside its colour: a density read then shares the cache line
      // the radiance read of the same direction loads.
      for (size_t i = 0; i < texels; ++i) {
        // Taken from the rounded cdf entries rather than from weights, so the stored probability
        // matches the interval of u that picks this texel.
        environment.pixels[i * 4 + 3] = environment.cdf[i] - (i > 0 ? environment.cdf[i - 1] : 0.0f);
      }
      environment.row_cos.resize(size_t(h) + 1);
      for (uint32_t y = 0; y <= h; ++y) environment.row_cos[y] = std::cos(kPi * y / h);
      if (texels >= kGuideMinimumTexels) {
        // bit_floor makes the bucket count a power of two, which the exact bucket arithmetic of
        // the guide needs. 4096 texels give 128 buckets; 2048 x 1024 texels give 65536, the cap.
        environment.guide = cdf_guide(environment.cdf, std::min(kGuideBuckets, std::bit_floor(uint32_t(texels / 32))));
      }
    }
  } catch (const std::bad_alloc&) {
    return base::make_error("CPU environment allocation failed");
  }
  environment.width = w;
  environment.height = h;
  environment.present = true;
  return environment;
}

namespace {

// The first entry above u in [lo, hi], or hi.
uint32_t search_cdf(const float* cdf, uint32_t lo, uint32_t hi, float u) {
  // Entries passed over by lo are at or below u; hi is the starting bound or an entry above u. For
  // cdf {0.25, 0.5, 1} and u = 0.5, entry 1 is not above u, so lo becomes 2 and is the answer.
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (cdf[mid] > u) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

// The bound is count - 1, so a u of 1 or more still gives the last index; a count of 0 would wrap
// around.
uint32_t find_cdf(const float* cdf, uint32_t count, float u) { return search_cdf(cdf, 0, count - 1, u); }

// Bucket j starts at j / buckets, a float exactly; the answer for any u in the bucket is at
// least the answer for its start and at most the answer for the next bucket's start (the
// table never decreases).
std::vector<uint32_t> cdf_guide(const std::vector<float>& cdf, uint32_t buckets) {
  std::vector<uint32_t> guide(size_t(buckets) + 1);
  const uint32_t count = uint32_t(cdf.size());
  // Carried from bucket to bucket: starts and table both never decrease, so the whole guide takes
  // one pass over the table.
  uint32_t at = 0;
  for (uint32_t j = 0; j < buckets; ++j) {
    const float start = float(j) / float(buckets);
    while (at + 1 < count && !(cdf[at] > start)) ++at;
    guide[j] = at;
  }
  guide[buckets] = count - 1;
  return guide;
}

uint32_t find_cdf_guided(const std::vector<float>& cdf, const std::vector<uint32_t>& guide, float u) {
  const uint32_t buckets = uint32_t(guide.size()) - 1;
  // u * buckets is exact (a power of two), so bucket j holds u.
  if (!(u >= 0.0f && u < 1.0f)) return find_cdf(cdf.data(), uint32_t(cdf.size()), u);
  const uint32_t j = uint32_t(u * float(buckets));
  // For cdf {0.25, 0.5, 0.75, 1} and 2 buckets the guide is {0, 2, 3}. u = 0.3 falls in bucket 0,
  // and searching from 0 to 2 gives 1, as the full search does.
  return search_cdf(cdf.data(), guide[j], guide[j + 1], u);
}

namespace {

Vec3 texel(const Environment& e, uint32_t x, uint32_t y) {
  const float* p = e.pixels.data() + (size_t(y) * e.width + x) * 4;
  return {p[0], p[1], p[2]};
}

}  // namespace

PanoramaDirection panorama_direction(float rotation_rad, Vec3 d) {
  // Rounding can push z slightly past 1, where acos gives NaN, hence the clamp. u may lie outside
  // [0, 1), so its readers wrap it with fract.
  return {(-std::atan2(d.y, d.x) + rotation_rad) / (2.0f * kPi), std::acos(std::clamp(d.z, -1.0f, 1.0f))};
}

Vec3 environment_texel_radiance(const Environment& e, float rotation_rad, Vec3 direction) {
  if (!e.present) return {};
  return environment_texel_radiance(e, panorama_direction(rotation_rad, direction));
}

Vec3 environment_texel_radiance(const Environment& e, const PanoramaDirection& d) {
  if (!e.present) return {};
  const float u = d.u, v = d.polar / kPi;
  // Texel centres lie at half-integers. With width 4 and u = 0, x is -0.5, so columns -1 (wrapped
  // to 3) and 0 are blended half and half.
  float x = fract(u) * e.width - 0.5f;
  float y = v * e.height - 0.5f;
  float fx = std::floor(x), fy = std::floor(y);
  float tx = x - fx, ty = y - fy;
  auto wrap_x = [&](int64_t xi) {
    // One column past either edge is all a coordinate in [0, 1) reaches.
    if (xi >= 0 && xi < int64_t(e.width)) return uint32_t(xi);
    if (xi == -1) return e.width - 1;
    if (xi == int64_t(e.width)) return 0u;
    return uint32_t(((xi % e.width) + e.width) % e.width);
  };
  auto clamp_y = [&](int64_t yi) { return uint32_t(std::clamp<int64_t>(yi, 0, e.height - 1)); };
  int64_t x0 = int64_t(fx), y0 = int64_t(fy);
  Vec3 top = mix(texel(e, wrap_x(x0), clamp_y(y0)), texel(e, wrap_x(x0 + 1), clamp_y(y0)), tx);
  Vec3 bottom = mix(texel(e, wrap_x(x0), clamp_y(y0 + 1)), texel(e, wrap_x(x0 + 1), clamp_y(y0 + 1)), tx);
  return mix(top, bottom, ty);
}

float environment_pdf(const Environment& e, float rotation_rad, Vec3 direction) {
  // Must match the uniform branch of sample_environment, which is chosen by the same test.
  if (e.cdf.empty()) return 1.0f / (4.0f * kPi);
  return environment_pdf(e, panorama_direction(rotation_rad, direction));
}

float environment_pdf(const Environment& e, const PanoramaDirection& d) {
  if (e.cdf.empty()) return 1.0f / (4.0f * kPi);
  // The product can round up to the width, and a polar angle of pi lands on row height, so both
  // indices are capped at the last texel.
  uint32_t x = std::min(uint32_t(std::floor(fract(d.u) * e.width)), e.width - 1);
  uint32_t y = std::min(uint32_t(std::floor(d.polar * e.height / kPi)), e.height - 1);
  size_t i = size_t(y) * e.width + x;
  float mass = e.pixels[i * 4 + 3];
  float solid_angle = (2.0f * kPi / e.width) * (e.row_cos[y] - e.row_cos[y + 1]);
  // The lower bound keeps the division finite where two neighbouring row_cos values are equal.
  return mass / std::max(solid_angle, 1e-12f);
}

Vec3 sample_environment(const Environment& e, float rotation_rad, Rng& rng) {
  if (e.cdf.empty()) {
    float z = 1.0f - 2.0f * rng.next();
    float phi = 2.0f * kPi * rng.next();
    float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
    return {r * std::cos(phi), r * std::sin(phi), z};
  }
  // The first number drawn picks the texel, and prefetch_environment_sample expects exactly that
  // one; drawing in another order would make its hint load the wrong entries.
  uint32_t i = e.guide.empty() ? find_cdf(e.cdf.data(), static_cast<uint32_t>(e.cdf.size()), rng.next())
                               : find_cdf_guided(e.cdf, e.guide, rng.next());
  uint32_t y = i / e.width, x = i % e.width;
  // The caller reads this texel's density and the radiance around it next: its row and the two
  // beside it start loading while the direction's angles are worked out.
  const float* texel_row = e.pixels.data() + size_t(i) * 4;
  __builtin_prefetch(texel_row);
  if (y > 0) __builtin_prefetch(texel_row - size_t(e.width) * 4);
  if (y + 1 < e.height) __builtin_prefetch(texel_row + size_t(e.width) * 4);
  float z0 = e.row_cos[y], z1 = e.row_cos[y + 1];
  // Uniform in the cosine means uniform in solid angle within the row, as the division in
  // environment_pdf assumes.
  float z = mix(z0, z1, rng.next());
  // Solves panorama_direction for the angle with u = (x + random) / width, so the direction maps
  // back to column x, up to rounding.
  float phi = rotation_rad - 2.0f * kPi * (x + rng.next()) / e.width;
  float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
  return {r * std::cos(phi), r * std::sin(phi), z};
}

void prefetch_environment_sample(const Environment& e, float u) {
  if (e.guide.empty() || !(u >= 0.0f && u < 1.0f)) return;  // small tables stay in cache
  const uint32_t j = uint32_t(u * float(e.guide.size() - 1));
  const uint32_t lo = e.guide[j], hi = e.guide[j + 1];  // the guide itself is small
  __builtin_prefetch(e.cdf.data() + lo);
  // The midpoint is the first entry search_cdf compares in this bucket.
  __builtin_prefetch(e.cdf.data() + lo + (hi - lo) / 2);
  __builtin_prefetch(e.cdf.data() + hi);
}

void prefetch_environment_texels(const Environment& e, const PanoramaDirection& d) {
  if (e.guide.empty()) return;  // small panoramas stay in cache
  // The density's texel, and the bilinear radiance's rows beside it.
  const uint32_t x = std::min(uint32_t(std::floor(fract(d.u) * e.width)), e.width - 1);
  const uint32_t y = std::min(uint32_t(std::floor(d.polar * e.height / kPi)), e.height - 1);
  const float* texel = e.pixels.data() + (size_t(y) * e.width + x) * 4;
  __builtin_prefetch(texel);
  if (y > 0) __builtin_prefetch(texel - size_t(e.width) * 4);
  if (y + 1 < e.height) __builtin_prefetch(texel + size_t(e.width) * 4);
}

}  // namespace korvaine::pt
