/*
 * Holds the state that recording operations share: the current session, the lock that admits one
 * operation at a time, and the completions of finalizations. The lock serves both blocking threads
 * and coroutines, and a release hands the permit directly to a waiting coroutine before any thread
 * can take it. A completion carries one outcome to many waiters, through a shared future plus a
 * list of parked coroutines. The registry keeps completions by session id, and together with the
 * slot it answers which recordings must be left alone.
 */
#include "meeting/session.hpp"

#include <algorithm>

#include <stop_token>

#include <fmt/format.h>

namespace fenlo::meeting {

// Builds a version 4 shaped UUID from the clock alone, so the same time gives the same id. The
// arithmetic is unsigned and wraps on purpose. A time at or before the epoch leaves a at 1, and
// the id then starts with 00000000-0000-4001.
std::string make_recording_session_id(Clock::WallTime now) {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  auto since = now.time_since_epoch();
  std::uint64_t a = 1;
  if (since.count() >= 0) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    std::uint64_t t = static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ull + static_cast<std::uint64_t>(nanos.count());
    a = t * kMul + 1;
  }
  std::uint64_t b = a * kMul + 1;
  // The fourth group keeps 14 bits and sets the top two to binary 10, so its first digit is 8, 9,
  // a or b: 0xffff becomes 0xbfff and 0 becomes 0x8000.
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFF,
                     ((b >> 48) & 0x3FFF) | 0x8000, b & 0xFFFFFFFFFFFFull);
}

// Accepts just the form that make_recording_session_id writes: lower-case hex, dashes at 8, 13, 18
// and 23, a 4 at 14 and the variant digit at 19. An upper-case UUID is refused. The length test
// comes first and keeps the indexing in range.
bool is_recording_session_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

std::optional<RecordingOperationLock::Permit> RecordingOperationLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Permit(this);
}

// Without a limit this waits until the lock is free; with one it returns nothing on timeout. The
// predicate guards against spurious wakeups. While coroutines are queued held_ stays true, so
// threads waiting here come after them.
std::optional<RecordingOperationLock::Permit> RecordingOperationLock::acquire(
    std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  if (limit) {
    if (!freed_.wait_for(lock, *limit, [&] { return !held_; })) return std::nullopt;
  } else {
    freed_.wait(lock, [&] { return !held_; });
  }
  held_ = true;
  return Permit(this);
}

// Really takes a free lock and gives it back at the end of the statement, so it is more than a
// read.
bool RecordingOperationLock::probe() { return try_acquire().has_value(); }

// One coroutine waiting for the permit. Exactly one of the hand-over and the deadline claims it.
struct RecordingOperationLock::Waiter {
  // Move-only, because both the completion handler and the permit it receives can only be moved.
  std::move_only_function<void(std::optional<Permit>)> resume;
  std::stop_source deadline_stop;
  bool claimed = false;  // under the lock's mutex
};

boost::asio::awaitable<std::optional<RecordingOperationLock::Permit>> RecordingOperationLock::acquire_async(
    Clock& clock, std::optional<Clock::Duration> limit, boost::asio::any_io_executor timer_executor) {
  if (auto permit = try_acquire()) co_return permit;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(std::optional<Permit>)>(
      [&](auto handler) {
        auto waiter = std::make_shared<Waiter>();
        auto executor = boost::asio::get_associated_executor(handler);
        waiter->resume = [handler = std::move(handler), executor](std::optional<Permit> permit) mutable {
          // Resumes on the waiter's own executor. Were the handler dropped unrun (the runtime
          // shutting down), the permit in it would go back with it.
          boost::asio::post(executor, [handler = std::move(handler), permit = std::move(permit)]() mutable {
            handler(std::move(permit));
          });
        };
        wait_async(std::move(waiter), clock, limit, std::move(timer_executor));
      },
      boost::asio::use_awaitable);
}

