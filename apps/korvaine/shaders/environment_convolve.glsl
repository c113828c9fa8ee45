#version 450
// The environment convolution: one output texel per invocation, written into three array
// layers (room 0, key lamp 1, fill window 2) of one mip level. Mode 0 prefilters GGX specular
// radiance, mode 1 integrates diffuse irradiance, mode 2 prefilters Charlie sheen radiance.
// The source is read with texelFetch and filtered by hand, so 32-bit float sources need no
// filterable-float support.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8) in;

struct DiffuseSample {
  vec4 direction;  // xyz unit direction, w solid angle / pi
  vec4 room;
  vec4 key;
  vec4 fill;
};

struct ImportanceSample {
  float threshold;
  float pdf;
  uint alias_index;
};

layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2DArray output_layers;
layout(std140, set = 0, binding = 2) uniform Parameters {
  vec4 convolution;  // roughness, mode, sample count, source mip count - 1
  vec4 key;          // min u, min v, max u, max v
  vec4 fill;
} settings;
layout(std430, set = 0, binding = 3) readonly buffer DiffuseSamples {
  DiffuseSample diffuse_samples[];
};
layout(std430, set = 0, binding = 4) readonly buffer ImportanceSamples {
  ImportanceSample importance_samples[];
};

const float PI = 3.14159265359;
const float INV_2_POW_32 = 2.3283064365386963e-10;

float radical_inverse(uint k) { return float(bitfieldReverse(k)) * INV_2_POW_32; }

vec3 uv_direction(vec2 uv) {
  float phi = 2.0 * PI * uv.x;
  float theta = PI * uv.y;
  return vec3(cos(phi) * sin(theta), -sin(phi) * sin(theta), cos(theta));
}

vec2 direction_uv(vec3 d) {
  return vec2(fract(-atan(d.y, d.x) / (2.0 * PI) + 1.0), acos(clamp(d.z, -1.0, 1.0)) / PI);
}

bool strictly_inside(vec2 uv, vec4 region) {
  return uv.x > region.x && uv.y > region.y && uv.x < region.z && uv.y < region.w;
}

int region_layer(vec2 uv) {
  if (strictly_inside(uv, settings.key)) return 1;
  if (strictly_inside(uv, settings.fill)) return 2;
  return 0;
}

vec3 radiance(vec2 uv) {
  ivec2 size = textureSize(source, 0);
  vec2 p = uv * vec2(size) - 0.5;
  vec2 base = floor(p);
  vec2 f = p - base;
  int x0 = int(base.x) % size.x;
  if (x0 < 0) x0 += size.x;
  int x1 = (x0 + 1) % size.x;
  int y0 = clamp(int(base.y), 0, size.y - 1);
  int y1 = clamp(int(base.y) + 1, 0, size.y - 1);
  vec3 a = texelFetch(source, ivec2(x0, y0), 0).rgb;
  vec3 b = texelFetch(source, ivec2(x1, y0), 0).rgb;
  vec3 c = texelFetch(source, ivec2(x0, y1), 0).rgb;
  vec3 d = texelFetch(source, ivec2(x1, y1), 0).rgb;
  return max(mix(mix(a, b, f.x), mix(c, d, f.x), f.y), vec3(0.0));
}

uint importance_index(vec2 uv) {
  ivec2 size = textureSize(source, 0);
  ivec2 texel = min(ivec2(floor(uv * vec2(size))), size - 1);
  texel = max(texel, ivec2(0));
  return uint(texel.y * size.x + texel.x);
}

vec2 sample_environment(uint k, uint m) {
  uint count = uint(importance_samples.length());
  uint bucket = min(uint(floor(radical_inverse(k) * float(count))), count - 1u);
  float coin = (float(k) + 0.5) / float(m);
  ImportanceSample entry = importance_samples[bucket];
  uint index = coin < entry.threshold ? bucket : entry.alias_index;
  ivec2 size = textureSize(source, 0);
  uint column = index % uint(size.x);
  uint row = index / uint(size.x);
  return (vec2(column, row) + 0.5) / vec2(size);
}

float ggx_pdf(vec3 n, vec3 l, float roughness, int mode) {
  if (dot(n, l) <= 0.0) return 0.0;
  vec3 h = normalize(n + l);
  float nh = max(dot(n, h), 0.0);
  float alpha = max(roughness * roughness, 0.0001);
  if (mode == 2) {
    return (2.0 + 1.0 / alpha) * pow(max(1.0 - nh * nh, 0.0), 0.5 / alpha) / (8.0 * PI);
  }
  float a2 = alpha * alpha;
  float d = nh * nh * (a2 - 1.0) + 1.0;
  return a2 / max(PI * d * d, 1e-20) * 0.25;
}

