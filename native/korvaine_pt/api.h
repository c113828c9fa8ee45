/* The C interface of the path-tracer library (libkorvaine_pt.so), interface version 19.
 *
 * Every record here is a wire format between the application and a separately built
 * library: little-endian, naturally aligned, pointers and size_t 64-bit. Each size and
 * offset is pinned by a static assertion below, so the two sides cannot drift. Valid C11
 * and C++20; C++ callers find the records in namespace korvaine::pt.
 *
 * Ownership: the caller owns every array a record points to; the library copies what it
 * needs during the call. Threads: one caller at a time per library handle. */
#ifndef KORVAINE_PT_API_H
#define KORVAINE_PT_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define KORV_PT_ABI_VERSION 19u

/* Integer results of the interface functions. */
#define KORV_PT_RESULT_FAILED 0
#define KORV_PT_RESULT_DONE 1
#define KORV_PT_RESULT_FALLBACK 2 /* the cheaper operation does not apply; do the fuller one */

/* Size of the error buffer the application passes to every fallible call. */
#define KORV_PT_ERROR_BUFFER_BYTES 1024u

/* Vertex.flags bits. */
#define KORV_PT_FLAG_BASE_COLOR_MAP (1u << 0)         /* mixed over the colour by texture_blend */
#define KORV_PT_FLAG_NORMAL_MAP (1u << 1)             /* map 1 R, G */
#define KORV_PT_FLAG_ROUGHNESS_MAP (1u << 2)          /* map 1 B */
#define KORV_PT_FLAG_METALLIC_MAP (1u << 3)           /* map 1 A */
#define KORV_PT_FLAG_BUMP_MAP (1u << 4)               /* height in map 1 R */
#define KORV_PT_FLAG_ALPHA_IGNORED (1u << 5)          /* surface opaque */
#define KORV_PT_FLAG_ALPHA_FROM_MAP (1u << 6)         /* alpha times the base map's alpha */
#define KORV_PT_FLAG_TEXTURES_MULTIPLY (1u << 7)      /* maps scale the factors */
#define KORV_PT_FLAG_DOUBLE_SIDED (1u << 8)
#define KORV_PT_FLAG_UNLIT (1u << 9)                  /* colour is emitted */
#define KORV_PT_FLAG_TRANSMISSION_MAP (1u << 10)      /* map 3 A */
#define KORV_PT_FLAG_COAT_NORMAL_MAP (1u << 11)       /* map 4 */
#define KORV_PT_FLAG_ANISOTROPY_MAP (1u << 12)        /* map 5 */
#define KORV_PT_FLAG_RESERVED_13 (1u << 13)           /* carried, never read */
#define KORV_PT_FLAG_SPECULAR_STRENGTH_MAP (1u << 14) /* map 7 A */
#define KORV_PT_FLAG_DIFFUSE_TRANSMISSION_MAP (1u << 15) /* map 3 R */
#define KORV_PT_FLAG_ALPHA_CUTOFF_SHIFT 16u           /* 7 bits: cutoff = value * 2/255; 0 = none */
#define KORV_PT_FLAG_ALPHA_CUTOFF_MASK (0x7Fu << 16)
#define KORV_PT_FLAG_OUTLINE_SHELL (1u << 23)         /* skipped by secondary rays with culling on */

/* Sampler words (Vertex.samplers[slot]); a word of 0 reads as KORV_PT_SAMPLER_DEFAULT. */
#define KORV_PT_SAMPLER_EXPLICIT (1u << 0)
#define KORV_PT_SAMPLER_WRAP_U_SHIFT 1u
#define KORV_PT_SAMPLER_WRAP_V_SHIFT 3u
#define KORV_PT_SAMPLER_WRAP_MASK 3u
#define KORV_PT_WRAP_REPEAT 0u
#define KORV_PT_WRAP_MIRRORED_REPEAT 1u
#define KORV_PT_WRAP_CLAMP_TO_EDGE 2u /* 3 is invalid; the library reads it as clamp */
#define KORV_PT_SAMPLER_MAG_LINEAR (1u << 5)
#define KORV_PT_SAMPLER_MIN_LINEAR (1u << 6)
#define KORV_PT_SAMPLER_MIPMAPPED (1u << 7)
#define KORV_PT_SAMPLER_MIP_LINEAR (1u << 8)
#define KORV_PT_SAMPLER_DEFAULT 481u /* explicit, repeat, linear, mipmapped, linear between levels */
#define KORV_PT_SAMPLER_LIMIT 512u   /* words at or above this are invalid */

