// The user's quit: a native confirmation, then the running meeting recording finished and marked
// for automatic upload, the main window's handshake to save its notes, a waiting update installed,
// and the exit with code 0. Where a step fails or is too slow a native dialog lets the user quit
// anyway or keep the application running. The flag that keeps a quit, a restart and the session
// end's save from overlapping, the dialogs and the recording finish are shared with those.
//
// The quit sits below the meeting rooms and the updates: what it uses of them comes in `QuitPeers`
// from the composition root.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/quit_handshake.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "desktop/desktop.hpp"

namespace fenlo::app {

// The native texts of the quit in one language.
struct QuitTexts {
  std::string quit_title;           // "Quit Fenlo?"
  std::string quit_message;         // the confirmation's message
  std::string quit_button;          // "Quit"
  std::string cancel_button;        // "Cancel"
  std::string quit_app_label;       // "Quit Fenlo": the title of the failure notice
  std::string quit_recording_slow;
  std::string quit_recording_failed;
  std::string quit_notes_unsaved;
  std::string quit_not_responding;
  std::string quit_anyway_button;   // "Quit anyway"
};

// The recording session as the quit reads it.
struct QuitRecordingView {
  std::string session_id;
  bool recording = false;
};

// The stop's outcome: a meeting or session id, or the stop's error text.
using QuitStopOutcome = Result<std::optional<std::string>>;

inline constexpr std::string_view kRecordingSessionChanged = "recording session has changed";

struct QuitPeers {
  // The texts in the language of the `language` setting as it is now.
  std::function<QuitTexts()> texts;
  // A copy of the current or latest recording session, taken under the session's lock.
  std::function<std::optional<QuitRecordingView>()> read_recording_session;
  // True when no start or stop holds the recording-operations lock (taken and given back at once).
  std::function<bool()> operations_lock_free;
  // Waits at most `limit` for the recording-operations lock without holding a runtime thread and
  // gives it back at once; false when the limit passed first.
  std::function<boost::asio::awaitable<bool>(Clock::Duration limit)> wait_for_operations_lock;
  std::function<Result<void>(const std::string& session_id)> mark_automatic_upload;
  // Stops and finalizes the recording of that session.
  std::function<boost::asio::awaitable<QuitStopOutcome>(std::string session_id)> stop_meeting_recording_session;
  // Reserves the restart so that no recording, dictation or upload starts any more.
  std::function<Result<void>()> reserve_restart;
  // Installs a downloaded update (blocks): its version, nothing when none was waiting, or the error.
  std::function<Result<std::optional<std::string>>()> install_app_update;
};

enum class RecordingFinishOutcome { Finished, Failed, TimedOut };

class QuitFlow {
 public:
  QuitFlow(desktop::AppPtr app, Runtime& runtime, QuitHandshake& handshake, QuitPeers peers);

  // Set while a quit confirmation, a quit, an update restart or a session-end save is under way.
  std::atomic<bool>& quit_in_progress() { return quit_in_progress_; }

  // Shows the quit confirmation unless a quit is already under way; returns at once.
  void confirm_quit();
  // The confirmation's answer.
  void on_quit_confirmed(bool confirmed);
  // The quit task: ends in the exit, or gives up (the flag cleared, the app running on).
  boost::asio::awaitable<void> run_quit();

  // A warning with the confirming label and the language's Cancel; true only for the confirming
  // button.
  boost::asio::awaitable<bool> show_quit_dialog(std::string title, std::string message, std::string confirm_label,
                                                std::string cancel_label);
  // An error notice with one OK button; not awaited.
  void show_error_dialog(std::string title, std::string message);

  // Stops a running recording (marking it for automatic upload first), waiting at most `limit`.
  boost::asio::awaitable<RecordingFinishOutcome> finish_recording_for_quit(Clock::Duration limit);
  // Installs a waiting update on the blocking pool.
  boost::asio::awaitable<Result<std::optional<std::string>>> install_pending_update();

 private:
  desktop::AppPtr app_;
  Runtime& runtime_;
  QuitHandshake& handshake_;
  QuitPeers peers_;
  std::atomic<bool> quit_in_progress_{false};
};

}  // namespace fenlo::app
