#version 450
// The HDR resolve: turns the scene image (premultiplied coverage in alpha), the optional bloom
// image and the background (flat colour, atmospheric gradient or environment panorama) into
// output pixels: tone mapping (standard, or extended range above SDR white), compositing,
// bloom, coverage-fade and display dither. SDR_WHITE_SCALE comes before this text (the
// builder's preamble). One define selects the entry:
//   VERTEX; display: FRAGMENT_HDR (rgba16float), FRAGMENT_LINEAR (sRGB-encoding targets),
//   FRAGMENT_GAMMA (8-bit unorm); export: FRAGMENT_EXPORT_LINEAR (scene-referred, straight
//   alpha), FRAGMENT_EXPORT_SDR (tone-mapped sRGB, straight alpha).
#include "records.glsl"
#include "fullscreen.glsl"
#ifndef VERTEX
layout(set = 0, binding = 0) uniform texture2D scene_color;
layout(set = 0, binding = 1) uniform sampler scene_sampler;
layout(std140, set = 0, binding = 2) uniform Resolve { ResolveParams params; };
layout(set = 0, binding = 3) uniform texture2DArray background_map;
layout(set = 0, binding = 4) uniform sampler background_sampler;
layout(set = 0, binding = 5) uniform texture2D bloom_map;
layout(set = 0, binding = 6) uniform texture2DArray panorama_map;
layout(location = 0) out vec4 out_color;

// Specialization constants: a pipeline built for one frame's flags (FLAGS_KNOWN) takes the
// environment background, atmosphere, bloom and path-traced flags from the constants instead of
// ResolveParams, so the compiler leaves out the paths those flags turn off. Without FLAGS_KNOWN
// every path is compiled and the flags are read per frame.
layout(constant_id = 0) const bool FLAGS_KNOWN = false;
layout(constant_id = 1) const bool KNOWN_ENVIRONMENT = false;
layout(constant_id = 2) const bool KNOWN_ATMOSPHERE = false;
layout(constant_id = 3) const bool KNOWN_BLOOM = false;
layout(constant_id = 4) const bool KNOWN_PATH_TRACED = false;

bool environment_background() { return FLAGS_KNOWN ? KNOWN_ENVIRONMENT : params.exposure.y > 0.5; }
bool atmosphere_flag() { return FLAGS_KNOWN ? KNOWN_ATMOSPHERE : params.resolve_flags.y > 0.5; }
bool bloom_on() { return FLAGS_KNOWN ? KNOWN_BLOOM : params.viewport_rotation.w > 0.5; }
bool path_traced_flag() { return FLAGS_KNOWN ? KNOWN_PATH_TRACED : params.resolve_flags.w > 0.5; }

const float PI = 3.14159265358979323846;

#ifdef FRAGMENT_HDR
const bool EXTENDED_RANGE = true;
#else
const bool EXTENDED_RANGE = false;
#endif
#if defined(FRAGMENT_GAMMA) || defined(FRAGMENT_EXPORT_SDR)
const bool GAMMA_OUTPUT = true;
#else
const bool GAMMA_OUTPUT = false;
#endif

vec3 tone_map(vec3 c) {
  vec3 e = c * 0.70 * params.exposure.x;
  return clamp(e * (2.51 * e + 0.03) / (e * (2.43 * e + 0.59) + 0.14), 0.0, 1.0);
}

// Above SDR white the extended curve keeps rising towards the display's headroom.
vec3 tone_map_extended(vec3 c) {
  float headroom = max(12.5 / SDR_WHITE_SCALE - 1.0, 0.0001);
  vec3 e = max(c, 0.0) * 0.70 * params.exposure.x;
  vec3 excess = max(e - 1.0, 0.0) * 0.4;
  return tone_map(c) + excess * headroom / (excess + headroom);
}

vec3 map_colour(vec3 c) { return EXTENDED_RANGE ? tone_map_extended(c) : tone_map(c); }

vec3 srgb_encode(vec3 c) {
  c = max(c, 0.0);
  return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}
vec3 srgb_decode(vec3 c) {
  c = max(c, 0.0);
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c));
}

vec2 clip_position() {
  return vec2(2.0 * v_uv.x - 1.0, 1.0 - 2.0 * v_uv.y) - params.viewport_rotation.xy;
}

vec3 view_ray() {
  vec3 forward = params.forward_projection.xyz;
  if (params.forward_projection.w >= 0.5) return forward;
  vec2 clip = clip_position();
  float tan_half = params.right_tan.w;
  return normalize(forward + params.right_tan.xyz * clip.x * tan_half * params.up_aspect.w +
                   params.up_aspect.xyz * clip.y * tan_half);
}

vec2 panorama_uv(vec3 ray) {
  float u = fract((-atan(ray.y, ray.x) + params.viewport_rotation.z) / (2.0 * PI) + 1.0);
  float v = acos(clamp(ray.z, -1.0, 1.0)) / PI;
  return vec2(u, v);
}

