// The messages between the STEP/IGES importer and its CAD worker process, over one stream
// socket of a socket pair (the worker's end is its descriptor 3). Each message is a 16-byte
// header (kind u32, zero u32, payload length u64, little-endian) and the payload:
//
//   request (importer → worker)  iges u8 | relative u8 | parallel u8 | zero u8 |
//                                linear f64 | angular f64 | address-space limit u64 | path bytes
//   progress                     counter u32 (stage × 1000 + fine progress)
//   failure                      the whole error text
//   out_of_memory                empty: an allocation failed under the address-space limit
//   result                       the tessellation as a CAD mesh cache entry (step_cache.h)
//
// The worker sends progress messages, then exactly one failure, out_of_memory or result
// message, and exits. Plain functions over file descriptors; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/step/cad_meshing.h"
#include "libs/base/result.h"

namespace korvaine::document::step {

enum class CadWorkerMessageKind : std::uint32_t { request = 1, progress = 2, failure = 3, out_of_memory = 4, result = 5 };

inline constexpr int cad_worker_socket_fd = 3;
inline constexpr std::size_t cad_worker_header_bytes = 16;
// Payload limits: a request carries one path; a result at most the largest tessellation the
// vertex and triangle limits allow, with its hierarchy.
inline constexpr std::uint64_t max_cad_worker_request_bytes = 65'536;
inline constexpr std::uint64_t max_cad_worker_payload_bytes = 4ull << 30;

struct CadWorkerRequest {
  std::filesystem::path path;
  bool iges = false;
  MeshingParameters meshing;
  std::uint64_t address_space_limit_bytes = 0;  // 0: none
};

struct CadWorkerMessage {
  CadWorkerMessageKind kind = CadWorkerMessageKind::failure;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_cad_worker_request(const CadWorkerRequest& request);
base::Result<CadWorkerRequest> decode_cad_worker_request(std::span<const std::uint8_t> payload);

// The header and payload as bytes.
std::vector<std::uint8_t> frame_cad_worker_message(CadWorkerMessageKind kind, std::span<const std::uint8_t> payload);

// Writes all of `bytes` (send without SIGPIPE, retried on EINTR); false on any failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Collects the bytes read from the socket and splits them into messages.
class CadWorkerMessageReader {
 public:
  explicit CadWorkerMessageReader(std::uint64_t max_payload) : max_payload_(max_payload) {}
  void append(std::span<const std::uint8_t> bytes);
  // The next complete message; none while it is incomplete; an error for a header of an
  // unknown kind or a payload over the limit.
  base::Result<std::optional<CadWorkerMessage>> next();
  bool empty() const { return buffer_.size() == consumed_; }

 private:
  std::uint64_t max_payload_;
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
};

// Blocks until one whole message has been read from `fd` (EOF before it is an error).
base::Result<CadWorkerMessage> read_cad_worker_message(int fd, std::uint64_t max_payload);

}  // namespace korvaine::document::step
