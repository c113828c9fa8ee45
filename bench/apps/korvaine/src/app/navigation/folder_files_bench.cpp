// list_folder_files on a generated folder of 100,000 entries (mixed extensions, a few symbolic
// links) against GIO's enumerator over the same folder in the same run: name and type, regular
// files with a supported extension, ordered by the same key.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/korvaine/src/app/navigation/folder_files.h"

namespace {

namespace fs = std::filesystem;

// The generated folder, made once per process and removed at exit.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "korvaine-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path = pattern;
    static constexpr const char* extensions[] = {".dxf", ".stl", ".txt", ".STEP", ".png",
                                                 ".obj", ".glb", ".md",  ".svg",  ".log"};
    for (int i = 0; i < 100000; ++i) {
      const fs::path file = path / ("file" + std::to_string(i) + extensions[i % 10]);
      if (i % 1000 == 999) {
        fs::create_symlink(path / ("file" + std::to_string(i - 1) + extensions[(i - 1) % 10]), file);
      } else {
        std::ofstream(file).put('x');
      }
    }
  }
  ~Folder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

const Folder& folder() {
  static const Folder generated;
  return generated;
}

void BM_list_folder_files(benchmark::State& state) {
  const fs::path opened = folder().path / "file0.dxf";
  for (auto _ : state) {
    std::vector<fs::path> files = korvaine::app::list_folder_files(opened);
    benchmark::DoNotOptimize(files.data());
    state.counters["files"] = static_cast<double>(files.size());
  }
}
BENCHMARK(BM_list_folder_files)->Unit(benchmark::kMillisecond);

void BM_gio_enumerate_children(benchmark::State& state) {
  const fs::path& dir = folder().path;
  for (auto _ : state) {
    std::vector<fs::path> files;
    GFile* gfile = g_file_new_for_path(dir.c_str());
    GFileEnumerator* entries = g_file_enumerate_children(
        gfile, "standard::name,standard::type", G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    while (entries) {
      GFileInfo* info = g_file_enumerator_next_file(entries, nullptr, nullptr);
      if (!info) break;
      const fs::path name = g_file_info_get_name(info);
      if (g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR &&
          korvaine::app::is_supported_extension(name)) {
        files.push_back(dir / name);
      }
      g_object_unref(info);
    }
    if (entries) g_object_unref(entries);
    g_object_unref(gfile);
    korvaine::app::sort_paths_by_file_name(files);
    benchmark::DoNotOptimize(files.data());
    state.counters["files"] = static_cast<double>(files.size());
  }
}
BENCHMARK(BM_gio_enumerate_children)->Unit(benchmark::kMillisecond);

}  // namespace
