// The hand-off between launches over loopback TCP (127.0.0.1, port 47283): a later launch
// connects, writes one JSON request (handoff_request.h), closes its sending side and waits for
// the two bytes "OK". The process holding the single-instance lock listens and forwards every
// valid request to the application's request channel.
//
// Safety: the listener serves only processes of its own user (the peer's owner is looked up
// in the kernel's socket table; connections of other users are closed unanswered), every
// connection has one overall read deadline, so a silent or trickling client holds the
// single-threaded listener for at most that long, and accept errors back off instead of
// spinning.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "apps/korvaine/src/instance/handoff_request.h"
#include "libs/base/channel.h"
#include "libs/base/files.h"
#include "libs/base/worker.h"
#include "libs/base/result.h"

namespace korvaine::instance {

inline constexpr std::uint16_t handoff_port = 47283;
inline constexpr std::size_t handoff_request_limit_bytes = 65536;

struct HandoffOptions {
  std::uint16_t port = handoff_port;
  std::chrono::milliseconds timeout{10000};  // client reads and writes; server per connection
  int connect_attempts = 20;
  std::chrono::milliseconds retry_delay{25};
};

// Sends Open with the path made absolute (joined to the working folder, links not resolved;
// unchanged when that fails), or Activate without a path. Errors: "could not encode the
// instance request: …", "could not contact the running instance: …", "could not configure
// the handoff channel: …", "could not send the instance request: …", "the running instance did
// not respond: …", "the running instance rejected the request".
base::Result<void> send_handoff_request(const std::optional<std::filesystem::path>& path,
                                        const HandoffOptions& options = {});

// A listening socket on 127.0.0.1 (address reuse on, backlog 128). Error: "could not open the
// instance handoff channel: …". Port 0 picks a free port (tests), see bound_port.
base::Result<base::UniqueFd> bind_handoff_listener(std::uint16_t port = handoff_port);
std::uint16_t bound_port(int listener);

using RepaintRequest = std::function<void()>;

// Serves connections one at a time, forwarding each valid request to `requests` and asking
// for a repaint before answering "OK". Returns only when `listener` (which stays the
// caller's) is shut down.
void serve_handoff_requests(int listener, base::Sender<HandoffRequest> requests,
                            RepaintRequest request_repaint, const HandoffOptions& options = {});

// serve_handoff_requests running on the thread "korvaine-instance-listener", which this object
// owns with the listener: destruction shuts the listener down and joins the thread (after the
// connection being served, if any, which its time-out bounds). Move-only; one owner.
class HandoffListener {
 public:
  static base::Result<HandoffListener> start(base::UniqueFd listener,
                                             base::Sender<HandoffRequest> requests,
                                             RepaintRequest request_repaint,
                                             const HandoffOptions& options = {});
  HandoffListener() = default;
  HandoffListener(HandoffListener&&) noexcept = default;
  HandoffListener& operator=(HandoffListener&& other) noexcept;
  ~HandoffListener();

  bool running() const { return worker_.joinable(); }

 private:
  void stop();
  base::UniqueFd listener_;
  base::Worker worker_;
};

// The user owning the loopback TCP peer of `connection`; none when it cannot be found.
std::optional<unsigned> loopback_peer_uid(int connection);

}  // namespace korvaine::instance
