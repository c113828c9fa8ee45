// Drawing text: the DXF conversion of a generated drawing of 10,000 TEXT and 2,000 MTEXT
// entities (about 400,000 characters, DejaVu Sans from fonts-dejavu-core) against a plain
// FreeType loop that loads and decomposes every character's glyph into the same path records
// at the same scale and place (no parsing, no wrapping, one face opened per run). Both read
// the font file once per run. The target is a conversion at least twice as fast as the loop;
// the conversion's time over the loop's is reported as a counter of the loop run.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <chrono>
#include <cstdio>
#include <string>

#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion.h"
#include "formats/dxf/dxf_reader.h"
#include "libs/base/files.h"

namespace {

namespace zm = korvaine::geometry2d;

constexpr const char* font_folder = "/usr/share/fonts/truetype/dejavu";
constexpr double cap_height = 1493;  // "H" of DejaVu Sans

std::string pair(int code, const std::string& value) { return std::to_string(code) + "\n" + value + "\n"; }

std::string make_drawing() {
  std::string out = pair(0, "SECTION") + pair(2, "ENTITIES");
  for (int i = 0; i < 10'000; ++i) {
    // 30 characters each.
    char text[64];
    std::snprintf(text, sizeof text, "Room %04d Kitchen, Pantry 4x5m", i % 10'000);
    out += pair(0, "TEXT") + pair(10, std::to_string(i % 100 * 40)) + pair(20, std::to_string(i / 100 * 5)) +
           pair(40, "2.5") + pair(1, text);
  }
  for (int i = 0; i < 2'000; ++i) {
    // 50 characters each, two paragraphs, a coloured group; wrapped at a width of 60.
    out += pair(0, "MTEXT") + pair(10, std::to_string(i % 50 * 80)) + pair(20, std::to_string(-10 - i / 50 * 12)) +
           pair(40, "2") + pair(41, "60") + pair(71, "1") +
           pair(1, "{\\C1;Note:} fire wall type A4\\Pboth sides gypsum 15mm");
  }
  out += pair(0, "ENDSEC") + pair(0, "EOF");
  return out;
}

const korvaine::dxf::Drawing& drawing() {
  static const korvaine::dxf::Drawing d = *korvaine::dxf::read_dxf(make_drawing());
  return d;
}

double conversion_seconds = 0;

void convert_text(benchmark::State& state) {
  korvaine::document::DxfConversionOptions options;
  options.font_roots = std::vector<std::filesystem::path>{font_folder};
  std::size_t paths = 0;
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto content = korvaine::document::convert_dxf_drawing("bench.dxf", drawing(), std::nullopt, false, options);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (content.failed() || content.items.empty()) state.SkipWithError("the conversion drew no text");
    paths = 0;
    for (const auto& item : content.items) paths += item.geometry.size();
    state.PauseTiming();
    content = {};
    state.ResumeTiming();
  }
  conversion_seconds = total / static_cast<double>(state.iterations());
  state.counters["paths"] = static_cast<double>(paths);
}

// The loop's decomposition into drawing paths: (ox + pen + s·x, oy + s·y).
struct PlainSink {
  zm::GeometryList* out;
  zm::Path path;
  bool open = false;
  double ox, oy, pen, s;
  zm::Point map(const FT_Vector* v) const { return {ox + pen + s * static_cast<double>(v->x), oy + s * static_cast<double>(v->y)}; }
  void close() {
    if (open) out->emplace_back(std::move(path));
    path = {};
    open = false;
  }
};

int plain_move(const FT_Vector* to, void* user) {
  auto* sink = static_cast<PlainSink*>(user);
  sink->close();
  sink->path.start = sink->map(to);
  sink->path.closed = true;
  sink->open = true;
  return 0;
}
int plain_line(const FT_Vector* to, void* user) {
  auto* sink = static_cast<PlainSink*>(user);
  sink->path.segments.emplace_back(zm::LineTo{sink->map(to)});
  return 0;
}
int plain_conic(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* sink = static_cast<PlainSink*>(user);
  sink->path.segments.emplace_back(zm::QuadraticTo{sink->map(c), sink->map(to)});
  return 0;
}
int plain_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* sink = static_cast<PlainSink*>(user);
  sink->path.segments.emplace_back(zm::CubicTo{sink->map(c1), sink->map(c2), sink->map(to)});
  return 0;
}

void plain_freetype_loop(benchmark::State& state) {
  const auto& d = drawing();
  static const FT_Outline_Funcs funcs = {&plain_move, &plain_line, &plain_conic, &plain_cubic, 0, 0};
  std::size_t paths = 0;
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto bytes = korvaine::base::read_file(std::string(font_folder) + "/DejaVuSans.ttf");
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    if (!bytes || FT_New_Memory_Face(library, bytes->data(), static_cast<FT_Long>(bytes->size()), 0, &face) != 0) {
      state.SkipWithError("DejaVu Sans did not open");
      break;
    }
    std::vector<zm::GeometryList> items;
    items.reserve(d.entities.size());
    for (const auto& e : d.entities) {
      const std::string* text = nullptr;
      double x = 0, y = 0, h = 0;
      if (const auto* t = e.as<korvaine::dxf::Text>()) text = &t->text, x = t->first_alignment.x, y = t->first_alignment.y, h = t->height;
      else if (const auto* m = e.as<korvaine::dxf::MText>()) text = &m->text, x = m->insertion.x, y = m->insertion.y, h = m->height;
      if (!text) continue;
      zm::GeometryList& out = items.emplace_back();
      PlainSink sink{&out, {}, false, x, y, 0, h / cap_height};
      for (unsigned char c : *text) {  // the generated texts are ASCII
        FT_UInt index = FT_Get_Char_Index(face, c);
        if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
        FT_Outline_Decompose(&face->glyph->outline, &funcs, &sink);
        sink.close();
        sink.pen += sink.s * static_cast<double>(face->glyph->metrics.horiAdvance);
      }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    paths = 0;
    for (const auto& item : items) paths += item.size();
    state.PauseTiming();
    items = {};
    state.ResumeTiming();
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["paths"] = static_cast<double>(paths);
  if (conversion_seconds > 0) state.counters["conversion_to_loop"] = conversion_seconds / mean;
}

BENCHMARK(convert_text)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(plain_freetype_loop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
