#include "apps/korvaine/src/instance/handoff.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "libs/base/worker.h"

namespace korvaine::instance {
namespace fs = std::filesystem;
using base::make_error;
using Clock = std::chrono::steady_clock;

namespace {

std::string errno_text(int error = errno) {
  return std::strerror(error);
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool set_timeouts(int fd, std::chrono::milliseconds timeout, bool also_send) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return false;
  return !also_send || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

fs::path absolute_request_path(const fs::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute;
}

// The owner of the TCP socket with exactly this local and remote address, from the kernel's
// socket-diagnostics interface.
std::optional<unsigned> uid_from_sock_diag(const sockaddr_in& local, const sockaddr_in& remote) {
  base::UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  message.request.id.idiag_src[0] = local.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  pollfd wait{netlink.get(), POLLIN, 0};
  if (::poll(&wait, 1, 1000) != 1) return std::nullopt;
  ssize_t got = ::recv(netlink.get(), buffer, sizeof buffer, 0);
  if (got <= 0) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(buffer);
  for (auto left = static_cast<unsigned>(got); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (diag->id.idiag_sport == local.sin_port && diag->id.idiag_dport == remote.sin_port &&
        diag->id.idiag_src[0] == local.sin_addr.s_addr &&
        diag->id.idiag_dst[0] == remote.sin_addr.s_addr) {
      return diag->idiag_uid;
    }
  }
  return std::nullopt;
}

// The same from /proc/net/tcp, for kernels without socket diagnostics.
std::optional<unsigned> uid_from_proc(const sockaddr_in& local, const sockaddr_in& remote) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  // Addresses are printed as the raw 32-bit value in host order and the port in host order.
  char wanted_local[32];
  char wanted_remote[32];
  std::snprintf(wanted_local, sizeof wanted_local, "%08X:%04X", local.sin_addr.s_addr,
                ntohs(local.sin_port));
  std::snprintf(wanted_remote, sizeof wanted_remote, "%08X:%04X", remote.sin_addr.s_addr,
                ntohs(remote.sin_port));
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    unsigned uid = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >>
          uid)) {
      continue;
    }
    if (local_text == wanted_local && remote_text == wanted_remote) return uid;
  }
  return std::nullopt;
}

// Reads the whole request until the peer closes its sending side, within one deadline for
// the whole connection. Returns none on a read error, the deadline, or more than `limit` bytes.
std::optional<std::string> read_request(int fd, std::chrono::milliseconds timeout,
                                        std::size_t limit) {
  std::string bytes;
  auto deadline = Clock::now() + timeout;
  char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > limit) return std::nullopt;
  }
}

void serve_connection(int fd, const base::Sender<HandoffRequest>& requests,
                      const RepaintRequest& request_repaint, const HandoffOptions& options) {
  auto uid = loopback_peer_uid(fd);
  if (!uid || *uid != ::geteuid()) return;
  auto bytes = read_request(fd, options.timeout, handoff_request_limit_bytes);
  if (!bytes) return;
  auto request = decode_handoff_request(*bytes);
  if (!request) return;
  if (!requests.send(std::move(request).value())) return;
  if (request_repaint) request_repaint();
  [[maybe_unused]] ssize_t sent = ::send(fd, "OK", 2, MSG_NOSIGNAL);
}

}  // namespace

std::optional<unsigned> loopback_peer_uid(int connection) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t size = sizeof local;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  size = sizeof remote;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &size) != 0) {
    return std::nullopt;
  }
  // The peer's socket has the two addresses the other way round.
  if (auto uid = uid_from_sock_diag(remote, local)) return uid;
  return uid_from_proc(remote, local);
}

