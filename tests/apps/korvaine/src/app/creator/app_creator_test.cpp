/*
 * Runs create_app with a RecordingApp in place of the real application state and examines the
 * inputs handed to it. The fixture binds a request socket in a temporary folder and moves its
 * StartupState into create_app, so a test can create once. The graphics work runs beside the test:
 * preferences come back through graphics_ready, the word that the first view is drawn goes the
 * other way through first_view_drawn, and requests from socket and listener meet in one channel.
 * Tests step the work with channels of their own, and their receives have time limits so that a
 * lost message fails instead of hanging.
 */
#include "apps/korvaine/src/app/creator/app_creator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "apps/korvaine/src/instance/handoff.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "tests/platform/gpu/gpu_test_support.h"

namespace korvaine::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using instance::HandoffRequest;

// Stands in for the application state: keeps what the creator hands over.
struct RecordingApp : shell::App {
  AppStateInputs inputs;
  explicit RecordingApp(AppStateInputs given) : inputs(std::move(given)) {}
  ~RecordingApp() override {
    inputs.first_view_drawn = {};  // as the state does: the work may wait for the first view
    // Joined second: with the sender still held, a work that waits for the first view would keep
    // this join from returning.
    inputs.graphics_startup.join();
  }
  void update(shell::Frame&) override {}
};

class Creator : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into the array, so it cannot be a string literal. The short
    // path also leaves room for the socket's name in sun_path, which holds about a hundred bytes.
    char pattern[] = "/tmp/kvc-XXXXXX";
    root_ = ::mkdtemp(pattern);
    auto socket = instance::bind_open_request_socket(root_, ::getpid());
    ASSERT_TRUE(socket.ok()) << socket.error();
    state_ = std::make_unique<StartupState>();
    // Copies the share. The local result ends with SetUp, and the state then keeps the socket
    // open.
    state_->open_socket = *socket;
    state_->startup_path = "/models/a.stl";
    state_->start_fullscreen = true;
    creation_.context = std::make_shared<shell::Context>();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Leaves state_ empty, so anything a test wants to set in it or keep from it comes before this
  // call. Returns null after a recorded failure, which callers check with ASSERT_TRUE.
  std::unique_ptr<RecordingApp> create(GraphicsStartupWork work = {}) {
    auto app = create_app(
        std::move(state_), creation_,
        [](AppStateInputs inputs) -> base::Result<std::unique_ptr<shell::App>> {
          return std::unique_ptr<shell::App>(std::make_unique<RecordingApp>(std::move(inputs)));
        },
        std::move(work));
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
    if (!app.ok()) return nullptr;
    // The cast holds because the factory above makes nothing but a RecordingApp. release gives up
    // ownership through the base pointer, and the typed pointer takes it over.
    return std::unique_ptr<RecordingApp>(static_cast<RecordingApp*>(app->release()));
  }

  fs::path root_;
  std::unique_ptr<StartupState> state_;
  shell::CreationContext creation_;
};

TEST_F(Creator, without_a_render_state_creation_fails) {
  // SetUp fills in just the context, so render_state is still unset here. The factory must not be
  // reached, since an application state would have nothing to draw with.
  auto app = create_app(std::move(state_), creation_,
                        [](AppStateInputs) -> base::Result<std::unique_ptr<shell::App>> {
                          ADD_FAILURE() << "no application state without graphics";
                          return std::unique_ptr<shell::App>();
                        });
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "the renderer must provide a render state");
}

