#version 450
#extension GL_EXT_control_flow_attributes : require
// The 3D scene shader. One source, one module per entry point, chosen by a define:
//   vertex:   SURFACE_VERTEX, GROUND_VERTEX, LINE_VERTEX
//   fragment: SURFACE_FRAGMENT, COVERAGE_FRAGMENT, TRANSPARENT_FRAGMENT, REFRACTIVE_FRAGMENT,
//             GROUND_FRAGMENT, LINE_FRAGMENT, INDEXED_LINE_FRAGMENT, COVERAGE_DEPTH_FRAGMENT
//   COVERAGE_DITHER with COVERAGE_FRAGMENT: the single-sample variant (blue-noise discard)
// Shading: GGX specular (isotropic or anisotropic) with separable Smith masking and Schlick
// Fresnel with optional thin-film iridescence (the path tracer's terms), Lambert diffuse,
// diffuse transmission, sheen, clearcoat, the key and fill studio lights with shadow maps, the
// overhead spotlight, up to eight authored lights, image lighting with the split-sum table (or
// the hemisphere ambient) under material and screen-space occlusion, emission, unlit surfaces,
// simple shading, refraction through the frozen opaque scene and premultiplied output in
// linear light. Material maps come from the diffuse atlas pages and the PBR grid atlases.
#include "records.glsl"

// Specialization constants, so that every pipeline variant shares one compiled text. Set in
// pipelines that draw only simple shading, the first lets the compiler leave the lit loop out,
// which makes such a pipeline cheaper to compile and to draw first; the next two are the
// soft-shadow sample counts of the shadow quality. SHADOWS_OFF, set in pipelines of the "off"
// quality (whose frames pass shadow mode 2), leaves the shadow-map filtering out the same way;
// DEBUG_VIEWS and IMAGE_LIGHTING, cleared in pipelines for frames that show no material
// channel or ambient-occlusion view and light without the environment maps, leave those out, and
// MATERIAL_TEXTURES, cleared for scenes whose materials read no texture (no base-colour texture
// flag, no grid cell), leaves out the atlas reads.
layout(constant_id = 0) const bool SIMPLE_SHADING_ONLY = false;
layout(constant_id = 1) const int SHADOW_BLOCKER_SAMPLES = 8;
layout(constant_id = 2) const int SHADOW_FILTER_SAMPLES = 16;
layout(constant_id = 3) const bool SHADOWS_OFF = false;
layout(constant_id = 4) const bool DEBUG_VIEWS = true;
layout(constant_id = 5) const bool IMAGE_LIGHTING = true;
layout(constant_id = 6) const bool MATERIAL_TEXTURES = true;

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
#ifdef GROUND_VERTEX
  v_tangent = vec4(0.0);
#else
  v_tangent = vec4(world_direction_of(mat3(t.normal) * in_tangent.xyz), in_tangent.w);
#endif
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
layout(set = 0, binding = 5) uniform texture2D bump_atlas;
layout(set = 0, binding = 8) uniform texture2DArray ibl_specular;
layout(set = 0, binding = 9) uniform texture2DArray ibl_diffuse;
layout(set = 0, binding = 10) uniform sampler ibl_sampler;
layout(set = 0, binding = 12) uniform texture2D specular_atlas;
layout(set = 0, binding = 14) uniform texture2D occlusion_clearcoat_atlas;
layout(set = 0, binding = 15) uniform texture2D clearcoat_normal_atlas;
layout(set = 0, binding = 16) uniform texture2D emissive_atlas;
layout(set = 0, binding = 17) uniform texture2D ssao_map;
layout(set = 0, binding = 18) uniform texture2D diffuse_transmission_color_atlas;
layout(set = 0, binding = 19) uniform texture2D iridescence_atlas;
layout(set = 0, binding = 20) uniform texture2D anisotropy_atlas;
layout(set = 0, binding = 21) uniform texture2D sheen_atlas;
layout(std430, set = 0, binding = 22) readonly buffer SheenEnergy { float sheen_energy_table[]; };
#ifdef REFRACTIVE_FRAGMENT
// The opaque scene frozen before the refractive surfaces, with its rough-transmission mips.
layout(set = 1, binding = 0) uniform texture2D opaque_color;
layout(set = 1, binding = 1) uniform sampler opaque_sampler;
layout(set = 1, binding = 2) uniform texture2D opaque_depth;
#endif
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

// ---- material terms (the path tracer's: Schlick Fresnel, GGX, separable Smith) ----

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

// The built-in tables: sheen directional albedo (16 × 16) then the GGX split-sum pairs (64 × 64).
float sheen_albedo(float cosine, float roughness) {
  vec2 q = clamp(vec2(cosine, roughness), 0.0, 1.0) * 15.0;
  ivec2 lo = ivec2(floor(q));
  ivec2 hi = min(lo + 1, ivec2(15));
  vec2 f = q - vec2(lo);
  float a = sheen_energy_table[lo.y * 16 + lo.x], b = sheen_energy_table[lo.y * 16 + hi.x];
  float c = sheen_energy_table[hi.y * 16 + lo.x], d = sheen_energy_table[hi.y * 16 + hi.x];
  return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}
vec2 ggx_pair(int column, int row) {
  int at = 256 + (row * 64 + column) * 2;
  return vec2(sheen_energy_table[at], sheen_energy_table[at + 1]);
}
// (scale, bias) of F0 in the directional albedo of the GGX lobe.
vec2 ggx_albedo(float nv, float roughness) {
  vec2 q = clamp(vec2(nv, roughness), 0.0, 1.0) * 63.0;
  ivec2 lo = ivec2(floor(q));
  ivec2 hi = min(lo + 1, ivec2(63));
  vec2 f = q - vec2(lo);
  return mix(mix(ggx_pair(lo.x, lo.y), ggx_pair(hi.x, lo.y), f.x),
             mix(ggx_pair(lo.x, hi.y), ggx_pair(hi.x, hi.y), f.x), f.y);
}

