/* Includes the interface header as C11 and checks every record's size and field offsets. */
#include <stdio.h>

#include "native/korvaine_pt/api.h"

static int failures = 0;

static void check(const char* what, size_t actual, size_t expected) {
  if (actual != expected) {
    fprintf(stderr, "%s is %zu, expected %zu\n", what, actual, expected);
    ++failures;
  }
}

#define CHECK_OFFSET(record, field, expected) check(#record "." #field, offsetof(record, field), expected)

int main(void) {
  check("sizeof(Vertex)", sizeof(Vertex), 440);
  CHECK_OFFSET(Vertex, position, 0);
  CHECK_OFFSET(Vertex, normal, 12);
  CHECK_OFFSET(Vertex, color, 24);
  CHECK_OFFSET(Vertex, emission, 40);
  CHECK_OFFSET(Vertex, roughness, 52);
  CHECK_OFFSET(Vertex, metallic, 56);
  CHECK_OFFSET(Vertex, transmission, 60);
  CHECK_OFFSET(Vertex, ior, 64);
  CHECK_OFFSET(Vertex, texture_blend, 68);
  CHECK_OFFSET(Vertex, uv, 72);
  CHECK_OFFSET(Vertex, texture_rect, 80);
  CHECK_OFFSET(Vertex, texture_page, 96);
  CHECK_OFFSET(Vertex, flags, 100);
  CHECK_OFFSET(Vertex, rough_uv, 104);
  CHECK_OFFSET(Vertex, metal_uv, 112);
  CHECK_OFFSET(Vertex, normal_uv, 120);
  CHECK_OFFSET(Vertex, bump_rect, 128);
  CHECK_OFFSET(Vertex, specular, 144);
  CHECK_OFFSET(Vertex, bump_strength, 156);
  CHECK_OFFSET(Vertex, emission_uv, 160);
  CHECK_OFFSET(Vertex, coat_uv, 168);
  CHECK_OFFSET(Vertex, coat_rough_uv, 176);
  CHECK_OFFSET(Vertex, transmission_uv, 184);
  CHECK_OFFSET(Vertex, clearcoat, 192);
  CHECK_OFFSET(Vertex, coat_roughness, 196);
  CHECK_OFFSET(Vertex, thickness, 200);
  CHECK_OFFSET(Vertex, coat_normal_uv, 204);
  CHECK_OFFSET(Vertex, tangent, 212);
  CHECK_OFFSET(Vertex, anisotropy_uv, 228);
  CHECK_OFFSET(Vertex, anisotropy, 236);
  CHECK_OFFSET(Vertex, iridescence, 248);
  CHECK_OFFSET(Vertex, iridescence_uv, 264);
  CHECK_OFFSET(Vertex, film_thickness_uv, 272);
  CHECK_OFFSET(Vertex, attenuation, 280);
  CHECK_OFFSET(Vertex, dispersion, 296);
  CHECK_OFFSET(Vertex, specular_color_uv, 300);
  CHECK_OFFSET(Vertex, specular_strength_uv, 308);
  CHECK_OFFSET(Vertex, sheen, 316);
  CHECK_OFFSET(Vertex, sheen_color_uv, 332);
  CHECK_OFFSET(Vertex, sheen_roughness_uv, 340);
  CHECK_OFFSET(Vertex, diffuse_transmission, 348);
  CHECK_OFFSET(Vertex, diffuse_transmission_uv, 364);
  CHECK_OFFSET(Vertex, diffuse_transmission_color_uv, 372);
  CHECK_OFFSET(Vertex, samplers, 380);
  CHECK_OFFSET(Vertex, texture_pitch, 416);
  CHECK_OFFSET(Vertex, subsurface, 424);

  check("sizeof(Frame)", sizeof(Frame), 764);
  CHECK_OFFSET(Frame, position, 0);
  CHECK_OFFSET(Frame, right, 16);
  CHECK_OFFSET(Frame, up, 32);
  CHECK_OFFSET(Frame, forward, 48);
  CHECK_OFFSET(Frame, offset, 64);
  CHECK_OFFSET(Frame, key_direction, 80);
  CHECK_OFFSET(Frame, key_color, 96);
  CHECK_OFFSET(Frame, fill_direction, 112);
  CHECK_OFFSET(Frame, fill_color, 128);
  CHECK_OFFSET(Frame, ambient_low, 144);
  CHECK_OFFSET(Frame, ambient_high, 160);
  CHECK_OFFSET(Frame, ground, 176);
  CHECK_OFFSET(Frame, background, 192);
  CHECK_OFFSET(Frame, ground_style, 208);
  CHECK_OFFSET(Frame, authored_lights, 224);
  CHECK_OFFSET(Frame, authored_light_count, 736);
  CHECK_OFFSET(Frame, width, 740);
  CHECK_OFFSET(Frame, height, 744);
  CHECK_OFFSET(Frame, reset, 748);
  CHECK_OFFSET(Frame, backface_culling, 752);
  CHECK_OFFSET(Frame, max_bounces, 756);
  CHECK_OFFSET(Frame, stationary, 760);

  check("sizeof(Mesh)", sizeof(Mesh), 48);
  CHECK_OFFSET(Mesh, vertices, 0);
  CHECK_OFFSET(Mesh, vertex_count, 8);
  CHECK_OFFSET(Mesh, indices, 16);
  CHECK_OFFSET(Mesh, index_count, 24);
  CHECK_OFFSET(Mesh, transforms, 32);
  CHECK_OFFSET(Mesh, instance_count, 40);

  check("sizeof(Texture)", sizeof(Texture), 40);
  CHECK_OFFSET(Texture, pixels, 0);
  CHECK_OFFSET(Texture, width, 8);
  CHECK_OFFSET(Texture, height, 12);
  CHECK_OFFSET(Texture, layers, 16);
  CHECK_OFFSET(Texture, mips, 24);
  CHECK_OFFSET(Texture, mip_count, 32);

  check("sizeof(MaterialUpdate)", sizeof(MaterialUpdate), 448);
  CHECK_OFFSET(MaterialUpdate, mesh_index, 0);
  CHECK_OFFSET(MaterialUpdate, vertex_count, 4);
  CHECK_OFFSET(MaterialUpdate, material, 8);

  check("sizeof(EnvironmentDescriptor)", sizeof(EnvironmentDescriptor), 16);
  CHECK_OFFSET(EnvironmentDescriptor, pixels, 0);
  CHECK_OFFSET(EnvironmentDescriptor, width, 8);
  CHECK_OFFSET(EnvironmentDescriptor, height, 12);

  check("sizeof(GpuDeliveryDescriptor)", sizeof(GpuDeliveryDescriptor), 48);
  CHECK_OFFSET(GpuDeliveryDescriptor, texture, 0);
  CHECK_OFFSET(GpuDeliveryDescriptor, queue, 8);
  CHECK_OFFSET(GpuDeliveryDescriptor, reserved0, 16);
  CHECK_OFFSET(GpuDeliveryDescriptor, reserved1, 24);
  CHECK_OFFSET(GpuDeliveryDescriptor, byte_size, 32);
  CHECK_OFFSET(GpuDeliveryDescriptor, row_bytes, 40);
  CHECK_OFFSET(GpuDeliveryDescriptor, kind, 44);

  check("sizeof(SceneCacheStats)", sizeof(SceneCacheStats), 32);
  CHECK_OFFSET(SceneCacheStats, scenes_built, 0);
  CHECK_OFFSET(SceneCacheStats, activations, 8);
  CHECK_OFFSET(SceneCacheStats, preload_replacements, 16);
  CHECK_OFFSET(SceneCacheStats, resident_scenes, 24);

  check("KORV_PT_ABI_VERSION", KORV_PT_ABI_VERSION, 19);
  check("KORV_PT_SAMPLER_DEFAULT", KORV_PT_SAMPLER_DEFAULT,
        KORV_PT_SAMPLER_EXPLICIT | KORV_PT_SAMPLER_MAG_LINEAR | KORV_PT_SAMPLER_MIN_LINEAR |
            KORV_PT_SAMPLER_MIPMAPPED | KORV_PT_SAMPLER_MIP_LINEAR);
  check("KORV_PT_FLAG_OUTLINE_SHELL", KORV_PT_FLAG_OUTLINE_SHELL, 8388608);
  return failures == 0 ? 0 : 1;
}
