/*
 * Delivers session-end events to the one registered listener: the query on a separate thread, the
 * end and the cancel on the caller's. The mutex guards the listener pointer only while it is
 * copied, so a callback can call stop() without deadlock. The listener must therefore stay alive
 * until a running callback has returned.
 */
#include "platform/fake/fake_session_end.hpp"

#include <utility>

#include "base/log.hpp"

namespace fenlo::platform::fake {

SessionEndSource::~SessionEndSource() { join_query(); }

void SessionEndSource::join_query() {
  (void)query_thread_.join_for(clock_, kQueryJoin, *logger("fenlo_lib::platform::fake"),
                               "[fake] the session-end query", spdlog::level::err);
}

Result<void> SessionEndSource::start(SessionEndListener& listener) {
  std::lock_guard lock(mutex_);
  // The scripted failure is used up here, so the start after it succeeds.
  if (start_failure_) return fail(*std::exchange(start_failure_, std::nullopt));
  listener_ = &listener;
  return {};
}

void SessionEndSource::stop() {
  std::lock_guard lock(mutex_);
  listener_ = nullptr;
}

void SessionEndSource::fail_start(std::string message) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(message);
}

bool SessionEndSource::started() const {
  std::lock_guard lock(mutex_);
  return listener_ != nullptr;
}

void SessionEndSource::begin_query() {
  join_query();
  SessionEndListener* listener;
  std::shared_ptr<Returned> returned;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
    // A fresh flag for each query: a thread left over from an earlier one sets its own flag and
    // can't make this query look finished.
    returned_ = std::make_shared<Returned>();
    returned = returned_;
  }
  // Captures no `this`, as the thread may outlive the fake. Without a listener it still reports
  // the query as returned.
  query_thread_ = NamedThread("session-end", nullptr, [listener, returned](std::stop_token) {
    if (listener) listener->query();
    std::lock_guard lock(returned->mutex);
    returned->value = true;
    returned->changed.notify_all();
  });
}

bool SessionEndSource::wait_query_returned(std::chrono::milliseconds limit) {
  std::shared_ptr<Returned> returned;
  {
    std::lock_guard lock(mutex_);
    returned = returned_;
  }
  std::unique_lock lock(returned->mutex);
  // Before the first begin_query() the flag is false, so this waits out the whole limit.
  return returned->changed.wait_for(lock, limit, [&] { return returned->value; });
}

bool SessionEndSource::query_returned() const {
  std::shared_ptr<Returned> returned;
  {
    std::lock_guard lock(mutex_);
    returned = returned_;
  }
  std::lock_guard lock(returned->mutex);
  return returned->value;
}

void SessionEndSource::end() {
  SessionEndListener* listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener->ended();
}

void SessionEndSource::cancel() {
  SessionEndListener* listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener->cancelled();
}

}  // namespace fenlo::platform::fake