// Everything the lights need of one shaded point.
struct Surface {
  vec3 n, v;         // shading normal (towards the viewer's side) and view direction
  vec3 t, b;         // tangent frame of the anisotropy direction
  vec3 base;
  float roughness, metallic;
  vec3 f0;           // dielectric reflectance at normal incidence
  float specular;    // dielectric specular weight (glTF specular strength)
  float transmission, ior;
  float diffuse_transmission;
  vec3 diffuse_transmission_color;
  float clearcoat, clearcoat_roughness;
  vec3 clearcoat_n;
  vec3 sheen_color;
  float sheen_roughness;
  float anisotropy;
  float iridescence, film_ior, film_thickness;
  vec3 subsurface_color;
  float subsurface_weight;  // 0: no back light through the sheet
};

// Spectral sensitivity of the thin-film phase (XYZ Gaussian fit, to linear sRGB).
vec3 film_sensitivity(float opd, vec3 shift) {
  float phase = 2.0 * PI * opd * 1e-9;
  vec3 amplitude = vec3(5.4856e-13, 4.4201e-13, 5.2481e-13);
  vec3 position = vec3(1.6810e6, 1.7953e6, 2.2084e6);
  vec3 variance = vec3(4.3278e9, 9.3046e9, 6.6121e9);
  vec3 xyz = amplitude * sqrt(2.0 * PI * variance) * cos(position * phase + shift) *
             exp(-phase * phase * variance);
  xyz.x += 9.7470e-14 * sqrt(2.0 * PI * 4.5282e9) * cos(2.2399e6 * phase + shift.x) *
           exp(-4.5282e9 * phase * phase);
  xyz /= 1.0685e-7;
  mat3 to_rgb = mat3(3.2404542, -0.9692660, 0.0556434, -1.5371385, 1.8760108, -0.2040259,
                     -0.4985314, 0.0415560, 1.0572252);
  return to_rgb * xyz;
}

// Schlick Fresnel, with thin-film interference over it when the surface is iridescent.
vec3 material_fresnel(Surface s, vec3 f0, float c) {
  c = clamp(c, 0.0, 1.0);
  vec3 base = f0 + (1.0 - f0) * fresnel_factor(c);
  if (s.iridescence <= 0.0 || s.film_thickness <= 0.0 || s.film_ior <= 1.00001) return base;
  float cos2_inside = 1.0 - (1.0 - c * c) / (s.film_ior * s.film_ior);
  if (cos2_inside <= 0.0) return mix(base, vec3(1.0), s.iridescence);
  float cos_inside = sqrt(cos2_inside);
  float R12 = pow((s.film_ior - 1.0) / (s.film_ior + 1.0), 2.0);
  float r12 = R12 + (1.0 - R12) * pow(1.0 - c, 5.0);
  float T12 = 1.0 - r12;
  vec3 sf0 = sqrt(clamp(f0, 0.0, 0.9999));
  vec3 eta = (1.0 + sf0) / (1.0 - sf0);
  vec3 R23 = pow((eta - s.film_ior) / (eta + s.film_ior), vec3(2.0));
  vec3 r23 = R23 + (1.0 - R23) * pow(1.0 - cos_inside, 5.0);
  vec3 r = clamp(r12 * r23, 1e-5, 0.9999);
  vec3 multiple = T12 * T12 * r23 / (1.0 - r);
  vec3 sqrt_r = sqrt(r);
  vec3 harmonic = (multiple - T12) * sqrt_r;
  vec3 shift = vec3(PI) + PI * vec3(lessThan(eta, vec3(s.film_ior)));
  float opd = 2.0 * s.film_ior * s.film_thickness * cos_inside;
  vec3 film = r12 + multiple + 2.0 * harmonic * film_sensitivity(opd, shift) +
              2.0 * harmonic * sqrt_r * film_sensitivity(2.0 * opd, 2.0 * shift);
  return mix(base, clamp(film, 0.0, 1.0), s.iridescence);
}

float base_distribution(Surface s, vec3 h) {
  float nh = max(dot(s.n, h), 0.0);
  if (s.anisotropy <= 0.0) return ggx_distribution(nh, s.roughness);
  float alpha = s.roughness * s.roughness;
  float alpha_t = mix(alpha, 1.0, s.anisotropy * s.anisotropy);
  float x = dot(s.t, h) / alpha_t, y = dot(s.b, h) / alpha;
  float d = x * x + y * y + nh * nh;
  return 1.0 / max(PI * alpha_t * alpha * d * d, 1e-20);
}

// Masking of direction `dir` whose cosine with the normal is `nv` (kept positive by the caller:
// a normal facing away from the viewer masks almost everything rather than mirroring).
float base_smith(Surface s, vec3 dir, float nv) {
  if (s.anisotropy <= 0.0) return smith_masking(nv, s.roughness);
  float alpha = s.roughness * s.roughness;
  float alpha_t = mix(alpha, 1.0, s.anisotropy * s.anisotropy);
  float a = alpha_t * dot(s.t, dir), b = alpha * dot(s.b, dir);
  return 2.0 * nv / max(nv + sqrt(a * a + b * b + nv * nv), 1e-6);
}

float sheen_lambda(float x, float alpha) {
  float t = (1.0 - alpha) * (1.0 - alpha);
  float a = mix(21.5473, 25.3245, t), b = mix(3.82987, 3.32435, t), c = mix(0.19823, 0.16801, t);
  float d = mix(-1.97760, -1.27393, t), e = mix(-4.32054, -4.85967, t);
  x = clamp(x, 0.0, 1.0);
  if (x < 0.5) return exp(a / (1.0 + b * pow(x, c)) + d * x + e);
  float half_l = a / (1.0 + b * pow(0.5, c)) + d * 0.5 + e;
  float y = 1.0 - x;
  return exp(2.0 * half_l - (a / (1.0 + b * pow(y, c)) + d * y + e));
}

// The glass's own reflectance at normal incidence.
float glass_f0(float ior) { return pow((ior - 1.0) / (ior + 1.0), 2.0); }

