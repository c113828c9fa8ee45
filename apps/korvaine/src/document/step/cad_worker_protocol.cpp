/*
 * Turns requests and messages into bytes and back for both ends of the worker socket. A sender
 * frames its payload and passes the result to write_all; a receiver appends what the socket
 * delivered to a CadWorkerMessageReader and calls next() until it returns none. The reader keeps
 * unconsumed bytes between calls, so a message may arrive in pieces of any size. Encoder and
 * decoder rely on the same fixed offsets and have to change together.
 */
#include "apps/korvaine/src/document/step/cad_worker_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace korvaine::document::step {
namespace {

// put and get copy the host's own byte order, so a big-endian build would break the layout.
static_assert(std::endian::native == std::endian::little, "the worker messages are little-endian");

// T fixes the width of the field, so constants need it spelled out: put(out, 0) would append a
// four-byte int.
template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// Copies instead of casting the pointer because a field can be misaligned, such as the double at
// offset 4. The caller has to check that the value lies within the bytes.
template <class T>
T get(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Four single bytes, two doubles and the limit: the fields start at 0, 4, 12 and 20, and the path
// at 28.
constexpr std::size_t request_fixed_bytes = 4 + 8 + 8 + 8;

bool known_kind(std::uint32_t kind) { return kind >= 1 && kind <= 5; }

}  // namespace

std::vector<std::uint8_t> encode_cad_worker_request(const CadWorkerRequest& request) {
  std::vector<std::uint8_t> out;
  const std::string& path = request.path.native();
  out.reserve(request_fixed_bytes + path.size());
  put<std::uint8_t>(out, request.iges ? 1 : 0);
  put<std::uint8_t>(out, request.meshing.relative ? 1 : 0);
  put<std::uint8_t>(out, request.meshing.parallel ? 1 : 0);
  put<std::uint8_t>(out, 0);
  put(out, request.meshing.linear_deflection);
  put(out, request.meshing.angular_deflection_rad);
  put(out, request.address_space_limit_bytes);
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

base::Result<CadWorkerRequest> decode_cad_worker_request(std::span<const std::uint8_t> payload) {
  // Equality is refused too, since exactly 28 bytes would leave an empty path.
  if (payload.size() <= request_fixed_bytes) return base::make_error("the request is too short");
  CadWorkerRequest request;
  request.iges = payload[0] != 0;
  request.meshing.relative = payload[1] != 0;
  request.meshing.parallel = payload[2] != 0;
  request.meshing.linear_deflection = get<double>(payload, 4);
  request.meshing.angular_deflection_rad = get<double>(payload, 12);
  request.address_space_limit_bytes = get<std::uint64_t>(payload, 20);
  const auto path = payload.subspan(request_fixed_bytes);
  // C file calls would stop at the NUL and use a shorter path than the one sent.
  if (std::memchr(path.data(), 0, path.size()) != nullptr) return base::make_error("the request's path holds a NUL byte");
  request.path = std::string(reinterpret_cast<const char*>(path.data()), path.size());
  return request;
}

std::vector<std::uint8_t> frame_cad_worker_message(CadWorkerMessageKind kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(cad_worker_header_bytes + payload.size());
  put(out, static_cast<std::uint32_t>(kind));
  put<std::uint32_t>(out, 0);
  put<std::uint64_t>(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  // send may take only part of the bytes, so the loop goes on with the remainder.
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

void CadWorkerMessageReader::append(std::span<const std::uint8_t> bytes) {
  // Space is reclaimed once everything has been consumed; with a partial message left, its bytes
  // stay where consumed_ points.
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

base::Result<std::optional<CadWorkerMessage>> CadWorkerMessageReader::next() {
  const std::span<const std::uint8_t> rest = std::span(buffer_).subspan(consumed_);
  if (rest.size() < cad_worker_header_bytes) return std::optional<CadWorkerMessage>();
  const auto kind = get<std::uint32_t>(rest, 0);
  const auto length = get<std::uint64_t>(rest, 8);
  if (!known_kind(kind) || get<std::uint32_t>(rest, 4) != 0) return base::make_error("the CAD reader sent a malformed message");
  // Checked before the length is used for the sum and the reserve below, so a corrupt header
  // cannot ask for a huge allocation.
  if (length > max_payload_) return base::make_error("the CAD reader sent a message over the size limit");
  const std::size_t whole = cad_worker_header_bytes + static_cast<std::size_t>(length);
  if (rest.size() < whole) {
    // Room for the rest of a large result at once.
    if (consumed_ == 0) buffer_.reserve(whole);
    return std::optional<CadWorkerMessage>();
  }
  CadWorkerMessage message{static_cast<CadWorkerMessageKind>(kind), {}};
  if (consumed_ == 0 && buffer_.size() == whole) {
    // The buffer holds just this message: hand it over instead of copying it.
    buffer_.erase(buffer_.begin(), buffer_.begin() + cad_worker_header_bytes);
    message.payload = std::move(buffer_);
    buffer_ = {};
    return std::optional<CadWorkerMessage>(std::move(message));
  }
  const auto payload = rest.subspan(cad_worker_header_bytes, static_cast<std::size_t>(length));
  message.payload.assign(payload.begin(), payload.end());
  consumed_ += whole;
  return std::optional<CadWorkerMessage>(std::move(message));
}

// The reader is local, so bytes received beyond the first message are dropped with it. Use this
// where the peer sends a single message and then waits.
base::Result<CadWorkerMessage> read_cad_worker_message(int fd, std::uint64_t max_payload) {
  CadWorkerMessageReader reader(max_payload);
  std::uint8_t chunk[4096];
  for (;;) {
    auto message = reader.next();
    if (!message) return std::move(message).take_error();
    if (*message) return std::move(**message);
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::make_error(std::strerror(errno));
    if (got == 0) return base::make_error("the connection closed before a whole message");
    reader.append(std::span(chunk, static_cast<std::size_t>(got)));
  }
}

}  // namespace korvaine::document::step
