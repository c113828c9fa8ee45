#include "native/korvaine_pt/integrator.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "native/korvaine_pt/bsdf.h"
#include "native/korvaine_pt/demodulation.h"
#include "native/korvaine_pt/surface.h"

namespace korvaine::pt {
namespace {

std::atomic<uint64_t> g_camera_rays{0}, g_bounce_rays{0}, g_shadow_rays{0};

// Room for up to N objects made in place one after another and destroyed with it. Its storage
// is left as it is: an array of T, or of optional T, clears all of it first, which for a block's
// pixel tracers is 12 KB a block, more than what a 4 x 4 block of camera rays traces.
template <typename T, size_t N>
class InPlace {
 public:
  InPlace() {}  // user-provided: even a value-initialised one leaves its storage as it is
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;
  ~InPlace() {
    for (size_t k = 0; k < made_; ++k) std::destroy_at(&(*this)[k]);
  }
  template <typename... Args>
  T& make(Args&&... args) {
    T* made = ::new (static_cast<void*>(storage_ + made_ * sizeof(T))) T(std::forward<Args>(args)...);
    ++made_;
    return *made;
  }
  // Element k, once made.
  T& operator[](size_t k) { return *std::launder(reinterpret_cast<T*>(storage_ + k * sizeof(T))); }

