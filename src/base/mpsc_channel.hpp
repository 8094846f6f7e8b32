// An unbounded multi-producer single-consumer channel. Sending fails once the receiver is gone;
// receiving reports Closed once every sender is gone and nothing is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace fenlo {

namespace detail {
// Shared by both ends and freed with the last of them; `mutex` guards the queue, the count and the
// flag. `senders` starts at 1 for the sender `make_channel` builds, so one copy makes it 2 and
// both must go before the channel closes.
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  // Takes over a count already in `senders` instead of adding one.
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  // The count moves along with the pointer: the emptied source releases nothing, and its `send`
  // returns false.
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  // Taken by value: the old state leaves in `other`, whose destructor releases it, and
  // self-assignment ends with the count unchanged.
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    // Wakes a receiver waiting on an empty queue, so it gets Closed without waiting out its limit.
    if (last) state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { Value, Timeout, Closed };

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits at most `limit` for a value.
  template <typename Rep, typename Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> limit, T& out) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, limit,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(out);
  }
  RecvStatus try_recv(T& out) {
    std::unique_lock lock(state_->mutex);
    return take(out);
  }

 private:
  // The caller holds the mutex. The queue is looked at before the sender count: with 2 values left
  // and no senders, two calls give Value and the third Closed. `out` is written only for Value.
  RecvStatus take(T& out) {
    if (!state_->queue.empty()) {
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return RecvStatus::Value;
    }
    return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
  }
  // Drops queued values now rather than when the last sender goes; later sends then fail.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace fenlo
