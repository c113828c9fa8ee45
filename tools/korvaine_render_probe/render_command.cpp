/*
 * Draws a model or synthetic scene on a headless CPU-type GPU adapter and writes the last frame as
 * a PNG, optionally with an export capture and per-frame statistics. The arguments become a
 * RenderOptions, the scene and any custom environment are loaded, and only then is the render
 * state created. Each pass of the frame loop builds a scene callback sharing the status cells,
 * statistics, capture state and path tracer, draws it offscreen through ImGui, and decides whether
 * the frame counts or is drawn again. Teardown order matters, because validation messages are
 * judged after the render state is gone.
 */
#include "tools/korvaine_render_probe/render_command.h"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <thread>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/preload.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_callback.h"
#include "formats/image_encoders/image_encoders.h"
#include "formats/images/image_codecs.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/offscreen_frame.h"
#include "platform/shell/render_state.h"
#include "tools/korvaine_render_probe/synthetic_scenes.h"

namespace korvaine::render_probe {

namespace {

using namespace gpu_3d_renderer;
namespace pt_driver = gpu_3d_renderer::path_tracing;

// The most frames a path-traced render without --frames waits for the view to settle.
constexpr std::uint32_t max_path_tracing_frames = 100000;

// Filled by parse and read-only in render. The angles are in degrees here and become radians only
// when a frame's inputs are built.
struct RenderOptions {
  std::filesystem::path file, output;
  std::uint32_t width = 320, height = 240;
  std::uint32_t frames = 1;
  // Tells an explicit --frames from the default of 1. In path tracing it decides both the frame
  // limit and whether frames without a new image are drawn again.
  bool frames_given = false;
  ViewSettings3d settings;
  bool ssao = false;
  bool still_aa = false;
  float yaw_deg = 35, pitch_deg = 25;
  float orbit_deg = 0;  // yaw added per frame; a moving view when not 0
  // --turn N:DEG: the first N frames show the view DEG of yaw further, then it turns back at once.
  std::uint32_t turn_frames = 0;
  float turn_deg = 0;
  bool stats = false;
  bool validation = false;
  std::optional<std::filesystem::path> hdr;
  std::optional<std::filesystem::path> capture;
};

// The position of a name is the number --preset accepts for the same scene, so the order must
// follow LightingScene3d: "golden_bay" is at index 8 and equals --preset 8.
constexpr std::array<const char*, 11> lighting_scene_names{
    "studio_softbox", "light_tent",  "overhead_spotlight", "warm_cool",
    "rim_light",      "blue_photo_studio", "christmas_photo_studio", "flower_road",
    "golden_bay",     "historic_cloister_passage", "authored_lights"};

// Accepts the text only if the whole of it is one number: "320px" parses 320 but stops at "p", so
// it fails. On a failed conversion from_chars leaves value unchanged, and unsigned types refuse a
// minus sign.
template <class T>
bool parse_number(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// Splits at the first "x": "1100x760" gives 1100 and 760, while "320x240x2" fails because "240x2"
// is not wholly a number. Both sides must lie in 1 to 16384. w may already be overwritten when h
// turns out to be bad.
bool parse_size(const std::string& text, std::uint32_t& w, std::uint32_t& h) {
  const auto x = text.find('x');
  if (x == std::string::npos) return false;
  return parse_number(text.substr(0, x), w) && parse_number(text.substr(x + 1), h) && w > 0 &&
         h > 0 && w <= 16384 && h <= 16384;
}

// Converts the index of the matching word into E, so the caller's word order must match the values
// of E. The match is exact and case-sensitive, and value stays untouched when no word matches.
template <class E, std::size_t N>
bool parse_word(const std::string& text, const std::array<const char*, N>& words, E& value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == words[i]) {
      value = E(i);
      return true;
    }
  }
  return false;
}

// Parses the arguments; an error text means bad arguments (exit 2).
std::optional<std::string> parse(std::span<const std::string> args, RenderOptions& o) {
  std::vector<std::string> positional;
  // These two replace the ViewSettings3d defaults before any option is read, so --mode and
  // --shadows can still override them.
  o.settings.display_mode = DisplayMode3d::shaded_fill;
  o.settings.shadow_quality = ShadowQuality3d::soft_low;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only a double dash marks an option. Option values are consumed further down together with
    // their option, so "--up-axis -y" and "--yaw -30" never reach this test with the value.
    if (!a.starts_with("--")) {
      positional.push_back(a);
      continue;
    }
    auto flag = [&](const char* name, bool& target) {
      if (a != name) return false;
      target = true;
      return true;
    };
    // The options without a value have to be handled before the check for a following argument,
    // otherwise one at the end of the command line would be refused.
    if (flag("--ssao", o.ssao) || flag("--still-aa", o.still_aa) || flag("--stats", o.stats) ||
        flag("--validation", o.validation)) {
      continue;
    }
    if (a == "--bloom") {
      o.settings.bloom = true;
      continue;
    }
    if (i + 1 >= args.size()) return "Option " + a + " needs a value";
    const std::string& v = args[++i];
    bool ok = false;
    // Stays 0 when the number does not parse, so the enum casts below have a defined operand. They
    // may store an out-of-range number, but the check after the chain then returns an error and
    // render is not called.
    std::uint32_t n = 0;
    if (a == "--size") {
      ok = parse_size(v, o.width, o.height);
    } else if (a == "--frames") {
      ok = parse_number(v, o.frames) && o.frames >= 1 && o.frames <= 10000;
      o.frames_given = true;
    } else if (a == "--mode") {
      ok = parse_number(v, n) && n <= 4;
      o.settings.display_mode = DisplayMode3d(n);
    } else if (a == "--shading") {
      ok = v == "pbr" || v == "simple";
      o.settings.simple_shading = v == "simple";
    } else if (a == "--msaa") {
      ok = parse_word(v, std::array{"off", "x2", "x4", "x8"}, o.settings.msaa_samples);
    } else if (a == "--shadows") {
      ok = parse_word(v, std::array{"off", "hard", "soft_low", "soft_medium", "soft_high", "soft_ultra"},
                      o.settings.shadow_quality);
    } else if (a == "--preset") {
      // A number is tried first and a name second. "11" parses but exceeds 10, then matches no
      // name either, so it is refused.
      ok = (parse_number(v, n) && n <= 10) || parse_word(v, lighting_scene_names, n);
      o.settings.lighting_scene = LightingScene3d(n);
    } else if (a == "--hdr") {
      o.hdr = v;
      ok = !v.empty();
    } else if (a == "--capture") {
      // The extension selects the rendition in write_capture and is compared case-sensitively, so
      // ".PNG" is a bad value.
      const std::string extension = std::filesystem::path(v).extension().string();
      ok = extension == ".exr" || extension == ".png";
      o.capture = v;
    } else if (a == "--channel") {
      ok = parse_number(v, o.settings.material_debug_view);
    } else if (a == "--culling") {
      ok = parse_number(v, n) && n <= 2;
      o.settings.culling = CullingMode3d(n);
    } else if (a == "--up-axis") {
      ok = parse_word(v, std::array{"y", "-y", "z", "-z", "x", "-x"}, o.settings.up_axis);
    } else if (a == "--yaw") {
      // from_chars also reads "inf" and "nan" as floating-point numbers, hence the finiteness test
      // on each angle.
      ok = parse_number(v, o.yaw_deg) && std::isfinite(o.yaw_deg);
    } else if (a == "--orbit") {
      ok = parse_number(v, o.orbit_deg) && std::isfinite(o.orbit_deg);
    } else if (a == "--turn") {
      // "10:45" sets turn_frames to 10 and turn_deg to 45. At least one turned frame is required,
      // since turn_frames of 0 means no turn at all.
      const auto colon = v.find(':');
      ok = colon != std::string::npos && parse_number(v.substr(0, colon), o.turn_frames) &&
           o.turn_frames >= 1 && o.turn_frames <= 10000 && parse_number(v.substr(colon + 1), o.turn_deg) &&
           std::isfinite(o.turn_deg);
    } else if (a == "--pitch") {
      ok = parse_number(v, o.pitch_deg) && std::isfinite(o.pitch_deg);
    } else {
      return "Unknown option \"" + a + "\"";
    }
    if (!ok) return "Option " + a + ": bad value \"" + v + "\"";
  }
  if (positional.size() != 2) return "render needs FILE and OUT.png";
  // Tested after the loop so that the order of --mode, --frames and --still-aa on the command line
  // makes no difference.
  if (o.settings.display_mode == DisplayMode3d::path_tracing) {
    // The path tracer settles only a still view with still-view anti-aliasing; without --frames
    // it renders until then.
    o.still_aa = true;
    if (!o.frames_given) o.frames = max_path_tracing_frames;
  }
  o.file = positional[0];
  o.output = positional[1];
  return std::nullopt;
}

