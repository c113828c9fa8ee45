#version 450
// The 3D scene shader. One source, one module per entry point, chosen by a define:
//   vertex:   SURFACE_VERTEX, GROUND_VERTEX, LINE_VERTEX
//   fragment: SURFACE_FRAGMENT, COVERAGE_FRAGMENT, TRANSPARENT_FRAGMENT, REFRACTIVE_FRAGMENT,
//             GROUND_FRAGMENT, LINE_FRAGMENT, INDEXED_LINE_FRAGMENT, COVERAGE_DEPTH_FRAGMENT
//   COVERAGE_DITHER with COVERAGE_FRAGMENT: the single-sample variant (blue-noise discard)
// Shading: GGX specular with separable Smith masking and Schlick Fresnel (the path tracer's
// terms), Lambert diffuse, the key and fill studio lights with shadow maps, hemisphere
// ambient, the overhead spotlight, up to eight authored lights, emission, unlit surfaces,
// simple shading and premultiplied output in linear light.
#include "records.glsl"

// Soft-shadow sample counts; the pipeline builder rewrites these two lines per shadow quality.
const int SHADOW_BLOCKER_SAMPLES = 8;
const int SHADOW_FILTER_SAMPLES = 16;

const float PI = 3.14159265358979323846;

layout(std140, set = 0, binding = 0) uniform CameraBlock { Camera camera; };
layout(std430, set = 0, binding = 11) readonly buffer Transforms { MeshTransform mesh_transforms[]; };
layout(std430, set = 0, binding = 13) readonly buffer Materials { MaterialRecord materials[]; };

// Clip position of a world point for the view camera, with the viewport offset and jitter.
vec4 project_world(vec3 world) {
  vec3 rel = world - camera.camera_position_projection.xyz;
  float x = dot(rel, camera.right_tan_half_fov.xyz);
  float y = dot(rel, camera.up_aspect.xyz);
  float z = dot(rel, camera.forward_mode.xyz);
  float tan_half = camera.right_tan_half_fov.w;
  float aspect = camera.up_aspect.w;
  float distance = camera.center_distance.w;
  float near_plane = 0.001 * distance;
  float far_plane = 100.0 * distance;
  vec4 clip;
  if (camera.camera_position_projection.w > 0.5) {
    float half_height = tan_half * distance;
    clip = vec4(x / (half_height * aspect), y / half_height,
                (z - near_plane) / (far_plane - near_plane), 1.0);
  } else {
    clip = vec4(x / (tan_half * aspect), y / tan_half,
                (z - near_plane) * far_plane / (far_plane - near_plane), z);
  }
  clip.xy += (camera.viewport_offset.xy + camera.ground_fade_softness.zw) * clip.w;
  return clip;
}

vec3 world_of(vec3 model_position) {
  return orient_and_rotate(model_position, camera.model_orientation_x, camera.model_orientation_y,
                           camera.model_orientation_z, camera.model_rotation);
}

vec3 world_direction_of(vec3 v) {
  vec3 o = camera.model_orientation_x.xyz * v.x + camera.model_orientation_y.xyz * v.y +
           camera.model_orientation_z.xyz * v.z;
  vec2 r = camera.model_rotation.xy;
  return vec3(o.x * r.x - o.y * r.y, o.x * r.y + o.y * r.x, o.z);
}