/* Sampler slots: which Vertex coordinate and sampler word a texture read uses. */
#define KORV_PT_SLOT_BASE_COLOR 0u
#define KORV_PT_SLOT_ROUGHNESS 1u
#define KORV_PT_SLOT_METALLIC 2u
#define KORV_PT_SLOT_NORMAL 3u
#define KORV_PT_SLOT_EMISSION 4u
#define KORV_PT_SLOT_COAT 5u
#define KORV_PT_SLOT_COAT_ROUGHNESS 6u
#define KORV_PT_SLOT_TRANSMISSION 7u
#define KORV_PT_SLOT_COAT_NORMAL 8u
#define KORV_PT_SLOT_ANISOTROPY 9u
#define KORV_PT_SLOT_IRIDESCENCE 10u
#define KORV_PT_SLOT_FILM_THICKNESS 11u
#define KORV_PT_SLOT_SPECULAR_COLOR 12u
#define KORV_PT_SLOT_SPECULAR_STRENGTH 13u
#define KORV_PT_SLOT_SHEEN_COLOR 14u
#define KORV_PT_SLOT_SHEEN_ROUGHNESS 15u
#define KORV_PT_SLOT_DIFFUSE_TRANSMISSION 16u
#define KORV_PT_SLOT_DIFFUSE_TRANSMISSION_COLOR 17u
#define KORV_PT_SLOT_COUNT 18u

/* The ten texture maps of a scene, each an RGBA8 2D array, in this order. */
#define KORV_PT_MAP_BASE_COLOR 0u            /* rgb colour, a alpha; sRGB */
#define KORV_PT_MAP_SURFACE 1u               /* normal xy RG, roughness B, metalness A, bump R */
#define KORV_PT_MAP_EMISSION 2u              /* sRGB */
#define KORV_PT_MAP_LAYERS 3u                /* diffuse transmission R, coat G, coat roughness B, transmission A */
#define KORV_PT_MAP_COAT_NORMAL 4u           /* xy in RG */
#define KORV_PT_MAP_ANISOTROPY 5u            /* direction RG, strength B */
#define KORV_PT_MAP_IRIDESCENCE 6u           /* factor R, film thickness G */
#define KORV_PT_MAP_SPECULAR 7u              /* colour rgb, strength A; sRGB */
#define KORV_PT_MAP_SHEEN 8u                 /* colour rgb, roughness A; sRGB */
#define KORV_PT_MAP_DIFFUSE_TRANSMISSION 9u  /* colour rgb; sRGB */
#define KORV_PT_MAP_COUNT 10u
/* Bit m set: map m holds sRGB-encoded colour and is read back linear. */
#define KORV_PT_SRGB_MAPS ((1u << 0) | (1u << 2) | (1u << 7) | (1u << 8) | (1u << 9))

/* GpuDeliveryDescriptor.kind accepted by the library. */
#define KORV_PT_DELIVERY_KIND 3u

/* Frame.stationary bits. */
#define KORV_PT_STATIONARY_ACCUMULATE (1u << 0)
#define KORV_PT_STATIONARY_KEEP_HISTORY (1u << 1)

/* Floats per authored light in Frame.authored_lights, and the most a frame carries. */
#define KORV_PT_AUTHORED_LIGHT_FLOATS 16u
#define KORV_PT_MAX_AUTHORED_LIGHTS 8u