// Returns the scene with its material atlases built, from either the built-in generator or the
// importers. A file that loads without a 3D scene counts as an error.
base::Result<RendererScene> load_scene(const std::filesystem::path& file) {
  const std::string text = file.string();
  if (text.starts_with("synthetic:")) {
    // The prefix "synthetic:" is 10 characters long, so "synthetic:NAME" looks up "NAME".
    const auto scene = synthetic_scene(std::string_view(text).substr(10));
    if (!scene) {
      return base::make_error("Unknown synthetic scene \"" + text.substr(10) + "\" (known: " +
                              std::string(synthetic_scene_names) + ")");
    }
    return build_material_atlases(*scene);
  }
  const auto rows = app::loader::model_importers();
  const document::LoadedModel model = document::load_model_with_progress(file, nullptr, rows);
  if (model.failed()) return base::make_error(model.error);
  if (!model.scene) return base::make_error(document::prefix_error_with_file_name(file, "the file holds no 3D scene"));
  auto prepared = build_material_atlases(*model.scene);
  if (!prepared) return base::make_error(document::prefix_error_with_file_name(file, prepared.error()));
  return prepared;
}

// Every validation message of the run (warnings and errors).
struct MessageLog {
  std::mutex mutex;  // guards texts
  std::vector<std::string> texts;
};