vec3 srgb_to_linear(vec3 c) {
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

// ---- vertex stages ----

#if defined(SURFACE_VERTEX) || defined(GROUND_VERTEX)
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_packed_normal;
layout(location = 2) in vec2 in_uv;
layout(location = 3) in vec4 in_color;
layout(location = 4) in uint in_material_index;
layout(location = 5) in vec4 in_specular;
layout(location = 6) in vec2 in_bump_uv;
layout(location = 7) in vec4 in_bump_rect;
layout(location = 8) in uvec2 in_surface;
layout(location = 9) in vec2 in_pbr_uv;
layout(location = 10) in vec4 in_tangent;
layout(location = 0) out vec3 v_world;
layout(location = 1) out vec3 v_normal;
layout(location = 2) out vec4 v_color;
layout(location = 3) flat out uint v_material;
layout(location = 4) flat out vec4 v_specular;
layout(location = 5) out vec4 v_uvs;  // primary (pbr_uv) and secondary texture coordinates
layout(location = 6) out vec2 v_bump_uv;
layout(location = 7) flat out vec4 v_bump_rect;
layout(location = 8) flat out uvec2 v_surface;
layout(location = 9) out vec4 v_tangent;
void main() {
#ifdef GROUND_VERTEX
  // The ground quad is in scene coordinates already: only moved under the model.
  vec3 world = in_position + camera.ground_translation.xyz;
  vec3 normal = vec3(0.0, 0.0, 1.0);
#else
  MeshTransform t = mesh_transforms[gl_InstanceIndex];
  vec3 world = world_of((t.model * vec4(in_position, 1.0)).xyz);
  vec3 normal = world_direction_of(mat3(t.normal) * decode_octahedral_normal(in_packed_normal));
#endif
  v_world = world;
  v_normal = normal;
  v_color = vec4(srgb_to_linear(in_color.rgb), in_color.a);  // per vertex, before interpolation
  v_material = in_material_index;
  v_specular = in_specular;
  v_uvs = vec4(in_pbr_uv, in_uv);
  v_bump_uv = in_bump_uv;
  v_bump_rect = in_bump_rect;
  v_surface = in_surface;
  v_tangent = in_tangent;
  gl_Position = project_world(world);
}
#endif

#ifdef LINE_VERTEX
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec4 in_color;
layout(location = 0) out vec4 v_color;
void main() {
  MeshTransform t = mesh_transforms[gl_InstanceIndex];
  v_color = vec4(srgb_to_linear(in_color.rgb), in_color.a);
  gl_Position = project_world(world_of((t.model * vec4(in_position, 1.0)).xyz));
}
#endif

// ---- fragment stages ----

#if defined(LINE_FRAGMENT) || defined(INDEXED_LINE_FRAGMENT)
layout(location = 0) in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() {
  // Lines are unlit: the colour in linear light, premultiplied, scaled by the exposure.
  out_color = vec4(v_color.rgb * v_color.a, v_color.a);
}
#endif

#if defined(SURFACE_FRAGMENT) || defined(COVERAGE_FRAGMENT) || defined(TRANSPARENT_FRAGMENT) || \
    defined(REFRACTIVE_FRAGMENT) || defined(GROUND_FRAGMENT) || defined(COVERAGE_DEPTH_FRAGMENT)
#define SHADED_FRAGMENT 1
layout(set = 0, binding = 1) uniform texture2DArray diffuse_atlas;
layout(set = 0, binding = 2) uniform sampler diffuse_sampler;
#define DIFFUSE_PAGES sampler2DArray(diffuse_atlas, diffuse_sampler)
layout(set = 0, binding = 3) uniform texture2D shadow_map;
layout(set = 0, binding = 4) uniform samplerShadow shadow_sampler;
layout(set = 0, binding = 6) uniform texture2D blue_noise_texture;
layout(set = 0, binding = 7) uniform texture2D fill_shadow_map;
layout(location = 0) in vec3 v_world;
layout(location = 1) in vec3 v_normal;
layout(location = 2) in vec4 v_color;
layout(location = 3) flat in uint v_material;
layout(location = 4) flat in vec4 v_specular;
// Texture coordinates, bump rectangle, surface word and tangent for the material maps.
layout(location = 5) in vec4 v_uvs;
layout(location = 6) in vec2 v_bump_uv;
layout(location = 7) flat in vec4 v_bump_rect;
layout(location = 8) flat in uvec2 v_surface;
layout(location = 9) in vec4 v_tangent;
#ifndef COVERAGE_DEPTH_FRAGMENT
layout(location = 0) out vec4 out_color;
#endif

float fresnel_factor(float c) { return pow(clamp(1.0 - c, 0.0, 1.0), 5.0); }
float ggx_distribution(float nh, float r) {
  float a2 = r * r * r * r;
  float d = nh * nh * (a2 - 1.0) + 1.0;
  return a2 / max(PI * d * d, 1e-12);
}
float smith_masking(float nv, float r) {
  float r4 = r * r * r * r;
  return 2.0 * nv / max(nv + sqrt(r4 + (1.0 - r4) * nv * nv), 1e-6);
}

// Reflected radiance of one light of radiance `radiance` from direction l.
vec3 direct_light(vec3 n, vec3 v, vec3 l, vec3 radiance, vec3 base, vec3 f0, float roughness,
                  float metallic) {
  float nl = dot(n, l);
  float nv = max(dot(n, v), 1e-4);
  if (nl <= 0.0) return vec3(0.0);
  vec3 h = normalize(v + l);
  float nh = clamp(dot(n, h), 0.0, 1.0);
  float vh = max(dot(v, h), 1e-6);
  vec3 f = f0 + (1.0 - f0) * fresnel_factor(vh);
  float d = ggx_distribution(nh, roughness);
  float g = smith_masking(nv, roughness) * smith_masking(nl, roughness);
  vec3 specular = d * g * f / max(4.0 * nl * nv, 1e-6);
  vec3 diffuse = (1.0 - f) * base * (1.0 - metallic) / PI;
  return (specular + diffuse) * radiance * nl;
}

// 0 in shadow .. 1 lit, by the shadow mode code (0 high, 1 hard, 2 off, 3 low, 4 medium,
// 5 ultra).
float shadow_visibility(texture2D map, vec4 center, vec4 right, vec4 up, vec4 light, vec3 world,
                        float softness) {
  uint mode = camera.material_debug_view.w;
  if (mode == 2u || light.w == 0.0) return 1.0;
  vec3 p = shadow_frame_position(center, right, up, light, world);
  vec2 uv = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))) || p.z > 1.0) return 1.0;
  float depth = p.z - 0.0015;
  if (mode == 1u) return texture(sampler2DShadow(map, shadow_sampler), vec3(uv, depth));
  // Soft modes: a rotated disc of filter taps whose radius follows the light's softness.
  float radius = softness * 0.004 * camera.ground_fade_softness.y;
  float angle = texelFetch(sampler2D(blue_noise_texture, diffuse_sampler), ivec2(gl_FragCoord.xy) & 127, 0).r;
  float sum = 0.0;
  for (int i = 0; i < SHADOW_FILTER_SAMPLES; ++i) {
    float t = (float(i) + 0.5) / float(SHADOW_FILTER_SAMPLES);
    float a = 6.2831853 * (float(i) * 0.618034 + angle);
    vec2 offset = sqrt(t) * radius * vec2(cos(a), sin(a));
    sum += texture(sampler2DShadow(map, shadow_sampler), vec3(uv + offset, depth));
  }
  return sum / float(SHADOW_FILTER_SAMPLES);
}