vec3 filtered_background(vec2 uv, float level) {
  vec3 sum = vec3(0.0);
  for (int layer = 0; layer < 3; ++layer) {
    sum += textureLod(sampler2DArray(background_map, background_sampler), vec3(uv, layer), level).rgb;
  }
  return sum;
}

// The panorama behind the scene at blur level exposure.z (0: sharp).
vec3 panorama_colour() {
  vec2 uv = panorama_uv(view_ray());
  float level = params.exposure.z;
  bool custom = params.resolve_flags.x > 0.5;
  vec3 sharp = vec3(0.0);
  if (custom && level < 1.0) {
    // The longitude jumps by a whole turn at the seam; without removing the jump from the
    // gradient the seam would select the smallest mip level.
    vec2 dx = dFdx(uv), dy = dFdy(uv);
    dx.x -= round(dx.x);
    dy.x -= round(dy.x);
    sharp = textureGrad(sampler2DArray(panorama_map, background_sampler), vec3(uv, 0.0), dx, dy).rgb;
    if (level <= 0.0) return sharp;
  }
  vec3 filtered = filtered_background(uv, level);
  return custom && level < 1.0 ? mix(sharp, filtered, level) : filtered;
}

vec3 atmosphere_light(vec4 direction, vec4 colour, float scale, float limit, vec3 ray) {
  vec3 c = max(colour.rgb, 0.0);
  float strength = max(max(c.r, c.g), c.b);
  if (strength <= 0.0) return vec3(0.0);
  float facing = pow(max(dot(ray, normalize(direction.xyz)), 0.0), 6.0);
  return c / strength * min(strength * scale, limit) * facing;
}

vec3 atmosphere_colour() {
  vec3 ray = view_ray();
  vec3 c = params.atmosphere_base_color.rgb * mix(1.0, 0.8, smoothstep(0.3, 1.0, v_uv.y));
  c += atmosphere_light(params.atmosphere_key_direction, params.atmosphere_key_color, 0.025,
                        0.035, ray);
  c += atmosphere_light(params.atmosphere_fill_direction, params.atmosphere_fill_color, 0.012,
                        0.015, ray);
  if (params.resolve_flags.z > 0.5) {
    vec3 env = filtered_background(panorama_uv(ray), 4.0) * params.exposure.w;
    c += min(max(env - 0.35, 0.0) * 0.015, 0.025);
  }
  return c;
}

// 32-bit integer hash to [0, 1).
float hash_unit(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return float(x & 0xFFFFFFu) / 16777216.0;
}

// Triangular noise in (-1, 1) per channel: the difference of two uniform hashes.
vec3 triangular_noise() {
  uvec2 p = uvec2(gl_FragCoord.xy);
  uint seed = (p.x * 0x9e3779b9u) ^ (p.y * 0x85ebca6bu);
  return vec3(hash_unit(seed) - hash_unit(seed + 0x4a39b70du),
              hash_unit(seed + 0x632be59bu) - hash_unit(seed + 0x12fad5c9u),
              hash_unit(seed + 0x85157af5u) - hash_unit(seed + 0x3f38b59du));
}

bool display_dither_wanted() { return atmosphere_flag() || path_traced_flag(); }

// One code value of triangular dither: in sRGB code values for 8-bit output (the linear
// entry converts back), one code value's step in linear units for extended range.
vec3 display_dither(vec3 c, bool encoded) {
  vec3 n = triangular_noise() / 255.0;
  if (EXTENDED_RANGE) return max(c + n, 0.0);
  if (encoded) return clamp(c + n, 0.0, 1.0);
  return srgb_decode(clamp(srgb_encode(c) + n, 0.0, 1.0));
}

// Dithers partial coverage so that soft edges do not band: alpha moves by up to 1/32, the
// colour follows it and gets one code value of the same noise.
vec4 coverage_fade_dither(vec4 c, bool encoded) {
  float a = c.a;
  if (!(a > 0.0 && a < 1.0)) return c;
  vec2 pixel = floor(gl_FragCoord.xy);
  float n = fract(52.9829189 * fract(dot(pixel, vec2(0.06711056, 0.00583715)))) - 0.5;
  float edge = min(32.0 * a, 1.0) * min(32.0 * (1.0 - a), 1.0);
  float faded = clamp(a + n / 16.0 * edge, 0.0, 1.0);
  vec3 rgb = c.rgb * (faded / a);
  if (encoded) {
    rgb = max(rgb + n / 255.0, 0.0);
  } else {
    rgb = srgb_decode(max(srgb_encode(rgb) + n / 255.0, 0.0));
  }
  return vec4(rgb, faded);
}

struct Scene {
  vec3 rgb;    // premultiplied scene colour
  float a;     // coverage, clamped to [0, 1]
  vec3 bloom;  // bloom term (0 with bloom off)
  float k;     // coverage including the bloom glow
};

Scene read_scene() {
  Scene s;
  vec4 c = texture(sampler2D(scene_color, scene_sampler), v_uv);
  s.rgb = c.rgb;
  s.a = clamp(c.a, 0.0, 1.0);
  s.bloom = vec3(0.0);
  if (bloom_on()) {
    // Stronger where the scene's coverage is low, so glow spreads over the background.
    s.bloom = texture(sampler2D(bloom_map, scene_sampler), v_uv).rgb * 0.65 * mix(2.5, 1.0, s.a);
  }
  float glow = clamp(max(max(s.bloom.r, s.bloom.g), s.bloom.b), 0.0, 1.0);
  s.k = s.a + (1.0 - s.a) * glow;
  return s;
}

