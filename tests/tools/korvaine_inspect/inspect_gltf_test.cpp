// korvaine-inspect over generated glTF files through the production importers: --animate, and
// hand-written glTF 1.0 files in both containers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include <sys/stat.h>

#include "tests/apps/korvaine/src/document/gltf/gltf_animation_fixtures.h"
#include "tests/formats/gltf/gltf1_fixtures.h"
#include "tests/formats/images/image_fixtures.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {
namespace {

namespace fs = std::filesystem;
using gltf::testing::GltfWriter;
using json = nlohmann::json;

// What one run inside the test process left behind: its return value and the text of both streams.
struct Inspected {
  int status = 0;
  std::string out, err;
};

// Parses the arguments and runs the tool. When parsing fails the expectation has already failed
// the test, and the early return keeps the empty result from being dereferenced; the status is
// then still 0.
Inspected inspect(const std::vector<std::string>& arguments) {
  auto options = parse_arguments(arguments);
  EXPECT_TRUE(options.ok()) << options.error();
  Inspected r;
  if (!options.ok()) return r;
  std::ostringstream out, err;
  r.status = run(*options, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The option takes the next argument as a time in seconds. A word that is no number and an option
// with nothing after it are both refused, even when a file is named.
TEST(InspectAnimate, arguments) {
  auto parsed = parse_arguments({"--animate", "1.25", "walk.glb"});
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->animate_s.size(), 1u);
  EXPECT_FLOAT_EQ(parsed->animate_s[0], 1.25f);
  EXPECT_EQ(parsed->files, (std::vector<fs::path>{"walk.glb"}));
  EXPECT_FALSE(parse_arguments({"--animate", "soon", "walk.glb"}).ok());
  EXPECT_FALSE(parse_arguments({"walk.glb", "--animate"}).ok());
}

TEST(InspectAnimate, a_rigid_frame_prints_its_kind_meshes_and_bounds) {
  test_support::TempFolder folder;
  fs::path file = folder.file("rigid.glb", gltf::testing::rigid_animation_writer().glb());
  Inspected r = inspect({"--animate", "1", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("rigid.glb:\n  frame: vertex updates\n  mesh 0: 4 vertices\n"), std::string::npos) << r.out;
  // At 1 s the quad spans x' in [1, 2], y' in [0.5, 1.5] before the parent's 1.5 rad turn
  // about Y: document bounds (cos 1.5, sin 1.5, 0.5) to (2 cos 1.5, 2 sin 1.5, 1.5).
  const std::size_t at = r.out.find("  bounds: ");
  // This has to stop the test, because the position is added to the text pointer below and a
  // failed search gives no usable offset.
  ASSERT_NE(at, std::string::npos) << r.out;
  double b[6];
  // sscanf returns how many numbers it converted, so 6 shows that the line has the full shape
  // before the values are compared.
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "  bounds: %lf %lf %lf to %lf %lf %lf", &b[0], &b[1], &b[2], &b[3], &b[4],
                        &b[5]),
            6);
  const double expected[6] = {std::cos(1.5), std::sin(1.5), 0.5, 2 * std::cos(1.5), 2 * std::sin(1.5), 1.5};
  // The tolerance leaves room for the rounding to six decimals and for single-precision
  // arithmetic. The larger x is 2 cos 1.5 = 0.141474, which is also the text looked for below.
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(b[k], expected[k], 2e-6) << k;
  // Six decimals.
  EXPECT_NE(r.out.find("to 0.14147"), std::string::npos) << r.out;
}

TEST(InspectAnimate, error_frames_and_files_without_animation_exit_1) {
  test_support::TempFolder folder;
  // A line scene rebuilt per frame whose animated scale overflows at 1.5 s.
  GltfWriter w = gltf::testing::unit_square_writer(1, {0, 1});
  w.root["scene"] = 0;
  // The parent's scale multiplies the child's animated one. 1e30 * 1e-30 gives about 1, while 1e30
  // * 1e30 = 1e60 is far above the largest float, about 3.4e38, and becomes infinite.
  std::uint32_t parent = w.push("nodes", {{"children", {0}}, {"scale", {1e30, 1e30, 1e30}}});
  // The scene now starts at the parent alone, so node 0 is reached through it and takes on its
  // scale.
  w.root["scenes"][0]["nodes"] = {parent};
  json animation = json::object();
  // Three keys at 0, 1 and 2 s, each with three scale values. STEP holds a key until the next one,
  // so 0.5 s still has the scale 1e-30 and 1.5 s has 1e30, with no blend between them.
  gltf::testing::add_channel(w, animation, 0, "scale", gltf::testing::add_times(w, {0, 1, 2}),
                             w.add_data(std::vector<float>{1e-30f, 1e-30f, 1e-30f, 1e30f, 1e30f, 1e30f, 1e30f,
                                                           1e30f, 1e30f},
                                        5126, "VEC3", 3),
                             "STEP");
  w.push("animations", animation);
  fs::path lines = folder.file("lines.glb", w.glb());
  Inspected fine = inspect({"--animate", "0.5", lines.string()});
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_NE(fine.out.find("  frame: scene\n"), std::string::npos) << fine.out;
  // The same file as above, one key later: only the sampled time decides between a frame and an
  // error.
  Inspected bad = inspect({"--animate", "1.5", lines.string()});
  EXPECT_EQ(bad.status, 1);
  // The whole error stream is compared, so this text comes without the file name in front.
  EXPECT_EQ(bad.err, "glTF node contains a non-finite transform\n");
  fs::path still = folder.file("still.glb", gltf::testing::unit_square_writer(4, {0, 1, 2}).glb());
  // Time 0 is a valid time, so the failure comes from the file having no animation and not from
  // the argument.
  Inspected none = inspect({"--animate", "0", still.string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "the file has no animation\n");
}

// An opaque image of one colour, small enough to embed; its size is what the material report must
// show as "2 x 2".
std::vector<std::uint8_t> small_png() {
  return test_images::png_bytes(test_images::solid_rgba8(2, 2, 200, 30, 30, 255));
}

// The same asset goes through both containers and must give the same figures. The text file gets
// the image through gltf1_root, the binary one through gltf1_binary.
TEST(InspectGltf1, text_and_binary_files_import) {
  test_support::TempFolder folder;
  const std::string text = gltf::testing::gltf1_root(small_png()).dump();
  fs::path gltf = folder.text_file("old.gltf", text);
  fs::path glb = folder.file("old.glb", gltf::testing::gltf1_binary(gltf::testing::gltf1_root(), 0, "v_img", small_png()));
  for (const fs::path& file : {gltf, glb}) {
    Inspected r = inspect({"--meshes", "--materials", file.string()});
    // The file name is part of the message because both containers run through the same loop body.
    ASSERT_EQ(r.status, 0) << file.filename() << ": " << r.err;
    // The root's mesh_10 and the child's merged mesh (mesh_2's primitive, then mesh_10's).
    EXPECT_NE(r.out.find("  meshes: 3\n  vertices: 9\n  triangles: 3\n"), std::string::npos) << r.out;
    // The base texture, the red base colour (as sRGB bytes) and two-sided materials.
    EXPECT_NE(r.out.find("gltf-image-0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 x 2"), std::string::npos) << r.out;
  }
}

// Every case but the last changes one thing in a working fixture, so the error can be put down to
// that change. The unchanged fixture is imported at the end to show that it does work.
TEST(InspectGltf1, refused_files_give_their_texts) {
  test_support::TempFolder folder;
  // Builds a fresh root for each call, lets `edit` change it and writes it into the folder, so no
  // case sees another's change. `edit` is a plain function pointer, which takes only lambdas
  // without captures.
  auto with = [&](const char* name, void (*edit)(json&)) {
    json root = gltf::testing::gltf1_root(small_png());
    edit(root);
    return folder.text_file(name, root.dump());
  };
  struct Case {
    fs::path file;
    std::string text;  // the end of the error line
  };
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so an
  // importer that simply opened it would hang. It lies beside pipe.gltf because that file names it
  // by a relative URI.
  const fs::path fifo = folder.path() / "pipe.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::uint8_t> binary = gltf::testing::gltf1_binary(gltf::testing::gltf1_root());
  // Bytes 8 to 11 of a binary glTF header hold the total length, lowest byte first, so changing
  // byte 8 makes the declared length differ from the real one.
  binary[8] = static_cast<std::uint8_t>(binary[8] - 1);
  // The version must match as a string: the JSON number 1.0 and the text "1.00" are both refused.
  // The pipe and the web address end in the same buffer error.
  const Case cases[] = {
      {with("float.gltf", [](json& r) { r["asset"]["version"] = 1.0; }), "; not a glTF 1.0 asset"},
      {with("hundredth.gltf", [](json& r) { r["asset"]["version"] = "1.00"; }), "; not a glTF 1.0 asset"},
      {with("lost.gltf", [](json& r) { r["textures"]["tex"]["source"] = "img_9"; }),
       "; missing glTF 1.0 images reference: img_9"},
      {with("pipe.gltf", [](json& r) { r["buffers"]["buf"]["uri"] = "pipe.bin"; }),
       "; could not import glTF 1.0 buffers: "},
      {with("web.gltf", [](json& r) { r["buffers"]["buf"]["uri"] = "http://example.com/data.bin"; }),
       "; could not import glTF 1.0 buffers: "},
      {folder.file("short.glb", binary), "invalid binary glTF 1.0 length"},
  };
  for (const Case& c : cases) {
    Inspected r = inspect({c.file.string()});
    EXPECT_EQ(r.status, 1) << c.file.filename();
    // Searching for the text leaves open what stands around it, such as the path or the detailed
    // reason after "buffers: ".
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.file.filename() << ": " << r.err;
  }
  // The camera a node still names went with the cameras: the file imports (the fixture's
  // child node names one).
  Inspected camera = inspect({with("camera.gltf", [](json&) {}).string()});
  EXPECT_EQ(camera.status, 0) << camera.err;
}

}  // namespace
}  // namespace korvaine::inspect
