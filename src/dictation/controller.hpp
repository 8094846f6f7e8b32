// The dictation controller: turns key presses, key releases, toggles and cancels into dictations.
// A press opens the microphone, shows the pill and starts the context capture and the stream; a
// release ends it as a tap or hands it to the completion; a cancel drops it; a toggle alternates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "audio/recorder.hpp"
#include "desktop/desktop.hpp"
#include "dictation/finish.hpp"
#include "dictation/notices.hpp"
#include "dictation/overlay.hpp"
#include "dictation/session.hpp"
#include "dictation/state.hpp"
#include "platform/platform.hpp"
#include "base/result.hpp"
#include "app/shell_services.hpp"
#include "dictation/voice_activity.hpp"

namespace fenlo::dictation {

inline constexpr std::string_view kMeetingActiveMessage = "a meeting recording is already active";
inline constexpr std::string_view kMicrophonePrivacyMessage =
    "microphone access is turned off in Windows privacy settings";
inline constexpr std::string_view kUnknownRecorderPanic = "Unknown panic in audio initialization";
// A press asked for while the app quits.
inline constexpr std::string_view kStoppingMessage = "dictation is stopping";
// A hold shorter than this, counted from the moment the state entered Listening, is a tap.
inline constexpr std::chrono::milliseconds kTapThreshold{350};

// What the controller uses of modules it does not own, as the composition root wires them.
// Empty hooks are skipped (a module not in this build).
struct ControllerHooks {
  // Settings, each copied under the settings lock.
  std::function<bool()> push_to_talk;
  std::function<std::optional<std::string>()> audio_device;
  std::function<void(std::string_view)> diagnostic_log;
  // The meeting side: a recording runs; its start/stop permit is free (taken and given back).
  std::function<bool()> meeting_recording_active;
  std::function<bool()> meeting_operation_free;
  std::function<std::optional<std::string>()> current_history_account;
  // The selection records of a new dictation: the last replacement marked absent, the captured
  // context emptied.
  std::function<void()> reset_selection_records;
  // Starts the selection-capture thread of a session and keeps its handle in the capture slot.
  std::function<void(std::uint64_t)> start_selection_capture;
  // Opens the session's speech-to-text stream in the background.
  std::function<void(std::uint64_t)> spawn_dictation_stream;
  // The completion of a released dictation, with its recovery on failure.
  std::function<boost::asio::awaitable<Result<DictationResult>>(std::uint64_t)> complete;
};

struct ControllerParts {
  desktop::App& app;
  Clock& clock;
  DictationRecords& records;
  DictationSession& session;
  DictationNotices& notices;
  DictationOverlay& overlay;
  app::TrayStateSink& tray;
  app::RestartReservation& restart;
  audio::AudioRecorder& recorder;
  VoiceActivityDetector& voice_activity;
  platform::Platform& platform;
  // Written by the web interface's connectivity command.
  std::atomic<bool>& connectivity_online;
  // The async runtime (press, release and command tasks) and its blocking pool.
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking_pool;
  // Where the microphone is opened and stopped; none: the blocking pool.
  boost::asio::any_io_executor devices;
  ControllerHooks hooks;
};

// Key events of one source (the global shortcut, the Ctrl+Win watch). Each event's start, up to
// its change of state, runs on the dictation's sequence after the previous event's: otherwise a
// release whose task overtakes its press finds nothing listening and the press then leaves the
// microphone open. A press's start includes its refusals, so its release sees them. Only the
// start is ordered; what follows (opening the microphone, the completion) runs on its own. Both
// sources post to the same sequence, so their starts, the state machine's changes and the
// session's records run in one order.
class KeyEventOrder {
 public:
  explicit KeyEventOrder(DictationSession::Sequence sequence) : sequence_(std::move(sequence)) {}
  // Call in the order the events arrived, from the source's own thread.
  void post(std::function<void()> start);

