// Window surface and swapchain: sRGB BGRA8 preferred, FIFO presentation, recreation on
// resize. Swapchain images are wrapped as textures so passes and copies track them as usual.
#include "platform/gpu/surface.h"

#include <SDL2/SDL_vulkan.h>

#include <algorithm>

#include "platform/gpu/vk_internal.h"

namespace korvaine::gpu {

using base::make_error;
using base::Result;
using namespace detail;

namespace detail {

// State behind a Surface. The surface handle lasts for the object's whole life, while the
// swapchain, its image wrappers and the semaphores are built together by configure() and torn down
// together by destroy_swapchain(). A null swapchain with zero width and height means there is
// nothing to present to. Holding shared pointers to the instance and device keeps both alive until
// the Vulkan handles made from them are destroyed.
struct SurfaceObject {
  std::shared_ptr<InstanceObject> instance;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  std::shared_ptr<DeviceObject> device;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0, height = 0;
  std::vector<std::shared_ptr<TextureObject>> images;
  std::vector<VkSemaphore> present_semaphores;  // one per image
  // Semaphore handed to vkAcquireNextImageKHR. The image index is known only after that call, so
  // these semaphores rotate by frame instead of belonging to an image.
  struct AcquireSlot {
    VkSemaphore semaphore = VK_NULL_HANDLE;
    uint64_t wait_value = 0;  // submission after which the semaphore is free again
  };
  std::vector<AcquireSlot> acquire_slots;
  // Counts acquire attempts and is not reset with the swapchain, so the first slot used after a
  // rebuild can be any of them.
  uint64_t frame = 0;
  // Set by acquire() and read by present(), which stores its submission's value in the same slot;
  // the two calls must therefore alternate.
  size_t current_slot = 0;

  // Returns the object to its unconfigured state but keeps the surface, device and format. Does
  // nothing before a device is set, and may be called again when there is no swapchain left.
  void destroy_swapchain() {
    if (!device) return;
    VkDevice vk = device->core->device;
    {
      // Waiting for the device uses its queue, which other threads submit to under this lock.
      std::lock_guard lock(device->queue_mutex);
      vkDeviceWaitIdle(vk);
    }
    device->poll(false);
    // The wrappers refer to images the swapchain owns, so they are released before it is
    // destroyed.
    images.clear();
    for (VkSemaphore s : present_semaphores) vkDestroySemaphore(vk, s, nullptr);
    present_semaphores.clear();
    for (auto& slot : acquire_slots) vkDestroySemaphore(vk, slot.semaphore, nullptr);
    acquire_slots.clear();
    if (swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(vk, swapchain, nullptr);
    swapchain = VK_NULL_HANDLE;
    width = height = 0;
  }

  // Vulkan requires a surface's swapchains to be gone before the surface itself is destroyed,
  // hence this order.
  ~SurfaceObject() {
    destroy_swapchain();
    if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
  }
};

}  // namespace detail

// The special members are defined here, where SurfaceObject is a complete type and its destructor
// can run.
Surface::Surface() = default;
Surface::Surface(Surface&&) noexcept = default;
Surface& Surface::operator=(Surface&&) noexcept = default;
Surface::~Surface() = default;

Result<Surface> Surface::create_for_sdl_window(const Instance& instance, void* sdl_window) {
  if (!instance || !instance.object()->window_system) {
    return make_error("The GPU instance was created without window-system support");
  }
  auto object = std::make_unique<SurfaceObject>();
  object->instance = instance.object();
  if (!SDL_Vulkan_CreateSurface(static_cast<SDL_Window*>(sdl_window), instance.object()->instance,
                                &object->surface)) {
    // Resets the handle so that the destructor, which runs on this return, does not try to destroy
    // a surface that was never created.
    object->surface = VK_NULL_HANDLE;
    return make_error(std::string("Creating the window's Vulkan surface failed: ") + SDL_GetError());
  }
  Surface surface;
  surface.object_ = std::move(object);
  return surface;
}

// Asks about the adapter's one chosen queue family, since presentation support in Vulkan is a
// property of a queue family and surface pair.
bool Surface::is_supported_by(const Adapter& adapter) const {
  VkBool32 supported = VK_FALSE;
  vkGetPhysicalDeviceSurfaceSupportKHR(adapter.object()->physical, adapter.object()->queue_family,
                                       object_->surface, &supported);
  return supported == VK_TRUE;
}

TextureFormat Surface::format() const { return from_vk_format(object_->format); }
uint32_t Surface::width_px() const { return object_->width; }
uint32_t Surface::height_px() const { return object_->height; }

// Builds or rebuilds the swapchain for the given size. Errors found before the old swapchain is
// destroyed leave it in place; a failed creation leaves none, and acquire() then reports outdated.
// A zero size is a success that also leaves none.
Result<void> Surface::configure(const Device& device, uint32_t width_px, uint32_t height_px) {
  SurfaceObject& s = *object_;
  // On a change of device, the old swapchain and semaphores must be destroyed through the device
  // that made them, so this comes before s.device is replaced.
  if (s.device && s.device != device.object()) s.destroy_swapchain();
  s.device = device.object();
  const AdapterObject& adapter = *device.adapter().object();
  VkPhysicalDevice physical = adapter.physical;
  if (!is_supported_by(device.adapter())) {
    return make_error("The GPU adapter cannot present to this window");
  }
  VkSurfaceCapabilitiesKHR caps;
  VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, s.surface, &caps);
  if (result != VK_SUCCESS) return make_error(vk_error("Reading the surface capabilities", result));
  VkExtent2D extent{width_px, height_px};
  // A current extent of UINT32_MAX means the swapchain decides the window's size. Any other value
  // is binding: a request for 800x600 on a surface fixed at 1024x768 gives 1024x768, so width_px()
  // and height_px() can differ from the arguments.
  if (caps.currentExtent.width != UINT32_MAX) extent = caps.currentExtent;
  extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
  extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
  if (width_px == 0 || height_px == 0 || extent.width == 0 || extent.height == 0) {
    s.destroy_swapchain();  // minimised: nothing to present to
    return {};
  }

