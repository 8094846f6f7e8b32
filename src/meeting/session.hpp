// The current meeting recording session, the operation lock that serialises starts and stops,
// and the registry of finalizations still running: the small shared records other code probes
// to keep away from a recording that is running, starting, stopping or being finalized.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace fenlo::meeting {

// Tells every page showing meetings to read them again (a recording started, stopped, uploaded or
// changed account).
inline constexpr std::string_view kMeetingViewRefreshEvent = "meeting-view://refresh";

enum class RecordingStatus { Recording, Stopped };

struct RecordingSession {
  std::string session_id;
  Clock::WallTime started_at{};
  RecordingStatus status = RecordingStatus::Recording;
  std::optional<std::int64_t> calendar_start_ms;
  std::optional<std::int64_t> calendar_end_ms;
  std::optional<std::string> platform;
  std::optional<std::string> title;
  std::optional<std::string> meeting_url;
  std::optional<std::string> calendar_invite_id;
  std::string notes;
};

// What a start hands to begin_recording_session.
struct RecordingSessionStart {
  std::optional<std::string> platform;
  std::optional<std::string> title;
  std::optional<std::string> meeting_url;
  std::optional<std::string> calendar_invite_id;
  std::optional<std::int64_t> calendar_start_ms;
  std::optional<std::int64_t> calendar_end_ms;
  std::string notes;
};

inline constexpr std::string_view kSessionAlreadyInProgress = "a recording session is already in progress";
inline constexpr std::string_view kNoSessionInProgress = "no recording session in progress";
inline constexpr std::string_view kNoRecordingSession = "no recording session";
inline constexpr std::string_view kRecordingSessionChanged = "recording session has changed";

// The id of a new recording from the wall clock: a version-4-shaped UUID derived with the 64-bit
// PCG multiplier (lower-case hex, 8-4-4-4-12).
std::string make_recording_session_id(Clock::WallTime now);
// Whether `id` has exactly that shape (36 characters, hex groups 8-4-4-4-12, "4" and 8/9/a/b).
bool is_recording_session_id(std::string_view id);

// One permit, held by a start for its whole run and by a stop until its finalization is
// registered. Everyone else only probes it.
class RecordingOperationLock {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    friend class RecordingOperationLock;
    explicit Permit(RecordingOperationLock* lock) : lock_(lock) {}
    RecordingOperationLock* lock_;
  };

  std::optional<Permit> try_acquire();
  // Waits for the permit at most `limit` of real time (no limit: as long as it takes). Call it
  // from a thread that may block (the blocking pool), never from an async worker.
  std::optional<Permit> acquire(std::optional<std::chrono::milliseconds> limit);
  // True when no start or stop holds the permit (it is taken and given back at once).
  bool probe();

  // Waits for the permit without holding any thread of the async runtime: the coroutine resumes
  // on its own executor when the permit is handed to it, or with nothing once `limit` (read on
  // `clock`) passed first. A limited wait sleeps on `timer_executor` (the blocking pool) and is
  // woken as soon as the permit comes. Waiters are served in arrival order. The permit returns
  // whenever its holder's frame ends: success, error, exception or cancellation.
  boost::asio::awaitable<std::optional<Permit>> acquire_async(Clock& clock, std::optional<Clock::Duration> limit,
                                                              boost::asio::any_io_executor timer_executor);

 private:
  struct Waiter;
  void wait_async(std::shared_ptr<Waiter> waiter, Clock& clock, std::optional<Clock::Duration> limit,
                  boost::asio::any_io_executor timer_executor);
  void release();
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The one slot of the current or latest recording session.
class RecordingSessionSlot {
 public:
  explicit RecordingSessionSlot(Clock& clock) : clock_(clock) {}

  // The new session id, or "a recording session is already in progress".
  Result<std::string> begin_recording_session(RecordingSessionStart start);
  // Marks the session stopped, or "no recording session in progress".
  Result<void> end_recording_session();
  std::optional<RecordingSession> read_recording_session() const;

