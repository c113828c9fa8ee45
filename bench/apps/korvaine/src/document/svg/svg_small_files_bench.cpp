// The fixed cost of importing small SVG files: 200 icon-sized documents (a few paths with
// their path data, shapes, groups with transforms and opacity, an occasional style sheet or
// gradient, and in a quarter of them short text labels, as on labelled layouts), each imported by load_svg_file and, from the same file in the same run, parsed
// and cascaded by librsvg (rsvg_handle_new_from_file, which does not render). The two run in
// turn over the whole set, A B A B …; the counters give each side's median time per file and
// the median of the pairwise ratios (korvaine over librsvg).
//
// KORVAINE_SVG_SMALL_FILES=<folder> takes the first 200 .svg files under that folder (in path
// order) instead of the generated set; files that either side refuses are left out.
#include <benchmark/benchmark.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "apps/korvaine/src/document/svg/svg_import.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t file_count = 200;

// A path of `segments` relative curves and lines around (x, y), as icon editors write them.
std::string path_data(int seed, int segments) {
  std::string d = "m " + std::to_string(2 + seed % 7) + "." + std::to_string(seed % 1000) + " 1.5";
  for (int s = 0; s < segments; ++s) {
    const int a = (seed * 31 + s * 17) % 200 - 100, b = (seed * 13 + s * 29) % 200 - 100;
    const std::string x = std::to_string(a / 100.0), y = std::to_string(b / 100.0);
    switch (s % 4) {
      case 0: d += " c " + x + " " + y + " " + y + " " + x + " " + x + " " + x; break;
      case 1: d += " l " + y + " " + x; break;
      case 2: d += " h " + x + " v " + y; break;
      default: d += " s " + y + " " + y + " " + x + " " + y; break;
    }
  }
  return d + " z";
}

std::string icon(int n) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" height=\"16px\" width=\"16px\" viewBox=\"0 0 16 16\">\n";
  if (n % 5 == 0) d += "<style>.a { fill: #2e3436 } .b { fill-opacity: 0.35; stroke: none }</style>\n";
  if (n % 7 == 0) {
    d += "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"16\" y2=\"16\" gradientUnits=\"userSpaceOnUse\">"
         "<stop offset=\"0\" stop-color=\"#3584e4\"/><stop offset=\"1\" stop-color=\"#1a5fb4\"/></linearGradient></defs>\n";
  }
  d += "<g fill=\"#2e3436\" transform=\"translate(" + std::to_string(n % 3) + " 0)\">\n";
  const int paths = 1 + n % 6;
  for (int p = 0; p < paths; ++p) {
    d += "  <path d=\"" + path_data(n * 7 + p, 12 + (n + p) % 40) + "\"";
    if (n % 5 == 0) d += p % 2 ? " class=\"b\"" : " class=\"a\"";
    if (n % 7 == 0 && p == 0) d += " fill=\"url(#g)\"";
    if (p % 3 == 2) d += " fill-opacity=\"0.5\"";
    d += "/>\n";
  }
  if (n % 3 == 0) d += "  <rect x=\"1\" y=\"1\" width=\"6\" height=\"4\" rx=\"1\" opacity=\"0.35\"/>\n";
  if (n % 4 == 1) d += "  <circle cx=\"8\" cy=\"8\" r=\"2.5\" fill=\"none\" stroke=\"#2e3436\" stroke-width=\"1.5\"/>\n";
  if (n % 4 == 3) {
    static constexpr const char* labels[] = {"A", "B", "Mode", "Ring 2"};
    for (int t = 0; t <= n % 4; ++t) {
      d += "  <text x=\"" + std::to_string(1 + 3 * t) + "\" y=\"14\" style=\"font-size:3;text-anchor:start\">" +
           labels[t] + "</text>\n";
    }
  }
  d += "</g>\n</svg>\n";
  return d;
}

// The generated icons, written once to a temporary folder that is removed at exit.
struct GeneratedIcons {
  fs::path folder = fs::temp_directory_path() / ("korvaine-svg-small-" + std::to_string(getpid()));
  std::vector<fs::path> files;
  GeneratedIcons() {
    fs::create_directories(folder);
    for (std::size_t n = 0; n < file_count; ++n) {
      files.push_back(folder / ("icon" + std::to_string(n) + ".svg"));
      std::ofstream(files.back(), std::ios::binary) << icon(static_cast<int>(n));
    }
  }
  ~GeneratedIcons() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

bool korvaine_reads(const fs::path& path) { return !korvaine::document::load_svg_file(path).failed(); }

bool librsvg_reads(const fs::path& path) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(path.c_str(), &error);
  if (error) g_error_free(error);
  if (!handle) return false;
  g_object_unref(handle);
  return true;
}

std::vector<fs::path> chosen_files() {
  if (const char* folder = std::getenv("KORVAINE_SVG_SMALL_FILES")) {
    std::vector<fs::path> all;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->is_regular_file() && it->path().extension() == ".svg") all.push_back(it->path());
    }
    std::sort(all.begin(), all.end());
    std::vector<fs::path> chosen;
    for (const fs::path& path : all) {
      if (chosen.size() == file_count) break;
      if (korvaine_reads(path) && librsvg_reads(path)) chosen.push_back(path);
    }
    return chosen;
  }
  static const GeneratedIcons icons;
  return icons.files;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void small_files_against_librsvg(benchmark::State& state) {
  const std::vector<fs::path> files = chosen_files();
  if (files.empty()) {
    state.SkipWithError("no SVG files to read");
    return;
  }
  using clock = std::chrono::steady_clock;
  std::vector<double> korvaine_ms, librsvg_ms, ratios;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (const fs::path& path : files) {
      auto content = korvaine::document::load_svg_file(path);
      if (content.failed()) state.SkipWithError(content.error.c_str());
      benchmark::DoNotOptimize(content);
    }
    const auto t1 = clock::now();
    for (const fs::path& path : files) {
      GError* error = nullptr;
      RsvgHandle* handle = rsvg_handle_new_from_file(path.c_str(), &error);
      if (!handle) {
        state.SkipWithError(error ? error->message : "librsvg failed");
        if (error) g_error_free(error);
        return;
      }
      g_object_unref(handle);
    }
    const auto t2 = clock::now();
    const double n = static_cast<double>(files.size());
    korvaine_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / n);
    librsvg_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count() / n);
    ratios.push_back(korvaine_ms.back() / librsvg_ms.back());
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["korvaine_ms_per_file"] = median(korvaine_ms);
  state.counters["librsvg_ms_per_file"] = median(librsvg_ms);
  state.counters["korvaine_over_librsvg"] = median(ratios);
}

BENCHMARK(small_files_against_librsvg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
