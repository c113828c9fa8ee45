#include "libs/base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvaine::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, delivers_in_order_from_several_senders) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(p * 1000 + i));
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto value = rx.recv()) {
    int p = *value / 1000;
    EXPECT_GT(*value % 1000, last[p]);  // each sender's values arrive in its order
    last[p] = *value % 1000;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
}

TEST(Channel, receiver_learns_that_senders_are_gone_after_draining) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(7));
  auto first = rx.try_recv();
  ASSERT_EQ(first.status, RecvStatus::value);
  EXPECT_EQ(*first.value, 7);
  ASSERT_TRUE(tx.send(8));
  { auto drop = std::move(tx); }
  auto queued = rx.try_recv();
  ASSERT_EQ(queued.status, RecvStatus::value);
  EXPECT_EQ(*queued.value, 8);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::disconnected);
  EXPECT_EQ(rx.recv_timeout(50ms).status, RecvStatus::disconnected);
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, send_fails_once_the_receiver_is_gone) {
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(tx.send("first"));
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send("second"));
  EXPECT_FALSE(tx.is_connected());
}

TEST(Channel, try_recv_on_an_empty_live_channel_is_empty_and_timeout_times_out) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
  EXPECT_EQ(rx.recv_timeout(20ms).status, RecvStatus::timeout);
  std::thread later([tx = tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(5);
  });
  auto got = rx.recv_timeout(5s);
  later.join();
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(*got.value, 5);
}

TEST(Channel, blocked_receiver_wakes_when_the_last_sender_drops) {
  auto [tx, rx] = make_channel<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto drop = std::move(tx);
  });
  EXPECT_FALSE(rx.recv().has_value());
  dropper.join();
}

}  // namespace
}  // namespace korvaine::base
