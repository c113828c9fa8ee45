/* A stand-in path-tracer library for the loader's and the client's failure paths. Built in
 * several variants, each differing from a working library in one way:
 *   FAKE_ABI_VERSION=N        korv_pt_abi_version returns N
 *   FAKE_NO_ABI               no korv_pt_abi_version
 *   FAKE_NO_UPDATE_MATERIALS  no korv_pt_update_materials
 *   FAKE_NO_RENDER            no korv_pt_render
 *   FAKE_CREATE_FAILS         creation fails with "boom"
 *   FAKE_REGISTER_FAILS       delivery registration fails with "delivery memory refused"
 *   FAKE_PRELOAD_SKIPS        a budget-checked preload is skipped (0 with an empty error)
 *   FAKE_THIRD_RENDER_FAILS   from the third frame on (either render call) fails with "render exploded"
 *   FAKE_RECORDS_ENVIRONMENT  korv_pt_fake_environment_record tells how often the environment was set,
 *                             and the last panorama's size and the sum of its red values
 *   FAKE_RECORDS_SCENE        korv_pt_fake_scene_record tells how many scenes were uploaded or
 *                             preloaded, geometry updates and material updates were made, and how
 *                             many meshes the material updates named
 * Rendering fills the output with the half-float 1.0 and counts the calls. */
#include <stdio.h>
#include <string.h>

#include "native/korvaine_pt/api.h"

#ifndef FAKE_ABI_VERSION
#define FAKE_ABI_VERSION KORV_PT_ABI_VERSION
#endif

struct KorvPtBackend {
  int unused;
};
static struct KorvPtBackend fake_backend;

static void write_error(char* err, size_t err_len, const char* text) {
  if (err != NULL && err_len > 0) snprintf(err, err_len, "%s", text);
}

#ifndef FAKE_NO_ABI
KORV_PT_API uint32_t korv_pt_abi_version(void) { return FAKE_ABI_VERSION; }
#endif

KORV_PT_API KorvPtBackend* korv_pt_create_with_progress(uint32_t abi, const char* device_name, const char* cache_dir,
                                                       KorvPtProgress progress, void* user, char* err,
                                                       size_t err_len) {
  (void)abi;
  (void)device_name;
  (void)cache_dir;
  if (progress != NULL) progress(7, user);
#ifdef FAKE_CREATE_FAILS
  write_error(err, err_len, "boom");
  return NULL;
#else
  (void)err;
  (void)err_len;
  return &fake_backend;
#endif
}

KORV_PT_API KorvPtBackend* korv_pt_create(uint32_t abi, const char* device_name, const char* cache_dir, char* err,
                                         size_t err_len) {
  return korv_pt_create_with_progress(abi, device_name, cache_dir, NULL, NULL, err, err_len);
}

KORV_PT_API void korv_pt_destroy(KorvPtBackend* backend) { (void)backend; }

#ifdef FAKE_RECORDS_SCENE
static uint32_t scene_uploads, geometry_updates, material_updates, updated_meshes;

KORV_PT_API void korv_pt_fake_scene_record(uint32_t* uploads, uint32_t* geometry, uint32_t* materials,
                                           uint32_t* meshes) {
  *uploads = scene_uploads;
  *geometry = geometry_updates;
  *materials = material_updates;
  *meshes = updated_meshes;
}
#define FAKE_COUNT(counter, n) ((counter) += (uint32_t)(n))
#else
#define FAKE_COUNT(counter, n) ((void)0)
#endif

KORV_PT_API int32_t korv_pt_upload(KorvPtBackend* backend, const Mesh* meshes, size_t mesh_count,
                                   const Texture* maps, char* err, size_t err_len) {
  (void)backend, (void)meshes, (void)mesh_count, (void)maps, (void)err, (void)err_len;
  FAKE_COUNT(scene_uploads, 1);
  return 1;
}

KORV_PT_API int32_t korv_pt_preload(KorvPtBackend* backend, uint64_t key, const Mesh* meshes, size_t mesh_count,
                                    const Texture* maps, bool check_budget, char* err, size_t err_len) {
  (void)backend, (void)key, (void)meshes, (void)mesh_count, (void)maps, (void)check_budget, (void)err, (void)err_len;
  FAKE_COUNT(scene_uploads, 1);
#ifdef FAKE_PRELOAD_SKIPS
  if (check_budget) return 0;
#endif
  return 1;
}

KORV_PT_API int32_t korv_pt_scene_status(KorvPtBackend* backend, uint64_t key) {
  (void)backend, (void)key;
  return 0;
}

KORV_PT_API int32_t korv_pt_activate_scene(KorvPtBackend* backend, uint64_t key, char* err, size_t err_len) {
  (void)backend, (void)key, (void)err, (void)err_len;
  return 2;
}