void RecordingOperationLock::wait_async(std::shared_ptr<Waiter> waiter, Clock& clock,
                                        std::optional<Clock::Duration> limit,
                                        boost::asio::any_io_executor timer_executor) {
  {
    // Tested again under the mutex that also guards the queue. Without this, a release just after
    // the first try would find no waiter, and this coroutine would sleep with nobody left to wake
    // it.
    std::unique_lock lock(mutex_);
    if (!held_) {
      // Freed between the first try and now.
      held_ = true;
      waiter->claimed = true;
      // Unlocked before resuming: if the posted handler is dropped, its permit goes back through
      // release, which locks this same mutex.
      lock.unlock();
      waiter->resume(Permit(this));
      return;
    }
    waiters_.push_back(waiter);
  }
  if (!limit) return;
  // The sleep occupies a thread of the timer executor until the limit passes or the permit
  // arrives, so that executor must be one that may block.
  boost::asio::post(timer_executor, [this, waiter, &clock, limit = *limit] {
    if (!clock.sleep_for(limit, waiter->deadline_stop.get_token())) return;  // the permit came first
    {
      std::lock_guard lock(mutex_);
      // The sleep can run out just as release picks this waiter. Whoever sets claimed first under
      // the mutex wins, so the coroutine is resumed once.
      if (waiter->claimed) return;
      waiter->claimed = true;
      std::erase(waiters_, waiter);
    }
    waiter->resume(std::nullopt);
  });
}

void RecordingOperationLock::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    // The permit passes straight to the first coroutine still waiting, so a blocking acquirer or
    // a try cannot slip in between.
    while (!waiters_.empty() && !next) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (!w->claimed) {
        w->claimed = true;
        next = std::move(w);
      }
    }
    // On a hand-over held_ stays true: with A holding and B queued, A's release claims B and the
    // lock never looks free in between.
    if (!next) held_ = false;
  }
  if (next) {
    // Ends the deadline's sleep early, which frees its thread.
    next->deadline_stop.request_stop();
    next->resume(Permit(this));
    return;
  }
  freed_.notify_one();
}

Result<std::string> RecordingSessionSlot::begin_recording_session(RecordingSessionStart start) {
  std::lock_guard lock(mutex_);
  // Only a running session blocks a new one; a stopped session still in the slot is replaced.
  if (session_ && session_->status == RecordingStatus::Recording) return fail(std::string(kSessionAlreadyInProgress));
  RecordingSession s;
  s.session_id = make_recording_session_id(clock_.wall_now());
  s.started_at = clock_.wall_now();
  s.status = RecordingStatus::Recording;
  s.calendar_start_ms = start.calendar_start_ms;
  s.calendar_end_ms = start.calendar_end_ms;
  s.platform = std::move(start.platform);
  s.title = std::move(start.title);
  s.meeting_url = std::move(start.meeting_url);
  s.calendar_invite_id = std::move(start.calendar_invite_id);
  s.notes = std::move(start.notes);
  session_ = std::move(s);
  return session_->session_id;
}

Result<void> RecordingSessionSlot::end_recording_session() {
  std::lock_guard lock(mutex_);
  if (!session_ || session_->status != RecordingStatus::Recording) return fail(std::string(kNoSessionInProgress));
  // The session stays in the slot after it ends, so a stop can still read its notes and id.
  session_->status = RecordingStatus::Stopped;
  return {};
}

std::optional<RecordingSession> RecordingSessionSlot::read_recording_session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

bool RecordingSessionSlot::is_meeting_recording_active() const {
  std::lock_guard lock(mutex_);
  return session_ && session_->status == RecordingStatus::Recording;
}

bool RecordingSessionSlot::set_notes(std::string_view session_id, std::string notes) {
  std::lock_guard lock(mutex_);
  // The id check keeps a late edit for an old recording out of the session that followed it.
  if (!session_ || session_->session_id != session_id) return false;
  session_->notes = std::move(notes);
  return true;
}

Result<void> RecordingSessionSlot::set_notes_and_write(
    std::string_view session_id, std::string notes, const std::function<Result<void>(std::string_view notes)>& write) {
  std::lock_guard lock(mutex_);
  if (!session_) return fail(std::string(kNoRecordingSession));
  if (session_->session_id != session_id) return fail(std::string(kRecordingSessionChanged));
  session_->notes = std::move(notes);
  // Runs under the mutex, so concurrent edits reach memory and the writer in the same order. It
  // delays other users of the slot meanwhile. If the write fails, the new notes remain in memory
  // and the error is returned.
  return write(session_->notes);
}

bool RecordingSessionSlot::is_recording_busy() {
  if (is_meeting_recording_active()) return true;
  // Covers the stretches where an operation holds the lock while the status is not Recording, such
  // as a stop that is still saving.
  return !lock_.probe();
}

