#include "apps/korvaine/src/document/fbx/fbx_import.h"

#include <sys/mman.h>

#include <cstring>
#include <set>

#include "apps/korvaine/src/color_space/decoded_image.h"
#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/color_space/resize.h"
#include "apps/korvaine/src/document/fbx/fbx_animation.h"
#include "apps/korvaine/src/document/fbx/fbx_material.h"
#include "apps/korvaine/src/document/fbx/fbx_meshes.h"
#include "apps/korvaine/src/document/fbx/fbx_opacity.h"
#include "apps/korvaine/src/document/materials/material_textures.h"
#include "formats/fbx/fbx_reader.h"
#include "libs/base/files.h"
#include "libs/base/parallel.h"
#include "libs/base/text.h"

namespace korvaine::document {

namespace {

// The file mapped read-only: the reader works on the bytes in place and a sparse or partly
// cached file costs no copy.
class MappedFile {
 public:
  static base::Result<MappedFile> map(const base::RegularFile& file) {
    MappedFile mapped;
    mapped.size_ = file.size();
    if (mapped.size_ > 0) {
      void* data = ::mmap(nullptr, mapped.size_, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
      if (data == MAP_FAILED) return base::make_error("could not read FBX file: " + base::errno_text());
      mapped.data_ = data;
    }
    return mapped;
  }
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::uint64_t size_ = 0;
};

base::Result<std::vector<SceneTexture>> decode_embedded_textures(const fbx::FbxScene& scene,
                                                                 color_space::DecodedImageBudget& budget) {
  std::vector<SceneTexture> out;
  std::set<std::string> seen;
  for (const fbx::FbxTexture& texture : scene.textures) {
    if (texture.content.empty()) continue;
    std::string key = fbx_texture_key(texture);
    if (!seen.insert(key).second) continue;
    if (texture.content.size() > fbx_max_embedded_texture_bytes) {
      return base::make_error("FBX texture " + texture.name + " exceeds the " +
                              std::to_string(fbx_max_embedded_texture_bytes >> 20) + " MiB safety limit");
    }
    // The content decides the format; the key's extension only when the content is not
    // recognised.
    auto decoded = color_space::decode_image_bytes(texture.content, std::filesystem::path(key));
    if (!decoded) {
      return base::make_error("could not decode embedded FBX texture " + key + ": " + decoded.error());
    }
    std::string label = "FBX texture " + texture.name;
    if (auto alone = color_space::check_decoded_image_budget(budget.budget_pixels, 0, decoded->width,
                                                             decoded->height, label);
        !alone) {
      return std::move(alone).take_error();
    }
    auto added = admit_scene_texture(budget, out, key, std::move(*decoded), TextureResize::tent, "FBX textures");
    if (!added) return std::move(added).take_error();
  }
  return out;
}

}  // namespace

ImportedContent load_fbx_file(const std::filesystem::path& path) { return load_fbx_file_with(path, {}); }

ImportedContent load_fbx_file_with(const std::filesystem::path& path, const FbxImportOptions& options) {
  try {
    // Opened without blocking, so a FIFO fails as not a regular file.
    base::RegularFile::Failure failure;
    auto file = base::RegularFile::open(path, fbx_max_file_bytes, failure);
    if (!file) {
      switch (failure.step) {
        case base::RegularFile::Failure::Step::too_large:
          return ImportedContent::failure("FBX file is too large (maximum size is " +
                                          std::to_string(fbx_max_file_bytes >> 20) + " MiB)");
        case base::RegularFile::Failure::Step::not_regular:
          return ImportedContent::failure("FBX file is not a regular file");
        default:
          return ImportedContent::failure(failure.text("could not inspect FBX file"));
      }
    }
    if (!base::is_valid_utf8(path.native())) {
      return ImportedContent::failure("FBX paths must contain valid Unicode");
    }
    fbx::FbxReadOptions read_options;
    read_options.max_input_bytes = fbx_max_file_bytes;
    const FbxParallelFor pool = base::for_each_on_pool;
    read_options.parallel_for = pool;
    base::Result<fbx::FbxScene> scene = base::make_error("");
    {
      // The mapping lives only as long as the reader needs it.
      auto mapped = MappedFile::map(*file);
      if (!mapped) return ImportedContent::failure(mapped.error());
      scene = fbx::read_fbx(mapped->bytes(), read_options);
    }
    if (!scene) return ImportedContent::failure("could not parse FBX file: " + scene.error());

    color_space::DecodedImageBudget budget{options.budget_pixels ? *options.budget_pixels
                                                                 : color_space::decoded_image_budget_pixels()};
    auto textures = decode_embedded_textures(*scene, budget);
    if (!textures) return ImportedContent::failure(textures.error());

    // An animated file keeps its scene for the frames, with the rebuild cache the conversion
    // records; otherwise nothing keeps it and the conversion may consume it.
    std::vector<FbxClip> clips = fbx_clips(*scene);
    FbxRebuildCache cache;
    std::vector<FbxMeshOrigin> origins;
    base::Result<Scene3d> converted = base::make_error("");
    if (clips.empty()) {
      converted = convert_fbx_meshes(std::move(*scene), std::move(*textures), {.parallel_for = pool});
    } else {
      converted = convert_fbx_meshes(*scene, std::move(*textures),
                                     {.parallel_for = pool, .cache = &cache, .origins = &origins});
    }
    if (!converted) return ImportedContent::failure(converted.error());
    Scene3d out = std::move(*converted);

    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    load_material_textures_with_budget(out, folder, nullptr, budget.budget_pixels);
    index_scene_materials(out);
    attach_companion_opacity(out, folder, budget);
    clear_opaque_texture_alpha(out);

    ImportedContent content;
    if (!clips.empty()) {
      auto state = std::make_shared<FbxAnimationData>();
      state->textures = out.textures;
      state->materials.resize(scene->materials.size());
      for (std::size_t m = 0; m < out.meshes.size() && m < origins.size(); ++m) {
        std::optional<SurfaceMaterial3d>& slot =
            origins[m].material ? state->materials[*origins[m].material] : state->default_material;
        if (!slot) slot = out.meshes[m].material;
      }
      state->mesh_count = out.meshes.size();
      for (const FbxClip& clip : clips) state->total_duration_s += clip.duration_s;
      state->clips = std::move(clips);
      if (cache.rebuild_per_mesh && !cache.mesh_sources.empty() && cache.mesh_sources.size() == out.meshes.size() &&
          out.segments.empty()) {
        state->cache = std::move(cache);
      }
      state->scene = std::move(*scene);
      content.animation = AnimationSource{std::shared_ptr<const FbxAnimationData>(std::move(state))};
    }
    content.scene = std::move(out);
    return content;
  } catch (const std::bad_alloc&) {
    return ImportedContent::failure("FBX import ran out of memory");
  }
}

}  // namespace korvaine::document
