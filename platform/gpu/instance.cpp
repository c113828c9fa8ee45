// Instance, adapters and device creation on Vulkan 1.3.
#include "platform/gpu/instance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/gpu/device.h"
#include "platform/gpu/vk_internal.h"
#ifdef KORVAINE_SANITIZE
#include "platform/gpu/driver_residency.h"
#endif

namespace korvaine::gpu {

using base::make_error;
using base::Result;

namespace detail {

// Turns the Vulkan loader and its physical devices into the library's own handles, and maps its
// enums to Vulkan values and names. Control starts in Instance::create, which fills an
// InstanceObject with the Vulkan instance, an optional debug messenger and the debug entry points.
// enumerate_adapters then passes each physical device to make_adapter, which rejects unsuitable
// ones and copies properties and limits into an AdapterObject, and request_adapter ranks the
// survivors. Each AdapterObject shares ownership of the InstanceObject, so the Vulkan instance
// outlives the adapters taken from it. Driver messages travel through debug_message to
// InstanceObject::report, which can be entered from whichever thread made the Vulkan call.
const char* vk_result_name(VkResult result) {
  switch (result) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_INCOMPLETE: return "VK_INCOMPLETE";
    case VK_SUBOPTIMAL_KHR: return "VK_SUBOPTIMAL_KHR";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_ERROR_FRAGMENTED_POOL: return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    default: return "VkResult";
  }
}

// Joins what was attempted with the result's name and number, for example "Creating the Vulkan
// instance failed (VK_ERROR_INCOMPATIBLE_DRIVER, -9)". The number matters for codes that
// vk_result_name lacks, as those share the name "VkResult".
std::string vk_error(const std::string& what, VkResult result) {
  return what + " failed (" + vk_result_name(result) + ", " + std::to_string(int(result)) + ")";
}

// The lock is held while the callback runs, so messages from several threads reach it one at a
// time. A callback must therefore not do anything that reports again on the same thread.
void InstanceObject::report(MessageSeverity severity, const std::string& text) {
  std::lock_guard lock(callback_mutex);
  if (callback) {
    callback(severity, text);
  } else if (severity == MessageSeverity::error) {
    // Without a callback only errors are printed; warnings and informational messages are dropped.
    std::fprintf(stderr, "GPU error: %s\n", text.c_str());
  }
}

// Also runs for an object whose creation stopped early, for instance when window surfaces are
// missing, so both handles are checked before use. The messenger belongs to the instance and has
// to go first.
InstanceObject::~InstanceObject() {
  if (messenger != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  // Members are still alive in the destructor's body, so a message raised while the instance is
  // being destroyed can still lock the mutex and reach the callback.
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

namespace {

// Entry point that Vulkan calls on the thread whose API call caused the message. It reduces
// severity to one level, filters, builds one line of text and hands it to report.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT types,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data,
                                             void* user) {
  // The same raw pointer that Instance::create stored in pUserData; it stays valid because the
  // object destroys the messenger and the instance before its own memory goes.
  auto* instance = static_cast<InstanceObject*>(user);
  MessageSeverity level = MessageSeverity::info;
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    level = MessageSeverity::error;
  } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    level = MessageSeverity::warning;
  }
  // Loader chatter is informational; validation findings are what callers act on.
  if (!(types & (VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT)) &&
      level != MessageSeverity::error) {
    // General messages pass only at error level, while validation and performance messages pass at
    // whatever level they were delivered. A general warning from the loader thus ends here.
    return VK_FALSE;
  }
  std::string text = "Vulkan validation: ";
  // The message id may be null, in which case the text goes on directly after the prefix.
  if (data->pMessageIdName) {
    text += data->pMessageIdName;
    text += ": ";
  }
  text += data->pMessage ? data->pMessage : "";
  instance->report(level, text);
  // VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would ask the layer
  // to abort it.
  return VK_FALSE;
}

// Uses Vulkan's two-call pattern: the first call gets the count, the second fills an array of that
// size. With no layers installed the array is empty and the answer is false.
bool has_layer(const char* name) {
  uint32_t count = 0;
  vkEnumerateInstanceLayerProperties(&count, nullptr);
  std::vector<VkLayerProperties> layers(count);
  vkEnumerateInstanceLayerProperties(&count, layers.data());
  return std::any_of(layers.begin(), layers.end(),
                     [&](const VkLayerProperties& p) { return std::strcmp(p.layerName, name) == 0; });
}

// The null layer name asks for extensions from the loader, the drivers and implicit layers.
// Extensions that only an explicit layer brings are not listed, which Instance::create allows for
// when it enables validation.
std::vector<std::string> instance_extensions() {
  uint32_t count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> props(count);
  vkEnumerateInstanceExtensionProperties(nullptr, &count, props.data());
  std::vector<std::string> names;
  for (const auto& p : props) names.emplace_back(p.extensionName);
  return names;
}

// Compares whole names, so "VK_KHR_surface" does not match a longer name that begins with it.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

DeviceType device_type_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::integrated_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::discrete_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::virtual_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::cpu;
    default: return DeviceType::other;
  }
}

