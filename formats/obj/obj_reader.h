// Korvaine's reader for Wavefront OBJ geometry and MTL material libraries.
//
// The reader delivers what the importer triangulates and unifies itself: faces are not
// triangulated, the position / normal / texture-coordinate indices stay separate, point
// elements (`p`) are skipped and every segment of a line element (`l`) arrives as a face of
// two corners. Each model holds only the vertices its faces use (in first-use order), so a
// file with many groups never repeats its whole vertex list per model. Indices that name no
// vertex are passed on as `obj_missing_index`, so the importer reports them with its own text.
//
// Large files are parsed in chunks on oneTBB's pool; the result does not depend on the chunking.
// The document is plain data and safe to move between threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::obj {

inline constexpr std::uint32_t obj_missing_index = 0xFFFFFFFFu;

struct ObjModel {
  std::string name;
  std::optional<std::uint32_t> material_index;  // into ObjDocument::materials
  std::vector<double> positions;                // three per vertex
  std::vector<double> vertex_colors;            // three per vertex, or empty
  std::vector<double> normals;                  // three per entry
  std::vector<double> texcoords;                // two per entry
  std::vector<std::uint32_t> indices;           // position index per corner
  std::vector<std::uint32_t> face_arities;      // corners per face
  std::vector<std::uint32_t> normal_indices;    // one per corner, or empty
  std::vector<std::uint32_t> texcoord_indices;  // one per corner, or empty
};

using Rgb = std::array<double, 3>;

struct MtlMaterial {
  std::string name;
  std::optional<Rgb> ka, kd, ks, ke;
  std::optional<double> ns, d, ni;
  std::optional<std::string> map_ka, map_kd, map_ks, bump, map_ns, map_d;
  std::optional<std::uint8_t> illum;
  // Every other statement: keyword → the rest of its line (the last statement wins).
  std::map<std::string, std::string> extra;
};

struct ObjDocument {
  std::vector<ObjModel> models;
  std::vector<MtlMaterial> materials;
  // Set when a material library named by the file could not be read or parsed.
  std::optional<std::string> material_error;
};

struct ObjReadOptions {
  // Returns the text of the material library `name` (an `mtllib` argument). Without a
  // callback, libraries are not loaded.
  std::function<base::Result<std::string>(std::string_view name)> load_material_library;
  // Called with the bytes parsed so far (monotonic, at most once per chunk).
  std::function<void(std::uint64_t parsed_bytes)> progress;
  // Parse large inputs in parallel chunks of about this many bytes (cut at line ends).
  bool parallel = true;
  std::size_t chunk_bytes = 4u << 20;
};

// Parses OBJ text. Errors name the line: "line 12: invalid number \"1.2.3\" in v statement".
base::Result<ObjDocument> read_obj(std::string_view text, const ObjReadOptions& options = {});

// Reads the file (at most `max_bytes`) and parses it; material libraries are read from the
// file's folder unless the options bring their own loader.
base::Result<ObjDocument> read_obj_file(const std::filesystem::path& path,
                                        ObjReadOptions options = {},
                                        std::uint64_t max_bytes = 1ull << 30);

// Parses one MTL library.
base::Result<std::vector<MtlMaterial>> read_mtl(std::string_view text);

}  // namespace korvaine::obj
