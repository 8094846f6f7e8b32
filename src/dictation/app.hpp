// The dictation as one object: the records a dictation shares, the stream, the notices, the
// session and its sequence, the insertion, the controller and its commands, assembled once. The
// program and the tests build the dictation through this one place.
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
class NoTray final : public app::TrayStateSink {
 public:
  void set_tray_state(app::TrayState) override {}
};

// What the dictation uses of the rest of the application; everything must outlive it.
struct DictationParts {
  desktop::App& app;
  Runtime& runtime;
  Clock& clock;
  platform::Platform& platform;
  audio::AudioRecorder& recorder;
  VoiceActivityDetector& voice_activity;
  settings::SettingsStore& settings;
  const api::ApiConnection& api;
  text::Snippets& snippets;
  history::HistoryStore& history;
  DictationOverlay& overlay;
  app::TrayStateSink& tray;
  app::RestartReservation& restart;
  // Written by the web interface's connectivity command.
  std::atomic<bool>& connectivity_online;
  DiagnosticLog* diagnostic_log = nullptr;
  // None when meeting recording is not in this build.
  meeting::RecordingSessionSlot* meetings = nullptr;
  // The app's one speech-to-text stream (the stt room's), which a meeting may own for a while.
  std::shared_ptr<stt::DictationStream> stream;
  stt::ScribeEndpoint scribe_endpoint;
  api::HttpTrust http_trust;
  DictationLimits limits;
  // The focused application's selection and text before the caret; none where nothing reads them.
  // Shared with the capture threads.
  std::shared_ptr<context::FocusedTextReader> focused_text;
};

// The dictation: one object owning its state machine, its session with the sequence they live
// on (the feeder cursor, the stream-wanted id, the stream-start slot), the stream, the notices,
// the insertion, the controller and its commands. The stream start, the completion and the
// finish reach everything they use through it.
class Dictation {
 public:
  explicit Dictation(DictationParts parts);
  // Shuts the capture threads' slot down: the ones still inside a reading are left detached
  // behind its closed gate.
  ~Dictation();
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  DictationController& controller() { return *controller_; }
  DictationCommands& commands() { return *commands_; }
  DictationRecords& records() { return records_; }
  DictationSession& session() { return session_; }
  DictationNotices& notices() { return notices_; }
  context::DictationContextRecords& context_records() { return context_records_; }
  stt::DictationStream& stream() { return *stream_; }
  std::shared_ptr<stt::DictationStream> stream_handle() { return stream_; }

  // The rest of the application, as the paths use it.
  desktop::App& desktop() { return p_.app; }
  Runtime& runtime() { return p_.runtime; }
  Clock& clock() { return p_.clock; }
  audio::AudioRecorder& recorder() { return p_.recorder; }
  DictationOverlay& overlay() { return p_.overlay; }
  app::TrayStateSink& tray() { return p_.tray; }
  settings::SettingsStore& settings() { return p_.settings; }
  const api::ApiConnection& api() const { return p_.api; }
  text::Snippets& snippets() { return p_.snippets; }
  history::HistoryStore& history() { return p_.history; }
  context::SessionContext& session_context() { return context_records_.session_context; }
  dictation::TextInjector& injector() { return injector_; }
  platform::SystemClipboard& clipboard() { return clipboard_; }
  platform::Applications& apps() { return apps_; }
  const api::HttpTrust& http_trust() const { return p_.http_trust; }
  const stt::ScribeEndpoint& scribe_endpoint() const { return p_.scribe_endpoint; }
  // Every wait of the stream start, the completion and the service calls (tests shorten them).
  DictationLimits& limits() { return p_.limits; }
  void diagnostic(std::string_view message) const;

  // What the selection-capture thread left for a dictation. Each takes its record out (the
  // record is left empty) and answers it only when it belongs to `session`.
  std::optional<context::ProviderContexts> take_captured_context(std::uint64_t session);
  // The replace_chars of the last-dictation replacement.
  std::optional<std::size_t> take_last_dictation_replacement(std::uint64_t session);
  // Remembers what a successful injection typed, for a later rewrite of it.
  void store_last_injected(context::LastInjected value);

 private:
  ControllerHooks controller_hooks();

  DictationParts p_;
  DictationRecords records_;
  std::shared_ptr<stt::DictationStream> stream_;
  DictationSession session_;
  DictationNotices notices_;
  context::DictationContextRecords context_records_;
  platform::SystemClipboard clipboard_;
  platform::SystemKeystrokes keystrokes_;
  platform::Applications apps_;
  dictation::TextInjector injector_;
  std::unique_ptr<context::SelectionCaptureDeps> selection_;
  std::unique_ptr<DictationController> controller_;
  std::unique_ptr<DictationCommands> commands_;
};

}  // namespace fenlo::dictation