  // The slot held locked, for callers that decide several things under one lock: test whether a
  // record exists, take a snapshot, let the guard go. Nothing else may be locked or awaited while
  // it is held.
  class Locked {
   public:
    bool has_session() const { return session_.has_value(); }
    // A full copy of every field; only when has_session().
    RecordingSession snapshot_recording_session() const { return *session_; }

   private:
    friend class RecordingSessionSlot;
    Locked(std::mutex& mutex, const std::optional<RecordingSession>& session) : lock_(mutex), session_(session) {}
    std::unique_lock<std::mutex> lock_;
    const std::optional<RecordingSession>& session_;
  };
  Locked lock() const { return Locked(mutex_, session_); }
  bool is_meeting_recording_active() const;
  // Replaces the notes when `session_id` names the session in the slot.
  bool set_notes(std::string_view session_id, std::string notes);
  // Replaces the notes as set_notes does, then runs `write` with the slot still locked, so a stop's
  // snapshot of the notes never comes between the two. The errors: "no recording session",
  // "recording session has changed", or what `write` answers (the notes stay replaced then).
  Result<void> set_notes_and_write(std::string_view session_id, std::string notes,
                                   const std::function<Result<void>(std::string_view notes)>& write);

  RecordingOperationLock& operation_lock() { return lock_; }
  // True while a recording runs or a start, stop or finalization holds the operation lock.
  bool is_recording_busy();

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<RecordingSession> session_;
  RecordingOperationLock lock_;
};

// The outcome of a finalization: the service's meeting id, nothing, or an error text.
using FinalizationOutcome = Result<std::optional<std::string>>;

// A finalization's completion, shared by every holder: tested without waiting, awaited without
// holding a thread of the async runtime, and keeping its result for every later await. One made
// from a bare shared future (tests, callers of the older form) is awaited on the blocking pool.
class FinalizationCompletion {
 public:
  // The completion and the function that completes it (once; later calls are ignored).
  static std::pair<FinalizationCompletion, std::function<void(FinalizationOutcome)>> make();
  explicit FinalizationCompletion(std::shared_future<FinalizationOutcome> future) : future_(std::move(future)) {}

  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  const std::shared_future<FinalizationOutcome>& future() const { return future_; }
  // Blocks until completed.
  FinalizationOutcome get() const { return future_.get(); }
  // Resumes on the caller's executor with a copy of the result.
  boost::asio::awaitable<FinalizationOutcome> wait(boost::asio::any_io_executor blocking) const;

 struct Waiters;

 private:
  FinalizationCompletion(std::shared_future<FinalizationOutcome> future, std::shared_ptr<Waiters> waiters)
      : future_(std::move(future)), waiters_(std::move(waiters)) {}
  std::shared_future<FinalizationOutcome> future_;
  std::shared_ptr<Waiters> waiters_;
};

// One entry per stopped recording whose finalization was started. Entries stay after their
// finalization completed, so a repeated stop gets the same result again; only registering a new
// one prunes.
class FinalizationRegistry {
 public:
  static constexpr std::size_t kPruneFrom = 8;
  // While 8 or more are held, removes the oldest completed entry (stopping when none is
  // completed), then appends.
  void add(std::string session_id, FinalizationCompletion completion);
  void add(std::string session_id, std::shared_future<FinalizationOutcome> completion) {
    add(std::move(session_id), FinalizationCompletion(std::move(completion)));
  }
  // The oldest entry of the session.
  std::optional<FinalizationCompletion> find_recording_finalization(std::string_view session_id) const;
  bool is_finalization_running(std::string_view session_id) const;
  std::vector<std::string> running_finalization_ids() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string session_id;
    FinalizationCompletion completion;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

// Running finalizations, plus the current session while it is busy: what the retention sweep,
// the lists and the uploads must leave alone.
std::vector<std::string> collect_busy_recording_ids(const FinalizationRegistry& registry,
                                                    RecordingSessionSlot& slot);

}  // namespace fenlo::meeting
