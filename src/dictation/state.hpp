// Where the current dictation stands, which dictation that is, and the small process-wide records
// the dictation paths share. Every change of state goes through the operations here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "dictation/capture_thread.hpp"

namespace fenlo::dictation {

enum class DictationState : std::uint8_t { Idle, Listening, Transcribing, Processing, Inserting };

// "idle", "listening", ... (JSON) and "Idle", "Listening", ... (log lines).
std::string_view json_name(DictationState state);
std::string_view log_name(DictationState state);

enum class KeyState { Pressed, Released };
std::string_view log_name(KeyState state);

// The payload of "dictation-state-changed" and the answer of `get_dictation_status`.
struct DictationStatus {
  DictationState state = DictationState::Idle;
  std::optional<std::string> partial_text;
  bool model_available = true;
  float audio_level = 0.0f;
  bool is_speech = false;
  float recording_seconds = 0.0f;
  std::optional<std::string> intent;
};

// Fields in declared order, absent optionals as null, floats in their shortest form.
nlohmann::ordered_json to_json(const DictationStatus& status);
// A 32-bit float as the shortest decimal that reads back as the same float; null when not finite.
nlohmann::ordered_json f32_json(float value);

// The state machine of the dictation and the id of the current dictation. Every change runs on
// the dictation's sequence (the session's strand, once a session attached it; a debug assertion
// checks), as one step: a caller states the change it wants and the condition it depends on, and
// learns whether it happened. Other threads only read: the state and the session id are
// published copies, and the lock inside guards memory only (the copies the readers take and the
// context the selection capture stores), never a wait.
class DictationManager {
 public:
  using Sequence = boost::asio::strand<boost::asio::any_io_executor>;

  explicit DictationManager(Clock& clock) : clock_(clock) {}

  // From now on every change must run on `sequence`, which its owner keeps until detach_sequence.
  // The manager keeps no copy of the strand: it may outlive the runtime the strand belongs to.
  void attach_sequence(const Sequence& sequence) { sequence_.store(&sequence); }
  void detach_sequence() { sequence_.store(nullptr); }
  // True on the attached sequence, and always while none is attached (a manager of its own).
  bool on_sequence() const {
    const Sequence* sequence = sequence_.load();
    return sequence == nullptr || sequence->running_in_this_thread();
  }

  // ---- Readers: any thread.
  DictationState dictation_state();
  bool is_dictation_active();
  std::uint64_t session_id() const { return session_id_.load(); }
  std::optional<Clock::Instant> recording_started_at();
  // The state of `session`, or none when another session is current.
  std::optional<DictationState> state_of(std::uint64_t session);

  // ---- Changes: on the sequence.
  // Unconditional; for the paths that own the dictation outright (and tests).
  void set_dictation_state(DictationState next);
  // When `session` is the current one.
  bool set_dictation_state_for_session(std::uint64_t session, DictationState next);
  // When `session` is the current one and its state is `expected`.
  bool set_dictation_state_if(std::uint64_t session, DictationState expected, DictationState next);
  // Idle -> Listening: the new session's id, or none when a dictation is under way.
  std::optional<std::uint64_t> begin_listening();
  // The Listening -> Transcribing hand-over: of concurrent callers exactly one gets true.
  bool try_stop_listening();

  // The context the selection capture found: stored from its thread while `session` is current
  // and not Idle (the change to Idle clears it under the same lock, so a late store is refused).
  bool store_dictation_context(std::uint64_t session, std::string text, std::string source);
  std::pair<std::string, std::string> dictation_context_snapshot();
  void reset_dictation_context();

  // Set by an exchange, read by a plain load, cleared by every change to Idle.
  std::atomic<bool> cancel_while_finishing{false};

 private:
  void change_state_locked(DictationState next);

  Clock& clock_;
  std::atomic<const Sequence*> sequence_{nullptr};  // the owner's strand, while it is attached
  std::mutex mutex_;  // guards the memory below; the two atomics only change under it
  std::atomic<DictationState> state_{DictationState::Idle};
  std::atomic<std::uint64_t> session_id_{0};
  std::optional<Clock::Instant> recording_started_at_;
  std::string context_text_;
  std::string context_source_ = "none";
};

// One notice parked until the key is released: an event name and its JSON payload. It lives on
// the dictation session's sequence.
struct PendingNotice {
  std::string event;
  nlohmann::json payload;
};

// The dictation's process-wide records, owned by the application context.
struct DictationRecords {
  explicit DictationRecords(Clock& clock) : manager(clock) {}
  DictationManager manager;
  std::atomic<bool> overlay_alert_active{false};
  std::atomic<bool> connectivity_online{true};
  ContextCaptureThreadSlot context_capture_thread;
};

}  // namespace fenlo::dictation
