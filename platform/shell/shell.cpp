#include "platform/shell/shell.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>

#include <cmath>
#include <deque>

#include "platform/gpu/surface.h"
#include "platform/shell/fonts.h"
#include "platform/shell/pass_splitter.h"
#include "platform/shell/window_name.h"

namespace korvaine::shell {

using base::make_error;
using base::Result;

// ---- Context ----

Context::Context() : wake_event_(SDL_RegisterEvents(1)) {}

void Context::wake() {
  if (wake_event_ == uint32_t(-1)) return;
  SDL_Event event{};
  event.type = wake_event_;
  SDL_PushEvent(&event);  // thread-safe; wakes SDL_WaitEventTimeout
}

void Context::request_repaint() {
  {
    std::lock_guard lock(mutex_);
    repaint_now_ = true;
  }
  wake();
}

void Context::request_repaint_after(uint32_t delay_ms) {
  {
    std::lock_guard lock(mutex_);
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
  }
  wake();
}

void Context::set_title(std::string title) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::title, std::move(title)});
  }
  wake();
}

void Context::set_fullscreen(bool fullscreen) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::fullscreen, {}, fullscreen ? 1u : 0u});
  }
  wake();
}

void Context::set_window_size(uint32_t width_pt, uint32_t height_pt) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::size, {}, width_pt, height_pt});
  }
  wake();
}

void Context::minimize() {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::minimize});
  }
  wake();
}

void Context::toggle_maximized() {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::maximize});
  }
  wake();
}

void Context::restore_and_focus() {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::restore});
  }
  wake();
}

void Context::close() {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({Command::close});
  }
  wake();
}

bool Context::is_fullscreen() const {
  std::lock_guard lock(mutex_);
  return fullscreen_;
}

void Context::set_cursor(Cursor cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}

Cursor Context::cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

void Context::set_fullscreen_state(bool fullscreen) {
  std::lock_guard lock(mutex_);
  fullscreen_ = fullscreen;
}

std::vector<Context::Command> Context::take_commands() {
  std::lock_guard lock(mutex_);
  return std::exchange(commands_, {});
}

int32_t Context::repaint_timeout_ms() {
  std::lock_guard lock(mutex_);
  if (repaint_now_) {
    repaint_now_ = false;
    return 0;
  }
  if (!repaint_at_) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (*repaint_at_ <= now) {
    repaint_at_.reset();
    return 0;
  }
  return int32_t(std::chrono::ceil<std::chrono::milliseconds>(*repaint_at_ - now).count());
}

// ---- the loop ----

namespace {

struct SdlVideo {
  bool ok = false;
  SdlVideo() { ok = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0; }
  ~SdlVideo() {
    if (ok) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  }
};

struct ImGuiSession {
  ImGuiContext* context = nullptr;
  bool platform = false;
  ~ImGuiSession() {
    if (platform) ImGui_ImplSDL2_Shutdown();
    release_ui_fonts();
    if (context) ImGui::DestroyContext(context);
  }
};

struct WindowTargets {
  gpu::Texture msaa;
  gpu::TextureView msaa_view;
  gpu::Texture depth;
  gpu::TextureView depth_view;
  uint32_t width = 0, height = 0;
};

Result<void> ensure_targets(WindowTargets& t, const RenderState& state, uint32_t w, uint32_t h) {
  if (t.msaa && t.width == w && t.height == h) return {};
  t = {};
  auto msaa = state.device.create_texture({.label = "korvaine window colour",
                                           .size = {w, h, 1},
                                           .sample_count = state.output_sample_count,
                                           .format = state.target_format,
                                           .usage = gpu::TextureUsage::render_attachment});
  if (!msaa) return std::move(msaa).take_error();
  auto depth = state.device.create_texture({.label = "korvaine window depth",
                                            .size = {w, h, 1},
                                            .sample_count = state.output_sample_count,
                                            .format = state.depth_format,
                                            .usage = gpu::TextureUsage::render_attachment});
  if (!depth) return std::move(depth).take_error();
  auto msaa_view = msaa->create_view();
  auto depth_view = depth->create_view();
  if (!msaa_view || !depth_view) return make_error("The window targets could not be viewed");
  t.msaa = std::move(*msaa);
  t.depth = std::move(*depth);
  t.msaa_view = std::move(*msaa_view);
  t.depth_view = std::move(*depth_view);
  t.width = w;
  t.height = h;
  return {};
}

// sRGB-encoded channel to linear light, for clear values of sRGB views.
double srgb_to_linear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

bool is_srgb(gpu::TextureFormat format) {
  return format == gpu::TextureFormat::rgba8_srgb || format == gpu::TextureFormat::bgra8_srgb;
}

// The system cursors the application may ask for, created on first use.
class Cursors {
 public:
  ~Cursors() {
    for (SDL_Cursor* c : cursors_) {
      if (c) SDL_FreeCursor(c);
    }
  }
  // Applies `cursor`; `standard` hands the cursor back to ImGui's backend.
  void apply(Cursor cursor, ImGuiIO& io) {
    if (cursor == Cursor::standard) {
      if (io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) {
        io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
        SDL_ShowCursor(SDL_ENABLE);
      }
      return;
    }
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    if (cursor == Cursor::hidden) {
      SDL_ShowCursor(SDL_DISABLE);
      return;
    }
    const int index = cursor == Cursor::crosshair ? 0 : 1;
    if (!cursors_[index]) {
      cursors_[index] = SDL_CreateSystemCursor(cursor == Cursor::crosshair ? SDL_SYSTEM_CURSOR_CROSSHAIR
                                                                           : SDL_SYSTEM_CURSOR_HAND);
    }
    if (cursors_[index]) SDL_SetCursor(cursors_[index]);
    SDL_ShowCursor(SDL_ENABLE);
  }