#ifdef __cplusplus
namespace korvaine::pt {
extern "C" {
#endif

/* One vertex with the material of its triangle (material values are read from a
 * triangle's first vertex; colours, emission, normals, tangents and coordinates are
 * interpolated). 440 bytes. */
typedef struct Vertex {
  float position[3];
  float normal[3];
  float color[4];                  /* linear rgb and alpha */
  float emission[3];               /* linear radiance */
  float roughness;                 /* perceptual */
  float metallic;
  float transmission;
  float ior;
  float texture_blend;             /* base-colour map weight over the vertex colour */
  float uv[2];                     /* slot 0 */
  float texture_rect[4];           /* base-colour cell: min u, min v, max u, max v */
  uint32_t texture_page;           /* array layer of the base-colour map */
  uint32_t flags;                  /* KORV_PT_FLAG_* */
  float rough_uv[2];               /* slot 1 */
  float metal_uv[2];               /* slot 2 */
  float normal_uv[2];              /* slot 3 */
  float bump_rect[4];              /* this material's cell in maps 1..9 */
  float specular[3];               /* dielectric F0 colour */
  float bump_strength;             /* 0 disables normal and bump maps */
  float emission_uv[2];            /* slot 4 */
  float coat_uv[2];                /* slot 5 */
  float coat_rough_uv[2];          /* slot 6 */
  float transmission_uv[2];        /* slot 7 */
  float clearcoat;
  float coat_roughness;
  float thickness;                 /* 0 = thin-walled */
  float coat_normal_uv[2];         /* slot 8 */
  float tangent[4];                /* xyz and handedness w (valid when |w| > 0.5) */
  float anisotropy_uv[2];          /* slot 9 */
  float anisotropy[3];             /* strength, direction x, y in tangent space */
  float iridescence[4];            /* factor, film ior, min and max thickness (nm) */
  float iridescence_uv[2];         /* slot 10 */
  float film_thickness_uv[2];      /* slot 11 */
  float attenuation[4];            /* colour rgb, distance w (w > 0 enables absorption) */
  float dispersion;
  float specular_color_uv[2];      /* slot 12 */
  float specular_strength_uv[2];   /* slot 13 */
  float sheen[4];                  /* colour rgb, roughness w */
  float sheen_color_uv[2];         /* slot 14 */
  float sheen_roughness_uv[2];     /* slot 15 */
  float diffuse_transmission[4];   /* colour rgb, weight w */
  float diffuse_transmission_uv[2];       /* slot 16 */
  float diffuse_transmission_color_uv[2]; /* slot 17 */
  uint16_t samplers[18];           /* one sampler word per slot */
  uint32_t texture_pitch[2];       /* cell pitch in texels: base map, other maps; 0 = none */
  float subsurface[4];             /* backlight tint rgb, falloff distance w */
} Vertex;

/* One camera and lighting set-up, rendered as one sample per pixel. 764 bytes. */
typedef struct Frame {
  float position[4];       /* camera xyz; w > 0.5 orthographic */
  float right[4];          /* right axis; w = tan(vertical fov / 2) */
  float up[4];             /* up axis; w = width / height */
  float forward[4];        /* view direction; w = distance to the orbit target */
  float offset[4];         /* viewport offset xy (NDC), ground radius z, ray epsilon w */
  float key_direction[4];  /* towards the key light */
  float key_color[4];      /* radiance rgb, angular softness w */
  float fill_direction[4];
  float fill_color[4];
  float ambient_low[4];    /* below the horizon rgb; w = environment rotation (rad) */
  float ambient_high[4];   /* above rgb; w = environment intensity (0: no environment light) */
  float ground[4];         /* disc centre x, y, height z; w = opacity (0: no ground) */
  float background[4];     /* rgb; w < 0.5 transparent, < 1.5 flat colour, else environment */
  float ground_style[4];   /* x radial fade start, y roughness, z w reserved */
  float authored_lights[8][16];
  uint32_t authored_light_count;
  uint32_t width;
  uint32_t height;
  uint32_t reset;            /* nonzero restarts accumulation and denoiser history */
  uint32_t backface_culling; /* 0 off, 1 single-sided opaque, 2 all opaque (camera rays) */
  uint32_t max_bounces;      /* 0 means 6 */
  uint32_t stationary;       /* KORV_PT_STATIONARY_*; above 3 invalid */
} Frame;

/* One mesh and its instances. 48 bytes. */
typedef struct Mesh {
  const Vertex* vertices;
  uint32_t vertex_count;
  const uint32_t* indices;   /* triangle list, relative to this mesh's first vertex */
  uint32_t index_count;
  const float* transforms;   /* 12 floats per instance: 3x4 row-major object-to-world */
  uint32_t instance_count;
} Mesh;

/* One RGBA8 texture array level; `mips` lists levels 1..n with the same layer count.
 * 40 bytes. */
typedef struct Texture {
  const uint8_t* pixels;     /* layer after layer, width * height * 4 bytes each */
  uint32_t width;
  uint32_t height;
  uint32_t layers;
  const struct Texture* mips;
  uint32_t mip_count;
} Texture;

/* New material values for every vertex of one mesh. 448 bytes. */
typedef struct MaterialUpdate {
  uint32_t mesh_index;
  uint32_t vertex_count;     /* must equal the mesh's */
  Vertex material;           /* only its material fields are used */
} MaterialUpdate;

/* The environment panorama: RGBA32F rows from the zenith down, longitude across.
 * A width or height of 0 clears it. 16 bytes. */
typedef struct EnvironmentDescriptor {
  const float* pixels;
  uint32_t width;
  uint32_t height;
} EnvironmentDescriptor;

/* A caller-owned frame target. 48 bytes. */
typedef struct GpuDeliveryDescriptor {
  void* texture;
  void* queue;
  uint64_t reserved0;        /* 0 */
  uint64_t reserved1;        /* 0 */
  uint64_t byte_size;        /* width * height * 8 */
  uint32_t row_bytes;        /* width * 8 */
  uint32_t kind;             /* KORV_PT_DELIVERY_KIND */
} GpuDeliveryDescriptor;

typedef struct SceneCacheStats {
  uint64_t scenes_built;         /* by upload, preload and the start-up probe */
  uint64_t activations;
  uint64_t preload_replacements; /* preloaded scenes dropped for a newer preload */
  uint64_t resident_scenes;      /* 0, 1 or 2 */
} SceneCacheStats;

typedef void (*KorvPtProgress)(uint32_t stage, void* user);

/* The library handle; opaque to the caller. */
typedef struct KorvPtBackend KorvPtBackend;

#define KORV_PT_API __attribute__((visibility("default")))

/* Every function with (err, err_len) writes a failure's text there (truncated, always
 * terminated, nothing written when err is null or err_len is 0) and returns 0 or null. */
KORV_PT_API uint32_t korv_pt_abi_version(void);
KORV_PT_API KorvPtBackend* korv_pt_create_with_progress(uint32_t abi, const char* device_name, const char* cache_dir,
                                                       KorvPtProgress progress, void* user, char* err,
                                                       size_t err_len);
KORV_PT_API KorvPtBackend* korv_pt_create(uint32_t abi, const char* device_name, const char* cache_dir, char* err,
                                         size_t err_len);
KORV_PT_API void korv_pt_destroy(KorvPtBackend* backend);
KORV_PT_API int32_t korv_pt_upload(KorvPtBackend* backend, const Mesh* meshes, size_t mesh_count,
                                   const Texture* maps, char* err, size_t err_len);
/* 0 with an empty err: skipped by the memory budget. */
KORV_PT_API int32_t korv_pt_preload(KorvPtBackend* backend, uint64_t key, const Mesh* meshes, size_t mesh_count,
                                    const Texture* maps, bool check_budget, char* err, size_t err_len);
KORV_PT_API int32_t korv_pt_scene_status(KorvPtBackend* backend, uint64_t key);
KORV_PT_API int32_t korv_pt_activate_scene(KorvPtBackend* backend, uint64_t key, char* err, size_t err_len);
KORV_PT_API void korv_pt_mark_scene(KorvPtBackend* backend, uint64_t key);
KORV_PT_API void korv_pt_cache_stats(KorvPtBackend* backend, SceneCacheStats* out);
KORV_PT_API int32_t korv_pt_update_geometry(KorvPtBackend* backend, const Mesh* meshes, size_t mesh_count,
                                            char* err, size_t err_len);
KORV_PT_API int32_t korv_pt_update_materials(KorvPtBackend* backend, const MaterialUpdate* updates, size_t count,
                                             char* err, size_t err_len);
KORV_PT_API int32_t korv_pt_transforms(KorvPtBackend* backend, const float* transforms, size_t instance_count,
                                       char* err, size_t err_len);
KORV_PT_API int32_t korv_pt_render(KorvPtBackend* backend, const Frame* frame, uint16_t* out, size_t out_len,
                                   char* err, size_t err_len);
KORV_PT_API int32_t korv_pt_read_hdr(KorvPtBackend* backend, uint32_t width, uint32_t height, uint16_t* out,
                                     size_t out_len, char* err, size_t err_len);
KORV_PT_API int32_t korv_pt_environment(KorvPtBackend* backend, const EnvironmentDescriptor* descriptor, char* err,
                                        size_t err_len);
KORV_PT_API void korv_pt_release(KorvPtBackend* backend);
/* Delivery on the CPU: `texture` is the caller's half-float staging memory of byte_size
 * bytes, `queue` a non-null token; frames started by korv_pt_render_gpu end by copying there. */
KORV_PT_API int32_t korv_pt_gpu_outputs(KorvPtBackend* backend, const GpuDeliveryDescriptor* descriptors,
                                        size_t count, char* err, size_t err_len);
KORV_PT_API int32_t korv_pt_render_gpu(KorvPtBackend* backend, const Frame* frame, uint32_t slot, char* err,
                                       size_t err_len);
/* 1: no frame in flight any more; 0: still running (empty err) or failed (message). */
KORV_PT_API int32_t korv_pt_poll_gpu(KorvPtBackend* backend, uint32_t slot, bool wait, char* err, size_t err_len);

#ifdef __cplusplus
} /* extern "C" */
} /* namespace korvaine::pt */
#define KORV_PT_STATIC_ASSERT(condition, text) static_assert(condition, text)
#define KORV_PT_RECORD(name) korvaine::pt::name
#else
#define KORV_PT_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#define KORV_PT_RECORD(name) name
#endif

