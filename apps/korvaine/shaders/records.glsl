// Records the 3D renderer's shaders share with the C++ side (gpu_3d_renderer/gpu_records.h
// and frame_uniforms.h). Uniform blocks are std140 and storage buffers std430; every member is
// a vec4, uvec4 or mat4 (or, in the vertex words, a 32-bit scalar), so both layouts equal the
// C++ structs byte for byte. Included by every renderer shader: no #version, no bindings.

// Texture slots of a material record.
const int SLOT_ROUGHNESS = 0;
const int SLOT_METALNESS = 1;
const int SLOT_NORMAL = 2;
const int SLOT_EMISSIVE = 3;
const int SLOT_OCCLUSION = 4;
const int SLOT_CLEARCOAT = 5;
const int SLOT_CLEARCOAT_ROUGHNESS = 6;
const int SLOT_CLEARCOAT_NORMAL = 7;
const int SLOT_SPECULAR_COLOR = 8;
const int SLOT_SPECULAR_STRENGTH = 9;
const int SLOT_TRANSMISSION = 10;
const int SLOT_THICKNESS = 11;
const int SLOT_DIFFUSE_TRANSMISSION = 12;
const int SLOT_DIFFUSE_TRANSMISSION_COLOR = 13;
const int SLOT_IRIDESCENCE = 14;
const int SLOT_IRIDESCENCE_THICKNESS = 15;
const int SLOT_ANISOTROPY = 16;
const int SLOT_SHEEN_COLOR = 17;
const int SLOT_SHEEN_ROUGHNESS = 18;
const int MATERIAL_SLOT_COUNT = 19;

// Flag byte (factors.w × 255).
const uint MATERIAL_BASE_TEXTURE = 1u;
const uint MATERIAL_NORMAL_MAP = 2u;
const uint MATERIAL_ROUGHNESS_MAP = 4u;
const uint MATERIAL_METALLIC_MAP = 8u;
const uint MATERIAL_BUMP_MAP = 16u;
const uint MATERIAL_TRANSMISSIVE = 32u;
const uint MATERIAL_COVERAGE_FROM_BASE_ALPHA = 64u;
const uint MATERIAL_MODULATE = 128u;

// Volume flag word (attenuation.w).
const uint VOLUME_DIFFUSE_TRANSMISSION_MAP = 1u;
const uint VOLUME_DIFFUSE_TRANSMISSION_COLOR_MAP = 2u;
const uint VOLUME_OCCLUSION_UV1 = 4u;
const uint VOLUME_OCCLUSION_CLAMP_S = 8u;
const uint VOLUME_OCCLUSION_CLAMP_T = 16u;
const uint VOLUME_DIFFUSE_TRANSMISSION_MAP_NOT_MIPMAPPED = 32u;
const uint VOLUME_DIFFUSE_TRANSMISSION_COLOR_MAP_NOT_MIPMAPPED = 64u;
const uint VOLUME_THICKNESS_MAP = 128u;
const uint VOLUME_THIN_BLEND = 256u;
const uint VOLUME_DIFFUSE_TRANSMISSION_MAP_ANY = 512u;

// One texture slot's transform; a slot whose flag bit 0 is clear is all zero.
struct SlotUv {
  vec4 offset_scale;  // offset x, y, scale x, y
  vec4 rotation_set;  // cos, -sin, UV set (above 0.5: secondary), flag word
};

struct MaterialRecord {
  vec4 factors;
  vec4 emission;
  vec4 base_rect;
  vec4 base_offset_scale;
  vec4 base_rotation;
  uvec4 base_selector;
  vec4 volume;
  vec4 attenuation;
  vec4 sheen;
  vec4 anisotropy;
  vec4 subsurface;
  vec4 dielectric_specular;
  vec4 diffuse_transmission;
  vec4 iridescence;
  SlotUv slot_uv[19];
};

struct MeshTransform {
  mat4 model;
  mat4 normal;
};

struct PunctualLight {
  vec4 position_kind;    // w: 0 directional, 1 point, 2 spot
  vec4 direction_range;  // w: range, 0 unlimited
  vec4 color_intensity;
  vec4 cone;             // cos inner, cos outer
};

