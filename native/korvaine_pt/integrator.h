// The path integrator: one sample of one pixel, a camera path with next-event estimation
// towards emissive triangles, the environment, the two studio lights and up to eight scene
// lights, multiple importance sampling where both strategies reach a light, Russian roulette
// and exact camera-visible alpha layers. With denoising on it also fills the guide images.
//
// Pure function of a committed scene, the environment and the parameters; every pixel seeds
// its own random numbers, so an image does not depend on how pixels are scheduled.
#pragma once

#include <cstdint>

#include "native/korvaine_pt/lights.h"
#include "native/korvaine_pt/records_internal.h"
#include "native/korvaine_pt/scene.h"
#include "native/korvaine_pt/vec.h"

namespace korvaine::pt {

// What the guided spatial filter reads of a pixel.
struct PixelGuides {
  float depth = 1;           // stored depth in [0, 1]
  Vec3 albedo;               // diffuse albedo
  Vec3 normal;
  float roughness = 0;
  bool transmitted_receiver = false;  // seen through thin glass
};

struct PixelSample {
  Vec3 radiance;    // premultiplied by coverage
  float coverage = 0;
};

// Rays cast by kind.
struct RayCounts {
  uint64_t camera = 0;
  uint64_t bounce = 0;
  uint64_t shadow = 0;
};

// One sample of pixel (x, y); fills guides when given and adds the rays it cast to counts.
PixelSample trace_pixel(const Scene& scene, const Environment& environment, const Parameters& parameters,
                        uint32_t x, uint32_t y, PixelGuides* guides, RayCounts& counts);

// The process-wide tally that renders add their counts to (once per tile, not per ray).
RayCounts ray_counts();
void add_ray_counts(const RayCounts& counts);
void reset_ray_counts();

}  // namespace korvaine::pt