TEST_F(Creator, threads_feed_one_channel_and_graphics_hand_the_preferences_back) {
  gpu::testing::keep_driver_modules_loaded();
  auto render_state = shell::create_headless_render_state({.device_type = gpu::DeviceType::cpu});
  ASSERT_TRUE(render_state.ok()) << render_state.error();
  creation_.render_state = std::move(render_state).value();
  // Port 0 lets the system pick a free one, so parallel runs do not collide. The number is read
  // back before the listener is moved into the state.
  auto listener = instance::bind_handoff_listener(0);
  ASSERT_TRUE(listener.ok());
  std::uint16_t port = instance::bound_port(listener->get());
  state_->listener = std::move(*listener);
  // Has to come through twice: in the inputs at once and in the message from the graphics work.
  state_->preferences.bloom_3d = true;
  // Start-up keeps its own share of the socket until the window has closed.
  std::shared_ptr<instance::OpenRequestSocket> startup_share = state_->open_socket;
  // A copy, because the share is gone by the time the path is checked at the end.
  fs::path socket_path = startup_share->path;

  loader::StartupLoad startup_load;
  startup_load.path = "/models/a.stl";
  startup_load.gui_slot = std::make_shared<loader::GuiContextSlot>();
  // The load is moved away below; this second pointer to the same slot shows what create_app puts
  // into it.
  std::shared_ptr<loader::GuiContextSlot> slot = startup_load.gui_slot;
  state_->startup_load = std::move(startup_load);

  auto app = create([](const shell::RenderState& render_state, Preferences& preferences,
                       const PreferencesReady&, const WaitForFirstView&) {
    EXPECT_EQ(render_state.output_sample_count, 4u);
    preferences.msaa_samples_3d = MsaaSamples3d::x2;  // a quality choice of the probe
  });
  ASSERT_TRUE(app);
  // start_fullscreen from SetUp has to arrive as the first command queued on the window's context.
  auto commands = app->inputs.context->take_commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].kind, shell::Context::Command::fullscreen);
  EXPECT_EQ(app->inputs.startup_path, fs::path("/models/a.stl"));
  ASSERT_TRUE(app->inputs.startup_load);
  ASSERT_TRUE(app->inputs.gui);
  EXPECT_EQ(slot->get(), app->inputs.gui) << "the folder scan may ask the window for repaints now";
  EXPECT_TRUE(app->inputs.preferences.bloom_3d);
  // The probe's x2 is absent here: the work changes preferences of its own, and the result comes
  // only with graphics_ready.
  EXPECT_EQ(app->inputs.preferences.msaa_samples_3d, MsaaSamples3d::x4);

  // This work does not call the ready callback, yet its preferences arrive, with the change made
  // in its body.
  auto ready = app->inputs.graphics_ready.recv_timeout(10s);
  ASSERT_TRUE(ready.value.has_value());
  EXPECT_TRUE(ready.value->bloom_3d);
  EXPECT_EQ(ready.value->msaa_samples_3d, MsaaSamples3d::x2);

  // A menu datagram and a second launch reach the same channel.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed, and the copy below stops one byte short, so the path stays terminated whatever its
  // length.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  std::string_view datagram = R"({"Menu":"Help"})";
  ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
            static_cast<ssize_t>(datagram.size()));
  ::close(fd);
  // The datagram is passed on by another thread, so the test waits for it instead of polling once.
  EXPECT_EQ(app->inputs.requests.recv_timeout(5s).value,
            HandoffRequest(instance::MenuRequest{instance::MenuCommand::help}));
  instance::HandoffOptions options;
  // Points the sender at this test's listener, not at the port it would use by default.
  options.port = port;
  ASSERT_TRUE(instance::send_handoff_request(fs::path("/models/b.obj"), options).ok());
  EXPECT_EQ(app->inputs.requests.recv_timeout(5s).value,
            HandoffRequest(instance::OpenRequest{"/models/b.obj"}));
  // The application is still alive here, so the file can vanish only if nothing in it kept a
  // share.
  startup_share.reset();
  EXPECT_FALSE(fs::exists(socket_path)) << "the last share removes the socket file";
}

// The work hands the preferences back before it ends: the GUI thread gets them while the work
// still runs, and once only: neither a second early send nor what the work changes afterwards
// reaches it.
TEST_F(Creator, an_early_send_hands_the_preferences_back_once_before_the_work_ends) {
  gpu::testing::keep_driver_modules_loaded();
  auto render_state = shell::create_headless_render_state({.device_type = gpu::DeviceType::cpu});
  ASSERT_TRUE(render_state.ok()) << render_state.error();
  creation_.render_state = std::move(render_state).value();
  auto [release, released] = base::make_channel<bool>();
  // The lambda copies the pointer, which keeps the receiver alive for as long as the work may use
  // it.
  auto wait = std::make_shared<base::Receiver<bool>>(std::move(released));
  auto app = create([wait](const shell::RenderState&, Preferences& preferences,
                           const PreferencesReady& ready, const WaitForFirstView&) {
    preferences.msaa_samples_3d = MsaaSamples3d::x2;
    // Carries x2. The change to off and the second call after it must leave no trace at the
    // receiver.
    ready(preferences);
    preferences.msaa_samples_3d = MsaaSamples3d::off;
    ready(preferences);
    (void)wait->recv_timeout(10s);  // the work goes on until the test has taken the send
    preferences.shading_mode_3d = ShadingMode3d::simple;
  });
  ASSERT_TRUE(app);
  // The work holds on for up to 10 s after sending, so a value within 5 s was sent before the work
  // ended.
  auto ready = app->inputs.graphics_ready.recv_timeout(5s);
  ASSERT_TRUE(ready.value.has_value());
  EXPECT_EQ(ready.value->msaa_samples_3d, MsaaSamples3d::x2);
  // Compared with a default-constructed value: the work sets simple only after the sends, and that
  // must not show.
  EXPECT_EQ(ready.value->shading_mode_3d, Preferences{}.shading_mode_3d);
  ASSERT_TRUE(release.send(true));
  app->inputs.graphics_startup.join();
  // Disconnected, not a timeout: the sender is gone with the work. A second value would have been
  // queued and delivered first.
  EXPECT_EQ(app->inputs.graphics_ready.recv_timeout(100ms).status, base::RecvStatus::disconnected);
}