// Builds one line of --stats output. frame is counted from 1 by the caller.
nlohmann::json stats_json(std::uint32_t frame, const FrameStats3d& stats,
                          const SceneStatusCells& cells) {
  // The outer list consists of pairs that start with a string, so the JSON library makes it an
  // object. The inner target list holds two numbers and becomes an array.
  nlohmann::json line = {{"frame", frame},
          {"samples", stats.sample_count},
          {"target", {stats.target_size.width, stats.target_size.height}},
          {"supersampled", stats.supersampled},
          {"ssao_status", cells.ssao_status.load()},
          {"bloom_status", cells.bloom_status.load()},
          {"progress", cells.progress.load()},
          {"encoded", stats.encoded},
          {"settled", stats.settled_shown},
          {"passes", stats.passes},
          {"upload", stats.upload_path}};
  // The key is absent, not null, for frames without path-tracing statistics.
  if (stats.path_tracing) {
    const FrameStats3d::PathTracing& p = *stats.path_tracing;
    line["path_tracing"] = {{"samples", p.samples},   {"reset", p.reset},       {"settled", p.settled},
                            {"rendered", p.rendered}, {"delivered", p.delivered}, {"transfer", p.transfer},
                            {"library_ms", p.library_ms}};
  }
  return line;
}

// The path tracer for display mode 4, loaded from beside this executable by the viewer's own
// probe, so that the state is the published one the rest of the renderer consults (the
// environment keeps its panorama copy for the path tracer only while one can run).
base::Result<std::shared_ptr<pt_driver::PathTracingState>> load_path_tracer(const std::string& adapter) {
  pt_driver::start_path_tracing_probe(adapter);
  auto state = pt_driver::published_path_tracing_state();
  if (!state) return base::make_error(std::string("No path-tracing state was published"));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (true) {
    {
      // The lock lives only in this inner block, so it is released before the sleep and other
      // threads can update the status between two looks.
      auto lock = state->lock();
      if (auto* failed = std::get_if<pt_driver::Failed>(&lock.status())) return base::make_error(failed->message);
      if (!std::holds_alternative<pt_driver::Loading>(lock.status())) return state;
    }
    if (std::chrono::steady_clock::now() > limit) {
      return base::make_error(std::string("The path tracer did not load within 10 minutes"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Imports the custom environment through a selection and its loader, waiting for the result.
base::Result<environment::HdrSelection> custom_environment(const std::filesystem::path& file) {
  environment::HdrSelection selection = environment::spawn_hdr_loader();
  environment::request_custom_hdr(selection, file);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (environment::hdr_loading(selection)) {
    if (std::chrono::steady_clock::now() > limit) {
      return base::make_error(std::string("The HDR environment did not load within 10 minutes"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once loading has ended, a remaining status text is treated as the failure message.
  if (auto status = environment::hdr_status_text(selection)) return base::make_error(*status);
  return selection;
}

// PNG takes the 8-bit pixels, and any other path gets the linear float pixels as OpenEXR. parse
// has already limited the extension to those two.
base::Result<void> write_capture(const gpu_2d_capture::ViewportCapture& frame,
                                 const std::filesystem::path& path) {
  if (path.extension() == ".png") return images::write_png_rgba8(frame.rgba8, frame.width, frame.height, path);
  if (frame.linear.empty()) {
    return base::make_error(std::string("The renderer has no linear HDR rendition to write"));
  }
  auto encoded = images::encode_exr_rgba32f(frame.linear, frame.width, frame.height,
                                            images::ExrLayout::zip_scan_lines);
  if (!encoded) return std::move(encoded).take_error();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(encoded->data()), std::streamsize(encoded->size()));
  // One test covers opening, writing and flushing: a failed open or write leaves the stream in a
  // failed state, and flush returns that stream.
  if (!file.flush()) return base::make_error("could not write " + path.string());
  return {};
}

// Returns 0 or 1. Inside the render state's block, failures from the frame loop onwards go into
// status instead of returning, so the teardown below still runs.
int render(const RenderOptions& o, std::ostream& out, std::ostream& err) {
  auto scene = load_scene(o.file);
  if (!scene) {
    err << scene.error() << "\n";
    return 1;
  }
  std::optional<environment::HdrSelection> selection;
  if (o.hdr) {
    auto loaded = custom_environment(*o.hdr);
    if (!loaded) {
      err << loaded.error() << "\n";
      return 1;
    }
    selection = std::move(*loaded);
  }
  // Null without --capture, and the frame loop uses that to skip every capture step.
  auto capture = o.capture ? std::make_shared<HdrCaptureState>() : nullptr;
  auto log = std::make_shared<MessageLog>();
  int status = 0;
  {
    auto state = shell::create_headless_render_state(
        {.validation = o.validation,
         .device_type = gpu::DeviceType::cpu,
         .error_callback =
             [log](gpu::MessageSeverity severity, const std::string& text) {
               // Informational messages are dropped here, because any text in the log makes a
               // --validation run fail.
               if (severity == gpu::MessageSeverity::info) return;
               std::lock_guard lock(log->mutex);
               log->texts.push_back(text);
             }},
        gpu::TextureFormat::rgba8_srgb);
    if (!state) {
      err << "No GPU for rendering: " << state.error() << "\n";
      return 1;
    }
    if (auto installed = install_3d_renderer(*state, state->output_sample_count, 8); !installed) {
      err << "The 3D renderer could not be built: " << installed.error() << "\n";
      return 1;
    }
    std::shared_ptr<pt_driver::PathTracingState> path_tracer;
    if (o.settings.display_mode == DisplayMode3d::path_tracing) {
      // Uses the adapter this render state was really created on, so the state has to exist first.
      auto loaded = load_path_tracer(state->adapter.info().name);
      if (!loaded) {
        err << "Path tracing is unavailable: " << loaded.error() << "\n";
        return 1;
      }
      path_tracer = std::move(*loaded);
    }
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Stops ImGui from reading or writing its settings file, which would carry window state from
    // one run to another.
    io.IniFilename = nullptr;
    // No platform backend sets the display size here, and ImGui needs it before the first
    // NewFrame.
    io.DisplaySize = {float(o.width), float(o.height)};
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.Fonts->AddFontDefault();
    {
      auto renderer = shell::ImGuiRenderer::create(*state);
      if (!renderer || !(*renderer)->upload_fonts()) {
        err << "The GUI renderer could not be built\n";
        ImGui::DestroyContext(context);
        return 1;
      }
      auto cells = std::make_shared<SceneStatusCells>();
      auto stats = std::make_shared<FrameStats3d>();
      // GPU time per pass, where the adapter has timestamp queries.
      std::shared_ptr<PassTimer> timer;
      if (o.stats) {
        // If the timer cannot be created it stays null, and the lines are printed without
        // "gpu_ms".
        if (auto made = PassTimer::create(state->device); made) {
          timer = std::make_shared<PassTimer>(std::move(*made));
        }
      }
      constexpr float degrees = std::numbers::pi_v<float> / 180.0f;
      // Behind the view: the lighting preset's background, as the window shows it (the
      // target is sRGB-encoding, so the clear colour is linear).
      const auto& bytes = lighting_presets[std::min<std::size_t>(std::size_t(o.settings.lighting_scene), 10)].background;
      // The standard sRGB decoding: 128 gives about 0.216 through the power branch, and 10 (0.039,
      // below the threshold) gives about 0.003 through the linear one.
      auto linear = [](std::uint8_t b) {
        const double c = b / 255.0;
        return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
      };
      const gpu::Color clear{linear(bytes[0]), linear(bytes[1]), linear(bytes[2]), 1.0f};
      // Holds the most recent frame that did not wait for pipelines. It stays empty if no such
      // frame was drawn, and then no PNG is written.
      std::optional<shell::OffscreenFrame> last;
      // Frames that wait for the scene pipelines to compile are drawn again and not counted; so
      // are path-traced frames that deliver no image (the scene is still being prepared, or the
      // previous frame is still being rendered).
      std::uint32_t waits = 0;
      std::uint32_t undelivered = 0;
      std::string pending_upload = "none";  // what a frame that waited uploaded
      bool capture_requested = false;  // a redrawn frame keeps the request
      // Maps the copies of the submitted frame that took the capture, lets the completion run
      // and takes its result.
      auto finish_capture = [&] {
        begin_hdr_capture_readback(capture, {});
        state->device.poll(true);
        return gpu_2d_capture::take_hdr_capture_result(*capture);
      };
      for (std::uint32_t frame = 0; frame < o.frames && status == 0; ++frame) {
        // The last frame is also captured.
        if (capture && !capture_requested && frame + 1 == o.frames) {
          gpu_2d_capture::request_hdr_capture(*capture);
          capture_requested = true;
        }
        ImGui::NewFrame();
        Paint3dSceneInputs inputs;
        inputs.rect_max = {float(o.width), float(o.height)};
        // With --turn 10:45, frames 0 to 9 look 45 degrees further, frame 10 is the first without
        // the extra angle and is marked as moving, and frame 11 is still again.
        const bool turned = frame < o.turn_frames;
        // With a yaw of 35 and an orbit of 2, frame 3 looks along 41 degrees, about 0.716 radians.
        // The angle depends only on the frame index, so a redrawn frame repeats the same view.
        inputs.yaw = (o.yaw_deg + o.orbit_deg * float(frame) + (turned ? o.turn_deg : 0.0f)) * degrees;
        inputs.pitch = o.pitch_deg * degrees;
        inputs.settings = o.settings;
        inputs.ssao_wanted = o.ssao;
        inputs.still_aa = o.still_aa;
        // The frame that turns the view moves it.
        inputs.view_still = o.orbit_deg == 0 && !(o.turn_frames > 0 && frame == o.turn_frames);
        inputs.scene = *scene;
        inputs.cells = cells;
        inputs.hdr_selection = selection;
        inputs.capture = capture;
        auto callback = build_scene_callback(inputs);
        // The same statistics object is attached to every frame's callback and read after the
        // frame is drawn, so its values must be used before the next pass.
        callback->stats = stats;
        callback->pass_timer = timer;
        callback->path_tracing_state = path_tracer;
        (*renderer)->add_paint_callback(ImGui::GetBackgroundDrawList(), inputs.rect_min,
                                        inputs.rect_max, callback);
        ImGui::Render();
        auto drawn = shell::render_offscreen_frame(*state, **renderer, ImGui::GetDrawData(),
                                                   {.width_px = o.width,
                                                    .height_px = o.height,
                                                    .frame_index = frame,
                                                    .clear = clear});
        if (!drawn) {
          err << "Frame " << frame + 1 << " failed: " << drawn.error() << "\n";
          status = 1;
          break;
        }
        if (stats->pipelines_pending) {
          if (++waits > 6000) {
            err << "The scene pipelines did not finish compiling\n";
            status = 1;
            break;
          }
          if (stats->upload_path != "none") pending_upload = stats->upload_path;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Cancels the loop's increment so the same index is drawn again. At frame 0 the unsigned
          // value wraps to its maximum, and the increment brings it back to 0.
          --frame;
          continue;
        }
        // Credits the upload done by a waiting frame to the first counted frame that uploaded
        // nothing itself. The exchange resets the note, so it is reported once.
        if (stats->upload_path == "none") stats->upload_path = std::exchange(pending_upload, "none");
        if (o.stats) {
          // Printed before the path-tracing checks below, so a frame drawn again for want of an
          // image has already produced a line and its number can repeat.
          nlohmann::json line = stats_json(frame + 1, *stats, *cells);
          // Timings are read only when the frame encoded passes.
          if (timer && stats->encoded) {
            auto times = timer->read(state->device);
            if (!times) {
              err << times.error() << "\n";
              status = 1;
              break;
            }
            line["gpu_ms"] = *times;
          }
          out << line.dump() << "\n";
        }
        // Stored before the path-tracing checks, so that leaving the loop on a settled view keeps
        // the settled picture for the PNG.
        last = std::move(*drawn);
        if (path_tracer) {
          auto lock = path_tracer->lock();
          // The library can fail after a successful load, so the status is looked at again after
          // every counted frame.
          if (auto* failed = std::get_if<pt_driver::Failed>(&lock.status())) {
            err << "Path tracing failed: " << failed->message << "\n";
            status = 1;
            break;
          }
          // Until settled (also with --frames: a settled view delivers no more images): the frame
          // after the settling one shows the cached display. A capture is then taken by one more
          // frame, from the settled image in the HDR target.
          if (stats->path_tracing && stats->path_tracing->settled && !stats->path_tracing->rendered) {
            // If this frame already carried the request, the capture holds the settled image and
            // the loop can end.
            if (!capture || capture_requested) break;
            gpu_2d_capture::request_hdr_capture(*capture);
            capture_requested = true;
            if (frame + 1 == o.frames) --frame;  // the loop's end would leave out the capture frame
            continue;
          }
          // Without --frames such frames simply use up the large default limit. With it, only
          // frames that delivered an image count towards N.
          if (o.frames_given && !(stats->path_tracing && stats->path_tracing->delivered)) {
            if (++undelivered > max_path_tracing_frames) {
              err << "Path tracing delivered no frame\n";
              status = 1;
              break;
            }
            // The capture this frame took shows no new image: drop it and take it again.
            if (capture_requested) {
              (void)finish_capture();
              // With the flag cleared, the check at the top of the loop requests the capture again
              // when the same last frame is redrawn.
              capture_requested = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --frame;
            continue;
          }
        }
      }
      // As the viewer does when the mode ends: the next render of this process starts afresh.
      if (path_tracer) pt_driver::release_path_tracing_scene(path_tracer.get());
      // A failed run writes no PNG, even if earlier frames were drawn.
      if (status == 0 && last) {
        if (auto written = images::write_png_rgba8(last->bytes, last->width, last->height, o.output);
            !written) {
          err << written.error() << "\n";
          status = 1;
        }
      }
      if (status == 0 && capture) {
        auto result = finish_capture();
        // The result has two layers: an empty optional means the readback has not completed, and
        // an error inside it means the capture itself failed. Only after both tests is the frame
        // valid to dereference.
        if (!result) {
          err << "The 3D view capture did not finish\n";
          status = 1;
        } else if (!*result) {
          err << "3D image capture failed: " << result->error() << "\n";
          status = 1;
        } else if (auto written = write_capture(**result, *o.capture); !written) {
          err << written.error() << "\n";
          status = 1;
        }
      }
    }
    // The GUI renderer, callbacks and timer went out of scope with the block above, so nothing
    // from that block outlives the ImGui context.
    ImGui::DestroyContext(context);
    {
      // Drops the installed renderer's resources while the device still exists. The lock is
      // confined to this block, so it is released before the device is polled and the state
      // destroyed.
      std::unique_lock lock(state->resources->lock);
      state->resources->map.clear();
    }
    state->device.poll(true);
  }
  // The render state is gone: the layer has reported any object left behind.
  if (o.validation) {
    std::lock_guard lock(log->mutex);
    // Any message overrides the render status with 1.
    if (!log->texts.empty()) {
      for (const auto& t : log->texts) err << "Validation: " << t << "\n";
      std::error_code ignored;
      // Removes the picture written by an otherwise successful run, so a failed validation leaves
      // no PNG that looks valid. The error code overload keeps a failed removal from throwing.
      if (status == 0) std::filesystem::remove(o.output, ignored);
      return 1;
    }
  }
  return status;
}

}  // namespace

// Bad arguments return 2 with the usage text before anything is loaded. Otherwise the status is
// the 0 or 1 of render.
int run_render(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  RenderOptions options;
  if (auto problem = parse(arguments, options)) {
    err << *problem << "\nusage: korvaine-render-probe " << render_usage << "\n";
    return 2;
  }
  return render(options, out, err);
}

}  // namespace korvaine::render_probe
