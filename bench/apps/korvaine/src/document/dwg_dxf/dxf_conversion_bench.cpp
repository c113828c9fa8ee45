// DXF conversion against the DXF reader on the same generated text drawing of 1,000,000
// entities (lines, a fifth of them dashed, light-weight polylines with bulges, arcs, circles,
// ellipses, splines and INSERTs of small blocks), one thread. The target is a conversion time
// of at most half the parse time; the ratio is reported as a counter of the conversion run.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion_internal.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_scene.h"
#include "formats/dxf/dxf_reader.h"

namespace {

std::string pair(int code, const std::string& value) { return std::to_string(code) + "\n" + value + "\n"; }
std::string real(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.7g", v);
  return buffer;
}

std::string make_drawing(int entity_count) {
  std::string out = pair(0, "SECTION") + pair(2, "HEADER") + pair(9, "$ACADVER") + pair(1, "AC1032") +
                    pair(9, "$LTSCALE") + pair(40, "1") + pair(0, "ENDSEC");
  out += pair(0, "SECTION") + pair(2, "TABLES") + pair(0, "TABLE") + pair(2, "LTYPE") + pair(0, "LTYPE") +
         pair(2, "DASHED") + pair(49, "2") + pair(49, "-1") + pair(0, "ENDTAB") + pair(0, "TABLE") +
         pair(2, "LAYER") + pair(0, "LAYER") + pair(2, "Walls") + pair(62, "1") + pair(6, "CONTINUOUS") +
         pair(0, "ENDTAB") + pair(0, "ENDSEC");
  out += pair(0, "SECTION") + pair(2, "BLOCKS") + pair(0, "BLOCK") + pair(2, "Bolt") + pair(10, "0") + pair(20, "0");
  out += pair(0, "CIRCLE") + pair(10, "0") + pair(20, "0") + pair(40, "0.5");
  out += pair(0, "LINE") + pair(10, "-1") + pair(20, "0") + pair(11, "1") + pair(21, "0");
  out += pair(0, "ENDBLK") + pair(0, "ENDSEC");
  out += pair(0, "SECTION") + pair(2, "ENTITIES");
  unsigned state = 1;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0 * 1000.0;
  };
  for (int i = 0; i < entity_count; ++i) {
    const std::string layer = pair(8, i % 3 == 0 ? "Walls" : "0");
    switch (i % 8) {
      case 0:
      case 1:
      case 2: {
        out += pair(0, "LINE") + layer;
        if (i % 5 == 0) out += pair(6, "DASHED");
        // Lines of up to 50 units: a dashed one has about eight dashes.
        double x = next(), y = next();
        out += pair(10, real(x)) + pair(20, real(y)) + pair(11, real(x + next() / 20)) + pair(21, real(y + next() / 20));
        break;
      }
      case 3:
        out += pair(0, "LWPOLYLINE") + layer + pair(90, "3") + pair(70, "1") + pair(10, real(next())) +
               pair(20, real(next())) + pair(42, "0.5") + pair(10, real(next())) + pair(20, real(next())) +
               pair(10, real(next())) + pair(20, real(next()));
        break;
      case 4:
        out += pair(0, "ARC") + layer + pair(10, real(next())) + pair(20, real(next())) + pair(40, "3") +
               pair(50, "15") + pair(51, "200");
        break;
      case 5:
        out += pair(0, "CIRCLE") + layer + pair(10, real(next())) + pair(20, real(next())) + pair(40, "2");
        break;
      case 6:
        if (i % 16 == 6) {
          out += pair(0, "ELLIPSE") + layer + pair(10, real(next())) + pair(20, real(next())) + pair(11, "3") +
                 pair(21, "1") + pair(40, "0.5") + pair(41, "0") + pair(42, "6.283185307179586");
        } else {
          out += pair(0, "SPLINE") + layer + pair(70, "8") + pair(71, "3");
          for (int k = 0; k < 8; ++k) out += pair(40, k < 4 ? "0" : "1");
          for (int k = 0; k < 4; ++k) out += pair(10, real(next())) + pair(20, real(next())) + pair(30, "0");
        }
        break;
      default:
        out += pair(0, "INSERT") + layer + pair(2, "Bolt") + pair(10, real(next())) + pair(20, real(next())) +
               pair(50, "30");
        break;
    }
  }
  out += pair(0, "ENDSEC") + pair(0, "EOF");
  return out;
}

const std::string& drawing_text() {
  static const std::string text = make_drawing(1'000'000);
  return text;
}

double parse_seconds = 0;

void parse_text_dxf(benchmark::State& state) {
  const std::string& text = drawing_text();
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);  // as for the conversion below
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto drawing = korvaine::dxf::read_dxf(text);
    parse_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!drawing.ok()) state.SkipWithError(drawing.error().c_str());
    benchmark::DoNotOptimize(drawing);
    state.PauseTiming();
    drawing = korvaine::dxf::Drawing{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void convert_dxf(benchmark::State& state) {
  auto drawing = korvaine::dxf::read_dxf(drawing_text());
  if (!drawing.ok()) {
    state.SkipWithError(drawing.error().c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    // The previous result is freed and the heap consolidated outside the timed part: a real
    // conversion follows a parse, not the release of another conversion's million items.
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto content = korvaine::document::convert_dxf_drawing("bench.dxf", drawing.value(), std::nullopt, false);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (content.failed()) state.SkipWithError(content.error.c_str());
    benchmark::DoNotOptimize(content);
    state.PauseTiming();
    content = {};
    state.ResumeTiming();
  }
  double mean = total / static_cast<double>(state.iterations());
  if (parse_seconds > 0) state.counters["conversion_to_parse"] = mean / parse_seconds;
}

// The part of the conversion that measures the drawing's 3D content for the 3D decision (the
// 3D walk without storing anything, flat arcs counted by their height as the conversion does),
// on the same 2D drawing.
void measure_3d_content(benchmark::State& state) {
  auto drawing = korvaine::dxf::read_dxf(drawing_text());
  if (!drawing.ok()) {
    state.SkipWithError(drawing.error().c_str());
    return;
  }
  const auto context = korvaine::document::build_conversion_context(drawing.value(), false);
  for (auto _ : state) {
    auto measured = korvaine::document::gather_dxf_scene(context, std::nullopt, {}, {},
                                                         {.segments = false, .triangles = false, .flat_arcs = true});
    if (!measured) state.SkipWithError(measured.error().c_str());
    if (measured) state.counters["segments"] = static_cast<double>(measured->segment_count);
    benchmark::DoNotOptimize(measured);
  }
}

BENCHMARK(parse_text_dxf)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(measure_3d_content)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(convert_dxf)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
