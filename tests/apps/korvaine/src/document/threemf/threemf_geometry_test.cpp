// Beam lattices and lattice clipping.
#include <gtest/gtest.h>

#include "apps/korvaine/src/document/threemf/threemf_internal.h"
#include "tests/apps/korvaine/src/document/threemf/threemf_test_package.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::document::threemf_import {
namespace {

using test_support::load_model;
using test_support::mesh_xml;
using test_support::model_xml;
using test_support::triangle_count;

// Colour 0 of group 50 is red and colour 1 green; the tests pick them with `pid`, `pindex` and
// `p1`.
const std::string colors =
    "<m:colorgroup id='50'><m:color color='#ff0000'/><m:color color='#00ff00'/></m:colorgroup>";

// Object 1: a lattice over `vertices` with the given beams; `clip` is an extra object.
std::string lattice_model(const std::vector<std::array<double, 3>>& vertices,
                          const std::string& lattice_attributes, const std::string& beams,
                          const std::string& clip = "") {
  // The extra attributes land in the same tag as `minlength` and `radius`, so they must not repeat
  // either one: a duplicate attribute is not well-formed XML. That is why the negative minimum
  // length case below writes its own lattice tag.
  const std::string lattice = "<b:beamlattice minlength='0.0001' radius='0.1' " +
                              lattice_attributes + "><b:beams>" + beams +
                              "</b:beams></b:beamlattice>";
  // Only object 1 is a build item. A clipping object is there to be referenced and is not drawn
  // itself.
  return model_xml(
      colors + clip + "<object id='1'>" + mesh_xml(vertices, {}, lattice) + "</object>",
      "<item objectid='1'/>");
}

// The tube has 16 sides of two triangles each, which makes 32. Each end adds 224 triangles for a
// sphere, 112 for a hemisphere or 16 for a flat cap, so the totals are 480, 256 and 64.
TEST(ThreemfBeams, triangle_counts_per_cap_mode) {
  struct Case {
    const char* caps;
    std::size_t triangles;
  };
  const Case cases[] = {
      {"cap='sphere'", 32 + 2 * 224},
      {"cap='hemisphere'", 32 + 2 * 112},
      {"cap='butt'", 32 + 2 * 16},
  };
  for (const Case& c : cases) {
    auto content =
        load_model(lattice_model({{0, 0, 0}, {0, 0, 5}}, c.caps, "<b:beam v1='0' v2='1'/>"));
    test_support::expect_valid_content(content);
    if (!content.failed()) {
      EXPECT_EQ(triangle_count(*content.scene), c.triangles) << c.caps;
    }
  }
  // `cap2` overrides the lattice's cap mode at the second end alone: 32 for the tube, 112 for the
  // hemisphere and 16 for the flat end make 160.
  auto mixed = load_model(lattice_model({{0, 0, 0}, {0, 0, 5}}, "cap='hemisphere'",
                                        "<b:beam v1='0' v2='1' cap2='butt'/>"));
  ASSERT_FALSE(mixed.failed()) << mixed.error;
  EXPECT_EQ(triangle_count(*mixed.scene), 32u + 112u + 16u);
}

// No cap mode is given here, and the counts show that spheres are the default. The four beams meet
// at vertex 0, whose sphere is built once: four tubes with four outer spheres make 1024 triangles,
// and the shared sphere brings them to 1248.
TEST(ThreemfBeams, one_sphere_per_vertex_radius_and_material) {
  const std::string beams =
      "<b:beam v1='0' v2='1'/><b:beam v1='0' v2='2'/><b:beam v1='0' v2='3'/><b:beam v1='0' "
      "v2='4'/>";
  auto content = load_model(
      lattice_model({{0, 0, 0}, {5, 0, 0}, {0, 5, 0}, {-5, 0, 0}, {0, -5, 0}}, "", beams));
  test_support::expect_valid_content(content);
  EXPECT_EQ(triangle_count(*content.scene), 4u * (32 + 224) + 224u);
  // A different colour at the shared vertex gives that beam its own sphere there.
  const std::string coloured = "<b:beam v1='0' v2='1'/><b:beam v1='0' v2='2' p1='1'/>";
  // The first beam takes the lattice's default colour 0, the second picks colour 1. Nothing is
  // shared then: each beam has its tube and two spheres, 480 triangles, in a mesh of its own
  // colour.
  auto two =
      load_model(lattice_model({{0, 0, 0}, {5, 0, 0}, {0, 5, 0}}, "pid='50' pindex='0'", coloured));
  ASSERT_FALSE(two.failed()) << two.error;
  EXPECT_EQ(two.scene->meshes.size(), 2u);
  EXPECT_EQ(triangle_count(*two.scene), 2u * (32 + 2 * 224));
}

TEST(ThreemfBeams, short_and_zero_length_beams_are_skipped) {
  // Of the three beams just the first is drawn, giving 32 + 2 * 16 = 64 triangles. The second
  // joins vertex 1 to itself, and the third is 0.00001 long, below the minimum length of 0.0001.
  // Neither is an error.
  auto content = load_model(
      lattice_model({{0, 0, 0}, {0, 0, 5}, {0, 0, 5.00001}}, "cap='butt'",
                    "<b:beam v1='0' v2='1'/><b:beam v1='1' v2='1'/><b:beam v1='1' v2='2'/>"));
  test_support::expect_valid_content(content);
  EXPECT_EQ(triangle_count(*content.scene), 64u);
}

TEST(ThreemfBeams, failures_of_the_lattice) {
  const std::vector<std::array<double, 3>> two{{0, 0, 0}, {0, 0, 5}};
  struct Case {
    const char* name;
    std::string model;
    std::string error;
  };
  // Several cases depend on the order of the checks. The outside-clipping case names mesh 2, which
  // its model does not contain, and still expects the message about the mode, so the mode must be
  // refused before the mesh is looked up. The components case does supply object 3, but one that
  // holds a component instead of triangles.
  const Case cases[] = {
      {"zero radius", lattice_model(two, "", "<b:beam v1='0' v2='1' r1='0'/>"),
       "3MF beam has an invalid radius"},
      {"negative radius", lattice_model(two, "", "<b:beam v1='0' v2='1' r2='-1'/>"),
       "3MF beam has an invalid radius"},
      {"missing vertex", lattice_model(two, "", "<b:beam v1='0' v2='7'/>"),
       "3MF beam references a missing vertex"},
      {"outside clipping",
       lattice_model(two, "clippingmode='outside' clippingmesh='2'", "<b:beam v1='0' v2='1'/>"),
       "3MF outside beam lattice clipping is not supported"},
      {"clipping without mesh",
       lattice_model(two, "clippingmode='inside'", "<b:beam v1='0' v2='1'/>"),
       "3MF lattice clipping mesh is missing"},
      {"clipping itself",
       lattice_model(two, "clippingmode='inside' clippingmesh='1'", "<b:beam v1='0' v2='1'/>"),
       "3MF lattice clipping mesh cannot reference itself"},
      {"clipping missing",
       lattice_model(two, "clippingmode='inside' clippingmesh='3'", "<b:beam v1='0' v2='1'/>"),
       "3MF lattice references a missing clipping mesh"},
      {"clipping components",
       lattice_model(two, "clippingmode='inside' clippingmesh='3'", "<b:beam v1='0' v2='1'/>",
                     "<object id='3'><components><component objectid='1'/></components></object>"),
       "3MF lattice clipping requires a triangle mesh"},
      {"ball mode", lattice_model(two, "ballmode='all'", "<b:beam v1='0' v2='1'/>"),
       "3MF beam lattice ball extensions are not supported"},
      {"negative minimum length",
       model_xml("<object id='1'>" +
                     mesh_xml(two, {},
                              "<b:beamlattice minlength='-1' radius='1'><b:beams><b:beam v1='0' "
                              "v2='1'/></b:beams></b:beamlattice>") +
                     "</object>",
                 "<item objectid='1'/>"),
       "3MF beam lattice has an invalid minimum length"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_model(c.model).error, c.error) << c.name;
}

// --- Clipping ---

std::string clip_cube(const std::array<std::string, 6>& face_extra = {}, bool inside_out = false,
                      double size = 1.0) {
  // Scaling is done from the origin, so a size of 10 puts the top face at z = 10. Passing
  // `inside_out` reverses the winding, and `face_extra` adds material attributes per face.
  std::vector<std::array<double, 3>> vertices = test_support::cube_vertices();
  for (auto& v : vertices) {
    for (double& c : v) c *= size;
  }
  return "<object id='2'>" +
         mesh_xml(vertices, test_support::cube_triangles(face_extra, inside_out)) + "</object>";
}

// The volume of object 2 in a parsed model, built with a context over an empty package.
base::Result<ClipVolume3mf> volume_of(const std::string& model_text) {
  // The context needs a package, so a zip file with one empty entry stands behind it. The folder
  // is declared first and is therefore removed last, after the archive opened from it has been
  // destroyed.
  test_support::TempFolder folder;
  const auto path = folder.path() / "empty.zip";
  test_support::write_zip(path, {{"x", "", false}});
  auto archive = zip::ZipArchive::open_file(path);
  if (!archive.ok()) return std::move(archive).take_error();
  const Package3mf package{std::move(archive).value()};
  auto model = parse_3mf_model(model_text, false);
  if (!model.ok()) return std::move(model).take_error();
  // The key must equal the part name passed to clip_lattice_mesh below. The maps are locals
  // declared ahead of the context, so they outlive it.
  const std::map<std::string, Model> parts{{"3D/3dmodel.model", *model}};
  const std::map<std::string, TextureSamplers> samplers;
  const std::map<std::string, BeamStyles> styles;
  Build3mfContext context{.scene = {},
                          .instance_path = {},
                          .parts = parts,
                          .texture_samplers = samplers,
                          .beam_styles = styles,
                          .package = package};
  // Calling the clipping step directly shows its planes and its own error texts, with no lattice
  // involved. The model must define object 2, since `at` throws otherwise.
  return clip_lattice_mesh(context, "3D/3dmodel.model", parts.begin()->second,
                           parts.begin()->second.objects.at(2));
}

// The two triangles of each face lie on one plane and count once. A plane holds the points whose
// dot product with the normal equals the offset, so the top face at z = 1 has normal (0, 0, 1) and
// offset 1. Reversed winding must not flip the normals inwards, or the clipping would keep the
// wrong side.
TEST(ThreemfClipping, a_cube_gives_six_outward_planes_whatever_its_winding) {
  for (bool inside_out : {false, true}) {
    auto volume = volume_of(model_xml(clip_cube({}, inside_out), "<item objectid='2'/>"));
    ASSERT_TRUE(volume.ok()) << volume.error();
    ASSERT_EQ(volume->planes.size(), 6u);
    EXPECT_EQ(volume->planes[0].normal, (Point3d{0, 0, -1}));
    EXPECT_DOUBLE_EQ(volume->planes[0].offset, 0.0);
    EXPECT_EQ(volume->planes[1].normal, (Point3d{0, 0, 1}));
    EXPECT_DOUBLE_EQ(volume->planes[1].offset, 1.0);
    EXPECT_EQ(volume->planes[3].normal, (Point3d{1, 0, 0}));
    EXPECT_EQ(volume->planes[0].property.kind, TriangleProperty3mf::Kind::none);
  }
}

TEST(ThreemfClipping, clipping_meshes_must_be_closed_convex_and_of_one_material_per_plane) {
  // Taking one triangle away leaves its three edges with a face on one side only, which is enough
  // to open the mesh.
  std::vector<std::string> open = test_support::cube_triangles();
  open.pop_back();
  // An L: the cube with its top-right quarter notched out, as a closed mesh.
  const std::vector<std::array<double, 3>> l_vertices{{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0},
                                                      {1, 2, 0}, {0, 2, 0}, {0, 0, 1}, {2, 0, 1},
                                                      {2, 1, 1}, {1, 1, 1}, {1, 2, 1}, {0, 2, 1}};
  // Vertices 0 to 5 outline the bottom and 6 to 11 lie straight above them. These eight triangles
  // fill the bottom and the top, with opposite windings so that both face outwards.
  std::vector<std::string> l_triangles{"0 2 1", "0 3 2", "0 5 3",  "3 5 4",
                                       "6 7 8", "6 8 9", "6 9 11", "9 10 11"};
  // Adds two wall triangles for each of the six outline edges, which closes the mesh. The modulo
  // joins the last corner to the first: for k = 5 the triangles are `5 0 6` and `5 6 11`. The wall
  // over edge 3-4 lies in x = 1 while vertex 1 is at x = 2, beyond that plane, so the volume is
  // not convex.
  for (int k = 0; k < 6; ++k) {
    const int a = k, b = (k + 1) % 6;
    l_triangles.push_back(std::to_string(a) + " " + std::to_string(b) + " " +
                          std::to_string(b + 6));
    l_triangles.push_back(std::to_string(a) + " " + std::to_string(b + 6) + " " +
                          std::to_string(a + 6));
  }
  std::array<std::string, 6> split{};
  split[0] = "pid='50' p1='0'";
  std::vector<std::string> split_triangles = test_support::cube_triangles(split);
  // Triangle 1 is the second half of face 0. Giving it colour 1 while triangle 0 keeps colour 0
  // puts two materials on one plane.
  split_triangles[1] = "0 2 3 pid='50' p1='1'";
  struct Case {
    const char* name;
    std::string object;
    std::string error;
  };
  // The degenerate case repeats a vertex and so has no area. Its single triangle is also an open
  // mesh, so the expected text requires the degenerate check to come before the closedness check.
  const Case cases[] = {
      {"open", "<object id='2'>" + mesh_xml(test_support::cube_vertices(), open) + "</object>",
       "3MF lattice clipping mesh must be closed"},
      {"L-shaped", "<object id='2'>" + mesh_xml(l_vertices, l_triangles) + "</object>",
       "3MF lattice clipping requires a convex volume"},
      {"two colours on one face",
       "<object id='2'>" + mesh_xml(test_support::cube_vertices(), split_triangles) + "</object>",
       "3MF clipping faces on the same plane must share a material"},
      {"degenerate face",
       "<object id='2'>" + mesh_xml(test_support::cube_vertices(), {"0 1 1"}) + "</object>",
       "3MF clipping mesh contains a degenerate face"},
  };
  for (const Case& c : cases) {
    auto volume = volume_of(model_xml(colors + c.object, "<item objectid='2'/>"));
    ASSERT_FALSE(volume.ok()) << c.name;
    EXPECT_EQ(volume.error(), c.error) << c.name;
  }
}

TEST(ThreemfClipping, beams_are_cut_and_capped_in_the_colour_of_the_face) {
  std::array<std::string, 6> faces{};
  faces[1] = "pid='50' p1='1'";  // the top face is green
  const std::string clip = clip_cube(faces, false, 10.0);
  const std::string mode = "cap='butt' clippingmode='inside' clippingmesh='2'";
  struct Case {
    const char* name;
    std::vector<std::array<double, 3>> ends;
    std::size_t meshes;  // 0: nothing left
  };
  // The clipping cube ends at z = 10. The second beam runs from 5 to 15 and is cut there; the
  // third starts at 12 and disappears.
  const Case cases[] = {
      {"inside", {{5, 5, 2}, {5, 5, 8}}, 1},
      {"crossing the top", {{5, 5, 5}, {5, 5, 15}}, 2},
      {"outside", {{5, 5, 12}, {5, 5, 18}}, 0},
  };
  for (const Case& c : cases) {
    auto content = load_model(lattice_model(c.ends, mode, "<b:beam v1='0' v2='1'/>", clip));
    // The lattice is the only build item, so clipping all of it away leaves an empty model, which
    // is reported as an error.
    if (c.meshes == 0) {
      EXPECT_EQ(content.error, "3MF contains no supported drawable geometry") << c.name;
      continue;
    }
    test_support::expect_valid_content(content);
    ASSERT_EQ(content.scene->meshes.size(), c.meshes) << c.name;
    EXPECT_LE(content.scene->bounds.max[2], 10.0 + 1e-9) << c.name;
    if (c.meshes == 1) {
      // An uncut beam keeps its 32 tube triangles and two flat caps of 16.
      EXPECT_EQ(triangle_count(*content.scene), 64u) << c.name;
    } else {
      // Mesh 0 is the beam and mesh 1 the cut surface, which takes the green of the clipping face,
      // not the beam's own material.
      EXPECT_EQ(content.scene->meshes[1].material.base_color, (Rgba8{0, 255, 0, 255})) << c.name;
      // Sixteen side edges and sixteen diagonals cross the plane: a fan of 32.
      EXPECT_EQ(content.scene->meshes[1].indices.size(), 32u * 3) << c.name;
      // Normals are stored as flat x, y, z triples, so index 2 and each third one after it are the
      // z components. The cut surface must face up, out of the cube.
      for (std::size_t i = 2; i < content.scene->meshes[1].normals.size(); i += 3) {
        EXPECT_NEAR(content.scene->meshes[1].normals[i], 1.0, 1e-9) << c.name;
      }
    }
  }
  // The beam's end point is inside the cube, but its default sphere of radius 0.1 would reach z =
  // 10.05. This checks that caps are clipped as well as tubes.
  auto sphere =
      load_model(lattice_model({{5, 5, 9.95}, {5, 5, 2}}, "clippingmode='inside' clippingmesh='2'",
                               "<b:beam v1='0' v2='1'/>", clip));
  test_support::expect_valid_content(sphere);
  EXPECT_LE(sphere.scene->bounds.max[2], 10.0 + 1e-9);
}

}  // namespace
}  // namespace korvaine::document::threemf_import