std::vector<std::string> device_extensions(VkPhysicalDevice physical) {
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> props(count);
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, props.data());
  std::vector<std::string> names;
  for (const auto& p : props) names.emplace_back(p.extensionName);
  return names;
}

// Builds the adapter record for one physical device, or returns null when the device lacks Vulkan
// 1.3 or a queue family for both graphics and compute. enumerate_adapters leaves such devices out.
std::shared_ptr<AdapterObject> make_adapter(const std::shared_ptr<InstanceObject>& instance,
                                            VkPhysicalDevice physical) {
  VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  // The driver structure is chained behind the general properties, so the single query below fills
  // both.
  VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
  vkGetPhysicalDeviceProperties2(physical, &props);
  const VkPhysicalDeviceProperties& p = props.properties;
  // The device has its own version apart from the loader's, so passing the check in
  // Instance::create does not settle this one. The maintenance4 query further down relies on it,
  // being core from 1.3.
  if (p.apiVersion < VK_API_VERSION_1_3) return nullptr;

  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
  // -1 means no family found. The first family with both flags wins: if family 0 only transfers
  // and family 1 has graphics and compute, the result is 1.
  int32_t family = -1;
  for (uint32_t i = 0; i < family_count; ++i) {
    const VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    if ((families[i].queueFlags & wanted) == wanted) {
      family = int32_t(i);
      break;
    }
  }
  if (family < 0) return nullptr;

  auto adapter = std::make_shared<AdapterObject>();
  adapter->instance = instance;
  adapter->physical = physical;
  adapter->queue_family = uint32_t(family);
  // Timestamps need both valid counter bits in the chosen family and a non-zero period; without
  // the period, ticks could not be converted to nanoseconds.
  adapter->timestamps = families[family].timestampValidBits > 0 && p.limits.timestampPeriod > 0;
  adapter->timestamp_period_ns = p.limits.timestampPeriod;
  AdapterInfo& info = adapter->info;
  info.name = p.deviceName;
  info.device_type = device_type_of(p.deviceType);
  info.vendor_id = p.vendorID;
  info.device_id = p.deviceID;
  info.driver = driver.driverName;
  info.driver_info = driver.driverInfo;

  Limits& limits = adapter->limits;
  limits.max_texture_dimension_2d = p.limits.maxImageDimension2D;
  limits.max_texture_array_layers = p.limits.maxImageArrayLayers;
  // The maximum buffer size is not in the basic limits, so it takes a second query with the
  // maintenance4 structure chained in.
  VkPhysicalDeviceMaintenance4Properties m4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
  VkPhysicalDeviceProperties2 props4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &m4};
  vkGetPhysicalDeviceProperties2(physical, &props4);
  limits.max_buffer_size = m4.maxBufferSize;
  limits.max_storage_buffer_binding_size = p.limits.maxStorageBufferRange;
  limits.max_uniform_buffer_binding_size = p.limits.maxUniformBufferRange;
  // Raised to at least 1, so that rounding an offset up to this alignment never divides by zero.
  limits.min_uniform_buffer_offset_alignment =
      uint32_t(std::max<VkDeviceSize>(p.limits.minUniformBufferOffsetAlignment, 1));
  limits.max_sampled_textures_per_shader_stage = p.limits.maxPerStageDescriptorSampledImages;
  limits.max_samplers_per_shader_stage = p.limits.maxPerStageDescriptorSamplers;
  limits.max_storage_buffers_per_shader_stage = p.limits.maxPerStageDescriptorStorageBuffers;
  limits.max_bind_groups = p.limits.maxBoundDescriptorSets;
  limits.max_compute_workgroups_per_dimension = p.limits.maxComputeWorkGroupCount[0];
  limits.max_compute_workgroup_size_x = p.limits.maxComputeWorkGroupSize[0];
  limits.max_compute_invocations_per_workgroup = p.limits.maxComputeWorkGroupInvocations;

  // Memory types are read once here and kept; memory_budget uses the stored copy to decide on
  // unified memory and queries again only for the changing budget figures.
  vkGetPhysicalDeviceMemoryProperties(physical, &adapter->memory);
  const auto extensions = device_extensions(physical);
  // Recorded here because memory_budget may chain the budget structure only on a device that
  // offers this extension.
  adapter->memory_budget_extension = contains(extensions, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  return adapter;
}

}  // namespace

