// COLLADA import: load_dae_file against assimp's COLLADA importer (no post-processing) on one
// generated file of about 1,000,000 triangles (a 708 x 708 quad grid as three `triangles`
// elements with VERTEX and TEXCOORD inputs, one per material). Peak memory of one load of each
// is measured in forked children before any thread pool starts. Also the rebuild of one
// animation frame of a skinned 100 x 100 grid bent by two joints. Compare the ratios, not the
// absolute times.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apps/korvaine/src/document/dae/dae_animation.h"
#include "apps/korvaine/src/document/dae/dae_import.h"
#include "bench/support/peak_memory.h"
#include "tests/apps/korvaine/src/document/dae/dae_writer.h"
#include "tests/support/temp_folder.h"

namespace {
namespace fs = std::filesystem;
using korvaine::test_support::DaeWriter;

void load_korvaine(const fs::path& path) {
  auto content = korvaine::document::load_dae_file(path);
  // Stops the whole run, so a failed load can't pass for a fast one.
  if (content.failed()) std::abort();
  benchmark::DoNotOptimize(content);
}

void load_assimp(const fs::path& path) {
  Assimp::Importer importer;
  // The importer owns the scene and frees it when the function returns. That release is part of
  // the measured time, as is the destruction of content in load_korvaine.
  const aiScene* scene = importer.ReadFile(path.string(), 0);
  if (!scene) std::abort();
  benchmark::DoNotOptimize(scene);
}

// Positions, texture coordinates and three triangle lists over a grid of side x side quads.
std::string grid_geometry(std::uint32_t side, const std::string& id, bool with_materials) {
  std::string positions, uvs;
  char buffer[64];
  for (std::uint32_t y = 0; y <= side; ++y) {
    for (std::uint32_t x = 0; x <= side; ++x) {
      std::snprintf(buffer, sizeof buffer, "%.4f %.4f %.4f ", x * 0.1, y * 0.1, std::sin(x * 0.05) * std::cos(y * 0.05));
      positions += buffer;
      std::snprintf(buffer, sizeof buffer, "%.5f %.5f ", double(x) / side, double(y) / side);
      uvs += buffer;
    }
  }
  // A grid of side quads has side + 1 vertices per row: 709 × 709 = 502,681 for side 708. The
  // count attributes below are this times 3 for positions and times 2 for texture coordinates.
  const std::uint64_t count = std::uint64_t{side + 1} * (side + 1);
  std::string p[3];
  std::uint64_t triangles[3] = {0, 0, 0};
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      // a and b are neighbours in one row, d and c the vertices above them in the next. For side
      // 100 the first quad has a = 0, b = 1, c = 102 and d = 101. The triangles a b c and a c d
      // share the diagonal a to c and wind the same way.
      const std::uint32_t a = y * (side + 1) + x, b = a + 1, c = a + side + 2, d = c - 1;
      // Materials change in tiles of 64 × 64 quads: the quad at x = 64, y = 64 gets (1 + 1) % 3 =
      // 2.
      const int m = with_materials ? static_cast<int>((x / 64 + y / 64) % 3) : 0;
      for (std::uint32_t v : {a, b, c, a, c, d}) {
        // The index appears twice because each corner takes one number for VERTEX at offset 0 and
        // one for TEXCOORD at offset 1.
        p[m] += std::to_string(v) + ' ' + std::to_string(v) + ' ';
      }
      // Becomes the count attribute, so it must match the corners appended to p[m]. For side 708
      // the three lists add up to 2 × 708 × 708 = 1,002,528.
      triangles[m] += 2;
    }
  }
  std::string out = "<geometry id=\"" + id + "\"><mesh><source id=\"" + id + "-pos\"><float_array id=\"" + id +
                    "-pos-array\" count=\"" + std::to_string(3 * count) + "\">" + positions +
                    "</float_array><technique_common><accessor source=\"#" + id + "-pos-array\" count=\"" +
                    std::to_string(count) +
                    "\" stride=\"3\"><param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/>"
                    "<param name=\"Z\" type=\"float\"/></accessor></technique_common></source><source id=\"" + id +
                    "-uv\"><float_array id=\"" + id + "-uv-array\" count=\"" + std::to_string(2 * count) + "\">" + uvs +
                    "</float_array><technique_common><accessor source=\"#" + id + "-uv-array\" count=\"" +
                    std::to_string(count) +
                    "\" stride=\"2\"><param name=\"S\" type=\"float\"/><param name=\"T\" type=\"float\"/></accessor>"
                    "</technique_common></source><vertices id=\"" + id + "-verts\"><input semantic=\"POSITION\" source=\"#" +
                    id + "-pos\"/></vertices>";
  for (int m = 0; m < 3; ++m) {
    // The skinned grid fills list 0 alone, so no empty elements are written for the other two.
    if (triangles[m] == 0) continue;
    out += "<triangles count=\"" + std::to_string(triangles[m]) + "\" material=\"m" + std::to_string(m) +
           "\"><input semantic=\"VERTEX\" source=\"#" + id + "-verts\" offset=\"0\"/><input semantic=\"TEXCOORD\" source=\"#" +
           id + "-uv\" offset=\"1\" set=\"0\"/><p>" + p[m] + "</p></triangles>";
  }
  return out + "</mesh></geometry>";
}

