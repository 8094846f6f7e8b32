// Records one dictation session shares between its press, stream start, audio feeder and
// completion, and the operations that end what a session started. The records live on one
// sequence (a strand of the runtime): other threads post jobs to it or await them, so a feeder
// tick, a stop, an install and the completion's reads each run whole, in the order asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/recorder.hpp"
#include "base/clock.hpp"
#include "desktop/desktop.hpp"
#include "dictation/overlay.hpp"
#include "dictation/state.hpp"
#include "app/shell_services.hpp"

namespace fenlo::dictation {

enum class StreamStartStatus : std::uint8_t { Pending = 0, Ready = 1, Failed = 2 };
std::string_view log_name(StreamStartStatus status);

// A single-value broadcast cell: one writing end, receivers that read the value and wait for the
// next change. Dropping the writer closes the cell and wakes waiting readers.
class StatusCell {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    StreamStartStatus value = StreamStartStatus::Pending;
    std::uint64_t version = 0;
    bool writer_alive = true;
    std::size_t receivers = 0;
  };

  class Writer {
   public:
    explicit Writer(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    ~Writer();
    // Ignored when no receiving end is left.
    void set(StreamStartStatus value);

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s);
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver();
    StreamStartStatus current();
    // The new value after a change, or none when the writer is gone or `limit` passed.
    std::optional<StreamStartStatus> wait_changed(std::chrono::milliseconds limit);
    // Whether the writing end was dropped: no further value can come.
    bool writer_gone();

   private:
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  static std::pair<Writer, Receiver> create();
};

// The entry of the stream-start slot.
struct DictationStreamTask {
  StatusCell::Receiver status;
  std::function<void()> abort;  // aborts the stream-start task
  std::uint64_t session_id = 0;
};

// How far the audio feeder of a session got. Lives on the session's sequence.
struct AudioFeederCursor {
  std::uint64_t session_id = 0;
  std::uint64_t sent_position = 0;  // 16 kHz samples from the start of the recording
  bool stopped = false;
  std::optional<audio::RecordedChunks> chunks;  // the session's recording, piece by piece
};

// The history account a dictation started under.
struct SessionAccount {
  std::uint64_t session_id = 0;
  std::optional<std::string> account_key;
};

// The sequence's records as one reading, for logs and tests.
struct FeederView {
  std::uint64_t session_id = 0;
  std::uint64_t sent_position = 0;
  bool stopped = false;
  std::uint64_t stream_wanted_session = 0;
  std::optional<std::uint64_t> stream_task_session;  // whose stream start the slot holds
  SessionAccount account;
};

inline constexpr std::string_view kStateChangedEvent = "dictation-state-changed";

class DictationSession {
 public:
  static constexpr std::chrono::milliseconds kJoinTimeout{3000};
  static constexpr std::chrono::milliseconds kJoinPoll{20};
  static constexpr std::chrono::milliseconds kAskPoll{20};
  static constexpr std::chrono::milliseconds kClosedWait{500};

  using Sequence = boost::asio::strand<boost::asio::any_io_executor>;

  // `runtime` runs the sequence: the feeder cursor and the stream-wanted id are only touched on
  // it, by jobs other threads post in their order.
  DictationSession(desktop::App& app, DictationRecords& records, audio::AudioRecorder& recorder,
                   DictationOverlay& overlay, app::TrayStateSink& tray,
                   std::function<void()> shutdown_dictation_stream, Clock& clock,
                   boost::asio::any_io_executor runtime);
  // The records' manager stops checking against the sequence that goes with this session.
  ~DictationSession();
  DictationSession(const DictationSession&) = delete;
  DictationSession& operator=(const DictationSession&) = delete;

