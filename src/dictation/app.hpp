// The dictation's modules assembled once: the records a dictation shares, the stream, the notices,
// the session teardown, the insertion, the completion's services, the controller and its commands.
// The program and the end-to-end tests build the dictation through this one place.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/recorder.hpp"
#include "stt/live_transcript.hpp"
#include "base/crash_log.hpp"
#include "desktop/desktop.hpp"
#include "dictation/commands.hpp"
#include "dictation/context/records.hpp"
#include "dictation/controller.hpp"
#include "dictation/notices.hpp"
#include "dictation/overlay.hpp"
#include "dictation/session.hpp"
#include "dictation/state.hpp"
#include "dictation/stream.hpp"
#include "stt/codec.hpp"
#include "api/connection.hpp"
#include "history/store.hpp"
#include "platform/clipboard.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "base/runtime.hpp"
#include "dictation/context/selection_capture.hpp"
#include "settings/settings.hpp"
#include "app/shell_services.hpp"
#include "text/snippets.hpp"
#include "dictation/text_inject.hpp"
#include "dictation/voice_activity.hpp"

namespace fenlo::meeting {
class RecordingSessionSlot;
}

namespace fenlo::dictation {

// A tray that shows nothing, for a build without one.
class NoTray final : public shell::TrayStateSink {
 public:
  void set_tray_state(shell::TrayState) override {}
};

// What the dictation uses of the rest of the application; everything must outlive it.
struct DictationAppParts {
  desktop::App& app;
  Runtime& runtime;
  Clock& clock;
  platform::Platform& platform;
  audio::AudioRecorder& recorder;
  VoiceActivityDetector& voice_activity;
  settings::SettingsStore& settings;
  const ApiConnection& api;
  snippets::Snippets& snippets;
  history::HistoryStore& history;
  DictationOverlay& overlay;
  shell::TrayStateSink& tray;
  shell::RestartReservation& restart;
  // Written by the web interface's connectivity command.
  std::atomic<bool>& connectivity_online;
  DiagnosticLog* diagnostic_log = nullptr;
  // None when meeting recording is not in this build.
  meeting::RecordingSessionSlot* meetings = nullptr;
  elevenlabs::ScribeEndpoint scribe_endpoint;
  HttpTrust http_trust;
  DictationLimits limits;
  // The focused application's selection and text before the caret; none where nothing reads them.
  // Shared with the capture threads.
  std::shared_ptr<context::FocusedTextReader> focused_text;
};

class DictationApp {
 public:
  explicit DictationApp(DictationAppParts parts);
  // Shuts the capture threads' slot down: the ones still inside a reading are left detached
  // behind its closed gate.
  ~DictationApp();
  DictationApp(const DictationApp&) = delete;
  DictationApp& operator=(const DictationApp&) = delete;

  DictationController& controller() { return *controller_; }
  DictationCommands& commands() { return *commands_; }
  DictationRecords& records() { return records_; }
  DictationServices& services() { return *services_; }
  cloud_websocket::DictationStream& stream() { return *stream_; }
  DictationNotices& notices() { return notices_; }
  DictationSession& session() { return session_; }

  DictationContextRecords& context_records() { return context_records_; }

 private:
  ControllerHooks controller_hooks();

  DictationAppParts p_;
  DictationRecords records_;
  std::shared_ptr<cloud_websocket::DictationStream> stream_;
  DictationSession session_;
  DictationNotices notices_;
  DictationContextRecords context_records_;
  platform::SystemClipboard clipboard_;
  platform::SystemKeystrokes keystrokes_;
  platform::Applications apps_;
  text_inject::TextInjector injector_;
  std::unique_ptr<DictationServices> services_;
  std::unique_ptr<SelectionCaptureDeps> selection_;
  std::unique_ptr<DictationController> controller_;
  std::unique_ptr<DictationCommands> commands_;
};

}  // namespace fenlo::dictation