// ---- texture addressing ----

// One coordinate wrapped by its mode: 0 repeat, 1 mirrored repeat, 2 clamp to edge.
float wrap_coordinate(float x, uint mode) {
  if (mode == 2u) return clamp(x, 0.0, 1.0);
  if (mode == 1u) {
    float t = mod(x, 2.0);
    return t > 1.0 ? 2.0 - t : t;
  }
  return fract(x);
}
vec2 wrap_uv(vec2 uv, uint wrap_s, uint wrap_t) {
  return vec2(wrap_coordinate(uv.x, wrap_s), wrap_coordinate(uv.y, wrap_t));
}

// A texel index wrapped into 0..n-1 by the same modes.
int wrap_texel(int i, int n, uint mode) {
  if (mode == 2u) return clamp(i, 0, n - 1);
  if (mode == 1u) {
    int period = 2 * n;
    int t = ((i % period) + period) % period;
    return t < n ? t : period - 1 - t;
  }
  return ((i % n) + n) % n;
}

// A texture transform: offset, then rotation (cos, -sin) of the scaled coordinates.
vec2 transform_uv(vec2 uv, vec4 offset_scale, vec2 cos_minus_sin) {
  vec2 s = uv * offset_scale.zw;
  float c = cos_minus_sin.x, ns = cos_minus_sin.y;
  return offset_scale.xy + vec2(c * s.x - ns * s.y, c * s.y + ns * s.x);
}

// ---- base colour from the diffuse atlas pages ----

// The entry's texels on its page: origin and extent at mip level 0 (rect holds texel edges).
void base_entry(MaterialRecord m, out ivec2 origin, out ivec2 extent) {
  vec2 page = vec2(textureSize(DIFFUSE_PAGES, 0).xy);
  origin = ivec2(floor(m.base_rect.xy * page + 0.5));
  extent = max(ivec2(floor(m.base_rect.zw * page + 0.5)) - origin, ivec2(1));
}

