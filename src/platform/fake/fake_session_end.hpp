// Test double of the session-end watch: the test plays the operating system. A query runs on a
// thread of the fake's own, as the real backends call from theirs, so the test can watch it block
// and return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "platform/session_end.hpp"

namespace fenlo::platform::fake {

class SessionEndSource final : public platform::SessionEndSource {
 public:
  // How long the fake waits (real time) for a query still running before it starts the next or
  // goes away; a query still running then is left detached and logged.
  static constexpr std::chrono::seconds kQueryJoin{30};

  ~SessionEndSource() override;

  Result<void> start(SessionEndListener& listener) override;
  void stop() override;

  // The next start fails with `message`.
  void fail_start(std::string message);
  bool started() const;

  // The system announces the end of the session: query() runs on the fake's thread
  // ("session-end").
  void begin_query();
  // Waits (real time, bounded) until that query has returned; false on timeout.
  bool wait_query_returned(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool query_returned() const;
  // The session ends, or the end is called off (on the caller's thread, after the query).
  void end();
  void cancel();

 private:
  // Whether the last query returned; shared with its thread, which may outlive the fake.
  struct Returned {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
  };
  void join_query();

  mutable std::mutex mutex_;
  SessionEndListener* listener_ = nullptr;
  std::optional<std::string> start_failure_;
  std::shared_ptr<Returned> returned_ = std::make_shared<Returned>();
  NamedThread query_thread_;
  SystemClock clock_;
};

}  // namespace fenlo::platform::fake