float smith_kernel(float cosine, float roughness) {
  float a2 = roughness * roughness * roughness * roughness;
  return 2.0 * cosine / max(cosine + sqrt(a2 + (1.0 - a2) * cosine * cosine), 1e-20);
}

void store_layers(ivec2 texel, vec3 room, vec3 key, vec3 fill) {
  imageStore(output_layers, ivec3(texel, 0), vec4(room, 1.0));
  imageStore(output_layers, ivec3(texel, 1), vec4(key, 1.0));
  imageStore(output_layers, ivec3(texel, 2), vec4(fill, 1.0));
}

void main() {
  ivec2 size = imageSize(output_layers).xy;
  ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
  if (texel.x >= size.x || texel.y >= size.y) return;
  vec2 uv = (vec2(texel) + 0.5) / vec2(size);
  vec3 n = uv_direction(uv);
  float roughness = settings.convolution.x;
  int mode = int(settings.convolution.y + 0.5);

  // Fixed directions with solid-angle weights: keeps every bright lamp for diffuse and broad
  // GGX lobes, with no direction-dependent stains.
  if (mode == 1 || (mode == 0 && roughness >= 0.6)) {
    vec3 room = vec3(0.0), key = vec3(0.0), fill = vec3(0.0);
    float weight = 0.0;
    for (int i = 0; i < diffuse_samples.length(); ++i) {
      DiffuseSample s = diffuse_samples[i];
      vec3 l = s.direction.xyz;
      float cosine = max(dot(n, l), 0.0);
      float kernel = mode == 1 ? cosine : ggx_pdf(n, l, roughness, mode) * smith_kernel(cosine, roughness);
      room += s.room.rgb * kernel;
      key += s.key.rgb * kernel;
      fill += s.fill.rgb * kernel;
      weight += s.direction.w * kernel;
    }
    float divisor = mode == 1 ? 1.0 : max(weight, 1e-20);
    store_layers(texel, room / divisor, key / divisor, fill / divisor);
    return;
  }

  // A mirror: the source in direction n, only in the layer of n's region.
  if (roughness < 0.001) {
    vec2 at = direction_uv(n);
    imageStore(output_layers, ivec3(texel, region_layer(at)), vec4(radiance(at), 1.0));
    return;
  }

  // Multiple importance sampling: half the samples from the lobe, half from the panorama.
  vec3 up = abs(n.z) > 0.999 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 0.0, 1.0);
  vec3 t = normalize(cross(up, n));
  vec3 b = cross(n, t);
  const uint sample_count = 512u;
  const uint per_technique = sample_count / 2u;
  float alpha = roughness * roughness;
  float a2 = roughness * roughness * roughness * roughness;
  vec3 sums[3] = vec3[3](vec3(0.0), vec3(0.0), vec3(0.0));
  float weight = 0.0;
  for (uint i = 0u; i < sample_count; ++i) {
    uint k = i % per_technique;
    vec3 l;
    if (i < per_technique) {
      vec2 xi = vec2((float(k) + 0.5) / float(per_technique), radical_inverse(k));
      float cos_theta;
      if (mode == 2) {
        float a = max(alpha, 0.0001);
        float s = pow(xi.x, a / (2.0 * a + 1.0));
        cos_theta = sqrt(max(1.0 - s * s, 0.0));
      } else {
        cos_theta = sqrt((1.0 - xi.x) / (1.0 + (alpha * alpha - 1.0) * xi.x));
      }
      float sin_theta = sqrt(max(1.0 - cos_theta * cos_theta, 0.0));
      float phi = 2.0 * PI * xi.y;
      vec3 h = t * cos(phi) * sin_theta + b * sin(phi) * sin_theta + n * cos_theta;
      l = normalize(2.0 * dot(n, h) * h - n);
    } else {
      l = uv_direction(sample_environment(k, per_technique));
    }
    float nl = max(dot(n, l), 0.0);
    vec2 at = direction_uv(l);
    float p_s = ggx_pdf(n, l, roughness, mode);
    float p_e = importance_samples[importance_index(at)].pdf;
    float kernel = mode == 2 ? nl : 2.0 * nl / max(nl + sqrt(a2 + (1.0 - a2) * nl * nl), 1e-20);
    float contribution = p_s * kernel / max(p_s + p_e, 1e-20);
    if (contribution <= 0.0) continue;
    sums[region_layer(at)] += contribution * radiance(at);
    weight += contribution;
  }
  float divisor = max(weight, 0.00001);
  store_layers(texel, sums[0] / divisor, sums[1] / divisor, sums[2] / divisor);
}