 private:
  SDL_Cursor* cursors_[2] = {};
};

struct PendingCapture {
  gpu::Buffer buffer;
  uint32_t width = 0, height = 0;
  bool bgra = false;
  std::function<void(Result<Frame::Image>)> done;
  bool map_requested = false;
  bool mapped = false;
  gpu::WorkStatus status = gpu::WorkStatus::success;
  std::string message;
};

// Input gathered from the events until the next frame is drawn: a frame skipped (window
// minimised, nothing to repaint) keeps it for the next one.
struct PendingInput {
  std::vector<std::string> dropped;
  std::vector<KeyPress> keys;
  uint32_t double_clicks = 0;
  bool pointer_moved = false;
};

// Everything one run of the window owns, in the order it is made, so that the members are
// destroyed in the reverse order (the window system last) however far the start got.
struct WindowSession {
  explicit WindowSession(const WindowOptions& window_options) : options(window_options) {}

  Result<void> open_window();
  Result<void> open_gpu();
  Result<void> configure_output();
  Result<void> start_imgui();
  Result<void> start_app(const AppCreator& create_app);
  Result<void> run_loop();
  void tear_down();

  std::pair<uint32_t, uint32_t> drawable_size() const;
  float pixels_per_point() const;
  bool wait_for_events();
  bool handle_event(SDL_Event& event);
  bool apply_window_commands();
  Result<void> draw_frame(uint32_t w, uint32_t h);
  Result<void> prepare_surface(uint32_t w, uint32_t h);
  Result<void> match_font_to_scale(float ppp);
  void update_app(Frame& frame, uint32_t w, uint32_t h, float ppp);
  Result<void> skip_unacquired_frame(gpu::AcquireStatus acquired, Frame& frame);
  Result<void> render_and_present(Frame& frame, gpu::SurfaceTexture& image, float ppp);
  void encode_window_pass(gpu::CommandEncoder& encoder, const gpu::TextureView& image_view,
                          const ScreenDescriptor& screen);
  void queue_captures(Frame& frame, const gpu::SurfaceTexture& image, gpu::CommandEncoder& encoder);
  void request_capture_maps();
  void finish_captures();

  const WindowOptions& options;
  SdlVideo video;
  std::unique_ptr<SDL_Window, void (*)(SDL_Window*)> window{nullptr, SDL_DestroyWindow};
  gpu::Instance instance;
  gpu::Surface surface;
  gpu::Adapter adapter;
  gpu::Device device;
  RenderState state;
  // The ini path outlives the ImGui context, which saves to it when it is destroyed.
  std::string ini_path;
  std::optional<ImGuiSession> imgui;  // from start_imgui on
  ImGuiIO* io = nullptr;
  float font_scale = 1.0f;
  std::unique_ptr<ImGuiRenderer> renderer;
  std::shared_ptr<Context> context;
  CreationContext creation;
  std::unique_ptr<App> app;