// Undefined maps to VK_FORMAT_UNDEFINED, which format_capabilities tests for. The switch has no
// default, so a compiler that checks enum switches can point out a newly added format.
VkFormat to_vk_format(TextureFormat format) {
  switch (format) {
    case TextureFormat::rgba16f: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case TextureFormat::rgba8_unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::rgba8_srgb: return VK_FORMAT_R8G8B8A8_SRGB;
    case TextureFormat::bgra8_unorm: return VK_FORMAT_B8G8R8A8_UNORM;
    case TextureFormat::bgra8_srgb: return VK_FORMAT_B8G8R8A8_SRGB;
    case TextureFormat::r8_unorm: return VK_FORMAT_R8_UNORM;
    case TextureFormat::rg16f: return VK_FORMAT_R16G16_SFLOAT;
    case TextureFormat::r16f: return VK_FORMAT_R16_SFLOAT;
    case TextureFormat::r32f: return VK_FORMAT_R32_SFLOAT;
    case TextureFormat::d32f: return VK_FORMAT_D32_SFLOAT;
    case TextureFormat::rgba32f: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case TextureFormat::undefined: break;
  }
  return VK_FORMAT_UNDEFINED;
}

// Inverts to_vk_format by trying each listed format, so the two cannot disagree. A new format must
// also join this list, or it comes back as undefined, as any Vulkan format without a counterpart
// does.
TextureFormat from_vk_format(VkFormat format) {
  for (auto f : {TextureFormat::rgba16f, TextureFormat::rgba8_unorm, TextureFormat::rgba8_srgb,
                 TextureFormat::bgra8_unorm, TextureFormat::bgra8_srgb, TextureFormat::r8_unorm,
                 TextureFormat::rg16f, TextureFormat::r16f, TextureFormat::r32f,
                 TextureFormat::d32f, TextureFormat::rgba32f}) {
    if (to_vk_format(f) == format) return f;
  }
  return TextureFormat::undefined;
}

// The depth format handled here has no stencil part, so the depth bit alone covers it.
VkImageAspectFlags aspect_of(TextureFormat format) {
  return is_depth_format(format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

}  // namespace detail

using namespace detail;

// Channel count times channel size: rgba16f has four channels of 16 bits, 64 bits or 8 bytes.
// Undefined gives 0, so a caller that divides by the result must rule it out first.
uint32_t bytes_per_texel(TextureFormat format) {
  switch (format) {
    case TextureFormat::rgba16f: return 8;
    case TextureFormat::rgba8_unorm:
    case TextureFormat::rgba8_srgb:
    case TextureFormat::bgra8_unorm:
    case TextureFormat::bgra8_srgb:
    case TextureFormat::rg16f:
    case TextureFormat::r32f:
    case TextureFormat::d32f: return 4;
    case TextureFormat::rgba32f: return 16;
    case TextureFormat::r16f: return 2;
    case TextureFormat::r8_unorm: return 1;
    case TextureFormat::undefined: break;
  }
  return 0;
}

bool is_depth_format(TextureFormat format) { return format == TextureFormat::d32f; }

bool is_srgb_format(TextureFormat format) {
  return format == TextureFormat::rgba8_srgb || format == TextureFormat::bgra8_srgb;
}

// These are the format names WebGPU uses, where the sRGB variants carry the "-srgb" suffix.
const char* format_name(TextureFormat format) {
  switch (format) {
    case TextureFormat::rgba16f: return "rgba16float";
    case TextureFormat::rgba8_unorm: return "rgba8unorm";
    case TextureFormat::rgba8_srgb: return "rgba8unorm-srgb";
    case TextureFormat::bgra8_unorm: return "bgra8unorm";
    case TextureFormat::bgra8_srgb: return "bgra8unorm-srgb";
    case TextureFormat::r8_unorm: return "r8unorm";
    case TextureFormat::rg16f: return "rg16float";
    case TextureFormat::r16f: return "r16float";
    case TextureFormat::r32f: return "r32float";
    case TextureFormat::d32f: return "depth32float";
    case TextureFormat::rgba32f: return "rgba32float";
    case TextureFormat::undefined: break;
  }
  return "undefined";
}

const char* device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::integrated_gpu: return "IntegratedGpu";
    case DeviceType::discrete_gpu: return "DiscreteGpu";
    case DeviceType::virtual_gpu: return "VirtualGpu";
    case DeviceType::cpu: return "Cpu";
    case DeviceType::other: break;
  }
  return "Other";
}