base::Result<void> send_handoff_request(const std::optional<fs::path>& path,
                                        const HandoffOptions& options) {
  HandoffRequest request = ActivateRequest{};
  if (path) request = OpenRequest{absolute_request_path(*path)};
  auto text = encode_handoff_request(request);
  if (!text) return base::prefix_error("could not encode the instance request: ", text.error());

  sockaddr_in address = loopback_address(options.port);
  std::unique_ptr<base::UniqueFd> connection;
  std::string last_error = "no attempt was made";
  for (int attempt = 0; attempt < options.connect_attempts; ++attempt) {
    auto candidate = std::make_unique<base::UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (candidate->get() >= 0 &&
        ::connect(candidate->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      connection = std::move(candidate);
      break;
    }
    last_error = errno_text();
    std::this_thread::sleep_for(options.retry_delay);
  }
  if (!connection) return make_error("could not contact the running instance: " + last_error);
  int fd = connection->get();
  if (!set_timeouts(fd, options.timeout, true)) {
    return make_error("could not configure the handoff channel: " + errno_text());
  }
  std::size_t written = 0;
  while (written < text->size()) {
    ssize_t put = ::send(fd, text->data() + written, text->size() - written, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return make_error("could not send the instance request: " + errno_text());
    }
    written += static_cast<std::size_t>(put);
  }
  if (::shutdown(fd, SHUT_WR) != 0) {
    return make_error("could not send the instance request: " + errno_text());
  }
  char answer[2];
  std::size_t filled = 0;
  while (filled < 2) {
    ssize_t got = ::recv(fd, answer + filled, 2 - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      return make_error(
          "the running instance did not respond: " +
          (error == EAGAIN || error == EWOULDBLOCK ? std::string("timed out") : errno_text(error)));
    }
    if (got == 0) {
      return make_error(
          "the running instance did not respond: the connection closed before the answer");
    }
    filled += static_cast<std::size_t>(got);
  }
  if (answer[0] != 'O' || answer[1] != 'K') {
    return make_error("the running instance rejected the request");
  }
  return {};
}

base::Result<base::UniqueFd> bind_handoff_listener(std::uint16_t port) {
  auto fail = [] { return make_error("could not open the instance handoff channel: " + errno_text()); };
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail();
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
  sockaddr_in address = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail();
  if (::listen(fd.get(), 128) != 0) return fail();
  return fd;
}

std::uint16_t bound_port(int listener) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

void serve_handoff_requests(int listener, base::Sender<HandoffRequest> requests,
                            RepaintRequest request_repaint, const HandoffOptions& options) {
  auto backoff = std::chrono::milliseconds(50);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EBADF || error == EINVAL || error == ENOTSOCK) return;  // shut down
      // Out of descriptors or memory: wait instead of spinning on the same error.
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
      continue;
    }
    backoff = std::chrono::milliseconds(50);
    base::UniqueFd connection(fd);
    serve_connection(fd, requests, request_repaint, options);
  }
}

base::Result<HandoffListener> HandoffListener::start(base::UniqueFd listener,
                                                     base::Sender<HandoffRequest> requests,
                                                     RepaintRequest request_repaint,
                                                     const HandoffOptions& options) {
  const int fd = listener.get();
  auto worker = base::Worker::spawn(
      "instance-listener", [fd, requests = std::move(requests),
                            request_repaint = std::move(request_repaint), options]() mutable {
        serve_handoff_requests(fd, std::move(requests), std::move(request_repaint), options);
      });
  if (!worker) return std::move(worker).take_error();
  HandoffListener running;
  running.listener_ = std::move(listener);
  running.worker_ = std::move(worker).value();
  return running;
}

void HandoffListener::stop() {
  // accept fails with EINVAL on a shut-down listener, which ends the loop; the descriptor is
  // closed only after the join, so its number cannot be reused under the thread.
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
  if (worker_.joinable()) worker_.join();
  listener_ = base::UniqueFd();
}

HandoffListener& HandoffListener::operator=(HandoffListener&& other) noexcept {
  if (this != &other) {
    stop();
    listener_ = std::move(other.listener_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

HandoffListener::~HandoffListener() { stop(); }

}  // namespace korvaine::instance
