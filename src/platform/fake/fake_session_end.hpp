// Test double of the session-end watch: the test plays the operating system. A query runs on a
// thread of the fake's own, as the real backends call from theirs, so the test can watch it block
// and return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/session_end.hpp"

namespace fenlo::platform::fake {

class SessionEndSource final : public platform::SessionEndSource {
 public:
  ~SessionEndSource() override;

  Result<void> start(SessionEndListener& listener) override;
  void stop() override;

  // The next start fails with `message`.
  void fail_start(std::string message);
  bool started() const;

  // The system announces the end of the session: query() runs on the fake's thread.
  void begin_query();
  // Waits (real time, bounded) until that query has returned; false on timeout.
  bool wait_query_returned(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool query_returned() const;
  // The session ends, or the end is called off (on the caller's thread, after the query).
  void end();
  void cancel();

 private:
  mutable std::mutex mutex_;
  std::condition_variable returned_changed_;
  SessionEndListener* listener_ = nullptr;
  std::optional<std::string> start_failure_;
  bool query_returned_ = false;
  std::thread query_thread_;
};

}  // namespace fenlo::platform::fake