struct Camera {
  vec4 center_distance;
  vec4 right_tan_half_fov;
  vec4 up_aspect;
  vec4 forward_mode;
  vec4 camera_position_projection;
  vec4 shadow_center;
  vec4 shadow_right_inverse_extent;
  vec4 shadow_up_inverse_extent;
  vec4 shadow_light_inverse_extent;
  vec4 fill_shadow_center;
  vec4 fill_shadow_right_inverse_extent;
  vec4 fill_shadow_up_inverse_extent;
  vec4 fill_shadow_light_inverse_extent;
  vec4 ground_center_inverse_radius;
  vec4 ground_fade_softness;
  vec4 viewport_offset;
  vec4 lighting_fill_direction;
  vec4 lighting_key_color;
  vec4 lighting_fill_color;
  vec4 lighting_ambient_low;
  vec4 lighting_ambient_high;
  vec4 lighting_spot;
  vec4 lighting_shadow;
  vec4 model_rotation;
  vec4 model_orientation_x;
  vec4 model_orientation_y;
  vec4 model_orientation_z;
  vec4 ground_translation;
  uvec4 material_debug_view;
  vec4 render_adjustments;
  PunctualLight authored_lights[8];
  uvec4 authored_light_count;
};

struct ResolveParams {
  vec4 exposure;
  vec4 right_tan;
  vec4 up_aspect;
  vec4 forward_projection;
  vec4 viewport_rotation;
  vec4 resolve_flags;
  vec4 atmosphere_key_direction;
  vec4 atmosphere_key_color;
  vec4 atmosphere_fill_direction;
  vec4 atmosphere_fill_color;
  vec4 atmosphere_base_color;
  vec4 flat_background_color;
};

// An orthographic light frame fitted around the model (the shadow-map camera).
struct ShadowCamera {
  vec4 center;                // world centre of the fitted box
  vec4 right_inverse_extent;  // unit axis, 1 / half-extent
  vec4 up_inverse_extent;
  vec4 light_inverse_extent;  // unit direction towards the light, 1 / half-extent
  vec4 model_rotation;        // cos, sin, pivot x, pivot y
  vec4 model_orientation_x;
  vec4 model_orientation_y;
  vec4 model_orientation_z;
};

// The 56-byte surface vertex as 32-bit words, for passes that read vertex buffers as storage
// (std430 only). The packed attributes unpack with unpackSnorm2x16, unpackHalf2x16,
// unpackUnorm4x8 and unpack_snorm8x4.
struct SurfaceInputWords {
  float position[3];
  uint packed_normal;
  uint uv;
  uint color;
  uint material_index;
  uint specular;
  uint bump_uv;
  uint bump_rect[2];
  uint surface;
  uint pbr_uv;
  uint tangent;
};

// The unit normal of an octahedral pair (inverse of the CPU packing).
vec3 decode_octahedral_normal(vec2 pq) {
  vec3 n = vec3(pq, 1.0 - abs(pq.x) - abs(pq.y));
  if (n.z < 0.0) {
    vec2 folded = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    n.xy = folded;
  }
  return normalize(n);
}

vec4 unpack_snorm8x4(uint word) {
  ivec4 bytes = ivec4(int(word << 24u), int(word << 16u), int(word << 8u), int(word)) >> 24;
  return clamp(vec4(bytes) / 127.0, -1.0, 1.0);
}

// World position of a model-space point: the up-axis columns, then the model rotation about
// the vertical axis through the pivot (rotation.xy = cos, sin; rotation.zw = pivot).
vec3 orient_and_rotate(vec3 p, vec4 ox, vec4 oy, vec4 oz, vec4 rotation) {
  vec3 o = ox.xyz * p.x + oy.xyz * p.y + oz.xyz * p.z;
  vec2 d = o.xy - rotation.zw;
  return vec3(d.x * rotation.x - d.y * rotation.y + rotation.z,
              d.x * rotation.y + d.y * rotation.x + rotation.w, o.z);
}

// Light-frame coordinates of a world point: x, y in [-1, 1] across the fitted box, z the depth
// in [0, 1] (0 nearest the light).
vec3 shadow_frame_position(vec4 center, vec4 right, vec4 up, vec4 light, vec3 world) {
  vec3 d = world - center.xyz;
  return vec3(dot(d, right.xyz) * right.w, dot(d, up.xyz) * up.w,
              0.5 - 0.5 * dot(d, light.xyz) * light.w);
}

// Screen-space ambient occlusion parameters (filled per frame).
struct AoParams {
  vec4 dimensions;  // full width, full height, half width, half height
  vec4 projection;  // near, far, orthographic (> 0.5), tan of half the vertical field of view
};
