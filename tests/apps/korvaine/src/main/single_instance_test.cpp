// The korvaine executable under Xvfb, with its user folders in a temporary home: a first
// instance takes the lock and opens its window; a second launch with a relative path hands
// the absolute path over and exits 0, and the first instance takes the request from its
// request channel (recorded through its request-log test hook); "--safe-mode" starts an
// instance of its own although the lock is held. Instances are ended with the menu's Quit
// datagram, as the menu bar would send it. The hand-off port is a free one (test hook), so
// parallel runs never meet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "apps/korvaine/src/instance/handoff_request.h"
#include "apps/korvaine/src/instance/instance_lock.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "tests/support/child_process.h"
#include "tests/support/request_datagram.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace korvaine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::wait_for;
using Child = test_support::ChildProcess;

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// True when another process holds the lock on the file.
bool lock_is_held(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::string send_request(const fs::path& socket_path, const instance::HandoffRequest& request) {
  return test_support::send_request_datagram(socket_path, request);
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Home {
  test_support::TempFolder folder;
  fs::path settings = folder.path() / "config" / "Korvaine";
  fs::path cache = folder.path() / "cache" / "Korvaine";
  fs::path work = folder.path() / "work";
  fs::path request_log = folder.path() / "requests.log";
  std::vector<std::string> environment;

  explicit Home(std::uint16_t port) {
    fs::create_directories(work / "rel");
    fs::create_directories(folder.path() / "runtime");
    fs::permissions(folder.path() / "runtime", fs::perms::owner_all);
    environment = {
        "XDG_RUNTIME_DIR=" + (folder.path() / "runtime").string(),
        "HOME=" + folder.path().string(),
        "XDG_CONFIG_HOME=" + (folder.path() / "config").string(),
        "XDG_CACHE_HOME=" + (folder.path() / "cache").string(),
        "XDG_STATE_HOME=" + (folder.path() / "state").string(),
        "KORVAINE_TEST_HANDOFF_PORT=" + std::to_string(port),
        "KORVAINE_TEST_REQUEST_LOG=" + request_log.string(),
        "SDL_AUDIODRIVER=dummy",
        "GSETTINGS_BACKEND=memory",
    };
    // The display, the Vulkan driver choice and the sanitizer settings of the test's own run.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "VK_ICD_FILENAMES", "VK_DRIVER_FILES",
                             "UBSAN_OPTIONS", "PATH"}) {
      if (const char* value = std::getenv(name)) {
        environment.push_back(std::string(name) + "=" + value);
      }
    }
    // In a sanitizer build the instances still stop at any memory error, but their leak check
    // is off: the Vulkan loader unloads the driver before the check, so the driver's leftovers
    // cannot be told from ours. The start-up, creator and window tests check our leaks with
    // the driver kept loaded.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                          "detect_leaks=0");
  }
  fs::path open_socket(pid_t pid) const { return cache / instance::open_socket_name(pid); }
  fs::path menu_socket(pid_t pid) const { return cache / instance::menu_socket_name(pid); }
};

const char* executable() {
  return std::getenv("KORVAINE_EXECUTABLE");
}

constexpr auto start_limit = 30s;

TEST(KorvaineExecutable, second_launch_hands_its_file_to_the_first_and_safe_mode_runs_alongside) {
  ASSERT_NE(executable(), nullptr) << "KORVAINE_EXECUTABLE is not set";
  const std::uint16_t port = free_loopback_port();
  ASSERT_NE(port, 0);
  Home home(port);
  // A fresh record allows several instances; the single-instance path needs it off.
  app::Preferences preferences;
  preferences.allow_multiple_instances = false;
  ASSERT_TRUE(app::save_preferences(preferences, home.settings / "preferences.json"));
  const fs::path lock_file = home.settings / instance::instance_lock_file_name();

  Child first({executable()}, home.environment, home.work);
  ASSERT_GT(first.pid(), 0);
  // The open-request socket is bound after the lock and the listener; the menu bar binds its
  // socket later, before the window opens.
  ASSERT_TRUE(wait_for(
      [&] {
        return (fs::exists(home.open_socket(first.pid())) &&
                fs::exists(home.menu_socket(first.pid()))) ||
               !first.running();
      },
      start_limit));
  ASSERT_TRUE(first.running()) << "the first instance ended early";
  EXPECT_TRUE(lock_is_held(lock_file));
  EXPECT_TRUE(fs::exists(home.open_socket(first.pid())));
  EXPECT_TRUE(fs::exists(home.menu_socket(first.pid()))) << "the menu bar has no socket";

  Child second({executable(), "rel/x.stl"}, home.environment, home.work);
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(second.wait_exit(start_limit), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(home.open_socket(second.pid())));

  auto expected = instance::encode_handoff_request(instance::OpenRequest{home.work / "rel/x.stl"});
  ASSERT_TRUE(expected);
  EXPECT_TRUE(wait_for([&] { return !lines_of(home.request_log).empty(); }, start_limit));
  EXPECT_EQ(lines_of(home.request_log), std::vector<std::string>{*expected});

  Child safe({executable(), "--safe-mode"}, home.environment, home.work);
  ASSERT_GT(safe.pid(), 0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(home.open_socket(safe.pid())) || !safe.running(); },
                       start_limit));
  EXPECT_TRUE(safe.running()) << "the safe-mode instance did not go on as the application";
  EXPECT_TRUE(lock_is_held(lock_file));

  // Both end through the menu's Quit; each removes its sockets on the way out.
  const instance::HandoffRequest quit = instance::MenuRequest{instance::MenuCommand::quit};
  for (Child* child : {&safe, &first}) {
    const fs::path socket = home.open_socket(child->pid());
    ASSERT_EQ(send_request(socket, quit), "") << socket;
    EXPECT_EQ(child->wait_exit(start_limit), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(home.menu_socket(child->pid())));
  }
  EXPECT_FALSE(lock_is_held(lock_file));
}

}  // namespace
}  // namespace korvaine
