// The dictation as a plugin: the dictation's parts (built only when the operating-system layer is
// there), its overlay, the voice-activity detector that follows the settings, the connectivity
// flag the web interface reports, and the handlers of the dictation shortcut and the Ctrl+Win
// chord.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "bridge/module.hpp"
#include "dictation/app.hpp"
#include "dictation/context/automation.hpp"
#include "platform/focused_text.hpp"
#include "hotkey/chord_hook.hpp"
#include "stt/module.hpp"

namespace fenlo::dictation {

struct ModuleParts {
  desktop::AppPtr app;
  Runtime& runtime;
  Clock& clock;
  // None: no dictation in this run, only its overlay.
  platform::Platform* platform = nullptr;
  audio::AudioRecorder& recorder;
  stt::Module& stt;
  // The update restart's reservation, which a dictation's start holds (as a recording's does).
  app::RestartReservation& restart;
  settings::SettingsStore& settings;
  const api::ApiConnection& api;
  text::Snippets& snippets;
  history::HistoryStore& history;
  app::WindowState& window_state;
  // Where the dictation shows its phase; none shows it nowhere.
  app::TrayStateSink* tray = nullptr;
  DiagnosticLog* diagnostic_log = nullptr;
  stt::ScribeEndpoint scribe_endpoint;
  // Reads the focused element's selection and the text before the caret; none: never available.
  platform::FocusedTextAutomation* focused_text = nullptr;
  // The meeting recording's slot, for the dictation's meeting guards; none: no recording runs.
  meeting::RecordingSessionSlot* meetings = nullptr;
};

class Module final : public bridge::Module, private hotkey::ChordListener {
 public:
  explicit Module(ModuleParts parts);

  std::string_view name() const override { return "dictation"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  // ensure_dictation_overlay.
  void start() override;
  // From here no key starts a dictation.
  void stop() override;
  std::vector<std::string_view> events() const override;

  // The global-shortcut service's handler (on_dictation_shortcut).
  void on_dictation_shortcut(const std::string& accelerator, KeyState state);
  // The update restart's reservation, which a meeting recording's start also holds.
  app::RestartReservation& restart() { return restart_; }
  // Where the Ctrl+Win hook reports its chords.
  hotkey::ChordListener& chords() { return *this; }

  // None without the operating-system layer.
  Dictation* app() { return app_.get(); }
  VoiceActivityDetector& voice_activity() { return voice_activity_; }
  std::atomic<bool>& connectivity_online() { return connectivity_online_; }

 private:
  void on_chord_pressed() override;
  void on_chord_released() override;
  void on_chord_cancelled() override;
  DictationController* controller();

  VoiceActivityDetector voice_activity_;
  DictationOverlay overlay_;
  NoTray tray_;
  app::RestartReservation& restart_;
  // True from start until the web interface says otherwise; dictation refuses to start while false.
  std::atomic<bool> connectivity_online_{true};
  std::atomic<bool> stopped_{false};
  // Shared with the capture threads, which may still be inside a reading after the module is gone.
  std::shared_ptr<context::AutomationTextReader> focused_text_;
  std::unique_ptr<Dictation> app_;
};

}  // namespace fenlo::dictation
