// The application creator: called once by the window shell, on the main thread, when the
// window and its GPU render state exist. It applies the start-in-full-screen choice, creates
// the request channel, starts the threads that feed it ("korvaine-appkit-events" for the menu
// bar's datagrams, "korvaine-instance-listener" when this process holds the hand-off
// listener; the application state owns and joins both), starts "korvaine-graphics-startup",
// gives the start-up file's folder scan the window's GUI context, and builds the application
// state from what start-up prepared.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "apps/korvaine/src/app/loader/gui_context.h"
#include "apps/korvaine/src/app/loader/startup_load.h"
#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/instance/handoff_request.h"
#include "apps/korvaine/src/app/startup/startup.h"
#include "libs/base/channel.h"
#include "libs/base/worker.h"
#include "platform/shell/shell.h"

namespace korvaine::app {

// Everything the application state is built from; it owns all of it.
struct AppStateInputs {
  Preferences preferences;
  std::optional<std::filesystem::path> startup_path;
  std::optional<loader::StartupLoad> startup_load;  // the start-up file's load, when one runs
  loader::SharedFormatTable rows;                    // what the document workers load with
  // The workers' way to the window: repaints and texture uploads.
  loader::SharedGuiContext gui;
  base::Receiver<instance::HandoffRequest> requests;
  // Delivers the preferences once the graphics start-up has finished; until then the
  // application shows only the start-up status.
  base::Receiver<Preferences> graphics_ready;
  // Tells the graphics start-up, once, that the first view with graphics ready is drawn (nothing
  // loading or being prepared), and by being dropped that the state is going (the window
  // closed, before that view or after it): the state keeps it until then and drops it before it
  // joins the start-up.
  base::Sender<bool> first_view_drawn;
  base::Worker graphics_startup;  // joined by the application state
  std::shared_ptr<shell::Context> context;
  std::optional<std::filesystem::path> request_log;  // test hook, see ViewerApp
  // Test hook: the instant each frame runs at; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The threads feeding `requests`; stopped and joined when the application state goes.
  instance::NativeRequestForwarding native_requests;
  instance::HandoffListener handoff_listener;
};

// Fails when a worker of the state cannot start.
using AppStateBuilder =
    std::function<base::Result<std::unique_ptr<shell::App>>(AppStateInputs inputs)>;

// Sends the preferences back to the GUI thread before the graphics start-up work ends (from any
// thread, at most once: later calls and the send at the work's end are then skipped).
using PreferencesReady = std::function<void(const Preferences&)>;
// Waits until the application state has drawn its first view with the preferences sent early:
// true then, false when the state is gone instead. Later calls answer at once: whether the
// state is still there. Only for work after an early send: without one the state never draws a
// view.
using WaitForFirstView = std::function<bool()>;
// The slow GPU preparation run on "korvaine-graphics-startup" with its own copies of the render
// state and of the preferences, which it may adjust (quality choices) before they are sent
// back: when it ends, or earlier through the third argument once nothing it still does changes
// them; the fourth lets work that only follows an early send wait for the first view, so that
// it does not compete with it for the GPU, and leave itself out once the window has closed.
// Empty: the preferences go back unchanged.
using GraphicsStartupWork = std::function<void(const shell::RenderState&, Preferences&,
                                               const PreferencesReady&, const WaitForFirstView&)>;

// Errors: a failure to duplicate the socket or to start a thread, "the renderer must provide a
// render state", and the builder's errors; start-up reports them as "app creation error: …".
base::Result<std::unique_ptr<shell::App>> create_app(std::unique_ptr<StartupState> state,
                                                     shell::CreationContext& creation,
                                                     const AppStateBuilder& build_app_state,
                                                     GraphicsStartupWork graphics_work = {});

}  // namespace korvaine::app
