// A multi-producer, single-consumer channel: the way workers hand results to the GUI thread
// and jobs to workers. Senders are copyable and may live on any thread; the one Receiver is
// move-only. Disconnection is seen on both sides: once every Sender is gone and the queue is
// drained the receiver reports `disconnected`; once the Receiver is gone `send` fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvaine::base {

namespace channel_detail {
template <class T>
struct State {
  std::mutex mutex;  // guards queue, sender_count, receiver_alive
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t sender_count = 0;
  bool receiver_alive = true;
};
}  // namespace channel_detail

enum class RecvStatus { value, empty, timeout, disconnected };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::empty;
  std::optional<T> value;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
    attach();
  }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value; false when the receiver is gone (the value is dropped).
  [[nodiscard]] bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  bool is_connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->sender_count;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->sender_count == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // Takes the next value without waiting: status value, empty or disconnected.
  Received<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked(RecvStatus::empty);
  }

  // Waits up to `timeout` for a value: status value, timeout or disconnected.
  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->sender_count == 0; });
    return take_locked(RecvStatus::timeout);
  }

  // Waits for a value; nullopt once every sender is gone and the queue is drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->sender_count == 0; });
    return take_locked(RecvStatus::disconnected).value;
  }

  // Drops the receiving side: later sends fail and queued values are discarded.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

 private:
  Received<T> take_locked(RecvStatus when_nothing) {
    Received<T> out;
    if (!state_->queue.empty()) {
      out.status = RecvStatus::value;
      out.value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    } else if (state_->sender_count == 0) {
      out.status = RecvStatus::disconnected;
    } else {
      out.status = when_nothing;
    }
    return out;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  Sender<T> sender(state);
  Receiver<T> receiver(std::move(state));
  return {std::move(sender), std::move(receiver)};
}

}  // namespace korvaine::base
