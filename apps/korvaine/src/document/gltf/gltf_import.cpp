#include "apps/korvaine/src/document/gltf/gltf_import.h"

#include <algorithm>
#include <cstring>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"
#include "apps/korvaine/src/document/gltf/gltf_import_internal.h"
#include "libs/base/files.h"
#include "libs/base/huge_pages.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using base::make_error;
namespace fs = std::filesystem;

constexpr std::uint64_t file_limit_bytes = 1ull << 30;

// Reads the first 8 bytes of an open file.
base::Result<std::array<std::uint8_t, 8>> read_header(const base::RegularFile& file) {
  std::array<std::uint8_t, 8> header{};
  auto filled = file.read_at(0, header);
  if (!filled) return make_error(filled.error());
  if (*filled < header.size()) return make_error("the file ends before the 8-byte header");
  return header;
}

ImportedContent content_from(base::Result<GltfImport> import) {
  if (!import) return ImportedContent::failure(import.error());
  return convert_gltf_scene(std::move(*import));
}

}  // namespace

bool is_unhandled_gltf_extension(std::string_view name) {
  return !gltf::is_importer_required_extension(name);
}

std::string combine_gltf_parse_errors(std::string_view reader_error,
                                      std::string_view adapter_message) {
  std::string out = "could not parse glTF 2.0 file: ";
  out.append(reader_error);
  out.append("; ");
  out.append(adapter_message);
  return out;
}

base::Result<GltfImport> import_gltf_images(gltf::ParsedGltf parsed,
                                            const std::optional<fs::path>& base_folder) {
  auto webp_sources = gltf::read_webp_sources(parsed);
  if (!webp_sources) return base::prefix_error("glTF ", webp_sources.error());
  gltf::ValidateOptions options;
  // Required extensions the importer implements itself are taken out of the reader's judgement.
  options.caller_handles_extension = [](std::string_view name) { return !is_unhandled_gltf_extension(name); };
  options.webp_sources = std::move(*webp_sources);
  auto bin = parsed.bin_chunk;
  auto document = gltf::validate_gltf(std::move(parsed), options);
  if (!document) return base::context_error("validate glTF 2.0 file", document.error());
  // The buffer budget is checked on the declared lengths before any buffer is read.
  auto total = gltf::declared_buffer_bytes(*document);
  if (!total) return make_error("glTF buffer size overflow");
  if (*total > gltf_buffer_budget_bytes) return make_error("glTF exceeds the 4 GiB buffer budget");
  auto buffers = gltf::import_gltf_buffers(*document, bin, base_folder);
  if (!buffers) return base::context_error("import glTF buffers", buffers.error());
  // The budget reads the system's memory figures; a file without images needs none.
  const std::uint64_t budget = document->images.empty() ? 0 : gltf_texture_budget_pixels();
  auto images = collect_gltf_image_data(*document, *buffers, base_folder,
                                        gltf_webp_images(*document), budget);
  if (!images) return make_error(images.error());
  GltfImport import;
  import.images = std::move(*images);
  import.document = std::move(*document);
  import.buffers = std::move(*buffers);
  return import;
}

ImportedContent load_gltf_file(const fs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  const bool glb_name = base::ascii_iequals(extension, "glb");
  base::RegularFile::Failure failure;
  auto file = base::RegularFile::open(path, file_limit_bytes, failure);
  if (!file) {
    switch (failure.step) {
      case base::RegularFile::Failure::Step::too_large:
        return ImportedContent::failure("glTF file is too large (maximum size is 1024 MiB)");
      case base::RegularFile::Failure::Step::not_regular:
        return ImportedContent::failure(glb_name
                                            ? "could not read glTF header: not a regular file"
                                            : "could not open glTF 2.0 file: " + file.error());
      default:
        return ImportedContent::failure(failure.text("could not inspect glTF file"));
    }
  }
  if (glb_name) {
    auto header = read_header(*file);
    if (!header) return ImportedContent::failure("could not read glTF header: " + header.error());
    bool glb = std::memcmp(header->data(), "glTF", 4) == 0;
    std::uint32_t version = header->at(4) | header->at(5) << 8 | header->at(6) << 16 |
                            std::uint32_t(header->at(7)) << 24;
    if (glb && version == 1) return content_from(read_binary_gltf1(path));
  }
  auto bytes = file->read_all();
  if (!bytes) return ImportedContent::failure("could not open glTF 2.0 file: " + bytes.error());
  auto parsed =
      gltf::parse_gltf(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
  if (!parsed) {
    if (base::ascii_iequals(extension, "gltf")) {
      auto legacy = load_gltf1_text(path);
      if (legacy) return convert_gltf_scene(std::move(*legacy));
      return ImportedContent::failure(combine_gltf_parse_errors(parsed.error(), legacy.error()));
    }
    return ImportedContent::failure("could not parse glTF 2.0 file: " + parsed.error());
  }
  fs::path base = path.parent_path();
  if (base.empty()) base = ".";
  return content_from(import_gltf_images(std::move(*parsed), base));
}

ImportedContent load_gltf_from_slice(std::span<const std::uint8_t> bytes) {
  // The import owns its copy (the buffers refer into it); a large one may take huge pages.
  std::vector<std::uint8_t> copy;
  copy.reserve(bytes.size());
  base::advise_huge_pages(copy);
  copy.assign(bytes.begin(), bytes.end());
  auto parsed = gltf::parse_gltf(std::make_shared<const std::vector<std::uint8_t>>(std::move(copy)));
  if (!parsed) return ImportedContent::failure("could not parse embedded GLB: " + parsed.error());
  return content_from(import_gltf_images(std::move(*parsed), std::nullopt));
}

base::Result<Scene3d> load_embedded_glb(std::span<const std::uint8_t> bytes) {
  ImportedContent content = load_gltf_from_slice(bytes);
  if (content.failed()) return make_error(content.error);
  if (!content.scene) return make_error("embedded GLB contains no 3D scene");
  return std::move(*content.scene);
}

}  // namespace korvaine::document