// The constructor writes both files into the folder and then measures the two peaks, so the files
// exist before a load needs them. The folder is declared ahead of the paths that are built from
// it.
struct Input {
  korvaine::test_support::TempFolder folder;
  fs::path path, skinned;
  double korvaine_peak_mib = 0, assimp_peak_mib = 0;
  Input() {
    path = folder.path() / "grid.dae";
    skinned = folder.path() / "skinned.dae";
    {
      // The block ends the life of this writer and its large strings before the second file is
      // built and the memory measured.
      DaeWriter writer;
      const char* colors[3] = {"1 0 0 1", "0 1 0 1", "0 0 1 1"};
      std::string bindings;
      for (int m = 0; m < 3; ++m) {
        const std::string name = "fx" + std::to_string(m);
        writer.add_effect(name, std::string("<phong><diffuse><color>") + colors[m] + "</color></diffuse></phong>");
        // The symbols m0 to m2 must be the same as the material attributes written by
        // grid_geometry.
        bindings += korvaine::test_support::instance_material("m" + std::to_string(m), name + "-material");
      }
      writer.geometries.push_back(grid_geometry(708, "grid", true));
      writer.nodes.push_back("<node id=\"n\">" + korvaine::test_support::instance_geometry("grid", bindings) + "</node>");
      writer.write(path);
    }
    {
      // Every grid vertex is weighted between two joints by its x; the second joint turns.
      const std::uint32_t side = 100, count = (side + 1) * (side + 1);
      std::string weights, vcount, v;
      for (std::uint32_t i = 0; i < count; ++i) {
        // Vertices are stored row by row, so the remainder by 101 is the column. The weight of the
        // second joint grows from 0 at the left edge to 1 at the right: vertex 151 is in column 50
        // and gets 0.5 from each joint.
        const double w = double(i % (side + 1)) / side;
        weights += std::to_string(1.0 - w) + " " + std::to_string(w) + " ";
        vcount += "2 ";
        // Pairs of joint index and weight index, two per vertex as vcount says. Vertex 3 becomes
        // "0 6 1 7", since its weights are entries 6 and 7.
        v += "0 " + std::to_string(2 * i) + " 1 " + std::to_string(2 * i + 1) + " ";
      }
      DaeWriter writer;
      writer.geometries.push_back(grid_geometry(side, "g", false));
      // The inverse bind matrices are the identity for root and a shift of -5 in x for tip. The
      // latter undoes the offset of 5 in the tip node below, so the two must change together. The
      // grid is 100 × 0.1 = 10 units wide, which puts tip at its middle.
      writer.controllers.push_back(
          "<controller id=\"k\"><skin source=\"#g\">" + korvaine::test_support::name_source("k-j", {"root", "tip"}, "JOINT") +
          korvaine::test_support::float_source("k-i", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                                        1, 0, 0, -5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
          "<source id=\"k-w\"><float_array id=\"k-w-array\">" + weights +
          "</float_array><technique_common><accessor source=\"#k-w-array\" count=\"" + std::to_string(2 * count) +
          "\" stride=\"1\"><param name=\"WEIGHT\" type=\"float\"/></accessor></technique_common></source>"
          "<joints><input semantic=\"JOINT\" source=\"#k-j\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#k-i\"/></joints>"
          "<vertex_weights count=\"" + std::to_string(count) + "\"><input semantic=\"JOINT\" source=\"#k-j\" offset=\"0\"/>"
          "<input semantic=\"WEIGHT\" source=\"#k-w\" offset=\"1\"/><vcount>" + vcount + "</vcount><v>" + v +
          "</v></vertex_weights></skin></controller>");
      writer.nodes.push_back("<node id=\"root\"><node id=\"tip\"><matrix>1 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1</matrix></node></node>");
      writer.nodes.push_back("<node id=\"n\"><instance_controller url=\"#k\"/></node>");
      writer.animations.push_back(
          "<animation id=\"a\">" + korvaine::test_support::float_source("a-in", {0, 1}, 1, {"TIME"}) +
          korvaine::test_support::float_source("a-out", {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                                          0, -1, 0, 5, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
          "<sampler id=\"a-s\"><input semantic=\"INPUT\" source=\"#a-in\"/><input semantic=\"OUTPUT\" source=\"#a-out\"/>"
          "</sampler><channel source=\"#a-s\" target=\"tip/transform\"/></animation>");
      writer.write(skinned);
    }
    // A forked child has only the thread that called fork, so a pool started earlier would have no
    // workers there. Both measurements therefore come before any load in this process.
    korvaine_peak_mib = korvaine::bench::peak_mib([this] { load_korvaine(path); });
    assimp_peak_mib = korvaine::bench::peak_mib([this] { load_assimp(path); });
  }
};

// Built on first use. Each benchmark calls this before its own load, so the measurements in the
// constructor come first whichever benchmark runs first.
Input& input() {
  static Input instance;
  return instance;
}

void BM_dae_korvaine(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) load_korvaine(in.path);
  state.counters["peak_MiB"] = in.korvaine_peak_mib;
}

void BM_dae_assimp(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) load_assimp(in.path);
  state.counters["peak_MiB"] = in.assimp_peak_mib;
}

void BM_dae_skinned_frame(benchmark::State& state) {
  Input& in = input();
  auto content = korvaine::document::load_dae_file(in.skinned);
  // The animation is optional in the imported content and is dereferenced in the loop, so its
  // absence has to stop the run here.
  if (content.failed() || !content.animation) std::abort();
  float t = 0.0f;
  for (auto _ : state) {
    auto frame = korvaine::document::evaluate_dae_animation(*content.animation, t);
    // The result is a variant; anything but a scene ends the run instead of being timed as a
    // frame.
    if (!std::holds_alternative<korvaine::document::Scene3d>(frame)) std::abort();
    benchmark::DoNotOptimize(frame);
    // Moves on by a hundredth so that successive iterations ask for different times.
    t += 0.01f;
  }
}

// A fixed count spares the library's search for an iteration count, which would repeat these long
// loads.
BENCHMARK(BM_dae_korvaine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_dae_assimp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_dae_skinned_frame)->Unit(benchmark::kMillisecond);

}  // namespace
