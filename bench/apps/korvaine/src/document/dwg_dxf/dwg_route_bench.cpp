// The steps of the DWG route on the largest DWG sample: the DWG read, the binary and the text
// DXF write, and the DXF read of each form. Debian packages no DWG library to compare with, so
// the times stand as they are.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "apps/korvaine/src/document/dwg_dxf/dwg_to_dxf.h"
#include "formats/dwg/dwg_reader.h"
#include "formats/dxf/dxf_reader.h"
#include "libs/base/files.h"

namespace {

using namespace korvaine;

const std::vector<std::uint8_t>& sample_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    auto file = base::read_file(std::string(KORVAINE_DWG_FIXTURES) + "/example_r13.dwg");
    // An unreadable file gives empty bytes instead of stopping here.
    return file.ok() ? *file : std::vector<std::uint8_t>{};
  }();
  return bytes;
}

const dwg::DwgDocument& sample_document() {
  static const dwg::DwgDocument document = [] {
    auto read = dwg::read_dwg(sample_bytes());
    // A failed read leaves an empty document; the error message itself is reported by DwgRead,
    // which reads the same bytes.
    return read.ok() ? std::move(*read) : dwg::DwgDocument{};
  }();
  return document;
}

void DwgRead(benchmark::State& state) {
  for (auto _ : state) {
    auto document = dwg::read_dwg(sample_bytes());
    if (!document.ok()) state.SkipWithError(document.error().c_str());
    benchmark::DoNotOptimize(document);
  }
  // The rate is in bytes of the DWG input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_bytes().size()));
}

void DxfWrite(benchmark::State& state) {
  // The argument is a DxfForm cast to int at registration, so the casts here and there must stay a
  // pair.
  const auto form = static_cast<dxf::DxfForm>(state.range(0));
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = document::write_dwg_as_dxf(sample_document(), form);
    if (!bytes.ok()) state.SkipWithError(bytes.error().c_str());
    // Keeps the size from the last iteration, or 0 if that write failed, for the counter after the
    // loop.
    size = bytes.ok() ? bytes->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["dxf_bytes"] = static_cast<double>(size);
}

void DxfReread(benchmark::State& state) {
  const auto form = static_cast<dxf::DxfForm>(state.range(0));
  // Written once ahead of the loop, so only the read is timed. Returning on failure keeps the loop
  // from dereferencing a result that holds no bytes.
  auto bytes = document::write_dwg_as_dxf(sample_document(), form);
  if (!bytes.ok()) {
    state.SkipWithError(bytes.error().c_str());
    return;
  }
  for (auto _ : state) {
    // The span only views the bytes held outside the loop, so building it copies nothing.
    auto drawing = dxf::read_dxf(std::span<const std::uint8_t>(*bytes));
    if (!drawing.ok()) state.SkipWithError(drawing.error().c_str());
    benchmark::DoNotOptimize(drawing);
  }
}

BENCHMARK(DwgRead)->Unit(benchmark::kMillisecond);
// Each Arg registers a separate run, so binary and text get their own times.
BENCHMARK(DxfWrite)->Arg(static_cast<int>(dxf::DxfForm::binary))->Arg(static_cast<int>(dxf::DxfForm::text))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(DxfReread)->Arg(static_cast<int>(dxf::DxfForm::binary))->Arg(static_cast<int>(dxf::DxfForm::text))
    ->Unit(benchmark::kMillisecond);

}  // namespace
