// glTF 1.0 files: read, rewritten as 2.0, then validated and imported with the 1.0 texts.
#include "apps/korvaine/src/document/gltf_legacy/gltf_legacy.h"

#include <cstring>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"
#include "formats/gltf/gltf1_adapter.h"
#include "libs/base/files.h"

namespace korvaine::document {
namespace {

using base::make_error;
namespace fs = std::filesystem;

// Largest file read_file accepts, 1 GiB. The limit goes to the open call, ahead of the read that
// brings the whole file into memory.
constexpr std::uint64_t file_limit_bytes = 1ull << 30;

// The parent folder relative URIs resolve against; none when the path has none.
std::optional<fs::path> base_folder_of(const fs::path& path) {
  if (!path.has_parent_path()) return std::nullopt;
  return path.parent_path();
}

// Open and read failures both come back as the file library's own error text, so the two callers
// can put their own words in front.
base::Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  base::RegularFile::Failure failure;
  auto file = base::RegularFile::open(path, file_limit_bytes, failure);
  if (!file) return make_error(file.error());
  auto bytes = file->read_all();
  if (!bytes) return make_error(bytes.error());
  return std::move(*bytes);
}

}  // namespace

// Each stage works on the result of the one before it, and the first failure returns with a
// message for that stage; no partial import comes out.
base::Result<GltfImport> import_gltf1_root(gltf::ParsedGltf parsed,
                                           const std::optional<fs::path>& base_folder) {
  // Taken before `parsed` is moved into validation, since the buffer import below still needs it.
  auto bin = parsed.bin_chunk;
  auto document = gltf::validate_gltf(std::move(parsed));
  if (!document) return make_error("could not validate converted glTF 1.0: " + document.error());
  // The declared sizes are summed and checked before import_gltf_buffers runs, so a document over
  // the budget is refused before its buffers are brought in.
  auto total = gltf::declared_buffer_bytes(*document);
  if (!total) return make_error("glTF buffer size overflow");
  if (*total > gltf_buffer_budget_bytes) return make_error("glTF exceeds the 4 GiB buffer budget");
  auto buffers = gltf::import_gltf_buffers(*document, bin, base_folder);
  if (!buffers) return make_error("could not import glTF 1.0 buffers: " + buffers.error());
  auto images = collect_gltf_image_data(*document, *buffers, base_folder, gltf_webp_images(*document),
                                        gltf_texture_budget_pixels());
  if (!images) return make_error("could not import glTF 1.0 images: " + images.error());
  // Filled only now, because the image step above still reads both the document and the buffers
  // that are moved here.
  GltfImport import;
  import.images = std::move(*images);
  import.document = std::move(*document);
  import.buffers = std::move(*buffers);
  return import;
}

base::Result<GltfImport> read_binary_gltf1(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return make_error("could not read glTF 1.0 file: " + bytes.error());
  // The bytes go in under shared ownership, where the text path lends them for the call. A rewrite
  // error is returned as it stands, without the prefix that read errors get.
  auto parsed = gltf::rewrite_binary_gltf1(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
  if (!parsed) return std::move(parsed).take_error();
  return import_gltf1_root(std::move(*parsed), base_folder_of(path));
}

base::Result<GltfImport> load_gltf1_text(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return make_error("could not open glTF 1.0 file: " + bytes.error());
  auto parsed = gltf::rewrite_gltf1_text(*bytes);
  if (!parsed) return std::move(parsed).take_error();
  return import_gltf1_root(std::move(*parsed), base_folder_of(path));
}

}  // namespace korvaine::document
