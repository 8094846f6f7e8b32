// Records one dictation session shares between its press, stream start, audio feeder and
// completion, and the operations that end what a session started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

struct AudioFeederCursor {
  std::mutex mutex;
  std::uint64_t session_id = 0;
  std::uint64_t sent_position = 0;  // 16 kHz samples from the start of the recording
  bool stopped = false;
};

inline constexpr std::string_view kStateChangedEvent = "dictation-state-changed";

class DictationSession {
 public:
  static constexpr std::chrono::milliseconds kJoinTimeout{3000};
  static constexpr std::chrono::milliseconds kJoinPoll{20};

  DictationSession(desktop::App& app, DictationRecords& records, audio::AudioRecorder& recorder,
                   DictationOverlay& overlay, shell::TrayStateSink& tray,
                   std::function<void()> shutdown_dictation_stream, Clock& clock);

  // Stops what the session started: the stream start (aborted when `abort`), the feeder, the
  // recorder, the stream and the selection-capture thread. Every wait in it is bounded.
  void stop_dictation_session(std::uint64_t session, bool abort);
  void reset_dictation_to_idle(std::uint64_t session);
  // Waits at most kJoinTimeout for the selection-capture thread, holding no lock meanwhile.
  void join_context_capture_thread();

  // The same two from a task of the async runtime: the blocking work runs on `blocking_pool`
  // and the task resumes on its own executor, so no runtime thread waits on a join.
  boost::asio::awaitable<void> stop_dictation_session_on(boost::asio::any_io_executor blocking_pool,
                                                         std::uint64_t session, bool abort);
  boost::asio::awaitable<void> join_context_capture_thread_on(
      boost::asio::any_io_executor blocking_pool);

  // The stream-start slot.
  void store_stream_task(DictationStreamTask task);
  std::optional<DictationStreamTask> take_stream_task_for(std::uint64_t session);

  AudioFeederCursor cursor;
  std::atomic<std::uint64_t> stream_wanted_session{0};

 private:
  desktop::App& app_;
  DictationRecords& records_;
  audio::AudioRecorder& recorder_;
  DictationOverlay& overlay_;
  shell::TrayStateSink& tray_;
  std::function<void()> shutdown_dictation_stream_;
  Clock& clock_;
  std::mutex stream_task_mutex_;
  std::optional<DictationStreamTask> stream_task_;
};

}  // namespace fenlo::dictation
