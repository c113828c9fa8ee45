// Beam lattices: each beam a truncated cone of 16 segments with sphere, hemisphere or flat
// caps, tessellated into the scene directly or, under a clipping mesh, as closed shells that
// are cut first. One sphere per (vertex, radius, material) within a lattice instance.
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <tuple>

#include "apps/korvaine/src/document/geometry/numeric.h"
#include "apps/korvaine/src/document/threemf/threemf_internal.h"

namespace korvaine::document::threemf_import {

namespace {

// Turns the beams of one lattice object into scene triangles. build_beam_lattice checks the
// lattice, its styles and its clipping mesh, then walks the beams in order: it resolves the
// material, drops sphere caps an earlier beam already made, and sets up a frame from which the
// side and cap helpers compute points in model units. Under a clipping mesh those triangles are
// cut shell by shell first. Both routes end in add_beam_triangle, which counts, places and
// range-checks a triangle before build_3mf_mesh appends it. The first error ends the walk, and
// triangles appended before it stay in the scene.
constexpr std::uint64_t max_triangles = 5000000;
constexpr double largest_f32 = 3.4028234663852886e38;
// theta() multiplies by 0.0625, which is 1/16, so the two must change together.
constexpr int segments = 16;

using Triangle3d = std::array<Point3d, 3>;

Point3d add(const Point3d& a, const Point3d& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Point3d sub(const Point3d& a, const Point3d& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Point3d scale(const Point3d& a, double s) {
  return {a[0] * s, a[1] * s, a[2] * s};
}
Point3d cross(const Point3d& a, const Point3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Point3d& a, const Point3d& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The frame of one beam: end points, radii and the axis with two radial directions.
struct BeamFrame {
  Point3d a, b;
  double r1, r2;
  // Unit vectors at right angles with u × v = d. The triangle orders below rely on this handedness
  // to face outwards.
  Point3d d, u, v;

  // The modulo gives k = 16 the very angle of k = 0, so the last segment closes on identical
  // coordinates, not nearly equal ones. k = 4 gives 90 degrees.
  double theta(int k) const { return (k % segments) * 2.0 * std::numbers::pi * 0.0625; }
  Point3d radial(int k) const {
    return add(scale(u, std::cos(theta(k))), scale(v, std::sin(theta(k))));
  }
};

// Needs a and b apart, because it divides by their distance; build_beam_lattice skips beams of
// zero length before calling it.
BeamFrame frame_of(const Point3d& a, const Point3d& b, double r1, double r2) {
  BeamFrame f{a, b, r1, r2, {}, {}, {}};
  const Point3d axis = sub(b, a);
  f.d = scale(axis, 1.0 / std::sqrt(dot(axis, axis)));
  // The helper direction must not run along the axis, or the cross product below would vanish. An
  // upright beam, d = (0, 0, 1), takes y and gets u = (-1, 0, 0), v = (0, -1, 0).
  const Point3d h = std::fabs(f.d[2]) < 0.9 ? Point3d{0, 0, 1} : Point3d{0, 1, 0};
  const Point3d w = cross(f.d, h);
  f.u = scale(w, 1.0 / std::sqrt(dot(w, w)));
  f.v = cross(f.d, f.u);
  return f;
}

// Two triangles per segment, 32 in all, facing away from the axis. Both ends stay open; the caps
// or discs close them.
void side(const BeamFrame& f, std::vector<Triangle3d>& out) {
  for (int k = 0; k < segments; ++k) {
    const Point3d ak = add(f.a, scale(f.radial(k), f.r1)),
                  ak1 = add(f.a, scale(f.radial(k + 1), f.r1));
    const Point3d bk = add(f.b, scale(f.radial(k), f.r2)),
                  bk1 = add(f.b, scale(f.radial(k + 1), f.r2));
    out.push_back({ak, ak1, bk1});
    out.push_back({ak, bk1, bk});
  }
}

// A flat disc at one end; `outward` gives the winding of a butt cap, else the opposite.
void disc(const BeamFrame& f, bool first_end, bool outward, std::vector<Triangle3d>& out) {
  const Point3d c = first_end ? f.a : f.b;
  const double r = first_end ? f.r1 : f.r2;
  for (int k = 0; k < segments; ++k) {
    const Point3d pk = add(c, scale(f.radial(k), r)), pk1 = add(c, scale(f.radial(k + 1), r));
    // Angles run counter-clockwise about d, so {c, pk, pk1} faces along d and the swapped order
    // faces against it. A butt cap at the first end needs -d, while the disc that closes a
    // hemisphere there needs +d.
    if (first_end == outward)
      out.push_back({c, pk1, pk});
    else
      out.push_back({c, pk, pk1});
  }
}

// Builds rings around the pole that points out of the beam, ring i lying i * 22.5 degrees away
// from it. Four steps reach the equator, where a hemisphere meets the beam's rim; eight reach the
// opposite pole and make a whole sphere. That is 112 triangles for a hemisphere and 224 for a
// sphere.
void rounded_cap(const BeamFrame& f, bool first_end, CapMode3mf mode,
                 std::vector<Triangle3d>& out) {
  const Point3d c = first_end ? f.a : f.b;
  const double r = first_end ? f.r1 : f.r2;
  const double sigma = first_end ? -1.0 : 1.0;
  const bool hemisphere = mode == CapMode3mf::hemisphere;
  const int rings = hemisphere ? 4 : 8;
  auto q = [&](int i, int k) {
    const double phi = i * std::numbers::pi * 0.125;
    const double t = f.theta(k);
    // At the first end sigma turns both d and v around. Flipping two axes is a half turn about u,
    // not a mroror image, so one triangle order faces outwards at both ends.
    const Point3d around = add(scale(f.u, std::cos(t)), scale(f.v, sigma * std::sin(t)));
    return add(c, scale(add(scale(f.d, sigma * std::cos(phi)), scale(around, std::sin(phi))), r));
  };
  for (int i = 0; i < rings; ++i) {
    for (int k = 0; k < segments; ++k) {
      // Ring 0, and ring 8 of a sphere, shrink to a point, so the quads touching them have one
      // triangle without area. The two conditions leave those out.
      if (i > 0) out.push_back({q(i, k), q(i + 1, k + 1), q(i, k + 1)});
      if (hemisphere || i + 1 < rings) out.push_back({q(i, k), q(i + 1, k), q(i + 1, k + 1)});
    }
  }
}

// Any other mode adds nothing and leaves the end open, as for a sphere that an earlier beam has
// already placed at this vertex.
void cap(const BeamFrame& f, bool first_end, CapMode3mf mode, std::vector<Triangle3d>& out) {
  if (mode == CapMode3mf::butt)
    disc(f, first_end, true, out);
  else if (mode == CapMode3mf::sphere || mode == CapMode3mf::hemisphere)
    rounded_cap(f, first_end, mode, out);
}

// Where beam triangles go: the context, the beam's property and the placement.
struct TriangleSink {
  // Context and matrix are held by reference, so a sink must not outlive the call that made it.
  Build3mfContext& context;
  double unit_scale;
  const Matrix4d& matrix;
};

base::Result<void> add_beam_triangle(const TriangleSink& sink, const Triangle3d& points,
                                     const TriangleProperty3mf& property) {
  // Tested before counting, so triangle 5,000,000 still passes and the next one fails. The total
  // is shared with the mesh triangles counted in build_3mf_components, and it includes beam
  // triangles that build_3mf_mesh then drops for having no area.
  if (sink.context.triangle_total >= max_triangles) {
    return base::make_error("3MF triangle count exceeds the 5,000,000 safety limit");
  }
  sink.context.triangle_total += 1;
  const Triangle3d placed = geometry::transform_triangle_3d(points, sink.unit_scale, sink.matrix);
  // The check runs on placed coordinates, since scale and matrix can push a finite input out of
  // range.
  for (const Point3d& p : placed) {
    for (double c : p) {
      if (!std::isfinite(c) || std::fabs(c) > largest_f32) {
        return base::make_error("3MF beam contains non-finite or out-of-range coordinates");
      }
    }
  }
  return build_3mf_mesh(sink.context, placed, property);
}

// Cuts one closed shell in model units; scale and matrix are applied only afterwards, in
// add_beam_triangle. What the cut leaves counts towards the triangle limit, not what went in.
base::Result<void> clip_and_add_beam_shell(const ClipVolume3mf& volume,
                                           const std::vector<Triangle3d>& shell,
                                           const TriangleProperty3mf& property,
                                           const TriangleSink& sink) {
  std::vector<ShellTriangle> items;
  items.reserve(shell.size());
  for (const Triangle3d& t : shell) items.push_back({t, property});
  auto cut = clip_beams(volume, std::move(items));
  if (!cut.ok()) return std::move(cut).take_error();
  for (const ShellTriangle& t : *cut) {
    auto added = add_beam_triangle(sink, t.points, t.property);
    if (!added.ok()) return added;
  }
  return {};
}

// Nothing is cut here, so the side and the caps need not form a closed surface and go straight to
// the sink.
base::Result<void> tessellate_unclipped_beam(const BeamFrame& f, CapMode3mf cap1, CapMode3mf cap2,
                                             const TriangleProperty3mf& property,
                                             const TriangleSink& sink) {
  std::vector<Triangle3d> triangles;
  side(f, triangles);
  cap(f, true, cap1, triangles);
  cap(f, false, cap2, triangles);
  for (const Triangle3d& t : triangles) {
    auto added = add_beam_triangle(sink, t, property);
    if (!added.ok()) return added;
  }
  return {};
}

// Cuts the beam as up to three separate shells: the body and one for each rounded cap. The body
// gets flat discs at both ends whatever the cap modes are, because a shell has to be closed before
// it is cut. A butt cap is therefore done with the body, and the loop skips it.
base::Result<void> tessellate_beams(const BeamFrame& f, CapMode3mf cap1, CapMode3mf cap2,
                                    const TriangleProperty3mf& property, const TriangleSink& sink,
                                    const ClipVolume3mf& volume) {
  std::vector<Triangle3d> body;
  side(f, body);
  disc(f, true, true, body);
  disc(f, false, true, body);
  if (auto added = clip_and_add_beam_shell(volume, body, property, sink); !added.ok()) return added;
  for (const auto& [first_end, mode] : {std::pair{true, cap1}, std::pair{false, cap2}}) {
    if (mode != CapMode3mf::sphere && mode != CapMode3mf::hemisphere) continue;
    std::vector<Triangle3d> shell;
    rounded_cap(f, first_end, mode, shell);
    // A hemisphere is open at its equator. This disc closes it, facing back into the beam, which
    // is outwards for the cap's own shell; a sphere is closed already.
    if (mode == CapMode3mf::hemisphere) disc(f, first_end, false, shell);
    if (auto added = clip_and_add_beam_shell(volume, shell, property, sink); !added.ok())
      return added;
  }
  return {};
}

// Gives radii an exact key: two spheres are shared only if their radii match bit for bit.
std::uint32_t float_bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

// Requires object.mesh.beam_lattice to be set, which build_3mf_components tests before calling.
// Runs once per placed instance, so the sphere bookkeeping below starts afresh each time.
base::Result<void> build_beam_lattice(Build3mfContext& context, const std::string& part,
                                      const Model& model, const threemf::Object& object,
                                      const Matrix4d& matrix) {
  const threemf::BeamLattice& lattice = *object.mesh.beam_lattice;
  if (!std::isfinite(lattice.minlength) || lattice.minlength < 0.0f) {
    return base::make_error("3MF beam lattice has an invalid minimum length");
  }
  const auto part_styles = context.beam_styles.find(part);
  if (part_styles == context.beam_styles.end() || part_styles->second.empty()) {
    return base::make_error("3MF beam lattice styles are missing");
  }
  const auto styles_it = part_styles->second.find(object.id);
  if (styles_it == part_styles->second.end())
    return base::make_error("3MF beam lattice styles are missing");
  const std::vector<BeamStyle3mf>& styles = styles_it->second;
  // styles[i] belongs to beams[i], so unequal lengths would pair beams with wrong styles or read
  // past the end.
  if (styles.size() != lattice.beams.size())
    return base::make_error("3MF beam lattice styles do not match its beams");

  std::optional<ClipVolume3mf> volume;
  if (lattice.clipping == threemf::ClippingMode::outside) {
    return base::make_error("3MF outside beam lattice clipping is not supported");
  }
  if (lattice.clipping == threemf::ClippingMode::inside) {
    if (styles.empty() || !styles.front().clipping_mesh)
      return base::make_error("3MF lattice clipping mesh is missing");
    // One clipping mesh serves the whole lattice, so its id is read from the first beam's style
    // alone.
    const std::uint32_t id = *styles.front().clipping_mesh;
    if (id == object.id)
      return base::make_error("3MF lattice clipping mesh cannot reference itself");
    const auto clip = model.objects.find(id);
    if (clip == model.objects.end())
      return base::make_error("3MF lattice references a missing clipping mesh");
    if (clip->second.kind != threemf::ObjectKind::mesh)
      return base::make_error("3MF lattice clipping requires a triangle mesh");
    if (clip->second.mesh.beam_lattice)
      return base::make_error("3MF clipping mesh cannot contain a beam lattice");
    // Built once and used for every beam. It is given no matrix, in keeping with shells that are
    // cut before they are placed.
    auto built = clip_lattice_mesh(context, part, model, clip->second);
    if (!built.ok()) return std::move(built).take_error();
    volume = std::move(built).value();
  }

  const TriangleSink sink{context, unit_to_millimetres(model.unit), matrix};
  // Vertex, radius bits and material index of each sphere made so far. If three beams with equal
  // radius and material meet at a vertex, the first emits the sphere and the other two get no cap
  // there; a different radius gets its own sphere.
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> sphere_keys;
  std::vector<MaterialKey3mf> keys;  // the keys the set's third member indexes
  auto key_index = [&](const MaterialKey3mf& key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return i;
    }
    keys.push_back(key);
    return keys.size() - 1;
  };
  const auto& vertices = object.mesh.vertices;
  for (std::size_t i = 0; i < lattice.beams.size(); ++i) {
    const threemf::Beam& beam = lattice.beams[i];
    const BeamStyle3mf& style = styles[i];
    Point3d ends[2];
    const std::uint32_t indices[2] = {beam.v1, beam.v2};
    for (int e = 0; e < 2; ++e) {
      if (indices[e] >= vertices.size())
        return base::make_error("3MF beam references a missing vertex");
      const auto& v = vertices[indices[e]];
      ends[e] = {v[0], v[1], v[2]};
      if (!std::isfinite(ends[e][0]) || !std::isfinite(ends[e][1]) || !std::isfinite(ends[e][2])) {
        return base::make_error("3MF beam contains non-finite coordinates");
      }
    }
    if (!std::isfinite(beam.r1) || !std::isfinite(beam.r2) || !(beam.r1 > 0.0f) ||
        !(beam.r2 > 0.0f)) {
      return base::make_error("3MF beam has an invalid radius");
    }
    const Point3d axis = sub(ends[1], ends[0]);
    const double length_squared = dot(axis, axis);
    // Compared in model units, before scaling; a beam of exactly the minimum length is kept. The
    // zero test is needed for a minimum of 0, as frame_of would divide by zero. Skipping ahead of
    // the sphere set keeps a dropped beam from claiming a sphere that would then never be drawn.
    if (length_squared == 0.0 || std::sqrt(length_squared) < lattice.minlength) continue;

    TriangleProperties properties;
    properties.pid = style.pid;
    // The beam's own index wins over the one from its style. It is used for all three corners, so
    // a beam has one property along its whole length.
    const std::optional<std::uint32_t> index = beam.p1 ? beam.p1 : style.pindex;
    if (index) properties.p = {index, index, index};
    auto property = build_3mf_materials(context, part, model, object, properties);
    if (!property.ok()) return std::move(property).take_error();
    const MaterialKey3mf key = material_key_of(*property);
    CapMode3mf cap1 = style.cap1, cap2 = style.cap2;
    // The set is touched only for sphere caps, because && stops before emplace for the other
    // modes.
    if (cap1 == CapMode3mf::sphere &&
        !sphere_keys.emplace(beam.v1, float_bits(beam.r1), key_index(key)).second) {
      cap1 = CapMode3mf::none;
    }
    if (cap2 == CapMode3mf::sphere &&
        !sphere_keys.emplace(beam.v2, float_bits(beam.r2), key_index(key)).second) {
      cap2 = CapMode3mf::none;
    }
    const BeamFrame f = frame_of(ends[0], ends[1], beam.r1, beam.r2);
    auto done = volume ? tessellate_beams(f, cap1, cap2, *property, sink, *volume)
                       : tessellate_unclipped_beam(f, cap1, cap2, *property, sink);
    if (!done.ok()) return done;
  }
  return {};
}

}  // namespace korvaine::document::threemf_import