  Cursors cursors;
  PendingInput input;
  bool pointer_inside = false;
  WindowTargets targets;
  std::deque<gpu::SubmissionIndex> in_flight;  // at most two frames
  std::vector<std::shared_ptr<PendingCapture>> captures;
  bool running = true;
  bool minimized = false;
  bool reconfigure = false;
  // The drawable size the swapchain was last configured for. The swapchain takes the surface's
  // own extent, which can differ from it for good (a full-screen request that no window manager
  // carries out), so a frame compares the drawable size with this, not with the swapchain's.
  std::pair<uint32_t, uint32_t> configured_size{0, 0};
  int extra_frames = 2;  // ImGui settles window sizes over the first frames
  uint64_t frame_index = 0;
};

// The window's own pixel size (HiDPI: larger than its size in points).
std::pair<uint32_t, uint32_t> WindowSession::drawable_size() const {
  int w = 0, h = 0;
  SDL_Vulkan_GetDrawableSize(window.get(), &w, &h);
  return std::pair<uint32_t, uint32_t>(uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0)));
}

float WindowSession::pixels_per_point() const {
  int w = 0, h = 0;
  SDL_GetWindowSize(window.get(), &w, &h);
  auto [dw, dh] = drawable_size();
  return w > 0 ? float(dw) / float(w) : 1.0f;
}

void set_window_icon(SDL_Window* window, const WindowOptions& options) {
  if (options.icon_rgba.empty() || options.icon_size_px == 0 ||
      options.icon_rgba.size() != size_t(options.icon_size_px) * options.icon_size_px * 4) {
    return;
  }
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<uint8_t*>(options.icon_rgba.data()), int(options.icon_size_px), int(options.icon_size_px), 32,
      int(options.icon_size_px * 4), SDL_PIXELFORMAT_RGBA32);
  if (icon) {
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
  }
}

Result<void> WindowSession::open_window() {
  if (!video.ok) return make_error(std::string("The window system could not start: ") + SDL_GetError());
  const uint32_t flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI |
                         (options.start_fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  window.reset(SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                int(options.width_pt), int(options.height_pt), flags));
  if (!window) return make_error(std::string("The window could not be created: ") + SDL_GetError());
  SDL_SetWindowMinimumSize(window.get(), int(options.min_width_pt), int(options.min_height_pt));
  set_window_icon(window.get(), options);
  return {};
}

// The preferred adapter of the options, else the first listed, that can present to `surface`.
std::optional<gpu::Adapter> presenting_adapter(const gpu::Instance& instance, const gpu::Surface& surface,
                                               const GpuOptions& options) {
  std::vector<gpu::Adapter> candidates;
  auto best = instance.request_adapter({.device_type = options.device_type});
  if (best) candidates.push_back(*best);
  for (auto& a : instance.enumerate_adapters()) candidates.push_back(a);
  for (auto& a : candidates) {
    if (surface.is_supported_by(a)) return a;
  }
  return std::nullopt;
}

// An adapter that can present to this window, and its device.
Result<void> WindowSession::open_gpu() {
  auto made_instance = gpu::Instance::create({.validation = options.gpu.validation,
                                              .window_system = true,
                                              .error_callback = options.gpu.error_callback});
  if (!made_instance) return std::move(made_instance).take_error();
  instance = *made_instance;
  auto made_surface = gpu::Surface::create_for_sdl_window(instance, window.get());
  if (!made_surface) return std::move(made_surface).take_error();
  surface = std::move(*made_surface);
  std::optional<gpu::Adapter> found = presenting_adapter(instance, surface, options.gpu);
  if (!found) return make_error("No GPU adapter can present to the window");
  adapter = *found;
  auto made_device = adapter.request_device(
      {.min_sampled_textures_per_shader_stage = options.gpu.min_sampled_textures_per_shader_stage,
       .host_memory_import = options.gpu.host_memory_import});
  if (!made_device) return std::move(made_device).take_error();
  device = *made_device;
  return {};
}