#define KORV_PT_PIN(record, field, offset)                                          \
  KORV_PT_STATIC_ASSERT(offsetof(KORV_PT_RECORD(record), field) == (offset),        \
                        #record "." #field " must sit at byte " #offset)

KORV_PT_STATIC_ASSERT(sizeof(KORV_PT_RECORD(Vertex)) == 440, "Vertex must be 440 bytes");
KORV_PT_PIN(Vertex, position, 0);
KORV_PT_PIN(Vertex, normal, 12);
KORV_PT_PIN(Vertex, color, 24);
KORV_PT_PIN(Vertex, emission, 40);
KORV_PT_PIN(Vertex, roughness, 52);
KORV_PT_PIN(Vertex, metallic, 56);
KORV_PT_PIN(Vertex, transmission, 60);
KORV_PT_PIN(Vertex, ior, 64);
KORV_PT_PIN(Vertex, texture_blend, 68);
KORV_PT_PIN(Vertex, uv, 72);
KORV_PT_PIN(Vertex, texture_rect, 80);
KORV_PT_PIN(Vertex, texture_page, 96);
KORV_PT_PIN(Vertex, flags, 100);
KORV_PT_PIN(Vertex, rough_uv, 104);
KORV_PT_PIN(Vertex, metal_uv, 112);
KORV_PT_PIN(Vertex, normal_uv, 120);
KORV_PT_PIN(Vertex, bump_rect, 128);
KORV_PT_PIN(Vertex, specular, 144);
KORV_PT_PIN(Vertex, bump_strength, 156);
KORV_PT_PIN(Vertex, emission_uv, 160);
KORV_PT_PIN(Vertex, coat_uv, 168);
KORV_PT_PIN(Vertex, coat_rough_uv, 176);
KORV_PT_PIN(Vertex, transmission_uv, 184);
KORV_PT_PIN(Vertex, clearcoat, 192);
KORV_PT_PIN(Vertex, coat_roughness, 196);
KORV_PT_PIN(Vertex, thickness, 200);
KORV_PT_PIN(Vertex, coat_normal_uv, 204);
KORV_PT_PIN(Vertex, tangent, 212);
KORV_PT_PIN(Vertex, anisotropy_uv, 228);
KORV_PT_PIN(Vertex, anisotropy, 236);
KORV_PT_PIN(Vertex, iridescence, 248);
KORV_PT_PIN(Vertex, iridescence_uv, 264);
KORV_PT_PIN(Vertex, film_thickness_uv, 272);
KORV_PT_PIN(Vertex, attenuation, 280);
KORV_PT_PIN(Vertex, dispersion, 296);
KORV_PT_PIN(Vertex, specular_color_uv, 300);
KORV_PT_PIN(Vertex, specular_strength_uv, 308);
KORV_PT_PIN(Vertex, sheen, 316);
KORV_PT_PIN(Vertex, sheen_color_uv, 332);
KORV_PT_PIN(Vertex, sheen_roughness_uv, 340);
KORV_PT_PIN(Vertex, diffuse_transmission, 348);
KORV_PT_PIN(Vertex, diffuse_transmission_uv, 364);
KORV_PT_PIN(Vertex, diffuse_transmission_color_uv, 372);
KORV_PT_PIN(Vertex, samplers, 380);
KORV_PT_PIN(Vertex, texture_pitch, 416);
KORV_PT_PIN(Vertex, subsurface, 424);

KORV_PT_STATIC_ASSERT(sizeof(KORV_PT_RECORD(Frame)) == 764, "Frame must be 764 bytes");
KORV_PT_PIN(Frame, position, 0);
KORV_PT_PIN(Frame, right, 16);
KORV_PT_PIN(Frame, up, 32);
KORV_PT_PIN(Frame, forward, 48);
KORV_PT_PIN(Frame, offset, 64);
KORV_PT_PIN(Frame, key_direction, 80);
KORV_PT_PIN(Frame, key_color, 96);
KORV_PT_PIN(Frame, fill_direction, 112);
KORV_PT_PIN(Frame, fill_color, 128);
KORV_PT_PIN(Frame, ambient_low, 144);
KORV_PT_PIN(Frame, ambient_high, 160);
KORV_PT_PIN(Frame, ground, 176);
KORV_PT_PIN(Frame, background, 192);
KORV_PT_PIN(Frame, ground_style, 208);
KORV_PT_PIN(Frame, authored_lights, 224);
KORV_PT_PIN(Frame, authored_light_count, 736);
KORV_PT_PIN(Frame, width, 740);
KORV_PT_PIN(Frame, height, 744);
KORV_PT_PIN(Frame, reset, 748);
KORV_PT_PIN(Frame, backface_culling, 752);
KORV_PT_PIN(Frame, max_bounces, 756);
KORV_PT_PIN(Frame, stationary, 760);

KORV_PT_STATIC_ASSERT(sizeof(KORV_PT_RECORD(Mesh)) == 48, "Mesh must be 48 bytes");
KORV_PT_PIN(Mesh, vertices, 0);
KORV_PT_PIN(Mesh, vertex_count, 8);
KORV_PT_PIN(Mesh, indices, 16);
KORV_PT_PIN(Mesh, index_count, 24);
KORV_PT_PIN(Mesh, transforms, 32);
KORV_PT_PIN(Mesh, instance_count, 40);

KORV_PT_STATIC_ASSERT(sizeof(KORV_PT_RECORD(Texture)) == 40, "Texture must be 40 bytes");
KORV_PT_PIN(Texture, pixels, 0);
KORV_PT_PIN(Texture, width, 8);
KORV_PT_PIN(Texture, height, 12);
KORV_PT_PIN(Texture, layers, 16);
KORV_PT_PIN(Texture, mips, 24);
KORV_PT_PIN(Texture, mip_count, 32);

KORV_PT_STATIC_ASSERT(sizeof(KORV_PT_RECORD(MaterialUpdate)) == 448, "MaterialUpdate must be 448 bytes");
KORV_PT_PIN(MaterialUpdate, mesh_index, 0);
KORV_PT_PIN(MaterialUpdate, vertex_count, 4);
KORV_PT_PIN(MaterialUpdate, material, 8);

KORV_PT_STATIC_ASSERT(sizeof(KORV_PT_RECORD(EnvironmentDescriptor)) == 16,
                      "EnvironmentDescriptor must be 16 bytes");
KORV_PT_PIN(EnvironmentDescriptor, pixels, 0);
KORV_PT_PIN(EnvironmentDescriptor, width, 8);
KORV_PT_PIN(EnvironmentDescriptor, height, 12);

KORV_PT_STATIC_ASSERT(sizeof(KORV_PT_RECORD(GpuDeliveryDescriptor)) == 48,
                      "GpuDeliveryDescriptor must be 48 bytes");
KORV_PT_PIN(GpuDeliveryDescriptor, texture, 0);
KORV_PT_PIN(GpuDeliveryDescriptor, queue, 8);
KORV_PT_PIN(GpuDeliveryDescriptor, reserved0, 16);
KORV_PT_PIN(GpuDeliveryDescriptor, reserved1, 24);
KORV_PT_PIN(GpuDeliveryDescriptor, byte_size, 32);
KORV_PT_PIN(GpuDeliveryDescriptor, row_bytes, 40);
KORV_PT_PIN(GpuDeliveryDescriptor, kind, 44);

KORV_PT_STATIC_ASSERT(sizeof(KORV_PT_RECORD(SceneCacheStats)) == 32, "SceneCacheStats must be 32 bytes");
KORV_PT_PIN(SceneCacheStats, scenes_built, 0);
KORV_PT_PIN(SceneCacheStats, activations, 8);
KORV_PT_PIN(SceneCacheStats, preload_replacements, 16);
KORV_PT_PIN(SceneCacheStats, resident_scenes, 24);

#endif /* KORVAINE_PT_API_H */
