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
#include "native/korvaine_pt/surface.h"
#include "native/korvaine_pt/vec.h"

namespace korvaine::pt {

// Instance ids of the guides that are not scene instances.
constexpr uint32_t kGuideMiss = 0xFFFFFFFFu;
constexpr uint32_t kGuideGround = 0xFFFFFFFEu;

// What the denoisers read of a pixel. For the spatial filter every field but the motion and
// the previous depth is averaged over the pixel's jittered samples (its edges keep their
// anti-aliasing; the instance is that of the first sample that hit something); the temporal
// denoiser reads the unjittered centre ray's values and its motion, which a jitter would
// shake.
struct PixelGuides {
  float depth = 1;           // stored depth in [0, 1]
  Vec3 albedo;               // diffuse albedo
  Vec3 normal;
  float roughness = 0;
  bool transmitted_receiver = false;  // seen through thin glass
  // Temporal guides.
  Vec3 specular;             // specular albedo
  float linear = 1e20f;      // linear depth along the view direction (1e20 on a miss)
  // Linear depth of the hit's previous position in the previous view, and the pixels from this
  // pixel's centre to where that was; on a glossy surface both of where its reflection was.
  float previous_depth = 1e20f;
  Vec2 motion;
  // The angle (radians) between the directions along which the previous and this camera see
  // the hit's point: how far light that moves with the view moved over it (0 on a miss or with
  // no history).
  float view_turn = 0;
  uint32_t instance = kGuideMiss;
};

// What a sample fills in besides its colour.
struct GuideRequest {
  PixelGuides* guides = nullptr;       // null: no guides
  bool accumulate = false;             // blend the jittered sample's guides into the average
  const MotionHistory* history = nullptr;  // temporal guides with motion against this history
};

struct PixelSample {
  Vec3 radiance;    // premultiplied by coverage
  float coverage = 0;
  // The part of radiance seen directly: emission of camera-visible surfaces and the
  // background. Free of Monte Carlo noise, so the denoisers add it back after filtering.
  Vec3 direct;
  // With guides: the directly seen radiance averaged over four sub-pixel positions, which the
  // denoisers add back instead of the sample's own.
  Vec3 seen;
  // With temporal guides: the diffuse plus specular albedo of the guides of this sample's own
  // jittered ray where it sees the instance the pixel's centre does, else the centre's (0
  // where that is a miss), which its light is divided by. A texture finer than the pixel then
  // stays out of the light, and the average of these albedos is the pixel's anti-aliased
  // texture.
  Vec3 albedo;
  // The same over this sample and the four sub-pixel positions of `seen`: the pixel's texture
  // as this frame shows it.
  Vec3 footprint_albedo;
  // With temporal guides, where the sample's camera ray first hits an opaque surface (not the
  // ground) of the centre's instance (`footprint_lights` true, else all 0): the light of the
  // studio and scene lights reflected there, and its average over this sample and the four
  // positions that see that instance, each divided by its own albedo's demodulation. A
  // highlight or shadow edge finer than the pixel shows in the average as five positions see
  // it, not as one jittered ray happens to. `lights_follow_view`: the surface reflects more
  // specularly than diffusely, or has a coat, so its highlights move with the view.
  // `footprint_small_diffuse`: the part of the footprint's light its diffuse lobes reflect (the
  // rest moves with the view).
  Vec3 small_lights;
  Vec3 footprint_small_lights;
  Vec3 footprint_small_diffuse;
  bool footprint_lights = false;
  bool lights_follow_view = false;
  // With guides: the share of the four sub-pixel positions of `seen` whose camera ray hits a
  // surface (the others see the background), and whether this sample's own camera ray hits one.
  float seen_surfaces = 0;
  bool hit = false;
  // With temporal guides: the share of those positions whose camera ray hits a surface with an
  // albedo of another instance than the pixel's centre, and whether this sample's own ray does.
  float seen_other = 0;
  bool hit_other = false;
};

// Rays cast by kind.
struct RayCounts {
  uint64_t camera = 0;
  uint64_t bounce = 0;
  uint64_t shadow = 0;
};

// A pixel's jittered camera ray and its first search, made beforehand.
struct CameraHit {
  Vec3 origin, direction;
  FirstHit first;
};

// One sample of pixel (x, y); fills the requested guides and adds the rays it cast to counts.
// With camera_hit (from camera_first_hits), its camera ray and first search are not made again.
PixelSample trace_pixel(const Scene& scene, const Environment& environment, const Parameters& parameters,
                        uint32_t x, uint32_t y, const GuideRequest& request, RayCounts& counts,
                        const CameraHit* camera_hit = nullptr);

// The jittered camera rays of up to 16 pixels (xs[k], ys[k]) and their first searches, through
// one ray packet; neighbouring pixels make the packet coherent. Counts no rays: trace_pixel does.
constexpr uint32_t kCameraPacket = 16;
void camera_first_hits(const Scene& scene, const Parameters& parameters, const uint32_t* xs, const uint32_t* ys,
                       uint32_t count, CameraHit* hits);

// One sample of each of up to 16 pixels (xs[k], ys[k]), as trace_pixel gives them (bit for
// bit), with requests[k] and samples[k] per pixel: their camera rays' first searches run as
// one packet, and so do the shadow rays of the key and fill lights at their camera hits (a
// 4 x 4 block's surfaces lie close together and see those lights in nearly one direction).
void trace_block(const Scene& scene, const Environment& environment, const Parameters& parameters,
                 const uint32_t* xs, const uint32_t* ys, uint32_t count, const GuideRequest* requests,
                 RayCounts& counts, PixelSample* samples);

// Starts loading the environment table entries that the first hit of each of these pixels'
// paths searches when it samples the environment, so that the loads overlap the camera
// packet's trace. Only a hint: no result changes, and a scene with emissive triangles to
// sample first (whose draws come before), no environment light or a table small enough to
// stay in cache gets none.
void prefetch_first_environment_samples(const Environment& environment, const Parameters& parameters,
                                        const uint32_t* xs, const uint32_t* ys, uint32_t count);

// The pixel position (upper-left origin, centres at +0.5) where `frame` sees world point p;
// (2 width, 2 height) when p is at or behind the camera plane.
Vec2 project_to_pixel(const Frame& frame, Vec3 p);

// The process-wide tally that renders add their counts to (once per tile, not per ray).
RayCounts ray_counts();
void add_ray_counts(const RayCounts& counts);
void reset_ray_counts();

}  // namespace korvaine::pt