  const Sequence& sequence() const { return sequence_; }
  bool on_sequence() const { return sequence_.running_in_this_thread(); }
  // From a coroutine: runs `f` on the sequence and resumes on the caller's executor with its
  // result. Jobs run one at a time, in the order they were asked for.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F>> run_on_sequence(F f) {
    using R = std::invoke_result_t<F>;
    // Named before the await: GCC 12 destroys a temporary owning lambda twice inside co_await.
    auto body = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
    co_return co_await boost::asio::co_spawn(sequence_, std::move(body), boost::asio::use_awaitable);
  }
  // From a thread that may wait (a synchronous caller, the blocking pool; never the sequence
  // itself, never the runtime): runs `f` on the sequence and answers its result. Sequence jobs are
  // short and never wait for such a thread, so the wait ends; once the session is closed (the
  // app is quitting and the runtime may stop before the job runs) it gives up within
  // kClosedWait and answers none. `f` must not refer to the caller's locals: after a give-up it
  // may still run.
  template <typename F>
  std::optional<std::invoke_result_t<F>> ask_sequence(F f) {
    assert(!on_sequence());
    using R = std::invoke_result_t<F>;
    // Owned by the job: a job dropped unrun (its runtime destroyed) breaks the promise.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto answer = task->get_future();
    boost::asio::post(sequence_, [task] { (*task)(); });
    std::optional<std::chrono::steady_clock::time_point> give_up;
    while (answer.wait_for(kAskPoll) != std::future_status::ready) {
      if (!closed_.load()) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!give_up) give_up = now + kClosedWait;
      if (now >= *give_up) return std::nullopt;
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the job was dropped unrun
    }
  }
  // The same without a way out, for callers that own the whole runtime (tests).
  template <typename F>
  std::invoke_result_t<F> wait_on_sequence(F f) {
    assert(!on_sequence());
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto answer = task->get_future();
    boost::asio::post(sequence_, [task] { (*task)(); });
    return answer.get();
  }
  // From now on a wait for the sequence gives up (ask_sequence): the app is quitting.
  void close() { closed_.store(true); }
  // Runs `job` at once when called on the sequence, so it keeps its place in the order of the
  // job that asked for it; from any other thread it is posted.
  template <typename F>
  void run_or_post(F job) {
    if (on_sequence()) {
      job();
    } else {
      boost::asio::post(sequence_, std::move(job));
    }
  }
  // Answers the sequence's records through `answer`, called on the sequence.
  void view(std::function<void(FeederView)> answer);

  // The press, once the recorder runs for `session`: the cursor starts at the recording's first
  // sample with its pieces, and the stream is wanted for `session`. Posted: any thread.
  void begin_feeder(std::uint64_t session, std::optional<audio::RecordedChunks> chunks);

  // The press records the account its dictation belongs to. Posted: any thread.
  void set_session_account(SessionAccount account);

  // On the sequence only.
  const SessionAccount& session_account() const;
  AudioFeederCursor& cursor();
  std::uint64_t stream_wanted_session() const;
  // Clears the stream-wanted id when it is `session`'s; true when it was.
  bool release_stream_wanted(std::uint64_t session);

  // Stops what the session started: the stream start (aborted when `abort`), the feeder, the
  // recorder, the stream and the selection-capture thread. Every wait in it is bounded, and it
  // blocks: never on the sequence.
  void stop_dictation_session(std::uint64_t session, bool abort);
  // The two halves of that stop: the session's records, on the sequence; the recorder, the
  // stream and the capture thread, which block (the blocking pool).
  void stop_session_records(std::uint64_t session, bool abort);
  void stop_session_devices();
  // On the sequence, for a start refused before its microphone opened: the records, the stream
  // and the capture slot; the recorder is not this session's yet and is left alone.
  void stop_unopened_session(std::uint64_t session);
  // On the sequence: back to Idle when `session` is still current, shown in the tray, the
  // status and the overlay.
  void reset_dictation_to_idle(std::uint64_t session);
  // The same from a task of the async runtime.
  boost::asio::awaitable<void> reset_dictation_to_idle_on_sequence(std::uint64_t session);
  // Waits at most kJoinTimeout for the selection-capture thread, holding no lock meanwhile.
  void join_context_capture_thread();

  // The same two from a task of the async runtime: the blocking work runs on `blocking_pool`
  // and the task resumes on its own executor, so no runtime thread waits on a join.
  boost::asio::awaitable<void> stop_dictation_session_on(boost::asio::any_io_executor blocking_pool,
                                                         std::uint64_t session, bool abort);
  boost::asio::awaitable<void> join_context_capture_thread_on(
      boost::asio::any_io_executor blocking_pool);

  // The notice a refused or busy press parks until its key comes up. Posted: any thread, so a
  // press's parking, a later press's or a cancel's dropping and a release's showing run in the
  // order of the key events that asked for them.
  void park_notice(PendingNotice notice);
  void drop_notice();
  // Takes the parked notice, if any, and hands it to `show` on the sequence.
  void take_notice(std::function<void(PendingNotice)> show);

  // The stream-start slot, on the sequence: storing is posted (any thread); a previous entry is
  // dropped. Taking runs on the sequence only.
  void store_stream_task(DictationStreamTask task);
  std::optional<DictationStreamTask> take_stream_task_for(std::uint64_t session);

 private:
  desktop::App& app_;
  DictationRecords& records_;
  audio::AudioRecorder& recorder_;
  DictationOverlay& overlay_;
  app::TrayStateSink& tray_;
  std::function<void()> shutdown_dictation_stream_;
  Clock& clock_;
  Sequence sequence_;
  std::optional<DictationStreamTask> stream_task_;  // on the sequence
  AudioFeederCursor cursor_;              // on the sequence
  std::uint64_t stream_wanted_session_ = 0;  // on the sequence
  SessionAccount account_;                   // on the sequence
  std::optional<PendingNotice> notice_;      // on the sequence
  std::atomic<bool> closed_{false};
};

}  // namespace fenlo::dictation