// Bilinear or nearest texel fetch of the entry at one mip level, wrapping by texel.
vec4 fetch_base(MaterialRecord m, ivec2 origin0, ivec2 extent0, vec2 t, int level, bool linear) {
  uint layer = m.base_selector.x >> 16;
  uint wrap_s = m.base_selector.y & 3u, wrap_t = (m.base_selector.y >> 2) & 3u;
  ivec2 origin = origin0 >> level;
  ivec2 extent = max(extent0 >> level, ivec2(1));
  vec2 p = t * vec2(extent);
  if (!linear) {
    ivec2 i = ivec2(floor(p));
    ivec2 w = ivec2(wrap_texel(i.x, extent.x, wrap_s), wrap_texel(i.y, extent.y, wrap_t));
    return texelFetch(DIFFUSE_PAGES, ivec3(origin + w, int(layer)), level);
  }
  p -= 0.5;
  ivec2 i = ivec2(floor(p));
  vec2 f = p - vec2(i);
  ivec2 x = ivec2(wrap_texel(i.x, extent.x, wrap_s), wrap_texel(i.x + 1, extent.x, wrap_s));
  ivec2 y = ivec2(wrap_texel(i.y, extent.y, wrap_t), wrap_texel(i.y + 1, extent.y, wrap_t));
  int l = int(layer);
  vec4 a = texelFetch(DIFFUSE_PAGES, ivec3(origin + ivec2(x.x, y.x), l), level);
  vec4 b = texelFetch(DIFFUSE_PAGES, ivec3(origin + ivec2(x.y, y.x), l), level);
  vec4 c = texelFetch(DIFFUSE_PAGES, ivec3(origin + ivec2(x.x, y.y), l), level);
  vec4 d = texelFetch(DIFFUSE_PAGES, ivec3(origin + ivec2(x.y, y.y), l), level);
  return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

// The base colour texel of the material (linear RGB, alpha). base_selector.w = 0: the entry is
// tiled over the surface's coordinates with hardware filtering, clamped half a texel inside
// the entry so that no neighbour bleeds in; otherwise the authored sampler is followed texel by
// texel (wrap, magnification, minification and mipmap filters), unless it asks for exactly
// what the hardware does (repeat and trilinear).
vec4 sample_base_color(MaterialRecord m) {
  uvec4 sel = m.base_selector;
  vec2 uv = (sel.z & 8u) != 0u ? v_uvs.zw : v_uvs.xy;
  if (m.base_offset_scale.z != 0.0 || m.base_offset_scale.w != 0.0) {
    uv = transform_uv(uv, m.base_offset_scale, m.base_rotation.xy);
  }
  ivec2 origin, extent;
  base_entry(m, origin, extent);
  vec2 dx = dFdx(uv) * vec2(extent), dy = dFdy(uv) * vec2(extent);
  int levels = textureQueryLevels(DIFFUSE_PAGES);
  float lod = 0.5 * log2(max(max(dot(dx, dx), dot(dy, dy)), 1e-12));
  bool hardware = sel.w == 0u || ((sel.z & 0x33u) == 0x33u && sel.y == 0u);
  if (hardware) {
    vec2 page = vec2(textureSize(DIFFUSE_PAGES, 0).xy);
    vec2 t = fract(uv);
    float margin = 0.5 * exp2(clamp(ceil(lod), 0.0, float(levels - 1)));
    vec2 lo = vec2(origin) + min(vec2(margin), 0.5 * vec2(extent));
    vec2 hi = vec2(origin + extent) - min(vec2(margin), 0.5 * vec2(extent));
    vec2 coord = clamp(vec2(origin) + t * vec2(extent), lo, hi) / page;
    return textureGrad(sampler2DArray(diffuse_atlas, diffuse_sampler),
                       vec3(coord, float(sel.x >> 16)), dx / page, dy / page);
  }
  vec2 t = uv;  // wrapped per texel by fetch_base
  bool minified = lod > 0.0;
  if (!minified || (sel.z & 16u) == 0u) {
    return fetch_base(m, origin, extent, t, 0, minified ? (sel.z & 2u) != 0u : (sel.z & 1u) != 0u);
  }
  bool linear = (sel.z & 2u) != 0u;
  int top = levels - 1;
  if ((sel.z & 32u) == 0u) {
    return fetch_base(m, origin, extent, t, clamp(int(floor(lod + 0.5)), 0, top), linear);
  }
  int l0 = clamp(int(floor(lod)), 0, top);
  int l1 = min(l0 + 1, top);
  return mix(fetch_base(m, origin, extent, t, l0, linear), fetch_base(m, origin, extent, t, l1, linear),
             clamp(lod - float(l0), 0.0, 1.0));
}

// Vertex colour (the material's colour) combined with the base texture: multiplied in the
// modulate mode, replaced otherwise, by the texture blend factor; the texture's alpha counts
// when the material takes its coverage from it.
vec4 base_color_of(MaterialRecord m, uint flags) {
  vec4 color = v_color;
  if ((flags & MATERIAL_BASE_TEXTURE) == 0u) return color;
  vec4 texel = sample_base_color(m);
  vec3 combined = (flags & MATERIAL_MODULATE) != 0u ? texel.rgb * color.rgb : texel.rgb;
  float blend = m.factors.z;
  color.rgb = mix(color.rgb, combined, blend);
  if ((flags & MATERIAL_COVERAGE_FROM_BASE_ALPHA) != 0u) color.a *= mix(1.0, texel.a, blend);
  return color;
}

uint material_flags(MaterialRecord m) { return uint(m.factors.w * 255.0 + 0.5); }

struct Shaded {
  vec3 color;
  float alpha;
};

Shaded shade() {
  MaterialRecord m = materials[v_material];
  uint flags = material_flags(m);
  vec4 base_color = base_color_of(m, flags);
  vec3 base = base_color.rgb;
  float alpha = base_color.a;
  Shaded result;
  result.alpha = alpha;
  // Specular word: A below 0.5 has the lit bit clear.
  if (v_specular.a < 0.5 && (flags & MATERIAL_TRANSMISSIVE) == 0u) {
    result.color = base + m.emission.rgb;
    return result;
  }
  vec3 n = normalize(v_normal);
  if (!gl_FrontFacing) n = -n;
  vec3 v = normalize(camera.camera_position_projection.xyz - v_world);
  if (camera.camera_position_projection.w > 0.5) v = -camera.forward_mode.xyz;
  float roughness = clamp(m.factors.x, 0.035, 1.0);
  float metallic = clamp(m.factors.y, 0.0, 1.0);
  vec3 f0 = m.dielectric_specular.x >= 0.0 ? m.dielectric_specular.rgb * m.dielectric_specular.a
                                           : srgb_to_linear(v_specular.rgb);
  f0 = mix(f0, base, metallic);

  vec3 key_direction = normalize(camera.shadow_light_inverse_extent.xyz);
  vec3 fill_direction = normalize(camera.lighting_fill_direction.xyz);
  float key_visibility = shadow_visibility(shadow_map, camera.shadow_center,
                                           camera.shadow_right_inverse_extent,
                                           camera.shadow_up_inverse_extent,
                                           camera.shadow_light_inverse_extent, v_world,
                                           camera.lighting_key_color.w);
  vec3 color = vec3(0.0);
  if (camera.authored_light_count.y == 1u) {
    // Simple shading: Lambert key light and ambient only.
    color += base * camera.lighting_key_color.rgb * max(dot(n, key_direction), 0.0) / PI *
             key_visibility;
  } else {
    color += direct_light(n, v, key_direction, camera.lighting_key_color.rgb * key_visibility,
                          base, f0, roughness, metallic);
    float fill_visibility = 1.0;
    if (camera.lighting_shadow.z > 0.5) {
      fill_visibility = shadow_visibility(fill_shadow_map, camera.fill_shadow_center,
                                          camera.fill_shadow_right_inverse_extent,
                                          camera.fill_shadow_up_inverse_extent,
                                          camera.fill_shadow_light_inverse_extent, v_world,
                                          camera.lighting_fill_color.w);
    }
    color += direct_light(n, v, fill_direction, camera.lighting_fill_color.rgb * fill_visibility,
                          base, f0, roughness, metallic);
    // The overhead spotlight: a soft pool of key light around the target.
    if (camera.lighting_spot.w > 0.0) {
      float r = length(v_world.xy - camera.lighting_spot.xy) * camera.lighting_spot.z;
      color *= mix(1.0, smoothstep(1.6, 0.2, r), camera.lighting_spot.w);
    }
    uint count = min(camera.authored_light_count.x, 8u);
    for (uint i = 0u; i < count; ++i) {
      PunctualLight light = camera.authored_lights[i];
      vec3 l;
      float attenuation = 1.0;
      if (light.position_kind.w < 0.5) {
        l = -light.direction_range.xyz;
      } else {
        vec3 to_light = light.position_kind.xyz - v_world;
        float d2 = max(dot(to_light, to_light), 1e-8);
        l = to_light * inversesqrt(d2);
        attenuation = 1.0 / d2;
        float range = light.direction_range.w;
        if (range > 0.0) {
          float ratio = sqrt(d2) / range;
          attenuation *= clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0);
        }
        if (light.position_kind.w > 1.5) {
          float cd = dot(-l, light.direction_range.xyz);
          attenuation *= smoothstep(light.cone.y, max(light.cone.x, light.cone.y + 1e-4), cd);
        }
      }
      color += direct_light(n, v, l, light.color_intensity.rgb * light.color_intensity.w * attenuation,
                            base, f0, roughness, metallic);
    }
  }
  vec3 ambient = mix(camera.lighting_ambient_low.rgb, camera.lighting_ambient_high.rgb,
                     n.z * 0.5 + 0.5);
  color += ambient * (base * (1.0 - metallic) + f0);
  color += m.emission.rgb;

  // Debug channels: 1 base colour, 2 normal, 3 roughness, 4 metallic, 5 key-light visibility.
  uint debug_view = camera.material_debug_view.x;
  if (debug_view == 1u) color = base;
  if (debug_view == 2u) color = n * 0.5 + 0.5;
  if (debug_view == 3u) color = vec3(roughness);
  if (debug_view == 4u) color = vec3(metallic);
  if (debug_view == 5u) color = vec3(key_visibility);
  result.color = color;
  return result;
}