 private:
  alignas(T) unsigned char storage_[N * sizeof(T)];
  size_t made_ = 0;
};

float mis_weight(float a, float b) {
  if (a <= 0) return 0;
  float r = b / a;
  return 1.0f / (1.0f + r * r);
}

// The first light entry whose cdf is above u.
uint32_t pick_light(const std::vector<LightTriangle>& entries, float u) {
  uint32_t lo = 0, hi = uint32_t(entries.size()) - 1;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (entries[mid].cdf > u) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

Vec3 exp3(Vec3 v) { return {std::exp(v.x), std::exp(v.y), std::exp(v.z)}; }

struct Context {
  const Scene& scene;
  const Environment& environment;
  const Parameters& parameters;
  const Frame& frame;
  float epsilon;
  RayCounts& counts;
};

// s: a fresh Surface (see trace_into).
void cast_into(Context& ctx, Surface& s, const Ray& ray, Rng& rng, const FirstHit* first = nullptr) {
  if (ray.camera) {
    ++ctx.counts.camera;
  } else if (ray.shadow) {
    ++ctx.counts.shadow;
  } else {
    ++ctx.counts.bounce;
  }
  trace_into(s, ctx.scene, ctx.frame, ray, rng, first);
}

Surface cast(Context& ctx, const Ray& ray, Rng& rng) {
  Surface s;
  cast_into(ctx, s, ray, rng);
  return s;
}

// The camera ray that searches for the alpha layer past `minimum`.
Ray camera_layer_ray(Vec3 origin, Vec3 direction, float minimum) {
  Ray ray;
  ray.origin = origin;
  ray.direction = direction;
  ray.camera = true;
  ray.deterministic_alpha = true;
  ray.minimum = minimum;
  return ray;
}

// Where the search for the next alpha layer starts, past a layer hit at `distance`.
float past_layer(const Context& ctx, float distance) {
  return distance + std::max(ctx.epsilon, std::fabs(distance) * 1e-6f);
}

// The camera ray through pixel (x, y) moved by the jitter (jx, jy) in pixels.
void camera_ray(const Frame& f, uint32_t x, uint32_t y, float jx, float jy, Vec3& origin, Vec3& direction) {
  const float width = float(std::max(f.width, 1u)), height = float(std::max(f.height, 1u));
  const float sx = 2.0f * (x + 0.5f + jx) / width - 1.0f - f.offset[0];
  const float sy = 1.0f - 2.0f * (y + 0.5f + jy) / height - f.offset[1];
  const Vec3 across = vec3(f.right) * (sx * f.up[3]) + vec3(f.up) * sy;
  if (f.position[3] > 0.5f) {
    origin = vec3(f.position) + across * (f.right[3] * f.forward[3]);
    direction = vec3(f.forward);
  } else {
    origin = vec3(f.position);
    direction = safe_normal(vec3(f.forward) + across * f.right[3]);
  }
}

bool unoccluded(Context& ctx, Vec3 origin, Vec3 direction, float maximum, Rng& rng) {
  Ray ray;
  ray.origin = origin;
  ray.direction = direction;
  ray.maximum = maximum;
  ray.shadow = true;
  return !cast(ctx, ray, rng).found;
}

// `panorama`: the direction as the environment image sees it (when there is one).
Vec3 environment_radiance(const Context& ctx, Vec3 direction, const PanoramaDirection& panorama) {
  const Frame& f = ctx.frame;
  if (ctx.environment.present) return environment_texel_radiance(ctx.environment, panorama) * f.ambient_high[3];
  return mix(vec3(f.ambient_low), vec3(f.ambient_high), saturate(0.5f * direction.z + 0.5f)) * f.ambient_high[3];
}

// The direction as the environment image sees it; nothing to compute without an image.
PanoramaDirection panorama_of(const Context& ctx, Vec3 direction) {
  return ctx.environment.present ? panorama_direction(ctx.frame.ambient_low[3], direction) : PanoramaDirection{};
}

// A direction in the cone of tangent `radius` around d (a studio light's soft disc): point
// (s, t) of the unit square, at radius sqrt(s) and angle 2 pi t, or one drawn uniformly.
Vec3 soft_direction_at(Vec3 d, float radius, float s, float t) {
  float r = std::sqrt(s) * std::max(radius, 0.0f);
  float phi = 2.0f * kPi * t;
  return safe_normal(basis(safe_normal(d), {r * std::cos(phi), r * std::sin(phi), 1.0f}));
}

Vec3 soft_direction(Vec3 d, float radius, Rng& rng) {
  const float s = rng.next();
  return soft_direction_at(d, radius, s, rng.next());
}

// Backlighting of thin objects: light entering the back of the surface and leaving where
// the view sees it.
Vec3 subsurface_response(Context& ctx, const Surface& s, Vec3 light, float maximum, Rng& rng) {
  const float c = std::max(-dot(s.normal, light), 0.0f);
  const Vec3 oriented = s.front ? s.geometric : -s.geometric;
  if (!(c > 1e-6f) || dot(light, oriented) >= 0 || !(s.subsurface_distance > 0) || !(s.metallic < 1) ||
      s.transmission != 0 || s.ground) {
    return {};
  }
  const float eps = ctx.epsilon;
  float distance = s.thickness / std::max(c, 0.2f);
  Ray ray;
  ray.origin = s.position + light * eps;
  ray.direction = light;
  ray.maximum = std::max(maximum - eps, 1e-6f);
  ray.shadow = true;
  Surface exit = cast(ctx, ray, rng);
  if (exit.found) {
    if (exit.ground || exit.instance != s.instance || dot(light, exit.geometric) <= 0) return {};
    distance = exit.distance;
    if (!unoccluded(ctx, exit.position + light * eps, light, std::max(maximum - distance - 2 * eps, 1e-6f), rng)) {
      return {};
    }
  }
  const float coat_fresnel = 0.04f + 0.96f * std::pow(1.0f - c, 5.0f);
  const float coat_factor = 1.0f - s.coat * coat_fresnel;
  return s.color * s.subsurface *
         (0.12f * c * c * std::exp(-distance / std::max(s.subsurface_distance, 1e-8f)) * (1.0f - s.metallic) *
          coat_factor * coat_factor);
}

Vec3 world_vertex(const Scene& scene, const InstanceInfo& instance, const MeshInfo& mesh, uint32_t index) {
  return transformed(instance.transform, xyz(scene.positions[mesh.vertex_offset + index]), true);
}

// What a path carries from one bounce to the next.
struct Path {
  Vec3 origin, direction;
  Vec3 throughput = splat(1.0f), radiance, absorption;  // absorption: of the medium the path is in
  float cone_width = 0, cone_spread = 0;
  int hero = -1;  // the colour channel a dispersive medium chose; -1 before one did
  float previous_pdf = 0;
};

// The light of a path that left the scene: none on a transparent background (coverage 0), the
// background colour seen directly, or the environment weighted against the light sampling.
// `escape`: panorama_of the path's direction, when made beforehand.
void add_escaped_light(const Context& ctx, Path& path, uint32_t bounce, float& coverage,
                       const PanoramaDirection* escape = nullptr) {
  const Frame& f = ctx.frame;
  if (bounce == 0 && f.background[3] < 0.5f) {
    coverage = 0;
  } else if (bounce == 0 && f.background[3] < 1.5f) {
    path.radiance += path.throughput * vec3(f.background);
  } else {
    const PanoramaDirection panorama = escape != nullptr ? *escape : panorama_of(ctx, path.direction);
    float w = path.previous_pdf > 0 ? mis_weight(path.previous_pdf, environment_pdf(ctx.environment, panorama)) : 1.0f;
    path.radiance += path.throughput * environment_radiance(ctx, path.direction, panorama) * w;
  }
}

// Arriving at `hit`: the absorption of the medium crossed, the ray cone's growth, and the
// colour channel a dispersive medium follows from here on (its ior spread by channel).
void arrive_at(Path& path, Surface& hit, Rng& rng) {
  const Vec3& a = path.absorption;
  if (a.x != 0 || a.y != 0 || a.z != 0) path.throughput *= exp3(a * -hit.distance);
  path.cone_width += hit.distance * path.cone_spread;
  path.cone_spread = std::max(path.cone_spread, hit.roughness * hit.roughness * 0.25f);
  if (hit.thickness > 0 && hit.transmission > 0 && hit.dispersion > 0) {
    if (path.hero < 0) {
      path.hero = std::min(int(std::floor(rng.next() * 3.0f)), 2);
      Vec3 mask;
      (&mask.x)[path.hero] = 3.0f;
      path.throughput *= mask;
    }
    hit.ior = std::max(1.001f, hit.ior + float(path.hero - 1) * (hit.ior - 1.0f) * 0.025f * hit.dispersion);
  }
}

// The hit's own emission, weighted against the emissive-triangle sampling that could have found it.
void add_emission(const Context& ctx, Path& path, const Surface& hit) {
  const Parameters& p = ctx.parameters;
  float w = 1;
  if (path.previous_pdf > 0 && p.light_count > 0) {
    float emitter_pdf = hit.ground ? 0.0f
                                   : p.light_inverse * hit.emitter_luminance * hit.distance * hit.distance /
                                         std::max(std::fabs(dot(hit.geometric, path.direction)), 1e-6f);
    w = mis_weight(path.previous_pdf, emitter_pdf);
  }
  path.radiance += path.throughput * hit.emission * w;
}

// The ground's opacity at a camera hit: full near its centre, fading out towards its radius.
float ground_coverage(const Frame& f, const Surface& hit) {
  float dx = hit.position.x - f.ground[0], dy = hit.position.y - f.ground[1];
  float r = std::sqrt(dx * dx + dy * dy) / std::max(f.offset[2], 1e-6f);
  return f.ground[3] * (1.0f - smoothstep(f.ground_style[0], 1.0f, r));
}

// Next-event estimation of the emissive triangles: one point on one triangle picked by power,
// weighted against the BSDF sampling, with the backlight it sends through thin objects.
void add_emissive_triangle_light(Context& ctx, Path& path, const Surface& hit, Vec3 view, bool last, Rng& rng) {
  const Parameters& p = ctx.parameters;
  const float eps = ctx.epsilon;
  const Vec3 n = hit.normal;
  const LightTriangle& entry = ctx.scene.lights.entries[pick_light(ctx.scene.lights.entries, rng.next())];
  const InstanceInfo& instance = ctx.scene.instances[entry.instance];
  const MeshInfo& mesh = ctx.scene.meshes[instance.mesh];
  const uint32_t* index = ctx.scene.indices.data() + mesh.index_offset + size_t(entry.primitive) * 3;
  const Vec3 a = world_vertex(ctx.scene, instance, mesh, index[0]);
  const Vec3 b = world_vertex(ctx.scene, instance, mesh, index[1]);
  const Vec3 c = world_vertex(ctx.scene, instance, mesh, index[2]);
  const float u = std::sqrt(rng.next()), v = rng.next();
  const Vec3 target = a * (1.0f - u) + b * (u * (1.0f - v)) + c * (u * v);
  const Vec3 to = target - hit.position;
  const float distance = length(to);
  if (!(distance > 2.0f * eps)) return;
  const Vec3 light = to / distance;
  Ray ray;
  ray.origin = hit.position + light * eps;
  ray.direction = light;
  ray.maximum = distance + 2.0f * eps;
  Surface emitter = cast(ctx, ray, rng);
  if (!emitter.found || emitter.ground || emitter.instance != entry.instance || emitter.primitive != entry.primitive) {
    return;
  }
  const float light_pdf = p.light_inverse * emitter.emitter_luminance * distance * distance /
                          std::max(std::fabs(dot(emitter.geometric, light)), 1e-6f);
  if (!(light_pdf > 0)) return;
  const BsdfValue f = bsdf(hit, view, light, true);
  const float w = last ? 1.0f : mis_weight(light_pdf, complete_pdf(hit, view, light, f.pdf));
  path.radiance +=
      path.throughput * f.value * emitter.emission * (std::fabs(dot(n, light)) * w / light_pdf);
  if (hit.subsurface_distance > 0 && dot(n, light) < 0) {
    Ray back;
    back.origin = target - light * (2.0f * eps);
    back.direction = light;
    back.maximum = 4.0f * eps;
    Surface again = cast(ctx, back, rng);
    if (again.found && again.instance == entry.instance && again.primitive == entry.primitive) {
      path.radiance += path.throughput * again.emission * subsurface_response(ctx, hit, light, distance - eps, rng) /
                       (kPi * light_pdf);
    }
  }
}

// Next-event estimation of the environment: one direction by its importance, weighted against
// the BSDF sampling, with its backlight through thin objects.
void add_environment_light(Context& ctx, Path& path, const Surface& hit, Vec3 view, bool last, Rng& rng) {
  const Frame& f = ctx.frame;
  const float eps = ctx.epsilon;
  const Vec3 light = sample_environment(ctx.environment, f.ambient_low[3], rng);
  const float cosine = std::fabs(dot(hit.normal, light));
  const PanoramaDirection panorama = panorama_of(ctx, light);
  const float pdf = environment_pdf(ctx.environment, panorama);
  if (!(cosine > 1e-6f && pdf > 0)) return;
  const Vec3 sky = environment_radiance(ctx, light, panorama);
  if (hit.subsurface_distance > 0) {
    path.radiance += path.throughput * sky * subsurface_response(ctx, hit, light, 1e20f, rng) / (kPi * pdf);
  }
  if (unoccluded(ctx, hit.position + light * eps, light, 1e20f, rng)) {
    const BsdfValue f = bsdf(hit, view, light, true);
    const float w = last ? 1.0f : mis_weight(pdf, complete_pdf(hit, view, light, f.pdf));
    path.radiance += path.throughput * f.value * sky * (cosine * w / pdf);
  }
}

// An authored light as seen from `position`: its direction, its colour after the range and
// cone falloff, and the distance to it (left alone for a directional light).
void authored_light(const float* l, Vec3 position, Vec3& light, Vec3& color, float& distance) {
  if (l[3] <= 0.5f) {
    light = safe_normal(-vec3(l + 4));
    color = vec3(l + 8) * l[11];
    return;
  }
  Vec3 to = vec3(l) - position;
  distance = std::max(length(to), 1e-6f);
  light = to / distance;
  float falloff = 1.0f / (distance * distance);
  if (l[7] > 0) {
    float q = distance / l[7];
    float window = saturate(1.0f - q * q * q * q);
    falloff *= window * window;
  }
  if (l[3] > 1.5f) {
    float cos_angle = dot(-light, safe_normal(vec3(l + 4)));
    float cone = saturate((cos_angle - l[13]) / std::max(l[12] - l[13], 1e-6f));
    falloff *= cone * cone;
  }
  color = vec3(l + 8) * (l[11] * falloff);
}

// The key and fill lights and the scene's authored lights, counted as light_sample counts them.
uint32_t studio_and_scene_light_count(const Frame& f) {
  return std::min(f.authored_light_count, KORV_PT_MAX_AUTHORED_LIGHTS) + 2;
}

// A studio or scene light as a surface sees it: its direction, its colour, the cosine at the
// surface, and the shadow ray that decides whether it arrives.
struct LightSample {
  Vec3 light, color;
  float cosine = 0;
  Ray shadow;
};

// The largest share of a studio light's samples drawn from the BSDF where light_sample mixes
// the two.
constexpr float kStudioBsdfShare = 0.75f;

// light_sample of a light that is lit or authored; `point`: where a studio light's disc is
// sampled (soft_direction_at; null: drawn from rng). With `view`, a studio light's soft disc
// is sampled from the BSDF towards view too, each direction weighted by the two strategies'
// mixture density (one-sample multiple importance sampling): a specular lobe narrower than
// the disc then finds its highlight as often as it is sampled, not only when the disc's
// sample happens to fall into it. The BSDF's share is kStudioBsdfShare R^2 / (R^2 + l^2) for
// the disc's radius R and the lobe's 2 roughness^2, l: small where the lobe is wider than
// the disc, whose own samples find it better (below 0.05, the disc alone).
bool sample_lit_light(Context& ctx, Path& path, const Surface& hit, uint32_t i, Rng& rng, bool subsurface,
                      LightSample& sample, const Vec2* point = nullptr, const Vec3* view = nullptr) {
  const Frame& f = ctx.frame;
  const float eps = ctx.epsilon;
  float distance = 1e20f;
  if (i < 2) {
    const float* d = i == 0 ? f.key_direction : f.fill_direction;
    const float* c = i == 0 ? f.key_color : f.fill_color;
    const float radius = std::max(c[3], 0.0f);
    float share = 0;
    if (view != nullptr && radius > 0) {
      const float lobe = 2.0f * hit.roughness * hit.roughness;
      share = kStudioBsdfShare * radius * radius / (radius * radius + lobe * lobe);
    }
    const bool mis = share > 0.05f;
    if (mis && rng.next() < share) {
      const ScatterSample scatter = sample_scatter(hit, *view, rng);
      if (!scatter.valid) return false;
      sample.light = scatter.direction;
    } else {
      sample.light = point != nullptr ? soft_direction_at(vec3(d), c[3], point->x, point->y)
                                      : soft_direction(vec3(d), c[3], rng);
    }
    sample.color = vec3(c);
    if (mis) {
      // The disc's density over directions, and the weight of the two strategies' mixture.
      const Vec3 axis = safe_normal(vec3(d));
      const float along = dot(sample.light, axis);
      if (!(along > 0)) return false;
      const Vec3 offset = sample.light / along - axis;
      if (length_squared(offset) > radius * radius * 1.0001f) return false;  // beside the disc
      const float light_pdf = 1.0f / (kPi * radius * radius * along * along * along);
      const float bsdf_pdf = complete_pdf(hit, *view, sample.light);
      sample.color = sample.color * (light_pdf / ((1.0f - share) * light_pdf + share * bsdf_pdf));
    }
  } else {
    authored_light(f.authored_lights[i - 2], hit.position, sample.light, sample.color, distance);
  }
  sample.cosine = std::fabs(dot(hit.normal, sample.light));
  if (max_component(sample.color) <= 0 || sample.cosine <= 1e-6f) return false;
  if (subsurface && hit.subsurface_distance > 0) {
    path.radiance += path.throughput * sample.color * subsurface_response(ctx, hit, sample.light, distance, rng);
  }
  const Vec3 side = dot(hit.geometric, sample.light) >= 0 ? hit.geometric : -hit.geometric;
  sample.shadow = Ray{};
  sample.shadow.origin = hit.position + side * eps;
  sample.shadow.direction = sample.light;
  sample.shadow.maximum = std::max(distance - eps, 1e-6f);
  sample.shadow.shadow = true;
  return true;
}

// Light i (0 the key, 1 the fill, from 2 on the scene's authored lights) at `hit`; false when
// it sends nothing there. Adds the backlight it sends through thin objects unless `subsurface`
// is false; its shadow ray is left to add_unshadowed_light. A studio light that is off draws
// no direction; that test is inlined, as most scenes switch a studio light off.
[[gnu::always_inline]] inline bool light_sample(Context& ctx, Path& path, const Surface& hit, uint32_t i, Rng& rng,
                                                bool subsurface, LightSample& sample, const Vec2* point = nullptr,
                                                const Vec3* view = nullptr) {
  if (i < 2 && max_component(vec3(i == 0 ? ctx.frame.key_color : ctx.frame.fill_color)) <= 0) return false;
  return sample_lit_light(ctx, path, hit, i, rng, subsurface, sample, point, view);
}

// Casts the light's shadow ray and, when nothing blocks it, adds the light the BSDF reflects
// towards `view` to the path and to `reflected`, and the part of it its diffuse lobes reflect
// to `diffuse` (if not null). `first`: the shadow ray's first search, made beforehand (null:
// made here).
void add_unshadowed_light(Context& ctx, Path& path, const Surface& hit, Vec3 view, const LightSample& sample,
                          Rng& rng, const FirstHit* first, Vec3& reflected, Vec3* diffuse = nullptr) {
  Surface blocker;
  cast_into(ctx, blocker, sample.shadow, rng, first);
  if (blocker.found) return;
  Vec3 diffuse_value;
  const Vec3 value = diffuse != nullptr ? bsdf(hit, view, sample.light, true, diffuse_value).value
                                        : bsdf(hit, view, sample.light, true).value;
  const Vec3 added = path.throughput * value * sample.color * sample.cosine;
  path.radiance += added;
  reflected += added;
  if (diffuse != nullptr) *diffuse += path.throughput * diffuse_value * sample.color * sample.cosine;
}

// The key and fill lights and the scene's authored lights: delta or small, no MIS but for
// `mix_bsdf` (the key's and the fill's discs sampled from the BSDF too, light_sample). Returns
// the part of the light added that the BSDF reflects, and adds that of its diffuse lobes to
// `diffuse` (if not null); `subsurface` false leaves out the backlighting of thin objects.
// `points` (if not null): where the key's and the fill's discs are sampled.
Vec3 add_studio_and_scene_lights(Context& ctx, Path& path, const Surface& hit, Vec3 view, Rng& rng,
                                 bool subsurface = true, Vec3* diffuse = nullptr, const Vec2* points = nullptr,
                                 bool mix_bsdf = false) {
  Vec3 reflected;
  LightSample sample;
  const uint32_t lights = studio_and_scene_light_count(ctx.frame);
  for (uint32_t i = 0; i < lights; ++i) {
    if (light_sample(ctx, path, hit, i, rng, subsurface, sample, points != nullptr && i < 2 ? &points[i] : nullptr,
                     mix_bsdf ? &view : nullptr)) {
      add_unshadowed_light(ctx, path, hit, view, sample, rng, nullptr, reflected, diffuse);
    }
  }
  return reflected;
}

// Samples the BSDF for the next direction, with Russian roulette from the fourth bounce on;
// false when the path ends here.
bool scatter_onward(const Context& ctx, Path& path, const Surface& hit, Vec3 view, uint32_t bounce,
                    bool light_sampling, Rng& rng) {
  ScatterSample scatter = sample_scatter(hit, view, rng);
  if (!scatter.valid) return false;
  path.throughput *= scatter.weight;
  if (scatter.volume_crossed) path.absorption = hit.front ? hit.absorption : Vec3{};
  if (!light_sampling) {
    path.previous_pdf = 0;
  } else if (scatter.has_bsdf_pdf) {
    path.previous_pdf = complete_pdf(hit, view, scatter.direction, scatter.bsdf_pdf);
  } else {
    path.previous_pdf = complete_pdf(hit, view, scatter.direction);
  }
  if (!is_finite(path.throughput) || max_component(path.throughput) <= 1e-6f) return false;
  if (bounce >= 3) {
    const float survival = std::clamp(max_component(path.throughput), 0.05f, 0.95f);
    if (rng.next() >= survival) return false;
    path.throughput = path.throughput / survival;
  }
  const Vec3 side = dot(hit.geometric, scatter.direction) >= 0 ? hit.geometric : -hit.geometric;
  path.origin = hit.position + side * ctx.epsilon;
  path.direction = scatter.direction;
  return true;
}

// One path from a camera hit, run in steps: the shadow rays of the key and fill lights at the
// camera hit wait for their first search (query), so that a block of pixels can search theirs
// in one packet. Everything else, and the order of the random numbers, is as one uninterrupted
// run would have it. `first` (modified: a dispersive medium spreads its ior) and `rng` must
// outlive the run. `split`: small_diffuse is wanted.
class PathRun {
 public:
  PathRun(Context& ctx, Surface& first, Vec3 origin, Vec3 direction, Rng& rng, bool split = false)
      : ctx_(ctx), first_(first), rng_(rng), diffuse_(split ? &small_diffuse : nullptr) {
    const Frame& f = ctx.frame;
    depth_ = f.max_bounces == 0 ? 6 : f.max_bounces;
    environment_sampling_ = f.ambient_high[3] > 0;
    light_sampling_ = environment_sampling_ || ctx.parameters.light_count > 0;
    path_.origin = origin;
    path_.direction = direction;
    path_.cone_spread = 2.0f * f.right[3] / float(std::max(f.height, 1u));
  }
  PathRun(const PathRun&) = delete;
  PathRun& operator=(const PathRun&) = delete;

  // Runs on to the next waiting shadow ray (true: see query) or to the path's end (false).
  // `answer`: the first search of the ray that waited, made beforehand (null: made here).
  bool advance(const FirstHit* answer) {
    if (waiting_) {
      add_unshadowed_light(ctx_, path_, first_, view_, sample_, rng_, answer, small_lights, diffuse_);
      waiting_ = false;
      ++light_;
    } else if (!arrive(first_, 0)) {
      return finish();
    }
    for (const uint32_t lights = studio_and_scene_light_count(ctx_.frame); light_ < lights; ++light_) {
      if (!light_sample(ctx_, path_, first_, light_, rng_, true, sample_)) continue;
      if (light_ < 2) {
        waiting_ = true;
        return true;
      }
      add_unshadowed_light(ctx_, path_, first_, view_, sample_, rng_, nullptr, small_lights, diffuse_);
    }
    if (leave(first_, 0)) {
      for (uint32_t bounce = 1; bounce < depth_; ++bounce) {
        Ray ray;
        ray.origin = path_.origin;
        ray.direction = path_.direction;
        ray.cone_width = path_.cone_width;
        ray.cone_spread = path_.cone_spread;
        // While the ray is traced, what a large panorama gives it next starts loading: the
        // texels where it would leave the scene, and the table entries that the environment
        // sample at its hit searches (after the hit's alpha test has drawn its one random
        // number, on a surface that is not cut out).
        PanoramaDirection escape;
        const bool prefetch = !ctx_.environment.guide.empty();
        if (prefetch) {
          escape = panorama_of(ctx_, ray.direction);
          prefetch_environment_texels(ctx_.environment, escape);
          if (environment_sampling_ && ctx_.parameters.light_count == 0) {
            Rng after_alpha = rng_;
            after_alpha.next();
            prefetch_environment_sample(ctx_.environment, after_alpha.next());
          }
        }
        Surface hit;  // fresh at every bounce (a Surface is large to clear)
        cast_into(ctx_, hit, ray, rng_);
        if (!arrive(hit, bounce, prefetch ? &escape : nullptr)) break;
        add_studio_and_scene_lights(ctx_, path_, hit, view_, rng_);
        if (!leave(hit, bounce)) break;
      }
    }
    return finish();
  }
  // The shadow ray waiting for its first search.
  const Ray& query() const { return sample_.shadow; }

  // Once the path ended: its radiance (0 when not finite), and what it saw directly; coverage
  // may have dropped to 0 (transparent background) or to the ground's opacity. small_lights:
  // the light of the studio and scene lights reflected at the camera hit; small_diffuse: the
  // part of it the diffuse lobes reflect (with `split`, else 0).
  Vec3 radiance;
  float coverage = 1;
  Vec3 direct, small_lights, small_diffuse;

 private:
  // A bounce at `hit` up to its studio and scene lights; false when the path ends there.
  // `escape`: panorama_of the ray's direction, when made beforehand.
  bool arrive(Surface& hit, uint32_t bounce, const PanoramaDirection* escape = nullptr) {
    if (!hit.found) {
      add_escaped_light(ctx_, path_, bounce, coverage, escape);
      if (bounce == 0) direct = path_.radiance;
      return false;
    }
    arrive_at(path_, hit, rng_);
    add_emission(ctx_, path_, hit);
    if (bounce == 0) direct = path_.radiance;
    if (bounce == 0 && hit.ground) coverage = ground_coverage(ctx_.frame, hit);
    view_ = -path_.direction;
    last_ = bounce + 1 == depth_;
    if (ctx_.parameters.light_count > 0 && !ctx_.scene.lights.entries.empty()) {
      add_emissive_triangle_light(ctx_, path_, hit, view_, last_, rng_);
    }
    if (environment_sampling_) add_environment_light(ctx_, path_, hit, view_, last_, rng_);
    return true;
  }
  // After the lights: the scattered direction onward; false when the path ends here.
  bool leave(const Surface& hit, uint32_t bounce) {
    if (last_) return false;  // nothing would follow the scattered direction
    return scatter_onward(ctx_, path_, hit, view_, bounce, light_sampling_, rng_);
  }
  bool finish() {
    if (is_finite(path_.radiance)) {
      radiance = path_.radiance;
    } else {
      direct = {};
    }
    return false;
  }

  Context& ctx_;
  Surface& first_;
  Rng& rng_;
  Path path_;
  uint32_t depth_ = 6;
  bool environment_sampling_ = false, light_sampling_ = false;
  Vec3 view_;
  bool last_ = false;
  uint32_t light_ = 0;  // the camera hit's next studio or scene light
  LightSample sample_;
  bool waiting_ = false;
  Vec3* diffuse_;  // small_diffuse, or null
};

// A surface's diffuse and specular albedo, as the guides give them.
Vec3 diffuse_albedo(const Surface& hit) { return hit.color * ((1.0f - hit.metallic) * (1.0f - hit.transmission)); }
Vec3 specular_albedo(const Surface& hit) { return mix(hit.specular, hit.color, hit.metallic); }

// The guides' albedo (diffuse plus specular) of a surface the camera sees.
Vec3 guide_albedo(const Surface& hit) { return diffuse_albedo(hit) + specular_albedo(hit); }

// The instance the guides name for a camera ray's hit.
uint32_t guide_instance(const Surface& hit) {
  return !hit.found ? kGuideMiss : hit.ground ? kGuideGround : hit.instance;
}

// The directly seen radiance along a camera ray, weighed over its alpha layers as trace_pixel
// weighs the path's: the emission of each layer's surface, or the background behind them.
// `first` gets the first layer's surface; `first_search`: the first layer's search, made beforehand
// (null: made here).
Vec3 seen_directly(Context& ctx, Vec3 origin, Vec3 direction, Rng& rng, Surface& first,
                   const FirstHit* first_search) {
  Vec3 seen;
  float remaining = 1, minimum = 0;
  for (int layer = 0; layer < 16 && remaining > 1e-4f; ++layer) {
    const Ray ray = camera_layer_ray(origin, direction, minimum);
    Surface hit;
    cast_into(ctx, hit, ray, rng, layer == 0 ? first_search : nullptr);
    if (layer == 0) first = hit;
    Path path;
    path.direction = direction;
    float coverage = 1;
    if (hit.found) {
      add_emission(ctx, path, hit);
      if (hit.ground) coverage = ground_coverage(ctx.frame, hit);
    } else {
      add_escaped_light(ctx, path, 0, coverage);
    }
    const float opacity = hit.found ? hit.alpha : 1.0f;
    const Vec3& r = path.radiance;
    seen += Vec3{std::max(r.x, 0.0f), std::max(r.y, 0.0f), std::max(r.z, 0.0f)} * (coverage * remaining * opacity);
    remaining *= 1.0f - opacity;
    if (!hit.found) break;
    minimum = past_layer(ctx, hit.distance);
  }
  return is_finite(seen) ? seen : Vec3{};
}

// The direction along which the camera of f sees point p (its forward for an orthographic view).
Vec3 seen_along(const Frame& f, Vec3 p) {
  return f.position[3] > 0.5f ? vec3(f.forward) : safe_normal(p - vec3(f.position));
}

// Where the reflection of distant light that a glossy surface shows at pixel (x, y) was in the
// previous view: at the point of the surface whose normal mirrored the previous camera's view
// into the direction this pixel's view is mirrored into now. The surface's curvature comes from
// the normals and positions half a pixel to the right and below; two steps of Newton's method
// (the previous view's direction changes with the point) find the point. Sets the guides'
// motion and previous depth to that point's; false, leaving them, on a flat surface (its
// reflection moves as the distance does, which one ray does not tell), where a neighbour sees
// another instance, or when the point lies more than four pixels away.
bool follow_reflection(Context& ctx, const Surface& hit, Vec3 direction, uint32_t x, uint32_t y,
                       const MotionHistory* history, Rng& rng, PixelGuides& guides) {
  const Frame& f = ctx.frame;
  const Frame& previous = ctx.parameters.previous_frame;
  Vec3 normal_change[2], previous_step[2];
  for (int k = 0; k < 2; ++k) {
    Vec3 o, d;
    camera_ray(f, x, y, k == 0 ? 0.5f : 0.0f, k == 1 ? 0.5f : 0.0f, o, d);
    Ray ray = camera_layer_ray(o, d, 0);
    ray.history = history;
    const Surface s = cast(ctx, ray, rng);
    if (!s.found || s.ground || s.instance != hit.instance || !s.previous_visible) return false;
    normal_change[k] = s.normal - hit.normal;
    previous_step[k] = s.previous_position - hit.previous_position;
  }
  const Vec3 mirrored = reflect(direction, hit.normal);
  const Vec3& n0 = normal_change[0];
  const Vec3& n1 = normal_change[1];
  const float a00 = dot(n0, n0), a01 = dot(n0, n1), a11 = dot(n1, n1);
  const float det = a00 * a11 - a01 * a01;
  // Normals that barely turn over half a pixel: a flat surface, or one too little curved to tell.
  if (!(det > 1e-4f * a00 * a11) || !(a00 * a11 > 1e-12f)) return false;
  float a = 0, b = 0;
  Vec3 point = hit.previous_position;
  for (int step = 0; step < 2; ++step) {
    const Vec3 view = -seen_along(previous, point);
    const Vec3 wanted = safe_normal(view + mirrored) - hit.normal;
    const float b0 = dot(n0, wanted), b1 = dot(n1, wanted);
    a = (a11 * b0 - a01 * b1) / det;
    b = (a00 * b1 - a01 * b0) / det;
    if (!(a * a + b * b <= 64.0f)) return false;  // half pixels: four pixels at most
    point = hit.previous_position + previous_step[0] * a + previous_step[1] * b;
  }
  const Vec2 at = project_to_pixel(previous, point);
  guides.motion = {std::clamp(at.x - (float(x) + 0.5f), -32000.0f, 32000.0f),
                   std::clamp(at.y - (float(y) + 0.5f), -32000.0f, 32000.0f)};
  guides.previous_depth = dot(point - vec3(previous.position), vec3(previous.forward));
  return true;
}

// Surfaces whose alpha is at least this are opaque: an alpha of one may come out a little below
// it from the maps and the vertex colours.
constexpr float kOpaque = 0.999f;

// The average of a sample's light of the studio and scene lights (`own`, at its first surface,
// of albedo `own_albedo`; `own_diffuse` the part its diffuse lobes reflect) and theirs at the
// sub-pixel positions whose first surface is opaque and of instance `instance` (seen along
// `views`), each divided by its own albedo's demodulation, and the same of the diffuse parts
// in `diffuse`; both 0 if either is not finite.
Vec3 footprint_small_lights(Context& ctx, const Surface (&quarters)[4], const Vec3 (&views)[4], uint32_t instance,
                            Vec3 own, Vec3 own_diffuse, Vec3 own_albedo, Rng& rng, Vec3& diffuse) {
  const Vec3 own_demodulation = demodulation(own_albedo);
  Vec3 sum = demodulated(own, own_demodulation);
  Vec3 diffuse_sum = demodulated(own_diffuse, own_demodulation);
  float count = 1;
  // The positions sample the soft discs of the key and fill lights at the four points of a
  // 2 x 2 grid shifted by one random offset (each wrapped into the unit square): each point
  // alone is uniform, so any of the positions average to the light, and together they cover
  // the disc evenly. A metal's positions sample the discs from its lobe as well.
  const float offsets[4] = {rng.next(), rng.next(), rng.next(), rng.next()};
  for (int k = 0; k < 4; ++k) {
    const Surface& q = quarters[k];
    if (!q.found || q.ground || q.instance != instance || q.alpha < kOpaque || q.transmission > 0) continue;
    Path path;
    Vec3 part;
    const Vec3 demodulation_q = demodulation(guide_albedo(q));
    const float s = 0.5f * float(k & 1), t = 0.5f * float(k >> 1);
    const Vec2 points[2] = {{fract(offsets[0] + s), fract(offsets[1] + t)},
                            {fract(offsets[2] + s), fract(offsets[3] + t)}};
    // A metal's light is all its specular lobe's: sampled from the lobe too (light_sample).
    const bool metal = q.metallic >= 0.5f && !(q.coat > 0) && max_component(q.sheen) <= 0;
    sum += demodulated(add_studio_and_scene_lights(ctx, path, q, -views[k], rng, false, &part, points, metal),
                       demodulation_q);
    diffuse_sum += demodulated(part, demodulation_q);
    count += 1;
  }
  const Vec3 average = sum / count;
  diffuse = diffuse_sum / count;
  if (is_finite(average) && is_finite(diffuse)) return average;
  diffuse = {};
  return {};
}

// The guides of the ray from origin along direction: the first surface that is neither thin
// glass nor see-through, walking through up to 15 thin panes (their tint multiplies the albedo).
// On a glossy surface (more specular than diffuse albedo, not glass) the motion is that of its
// reflection (follow_reflection) where it can be found: most of its light is reflected.
// `found`: the ray's first surface, already found and resolved without motion history (the
// sample's own camera hit); else it is searched from `first` (the first search, made
// beforehand; null: searched here).
PixelGuides trace_guides(Context& ctx, Vec3 origin, Vec3 direction, uint32_t x, uint32_t y,
                         const MotionHistory* history, const FirstHit* first, const Surface* found = nullptr) {
  const Frame& f = ctx.frame;
  // Camera rays test alpha deterministically: the first search draws no random number, so
  // the layers behind it draw the same whether it ran here or not.
  Rng rng{x + y * f.width + 1};
  Ray ray = camera_layer_ray(origin, direction, 0);
  ray.history = history;
  PixelGuides guides;
  Surface hit;
  if (found != nullptr && history == nullptr) {
    hit = *found;
  } else {
    cast_into(ctx, hit, ray, rng, first);
  }
  Vec3 tint = splat(1.0f);
  for (int layer = 0; layer < 15 && hit.found && hit.thickness <= 0; ++layer) {
    const bool glass = hit.transmission * (1.0f - hit.metallic) >= 0.5f;
    if (!glass && hit.alpha >= 0.5f) break;
    tint *= glass ? hit.color : mix(splat(1.0f), hit.color, hit.alpha);
    ray.minimum = past_layer(ctx, hit.distance);
    Surface behind = cast(ctx, ray, rng);
    if (!behind.found) break;
    hit = behind;
    guides.transmitted_receiver = true;
  }
  const bool orthographic = f.position[3] > 0.5f;
  const float near = std::max(0.001f * f.forward[3], 1e-5f);
  const float far = std::max(1000.0f * f.forward[3], 1000.0f * near);
  const float linear = hit.found ? std::max(dot(hit.position - vec3(f.position), vec3(f.forward)), 1e-5f) : 1e20f;
  guides.depth = saturate(orthographic ? (linear - near) / (far - near)
                                       : far / (far - near) - near * far / ((far - near) * linear));
  guides.albedo = hit.found ? tint * hit.color * ((1.0f - hit.metallic) * (1.0f - hit.transmission)) : Vec3{};
  guides.normal = hit.found ? hit.normal : Vec3{};
  guides.roughness = hit.found ? hit.roughness : 0.0f;
  guides.linear = linear;
  guides.specular = hit.found ? specular_albedo(hit) : Vec3{};
  guides.instance = guide_instance(hit);
  if (history == nullptr) return guides;

  // Motion: where this surface (or, on a miss, this direction) was in the previous view.
  const Frame& previous = ctx.parameters.previous_frame;
  const Vec3 before = hit.found ? hit.previous_position : vec3(previous.position) + direction * 1e6f;
  guides.previous_depth = hit.found ? dot(before - vec3(previous.position), vec3(previous.forward)) : 1e20f;
  const Vec2 off_screen = {2.0f * float(f.width), 2.0f * float(f.height)};
  if (ctx.parameters.reset_history != 0) {
    guides.motion = {};
  } else if (hit.found && !hit.previous_visible) {
    guides.motion = off_screen;
  } else {
    const Vec2 at = project_to_pixel(previous, before);
    guides.motion = {std::clamp(at.x - (float(x) + 0.5f), -32000.0f, 32000.0f),
                     std::clamp(at.y - (float(y) + 0.5f), -32000.0f, 32000.0f)};
    if (hit.found) {
      const float turned = dot(safe_normal(direction), seen_along(previous, before));
      guides.view_turn = std::acos(std::clamp(turned, -1.0f, 1.0f));
    }
    const bool glossy = luminance(guides.specular) > luminance(guides.albedo) &&
                        hit.transmission * (1.0f - hit.metallic) < 0.5f;
    if (hit.found && !hit.ground && glossy) follow_reflection(ctx, hit, direction, x, y, history, rng, guides);
  }
  return guides;
}

// Blends this sample's guides into the running average of `sample` earlier ones.
void accumulate_guides(PixelGuides& average, const PixelGuides& g, uint32_t sample) {
  if (sample == 0) {
    average = g;
    return;
  }
  const float t = 1.0f / (float(sample) + 1.0f);
  average.depth = mix(average.depth, g.depth, t);
  average.albedo = mix(average.albedo, g.albedo, t);
  average.normal = mix(average.normal, g.normal, t);
  average.roughness = mix(average.roughness, g.roughness, t);
  average.transmitted_receiver = average.transmitted_receiver || g.transmitted_receiver;
  average.specular = mix(average.specular, g.specular, t);
  // A pixel counts as background only while every sample missed.
  if (g.instance == kGuideMiss) {
    average.linear = average.instance == kGuideMiss ? g.linear : average.linear;
  } else if (average.instance == kGuideMiss) {
    average.linear = g.linear;
    average.instance = g.instance;
  } else {
    average.linear = mix(average.linear, g.linear, t);
  }
}

}  // namespace

Vec2 project_to_pixel(const Frame& f, Vec3 p) {
  const Vec2 off_screen = {2.0f * float(f.width), 2.0f * float(f.height)};
  const Vec3 relative = p - vec3(f.position);
  const float divisor = f.position[3] > 0.5f ? f.right[3] * f.forward[3] : dot(relative, vec3(f.forward)) * f.right[3];
  if (!(divisor > 1e-6f)) return off_screen;
  const float sx = dot(relative, vec3(f.right)) / (divisor * f.up[3]) + f.offset[0];
  const float sy = dot(relative, vec3(f.up)) / divisor + f.offset[1];
  return {(sx + 1.0f) * float(f.width) / 2.0f, (1.0f - sy) * float(f.height) / 2.0f};
}

namespace {

// Searches the lanes of a packet marked valid, whose origins, directions, tnear and tfar are
// set, from tnear to tfar: what trace_into's first intersection call finds for each ray.
// Lanes not valid come back as misses.
void search_packet(const Scene& scene, RTCRayHit16& packet, int (&valid)[16], FirstHit (&hits)[kCameraPacket]) {
  bool any = false;
  for (uint32_t k = 0; k < 16; ++k) {
    packet.ray.time[k] = 0;
    packet.ray.mask[k] = 0xFFu;
    packet.ray.id[k] = k;
    packet.ray.flags[k] = 0;
    packet.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
    packet.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
    any = any || valid[k] != 0;
  }
  if (any) {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    rtcIntersect16(valid, scene.top, &context, &packet);
  }
  for (uint32_t k = 0; k < 16; ++k) {
    FirstHit& h = hits[k];
    h.found = valid[k] != 0 && packet.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID;
    h.distance = packet.ray.tfar[k];
    h.u = packet.hit.u[k];
    h.v = packet.hit.v[k];
    h.instance = packet.hit.instID[0][k];
    h.primitive = packet.hit.primID[k];
  }
}

// The four sub-pixel positions whose camera rays see the directly seen radiance, as jitters
// from the pixel's centre. They are one point (u, v) turned by quarter turns about the
// centre, one per quadrant: they average to it in every frame (a few frames hold no shift of
// an edge) and show four different rows and columns. The first frame of an average (the view
// moved) takes the point that spreads them evenly, (3/8, 1/8), turned by the frame's own
// angle; later frames of a still view let the jitter move it over its quadrant, so the
// average covers the whole pixel.
void subpixel_turns(const Parameters& parameters, float (&turns)[4][2]) {
  float u = 0.375f, v = 0.125f;
  if (parameters.sample > 0) {
    u = 0.5f * (parameters.jitter[0] + 0.5f);
    v = 0.5f * (parameters.jitter[1] + 0.5f);
  } else {
    const float turn = float(parameters.random_frame) * 0.618034f;
    const float angle = (turn - std::floor(turn)) * 0.5f * kPi;
    const float c = std::cos(angle), s = std::sin(angle);
    u = c * 0.375f - s * 0.125f;
    v = s * 0.375f + c * 0.125f;
  }
  const float made[4][2] = {{u, v}, {-v, u}, {-u, -v}, {v, -u}};
  std::memcpy(turns, made, sizeof made);
}

// A pixel's four sub-pixel guide rays and their first searches, made beforehand in packets with
// its block's. Not the unjittered centre's: a centre ray of a symmetric view can meet two
// surfaces at one distance (a box's corner), and the packet and the single ray search settle
// such a tie differently.
struct GuideHits {
  CameraHit quarters[4];
};

// One sample of pixel (x, y), run in steps: the shadow rays of the key and fill lights at the
// first layer's camera hit wait for their first search (query), so that a block of pixels can
// search theirs in one packet. The pixel's own random numbers are drawn in the order of an
// uninterrupted run, so the sample does not depend on how it was stepped.
class PixelTracer {
 public:
  PixelTracer(const Scene& scene, const Environment& environment, const Parameters& parameters, uint32_t x,
              uint32_t y, const GuideRequest& request, RayCounts& counts, const CameraHit* camera_hit,
              const GuideHits* guide_hits = nullptr)
      : ctx_{scene, environment, parameters, parameters.frame, parameters.frame.offset[3], counts},
        x_(x),
        y_(y),
        request_(request),
        camera_hit_(camera_hit),
        guide_hits_(guide_hits),
        rng_{pixel_seed(x + y * parameters.frame.width, parameters.random_frame)} {
    if (camera_hit != nullptr) {
      origin_ = camera_hit->origin;
      direction_ = camera_hit->direction;
    } else {
      camera_ray(parameters.frame, x, y, parameters.jitter[0], parameters.jitter[1], origin_, direction_);
    }
  }
  PixelTracer(const PixelTracer&) = delete;
  PixelTracer& operator=(const PixelTracer&) = delete;