// Reflected (and, behind the surface, diffusely transmitted) radiance of one light of
// `radiance` from direction l: the BSDF times the cosine.
vec3 direct_light(Surface s, vec3 l, vec3 radiance) {
  float nl = dot(s.n, l);
  float nv = max(dot(s.n, s.v), 1e-4);
  float m = s.metallic, t = s.transmission, dt = s.diffuse_transmission;
  vec3 value = vec3(0.0);
  if (nl <= 0.0) {
    // From behind: diffuse transmission, and the thin-sheet back light.
    vec3 f = material_fresnel(s, s.f0, nv) * s.specular;
    value = (1.0 - f) * s.base * s.diffuse_transmission_color * (1.0 - m) * (1.0 - t) * dt / PI;
    value += s.subsurface_color * s.subsurface_weight * (1.0 - m) * (1.0 - dt) / PI;
  } else {
    vec3 h = normalize(s.v + l);
    float nh = clamp(dot(s.n, h), 0.0, 1.0);
    float vh = max(dot(s.v, h), 1e-6);
    float d = base_distribution(s, h);
    float g = base_smith(s, l, nl) * base_smith(s, s.v, nv);
    vec3 f0 = mix(s.f0 * s.specular, s.base, m);
    vec3 f = material_fresnel(s, f0, vh);
    vec3 reflected = f * (1.0 - t);
    if (t > 0.0 && m < 1.0) {
      reflected += material_fresnel(s, vec3(glass_f0(s.ior)), vh) * t * (1.0 - m);
    }
    vec3 specular = d * g * reflected / max(4.0 * nl * nv, 1e-6);
    vec3 diffuse = (1.0 - f) * s.base * (1.0 - m) * (1.0 - t) * (1.0 - dt) / PI;
    value = specular + diffuse;
    float w = clamp(max(s.sheen_color.r, max(s.sheen_color.g, s.sheen_color.b)), 0.0, 1.0);
    if (w > 0.0) {
      value *= min(1.0 - w * sheen_albedo(nv, s.sheen_roughness),
                   1.0 - w * sheen_albedo(nl, s.sheen_roughness));
      float alpha = max(s.sheen_roughness * s.sheen_roughness, 1e-6);
      float ds = (2.0 + 1.0 / alpha) * pow(max(1.0 - nh * nh, 0.0), 0.5 / alpha) / (2.0 * PI);
      value += s.sheen_color * ds /
               max(4.0 * nv * nl * (1.0 + sheen_lambda(nv, alpha) + sheen_lambda(nl, alpha)), 1e-8);
    }
  }
  float cosine = abs(nl);
  if (s.clearcoat > 0.0) {
    float cnv = dot(s.clearcoat_n, s.v), cnl = dot(s.clearcoat_n, l);
    float cv = 0.04 + 0.96 * fresnel_factor(clamp(cnv, 0.0, 1.0));
    float cl = 0.04 + 0.96 * fresnel_factor(clamp(abs(cnl), 0.0, 1.0));
    value *= (1.0 - s.clearcoat * cv) * (1.0 - s.clearcoat * cl);
    if (cnl > 1e-6 && cnv > 1e-6) {
      vec3 h = normalize(s.v + l);
      float dc = ggx_distribution(clamp(dot(s.clearcoat_n, h), 0.0, 1.0), s.clearcoat_roughness);
      float fc = 0.04 + 0.96 * pow(1.0 - max(dot(s.v, h), 1e-6), 5.0);
      value += vec3(s.clearcoat * fc * dc * smith_masking(cnl, s.clearcoat_roughness) *
                    smith_masking(cnv, s.clearcoat_roughness) /
                    max(4.0 * max(cosine, 1e-6) * cnv, 1e-6));
    }
  }
  return value * radiance * cosine;
}

// 0 in shadow .. 1 lit, by the shadow mode code (0 high, 1 hard, 2 off, 3 low, 4 medium,
// 5 ultra).
float shadow_visibility(texture2D map, vec4 center, vec4 right, vec4 up, vec4 light, vec3 world,
                        float softness) {
  uint mode = camera.material_debug_view.w;
  if (SHADOWS_OFF || mode == 2u || light.w == 0.0) return 1.0;
  vec3 p = shadow_frame_position(center, right, up, light, world);
  vec2 uv = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))) || p.z > 1.0) return 1.0;
  float depth = p.z - 0.0015;
  // The receiver's depth slope across the map (from the screen derivatives), so that wide
  // taps compare against the receiving plane rather than the point's own depth; bounded for
  // surfaces seen edge-on by the light.
  vec3 ddx = dFdx(vec3(uv, p.z)), ddy = dFdy(vec3(uv, p.z));
  mat2 footprint = transpose(mat2(ddx.xy, ddy.xy));
  float det = determinant(footprint);
  vec2 slope = abs(det) > 1e-14 ? inverse(footprint) * vec2(ddx.z, ddy.z) : vec2(0.0);
  float slope_limit = 4.0 * light.w / max(right.w, 1e-12);
  if (length(slope) > slope_limit) slope *= slope_limit / length(slope);
  if (mode == 1u) return texture(sampler2DShadow(map, shadow_sampler), vec3(uv, depth));
  // Soft modes: a directional light of angular radius `softness` (times the ground shadow
  // softness). A blocker search over a rotated disc finds the mean depth of what lies between
  // the point and the light; the filter disc then grows with that distance, as a penumbra does.
  float angle = texelFetch(sampler2D(blue_noise_texture, diffuse_sampler), ivec2(gl_FragCoord.xy) & 127, 0).r;
  float spread = softness * camera.ground_fade_softness.y;
  // Texture units per unit of light depth across the fitted box.
  float uv_per_depth = right.w / max(light.w, 1e-12);
  float contact = spread * 0.004;
  float search = clamp(spread * p.z * uv_per_depth, contact, 0.05);
  vec2 size = vec2(textureSize(sampler2D(map, diffuse_sampler), 0));
  float blockers = 0.0, blocker_depth = 0.0;
  [[dont_unroll]] for (int i = 0; i < SHADOW_BLOCKER_SAMPLES; ++i) {
    float t = (float(i) + 0.5) / float(SHADOW_BLOCKER_SAMPLES);
    float a = 6.2831853 * (float(i) * 0.618034 + angle);
    vec2 offset = sqrt(t) * search * vec2(cos(a), sin(a));
    vec2 at = clamp(uv + offset, vec2(0.0), vec2(1.0));
    float d = texelFetch(sampler2D(map, diffuse_sampler), ivec2(min(at * size, size - 1.0)), 0).r;
    if (d < depth + dot(slope, offset) - 0.0015) {
      blockers += 1.0;
      blocker_depth += d;
    }
  }
  if (blockers == 0.0) return 1.0;
  blocker_depth /= blockers;
  float radius = clamp(spread * (depth - blocker_depth) * uv_per_depth, contact, 0.05);
  float sum = 0.0;
  [[dont_unroll]] for (int i = 0; i < SHADOW_FILTER_SAMPLES; ++i) {
    float t = (float(i) + 0.5) / float(SHADOW_FILTER_SAMPLES);
    float a = 6.2831853 * (float(i) * 0.618034 + angle);
    vec2 offset = sqrt(t) * radius * vec2(cos(a), sin(a));
    sum += texture(sampler2DShadow(map, shadow_sampler), vec3(uv + offset, depth + dot(slope, offset)));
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
  if (!MATERIAL_TEXTURES || (flags & MATERIAL_BASE_TEXTURE) == 0u) return color;
  vec4 texel = sample_base_color(m);
  vec3 combined = (flags & MATERIAL_MODULATE) != 0u ? texel.rgb * color.rgb : texel.rgb;
  float blend = m.factors.z;
  color.rgb = mix(color.rgb, combined, blend);
  if ((flags & MATERIAL_COVERAGE_FROM_BASE_ALPHA) != 0u) color.a *= mix(1.0, texel.a, blend);
  return color;
}