// A per-pixel threshold in (0, 1) from the blue noise, shifted by the accumulation frame.
float blue_noise_threshold() {
  float noise = texelFetch(sampler2D(blue_noise_texture, diffuse_sampler), ivec2(gl_FragCoord.xy) & 127, 0).b;
  return fract(noise + 0.618034 * float(camera.material_debug_view.z)) * 0.998 + 0.001;
}

// The 7-bit alpha cutoff of the specular word (0: none).
float alpha_cutoff() {
  float a = v_specular.a * 255.0;
  if (a >= 127.5) a -= 128.0;
  return a / 127.0;
}

void main() {
#if defined(GROUND_FRAGMENT)
  // The shadow catcher: darkening where the key light is blocked, fading out with distance.
  vec2 d = (v_world.xy - camera.ground_center_inverse_radius.xy) * camera.ground_center_inverse_radius.w;
  float fade_start = camera.ground_fade_softness.x;
  float fade = 1.0 - smoothstep(fade_start, 1.0, length(d));
  float visibility = shadow_visibility(shadow_map, camera.shadow_center,
                                       camera.shadow_right_inverse_extent,
                                       camera.shadow_up_inverse_extent,
                                       camera.shadow_light_inverse_extent, v_world,
                                       camera.lighting_key_color.w);
  float alpha = (1.0 - visibility) * camera.ground_center_inverse_radius.z * fade;
  // Dithered with the blue noise so that the faint edge does not band.
  float noise = texelFetch(sampler2D(blue_noise_texture, diffuse_sampler), ivec2(gl_FragCoord.xy) & 127, 0).g;
  alpha = clamp(alpha + (noise - 0.5) / 255.0, 0.0, 1.0);
  out_color = vec4(0.0, 0.0, 0.0, alpha);
#elif defined(COVERAGE_DEPTH_FRAGMENT)
  MaterialRecord m = materials[v_material];
  float cutoff = alpha_cutoff();
  if (base_color_of(m, material_flags(m)).a < max(cutoff, 1e-3)) discard;
#else
  Shaded s = shade();
#if defined(COVERAGE_FRAGMENT)
  float cutoff = alpha_cutoff();
  if (cutoff > 0.0) {
    // Mask: fully covered above the cutoff.
    if (s.alpha < cutoff) discard;
    s.alpha = 1.0;
  }
#ifdef COVERAGE_DITHER
  // One sample has no coverage to share out: a blue-noise threshold, moved on every
  // accumulated frame, keeps that fraction of the pixels instead.
  else if (s.alpha <= blue_noise_threshold()) {
    discard;
  }
#endif
  out_color = vec4(s.color, s.alpha);
#elif defined(SURFACE_FRAGMENT)
  out_color = vec4(s.color, 1.0);
#else
  // Transparent and refractive surfaces: premultiplied.
  out_color = vec4(s.color * s.alpha, s.alpha);
#endif
#endif
}
#endif
