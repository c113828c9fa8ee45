#include "platform/shell/texture_upload.h"

#include "platform/shell/render_state.h"

namespace korvaine::shell {

using base::make_error;

namespace {
constexpr uintptr_t uploaded_id_bit = uintptr_t(1) << (sizeof(uintptr_t) * 8 - 1);
}  // namespace

UploadedTexture::UploadedTexture(std::shared_ptr<TextureRegistry> registry, ImTextureID id,
                                 std::string name, uint32_t width, uint32_t height)
    : registry_(std::move(registry)), id_(id), name_(std::move(name)), width_(width), height_(height) {}

UploadedTexture::~UploadedTexture() {
  if (registry_) registry_->add_release(reinterpret_cast<uintptr_t>(id_));
}

uintptr_t TextureRegistry::next_id() {
  std::lock_guard lock(mutex_);
  return uploaded_id_bit | ++counter_;
}

void TextureRegistry::add_registration(Registration registration) {
  std::lock_guard lock(mutex_);
  registrations_.push_back(std::move(registration));
}

void TextureRegistry::add_release(uintptr_t id) {
  std::lock_guard lock(mutex_);
  releases_.push_back(id);
}

std::vector<TextureRegistry::Registration> TextureRegistry::take_registrations() {
  std::lock_guard lock(mutex_);
  return std::exchange(registrations_, {});
}

std::vector<uintptr_t> TextureRegistry::take_releases() {
  std::lock_guard lock(mutex_);
  return std::exchange(releases_, {});
}

base::Result<TextureHandle> upload_texture(const RenderState& state, const TextureUpload& upload) {
  const std::string where = "Texture \"" + upload.name + "\": ";
  if (upload.width == 0 || upload.height == 0) return make_error(where + "the image is empty");
  if (upload.rgba.size() != size_t(upload.width) * upload.height * 4) {
    return make_error(where + std::to_string(upload.rgba.size()) + " bytes for " +
                      std::to_string(upload.width) + " × " + std::to_string(upload.height) +
                      " RGBA8 pixels");
  }
  const uint32_t limit = state.device.limits().max_texture_dimension_2d;
  if (upload.width > limit || upload.height > limit) {
    return make_error(where + "a side exceeds the limit of " + std::to_string(limit) + " pixels");
  }
  // The sampler decodes sRGB for targets that take linear light, as the vector shader does.
  const bool linear_target = gpu::is_srgb_format(state.target_format) ||
                             state.target_format == gpu::TextureFormat::rgba16f;
  auto texture = state.device.create_texture(
      {.label = upload.name,
       .size = {upload.width, upload.height, 1},
       .format = linear_target ? gpu::TextureFormat::rgba8_srgb : gpu::TextureFormat::rgba8_unorm,
       .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst});
  if (!texture) return std::move(texture).take_error();
  state.queue.write_texture({.texture = &*texture},
                            {reinterpret_cast<const std::byte*>(upload.rgba.data()), upload.rgba.size()},
                            {}, {upload.width, upload.height, 1});
  auto view = texture->create_view();
  if (!view) return std::move(view).take_error();
  const uintptr_t id = state.textures->next_id();
  state.textures->add_registration({id, std::move(*view), upload.linear_filter});
  return TextureHandle(std::make_shared<UploadedTexture>(
      state.textures, reinterpret_cast<ImTextureID>(id), upload.name, upload.width, upload.height));
}

}  // namespace korvaine::shell