uint material_flags(MaterialRecord m) { return uint(m.factors.w * 255.0 + 0.5); }

// ---- the PBR grid atlases (one rectangle per material, `bump_rect`) ----

bool slot_in_use(MaterialRecord m, int slot) {
  return (uint(m.slot_uv[slot].rotation_set.w) & 1u) != 0u;
}

// A slot's coordinates through its own transform and UV set; the surface's bump coordinates
// when the slot is not in use.
vec2 slot_coordinates(MaterialRecord m, int slot) {
  if (!slot_in_use(m, slot)) return v_bump_uv;
  SlotUv s = m.slot_uv[slot];
  vec2 uv = s.rotation_set.z > 0.5 ? v_uvs.zw : v_uvs.xy;
  return transform_uv(uv, s.offset_scale, s.rotation_set.xy);
}

// True when the surface has a cell on the PBR grid ((0.5, 0.5, 0.5, 0.5) marks none; no cell
// of an atlas whose width is a multiple of 64 texels has its centre there).
bool has_grid_cell() { return any(greaterThan(abs(v_bump_rect - 0.5), vec4(1e-4))); }

// A grid atlas at `uv` inside the material's cell: the packed rectangle names inclusive texel
// centres, so the integer cell is re-derived from the atlas size; coordinates wrap by the
// slot's modes and stay half a texel (at the sampled level) inside the cell.
vec4 sample_grid(texture2D atlas, MaterialRecord m, int slot, vec2 uv) {
  uint wrap_s = 0u, wrap_t = 0u;
  if (slot >= 0 && slot_in_use(m, slot)) {
    uint bits = uint(m.slot_uv[slot].rotation_set.w);
    wrap_s = (bits >> 1) & 3u;
    wrap_t = (bits >> 3) & 3u;
  }
  vec2 size = vec2(textureSize(sampler2D(atlas, diffuse_sampler), 0));
  vec2 first = max(floor(v_bump_rect.xy * size - 0.5 + 0.5), vec2(0.0));
  vec2 end = floor(v_bump_rect.zw * size + 0.5 + 0.5);
  vec2 extent = clamp(end - first, vec2(1.0), size - first);
  vec2 dx = dFdx(uv) * extent, dy = dFdy(uv) * extent;
  float lod = 0.5 * log2(max(max(dot(dx, dx), dot(dy, dy)), 1e-12));
  float levels = float(textureQueryLevels(sampler2D(atlas, diffuse_sampler)));
  float margin = 0.5 * exp2(clamp(ceil(lod), 0.0, levels - 1.0));
  vec2 inset = min(vec2(margin), 0.5 * extent);
  vec2 coord = clamp(first + wrap_uv(uv, wrap_s, wrap_t) * extent, first + inset,
                     first + extent - inset);
  return textureGrad(sampler2D(atlas, diffuse_sampler), coord / size, dx / size, dy / size);
}

// ---- normals ----

