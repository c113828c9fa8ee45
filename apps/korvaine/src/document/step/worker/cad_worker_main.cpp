// korvaine-cad-worker: reads and meshes one STEP or IGES file for the importer that started it,
// so that a fault of the CAD kernel ends this process, not the viewer. It reads one request from
// descriptor 3, applies the address-space limit, checks the file's text (cad_text_check.h),
// sends progress and then one result, failure or out-of-memory message, and exits. It dies with its parent.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "apps/korvaine/src/document/step/bridge/cad_bridge.h"
#include "apps/korvaine/src/document/step/cad_text_check.h"
#include "apps/korvaine/src/document/step/cad_worker_protocol.h"
#include "apps/korvaine/src/document/step/step_tessellation.h"
#include "apps/korvaine/src/document/step_cache/step_cache.h"
#include "libs/base/text.h"

namespace korvaine::document::step {
namespace {

constexpr int fd = cad_worker_socket_fd;

std::mutex send_mutex;

void send(CadWorkerMessageKind kind, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(send_mutex);
  if (!write_all(fd, frame_cad_worker_message(kind, payload))) _exit(3);  // the importer is gone
}

void send_text(CadWorkerMessageKind kind, const std::string& text) {
  send(kind, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

[[noreturn]] void finish(CadWorkerMessageKind kind, const std::string& text) {
  send_text(kind, text);
  // No exit handlers: the kernel's static state needs no tear-down in a process that ends here.
  _exit(0);
}

void limit_address_space(std::uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;  // the address sanitiser reserves terabytes of shadow address space
#else
  if (bytes == 0) return;
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
}

// Progress from the reading thread and the kernel's meshing threads; whole steps only, so the
// socket carries a few thousand messages at most.
class ProgressForwarder {
 public:
  void operator()(std::uint32_t counter) {
    std::uint32_t sent = sent_.load(std::memory_order_relaxed);
    while (counter >= sent + 1000 || (counter > sent && counter % 1'000'000 == 0)) {
      if (sent_.compare_exchange_weak(sent, counter)) {
        send(CadWorkerMessageKind::progress, {reinterpret_cast<const std::uint8_t*>(&counter), sizeof counter});
        return;
      }
    }
  }

 private:
  std::atomic<std::uint32_t> sent_{0};
};

void run(const CadWorkerRequest& request) {
  const std::string kind = request.iges ? "IGES" : "STEP";
  auto forwarder = std::make_shared<ProgressForwarder>();
  const ProgressSink sink = [forwarder](std::uint32_t counter) { (*forwarder)(counter); };
  // Text the kernel would only spin or swell on ends here, before it is read.
  if (auto checked = check_cad_file(request.path, request.iges); !checked) {
    finish(CadWorkerMessageKind::failure, checked.error());
  }
  base::Result<BridgeTessellation> fresh = base::make_error("");
  if (request.iges) {
    fresh = read_and_tessellate_iges(request.path, request.meshing, sink);
    if (!fresh && fresh.error() == kernel_out_of_memory_error) finish(CadWorkerMessageKind::out_of_memory, {});
    if (!fresh) finish(CadWorkerMessageKind::failure, "could not read or tessellate IGES: " + fresh.error());
  } else {
    auto model = read_step_file(request.path, sink);
    if (!model && model.error() == kernel_out_of_memory_error) finish(CadWorkerMessageKind::out_of_memory, {});
    if (!model && model.error().starts_with(assembly_reference_error)) finish(CadWorkerMessageKind::failure, model.error());
    if (!model) finish(CadWorkerMessageKind::failure, "could not read " + kind + ": " + model.error());
    if (model->solid_count() == 0) finish(CadWorkerMessageKind::failure, kind + " contains no solid geometry");
    sink(2'000'000);
    fresh = tessellate_model(*model, request.meshing, sink);
    if (!fresh && fresh.error() == kernel_out_of_memory_error) finish(CadWorkerMessageKind::out_of_memory, {});
    if (!fresh) finish(CadWorkerMessageKind::failure, "could not tessellate " + kind + ": " + fresh.error());
  }
  auto converted = convert_cad_tessellation(std::move(fresh).value(), kind);
  if (!converted) finish(CadWorkerMessageKind::failure, converted.error());
  const auto entry = encode_step_cache_entry(*converted);
  if (!entry) finish(CadWorkerMessageKind::failure, kind + " tessellation is too large to pass on");
  send(CadWorkerMessageKind::result, *entry);
  _exit(0);
}

}  // namespace
}  // namespace korvaine::document::step

int main(int argc, char** argv) {
  using namespace korvaine::document::step;
  // argv[1]: the importer's process id, so that a worker whose parent is already gone stops.
  if (argc != 2) {
    std::fprintf(stderr, "korvaine-cad-worker is started by the viewer's STEP and IGES import\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != argv[1]) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  auto message = read_cad_worker_message(cad_worker_socket_fd, max_cad_worker_request_bytes);
  if (!message || message->kind != CadWorkerMessageKind::request) return 1;
  auto request = decode_cad_worker_request(message->payload);
  if (!request) return 1;
  limit_address_space(request->address_space_limit_bytes);
  install_kernel_signal_handlers();
  try {
    run(*request);
  } catch (const std::bad_alloc&) {
    finish(CadWorkerMessageKind::out_of_memory, {});
  } catch (const std::exception& error) {
    finish(CadWorkerMessageKind::failure, std::string("CAD reader failure: ") + error.what());
  }
  return 0;
}
