#include "apps/korvaine/src/instance/native_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "libs/base/worker.h"

namespace korvaine::instance {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private cache folder: XDG_CACHE_HOME points into a fresh temporary folder.
class CacheFolder {
 public:
  CacheFolder() {
    // Short names: socket paths are limited to 107 bytes.
    char pattern[] = "/tmp/kvn-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("XDG_CACHE_HOME", root_.c_str(), 1);
    folder_ = root_ / "Korvaine";
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
  }
  ~CacheFolder() {
    ::unsetenv("XDG_CACHE_HOME");
    fs::remove_all(root_);
  }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path root_;
  fs::path folder_;
};

bool send_datagram(const fs::path& path, std::string_view bytes, int flags = 0) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool sent = ::sendto(fd, bytes.data(), bytes.size(), flags, reinterpret_cast<sockaddr*>(&address),
                       sizeof address) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return sent;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(NativeBridge, the_open_socket_replaces_a_stale_file_and_is_private) {
  CacheFolder cache;
  fs::path path = cache.folder() / "open-4242.sock";
  std::ofstream(path) << "left over by a crash";
  auto socket = bind_open_request_socket(cache.folder(), 4242);
  ASSERT_TRUE(socket.ok()) << socket.error();
  EXPECT_EQ((*socket)->path, path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(mode_of(path), 0600u);
  auto shared = *socket;
  socket = base::make_error("released");
  EXPECT_TRUE(fs::exists(path)) << "another holder keeps the socket";
  shared.reset();
  EXPECT_FALSE(fs::exists(path));

  auto too_long = bind_open_request_socket(cache.folder() / std::string(120, 'd'), 1);
  ASSERT_FALSE(too_long.ok());
}

TEST(NativeBridge, request_datagrams_reach_the_channel_and_bad_ones_are_ignored) {
  CacheFolder cache;
  auto socket = bind_open_request_socket(cache.folder(), ::getpid());
  ASSERT_TRUE(socket.ok());
  auto [sender, receiver] = base::make_channel<HandoffRequest>();
  std::atomic<int> repaints{0};
  int fd = ::dup((*socket)->fd.get());
  auto worker = base::Worker::spawn("appkit-events", [fd, sender = std::move(sender), &repaints] {
    forward_native_requests(fd, sender, [&repaints] { ++repaints; });
  });
  ASSERT_TRUE(worker.ok());

  const fs::path& path = (*socket)->path;
  std::string oversized = R"({"Open":")" + std::string(65536, 'x') + R"("})";
  ASSERT_TRUE(send_datagram(path, "{\"Menu\":\"quit\"}"));
  ASSERT_TRUE(send_datagram(path, oversized));
  ASSERT_TRUE(send_datagram(path, R"({"Open":"\/m\/part.step"})"));
  ASSERT_TRUE(send_datagram(path, R"("Activate")"));
  EXPECT_EQ(receiver.recv_timeout(2s).value, HandoffRequest(OpenRequest{"/m/part.step"}));
  EXPECT_EQ(receiver.recv_timeout(2s).value, HandoffRequest(ActivateRequest{}));

  receiver.close();  // the application side is gone: the next request ends the thread
  ASSERT_TRUE(send_datagram(path, R"({"Menu":"Quit"})"));
  worker->join();
  ::close(fd);
  EXPECT_EQ(repaints.load(), 2) << "one repaint per forwarded request";
}

TEST(NativeBridge, the_forwarding_thread_is_stopped_and_joined_by_its_owner) {
  CacheFolder cache;
  auto socket = bind_open_request_socket(cache.folder(), ::getpid());
  ASSERT_TRUE(socket.ok());
  auto [sender, receiver] = base::make_channel<HandoffRequest>();
  auto forwarding = NativeRequestForwarding::start(**socket, std::move(sender), {});
  ASSERT_TRUE(forwarding.ok()) << forwarding.error();
  ASSERT_TRUE(forwarding->running());
  ASSERT_TRUE(send_datagram((*socket)->path, R"("Activate")"));
  EXPECT_EQ(receiver.recv_timeout(2s).value, HandoffRequest(ActivateRequest{}));
  // Nothing more arrives and the receiver stays open: only the owner can end the thread.
  *forwarding = NativeRequestForwarding();
  EXPECT_FALSE(forwarding->running());
  EXPECT_FALSE(receiver.try_recv().value.has_value());
}

TEST(NativeBridge, menu_requests_go_to_the_own_open_socket) {
  CacheFolder cache;
  auto missing = send_native_request(MenuRequest{MenuCommand::quit});
  ASSERT_FALSE(missing.ok()) << "nobody listens yet";
  auto socket = bind_open_request_socket(cache.folder(), ::getpid());
  ASSERT_TRUE(socket.ok());
  ASSERT_TRUE(send_native_request(MenuRequest{MenuCommand::previous}).ok());
  ASSERT_TRUE(send_native_request(OpenRequest{"/m/plan.dwg"}).ok());
  auto too_long = send_native_request(OpenRequest{std::string(65536, 'p')});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(),
            "could not encode a menu request: it exceeds the limit of 65536 bytes");
  char buffer[256];
  for (std::string_view expected : {R"({"Menu":"Previous"})", R"({"Open":"/m/plan.dwg"})"}) {
    ssize_t got = ::recv((*socket)->fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string_view(buffer, std::size_t(got)), expected);
  }
  EXPECT_LT(::recv((*socket)->fd.get(), buffer, sizeof buffer, MSG_DONTWAIT), 0);
}

TEST(NativeBridge, menu_states_carry_the_recent_files_as_json_strings) {
  const MenuState state{.available = true, .files = 1, .recent_files = {"/a/b.dxf", "/a/\"c\".svg"}};
  const std::string text = encode_menu_state(state);
  EXPECT_EQ(text,
            R"({"available":true,"document":false,"files":1,"fullscreen":false,"recent_files":["/a/b.dxf","/a/\"c\".svg"]})");
  EXPECT_EQ(decode_menu_state(text), state);
  std::string eleven = R"({"available":true,"recent_files":[)";
  for (int i = 0; i < 11; ++i) eleven += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  const std::optional<MenuState> capped = decode_menu_state(eleven + "]}");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->recent_files.size(), 10u);
  EXPECT_EQ(capped->recent_files.front(), "0");
}