struct FinalizationCompletion::Waiters {
  std::mutex mutex;
  bool done = false;  // the future holds the result from then on
  std::vector<std::move_only_function<void(FinalizationOutcome)>> parked;
};

// The pair shares one promise and one waiter list, so copies of the completion all see the same
// outcome.
std::pair<FinalizationCompletion, std::function<void(FinalizationOutcome)>> FinalizationCompletion::make() {
  auto promise = std::make_shared<std::promise<FinalizationOutcome>>();
  auto waiters = std::make_shared<Waiters>();
  FinalizationCompletion completion(promise->get_future().share(), waiters);
  auto complete = [promise, waiters](FinalizationOutcome outcome) {
    std::vector<std::move_only_function<void(FinalizationOutcome)>> woken;
    {
      std::lock_guard lock(waiters->mutex);
      // Later calls are ignored; setting a promise twice would throw.
      if (waiters->done) return;
      promise->set_value(outcome);
      waiters->done = true;
      // Taken out under the mutex and woken without it, so a resumed waiter can use the same
      // completion at once.
      woken.swap(waiters->parked);
    }
    for (auto& wake : woken) wake(outcome);
  };
  return {std::move(completion), std::move(complete)};
}

// No coroutine frame of its own: the initiation holds copies of the future and the waiters.
// (As a coroutine taking them as parameters, GCC 12 released the waiters early and a later
// await found them overwritten.)
boost::asio::awaitable<FinalizationOutcome> FinalizationCompletion::wait(boost::asio::any_io_executor blocking) const {
  using Signature = void(FinalizationOutcome);
  // The future's get blocks a pool thread until the outcome is there; the result is then posted
  // back to the waiter's own executor.
  if (!waiters_) {
    // A bare future can only be waited for by blocking: do that on the blocking pool.
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
        [future = future_, blocking](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(blocking, [future, executor, handler = std::move(handler)]() mutable {
            FinalizationOutcome outcome = future.get();
            boost::asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
              std::move(handler)(std::move(outcome));
            });
          });
        },
        boost::asio::use_awaitable);
  }
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
      [future = future_, waiters = waiters_](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto resume = [executor, handler = std::move(handler)](FinalizationOutcome outcome) mutable {
          boost::asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
          });
        };
        {
          // The check and the parking share the mutex that complete uses, so no wakeup is lost:
          // either complete finds this waiter in the list, or this code sees done and reads the
          // future, which then returns at once.
          std::lock_guard lock(waiters->mutex);
          if (!waiters->done) {
            waiters->parked.emplace_back(std::move(resume));
            return;
          }
        }
        resume(future.get());
      },
      boost::asio::use_awaitable);
}

void FinalizationRegistry::add(std::string session_id, FinalizationCompletion completion) {
  std::lock_guard lock(mutex_);
  // Makes room by dropping ended finalizations, oldest first. Running ones are kept, so the list
  // may grow past kPruneFrom while none has ended.
  while (entries_.size() >= kPruneFrom) {
    auto done = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.completion.ready(); });
    if (done == entries_.end()) break;
    entries_.erase(done);
  }
  entries_.push_back(Entry{std::move(session_id), std::move(completion)});
}

std::optional<FinalizationCompletion> FinalizationRegistry::find_recording_finalization(
    std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    // The earliest entry for the id wins. Ended finalizations are found as well, which is how a
    // repeated stop gets the earlier outcome.
    if (e.session_id == session_id) return e.completion;
  }
  return std::nullopt;
}

bool FinalizationRegistry::is_finalization_running(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    // Goes on past an ended entry, because the same id may have a later one that is still running.
    if (e.session_id == session_id && !e.completion.ready()) return true;
  }
  return false;
}

std::vector<std::string> FinalizationRegistry::running_finalization_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& e : entries_) {
    if (!e.completion.ready()) ids.push_back(e.session_id);
  }
  return ids;
}

std::size_t FinalizationRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Needs both sources: a stop that holds the lock but has not registered yet shows up only through
// the slot, and a finalization whose permit is back only through the registry. In between both may
// report it, so an id can appear twice.
std::vector<std::string> collect_busy_recording_ids(const FinalizationRegistry& registry, RecordingSessionSlot& slot) {
  std::vector<std::string> ids = registry.running_finalization_ids();
  if (slot.is_recording_busy()) {
    if (auto s = slot.read_recording_session()) ids.push_back(s->session_id);
  }
  return ids;
}

}  // namespace fenlo::meeting
