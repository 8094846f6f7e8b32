// A one-shot channel for one value between threads and a coroutine: the sending side never
// blocks, the receiving coroutine waits without holding a runtime thread and gives up after a
// limit read on the injectable clock. A send after the receiver has given up (or was dropped) is
// refused, so a late answer learns that nobody listens any more; dropping the sender unsent
// wakes the receiver with nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"

namespace fenlo {

template <typename T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool timed_out = false;
    std::move_only_function<void(std::optional<T>)> resume;
    std::stop_source deadline;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // False when the receiver has given up or is gone, or a value was sent before.
    bool send(T value) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      if (state_->receiver_gone || state_->value || state_->sender_gone) return false;
      if (state_->resume) {
        auto resume = std::exchange(state_->resume, nullptr);
        state_->receiver_gone = true;
        state_->deadline.request_stop();
        lock.unlock();
        resume(std::optional<T>(std::move(value)));
      } else {
        state_->value = std::move(value);
      }
      return true;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      auto state = std::move(state_);
      std::unique_lock lock(state->mutex);
      state->sender_gone = true;
      if (!state->resume) return;
      auto resume = std::exchange(state->resume, nullptr);
      state->receiver_gone = true;
      state->deadline.request_stop();
      lock.unlock();
      resume(std::nullopt);
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }

    // The value, or nothing when the sender went away unsent or `limit` (from this call) passed
    // first; no limit waits as long as it takes. Receives once: afterwards every send is refused.
    // The limit sleeps on `timer_executor` (the blocking pool) and is woken as soon as the value
    // comes.
    boost::asio::awaitable<std::optional<T>> receive(Clock& clock, std::optional<Clock::Duration> limit,
                                                     boost::asio::any_io_executor timer_executor) {
      auto state = state_;
      {
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) co_return std::nullopt;
        if (state->value || state->sender_gone) {
          state->receiver_gone = true;
          co_return std::exchange(state->value, std::nullopt);
        }
      }
      const auto deadline = clock.now() + limit.value_or(Clock::Duration::zero());
      co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
          [&](auto handler) {
            // Copied first: once the resume is published below, the coroutine may resume on
            // another thread and end, taking this call's parameters and locals with it.
            auto shared = state;
            const bool timed = limit.has_value();
            auto timer = timer_executor;
            Clock* wait_clock = &clock;
            const auto wait_deadline = deadline;
            auto executor = boost::asio::get_associated_executor(handler);
            auto resume = [handler = std::move(handler), executor](std::optional<T> value) mutable {
              boost::asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
                handler(std::move(value));
              });
            };
            std::unique_lock lock(shared->mutex);
            if (shared->value || shared->sender_gone) {
              // Sent or dropped between the first look and now.
              shared->receiver_gone = true;
              auto value = std::exchange(shared->value, std::nullopt);
              lock.unlock();
              resume(std::move(value));
              return;
            }
            shared->resume = std::move(resume);
            auto stop = shared->deadline.get_token();
            lock.unlock();
            if (!timed) return;
            boost::asio::post(timer, [shared, wait_clock, wait_deadline, stop] {
              // The deadline was fixed when the wait began: a slow start of this task does not
              // lengthen it.
              auto left = wait_deadline - wait_clock->now();
              if (left > Clock::Duration::zero() && !wait_clock->sleep_for(left, stop)) return;
              std::unique_lock lock(shared->mutex);
              if (!shared->resume) return;  // answered meanwhile
              auto resume = std::exchange(shared->resume, nullptr);
              shared->receiver_gone = true;
              shared->timed_out = true;
              lock.unlock();
              resume(std::nullopt);
            });
          },
          boost::asio::use_awaitable);
    }

    // After a receive that gave nothing: true when the sender went away unsent (rather than the
    // limit passing).
    bool sender_dropped() const {
      std::lock_guard lock(state_->mutex);
      return state_->sender_gone && !state_->timed_out;
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace fenlo