TEST(NativeBridge, menu_states_are_sent_in_key_order_and_only_on_change) {
  CacheFolder cache;
  EXPECT_EQ(encode_menu_state({.available = true, .document = false, .files = 3}),
            R"({"available":true,"document":false,"files":3,"fullscreen":false})");

  MenuStateSender sender;
  MenuState state{.available = true, .files = 2};
  auto missing = sender.send_if_changed(state);
  ASSERT_FALSE(missing.ok()) << "no menu bar socket yet";
  EXPECT_EQ(missing.error().rfind("could not send the menu state: ", 0), 0u);

  auto menu = MenuStateReceiver::bind(cache.folder(), ::getpid());
  ASSERT_TRUE(menu.ok()) << menu.error();
  EXPECT_EQ(mode_of(cache.folder() / menu_socket_name(::getpid())), 0600u);
  EXPECT_EQ(sender.send_if_changed(state).value_or(false), true) << "retried after a failure";
  EXPECT_EQ(sender.send_if_changed(state).value_or(true), false);
  state.fullscreen = true;
  EXPECT_EQ(sender.send_if_changed(state).value_or(false), true);
  EXPECT_EQ(menu->read_pending(), 2);
  EXPECT_EQ(menu->state(), state);
  EXPECT_EQ(menu->read_pending(), 0);
}

TEST(NativeBridge, the_menu_bar_reads_32_states_per_pass_and_keeps_the_last_valid_one) {
  CacheFolder cache;
  auto menu = MenuStateReceiver::bind(cache.folder(), ::getpid());
  ASSERT_TRUE(menu.ok());
  EXPECT_EQ(menu->state(), MenuState{});
  fs::path path = cache.folder() / menu_socket_name(::getpid());
  // The kernel queues only a few datagrams per socket (net.unix.max_dgram_qlen, 10 by
  // default); send without blocking as many of 40 as it takes.
  std::uint64_t queued = 0;
  while (queued < 40 &&
         send_datagram(path, encode_menu_state({.available = true, .files = queued + 1}),
                       MSG_DONTWAIT)) {
    ++queued;
  }
  ASSERT_GE(queued, 2u);
  int first_pass = static_cast<int>(std::min<std::uint64_t>(queued, 32));
  EXPECT_EQ(menu->read_pending(), first_pass);
  EXPECT_EQ(menu->state().files, static_cast<std::uint64_t>(first_pass));
  EXPECT_EQ(menu->read_pending(), static_cast<int>(queued) - first_pass);
  EXPECT_EQ(menu->state().files, queued);

  std::string long_state =
      R"({"available":false,"files":1,"pad":")" + std::string(3000, 'p') + R"("})";
  ASSERT_TRUE(send_datagram(path, long_state));
  ASSERT_TRUE(send_datagram(path, "[1,2]"));
  EXPECT_EQ(menu->read_pending(), 2);
  EXPECT_EQ(menu->state().files, queued) << "a cut or non-object datagram leaves the state";

  ASSERT_TRUE(send_datagram(path, R"({"files":"many","document":1})"));
  menu->read_pending();
  EXPECT_EQ(menu->state(), MenuState{}) << "mistyped keys read as false or 0";
}

TEST(NativeBridge, items_are_enabled_by_the_menu_state) {
  struct Case {
    MenuState state;
    MenuCommand command;
    bool enabled;
  };
  const Case cases[] = {
      {{}, MenuCommand::open, false},
      {{.available = true}, MenuCommand::open, true},
      {{.available = true}, MenuCommand::export_view, false},
      {{.available = true, .document = true}, MenuCommand::export_view, true},
      {{.document = true, .files = 5}, MenuCommand::export_view, false},
      {{.available = true, .files = 0}, MenuCommand::delete_file, false},
      {{.available = true, .files = 1}, MenuCommand::delete_file, true},
      {{.available = true, .files = 1}, MenuCommand::previous, false},
      {{.available = true, .files = 2}, MenuCommand::previous, true},
      {{.available = true, .files = 2}, MenuCommand::next, true},
      {{}, MenuCommand::fullscreen, true},
      {{}, MenuCommand::quit, true},
      {{}, MenuCommand::about, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menu_item_enabled(c.state, c.command), c.enabled)
        << menu_command_word(c.command) << " files " << c.state.files;
  }
}

}  // namespace
}  // namespace korvaine::instance