  uint32_t count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, s.surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, s.surface, &count, formats.data());
  VkSurfaceFormatKHR chosen{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  // UNORM first: the window then blends in sRGB-encoded space, as SVG, CAD viewers and the
  // toolkit's own colours expect; the renderers encode in their shaders for such a target.
  for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB,
                          VK_FORMAT_R8G8B8A8_SRGB}) {
    auto it = std::find_if(formats.begin(), formats.end(), [&](const VkSurfaceFormatKHR& f) {
      return f.format == wanted && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    });
    if (it != formats.end()) {
      chosen = *it;
      break;
    }
  }
  if (chosen.format == VK_FORMAT_UNDEFINED) {
    return make_error("The window offers no 8-bit sRGB or UNORM BGRA/RGBA surface format");
  }

  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  uint32_t texture_usage = TextureUsage::render_attachment;
  // Copy usages are optional for surfaces. The Vulkan flags and the wrapper's own flags are
  // extended in step, so the texture advertises just what its images were created with.
  if (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) {
    usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    texture_usage |= TextureUsage::copy_src;
  }
  if (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) {
    usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    texture_usage |= TextureUsage::copy_dst;
  }
  // One image above the driver's minimum, so acquiring is less likely to block. A maximum of 0
  // means no limit: a minimum of 2 gives 3 images, but 2 if the maximum is also 2.
  uint32_t images = std::max(caps.minImageCount + 1, 2u);
  if (caps.maxImageCount > 0) images = std::min(images, caps.maxImageCount);

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = s.surface;
  info.minImageCount = images;
  info.imageFormat = chosen.format;
  info.imageColorSpace = chosen.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  // Without opaque support, x & -x keeps the lowest set bit, because exactly one mode must be
  // passed: supported bits 2 and 8 (10) give 2.
  info.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VkCompositeAlphaFlagBitsKHR(caps.supportedCompositeAlpha &
                                                          -caps.supportedCompositeAlpha);
  info.presentMode = VK_PRESENT_MODE_FIFO_KHR;  // always available; vertical sync
  info.clipped = VK_TRUE;
  // The old swapchain's images may still be in use: wait, then replace it outright.
  s.destroy_swapchain();
  s.device = device.object();
  VkDevice vk = device.object()->core->device;
  result = vkCreateSwapchainKHR(vk, &info, nullptr, &s.swapchain);
  if (result != VK_SUCCESS) {
    s.swapchain = VK_NULL_HANDLE;
    return make_error(vk_error("Creating the swapchain", result));
  }
  device.object()->swapchains_created.fetch_add(1, std::memory_order_relaxed);
  s.format = chosen.format;
  s.width = extent.width;
  s.height = extent.height;
  // The driver may create more images than the requested minimum, so the real count is read back
  // and sizes everything below.
  vkGetSwapchainImagesKHR(vk, s.swapchain, &count, nullptr);
  std::vector<VkImage> vk_images(count);
  vkGetSwapchainImagesKHR(vk, s.swapchain, &count, vk_images.data());
  VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  for (uint32_t i = 0; i < count; ++i) {
    auto texture = std::make_shared<TextureObject>();
    texture->core = device.object()->core;
    texture->label = "korvaine window swapchain image";
    texture->image = vk_images[i];
    // The image belongs to the swapchain and goes away with it, not with this wrapper.
    texture->owned = false;
    texture->descriptor = {.label = texture->label,
                           .size = {extent.width, extent.height, 1},
                           .mip_level_count = 1,
                           .sample_count = 1,
                           .format = from_vk_format(chosen.format),
                           .usage = texture_usage};
    texture->global.resize(1);
    s.images.push_back(std::move(texture));
    VkSemaphore present = VK_NULL_HANDLE;
    vkCreateSemaphore(vk, &semaphore, nullptr, &present);
    s.present_semaphores.push_back(present);
  }
  // One slot more than there are images: 3 images give 4 slots. New slots have wait_value 0, so
  // their first use waits for nothing.
  s.acquire_slots.resize(count + 1);
  for (auto& slot : s.acquire_slots) vkCreateSemaphore(vk, &semaphore, nullptr, &slot.semaphore);
  return {};
}

