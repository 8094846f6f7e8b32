// Runs coroutines of the session client on a small thread pool and records what the callbacks
// received, for tests against the fake service over real sockets.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "stt/codec.hpp"

namespace fenlo::testing {

class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

  template <typename T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, fulfil(std::move(task), promise), boost::asio::detached);
    return future;
  }
  // Runs `task` to its end; a task that does not end within 20 s fails the test.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto future = spawn(std::move(task));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

 private:
  // Results need not be default-constructible (use_future would demand it).
  template <typename T>
  static boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
      promise->set_value(co_await std::move(task));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Shared with the callbacks, so a late callback never touches a finished test's locals.
struct CallbackLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "partial:<text>", "committed:<text>", "error:<action>:<type>", "close:<bool>"
  std::vector<stt::ScribeCommitted> committed;

  static std::shared_ptr<CallbackLog> make() { return std::make_shared<CallbackLog>(); }

  void add(std::string event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool wait_for_event(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
};

inline stt::ScribeCallbacks record_into(const std::shared_ptr<CallbackLog>& log) {
  using stt::ScribeFrameAction;
  stt::ScribeCallbacks cb;
  cb.on_committed = [log](stt::ScribeCommitted c) {
    {
      std::lock_guard lock(log->mutex);
      log->committed.push_back(c);
    }
    log->add("committed:" + c.text);
  };
  cb.on_partial = [log](std::string p) { log->add("partial:" + p); };
  cb.on_error = [log](ScribeFrameAction a, std::string type) {
    log->add("error:" + std::string(stt::action_name(a)) + ":" + type);
  };
  cb.on_close = [log](bool requested) { log->add(requested ? "close:true" : "close:false"); };
  return cb;
}

}  // namespace fenlo::testing
