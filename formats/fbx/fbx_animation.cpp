/*
 * Evaluates keyframe curves and builds one frame of a scene from them. The frame starts as a copy
 * of the static scene; each layer's curve values are then blended into scratch arrays or the
 * frame's own lights and blend percentages. World matrices are rebuilt from those results, parents
 * first, and meshes are deformed last, because skins read the finished node matrices.
 */
#include "formats/fbx/fbx_animation.h"

#include <algorithm>
#include <cmath>

#include "formats/fbx/fbx_geometry.h"
#include "formats/fbx/fbx_scene_build_internal.h"

namespace korvaine::fbx {

namespace {

constexpr std::uint32_t constant_next_flag = 0x100;

// The Bezier segment's value at `time`: its time coordinate is monotonic for weights in
// [0, 1], so bisection on the parameter finds the point.
double cubic_segment(const FbxKeyframe& a, const FbxKeyframe& b, double time) {
  const double dt = b.time - a.time;
  // Both tangents of the segment are stored with its first key: the right one of `a`, and the left
  // one of `b` as next_left_*. Clamping keeps each handle's time inside the segment.
  const double wa = std::clamp(a.right_weight, 0.0, 1.0), wb = std::clamp(a.next_left_weight, 0.0, 1.0);
  const double x0 = a.time, x1 = a.time + wa * dt, x2 = b.time - wb * dt, x3 = b.time;
  const double y0 = a.value, y1 = a.value + wa * dt * a.right_slope, y2 = b.value - wb * dt * a.next_left_slope,
               y3 = b.value;
  auto bezier = [](double p0, double p1, double p2, double p3, double u) {
    const double v = 1 - u;
    return v * v * v * p0 + 3 * v * v * u * p1 + 3 * v * u * u * p2 + u * u * u * p3;
  };
  // The first guess is the linear fraction, which is already exact when both weights are 1/3, as
  // the time is then linear in u. With such weights, flat slopes and values 0 to 10 over one
  // second, time 0.25 gives u = 0.25 and a value of 1.5625.
  double lo = 0, hi = 1, u = (time - a.time) / dt;
  for (int i = 0; i < 64; ++i) {
    const double x = bezier(x0, x1, x2, x3, u);
    // The tolerance is absolute below one second and relative above it, since a fixed one would be
    // finer than a double can resolve at large times. The 64 passes bound the loop if it is not
    // met.
    if (std::abs(x - time) <= 1e-12 * std::max(1.0, std::abs(time))) break;
    if (x < time) {
      lo = u;
    } else {
      hi = u;
    }
    u = 0.5 * (lo + hi);
  }
  return bezier(y0, y1, y2, y3, u);
}

double channel_value(const FbxScene& scene, const FbxAnimCurveNode& node, int channel, double time_s) {
  // evaluate_fbx_scene asks for channels 0 to 2 on every curve node it visits, even for
  // one-channel properties, so `curves` and `defaults` need three entries each.
  const std::uint32_t curve = node.curves[static_cast<std::size_t>(channel)];
  if (curve == no_curve) return node.defaults[static_cast<std::size_t>(channel)];
  return evaluate_fbx_curve(scene.anim_curves[curve], time_s);
}

enum class Property { Translation, Rotation, Scaling, Visibility, Color, Intensity, DeformPercent, Other };

Property property_of(const FbxAnimCurveNode& node) {
  // A name counts only together with its target: "Visibility" on a light gives Other, which the
  // evaluation ignores.
  if (node.target == FbxAnimTarget::Node) {
    if (node.property == "Lcl Translation") return Property::Translation;
    if (node.property == "Lcl Rotation") return Property::Rotation;
    if (node.property == "Lcl Scaling") return Property::Scaling;
    if (node.property == "Visibility") return Property::Visibility;
  } else if (node.target == FbxAnimTarget::Light) {
    if (node.property == "Color") return Property::Color;
    if (node.property == "Intensity") return Property::Intensity;
  } else if (node.property == "DeformPercent") {
    return Property::DeformPercent;
  }
  return Property::Other;
}

// One layer's value applied over `value` (n channels).
void blend_layer(double* value, const double* layer_value, int n, const FbxAnimLayer& layer, bool first,
                 bool multiplicative) {
  const double w = layer.weight / 100.0;
  for (int k = 0; k < n; ++k) {
    // With weight 50, a value of 10 and a layer value of 20, overriding gives 15 and adding gives
    // 20. A scaling of 2 with an additive layer value of 3 becomes 2 * (1 + 0.5 * 2) = 4.
    if (first || layer.blend_mode != FbxBlendMode::Additive) {
      value[k] += w * (layer_value[k] - value[k]);
    } else if (multiplicative) {
      value[k] *= 1.0 + w * (layer_value[k] - 1.0);
    } else {
      value[k] += w * layer_value[k];
    }
  }
}

}  // namespace

double evaluate_fbx_curve(const FbxAnimCurve& curve, double time_s) {
  const std::vector<FbxKeyframe>& keys = curve.keys;
  if (keys.empty()) return curve.default_value;
  // Written as a negation so that a NaN time also ends here. Together with the next test it
  // guarantees that the search below finds a key that is neither the first nor past the end. The
  // keys must be sorted by time.
  if (!(time_s > keys.front().time)) return keys.front().value;
  if (time_s >= keys.back().time) return keys.back().value;
  // The first key after the time; the segment starts at the one before it.
  auto next = std::upper_bound(keys.begin(), keys.end(), time_s,
                               [](double t, const FbxKeyframe& key) { return t < key.time; });
  const FbxKeyframe& b = *next;
  const FbxKeyframe& a = *(next - 1);
  const double dt = b.time - a.time;
  // The linear and cubic cases divide by dt, so a segment without positive length is answered
  // before them.
  if (!(dt > 0)) return b.value;
  switch (a.interpolation) {
    case FbxInterpolation::Constant: return (a.flags & constant_next_flag) ? b.value : a.value;
    case FbxInterpolation::Linear: return a.value + (b.value - a.value) * ((time_s - a.time) / dt);
    case FbxInterpolation::Cubic: return cubic_segment(a, b, time_s);
  }
  return a.value;
}

FbxSceneFrame evaluate_fbx_scene(const FbxScene& scene, std::uint32_t stack, double time_s,
                                 const FbxEvaluateOptions& options) {
  FbxSceneFrame frame;
  frame.nodes = scene.nodes;
  frame.lights = scene.lights;
  frame.blend_percent.resize(scene.blend_channels.size());
  for (std::size_t c = 0; c < scene.blend_channels.size(); ++c) {
    const FbxBlendChannelRef& ref = scene.blend_channels[c];
    frame.blend_percent[c] = scene.blend_shapes[ref.deformer].channels[ref.channel].deform_percent;
  }

  // Node properties start at the file's values; lights keep the file's Intensity (× 100).
  struct NodeValues {
    Vec3 translation, rotation, scaling;
    double visibility;
  };
  std::vector<NodeValues> values(scene.nodes.size());
  for (std::size_t n = 0; n < scene.nodes.size(); ++n) {
    const FbxNodeTransform& t = scene.nodes[n].transform;
    values[n] = {t.translation, t.rotation, t.scaling, scene.nodes[n].visible ? 1.0 : 0.0};
  }
  std::vector<double> intensity(scene.lights.size());
  // Curves carry the file's Intensity, so layers are blended in that unit and divided by 100
  // afterwards. A loaded 1.5 becomes 150; an overriding 200 at weight 50 makes it 175, stored as
  // 1.75.
  for (std::size_t l = 0; l < scene.lights.size(); ++l) intensity[l] = scene.lights[l].intensity * 100.0;

  if (stack < scene.anim_stacks.size()) {
    const FbxAnimStack& animation = scene.anim_stacks[stack];
    for (std::size_t k = 0; k < animation.layers.size(); ++k) {
      const FbxAnimLayer& layer = scene.anim_layers[animation.layers[k]];
      // This is the layer's place in the stack, not the first layer to touch a property: one
      // animated only in the second layer is blended by that layer's own mode.
      const bool first = k == 0;
      for (std::uint32_t c : layer.curve_nodes) {
        const FbxAnimCurveNode& node = scene.anim_curve_nodes[c];
        const Property property = property_of(node);
        double v[3] = {channel_value(scene, node, 0, time_s), channel_value(scene, node, 1, time_s),
                       channel_value(scene, node, 2, time_s)};
        // Each call blends in place, so a later layer builds on what earlier ones left. Only
        // scaling is multiplicative.
        switch (property) {
          case Property::Translation: blend_layer(values[node.target_index].translation.data(), v, 3, layer, first, false); break;
          case Property::Rotation: blend_layer(values[node.target_index].rotation.data(), v, 3, layer, first, false); break;
          case Property::Scaling: blend_layer(values[node.target_index].scaling.data(), v, 3, layer, first, true); break;
          case Property::Visibility: blend_layer(&values[node.target_index].visibility, v, 1, layer, first, false); break;
          case Property::Color: blend_layer(frame.lights[node.target_index].color.data(), v, 3, layer, first, false); break;
          case Property::Intensity: blend_layer(&intensity[node.target_index], v, 1, layer, first, false); break;
          case Property::DeformPercent: blend_layer(&frame.blend_percent[node.target_index], v, 1, layer, first, false); break;
          case Property::Other: break;
        }
      }
    }
  }
  for (std::size_t l = 0; l < frame.lights.size(); ++l) frame.lights[l].intensity = intensity[l] / 100.0;

  // Matrices from the root down (parents come before their children).
  std::vector<detail::NodeWorld> worlds(scene.nodes.size());
  for (std::size_t n = 0; n < scene.nodes.size(); ++n) {
    FbxNode& node = frame.nodes[n];
    if (!node.parent) {
      // A node without a parent keeps its loaded matrix and visibility; values blended for it are
      // not used.
      worlds[n] = {node.node_to_world, node.node_to_world, {1, 1, 1}};
      continue;
    }
    FbxNodeTransform& t = node.transform;
    t.translation = values[n].translation;
    t.rotation = values[n].rotation;
    t.scaling = values[n].scaling;
    node.visible = values[n].visibility >= 0.5;
    const FbxNode& loaded = scene.nodes[n];
    // A mesh node whose geometric transform was baked into its mesh keeps geometry = node.
    const bool baked = loaded.geometry_to_world == loaded.node_to_world;
    worlds[n] = detail::compose_world(worlds[*node.parent], t, node.inherit_type);
    node.node_to_world = worlds[n].matrix;
    node.geometry_to_world = baked ? node.node_to_world : multiply(node.node_to_world, detail::geometric_transform(t));
  }

  frame.meshes.resize(scene.meshes.size());
  if (options.deformers) {
    for (const FbxNode& node : frame.nodes) {
      // One pose is kept per mesh. If several nodes share a mesh, the first in node order supplies
      // the node it is deformed for.
      if (!node.mesh || frame.meshes[*node.mesh]) continue;
      const FbxMesh& mesh = scene.meshes[*node.mesh];
      if (mesh.skin_deformers.empty() && mesh.blend_deformers.empty()) continue;
      frame.meshes[*node.mesh] = deform_fbx_mesh(scene, mesh, frame.nodes, node, frame.blend_percent);
    }
  }
  return frame;
}

}  // namespace korvaine::fbx
