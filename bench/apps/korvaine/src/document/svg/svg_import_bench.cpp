// SVG import speed: one generated document of 200,000 shapes (paths, rounded rectangles with a
// gradient, circles, polylines) in 2,000 transformed, clipped groups with class rules, imported
// by load_svg_file and, on the same bytes in the same run, parsed and cascaded by librsvg
// (rsvg_handle_new_from_data, which does not render).
#include <benchmark/benchmark.h>
#include <librsvg/rsvg.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "apps/korvaine/src/document/svg/svg_import.h"

namespace {

constexpr int group_count = 2'000;
constexpr int shapes_per_group = 100;

std::string make_document() {
  std::string d =
      "<svg xmlns='http://www.w3.org/2000/svg' width='1000mm' height='1000mm' viewBox='0 0 1000 1000'>"
      "<style>.p { fill: #3366cc; stroke: black; stroke-width: 0.2 } .c { fill: orange } .l { fill: none; stroke: red }"
      "</style><defs><linearGradient id='g'><stop offset='0' stop-color='white'/><stop offset='1' stop-color='teal'/>"
      "</linearGradient>";
  for (int g = 0; g < group_count; ++g) {
    d += "<clipPath id='c" + std::to_string(g) + "'><rect width='20' height='20' rx='2'/></clipPath>";
  }
  d += "</defs>";
  for (int g = 0; g < group_count; ++g) {
    const int x = (g % 45) * 22, y = (g / 45) * 22;
    d += "<g transform='translate(" + std::to_string(x) + " " + std::to_string(y) + ") rotate(" + std::to_string(g % 90) +
         " 10 10)' clip-path='url(#c" + std::to_string(g) + ")'>";
    for (int s = 0; s < shapes_per_group; ++s) {
      const std::string a = std::to_string(s % 17), b = std::to_string(s % 13);
      switch (s % 4) {
        case 0: d += "<path class='p' d='M" + a + " " + b + " l3 0 q1 2 -1 3 c-1 0 -2 -1 -2 -2 a1 1 0 0 1 0 -1 z'/>"; break;
        case 1: d += "<rect x='" + a + "' y='" + b + "' width='4' height='3' rx='0.5' fill='url(#g)'/>"; break;
        case 2: d += "<circle class='c' cx='" + a + "' cy='" + b + "' r='1.5'/>"; break;
        default: d += "<polyline class='l' points='" + a + "," + b + " " + b + "," + a + " 5,5 9,2'/>"; break;
      }
    }
    d += "</g>";
  }
  return d + "</svg>";
}

const std::string& document_bytes() {
  static const std::string bytes = make_document();
  return bytes;
}

// The document written once to a temporary file, removed at exit.
struct DocumentFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("korvaine-svg-bench-" + std::to_string(getpid()) + ".svg");
  DocumentFile() { std::ofstream(path, std::ios::binary) << document_bytes(); }
  ~DocumentFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& document_file() {
  static const DocumentFile file;
  return file.path;
}

void korvaine_load_svg_file(benchmark::State& state) {
  const auto& path = document_file();
  for (auto _ : state) {
    auto content = korvaine::document::load_svg_file(path);
    if (content.failed()) state.SkipWithError(content.error.c_str());
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_bytes().size()));
  state.counters["MB"] = static_cast<double>(document_bytes().size()) / 1e6;
}

void librsvg_new_from_data(benchmark::State& state) {
  const std::string& bytes = document_bytes();
  for (auto _ : state) {
    GError* error = nullptr;
    RsvgHandle* handle =
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &error);
    if (!handle) {
      state.SkipWithError(error ? error->message : "librsvg failed");
      if (error) g_error_free(error);
      break;
    }
    g_object_unref(handle);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(korvaine_load_svg_file)->Unit(benchmark::kMillisecond);
BENCHMARK(librsvg_new_from_data)->Unit(benchmark::kMillisecond);

}  // namespace
