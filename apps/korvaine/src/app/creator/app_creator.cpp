#include "apps/korvaine/src/app/creator/app_creator.h"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "apps/korvaine/src/app/creator/shell_gui_context.h"
#include "apps/korvaine/src/instance/handoff.h"
#include "apps/korvaine/src/instance/native_bridge.h"

namespace korvaine::app {

base::Result<std::unique_ptr<shell::App>> create_app(std::unique_ptr<StartupState> state,
                                                     shell::CreationContext& creation,
                                                     const AppStateBuilder& build_app_state,
                                                     GraphicsStartupWork graphics_work) {
  std::shared_ptr<shell::Context> context = creation.context;
  if (state->start_fullscreen) context->set_fullscreen(true);

  auto [requests, request_receiver] = base::make_channel<instance::HandoffRequest>();
  auto repaint = [context] { context->request_repaint(); };

  auto native_requests = instance::NativeRequestForwarding::start(*state->open_socket, requests, repaint);
  if (!native_requests) return std::move(native_requests).take_error();
  instance::HandoffListener handoff_listener;
  if (state->listener.valid()) {
    auto started = instance::HandoffListener::start(std::move(state->listener), requests, repaint);
    if (!started) return std::move(started).take_error();
    handoff_listener = std::move(started).value();
  }

  if (!creation.render_state) {
    return base::make_error("the renderer must provide a render state");
  }

  auto [ready, ready_receiver] = base::make_channel<Preferences>();
  auto [view_drawn, view_drawn_receiver] = base::make_channel<bool>();
  auto graphics_startup = base::Worker::spawn(
      "graphics-startup", [ready = std::move(ready),
                           view_drawn = std::make_shared<base::Receiver<bool>>(
                               std::move(view_drawn_receiver)),
                           render_state = *creation.render_state,
                           preferences = state->preferences,
                           graphics_work = std::move(graphics_work), context]() mutable {
        std::mutex mutex;
        bool sent = false;
        const PreferencesReady send = [&](const Preferences& chosen) {
          std::lock_guard lock(mutex);
          if (std::exchange(sent, true)) return;
          if (ready.send(chosen)) context->request_repaint();
        };
        bool view_seen = false;
        const WaitForFirstView wait_for_first_view = [&] {
          if (!std::exchange(view_seen, true)) return view_drawn->recv().has_value();
          return view_drawn->try_recv().status != base::RecvStatus::disconnected;
        };
        if (graphics_work) graphics_work(render_state, preferences, send, wait_for_first_view);
        send(preferences);
      });
  if (!graphics_startup) return std::move(graphics_startup).take_error();

  loader::SharedGuiContext gui = std::make_shared<ShellGuiContext>(context, *creation.render_state);
  if (state->startup_load) state->startup_load->gui_slot->set(gui);

  AppStateInputs inputs{
      .preferences = std::move(state->preferences),
      .startup_path = std::move(state->startup_path),
      .startup_load = std::move(state->startup_load),
      .rows = std::move(state->rows),
      .gui = std::move(gui),
      .requests = std::move(request_receiver),
      .graphics_ready = std::move(ready_receiver),
      .first_view_drawn = std::move(view_drawn),
      .graphics_startup = std::move(graphics_startup).value(),
      .context = context,
      .request_log = std::move(state->request_log),
      .native_requests = std::move(native_requests).value(),
      .handoff_listener = std::move(handoff_listener),
  };
  state.reset();  // releases this share of the open-request socket
  return build_app_state(std::move(inputs));
}

}  // namespace korvaine::app