  // Runs on to the next waiting shadow ray (true: see query) or to the sample's end (false:
  // see out). `answer`: the first search of the ray that waited (null: made here).
  bool advance(const FirstHit* answer) {
    if (!path_) {
      cast_into(ctx_, first_, camera_layer_ray(origin_, direction_, 0), rng_,
                camera_hit_ != nullptr ? &camera_hit_->first : nullptr);
      path_.emplace(ctx_, first_, origin_, direction_, rng_, request_.guides != nullptr);
    }
    if (path_->advance(answer)) return true;
    finish();
    return false;
  }
  const Ray& query() const { return path_->query(); }

  PixelSample out;

 private:
  // Adds the finished path of alpha layer `layer` (its camera hit `hit`); false when no layer
  // lies beyond it.
  bool add_layer(int layer, const Surface& hit, const PathRun& path) {
    const float opacity = hit.found ? hit.alpha : 1.0f;
    const float coverage = path.coverage;
    const Vec3& radiance = path.radiance;
    const Vec3& direct = path.direct;
    // What the guides take of the first layer: nothing without them.
    if (layer == 0 && request_.guides != nullptr) {
      small_lights_ = path.small_lights;
      small_diffuse_ = path.small_diffuse;
      small_lights_weight_ = coverage * opacity;
      own_hit_ = hit.found;
      own_lights_ = hit.found && !hit.ground && opacity >= kOpaque && hit.transmission <= 0 && is_finite(radiance);
      follows_view_ = hit.coat > 0 || luminance(specular_albedo(hit)) > luminance(diffuse_albedo(hit));
    }
    Vec3 positive = {std::max(radiance.x, 0.0f), std::max(radiance.y, 0.0f), std::max(radiance.z, 0.0f)};
    out.radiance += positive * (coverage * remaining_ * opacity);
    out.direct += Vec3{std::min(std::max(direct.x, 0.0f), positive.x), std::min(std::max(direct.y, 0.0f), positive.y),
                       std::min(std::max(direct.z, 0.0f), positive.z)} *
                  (coverage * remaining_ * opacity);
    out.coverage += coverage * remaining_ * opacity;
    remaining_ *= 1.0f - opacity;
    if (!hit.found) return false;
    minimum_ = past_layer(ctx_, hit.distance);
    return true;
  }