 private:
  DictationSession::Sequence sequence_;
};

class DictationController {
 public:
  explicit DictationController(ControllerParts parts);

  // ---- The press, the release, the cancel and the toggle. Each changes the state on the
  // dictation's sequence; blocking work (the recorder) runs on the caller's thread (the press) or
  // on the blocking pool, never on the sequence or the runtime.
  // From a thread that may block (not the sequence): the press's start posted to the sequence
  // and waited for, then the microphone opened on this thread.
  Result<void> start_dictation();
  // The rest of a press whose start (press_start) passed the refusals: the microphone. Blocks;
  // not on the sequence.
  Result<void> finish_press(std::uint64_t session);
  boost::asio::awaitable<Result<DictationResult>> stop_dictation();
  // Posted to the sequence (run in place there): any thread, answers at once.
  void cancel_dictation();
  // A result, nothing (started, or nothing to report), or the error.
  boost::asio::awaitable<Result<std::optional<DictationResult>>> toggle_dictation_once();

  // ---- Event entry points: ordered starts, the rest on the runtime, outcomes logged.
  // The framework's global-shortcut callback for the dictation hotkey.
  void on_dictation_shortcut(std::string_view shortcut, KeyState state);
  // The Ctrl+Win watch's press, release and cancel.
  void on_ctrl_win_pressed();
  void on_ctrl_win_released();
  void on_ctrl_win_cancel();

  // The parts of a press and a release that the ordering covers; exposed for the entry points
  // of other sources.
  // On the sequence. Steps of the press up to the change to Listening and the refusals that need
  // no microphone (a restart reserved, a meeting recording): the session to go on with, or the
  // outcome.
  struct PressStart {
    std::optional<std::uint64_t> begin;
    Result<void> outcome;
  };
  PressStart press_start();
  // On the sequence. The hand-over of a release: the session taken over, or none (its pending
  // notice shown).
  std::optional<std::uint64_t> release_start();
  boost::asio::awaitable<Result<DictationResult>> release_finish(std::uint64_t session);
  // On the sequence. The toggle's change of state and its refusals: what to do next.
  struct ToggleStart {
    std::optional<std::uint64_t> begin;     // began listening: open the microphone
    std::optional<std::uint64_t> complete;  // stopped listening: complete this session
    Result<void> outcome;                   // a refused start
  };
  ToggleStart toggle_start();
  boost::asio::awaitable<Result<std::optional<DictationResult>>> toggle_finish(ToggleStart start);

  KeyEventOrder& shortcut_order() { return shortcut_order_; }
  KeyEventOrder& ctrl_win_order() { return ctrl_win_order_; }

 private:
  // On the sequence: the cancel's state step and what it starts.
  void cancel_on_sequence();
  // Runs a blocking device step (the recorder's open or stop) on the blocking pool, after the
  // ones asked for before it.
  void on_devices(std::function<void()> job);
  // The restart hold, or the refusal shown ("update-blocked") and its text.
  Result<app::RestartReservation::Hold> take_restart_hold(std::uint64_t session);
  // On the sequence. The restart and meeting guards; the hold is handed back for the caller to
  // keep while it starts.
  Result<app::RestartReservation::Hold> guard_start(std::uint64_t session);
  // From the resets of the new dictation on; the caller holds the restart hold.
  Result<void> open_microphone(std::uint64_t session);
  void abort_begin_recording(std::uint64_t session, std::string_view code, std::string_view message,
                             const desktop::json& extra);
  void emit_status(DictationState state);
  void diagnostic(std::string_view line);
  void spawn(std::function<boost::asio::awaitable<void>()> task);

  ControllerParts p_;
  boost::asio::strand<boost::asio::any_io_executor> devices_;  // the recorder's open and stop, in order
  KeyEventOrder shortcut_order_;
  KeyEventOrder ctrl_win_order_;
};

}  // namespace fenlo::dictation