bool atmosphere_background() {
  return !environment_background() && atmosphere_flag() && !bloom_on();
}

// The scene mapped over a mapped background. Scene and background are mapped separately so
// that a bright panorama cannot turn a sub-pixel coverage gap into a white speck.
vec3 over_background(Scene s, vec3 background) {
  vec3 foreground = s.k > 0.002 ? map_colour(max((s.rgb + s.bloom) / max(s.k, 0.0001), 0.0)) * s.k
                                : vec3(0.0);
  return foreground + (1.0 - s.k) * map_colour(background);
}

// The resolved, display-mapped, premultiplied linear colour.
vec4 resolve(Scene s) {
  if (environment_background()) {
    if (s.a == 1.0) return vec4(map_colour(max(s.rgb + s.bloom, 0.0)), 1.0);
    return vec4(over_background(s, panorama_colour() * params.exposure.w), 1.0);
  }
  if (atmosphere_background()) {
    if (s.a >= 0.999) return vec4(map_colour(s.rgb + s.bloom), 1.0);
    return vec4(over_background(s, atmosphere_colour()), 1.0);
  }
  if (bloom_on()) {
    if (s.k < 0.002) return vec4(0.0);
    return vec4(map_colour(max((s.rgb + s.bloom) / s.k, 0.0)) * s.k, s.k);
  }
  if (s.a < 0.002) return vec4(0.0);
  return vec4(map_colour(max(s.rgb / s.a, 0.0)) * s.a, s.a);
}

// Premultiplied linear to premultiplied sRGB-encoded.
vec4 encode_premultiplied(vec4 c) {
  if (c.a <= 0.0) return vec4(0.0);
  return vec4(srgb_encode(c.rgb / c.a) * c.a, c.a);
}

// With bloom and no environment, the glow spreads over a background that is drawn here.
vec4 bloom_over_background(vec4 c, bool encoded) {
  if (!bloom_on() || environment_background() || c.a >= 1.0) return c;
  vec3 background = atmosphere_flag() ? map_colour(atmosphere_colour())
                                                 : params.flat_background_color.rgb;
  if (encoded) background = srgb_encode(background);
  return vec4(c.rgb + (1.0 - c.a) * background, 1.0);
}

vec4 with_display_dither(vec4 c, bool encoded) {
  if (!display_dither_wanted() || c.a <= 0.0) return c;
  return vec4(display_dither(c.rgb / c.a, encoded) * c.a, c.a);
}

#if defined(FRAGMENT_LINEAR)
void main() {
  vec4 c = resolve(read_scene());
  if (!environment_background()) c = coverage_fade_dither(c, false);
  c = with_display_dither(bloom_over_background(c, false), false);
  out_color = vec4(c.rgb * SDR_WHITE_SCALE, c.a);
}
#elif defined(FRAGMENT_HDR)
void main() {
  vec4 c = with_display_dither(bloom_over_background(resolve(read_scene()), false), false);
  out_color = vec4(c.rgb * SDR_WHITE_SCALE, c.a);
}
#elif defined(FRAGMENT_GAMMA)
void main() {
  vec4 c = encode_premultiplied(resolve(read_scene()));
  if (!environment_background()) c = coverage_fade_dither(c, true);
  out_color = with_display_dither(bloom_over_background(c, true), true);
}
#elif defined(FRAGMENT_EXPORT_LINEAR)
// Scene-referred: (scene + bloom) × exposure with the panorama or the atmosphere behind it,
// straight alpha, no tone mapping.
void main() {
  Scene s = read_scene();
  float exposure = params.exposure.x;
  vec3 rgb = (s.rgb + s.bloom) * exposure;
  if (environment_background()) {
    rgb += (1.0 - s.k) * panorama_colour() * params.exposure.w * exposure;
    out_color = vec4(max(rgb, 0.0), 1.0);
  } else if (atmosphere_flag()) {
    rgb += (1.0 - s.k) * atmosphere_colour() * exposure;
    out_color = vec4(max(rgb, 0.0), 1.0);
  } else if (s.k < 0.002) {
    out_color = vec4(0.0);
  } else {
    out_color = vec4(max(rgb / s.k, 0.0), s.k);
  }
}
#elif defined(FRAGMENT_EXPORT_SDR)
// Tone-mapped and sRGB-encoded with straight alpha.
void main() {
  vec4 c = resolve(read_scene());
  if (bloom_on() && atmosphere_flag()) c = bloom_over_background(c, false);
  if (c.a <= 0.0) {
    out_color = vec4(0.0);
    return;
  }
  vec3 straight = srgb_encode(c.rgb / c.a);
  if (display_dither_wanted()) straight = display_dither(straight, true);
  out_color = vec4(straight, c.a);
}
#endif
#endif
