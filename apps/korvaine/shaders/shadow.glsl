#version 450
// The shadow-map pass: surface positions through the mesh transform and the light frame.
#include "records.glsl"
layout(std140, set = 0, binding = 0) uniform ShadowCameraBlock { ShadowCamera shadow_camera; };
layout(std430, set = 0, binding = 1) readonly buffer Transforms { MeshTransform mesh_transforms[]; };
layout(location = 0) in vec3 position;
void main() {
  MeshTransform t = mesh_transforms[gl_InstanceIndex];
  vec3 model = (t.model * vec4(position, 1.0)).xyz;
  ShadowCamera c = shadow_camera;
  vec3 world = orient_and_rotate(model, c.model_orientation_x, c.model_orientation_y,
                                 c.model_orientation_z, c.model_rotation);
  vec3 p = shadow_frame_position(c.center, c.right_inverse_extent, c.up_inverse_extent,
                                 c.light_inverse_extent, world);
  gl_Position = vec4(p.xy, p.z, 1.0);
}