  // The layers past the first, then the guides.
  void finish() {
    if (add_layer(0, first_, *path_)) {
      for (int layer = 1; layer < 16 && remaining_ > 1e-4f; ++layer) {
        Surface hit;
        cast_into(ctx_, hit, camera_layer_ray(origin_, direction_, minimum_), rng_);
        PathRun path(ctx_, hit, origin_, direction_, rng_);
        while (path.advance(nullptr)) {
        }
        if (!add_layer(layer, hit, path)) break;
      }
    }
    if (request_.guides != nullptr) add_guides();
  }

  void add_guides();

  Context ctx_;
  uint32_t x_, y_;
  const GuideRequest& request_;
  const CameraHit* camera_hit_;
  const GuideHits* guide_hits_;  // null: the guide rays search here
  Rng rng_;
  Vec3 origin_, direction_;
  Surface first_;                  // the first layer's camera hit
  std::optional<PathRun> path_;    // from it
  float remaining_ = 1, minimum_ = 0;
  // The studio and scene lights reflected where the camera ray first hits a surface that is
  // opaque (but for rounding) and not the ground, and that layer's weight; `own_lights_` false
  // where it hits none.
  Vec3 small_lights_, small_diffuse_;  // the second: what the diffuse lobes reflect of it
  float small_lights_weight_ = 0;
  bool own_lights_ = false;
  bool follows_view_ = false;
  bool own_hit_ = false;  // the camera ray hits a surface
};

// The guides and the light of the sub-pixel positions; the members go by short names here.
void PixelTracer::add_guides() {
  Context& ctx = ctx_;
  const Parameters& parameters = ctx.parameters;
  const Frame& f = ctx.frame;
  const uint32_t x = x_, y = y_;
  const GuideRequest& request = request_;
  Rng& rng = rng_;
  const Vec3 origin = origin_, direction = direction_;
  const Vec3& small_lights = small_lights_;
  const Vec3& small_diffuse = small_diffuse_;
  const float small_lights_weight = small_lights_weight_;
  const bool own_lights = own_lights_, follows_view = follows_view_, own_hit = own_hit_;
  // The directly seen radiance at four sub-pixel positions (subpixel_turns): camera rays
  // alone, so a bright emitter's anti-aliased edge costs little to resolve and the denoisers
  // need not filter it.
  float turns[4][2];
  subpixel_turns(parameters, turns);
  Surface quarters[4];  // the first surfaces at the four positions (clearing them costs)
  Vec3 views[4];        // their camera rays' directions
  for (int k = 0; k < 4; ++k) {
    Vec3 o;
    const FirstHit* searched = nullptr;
    if (guide_hits_ != nullptr) {
      const CameraHit& made = guide_hits_->quarters[k];
      o = made.origin;
      views[k] = made.direction;
      searched = &made.first;
    } else {
      camera_ray(f, x, y, turns[k][0], turns[k][1], o, views[k]);
    }
    out.seen += seen_directly(ctx, o, views[k], rng, quarters[k], searched) * 0.25f;
    if (quarters[k].found) out.seen_surfaces += 0.25f;
  }
  out.hit = own_hit;
  if (request.accumulate) {
    // The jittered ray of this sample: averaged over samples, edges keep their anti-aliasing.
    // Its first surface is the path's.
    accumulate_guides(*request.guides, trace_guides(ctx, origin, direction, x, y, nullptr, nullptr, &first_),
                      parameters.sample);
  } else {
    const PixelGuides own = trace_guides(ctx, origin, direction, x, y, nullptr, nullptr, &first_);
    Vec3 guide_origin, guide_direction;
    camera_ray(f, x, y, 0, 0, guide_origin, guide_direction);
    *request.guides = trace_guides(ctx, guide_origin, guide_direction, x, y, request.history, nullptr);
    // A sample across an edge from the centre's surface takes the centre's albedo: the pixel's
    // light is that surface's, and the average of two surfaces' albedos times the average of
    // their differently lit light would be neither. So do the four sub-pixel positions, whose
    // average with the sample's is the pixel's texture in this frame. In the first frame of an
    // average (the view moved) the centre's albedo stands in for the sample's: the five
    // positions are then spread evenly around the centre, and the jittered one would add noise
    // that the moving history, blended fast to keep a texture sharp, does not average away.
    const PixelGuides& centre = *request.guides;
    const Vec3 centre_albedo = centre.instance == kGuideMiss ? Vec3{} : centre.albedo + centre.specular;
    out.albedo = own.instance == centre.instance ? own.albedo + own.specular : centre_albedo;
    out.footprint_albedo = parameters.sample == 0 ? centre_albedo : out.albedo;
    for (const Surface& q : quarters) {
      out.footprint_albedo += guide_instance(q) == centre.instance && q.found ? guide_albedo(q) : centre_albedo;
    }
    out.footprint_albedo = out.footprint_albedo * 0.2f;
    out.hit_other = own_hit && own.instance != centre.instance && has_albedo(own.albedo + own.specular);
    for (const Surface& q : quarters) {
      if (q.found && guide_instance(q) != centre.instance && has_albedo(guide_albedo(q))) out.seen_other += 0.25f;
    }
    if (own_lights && own.instance == centre.instance) {
      out.small_lights = small_lights * small_lights_weight;
      Vec3 diffuse;
      out.footprint_small_lights = footprint_small_lights(ctx, quarters, views, centre.instance, small_lights,
                                                          small_diffuse, out.albedo, rng, diffuse) *
                                   small_lights_weight;
      out.footprint_small_diffuse = diffuse * small_lights_weight;
      out.footprint_lights = true;
      out.lights_follow_view = follows_view;
    }
  }
}

}  // namespace

PixelSample trace_pixel(const Scene& scene, const Environment& environment, const Parameters& parameters,
                        uint32_t x, uint32_t y, const GuideRequest& request, RayCounts& counts,
                        const CameraHit* camera_hit) {
  PixelTracer tracer(scene, environment, parameters, x, y, request, counts, camera_hit);
  while (tracer.advance(nullptr)) {
  }
  return tracer.out;
}

namespace {

// The packet of camera_first_hits: the jittered camera rays of up to 16 pixels and their first
// searches.
void search_camera_packet(const Scene& scene, const Frame& f, float jx, float jy, const uint32_t* xs,
                          const uint32_t* ys, uint32_t count, RTCRayHit16& packet, FirstHit (&first)[kCameraPacket]) {
  const Ray camera;  // a camera ray's first search: from the start, no minimum, to the default maximum
  const float start = search_start(f, camera);
  // Embree reads a 16-ray packet and its valid mask as 64-byte aligned blocks. The rays are
  // made lane by lane into the packet with camera_ray's arithmetic in its order (the same
  // bits), in loops over all 16 lanes (most of them compile to vector code); unused lanes
  // repeat the first pixel and stay masked off.
  alignas(64) int valid[16];
  alignas(64) float px[16], py[16];
  for (uint32_t k = 0; k < 16; ++k) {
    const uint32_t j = k < count ? k : 0;
    px[k] = float(int32_t(xs[j]));
    py[k] = float(int32_t(ys[j]));
  }
  const float width = float(std::max(f.width, 1u)), height = float(std::max(f.height, 1u));
  const float across_right = f.up[3], across_scale = f.right[3];
  const bool orthographic = f.position[3] > 0.5f;
  const float orthographic_scale = f.right[3] * f.forward[3];
  alignas(64) float ax[16], ay[16], az[16];  // the offset across the view
  for (uint32_t k = 0; k < 16; ++k) {
    const float sx = 2.0f * (px[k] + 0.5f + jx) / width - 1.0f - f.offset[0];
    const float sy = 1.0f - 2.0f * (py[k] + 0.5f + jy) / height - f.offset[1];
    ax[k] = f.right[0] * (sx * across_right) + f.up[0] * sy;
    ay[k] = f.right[1] * (sx * across_right) + f.up[1] * sy;
    az[k] = f.right[2] * (sx * across_right) + f.up[2] * sy;
  }
  if (orthographic) {
    for (uint32_t k = 0; k < 16; ++k) {
      packet.ray.org_x[k] = f.position[0] + ax[k] * orthographic_scale;
      packet.ray.org_y[k] = f.position[1] + ay[k] * orthographic_scale;
      packet.ray.org_z[k] = f.position[2] + az[k] * orthographic_scale;
      packet.ray.dir_x[k] = f.forward[0];
      packet.ray.dir_y[k] = f.forward[1];
      packet.ray.dir_z[k] = f.forward[2];
    }
  } else {
    for (uint32_t k = 0; k < 16; ++k) {
      // safe_normal(forward + across * scale)
      const float dx = f.forward[0] + ax[k] * across_scale, dy = f.forward[1] + ay[k] * across_scale,
                  dz = f.forward[2] + az[k] * across_scale;
      const float l2 = dx * dx + dy * dy + dz * dz;
      const bool long_enough = l2 > 1e-20f;
      const float l = std::sqrt(l2);
      packet.ray.org_x[k] = f.position[0];
      packet.ray.org_y[k] = f.position[1];
      packet.ray.org_z[k] = f.position[2];
      packet.ray.dir_x[k] = long_enough ? dx / l : 0.0f;
      packet.ray.dir_y[k] = long_enough ? dy / l : 0.0f;
      packet.ray.dir_z[k] = long_enough ? dz / l : 1.0f;
    }
  }
  const bool searched = scene.top != nullptr && start < camera.maximum;
  for (uint32_t k = 0; k < 16; ++k) {
    valid[k] = searched && k < count ? -1 : 0;
    packet.ray.tnear[k] = start;
    packet.ray.tfar[k] = camera.maximum;
  }
  search_packet(scene, packet, valid, first);
}

// Lane k of a searched camera packet.
CameraHit camera_hit_of(const RTCRayHit16& packet, const FirstHit& first, uint32_t k) {
  return {{packet.ray.org_x[k], packet.ray.org_y[k], packet.ray.org_z[k]},
          {packet.ray.dir_x[k], packet.ray.dir_y[k], packet.ray.dir_z[k]},
          first};
}

}  // namespace

void camera_first_hits(const Scene& scene, const Parameters& parameters, const uint32_t* xs, const uint32_t* ys,
                       uint32_t count, CameraHit* hits) {
  count = std::min(count, kCameraPacket);
  alignas(64) RTCRayHit16 packet;
  FirstHit first[kCameraPacket];
  search_camera_packet(scene, parameters.frame, parameters.jitter[0], parameters.jitter[1], xs, ys, count, packet,
                       first);
  for (uint32_t k = 0; k < count; ++k) hits[k] = camera_hit_of(packet, first[k], k);
}

void trace_block(const Scene& scene, const Environment& environment, const Parameters& parameters,
                 const uint32_t* xs, const uint32_t* ys, uint32_t count, const GuideRequest* requests,
                 RayCounts& counts, PixelSample* samples) {
  count = std::min(count, kCameraPacket);
  InPlace<CameraHit, kCameraPacket> hits;
  {
    alignas(64) RTCRayHit16 packet;
    FirstHit first[kCameraPacket];
    search_camera_packet(scene, parameters.frame, parameters.jitter[0], parameters.jitter[1], xs, ys, count, packet,
                         first);
    for (uint32_t k = 0; k < count; ++k) hits.make(camera_hit_of(packet, first[k], k));
  }
  // The sub-pixel guide rays are camera rays through fixed points of each pixel: they search in
  // packets too.
  InPlace<GuideHits, kCameraPacket> guide_hits;
  bool guided = false;
  for (uint32_t k = 0; k < count; ++k) guided = guided || requests[k].guides != nullptr;
  if (guided) {
    for (uint32_t k = 0; k < count; ++k) guide_hits.make();
    float turns[4][2];
    subpixel_turns(parameters, turns);
    alignas(64) RTCRayHit16 packet;
    FirstHit first[kCameraPacket];
    for (int q = 0; q < 4; ++q) {
      search_camera_packet(scene, parameters.frame, turns[q][0], turns[q][1], xs, ys, count, packet, first);
      for (uint32_t k = 0; k < count; ++k) guide_hits[k].quarters[q] = camera_hit_of(packet, first[k], k);
    }
  }
  InPlace<PixelTracer, kCameraPacket> lanes;
  bool waiting[kCameraPacket] = {};
  bool any = false;
  // Every lane is made before any runs: a lane's first reads of what its making stored then
  // come from cache, not from stores still waiting to be written.
  for (uint32_t k = 0; k < count; ++k) {
    lanes.make(scene, environment, parameters, xs[k], ys[k], requests[k], counts, &hits[k],
               guided ? &guide_hits[k] : nullptr);
  }
  for (uint32_t k = 0; k < count; ++k) {
    waiting[k] = lanes[k].advance(nullptr);
    any = any || waiting[k];
  }
  // The waiting shadow rays of the key and fill lights, from neighbouring surfaces towards
  // nearly one direction: coherent enough to search together.
  const float start = search_start(parameters.frame, Ray{.shadow = true});
  while (any) {
    alignas(64) RTCRayHit16 packet;
    alignas(64) int valid[16];
    for (uint32_t k = 0; k < 16; ++k) {
      const Ray* ray = waiting[k] ? &lanes[k].query() : nullptr;
      valid[k] = ray != nullptr && scene.top != nullptr && start < ray->maximum ? -1 : 0;
      const Ray& r = ray != nullptr ? *ray : lanes[0].query();
      packet.ray.org_x[k] = r.origin.x;
      packet.ray.org_y[k] = r.origin.y;
      packet.ray.org_z[k] = r.origin.z;
      packet.ray.dir_x[k] = r.direction.x;
      packet.ray.dir_y[k] = r.direction.y;
      packet.ray.dir_z[k] = r.direction.z;
      packet.ray.tnear[k] = start;
      packet.ray.tfar[k] = r.maximum;
    }
    FirstHit first[kCameraPacket];
    search_packet(scene, packet, valid, first);
    any = false;
    for (uint32_t k = 0; k < count; ++k) {
      if (!waiting[k]) continue;
      waiting[k] = lanes[k].advance(&first[k]);
      any = any || waiting[k];
    }
  }
  for (uint32_t k = 0; k < count; ++k) samples[k] = lanes[k].out;
}


void prefetch_first_environment_samples(const Environment& environment, const Parameters& parameters,
                                        const uint32_t* xs, const uint32_t* ys, uint32_t count) {
  // The camera ray draws nothing (its alpha is deterministic), so the first hit's environment
  // sample takes the path's first random number, unless a dispersive medium takes it.
  if (!(parameters.frame.ambient_high[3] > 0) || parameters.light_count > 0 || environment.guide.empty()) return;
  for (uint32_t k = 0; k < count; ++k) {
    Rng rng{pixel_seed(xs[k] + ys[k] * parameters.frame.width, parameters.random_frame)};
    prefetch_environment_sample(environment, rng.next());
  }
}

RayCounts ray_counts() {
  return {g_camera_rays.load(std::memory_order_relaxed), g_bounce_rays.load(std::memory_order_relaxed),
          g_shadow_rays.load(std::memory_order_relaxed)};
}

void add_ray_counts(const RayCounts& counts) {
  g_camera_rays.fetch_add(counts.camera, std::memory_order_relaxed);
  g_bounce_rays.fetch_add(counts.bounce, std::memory_order_relaxed);
  g_shadow_rays.fetch_add(counts.shadow, std::memory_order_relaxed);
}

void reset_ray_counts() {
  g_camera_rays = 0;
  g_bounce_rays = 0;
  g_shadow_rays = 0;
}

}  // namespace korvaine::pt