KORV_PT_API void korv_pt_mark_scene(KorvPtBackend* backend, uint64_t key) { (void)backend, (void)key; }

KORV_PT_API void korv_pt_cache_stats(KorvPtBackend* backend, SceneCacheStats* out) {
  (void)backend;
  if (out != NULL) memset(out, 0, sizeof *out);
}

KORV_PT_API int32_t korv_pt_update_geometry(KorvPtBackend* backend, const Mesh* meshes, size_t mesh_count,
                                            char* err, size_t err_len) {
  (void)backend, (void)meshes, (void)mesh_count, (void)err, (void)err_len;
  FAKE_COUNT(geometry_updates, 1);
  return 1;
}

#ifndef FAKE_NO_UPDATE_MATERIALS
KORV_PT_API int32_t korv_pt_update_materials(KorvPtBackend* backend, const MaterialUpdate* updates, size_t count,
                                             char* err, size_t err_len) {
  (void)backend, (void)updates, (void)count, (void)err, (void)err_len;
  FAKE_COUNT(material_updates, 1);
  FAKE_COUNT(updated_meshes, count);
  return 1;
}
#endif

KORV_PT_API int32_t korv_pt_transforms(KorvPtBackend* backend, const float* transforms, size_t instance_count,
                                       char* err, size_t err_len) {
  (void)backend, (void)transforms, (void)instance_count, (void)err, (void)err_len;
  return 1;
}

static void fill_ones(uint16_t* out, size_t out_len) {
  for (size_t i = 0; i < out_len; ++i) out[i] = 0x3C00u; /* 1.0 */
}

/* 1 when this frame may render; from the third one on they fail when so built. */
static int frame_allowed(char* err, size_t err_len) {
#ifdef FAKE_THIRD_RENDER_FAILS
  static int frames = 0;
  if (++frames >= 3) {
    write_error(err, err_len, "render exploded");
    return 0;
  }
#else
  (void)err, (void)err_len;
#endif
  return 1;
}

#ifndef FAKE_NO_RENDER
KORV_PT_API int32_t korv_pt_render(KorvPtBackend* backend, const Frame* frame, uint16_t* out, size_t out_len,
                                   char* err, size_t err_len) {
  (void)backend, (void)frame;
  if (!frame_allowed(err, err_len)) return 0;
  fill_ones(out, out_len);
  return 1;
}
#endif

KORV_PT_API int32_t korv_pt_read_hdr(KorvPtBackend* backend, uint32_t width, uint32_t height, uint16_t* out,
                                     size_t out_len, char* err, size_t err_len) {
  (void)backend, (void)width, (void)height, (void)err, (void)err_len;
  fill_ones(out, out_len);
  return 1;
}

#ifdef FAKE_RECORDS_ENVIRONMENT
static uint32_t environment_calls, environment_width, environment_height;
static double environment_red_sum;

KORV_PT_API void korv_pt_fake_environment_record(uint32_t* calls, uint32_t* width, uint32_t* height,
                                                 double* red_sum) {
  *calls = environment_calls;
  *width = environment_width;
  *height = environment_height;
  *red_sum = environment_red_sum;
}
#endif

KORV_PT_API int32_t korv_pt_environment(KorvPtBackend* backend, const EnvironmentDescriptor* descriptor, char* err,
                                        size_t err_len) {
  (void)backend, (void)descriptor, (void)err, (void)err_len;
#ifdef FAKE_RECORDS_ENVIRONMENT
  ++environment_calls;
  environment_width = descriptor->width;
  environment_height = descriptor->height;
  environment_red_sum = 0;
  for (size_t i = 0; descriptor->pixels != NULL && i < (size_t)descriptor->width * descriptor->height; ++i) {
    environment_red_sum += descriptor->pixels[i * 4];
  }
#endif
  return 1;
}

KORV_PT_API void korv_pt_release(KorvPtBackend* backend) { (void)backend; }

KORV_PT_API int32_t korv_pt_gpu_outputs(KorvPtBackend* backend, const GpuDeliveryDescriptor* descriptors,
                                        size_t count, char* err, size_t err_len) {
  (void)backend, (void)descriptors;
#ifdef FAKE_REGISTER_FAILS
  if (count > 0) {
    write_error(err, err_len, "delivery memory refused");
    return 0;
  }
#else
  (void)count, (void)err, (void)err_len;
#endif
  return 1;
}

KORV_PT_API int32_t korv_pt_render_gpu(KorvPtBackend* backend, const Frame* frame, uint32_t slot, char* err,
                                       size_t err_len) {
  (void)backend, (void)frame, (void)slot;
  return frame_allowed(err, err_len);
}

KORV_PT_API int32_t korv_pt_poll_gpu(KorvPtBackend* backend, uint32_t slot, bool wait, char* err, size_t err_len) {
  (void)backend, (void)slot, (void)wait, (void)err, (void)err_len;
  return 1;
}