// The swapchain at the window's size and the render state that draws into it.
Result<void> WindowSession::configure_output() {
  auto [draw_w, draw_h] = drawable_size();
  if (auto configured = surface.configure(device, draw_w, draw_h); !configured) {
    return std::move(configured).take_error();
  }
  configured_size = {draw_w, draw_h};
  state.instance = instance;
  state.adapter = adapter;
  state.device = device;
  state.queue = device.queue();
  state.target_format = surface.format();
  if (state.target_format == gpu::TextureFormat::undefined) {
    return make_error("The window's surface format is not one the renderer supports");
  }
  return {};
}

// ImGui with its SDL2 platform backend, the UI font at the display's scale and the renderer.
Result<void> WindowSession::start_imgui() {
  ini_path = options.imgui_ini_path ? options.imgui_ini_path->string() : std::string();
  imgui.emplace();
  imgui->context = ImGui::CreateContext();
  io = &ImGui::GetIO();
  // No imgui.ini in the working folder: only where the options put it.
  io->IniFilename = ini_path.empty() ? nullptr : ini_path.c_str();
  io->IniSavingRate = 30.0f;
  io->BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  imgui->platform = ImGui_ImplSDL2_InitForVulkan(window.get());
  if (!imgui->platform) return make_error("The ImGui SDL2 backend could not start");
  font_scale = pixels_per_point();
  auto font = load_ui_font(*io->Fonts, font_scale);
  if (!font) return std::move(font).take_error();
  io->FontGlobalScale = 1.0f / font_scale;
  auto made_renderer = ImGuiRenderer::create(state);
  if (!made_renderer) return std::move(made_renderer).take_error();
  renderer = std::move(*made_renderer);
  if (auto fonts = renderer->upload_fonts(); !fonts) return std::move(fonts).take_error();
  return {};
}

Result<void> WindowSession::start_app(const AppCreator& create_app) {
  context = std::make_shared<Context>();
  context->set_fullscreen_state(options.start_fullscreen);
  creation = CreationContext{context, state, renderer.get()};
  auto app_result = create_app(creation);
  if (!app_result) return std::move(app_result).take_error();
  app = std::move(*app_result);
  return {};
}

Result<void> WindowSession::run_loop() {
  minimized = (SDL_GetWindowFlags(window.get()) & SDL_WINDOW_MINIMIZED) != 0;
  while (running) {
    bool repaint = wait_for_events();
    if (minimized) {
      app->idle(*context);
    } else if (context->repaint_timeout_ms() == 0) {
      repaint = true;
    }
    if (apply_window_commands()) repaint = true;
    state.device.poll(false);
    finish_captures();
    if (!running) break;
    auto [w, h] = drawable_size();
    if (minimized || w == 0 || h == 0 || !repaint) continue;
    if (auto drawn = draw_frame(w, h); !drawn) return drawn;
  }
  return {};
}

// Sleeps until input, a repaint request or the requested repaint time, then takes every event
// waiting; returns whether a frame is due.
// A hidden or minimised window draws nothing, so it waits for events only: neither the
// settling frames nor repaint times may wake it into a loop that skips every frame.
bool WindowSession::wait_for_events() {
  bool repaint = extra_frames > 0;
  SDL_Event event;
  int32_t timeout = minimized ? -1 : repaint ? 0 : context->repaint_timeout_ms();
  bool have_event = timeout < 0 ? SDL_WaitEvent(&event) == 1 : SDL_WaitEventTimeout(&event, timeout) == 1;
  if (timeout == 0) repaint = true;
  while (have_event) {
    if (handle_event(event)) repaint = true;
    have_event = SDL_PollEvent(&event) == 1;
  }
  return repaint;
}

