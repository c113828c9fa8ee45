#include "native/korvaine_pt/integrator.h"

#include <atomic>
#include <cmath>

#include "native/korvaine_pt/bsdf.h"
#include "native/korvaine_pt/surface.h"

namespace korvaine::pt {
namespace {

std::atomic<uint64_t> g_camera_rays{0}, g_bounce_rays{0}, g_shadow_rays{0};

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

Surface cast(Context& ctx, const Ray& ray, Rng& rng) {
  if (ray.camera) {
    ++ctx.counts.camera;
  } else if (ray.shadow) {
    ++ctx.counts.shadow;
  } else {
    ++ctx.counts.bounce;
  }
  return trace(ctx.scene, ctx.frame, ray, rng);
}

bool unoccluded(Context& ctx, Vec3 origin, Vec3 direction, float maximum, Rng& rng) {
  Ray ray;
  ray.origin = origin;
  ray.direction = direction;
  ray.maximum = maximum;
  ray.shadow = true;
  return !cast(ctx, ray, rng).found;
}

Vec3 environment_radiance(const Context& ctx, Vec3 direction) {
  const Frame& f = ctx.frame;
  if (ctx.environment.present) {
    return environment_texel_radiance(ctx.environment, f.ambient_low[3], direction) * f.ambient_high[3];
  }
  return mix(vec3(f.ambient_low), vec3(f.ambient_high), saturate(0.5f * direction.z + 0.5f)) * f.ambient_high[3];
}

Vec3 soft_direction(Vec3 d, float radius, Rng& rng) {
  float r = std::sqrt(rng.next()) * std::max(radius, 0.0f);
  float phi = 2.0f * kPi * rng.next();
  return safe_normal(basis(safe_normal(d), {r * std::cos(phi), r * std::sin(phi), 1.0f}));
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
  return transformed(instance.transform, vec3(scene.vertices[mesh.vertex_offset + index].position), true);
}

// One path from a camera hit; coverage may drop to 0 (transparent background) or to the
// ground's opacity.
Vec3 run_path(Context& ctx, const Surface& first, Vec3 origin, Vec3 direction, Rng& rng, float& coverage,
              Vec3& direct) {
  const Frame& f = ctx.frame;
  const Parameters& p = ctx.parameters;
  const uint32_t depth = f.max_bounces == 0 ? 6 : f.max_bounces;
  const float eps = ctx.epsilon;
  const bool environment_sampling = f.ambient_high[3] > 0;
  const bool light_sampling = environment_sampling || p.light_count > 0;
  Vec3 throughput = splat(1.0f), radiance, absorption;
  float cone_width = 0, cone_spread = 2.0f * f.right[3] / float(std::max(f.height, 1u));
  int hero = -1;
  float previous_pdf = 0;
  for (uint32_t bounce = 0; bounce < depth; ++bounce) {
    Surface hit;
    if (bounce == 0) {
      hit = first;
    } else {
      Ray ray;
      ray.origin = origin;
      ray.direction = direction;
      ray.cone_width = cone_width;
      ray.cone_spread = cone_spread;
      hit = cast(ctx, ray, rng);
    }
    if (!hit.found) {
      if (bounce == 0 && f.background[3] < 0.5f) {
        coverage = 0;
      } else if (bounce == 0 && f.background[3] < 1.5f) {
        radiance += throughput * vec3(f.background);
      } else {
        float w = previous_pdf > 0 ? mis_weight(previous_pdf, environment_pdf(ctx.environment, f.ambient_low[3], direction)) : 1.0f;
        radiance += throughput * environment_radiance(ctx, direction) * w;
      }
      if (bounce == 0) direct = radiance;
      break;
    }
    if (absorption.x != 0 || absorption.y != 0 || absorption.z != 0) throughput *= exp3(absorption * -hit.distance);
    cone_width += hit.distance * cone_spread;
    cone_spread = std::max(cone_spread, hit.roughness * hit.roughness * 0.25f);
    if (hit.thickness > 0 && hit.transmission > 0 && hit.dispersion > 0) {
      if (hero < 0) {
        hero = std::min(int(std::floor(rng.next() * 3.0f)), 2);
        Vec3 mask;
        (&mask.x)[hero] = 3.0f;
        throughput *= mask;
      }
      hit.ior = std::max(1.001f, hit.ior + float(hero - 1) * (hit.ior - 1.0f) * 0.025f * hit.dispersion);
    }
    {
      float w = 1;
      if (previous_pdf > 0 && p.light_count > 0) {
        float emitter_pdf = hit.ground ? 0.0f
                                       : p.light_inverse * hit.emitter_luminance * hit.distance * hit.distance /
                                             std::max(std::fabs(dot(hit.geometric, direction)), 1e-6f);
        w = mis_weight(previous_pdf, emitter_pdf);
      }
      radiance += throughput * hit.emission * w;
      if (bounce == 0) direct = radiance;
    }
    if (bounce == 0 && hit.ground) {
      float dx = hit.position.x - f.ground[0], dy = hit.position.y - f.ground[1];
      float r = std::sqrt(dx * dx + dy * dy) / std::max(f.offset[2], 1e-6f);
      coverage = f.ground[3] * (1.0f - smoothstep(f.ground_style[0], 1.0f, r));
    }
    const Vec3 view = -direction;
    const Vec3 n = hit.normal;
    const bool last = bounce + 1 == depth;

    // Emissive triangles.
    if (p.light_count > 0 && !ctx.scene.lights.entries.empty()) {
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
      if (distance > 2.0f * eps) {
        const Vec3 light = to / distance;
        Ray ray;
        ray.origin = hit.position + light * eps;
        ray.direction = light;
        ray.maximum = distance + 2.0f * eps;
        Surface emitter = cast(ctx, ray, rng);
        if (emitter.found && !emitter.ground && emitter.instance == entry.instance &&
            emitter.primitive == entry.primitive) {
          const float light_pdf = p.light_inverse * emitter.emitter_luminance * distance * distance /
                                  std::max(std::fabs(dot(emitter.geometric, light)), 1e-6f);
          if (light_pdf > 0) {
            const float w = last ? 1.0f : mis_weight(light_pdf, complete_pdf(hit, view, light));
            radiance += throughput * bsdf(hit, view, light, true).value * emitter.emission *
                        (std::fabs(dot(n, light)) * w / light_pdf);
            if (hit.subsurface_distance > 0 && dot(n, light) < 0) {
              Ray back;
              back.origin = target - light * (2.0f * eps);
              back.direction = light;
              back.maximum = 4.0f * eps;
              Surface again = cast(ctx, back, rng);
              if (again.found && again.instance == entry.instance && again.primitive == entry.primitive) {
                radiance += throughput * again.emission * subsurface_response(ctx, hit, light, distance - eps, rng) /
                            (kPi * light_pdf);
              }
            }
          }
        }
      }
    }

    // The environment.
    if (environment_sampling) {
      const Vec3 light = sample_environment(ctx.environment, f.ambient_low[3], rng);
      const float cosine = std::fabs(dot(n, light));
      const float pdf = environment_pdf(ctx.environment, f.ambient_low[3], light);
      if (cosine > 1e-6f && pdf > 0) {
        const Vec3 sky = environment_radiance(ctx, light);
        if (hit.subsurface_distance > 0) {
          radiance += throughput * sky * subsurface_response(ctx, hit, light, 1e20f, rng) / (kPi * pdf);
        }
        if (unoccluded(ctx, hit.position + light * eps, light, 1e20f, rng)) {
          const float w = last ? 1.0f : mis_weight(pdf, complete_pdf(hit, view, light));
          radiance += throughput * bsdf(hit, view, light, true).value * sky * (cosine * w / pdf);
        }
      }
    }

    // Studio and scene lights: delta or small, no MIS.
    const uint32_t scene_lights = std::min(f.authored_light_count, KORV_PT_MAX_AUTHORED_LIGHTS);
    for (uint32_t i = 0; i < scene_lights + 2; ++i) {
      Vec3 light, color;
      float distance = 1e20f;
      if (i < 2) {
        const float* d = i == 0 ? f.key_direction : f.fill_direction;
        const float* c = i == 0 ? f.key_color : f.fill_color;
        color = vec3(c);
        if (max_component(color) <= 0) continue;  // an unlit studio light draws no direction
        light = soft_direction(vec3(d), c[3], rng);
      } else {
        const float* l = f.authored_lights[i - 2];
        if (l[3] <= 0.5f) {
          light = safe_normal(-vec3(l + 4));
          color = vec3(l + 8) * l[11];
        } else {
          Vec3 to = vec3(l) - hit.position;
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
      }
      const float cosine = std::fabs(dot(n, light));
      if (max_component(color) <= 0 || cosine <= 1e-6f) continue;
      if (hit.subsurface_distance > 0) radiance += throughput * color * subsurface_response(ctx, hit, light, distance, rng);
      const Vec3 side = dot(hit.geometric, light) >= 0 ? hit.geometric : -hit.geometric;
      if (unoccluded(ctx, hit.position + side * eps, light, std::max(distance - eps, 1e-6f), rng)) {
        radiance += throughput * bsdf(hit, view, light, true).value * color * cosine;
      }
    }

    if (last) break;  // nothing would follow the scattered direction
    ScatterSample scatter = sample_scatter(hit, view, rng);
    if (!scatter.valid) break;
    throughput *= scatter.weight;
    if (scatter.volume_crossed) absorption = hit.front ? hit.absorption : Vec3{};
    previous_pdf = light_sampling ? complete_pdf(hit, view, scatter.direction) : 0.0f;
    if (!is_finite(throughput) || max_component(throughput) <= 1e-6f) break;
    if (bounce >= 3) {
      const float survival = std::clamp(max_component(throughput), 0.05f, 0.95f);
      if (rng.next() >= survival) break;
      throughput = throughput / survival;
    }
    const Vec3 side = dot(hit.geometric, scatter.direction) >= 0 ? hit.geometric : -hit.geometric;
    origin = hit.position + side * eps;
    direction = scatter.direction;
  }
  if (!is_finite(radiance)) {
    direct = {};
    return {};
  }
  return radiance;
}

// The guides of the ray from origin along direction: the first surface that is neither thin
// glass nor see-through, walking through up to 15 thin panes (their tint multiplies the albedo).
PixelGuides trace_guides(Context& ctx, Vec3 origin, Vec3 direction, uint32_t x, uint32_t y,
                         const MotionHistory* history) {
  const Frame& f = ctx.frame;
  Rng rng{x + y * f.width + 1};
  Ray ray;
  ray.origin = origin;
  ray.direction = direction;
  ray.camera = true;
  ray.deterministic_alpha = true;
  ray.history = history;
  PixelGuides guides;
  Surface hit = cast(ctx, ray, rng);
  Vec3 tint = splat(1.0f);
  for (int layer = 0; layer < 15 && hit.found && hit.thickness <= 0; ++layer) {
    const bool glass = hit.transmission * (1.0f - hit.metallic) >= 0.5f;
    if (!glass && hit.alpha >= 0.5f) break;
    tint *= glass ? hit.color : mix(splat(1.0f), hit.color, hit.alpha);
    ray.minimum = hit.distance + std::max(ctx.epsilon, std::fabs(hit.distance) * 1e-6f);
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
  guides.specular = hit.found ? mix(hit.specular, hit.color, hit.metallic) : Vec3{};
  guides.instance = !hit.found ? kGuideMiss : hit.ground ? kGuideGround : hit.instance;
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

PixelSample trace_pixel(const Scene& scene, const Environment& environment, const Parameters& parameters,
                        uint32_t x, uint32_t y, const GuideRequest& request, RayCounts& counts) {
  const Frame& f = parameters.frame;
  Context ctx{scene, environment, parameters, f, f.offset[3], counts};
  const uint32_t pixel_index = x + y * f.width;
  Rng rng{pixel_seed(pixel_index, parameters.random_frame)};
  const float width = float(std::max(f.width, 1u)), height = float(std::max(f.height, 1u));
  auto camera_ray = [&](float jx, float jy, Vec3& origin, Vec3& direction) {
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
  };
  Vec3 origin, direction;
  camera_ray(parameters.jitter[0], parameters.jitter[1], origin, direction);

  PixelSample out;
  float remaining = 1, minimum = 0;
  for (int layer = 0; layer < 16 && remaining > 1e-4f; ++layer) {
    Ray ray;
    ray.origin = origin;
    ray.direction = direction;
    ray.camera = true;
    ray.deterministic_alpha = true;
    ray.minimum = minimum;
    Surface hit = cast(ctx, ray, rng);
    const float opacity = hit.found ? hit.alpha : 1.0f;
    float coverage = 1;
    Vec3 direct;
    Vec3 radiance = run_path(ctx, hit, origin, direction, rng, coverage, direct);
    Vec3 positive = {std::max(radiance.x, 0.0f), std::max(radiance.y, 0.0f), std::max(radiance.z, 0.0f)};
    out.radiance += positive * (coverage * remaining * opacity);
    out.direct += Vec3{std::min(std::max(direct.x, 0.0f), positive.x), std::min(std::max(direct.y, 0.0f), positive.y),
                       std::min(std::max(direct.z, 0.0f), positive.z)} *
                  (coverage * remaining * opacity);
    out.coverage += coverage * remaining * opacity;
    remaining *= 1.0f - opacity;
    if (!hit.found) break;
    minimum = hit.distance + std::max(ctx.epsilon, std::fabs(hit.distance) * 1e-6f);
  }
  if (request.guides != nullptr && request.accumulate) {
    // The jittered ray of this sample: averaged over samples, edges keep their anti-aliasing.
    accumulate_guides(*request.guides, trace_guides(ctx, origin, direction, x, y, nullptr), parameters.sample);
  } else if (request.guides != nullptr) {
    Vec3 guide_origin, guide_direction;
    camera_ray(0, 0, guide_origin, guide_direction);
    *request.guides = trace_guides(ctx, guide_origin, guide_direction, x, y, request.history);
  }
  return out;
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
