#include "platform/fake/fake_session_end.hpp"

#include <utility>

namespace fenlo::platform::fake {

SessionEndSource::~SessionEndSource() {
  if (query_thread_.joinable()) query_thread_.join();
}

Result<void> SessionEndSource::start(SessionEndListener& listener) {
  std::lock_guard lock(mutex_);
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
  if (query_thread_.joinable()) query_thread_.join();
  SessionEndListener* listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
    query_returned_ = false;
  }
  query_thread_ = std::thread([this, listener] {
    if (listener) listener->query();
    std::lock_guard lock(mutex_);
    query_returned_ = true;
    returned_changed_.notify_all();
  });
}

bool SessionEndSource::wait_query_returned(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return returned_changed_.wait_for(lock, limit, [this] { return query_returned_; });
}

bool SessionEndSource::query_returned() const {
  std::lock_guard lock(mutex_);
  return query_returned_;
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