// Hands the event to ImGui and records what the loop and the next frame need of it; returns
// whether it asks for a frame.
bool WindowSession::handle_event(SDL_Event& event) {
  ImGui_ImplSDL2_ProcessEvent(&event);
  if (event.type == SDL_QUIT) running = false;
  if (event.type == SDL_WINDOWEVENT) {
    switch (event.window.event) {
      case SDL_WINDOWEVENT_MINIMIZED:
      case SDL_WINDOWEVENT_HIDDEN: minimized = true; break;
      case SDL_WINDOWEVENT_RESTORED:
      case SDL_WINDOWEVENT_MAXIMIZED:
      case SDL_WINDOWEVENT_SHOWN:
        minimized = false;
        reconfigure = true;
        break;
      case SDL_WINDOWEVENT_SIZE_CHANGED:
      case SDL_WINDOWEVENT_RESIZED: reconfigure = true; break;
      case SDL_WINDOWEVENT_CLOSE: running = false; break;
      default: break;
    }
  }
  if (event.type == SDL_DROPFILE && event.drop.file) {
    input.dropped.emplace_back(event.drop.file);
    SDL_free(event.drop.file);
  }
  if (event.type == SDL_KEYDOWN) {
    const Uint16 mod = event.key.keysym.mod;
    input.keys.push_back({.scancode = int32_t(event.key.keysym.scancode),
                          .alt = (mod & KMOD_ALT) != 0,
                          .ctrl = (mod & KMOD_CTRL) != 0,
                          .shift = (mod & KMOD_SHIFT) != 0,
                          .super = (mod & KMOD_GUI) != 0,
                          .repeat = event.key.repeat != 0});
  }
  if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT && event.button.clicks == 2) {
    ++input.double_clicks;
  }
  if (event.type == SDL_MOUSEMOTION) input.pointer_moved = true;
  if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_ENTER) pointer_inside = true;
  if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_LEAVE) pointer_inside = false;
  // A wake only makes the loop look at its requests again; input draws (two frames, so
  // ImGui's hover and layout state settle).
  if (event.type == context->wake_event_type()) return false;
  extra_frames = std::max(extra_frames, 2);
  return true;
}

