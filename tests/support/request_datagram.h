// Sends one hand-off request to a process's open-request socket as its menu bar does: the
// request's JSON text as one datagram. Header-only; returns the error text, empty on success.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "apps/korvaine/src/instance/handoff_request.h"

namespace korvaine::test_support {

inline std::string send_request_datagram(const std::filesystem::path& socket_path,
                                         const instance::HandoffRequest& request) {
  auto text = instance::encode_handoff_request(request);
  if (!text) return text.error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const ssize_t sent =
      ::sendto(fd, text->data(), text->size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const std::string error = sent < 0 ? std::strerror(errno) : "";
  ::close(fd);
  return error;
}

}  // namespace korvaine::test_support