// The work's wait for the first view ends when the application state tells it the view is
// drawn (true), or when the state drops its end unsent (false: a window closed before any
// view): it never outlives the state. Later calls answer at once whether the state is still
// there, until it drops its end.
class FirstViewWait : public Creator, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstViewWait, ends_with_the_states_word_or_its_end) {
  gpu::testing::keep_driver_modules_loaded();
  const bool told = GetParam();
  auto render_state =
      shell::create_headless_render_state({.device_type = gpu::DeviceType::cpu});
  ASSERT_TRUE(render_state.ok()) << render_state.error();
  creation_.render_state = std::move(render_state).value();
  // Three channels step the work: `waiting` says it is about to wait, `answers` carries what each
  // wait returned, and `proceed` tells it that the state's end has been dropped.
  auto [waiting, waiting_receiver] = base::make_channel<bool>();
  auto [answers, answers_receiver] = base::make_channel<bool>();
  auto [proceed, proceed_receiver] = base::make_channel<bool>();
  auto go_on = std::make_shared<base::Receiver<bool>>(std::move(proceed_receiver));
  auto app = create([waiting, answers, go_on](const shell::RenderState&, Preferences& preferences,
                                              const PreferencesReady& ready,
                                              const WaitForFirstView& wait_for_first_view) {
    // Sent early, so the test can take the preferences while the work is still blocked in the wait
    // below.
    ready(preferences);
    (void)waiting.send(true);
    (void)answers.send(wait_for_first_view());
    (void)answers.send(wait_for_first_view());
    (void)go_on->recv_timeout(10s);  // until the test has dropped the state's end
    (void)answers.send(wait_for_first_view());
  });
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->inputs.graphics_ready.recv_timeout(5s).value.has_value());
  ASSERT_EQ(waiting_receiver.recv_timeout(5s).status, base::RecvStatus::value);
  // `waiting` has shown that the work got as far as the call. No answer for 200 ms then shows that
  // the call really blocks.
  EXPECT_EQ(answers_receiver.recv_timeout(200ms).status, base::RecvStatus::timeout);
  if (told) {
    ASSERT_TRUE(app->inputs.first_view_drawn.send(true));
  } else {
    // Assigning an empty sender destroys the old one, and the waiting side sees the end without a
    // value.
    app->inputs.first_view_drawn = {};
  }
  std::vector<bool> seen;
  // The first answer ends the blocked wait; the second comes from a repeated call, which must not
  // block again.
  for (int i = 0; i < 2; ++i) {
    auto answer = answers_receiver.recv_timeout(10s);
    ASSERT_EQ(answer.status, base::RecvStatus::value);
    seen.push_back(*answer.value);
  }
  // In the told case the state's end is dropped only now; in the other it is already empty and
  // this changes nothing.
  app->inputs.first_view_drawn = {};
  ASSERT_TRUE(proceed.send(true));
  auto last = answers_receiver.recv_timeout(10s);
  ASSERT_EQ(last.status, base::RecvStatus::value);
  seen.push_back(*last.value);
  // Told gives true, true, false: the last call finds the state gone although the view was once
  // drawn. Dropped gives false three times.
  EXPECT_EQ(seen, (std::vector<bool>{told, told, false}));
  app->inputs.graphics_startup.join();
}
INSTANTIATE_TEST_SUITE_P(Creator, FirstViewWait, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "told" : "dropped"; });

}  // namespace
}  // namespace korvaine::app
