#include "apps/korvaine/src/instance/native_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "libs/base/files.h"
#include "libs/base/user_folders.h"
#include "libs/base/worker.h"

namespace korvaine::instance {
namespace fs = std::filesystem;
using json = nlohmann::json;
using base::make_error;

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

std::optional<sockaddr_un> unix_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() > socket_path_limit_bytes) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// Binds a datagram socket at `path` (a stale file removed first) and makes it mode 0600.
base::Result<base::UniqueFd> bind_datagram_socket(const fs::path& path, bool non_blocking) {
  auto address = unix_address(path);
  if (!address) {
    return make_error("the socket path " + base::path_text(path) + " is longer than " +
                      std::to_string(socket_path_limit_bytes) + " bytes");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return make_error("could not remove the old socket " + base::path_text(path) + ": " +
                      errno_text());
  }
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return make_error("could not create a datagram socket: " + errno_text());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) {
    return make_error("could not bind " + base::path_text(path) + ": " + errno_text());
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    std::string message =
        "could not set the permissions of " + base::path_text(path) + ": " + errno_text();
    ::unlink(path.c_str());
    return make_error(std::move(message));
  }
  return fd;
}

}  // namespace

std::string open_socket_name(pid_t pid) {
  return "open-" + std::to_string(pid) + ".sock";
}
std::string menu_socket_name(pid_t pid) {
  return "menu-" + std::to_string(pid) + ".sock";
}

OpenRequestSocket::~OpenRequestSocket() { ::unlink(path.c_str()); }

base::Result<std::shared_ptr<OpenRequestSocket>> bind_open_request_socket(const fs::path& folder,
                                                                          pid_t pid) {
  fs::path path = folder / open_socket_name(pid);
  auto fd = bind_datagram_socket(path, false);
  if (!fd) return std::move(fd).take_error();
  return std::make_shared<OpenRequestSocket>(std::move(path), std::move(*fd));
}

void forward_native_requests(int fd, base::Sender<HandoffRequest> requests,
                             RepaintRequest request_repaint, const std::atomic<bool>* stop) {
  std::vector<char> buffer(request_datagram_limit_bytes);
  for (;;) {
    // MSG_TRUNC reports the datagram's real length, so an oversized one is seen and dropped.
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (stop && stop->load()) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (static_cast<std::size_t>(got) > buffer.size()) continue;
    auto request = decode_handoff_request(std::string_view(buffer.data(), std::size_t(got)));
    if (!request) continue;
    if (!requests.send(std::move(request).value())) break;
    if (request_repaint) request_repaint();
  }
}

