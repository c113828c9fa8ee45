// The datagram channel between the menu bar (a stand-in for a native menu, drawn by the
// window) and the application, over two Unix-domain datagram sockets in the cache folder:
// requests (handoff_request.h JSON) travel to "open-<pid>.sock", owned by the application, and
// the application's menu state travels to "menu-<pid>.sock", owned by the menu bar. Each side
// talks to the other only through these sockets. Both sockets are mode 0600 inside the cache
// folder (mode 0700), so only the user's own processes can send to them.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvaine/src/instance/handoff.h"
#include "apps/korvaine/src/instance/handoff_request.h"
#include "libs/base/channel.h"
#include "libs/base/files.h"
#include "libs/base/worker.h"
#include "libs/base/result.h"

namespace korvaine::instance {

// Longest socket path the kernel's Unix-domain address holds (without its final zero).
inline constexpr std::size_t socket_path_limit_bytes = 107;
inline constexpr std::size_t request_datagram_limit_bytes = 65536;

// "open-<pid>.sock" and "menu-<pid>.sock".
std::string open_socket_name(pid_t pid);
std::string menu_socket_name(pid_t pid);

// The bound open-request socket, shared between start-up and the datagram thread. When the
// last holder lets go, the socket file is removed and the descriptor closed.
struct OpenRequestSocket {
  std::filesystem::path path;
  base::UniqueFd fd;
  OpenRequestSocket(std::filesystem::path socket_path, base::UniqueFd descriptor)
      : path(std::move(socket_path)), fd(std::move(descriptor)) {}
  OpenRequestSocket(const OpenRequestSocket&) = delete;
  OpenRequestSocket& operator=(const OpenRequestSocket&) = delete;
  ~OpenRequestSocket();
};

// Binds a datagram socket at `folder`/open-<pid>.sock after removing a stale file of that name,
// then sets the file to mode 0600. `folder` must exist. Errors name the step that failed.
base::Result<std::shared_ptr<OpenRequestSocket>> bind_open_request_socket(
    const std::filesystem::path& folder, pid_t pid);

// Body of "korvaine-appkit-events": receives request datagrams on `fd` (which stays the
// caller's), forwards each that decodes to `requests` and asks for a repaint; datagrams that do
// not decode, and datagrams longer than 65,536 bytes, are ignored. Ends on a receive error,
// when the application side of the channel is gone, or when `stop` is set (the owner then
// shuts the socket down to wake the receive).
void forward_native_requests(int fd, base::Sender<HandoffRequest> requests,
                             RepaintRequest request_repaint, const std::atomic<bool>* stop = nullptr);

// forward_native_requests on the thread "korvaine-appkit-events" over a duplicate of the
// socket's descriptor, both owned by this object: destruction stops the thread and joins it.
// Move-only; one owner.
class NativeRequestForwarding {
 public:
  static base::Result<NativeRequestForwarding> start(const OpenRequestSocket& socket,
                                                     base::Sender<HandoffRequest> requests,
                                                     RepaintRequest request_repaint);
  NativeRequestForwarding() = default;
  NativeRequestForwarding(NativeRequestForwarding&&) noexcept = default;
  NativeRequestForwarding& operator=(NativeRequestForwarding&& other) noexcept;
  ~NativeRequestForwarding();

  bool running() const { return worker_.joinable(); }

 private:
  void stop();
  base::UniqueFd fd_;
  std::unique_ptr<std::atomic<bool>> stop_;  // read by the thread, so it never moves
  base::Worker worker_;
};

// What the menu bar needs to enable its items.
struct MenuState {
  bool available = false;   // the application accepts menu commands now
  bool document = false;    // a document is open
  std::uint64_t files = 0;  // files in the current folder list
  bool fullscreen = false;
  std::vector<std::string> recent_files;  // UTF-8 paths, newest first, at most 10
  bool operator==(const MenuState&) const = default;
};

// {"available":…,"document":…,"files":…,"fullscreen":…}, compact, keys in that order, then
// ,"recent_files":[…] when there are any (JSON strings).
std::string encode_menu_state(const MenuState& state);

// Sends the state as one datagram to menu-<pid>.sock of this process in the cache folder,
// without blocking. Errors: "could not locate the cache directory", and socket or send errors
// (for example when the menu bar has no socket or its queue is full).
base::Result<void> send_menu_state(const MenuState& state);

// Sends the menu state when it differs from the last state sent successfully (or none was
// sent yet); a failed send is retried at the next call. GUI thread only.
class MenuStateSender {
 public:
  // True when a datagram went out, false when nothing changed; the error of a failed send.
  base::Result<bool> send_if_changed(const MenuState& state);

 private:
  std::optional<MenuState> last_sent_;
};

// ---- menu bar side ----------------------------------------------------------------------

// The menu bar's own socket at menu-<pid>.sock (mode 0600, non-blocking) and the last state it
// received. Empty at start, so every key reads as false or 0. Main thread only.
class MenuStateReceiver {
 public:
  // Binds the socket; without it the state simply stays empty.
  static base::Result<MenuStateReceiver> bind(const std::filesystem::path& folder, pid_t pid);
  MenuStateReceiver(MenuStateReceiver&&) noexcept;
  MenuStateReceiver& operator=(MenuStateReceiver&&) noexcept;
  ~MenuStateReceiver();

  // Reads up to 32 pending datagrams (2,048-byte buffer each); each that decodes as a JSON
  // object replaces the state, the last valid one wins. Returns how many were read.
  int read_pending();
  const MenuState& state() const { return state_; }

 private:
  MenuStateReceiver(std::filesystem::path path, base::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  base::UniqueFd fd_;
  MenuState state_;
};

// Sends a request (a chosen menu command, a file to open) as one datagram to open-<pid>.sock of
// this process in the cache folder, from an unbound socket, without blocking. Errors: an
// encoding failure or 65,537 bytes or more, no cache folder, a socket or send failure; the
// menu bar logs them and drops the request.
base::Result<void> send_native_request(const HandoffRequest& request);

// Decodes a menu-state datagram: any JSON object; missing or mistyped keys read as false or 0.
std::optional<MenuState> decode_menu_state(std::string_view text);

// Whether the menu item of a command is enabled in that state: Open needs "available", Export
// also a document, Delete at least one file, Previous and Next at least two; every other
// command is always enabled.
bool menu_item_enabled(const MenuState& state, MenuCommand command);

}  // namespace korvaine::instance
