#include "apps/korvaine/src/instance/handoff.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "libs/base/worker.h"

namespace korvaine::instance {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server writes until it closes (at most 5 s).
std::string read_answer(int fd) {
  std::string answer;
  char buffer[16];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 5000) != 1) return answer + "<no close>";
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
}

// Sends raw bytes as a client does and returns the server's answer.
std::string send_raw(std::uint16_t port, std::string_view bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_answer(fd);
  ::close(fd);
  return answer;
}

// A listener on a free loopback port served by its own thread, with a short time-out.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fd = bind_handoff_listener(0);
    ASSERT_TRUE(fd.ok()) << fd.error();
    port_ = bound_port(fd->get());
    options_.port = port_;
    options_.timeout = 300ms;
    auto [sender, receiver] = base::make_channel<HandoffRequest>();
    receiver_ = std::move(receiver);
    auto started = HandoffListener::start(std::move(*fd), std::move(sender), [this] { ++repaints_; }, options_);
    ASSERT_TRUE(started.ok()) << started.error();
    listener_ = std::move(started).value();
    ASSERT_TRUE(listener_.running());
  }
  // The owner shuts the listener down and joins its thread.
  void TearDown() override { listener_ = HandoffListener(); }
  std::optional<HandoffRequest> next_request() {
    auto got = receiver_.recv_timeout(2s);
    return got.value;
  }

  HandoffListener listener_;
  std::uint16_t port_ = 0;
  HandoffOptions options_;
  base::Receiver<HandoffRequest> receiver_;
  std::atomic<int> repaints_{0};
};

TEST_F(Listener, a_valid_request_is_forwarded_answered_and_repainted) {
  EXPECT_EQ(send_raw(port_, R"({"Menu":"Fullscreen"})"), "OK");
  EXPECT_EQ(next_request(), HandoffRequest(MenuRequest{MenuCommand::fullscreen}));
  EXPECT_EQ(repaints_.load(), 1);

  ASSERT_TRUE(send_handoff_request(fs::path("rel/x.stl"), options_).ok());
  EXPECT_EQ(next_request(), HandoffRequest(OpenRequest{fs::current_path() / "rel/x.stl"}));
  ASSERT_TRUE(send_handoff_request(std::nullopt, options_).ok());
  EXPECT_EQ(next_request(), HandoffRequest(ActivateRequest{}));
  ASSERT_TRUE(send_handoff_request(fs::path("/abs/../y.dxf"), options_).ok());
  EXPECT_EQ(next_request(), HandoffRequest(OpenRequest{"/abs/../y.dxf"}));
}

TEST_F(Listener, bad_or_oversized_requests_are_closed_without_an_answer) {
  std::string padding(65536 - std::string_view(R"({"Open":""})").size(), 'a');
  std::string largest = R"({"Open":")" + padding + R"("})";
  ASSERT_EQ(largest.size(), 65536u);
  EXPECT_EQ(send_raw(port_, largest), "OK");
  EXPECT_EQ(next_request(), HandoffRequest(OpenRequest{padding}));

  std::string too_large = largest + " ";
  const std::string cases[] = {too_large, R"({"Menu":"fullscreen"})", R"({"Quit":"now"})",
                               "not json", ""};
  for (const std::string& bytes : cases) {
    EXPECT_EQ(send_raw(port_, bytes), "") << bytes.substr(0, 40);
  }
  EXPECT_FALSE(receiver_.try_recv().value.has_value());
  EXPECT_EQ(send_raw(port_, R"("Activate")"), "OK") << "the listener goes on serving";
}

TEST_F(Listener, a_silent_client_is_dropped_after_the_time_out_and_the_next_one_served) {
  int silent = connect_to(port_);
  ASSERT_GE(silent, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_raw(port_, R"({"Menu":"Next"})"), "OK");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_EQ(read_answer(silent), "") << "the silent client is closed unanswered";
  ::close(silent);
  EXPECT_EQ(next_request(), HandoffRequest(MenuRequest{MenuCommand::next}));
}

TEST_F(Listener, a_trickling_client_cannot_hold_the_listener_past_the_deadline) {
  int slow = connect_to(port_);
  ASSERT_GE(slow, 0);
  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> closed_after;
  while (!closed_after && std::chrono::steady_clock::now() - start < 3s) {
    ::send(slow, " ", 1, MSG_NOSIGNAL);
    pollfd wait{slow, POLLIN, 0};
    char byte;
    if (::poll(&wait, 1, 60) == 1 && ::recv(slow, &byte, 1, 0) <= 0) {
      closed_after = std::chrono::steady_clock::now() - start;
    }
  }
  ::close(slow);
  ASSERT_TRUE(closed_after.has_value()) << "a byte every 60 ms kept the connection open";
  EXPECT_LT(*closed_after, 1500ms);
}

TEST_F(Listener, connections_of_other_users_are_refused) {
  EXPECT_EQ(loopback_peer_uid(-1), std::nullopt);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  int answer_pipe[2];
  ASSERT_EQ(::pipe(answer_pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    std::string answer = send_raw(port_, R"("Activate")");
    ::write(answer_pipe[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(answer_pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char buffer[16];
  ssize_t got = ::read(answer_pipe[0], buffer, sizeof buffer);
  ::close(answer_pipe[0]);
  EXPECT_EQ(got, 0) << "another user's request is closed unanswered";
  EXPECT_FALSE(receiver_.try_recv().value.has_value());
  EXPECT_EQ(send_raw(port_, R"("Activate")"), "OK");
}

TEST(Handoff, a_client_without_a_listener_gives_up_after_its_attempts) {
  auto fd = bind_handoff_listener(0);
  ASSERT_TRUE(fd.ok());
  HandoffOptions options;
  options.port = bound_port(fd->get());
  options.connect_attempts = 3;
  *fd = base::UniqueFd();
  auto sent = send_handoff_request(std::nullopt, options);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "could not contact the running instance: Connection refused");
}

TEST(Handoff, a_taken_port_cannot_be_bound_again) {
  auto first = bind_handoff_listener(0);
  ASSERT_TRUE(first.ok());
  auto second = bind_handoff_listener(bound_port(first->get()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "could not open the instance handoff channel: Address already in use");
}

TEST(Handoff, a_server_that_closes_without_ok_is_a_rejection_or_no_answer) {
  auto fd = bind_handoff_listener(0);
  ASSERT_TRUE(fd.ok());
  HandoffOptions options;
  options.port = bound_port(fd->get());
  options.timeout = 2s;
  std::thread server([listener = fd->get()] {
    for (std::string_view reply : {"NO", ""}) {
      int connection = ::accept(listener, nullptr, nullptr);
      char buffer[256];
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
      ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  });
  auto rejected = send_handoff_request(std::nullopt, options);
  auto silent = send_handoff_request(std::nullopt, options);
  server.join();
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "the running instance rejected the request");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().rfind("the running instance did not respond: ", 0), 0u);
}

}  // namespace
}  // namespace korvaine::instance