// For colours already multiplied by their alpha: result = source + destination * (1 - source
// alpha). A half-transparent source stored as 0.25 over 1.0 gives 0.25 + 0.5 = 0.75.
BlendState BlendState::premultiplied() {
  BlendComponent c{BlendFactor::one, BlendFactor::one_minus_src_alpha, BlendOperation::add};
  return {c, c};
}

// For colours not yet multiplied by alpha, so blending does it: 0.5 at alpha 0.5 over 1.0 gives
// 0.25 + 0.5 = 0.75. Alpha itself takes factor one: 0.5 over an opaque 1.0 stays 0.5 + 0.5 = 1,
// whereas the source alpha factor would lower it to 0.75.
BlendState BlendState::alpha_blending() {
  return {{BlendFactor::src_alpha, BlendFactor::one_minus_src_alpha, BlendOperation::add},
          {BlendFactor::one, BlendFactor::one_minus_src_alpha, BlendOperation::add}};
}

Result<Instance> Instance::create(const InstanceDescriptor& descriptor) {
#ifdef KORVAINE_SANITIZE
  // Must come before the first Vulkan call, since the loader may open and close drivers from then
  // on.
  detail::keep_vulkan_drivers_resident();
#endif
  uint32_t version = 0;
  if (vkEnumerateInstanceVersion(&version) != VK_SUCCESS || version < VK_API_VERSION_1_3) {
    return make_error("The Vulkan loader does not offer Vulkan 1.3");
  }
  auto object = std::make_shared<InstanceObject>();
  object->callback = descriptor.error_callback;

  const auto available = instance_extensions();
  std::vector<const char*> extensions;
  std::vector<const char*> layers;
  if (contains(available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    object->debug_utils = true;
  }
  // Validation is a request, not a demand: if the layer is not installed, creation goes on without
  // it and validation_enabled returns false.
  if (descriptor.validation && has_layer("VK_LAYER_KHRONOS_validation")) {
    layers.push_back("VK_LAYER_KHRONOS_validation");
    object->validation = true;
    // The validation layer brings the debug utils extension itself, so it can be enabled even when
    // the earlier listing, which leaves out explicit layers, did not show it.
    if (!object->debug_utils) {
      extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
      object->debug_utils = true;
    }
  }
  if (descriptor.window_system) {
    if (!contains(available, VK_KHR_SURFACE_EXTENSION_NAME)) {
      return make_error("The Vulkan loader offers no window surfaces (VK_KHR_surface)");
    }
    extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    // Only the window systems the loader offers are enabled, because vkCreateInstance fails on any
    // extension it does not know.
    for (const char* name : {"VK_KHR_xlib_surface", "VK_KHR_xcb_surface",
                             "VK_KHR_wayland_surface"}) {
      if (contains(available, name)) extensions.push_back(name);
    }
    object->window_system = true;
  }

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = descriptor.application_name.c_str();
  app.pEngineName = "Korvaine";
  app.apiVersion = VK_API_VERSION_1_3;
  VkDebugUtilsMessengerCreateInfoEXT messenger{
      VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messenger.pfnUserCallback = debug_message;
  // A raw pointer, so the messenger holds no ownership. Moving the shared pointer into the
  // Instance later does not move the object, and the address stays good.
  messenger.pUserData = object.get();

  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledLayerCount = uint32_t(layers.size());
  info.ppEnabledLayerNames = layers.data();
  info.enabledExtensionCount = uint32_t(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  // The messenger made further down exists only between instance creation and destruction.
  // Chaining its description here also catches messages raised inside those two calls.
  if (object->validation) info.pNext = &messenger;
  VkResult result = vkCreateInstance(&info, nullptr, &object->instance);
  if (result != VK_SUCCESS) return make_error(vk_error("Creating the Vulkan instance", result));

  if (object->debug_utils) {
    VkInstance vk = object->instance;
    if (object->validation) {
      auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(vk, "vkCreateDebugUtilsMessengerEXT"));
      if (create) create(vk, &messenger, nullptr, &object->messenger);
    }
    // Extension functions are looked up at run time, since the loader need not export them. When
    // debug utils is not enabled, these four lookups are skipped altogether.
    object->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetInstanceProcAddr(vk, "vkSetDebugUtilsObjectNameEXT"));
    object->cmd_begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(vk, "vkCmdBeginDebugUtilsLabelEXT"));
    object->cmd_end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(vk, "vkCmdEndDebugUtilsLabelEXT"));
    object->cmd_insert_label = reinterpret_cast<PFN_vkCmdInsertDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(vk, "vkCmdInsertDebugUtilsLabelEXT"));
  }
  Instance instance;
  instance.object_ = std::move(object);
  return instance;
}