// Tangent frame of the surface: the authored tangent, else one from the screen derivatives of
// position and the map's coordinates.
mat3 tangent_frame(vec3 n, vec2 uv) {
  vec3 t = v_tangent.xyz;
  float handedness = v_tangent.w < 0.0 ? -1.0 : 1.0;
  if (dot(t, t) > 1e-6) {
    t = normalize(t - n * dot(n, t));
    if (!gl_FrontFacing) handedness = -handedness;
    return mat3(t, cross(n, t) * handedness, n);
  }
  vec3 dp1 = dFdx(v_world), dp2 = dFdy(v_world);
  vec2 duv1 = dFdx(uv), duv2 = dFdy(uv);
  vec3 dp2perp = cross(dp2, n), dp1perp = cross(n, dp1);
  vec3 tt = dp2perp * duv1.x + dp1perp * duv2.x;
  vec3 bb = dp2perp * duv1.y + dp1perp * duv2.y;
  float scale = inversesqrt(max(max(dot(tt, tt), dot(bb, bb)), 1e-20));
  tt *= scale;
  bb *= scale;
  if (dot(tt, tt) < 1e-6) {
    vec3 up = abs(n.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
    tt = normalize(cross(up, n));
    bb = cross(n, tt);
  }
  return mat3(tt, bb, n);
}

// A tangent-space normal texel (RGB or RG with the third rebuilt) scaled by `strength`.
vec3 map_normal(mat3 frame, vec3 texel, bool rebuild_z, float strength) {
  vec3 ts = texel * 2.0 - 1.0;
  if (rebuild_z) ts.z = sqrt(max(1.0 - dot(ts.xy, ts.xy), 0.0));
  ts.xy *= strength;
  return normalize(frame * ts);
}

// The normal bent by a height map (screen-space surface gradient); heights are 1 % of the
// scene radius per unit of strength.
vec3 bump_normal(vec3 n, float height, float strength) {
  vec3 dpdx = dFdx(v_world), dpdy = dFdy(v_world);
  float dhdx = dFdx(height), dhdy = dFdy(height);
  vec3 r1 = cross(dpdy, n), r2 = cross(n, dpdx);
  float det = dot(dpdx, r1);
  float amplitude = strength * 0.01 * camera.center_distance.w / 3.0;
  vec3 gradient = sign(det) * (dhdx * r1 + dhdy * r2) * amplitude;
  vec3 bent = abs(det) * n - gradient;
  return dot(bent, bent) > 1e-20 ? normalize(bent) : n;
}

// ---- image lighting ----

// Equirectangular coordinates of a world direction, the environment turned by its angle.
vec2 environment_uv(vec3 d) {
  float a = -camera.render_adjustments.z;
  vec3 r = vec3(d.x * cos(a) - d.y * sin(a), d.x * sin(a) + d.y * cos(a), d.z);
  float u = fract(-atan(r.y, r.x) / (2.0 * PI) + 1.0);
  float v = acos(clamp(r.z, -1.0, 1.0)) / PI;
  return vec2(u, v);
}

// Room, key-lamp and fill-window layers of an environment map, the lamps under their
// shadow visibility, times the environment's radiance scale.
vec3 environment_radiance(texture2DArray map, int first_layer, vec2 uv, float lod,
                          float key_visibility, float fill_visibility) {
  vec3 room = textureLod(sampler2DArray(map, ibl_sampler), vec3(uv, float(first_layer)), lod).rgb;
  vec3 key = textureLod(sampler2DArray(map, ibl_sampler), vec3(uv, float(first_layer + 1)), lod).rgb;
  vec3 fill = textureLod(sampler2DArray(map, ibl_sampler), vec3(uv, float(first_layer + 2)), lod).rgb;
  float scale = camera.lighting_shadow.w * camera.render_adjustments.y;
  return (room + key * key_visibility + fill * fill_visibility) * scale;
}

// The reflection direction of an anisotropic lobe bent towards its stretched tangent.
vec3 anisotropic_reflection(Surface s) {
  if (s.anisotropy <= 0.0) return reflect(-s.v, s.n);
  vec3 stretched = cross(cross(s.t, s.v), s.t);
  float bend = s.anisotropy * clamp(4.0 * s.roughness, 0.0, 1.0);
  vec3 n = normalize(mix(s.n, stretched, bend));
  return reflect(-s.v, n);
}

// Light arriving from everywhere but the lamps: the environment maps with the split-sum GGX
// table when image lighting is on, else the studio's two-colour hemisphere.
vec3 indirect_light(Surface s, float key_visibility, float fill_visibility) {
  float nv = clamp(dot(s.n, s.v), 1e-4, 1.0);
  float m = s.metallic, t = s.transmission, dt = s.diffuse_transmission;
  vec3 f0 = mix(s.f0 * s.specular, s.base, m);
  vec2 ab = ggx_albedo(nv, s.roughness);
  vec3 fresnel = material_fresnel(s, f0, nv);
  // Thin-film colours follow the Fresnel at the view angle; elsewhere the table's F0 scale.
  vec3 albedo = mix(f0 * ab.x + ab.y * mix(s.specular, 1.0, m), fresnel * (ab.x + ab.y),
                    s.iridescence);
  vec3 glass = vec3(glass_f0(s.ior) * ab.x + ab.y) * t * (1.0 - m);
  vec3 specular_weight = albedo * (1.0 - t) + glass;
  vec3 diffuse_weight = s.base * (1.0 - m) * (1.0 - t) * (1.0 - dt) * (1.0 - albedo);
  float sheen_w = clamp(max(s.sheen_color.r, max(s.sheen_color.g, s.sheen_color.b)), 0.0, 1.0);
  float sheen_scale = 1.0 - sheen_w * sheen_albedo(nv, s.sheen_roughness);
  float coat_f = s.clearcoat * (0.04 + 0.96 * fresnel_factor(clamp(dot(s.clearcoat_n, s.v), 0.0, 1.0)));
  vec2 coat_ab = ggx_albedo(clamp(dot(s.clearcoat_n, s.v), 1e-4, 1.0), s.clearcoat_roughness);
  vec3 color;
  if (IMAGE_LIGHTING && camera.lighting_ambient_high.w > 0.5) {
    vec3 irradiance = environment_radiance(ibl_diffuse, 0, environment_uv(s.n), 0.0,
                                           key_visibility, fill_visibility);
    float top = float(textureQueryLevels(sampler2DArray(ibl_specular, ibl_sampler)) - 1);
    vec3 prefiltered = environment_radiance(ibl_specular, 0,
                                            environment_uv(anisotropic_reflection(s)),
                                            min(s.roughness * 5.0, top), key_visibility,
                                            fill_visibility);
    color = (irradiance * diffuse_weight + prefiltered * specular_weight) * sheen_scale;
    if (sheen_w > 0.0) {
      float sheen_top = float(textureQueryLevels(sampler2DArray(ibl_diffuse, ibl_sampler)) - 1);
      vec3 sheen_light = environment_radiance(ibl_diffuse, 3, environment_uv(s.n),
                                              min(s.sheen_roughness * 3.0, sheen_top),
                                              key_visibility, fill_visibility);
      color += s.sheen_color * sheen_albedo(nv, s.sheen_roughness) * sheen_light;
    }
    if (s.clearcoat > 0.0) {
      vec3 coat_light = environment_radiance(
          ibl_specular, 0, environment_uv(reflect(-s.v, s.clearcoat_n)),
          min(s.clearcoat_roughness * 5.0, top), key_visibility, fill_visibility);
      color = color * (1.0 - coat_f) + coat_light * s.clearcoat * (0.04 * coat_ab.x + coat_ab.y);
    }
  } else {
    vec3 ambient = mix(camera.lighting_ambient_low.rgb, camera.lighting_ambient_high.rgb,
                       s.n.z * 0.5 + 0.5);
    color = ambient * (s.base * (1.0 - m) * (1.0 - t) + f0 * (1.0 - t) + glass) * sheen_scale;
    color += ambient * s.sheen_color * sheen_albedo(nv, s.sheen_roughness);
    color = color * (1.0 - coat_f) + ambient * s.clearcoat * (0.04 * coat_ab.x + coat_ab.y);
  }
  return color;
}

// Screen-space ambient occlusion at this pixel (the half-resolution map, or its neutral texel).
float screen_occlusion() {
  vec2 half_size = vec2(textureSize(sampler2D(ssao_map, diffuse_sampler), 0));
  return texture(sampler2D(ssao_map, diffuse_sampler), gl_FragCoord.xy * 0.5 / half_size).r;
}

// ---- the shaded point ----

struct Shaded {
  vec3 color;           // radiance leaving towards the viewer (not premultiplied)
  float alpha;          // coverage of the surface
  vec3 transmittance;   // fraction of the light behind seen through it (transmissive only)
  vec3 n, v;
  float roughness, ior, thickness;
  vec3 attenuation;     // attenuation colour per unit thickness (volume)
  float attenuation_distance;
};

Shaded shade() {
  MaterialRecord m = materials[v_material];
  uint flags = material_flags(m);
  uint volume_flags = uint(m.attenuation.w);
  vec4 base_color = base_color_of(m, flags);
  bool modulate = (flags & MATERIAL_MODULATE) != 0u;
  bool transmissive = (flags & MATERIAL_TRANSMISSIVE) != 0u;
  bool cell = MATERIAL_TEXTURES && has_grid_cell();
  Shaded result;
  result.alpha = base_color.a;
  result.transmittance = vec3(0.0);
  result.ior = 1.5;
  result.thickness = 0.0;
  result.attenuation = vec3(1.0);
  result.attenuation_distance = 0.0;
  vec4 emissive = cell ? sample_grid(emissive_atlas, m, SLOT_EMISSIVE, slot_coordinates(m, SLOT_EMISSIVE))
                       : vec4(1.0);
  vec3 emission = m.emission.rgb * emissive.rgb;
  // Specular word: A below 0.5 has the lit bit clear.
  if (v_specular.a < 0.5 && !transmissive) {
    result.color = base_color.rgb + emission;
    result.n = normalize(v_normal);
    result.v = vec3(0.0);
    result.roughness = 1.0;
    return result;
  }

  Surface s;
  vec3 geometric = normalize(v_normal);
  if (!gl_FrontFacing) geometric = -geometric;
  s.v = normalize(camera.camera_position_projection.xyz - v_world);
  if (camera.camera_position_projection.w > 0.5) s.v = -camera.forward_mode.xyz;
  s.base = base_color.rgb;

  // Bump atlas: normal (or height), roughness, metallic.
  vec2 normal_uv = slot_coordinates(m, SLOT_NORMAL);
  vec4 bump = vec4(0.5, 0.5, 1.0, 0.0);
  if (cell && (flags & (MATERIAL_NORMAL_MAP | MATERIAL_BUMP_MAP | MATERIAL_ROUGHNESS_MAP |
                        MATERIAL_METALLIC_MAP)) != 0u) {
    bump = sample_grid(bump_atlas, m, SLOT_NORMAL, normal_uv);
  }
  float strength = unpackHalf2x16(v_surface.x).x;
  mat3 frame = tangent_frame(geometric, normal_uv);
  s.n = geometric;
  if ((flags & MATERIAL_NORMAL_MAP) != 0u) {
    s.n = map_normal(frame, vec3(bump.rg, 0.0), true, strength);
  } else if ((flags & MATERIAL_BUMP_MAP) != 0u) {
    s.n = bump_normal(geometric, bump.r, strength);
  }
  float roughness = m.factors.x, metallic = m.factors.y;
  if ((flags & MATERIAL_ROUGHNESS_MAP) != 0u) roughness = modulate ? roughness * bump.b : bump.b;
  if ((flags & MATERIAL_METALLIC_MAP) != 0u) metallic = modulate ? metallic * bump.a : bump.a;
  s.roughness = clamp(roughness, 0.035, 1.0);
  s.metallic = clamp(metallic, 0.0, 1.0);

  // Occlusion, clearcoat and transmission factor maps.
  vec4 occlusion_layers = vec4(1.0);
  if (cell) {
    vec2 uv = slot_coordinates(m, SLOT_OCCLUSION);
    if ((volume_flags & VOLUME_OCCLUSION_UV1) != 0u && !slot_in_use(m, SLOT_OCCLUSION)) uv = v_uvs.zw;
    if ((volume_flags & VOLUME_OCCLUSION_CLAMP_S) != 0u) uv.x = clamp(uv.x, 0.0, 0.999999);
    if ((volume_flags & VOLUME_OCCLUSION_CLAMP_T) != 0u) uv.y = clamp(uv.y, 0.0, 0.999999);
    occlusion_layers = sample_grid(occlusion_clearcoat_atlas, m, SLOT_OCCLUSION, uv);
  }
  float occlusion = occlusion_layers.r;

  // Specular colour and strength.
  vec4 specular_map = cell ? sample_grid(specular_atlas, m, SLOT_SPECULAR_COLOR,
                                         slot_coordinates(m, SLOT_SPECULAR_COLOR))
                           : vec4(1.0);
  if (transmissive) {
    s.ior = clamp(1.0 + v_specular.a * 9.0, 1.0, 2.5);
    s.f0 = vec3(glass_f0(s.ior));
    s.specular = 1.0;
    s.transmission = clamp(m.volume.x, 0.0, 1.0);
    if (m.volume.w > 0.5) s.transmission *= occlusion_layers.a;
  } else {
    s.ior = 1.5;
    if (m.dielectric_specular.x >= 0.0) {
      s.f0 = min(m.dielectric_specular.rgb * specular_map.rgb, vec3(1.0));
      s.specular = clamp(m.dielectric_specular.a * specular_map.a, 0.0, 1.0);
    } else {
      s.f0 = srgb_to_linear(v_specular.rgb) * specular_map.rgb;
      s.specular = 1.0;
    }
    s.transmission = 0.0;
  }

  // Diffuse transmission and subsurface back light.
  vec4 transmission_color = cell ? sample_grid(diffuse_transmission_color_atlas, m,
                                               SLOT_DIFFUSE_TRANSMISSION_COLOR,
                                               slot_coordinates(m, SLOT_DIFFUSE_TRANSMISSION_COLOR))
                                 : vec4(1.0);
  s.diffuse_transmission = clamp(m.diffuse_transmission.w, 0.0, 1.0);
  if ((volume_flags & VOLUME_DIFFUSE_TRANSMISSION_MAP_ANY) != 0u) {
    s.diffuse_transmission *= occlusion_layers.a;
  }
  s.diffuse_transmission_color = m.diffuse_transmission.rgb;
  if ((volume_flags & VOLUME_DIFFUSE_TRANSMISSION_COLOR_MAP) != 0u) {
    s.diffuse_transmission_color *= transmission_color.rgb;
  }
  float thickness = m.volume.y;
  if ((volume_flags & VOLUME_THICKNESS_MAP) != 0u) thickness *= transmission_color.a;
  s.subsurface_color = m.subsurface.rgb * s.base;
  s.subsurface_weight = m.subsurface.w > 0.0 ? exp(-thickness / m.subsurface.w) : 0.0;

  // Clearcoat: the surface word's bytes times the maps; its own normal map.
  float coat_byte = float(v_surface.y & 255u) / 255.0;
  float coat_rough_byte = float((v_surface.y >> 8) & 255u) / 255.0;
  s.clearcoat = clamp(coat_byte * occlusion_layers.g, 0.0, 1.0);
  s.clearcoat_roughness = clamp(coat_rough_byte * occlusion_layers.b, 0.035, 1.0);
  s.clearcoat_n = geometric;
  if (s.clearcoat > 0.0 && cell && slot_in_use(m, SLOT_CLEARCOAT_NORMAL)) {
    vec2 uv = slot_coordinates(m, SLOT_CLEARCOAT_NORMAL);
    vec3 texel = sample_grid(clearcoat_normal_atlas, m, SLOT_CLEARCOAT_NORMAL, uv).rgb;
    s.clearcoat_n = map_normal(tangent_frame(geometric, uv), texel, false, 1.0);
  }

  // Sheen.
  vec4 sheen_map = cell ? sample_grid(sheen_atlas, m, SLOT_SHEEN_COLOR,
                                      slot_coordinates(m, SLOT_SHEEN_COLOR))
                        : vec4(1.0);
  s.sheen_color = clamp(m.sheen.rgb, 0.0, 1.0) * sheen_map.rgb;
  s.sheen_roughness = clamp(m.sheen.a * sheen_map.a, 0.0, 1.0);

  // Anisotropy: strength and direction (rotated in the tangent plane), times the map's.
  s.anisotropy = clamp(m.anisotropy.x, 0.0, 1.0);
  vec2 direction = m.anisotropy.yz;
  if (s.anisotropy > 0.0 && cell) {
    vec3 texel = sample_grid(anisotropy_atlas, m, SLOT_ANISOTROPY,
                             slot_coordinates(m, SLOT_ANISOTROPY)).rgb;
    vec2 d = texel.rg * 2.0 - 1.0;
    if (dot(d, d) < 1e-4) d = vec2(1.0, 0.0);
    d = normalize(d);
    direction = vec2(direction.x * d.x - direction.y * d.y, direction.y * d.x + direction.x * d.y);
    s.anisotropy *= texel.b;
  }
  mat3 shading_frame = tangent_frame(s.n, normal_uv);
  s.t = normalize(shading_frame[0] * direction.x + shading_frame[1] * direction.y);
  s.b = cross(s.n, s.t);

  // Iridescence: factor and film thickness between its bounds.
  vec4 iridescence_map = cell ? sample_grid(iridescence_atlas, m, SLOT_IRIDESCENCE,
                                            slot_coordinates(m, SLOT_IRIDESCENCE))
                              : vec4(1.0);
  s.iridescence = clamp(m.iridescence.x * iridescence_map.r, 0.0, 1.0);
  s.film_ior = m.iridescence.y;
  s.film_thickness = mix(m.iridescence.z, m.iridescence.w, iridescence_map.g);

  vec3 key_direction = normalize(camera.shadow_light_inverse_extent.xyz);
  vec3 fill_direction = normalize(camera.lighting_fill_direction.xyz);
  float key_visibility = shadow_visibility(shadow_map, camera.shadow_center,
                                           camera.shadow_right_inverse_extent,
                                           camera.shadow_up_inverse_extent,
                                           camera.shadow_light_inverse_extent, v_world,
                                           camera.lighting_key_color.w);
  float fill_visibility = 1.0;
  if (camera.lighting_shadow.z > 0.5) {
    fill_visibility = shadow_visibility(fill_shadow_map, camera.fill_shadow_center,
                                        camera.fill_shadow_right_inverse_extent,
                                        camera.fill_shadow_up_inverse_extent,
                                        camera.fill_shadow_light_inverse_extent, v_world,
                                        camera.lighting_fill_color.w);
  }
  float ambient_occlusion = occlusion * screen_occlusion();
  vec3 color = vec3(0.0);
  if (SIMPLE_SHADING_ONLY || camera.authored_light_count.y == 1u) {
    // Simple shading: Lambert key light and ambient only. Under image lighting the scene's
    // lamps are in the environment, so the ambient is its diffuse irradiance (the lamps' regions
    // shadowed), which also stands in for the reflections.
    color += s.base * camera.lighting_key_color.rgb * max(dot(s.n, key_direction), 0.0) / PI *
             key_visibility;
    vec3 ambient = mix(camera.lighting_ambient_low.rgb, camera.lighting_ambient_high.rgb,
                       s.n.z * 0.5 + 0.5);
    if (IMAGE_LIGHTING && camera.lighting_ambient_high.w > 0.5) {
      ambient = environment_radiance(ibl_diffuse, 0, environment_uv(s.n), 0.0, key_visibility,
                                     fill_visibility) * ambient_occlusion;
    }
    color += ambient * (s.base * (1.0 - s.metallic) + mix(s.f0, s.base, s.metallic));
  } else {
    // The key and fill lights, then up to eight authored lights, through one loop so that the
    // material's lobes are compiled once.
    uint count = 2u + min(camera.authored_light_count.x, 8u);
    for (uint i = 0u; i < count; ++i) {
      vec3 l;
      vec3 radiance;
      if (i == 0u) {
        l = key_direction;
        radiance = camera.lighting_key_color.rgb * key_visibility;
      } else if (i == 1u) {
        l = fill_direction;
        radiance = camera.lighting_fill_color.rgb * fill_visibility;
      } else {
        PunctualLight light = camera.authored_lights[i - 2u];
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
        radiance = light.color_intensity.rgb * light.color_intensity.w * attenuation;
      }
      color += direct_light(s, l, radiance);
      // The overhead spotlight: a soft pool of the studio lights around the target.
      if (i == 1u && camera.lighting_spot.w > 0.0) {
        float r = length(v_world.xy - camera.lighting_spot.xy) * camera.lighting_spot.z;
        color *= mix(1.0, smoothstep(1.6, 0.2, r), camera.lighting_spot.w);
      }
    }
    color += indirect_light(s, key_visibility, fill_visibility) * ambient_occlusion;
  }
  color += emission;

  // Material channels, numbered as the channel list offers them: 1 base colour, 2 opacity,
  // 3 normals, 4 roughness, 5 metalness, 6 specular F0 (the reflectance at normal incidence,
  // metals tinted by their base colour), 7 transmission, 8 sheen colour; past the list, 9 the
  // key light's shadow visibility for diagnostics. The ambient-occlusion view shows the
  // occlusion of indirect light.
  if (DEBUG_VIEWS) {
    uint debug_view = camera.material_debug_view.x;
    if (debug_view == 1u) color = s.base;
    if (debug_view == 2u) color = vec3(result.alpha);
    if (debug_view == 3u) color = s.n * 0.5 + 0.5;
    if (debug_view == 4u) color = vec3(s.roughness);
    if (debug_view == 5u) color = vec3(s.metallic);
    if (debug_view == 6u) color = mix(s.f0 * s.specular, s.base, s.metallic);
    if (debug_view == 7u) color = vec3(s.transmission);
    if (debug_view == 8u) color = s.sheen_color;
    if (debug_view == 9u) color = vec3(key_visibility);
    if (camera.material_debug_view.y != 0u) color = vec3(ambient_occlusion);
  }
  result.color = color;
  result.n = s.n;
  result.v = s.v;
  result.roughness = s.roughness;
  result.ior = s.ior;
  result.thickness = thickness;
  if (transmissive) {
    // What the glass lets through: its colour (transmission word) times the base colour,
    // less what its surface reflects.
    float nv = clamp(dot(s.n, s.v), 0.0, 1.0);
    float reflected = glass_f0(s.ior) + (1.0 - glass_f0(s.ior)) * fresnel_factor(nv);
    result.transmittance = s.transmission * (1.0 - s.metallic) * (1.0 - reflected) *
                           srgb_to_linear(v_specular.rgb) * s.base;
    result.attenuation = m.attenuation.rgb;
    result.attenuation_distance = m.volume.z;
  }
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

#ifdef REFRACTIVE_FRAGMENT
// Screen coordinates (0..1, y down) of a world point.
vec2 screen_uv_of(vec3 world) {
  vec4 clip = project_world(world);
  vec2 ndc = clip.xy / max(abs(clip.w), 1e-8);
  return vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
}

// The frozen opaque colour seen through the surface along the ray refracted with `ior`: a
// volume moves the exit point by its thickness, a thin sheet lets the ray through straight;
// rough glass reads blurrier mips.
vec3 refracted_color(Shaded s, float ior) {
  vec3 incident = -s.v;
  vec3 exit_point = v_world;
  if (s.thickness > 0.0) {
    vec3 r = refract(incident, s.n, 1.0 / ior);
    if (dot(r, r) < 1e-8) r = reflect(incident, s.n);
    exit_point += normalize(r) * s.thickness;
  }
  vec2 uv = screen_uv_of(exit_point);
  if (s.thickness <= 0.0) uv = gl_FragCoord.xy / vec2(textureSize(sampler2D(opaque_color, opaque_sampler), 0));
  float levels = float(textureQueryLevels(sampler2D(opaque_color, opaque_sampler)));
  float spread = s.roughness * clamp(ior * 2.0 - 2.0, 0.0, 1.0);
  return textureLod(sampler2D(opaque_color, opaque_sampler), clamp(uv, vec2(0.0), vec2(1.0)),
                    spread * (levels - 1.0)).rgb;
}
#endif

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
#elif defined(REFRACTIVE_FRAGMENT)
  // The surface's own light over what it lets through of the frozen opaque scene, bent by
  // its index of refraction (three indices apart when it disperses), tinted by the Beer-Lambert
  // attenuation of its volume.
  vec3 behind;
  float dispersion = materials[v_material].emission.w;
  if (dispersion > 0.0) {
    float spread = (s.ior - 1.0) * 0.025 * dispersion;
    behind = vec3(refracted_color(s, s.ior - spread).r, refracted_color(s, s.ior).g,
                  refracted_color(s, s.ior + spread).b);
  } else {
    behind = refracted_color(s, s.ior);
  }
  vec3 through = s.transmittance;
  if (s.attenuation_distance > 0.0 && s.thickness > 0.0) {
    through *= pow(max(s.attenuation, vec3(1e-6)), vec3(s.thickness / s.attenuation_distance));
  }
  out_color = vec4((s.color + behind * through) * s.alpha, s.alpha);
#else
  // Transparent surfaces, premultiplied; glass drawn without the refraction pass lets the
  // scene behind through by its mean transmittance.
  float through = dot(s.transmittance, vec3(1.0 / 3.0));
  out_color = vec4(s.color * s.alpha, s.alpha * (1.0 - through));
#endif
#endif
}
#endif