// Carries out the commands the application queued on the context; returns whether there were any.
bool WindowSession::apply_window_commands() {
  bool any = false;
  for (auto& command : context->take_commands()) {
    switch (command.kind) {
      case Context::Command::title:
        SDL_SetWindowTitle(window.get(), command.text.c_str());
        set_x11_window_names(window.get(), command.text);
        break;
      case Context::Command::fullscreen:
        SDL_SetWindowFullscreen(window.get(), command.a ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        context->set_fullscreen_state(command.a != 0);
        reconfigure = true;
        break;
      case Context::Command::size:
        SDL_SetWindowSize(window.get(), int(command.a), int(command.b));
        reconfigure = true;
        break;
      case Context::Command::minimize: SDL_MinimizeWindow(window.get()); break;
      case Context::Command::maximize:
        if (SDL_GetWindowFlags(window.get()) & SDL_WINDOW_MAXIMIZED) {
          SDL_RestoreWindow(window.get());
        } else {
          SDL_MaximizeWindow(window.get());
        }
        reconfigure = true;
        break;
      case Context::Command::restore:
        // A window hidden from outside (unmapped) is shown again; SDL_RestoreWindow alone
        // only undoes minimising and maximising.
        if ((SDL_GetWindowFlags(window.get()) & SDL_WINDOW_HIDDEN) != 0) SDL_ShowWindow(window.get());
        SDL_RestoreWindow(window.get());
        SDL_RaiseWindow(window.get());
        minimized = false;
        reconfigure = true;
        break;
      case Context::Command::close: running = false; break;
    }
    any = true;
  }
  return any;
}

// One frame of w x h pixels: the application's update, then the window pass, presented.
Result<void> WindowSession::draw_frame(uint32_t w, uint32_t h) {
  if (auto ready = prepare_surface(w, h); !ready) return ready;
  const float ppp = pixels_per_point();
  if (auto fonts = match_font_to_scale(ppp); !fonts) return fonts;
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  Frame frame{*context, state, *renderer};
  update_app(frame, w, h, ppp);
  gpu::SurfaceTexture image;
  const gpu::AcquireStatus acquired = surface.acquire(image);
  if (acquired != gpu::AcquireStatus::success) return skip_unacquired_frame(acquired, frame);
  return render_and_present(frame, image, ppp);
}

// Configures the swapchain again when the window changed, and waits for a frame slot: at most
// two frames are in flight.
Result<void> WindowSession::prepare_surface(uint32_t w, uint32_t h) {
  if (reconfigure || configured_size != std::pair(w, h)) {
    state.device.poll(true);
    in_flight.clear();
    if (auto configured = surface.configure(state.device, w, h); !configured) {
      return std::move(configured).take_error();
    }
    configured_size = {w, h};
    reconfigure = false;
  }
  if (in_flight.size() >= 2) {
    state.device.wait_for(in_flight.front());
    in_flight.pop_front();
  }
  return {};
}

// Moved to a display of another scale: rasterises the font again for crisp text.
Result<void> WindowSession::match_font_to_scale(float ppp) {
  if (std::abs(ppp - font_scale) <= 0.01f) return {};
  io->Fonts->Clear();
  auto rebuilt = load_ui_font(*io->Fonts, ppp);
  if (!rebuilt) return std::move(rebuilt).take_error();
  io->FontGlobalScale = 1.0f / ppp;
  font_scale = ppp;
  if (auto fonts = renderer->upload_fonts(); !fonts) return std::move(fonts).take_error();
  return {};
}

// Hands the gathered input to the application's update and ends the ImGui frame.
void WindowSession::update_app(Frame& frame, uint32_t w, uint32_t h, float ppp) {
  frame.dropped_files = std::move(input.dropped);
  frame.key_presses = std::move(input.keys);
  frame.primary_double_clicks = input.double_clicks;
  frame.pointer_moved = input.pointer_moved;
  frame.pointer_in_window = pointer_inside;
  input = {};
  const SDL_Keymod mod = SDL_GetModState();
  frame.modifiers = {.alt = (mod & KMOD_ALT) != 0,
                     .ctrl = (mod & KMOD_CTRL) != 0,
                     .shift = (mod & KMOD_SHIFT) != 0,
                     .super = (mod & KMOD_GUI) != 0};
  frame.pixels_per_point = ppp;
  frame.width_px = w;
  frame.height_px = h;
  frame.index = frame_index++;
  app->update(frame);
  cursors.apply(context->cursor(), *io);
  ImGui::Render();
  if (extra_frames > 0) --extra_frames;
}

// No swapchain image: a lost surface ends the loop; an outdated one is configured again and
// the frame drawn anew, its captures answered with an error.
Result<void> WindowSession::skip_unacquired_frame(gpu::AcquireStatus acquired, Frame& frame) {
  renderer->end_frame();
  if (acquired == gpu::AcquireStatus::lost) return make_error("The window's GPU surface was lost");
  reconfigure = true;
  extra_frames = std::max(extra_frames, 1);
  for (auto& done : frame.captures) done(make_error("The window changed before the capture"));
  return {};
}

Result<void> WindowSession::render_and_present(Frame& frame, gpu::SurfaceTexture& image, float ppp) {
  const uint32_t iw = image.texture.size().width, ih = image.texture.size().height;
  if (auto made = ensure_targets(targets, state, iw, ih); !made) return std::move(made).take_error();
  auto image_view = image.texture.create_view();
  if (!image_view) return std::move(image_view).take_error();
  SubmissionCallbacks after_submit;
  const ScreenDescriptor screen{iw, ih, ppp, frame.index, &after_submit};
  auto encoder = state.device.create_command_encoder("korvaine window frame");
  encode_window_pass(encoder, *image_view, screen);
  queue_captures(frame, image, encoder);
  std::vector<gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  in_flight.push_back(state.queue.submit(std::move(commands)));
  after_submit.register_on(state.queue);
  request_capture_maps();
  if (surface.present(image) != gpu::AcquireStatus::success) reconfigure = true;
  renderer->end_frame();
  if (state.device.is_lost()) return make_error("The GPU device was lost");
  return {};
}

// The paint callbacks' prepare steps, then the window pass (cleared to the application's
// colour, resolved into the swapchain image) with ImGui and the paint steps; a paint step may
// split the pass, which submits the frame so far and leaves a fresh encoder in `encoder`.
void WindowSession::encode_window_pass(gpu::CommandEncoder& encoder, const gpu::TextureView& image_view,
                                       const ScreenDescriptor& frame_screen) {
  ImDrawData* draw_data = ImGui::GetDrawData();
  std::array<float, 4> clear = app->clear_color(state);
  if (is_srgb(state.target_format)) {
    for (int i = 0; i < 3; ++i) clear[i] = float(srgb_to_linear(clear[i]));
  }
  SubmittingPassSplitter splitter(
      state, encoder, "korvaine window frame",
      {.label = "korvaine window pass",
       .color_attachments = {{.view = &targets.msaa_view,
                              .resolve_target = &image_view,
                              .store_op = gpu::StoreOp::discard,
                              .clear_value = {clear[0], clear[1], clear[2], clear[3]}}},
       .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = &targets.depth_view,
                                                                  .depth_store_op = gpu::StoreOp::discard}});
  ScreenDescriptor screen = frame_screen;
  screen.splitter = &splitter;
  renderer->prepare(draw_data, screen, encoder, *state.resources);
  gpu::RenderPass pass = encoder.begin_render_pass(splitter.first_pass());
  renderer->render(draw_data, screen, pass, *state.resources);
  pass.end();
}