// A default-made Instance holds no object and answers false.
bool Instance::validation_enabled() const { return object_ && object_->validation; }

// Needs an Instance that came from create. Each call builds new adapter objects, and skipped
// devices leave no gap, so positions in the result need not match Vulkan's own device order.
std::vector<Adapter> Instance::enumerate_adapters() const {
  std::vector<Adapter> adapters;
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(object_->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(object_->instance, &count, devices.data());
  for (VkPhysicalDevice physical : devices) {
    if (auto adapter = make_adapter(object_, physical)) adapters.emplace_back(std::move(adapter));
  }
  return adapters;
}

// Sorts by preference and returns the best adapter. A requested device type is strict: if none
// matches, the result is an error, not the next best adapter.
Result<Adapter> Instance::request_adapter(const AdapterOptions& options) const {
  auto adapters = enumerate_adapters();
  if (adapters.empty()) return make_error("No Vulkan 1.3 GPU adapter was found");
  // Lower is better. A requested type gets 0 and beats the rest; otherwise a discrete GPU (1)
  // precedes an integrated one (2), and prefer_low_power swaps those two. Virtual, CPU and other
  // devices follow as 3, 4 and 5.
  auto rank = [&](const Adapter& a) {
    DeviceType type = a.info().device_type;
    if (options.device_type && *options.device_type == type) return 0;
    switch (type) {
      case DeviceType::discrete_gpu: return options.prefer_low_power ? 2 : 1;
      case DeviceType::integrated_gpu: return options.prefer_low_power ? 1 : 2;
      case DeviceType::virtual_gpu: return 3;
      case DeviceType::cpu: return 4;
      case DeviceType::other: break;
    }
    return 5;
  };
  // The stable sort keeps Vulkan's order among equal ranks, so of two discrete GPUs the one listed
  // first is chosen.
  std::stable_sort(adapters.begin(), adapters.end(),
                   [&](const Adapter& a, const Adapter& b) { return rank(a) < rank(b); });
  // Looking at the front is enough: a matching adapter has rank 0 and would have been sorted
  // there.
  if (options.device_type && adapters.front().info().device_type != *options.device_type) {
    return make_error(std::string("No GPU adapter of type ") +
                      device_type_name(*options.device_type) + " was found");
  }
  return adapters.front();
}

// This and limits return references into the shared adapter object, so they stay valid only while
// some handle keeps that object alive.
const AdapterInfo& Adapter::info() const { return object_->info; }
const Limits& Adapter::limits() const { return object_->limits; }
bool Adapter::has_memory_budget_query() const { return object_->memory_budget_extension; }

// Ids are written in decimal: vendor 1 and device 2 end the key with "-1-2". Two identical cards
// in one machine therefore share a key.
std::string Adapter::pipeline_cache_key() const {
  return "korvaine-pipeline-cache-" + object_->info.backend + "-" +
         std::to_string(object_->info.vendor_id) + "-" + std::to_string(object_->info.device_id);
}

// Translates the driver's feature flags for a format into usages and sampling abilities. An
// undefined format returns the default capabilities without asking the driver.
FormatCapabilities Adapter::format_capabilities(TextureFormat format) const {
  FormatCapabilities caps;
  const VkFormat vk = to_vk_format(format);
  if (vk == VK_FORMAT_UNDEFINED) return caps;
  VkFormatProperties3 props3{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
  VkFormatProperties2 props{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, &props3};
  vkGetPhysicalDeviceFormatProperties2(object_->physical, vk, &props);
  // Only optimal tiling is considered, so the answer does not hold for linearly tiled images.
  const VkFormatFeatureFlags2 f = props3.optimalTilingFeatures;
  const bool depth = is_depth_format(format);
  if (f & VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT) caps.allowed_usages |= TextureUsage::copy_src;
  if (f & VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT) caps.allowed_usages |= TextureUsage::copy_dst;
  if (f & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT) caps.allowed_usages |= TextureUsage::texture_binding;
  if (f & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT) caps.allowed_usages |= TextureUsage::storage_binding;
  // Depth and colour formats signal attachment support through different bits, but both end up as
  // render_attachment.
  if (f & (depth ? VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT
                 : VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT)) {
    caps.allowed_usages |= TextureUsage::render_attachment;
  }
  caps.filterable = (f & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
  caps.blendable = !depth && (f & VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BLEND_BIT) != 0;

  // Feature flags say nothing about sample counts, so a second query asks for a 2D image used as
  // an attachment of the matching kind.
  VkImageFormatProperties image{};
  const VkImageUsageFlags usage =
      depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if ((caps.allowed_usages & TextureUsage::render_attachment) &&
      vkGetPhysicalDeviceImageFormatProperties(object_->physical, vk, VK_IMAGE_TYPE_2D,
                                               VK_IMAGE_TILING_OPTIMAL, usage, 0,
                                               &image) == VK_SUCCESS) {
    // Counts a WebGPU-shaped renderer uses: 1, 2, 4 and 8.
    caps.sample_counts = image.sampleCounts & 0xF;
  } else {
    // Reached when the format cannot be an attachment or the query fails; bit 0 stands for one
    // sample per texel.
    caps.sample_counts = 1;
  }
  // Masking off bit 0 leaves the real multisample counts: 0b0101 (1 and 4 samples) leaves 0b0100
  // and can resolve, while 0b0001 leaves nothing.
  caps.multisample_resolve =
      !depth && (caps.sample_counts & ~1u) != 0 &&
      (caps.allowed_usages & TextureUsage::render_attachment) != 0;
  return caps;
}

// Reports whether memory is unified, which comes from the stored types, and how much of it is
// available and used, which needs the budget extension.
MemoryBudget Adapter::memory_budget() const {
  MemoryBudget budget;
  const auto& memory = object_->memory;
  bool unified = true;
  bool any_local = false;
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    const auto flags = memory.memoryTypes[i].propertyFlags;
    if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
      any_local = true;
      // One device-local type the host cannot see is enough to rule out unified memory. A discrete
      // GPU with a small host-visible window besides its main memory is therefore not unified.
      if (!(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) unified = false;
    }
  }
  // Without any device-local type the loop never clears the flag, so any_local keeps that case
  // from counting as unified.
  budget.unified_memory = any_local && unified;
  // The unified flag is already set here and remains usable even though the byte counts are not
  // filled in.
  if (!object_->memory_budget_extension) return budget;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT b{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  VkPhysicalDeviceMemoryProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2,
                                          &b};
  vkGetPhysicalDeviceMemoryProperties2(object_->physical, &props);
  // Sums only device-local heaps, so system memory is left out: local heaps of 8 GiB and 256 MiB
  // with full budgets give 8448 MiB.
  for (uint32_t i = 0; i < props.memoryProperties.memoryHeapCount; ++i) {
    if (props.memoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
      budget.budget_bytes += b.heapBudget[i];
      budget.usage_bytes += b.heapUsage[i];
    }
  }
  // Lets callers tell a measured usage of zero from figures that were never queried.
  budget.known = true;
  return budget;
}

}  // namespace korvaine::gpu