// Takes the next image for drawing, blocking without a time limit if need be. On outdated the
// caller should configure() again; on lost the device has been marked as lost.
AcquireStatus Surface::acquire(SurfaceTexture& out) {
  SurfaceObject& s = *object_;
  if (s.swapchain == VK_NULL_HANDLE || !s.device) return AcquireStatus::outdated;
  DeviceObject& device = *s.device;
  VkDevice vk = device.core->device;
  s.current_slot = size_t(s.frame++ % s.acquire_slots.size());
  auto& slot = s.acquire_slots[s.current_slot];
  // A semaphore may not be reused for an acquire while a submission still has to wait on it, so
  // this blocks until the timeline reaches the value present() stored in the slot.
  if (slot.wait_value > 0) {
    VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wait.semaphoreCount = 1;
    wait.pSemaphores = &device.timeline;
    wait.pValues = &slot.wait_value;
    vkWaitSemaphores(vk, &wait, UINT64_MAX);
  }
  uint32_t index = 0;
  VkResult result = vkAcquireNextImageKHR(vk, s.swapchain, UINT64_MAX, slot.semaphore,
                                          VK_NULL_HANDLE, &index);
  if (result == VK_ERROR_OUT_OF_DATE_KHR) return AcquireStatus::outdated;
  // A suboptimal result still delivers an image and its semaphore, so the frame goes ahead;
  // present() reports outdated if the mismatch remains.
  if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
    device.mark_lost(result, "acquiring a swapchain image");
    return AcquireStatus::lost;
  }
  {
    std::lock_guard lock(device.queue_mutex);
    device.pending_waits.push_back(slot.semaphore);
    // The image's old contents are not kept: every frame starts from a cleared pass.
    s.images[index]->global[0].layout = VK_IMAGE_LAYOUT_UNDEFINED;
  }
  out.texture = Texture(s.images[index]);
  out.image_index = index;
  return AcquireStatus::success;
}

// Submits an empty command buffer that moves the image to the present layout, then queues the
// image for display. The image handle is dropped whatever the outcome, so a second call with the
// same SurfaceTexture returns outdated.
AcquireStatus Surface::present(SurfaceTexture& texture) {
  SurfaceObject& s = *object_;
  if (s.swapchain == VK_NULL_HANDLE || !texture.texture) return AcquireStatus::outdated;
  DeviceObject& device = *s.device;
  auto encoder = std::make_unique<EncoderState>();
  encoder->device = s.device;
  VkResult result = VK_SUCCESS;
  {
    // Held from recording through vkQueuePresentKHR, because Vulkan requires access to a queue to
    // be externally synchronised.
    std::lock_guard lock(device.queue_mutex);
    encoder->pool = &device.queue_pool;
    encoder->command_buffer = device.begin_command_buffer(device.queue_pool);
    vkEndCommandBuffer(encoder->command_buffer);
    // An encoder that only expects the image in the present layout: the submit's fix-up
    // places the transition.
    TrackedSubresource present{true, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, false};
    encoder->textures[texture.texture.object()] = {present};
    std::vector<std::unique_ptr<EncoderState>> encoders;
    encoders.push_back(std::move(encoder));
    // Chosen by image, not by acquire slot: the presentation engine's wait on it is known to be
    // over only once that same image has been acquired again.
    VkSemaphore signal = s.present_semaphores[texture.image_index];
    const uint64_t value = device.submit_locked(std::move(encoders), signal, {});
    s.acquire_slots[s.current_slot].wait_value = value;
    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &signal;
    info.swapchainCount = 1;
    info.pSwapchains = &s.swapchain;
    info.pImageIndices = &texture.image_index;
    // Checked after the submit, so a device already lost skips the present call and takes the lost
    // path below.
    result = device.lost ? VK_ERROR_DEVICE_LOST : vkQueuePresentKHR(device.queue, &info);
  }
  texture.texture = Texture();
  // Suboptimal means the image was presented but no longer matches the surface exactly; reporting
  // outdated prompts the caller to rebuild the swapchain.
  if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
    return AcquireStatus::outdated;
  }
  if (result != VK_SUCCESS) {
    device.mark_lost(result, "presenting");
    return AcquireStatus::lost;
  }
  return AcquireStatus::success;
}

}  // namespace korvaine::gpu
