// The runtime: an async pool (one io_context on a few named threads) for coroutines, network
// sessions and timers, a blocking pool for file I/O and joins, a pool of its own for command
// bodies that wait on a service (libcurl calls), a device thread for the microphone's open and
// stop, named OS threads whose roots report panics, bounded joins, and run_on_main to the
// desktop main loop. Work on one pool never queues behind another's: eight slow service calls
// leave the microphone and the file writes their threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "base/crash_log.hpp"
#include "base/main_thread.hpp"

namespace fenlo {

// A long-lived OS thread with a name, a stop request and a guarded root: a panic in its body is
// reported and ends only this thread. The body owns what it touches, so the thread may outlive
// this handle when a bounded join gives up on it.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, DiagnosticLog* log, std::function<void(std::stop_token)> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Requests stop; joins a finished thread, detaches one still running (without waiting).
  ~NamedThread();

  bool started() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  void request_stop() { stop_.request_stop(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  // True once the body has returned (or panicked).
  bool finished() const { return done_.stop_requested(); }

  // Waits at most `bound` of `clock` time for the body to end. A finished thread is joined
  // (true). Otherwise logs `what` followed by " did not stop in time; detaching it" at `level`
  // on `log` and detaches the thread (false). Does not request stop itself.
  bool join_for(Clock& clock, Clock::Duration bound, spdlog::logger& log, std::string_view what,
                spdlog::level::level_enum level = spdlog::level::warn);
  // Joins the thread when its body has ended (true, also when there is no thread); a running
  // thread is left as it is (false). Never waits beyond the join of a finished thread.
  bool join_if_finished();
  // Lets a short fire-and-forget body run to its end unwatched. Only for bodies that own
  // everything they touch: nothing waits for them at quit.
  void detach();

 private:
  void release();

  std::string name_;
  std::stop_source stop_;
  std::stop_source done_;  // requested when the body has ended: wakes bounded joins at once
  std::thread thread_;
};

struct RuntimeOptions {
  std::size_t async_threads = 0;     // 0: the number of cores, between 2 and 4
  std::size_t blocking_threads = 8;
  // How many calls to services may wait at once; more queue behind them.
  std::size_t network_threads = 8;
};

class Runtime {
 public:
  Runtime(DiagnosticLog* log, MainThreadPoster* main, Clock& clock, RuntimeOptions options = {});
  // Shuts down with a 5 s bound when shutdown() was not called.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return async_->get_executor(); }
  boost::asio::io_context& io_context() { return *async_; }
  boost::asio::any_io_executor blocking_executor() { return blocking_->get_executor(); }
  // One thread for device work (the microphone's open and stop), in the order it is posted.
  boost::asio::any_io_executor device_executor() { return devices_->get_executor(); }
  boost::asio::any_io_executor network_executor() { return network_->get_executor(); }

  // Runs `task` on the async pool; a panic in it is reported and the pool goes on.
  void spawn(std::function<void()> task);
  // Starts a coroutine on the async pool; an exception escaping it is reported as a panic.
  template <typename T>
  void spawn(boost::asio::awaitable<T> coro) {
    boost::asio::co_spawn(executor(), std::move(coro), [log = log_](std::exception_ptr error, auto&&...) {
      if (error) report(log, error);
    });
  }
  // Runs `task` on the blocking pool (file I/O, joins), guarded like spawn().
  void spawn_blocking(std::function<void()> task);
  // Runs `task`, which waits on a service, on the network pool, guarded like spawn().
  void spawn_network(std::function<void()> task);
  // From a coroutine: runs `f` on the blocking pool and resumes with its result (or exception).
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    return run_on(blocking_executor(), std::move(f));
  }
  template <typename F>
  static boost::asio::awaitable<std::invoke_result_t<F>> run_on(boost::asio::any_io_executor where, F f) {
    using R = std::invoke_result_t<F>;
    // Named before the await: GCC 12 destroys a temporary lambda that owns its captures twice
    // when it is created inside a co_await expression.
    auto body = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
    co_return co_await boost::asio::co_spawn(where, std::move(body), boost::asio::use_awaitable);
  }
  // Queues `task` for the desktop main loop; false when there is none (or it has ended).
  bool run_on_main(std::function<void()> task);

  // Stops every pool: queued work is dropped, running handlers get at most `bound` to return,
  // threads that do not are logged ("did not stop in time; detaching it") and detached.
  void shutdown(Clock::Duration bound);

  Clock& clock() { return clock_; }
  DiagnosticLog* diagnostic_log() { return log_; }

 private:
  static void report(DiagnosticLog* log, std::exception_ptr error);
  static std::vector<NamedThread> start_pool(const std::shared_ptr<boost::asio::io_context>& io,
                                             std::size_t count, const std::string& name, DiagnosticLog* log);

  DiagnosticLog* log_;
  MainThreadPoster* main_;
  Clock& clock_;
  // Shared with the pool threads, so a thread detached at shutdown still owns its context.
  std::shared_ptr<boost::asio::io_context> async_;
  std::shared_ptr<boost::asio::io_context> blocking_;
  std::shared_ptr<boost::asio::io_context> network_;
  std::shared_ptr<boost::asio::io_context> devices_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> async_work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> blocking_work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> network_work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> devices_work_;
  std::vector<NamedThread> async_threads_;
  std::vector<NamedThread> blocking_threads_;
  std::vector<NamedThread> network_threads_;
  std::vector<NamedThread> device_threads_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace fenlo