base::Result<NativeRequestForwarding> NativeRequestForwarding::start(const OpenRequestSocket& socket,
                                                                     base::Sender<HandoffRequest> requests,
                                                                     RepaintRequest request_repaint) {
  base::UniqueFd fd(::fcntl(socket.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return make_error("could not duplicate the open-request socket: " + errno_text());
  auto stop = std::make_unique<std::atomic<bool>>(false);
  auto worker = base::Worker::spawn(
      "appkit-events", [fd = fd.get(), stop = stop.get(), requests = std::move(requests),
                        request_repaint = std::move(request_repaint)]() mutable {
        forward_native_requests(fd, std::move(requests), std::move(request_repaint), stop);
      });
  if (!worker) return std::move(worker).take_error();
  NativeRequestForwarding running;
  running.fd_ = std::move(fd);
  running.stop_ = std::move(stop);
  running.worker_ = std::move(worker).value();
  return running;
}

void NativeRequestForwarding::stop() {
  if (worker_.joinable()) {
    stop_->store(true);
    // Wakes the blocked receive (it returns 0); the loop then sees the flag.
    ::shutdown(fd_.get(), SHUT_RDWR);
    worker_.join();
  }
  fd_ = base::UniqueFd();
  stop_.reset();
}

NativeRequestForwarding& NativeRequestForwarding::operator=(NativeRequestForwarding&& other) noexcept {
  if (this != &other) {
    stop();
    fd_ = std::move(other.fd_);
    stop_ = std::move(other.stop_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

NativeRequestForwarding::~NativeRequestForwarding() { stop(); }

std::string encode_menu_state(const MenuState& state) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return std::string("{\"available\":") + flag(state.available) +
         ",\"document\":" + flag(state.document) + ",\"files\":" + std::to_string(state.files) +
         ",\"fullscreen\":" + flag(state.fullscreen) +
         (state.recent_files.empty() ? std::string() : ",\"recent_files\":" + json(state.recent_files).dump()) + "}";
}

namespace {

// One non-blocking datagram from an unbound socket to `name` in the cache folder.
base::Result<void> send_to_cache_socket(const std::string& name, std::string_view text,
                                        std::string_view what) {
  auto folder = base::user_folder(base::UserFolder::caches);
  if (!folder) return make_error("could not locate the cache directory");
  auto address = unix_address(*folder / name);
  if (!address) return make_error("the " + std::string(what) + " socket path is too long");
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return make_error("could not create a datagram socket: " + errno_text());
  ssize_t sent = ::sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&*address), sizeof *address);
  if (sent < 0) return make_error("could not send the " + std::string(what) + ": " + errno_text());
  return {};
}

}  // namespace

base::Result<void> send_menu_state(const MenuState& state) {
  return send_to_cache_socket(menu_socket_name(::getpid()), encode_menu_state(state), "menu state");
}

base::Result<void> send_native_request(const HandoffRequest& request) {
  auto text = encode_handoff_request(request);
  if (!text) return base::prefix_error("could not encode a menu request: ", text.error());
  if (text->size() > request_datagram_limit_bytes) {
    return make_error("could not encode a menu request: it exceeds the limit of " +
                      std::to_string(request_datagram_limit_bytes) + " bytes");
  }
  return send_to_cache_socket(open_socket_name(::getpid()), *text, "menu request");
}

base::Result<bool> MenuStateSender::send_if_changed(const MenuState& state) {
  if (last_sent_ && *last_sent_ == state) return false;
  auto sent = send_menu_state(state);
  if (!sent) return std::move(sent).take_error();
  last_sent_ = state;
  return true;
}

base::Result<MenuStateReceiver> MenuStateReceiver::bind(const fs::path& folder, pid_t pid) {
  fs::path path = folder / menu_socket_name(pid);
  auto fd = bind_datagram_socket(path, true);
  if (!fd) return std::move(fd).take_error();
  return MenuStateReceiver(std::move(path), std::move(*fd));
}

MenuStateReceiver::MenuStateReceiver(MenuStateReceiver&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), state_(other.state_) {}

MenuStateReceiver& MenuStateReceiver::operator=(MenuStateReceiver&& other) noexcept {
  if (this != &other) {
    if (fd_.valid()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    state_ = other.state_;
  }
  return *this;
}

MenuStateReceiver::~MenuStateReceiver() {
  if (fd_.valid()) ::unlink(path_.c_str());
}

int MenuStateReceiver::read_pending() {
  if (!fd_.valid()) return 0;
  char buffer[2048];
  int count = 0;
  for (; count < 32; ++count) {
    ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    // A longer datagram arrives cut; it then fails to decode and is ignored.
    if (auto state = decode_menu_state(std::string_view(buffer, std::size_t(got)))) {
      state_ = *state;
    }
  }
  return count;
}

std::optional<MenuState> decode_menu_state(std::string_view text) {
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto flag = [&](const char* key) {
    auto found = value.find(key);
    return found != value.end() && found->is_boolean() && found->get<bool>();
  };
  MenuState state;
  state.available = flag("available");
  state.document = flag("document");
  state.fullscreen = flag("fullscreen");
  if (auto files = value.find("files"); files != value.end() && files->is_number_unsigned()) {
    state.files = files->get<std::uint64_t>();
  }
  if (auto recent = value.find("recent_files"); recent != value.end() && recent->is_array()) {
    for (const json& path : *recent) {
      if (path.is_string() && state.recent_files.size() < 10) state.recent_files.push_back(path.get<std::string>());
    }
  }
  return state;
}

bool menu_item_enabled(const MenuState& state, MenuCommand command) {
  switch (command) {
    case MenuCommand::open:
      return state.available;
    case MenuCommand::export_view:
      return state.available && state.document;
    case MenuCommand::delete_file:
      return state.available && state.files != 0;
    case MenuCommand::previous:
    case MenuCommand::next:
      return state.available && state.files > 1;
    default:
      return true;
  }
}

}  // namespace korvaine::instance