// Copies the swapchain image into a readback buffer for each capture the frame asked for.
void WindowSession::queue_captures(Frame& frame, const gpu::SurfaceTexture& image, gpu::CommandEncoder& encoder) {
  const uint32_t iw = image.texture.size().width, ih = image.texture.size().height;
  for (auto& done : frame.captures) {
    auto capture = std::make_shared<PendingCapture>();
    capture->width = iw;
    capture->height = ih;
    capture->bgra = image.texture.format() == gpu::TextureFormat::bgra8_srgb ||
                    image.texture.format() == gpu::TextureFormat::bgra8_unorm;
    capture->done = std::move(done);
    auto buffer = state.device.create_buffer({.label = "korvaine window capture",
                                              .size_bytes = uint64_t(iw) * ih * 4,
                                              .usage = gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
    if (!buffer || !(image.texture.usage() & gpu::TextureUsage::copy_src)) {
      capture->done(make_error("The window image cannot be copied on this GPU"));
      continue;
    }
    capture->buffer = std::move(*buffer);
    encoder.copy_texture_to_buffer({.texture = &image.texture},
                                   {.buffer = &capture->buffer, .bytes_per_row = iw * 4}, {iw, ih, 1});
    captures.push_back(capture);
  }
}

// Maps the readback buffers submitted since the last frame; the answers arrive during a later
// device poll.
void WindowSession::request_capture_maps() {
  for (auto& capture : captures) {
    if (capture->map_requested) continue;
    capture->map_requested = true;
    std::weak_ptr<PendingCapture> weak = capture;
    capture->buffer.map_read_async([weak](gpu::WorkStatus status, const std::string& message) {
      if (auto c = weak.lock()) {
        c->mapped = true;
        c->status = status;
        c->message = message;
      }
    });
  }
}

// Answers every capture whose buffer is mapped: the image as RGBA, or the GPU's error.
void WindowSession::finish_captures() {
  for (auto it = captures.begin(); it != captures.end();) {
    auto& c = **it;
    if (!c.mapped) {
      ++it;
      continue;
    }
    if (c.status != gpu::WorkStatus::success) {
      c.done(make_error("The window capture failed: " + c.message));
    } else {
      Frame::Image image{c.width, c.height, {}};
      auto bytes = c.buffer.mapped_bytes();
      image.rgba.assign(reinterpret_cast<const uint8_t*>(bytes.data()),
                        reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
      if (c.bgra) {
        for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
      }
      c.done(std::move(image));
    }
    it = captures.erase(it);
  }
}

// Tears down in dependency order: work done, captures answered, app, renderer, surface.
void WindowSession::tear_down() {
  state.device.poll(true);
  finish_captures();
  for (auto& c : captures) c->done(make_error("The window closed before the capture finished"));
  captures.clear();
  app->exit();
  app.reset();
  renderer.reset();
  targets = {};
  {
    std::unique_lock lock(state.resources->lock);
    state.resources->map.clear();
  }
  state.device.poll(true);
  surface = gpu::Surface();
}

}  // namespace

Result<void> run(const WindowOptions& options, const AppCreator& create_app, RunFailure* failure) {
  RunFailure ignored = RunFailure::none;
  RunFailure& failed = failure ? *failure : ignored;
  failed = RunFailure::window_system;
  WindowSession session(options);
  if (auto opened = session.open_window(); !opened) return opened;
  failed = RunFailure::gpu;
  if (auto gpu = session.open_gpu(); !gpu) return gpu;
  failed = RunFailure::other;
  if (auto configured = session.configure_output(); !configured) return configured;
  if (auto started = session.start_imgui(); !started) return started;
  if (auto started = session.start_app(create_app); !started) return started;
  Result<void> outcome = session.run_loop();
  session.tear_down();
  if (outcome) failed = RunFailure::none;
  return outcome;
}

}  // namespace korvaine::shell
