/*
 * Runs work on named threads and on four pools, each an io_context served by threads that
 * start_pool creates. A work guard keeps an idle context running, and posted tasks are wrapped in
 * run_guarded, so a failure is reported on the way. A thread announces its end through a stop
 * source shared with its handle, which is what bounded joins wait on. Shutdown drops the guards,
 * stops the contexts, then joins the threads against one common deadline and detaches the late
 * ones.
 */
#include "base/runtime.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace fenlo {

NamedThread::NamedThread(std::string name, DiagnosticLog* log, std::function<void(std::stop_token)> body)
    : name_(std::move(name)) {
  // Captures copies and never `this`, so the handle may be moved or destroyed while the thread
  // runs; the copied stop objects share their state with the handle's. `log` is a plain pointer
  // and has to outlive the thread.
  thread_ = std::thread([name = name_, log, body = std::move(body), stop = stop_.get_token(), done = done_]() mutable {
    set_current_thread_name(name);
    ThreadSignalStack signal_stack;  // so a stack overflow here is still reported
    run_guarded(log, [&] { body(stop); });
    // Drop what the body holds before announcing the end, so a joiner sees it released.
    body = nullptr;
    done.request_stop();
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable calls std::terminate, so the old thread is
    // joined or detached first.
    release();
    name_ = std::move(other.name_);
    stop_ = std::move(other.stop_);
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() { release(); }

void NamedThread::release() {
  // A default, moved-from, joined or detached handle leaves here, before its stop sources are
  // touched.
  if (!thread_.joinable()) return;
  stop_.request_stop();
  if (finished()) {
    thread_.join();
  } else {
    logger("fenlo_lib::runtime")->warn("[runtime] thread {} still running; detaching it", name_);
    thread_.detach();
  }
}

bool NamedThread::join_if_finished() {
  if (!thread_.joinable()) return true;
  if (!finished()) return false;
  thread_.join();
  return true;
}

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

bool NamedThread::join_for(Clock& clock, Clock::Duration bound, spdlog::logger& log, std::string_view what,
                           spdlog::level::level_enum level) {
  if (!thread_.joinable()) return true;
  // The done token ends the sleep as soon as the body does. A zero bound skips the wait and only
  // looks at the present state.
  if (!finished() && bound > Clock::Duration::zero()) clock.sleep_for(bound, done_.get_token());
  // Asked again after the sleep, so a body that ends just at the bound is still joined.
  if (finished()) {
    thread_.join();
    return true;
  }
  log.log(level, "{} did not stop in time; detaching it", what);
  thread_.detach();
  return false;
}

Runtime::Runtime(DiagnosticLog* log, MainThreadPoster* main, Clock& clock, RuntimeOptions options)
    : log_(log),
      main_(main),
      clock_(clock),
      async_(std::make_shared<boost::asio::io_context>()),
      blocking_(std::make_shared<boost::asio::io_context>()),
      network_(std::make_shared<boost::asio::io_context>()),
      devices_(std::make_shared<boost::asio::io_context>()) {
  std::size_t async_count = options.async_threads;
  if (async_count == 0) {
    // hardware_concurrency may answer 0 when it does not know, which becomes 2; 3 cores give 3
    // threads, 16 give 4.
    async_count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  }
  // The guards must exist before the pools start: run() on a context without work returns at once,
  // and its threads would end.
  async_work_.emplace(async_->get_executor());
  blocking_work_.emplace(blocking_->get_executor());
  network_work_.emplace(network_->get_executor());
  devices_work_.emplace(devices_->get_executor());
  async_threads_ = start_pool(async_, async_count, "fenlo-worker", log_);
  // At least one thread, since with 0 the posted tasks would never run.
  blocking_threads_ = start_pool(blocking_, std::max<std::size_t>(1, options.blocking_threads), "fenlo-blocking", log_);
  network_threads_ = start_pool(network_, std::max<std::size_t>(1, options.network_threads), "fenlo-network", log_);
  device_threads_ = start_pool(devices_, 1, "fenlo-devices", log_);
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(5)); }

std::vector<NamedThread> Runtime::start_pool(const std::shared_ptr<boost::asio::io_context>& io, std::size_t count,
                                             const std::string& name, DiagnosticLog* log) {
  std::vector<NamedThread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The stop token is ignored: these threads end when their context is stopped, not through
    // request_stop().
    threads.emplace_back(name, log, [io, log](std::stop_token) {
      // Handlers posted without a guard of their own still must not end a pool thread.
      while (true) {
        try {
          // Returns normally once the context is stopped. After an exception from a handler, Asio
          // allows run() to be called again without restart(), so the loop simply goes on.
          io->run();
          return;
        } catch (...) {
          report(log, std::current_exception());
        }
      }
    });
  }
  return threads;
}

void Runtime::report(DiagnosticLog* log, std::exception_ptr error) {
  // The location passed is this line, not the place where the exception was thrown.
  PanicInfo info = panic_info_from(error, std::source_location::current());
  if (log != nullptr) {
    log->report_panic(info);
  } else {
    logger("fenlo_lib::runtime")->error("PANIC: {}", info.description());
  }
}

void Runtime::spawn(std::function<void()> task) {
  // post never runs the task inside this call, even on a pool thread. The log pointer is copied so
  // that the task does not reach back into the Runtime.
  boost::asio::post(*async_, [task = std::move(task), log = log_] { run_guarded(log, task); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  boost::asio::post(*blocking_, [task = std::move(task), log = log_] { run_guarded(log, task); });
}

void Runtime::spawn_network(std::function<void()> task) {
  boost::asio::post(*network_, [task = std::move(task), log = log_] { run_guarded(log, task); });
}

bool Runtime::run_on_main(std::function<void()> task) {
  if (main_ == nullptr) return false;
  return main_->post_to_main([task = std::move(task), log = log_] { run_guarded(log, task); });
}

void Runtime::shutdown(Clock::Duration bound) {
  // The first caller does the work; a later one returns at once, possibly before the first has
  // finished.
  if (shut_down_.exchange(true)) return;
  for (auto* work : {&async_work_, &blocking_work_, &network_work_, &devices_work_}) work->reset();
  for (auto* io : {&async_, &blocking_, &network_, &devices_}) (*io)->stop();
  // One deadline for all pools together: with a 5 s bound, if the first thread takes 3 s, the rest
  // share 2 s.
  const auto deadline = clock_.now() + bound;
  auto log = logger("fenlo_lib::runtime");
  for (auto* pool : {&async_threads_, &blocking_threads_, &network_threads_, &device_threads_}) {
    for (auto& t : *pool) {
      // Never negative; with nothing left, join_for still joins a thread that has already
      // finished.
      auto left = std::max<Clock::Duration>(Clock::Duration::zero(), deadline - clock_.now());
      t.join_for(clock_, left, *log, fmt::format("[runtime] {}", t.name()), spdlog::level::err);
    }
  }
}

}  // namespace fenlo
