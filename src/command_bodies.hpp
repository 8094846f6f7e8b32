// Where modules attach their command bodies to the dispatcher. Each bind_* covers the commands of
// one module; a module not yet in the build simply has no bind call in main.cpp, and its commands
// answer "<command> is not available in this build".
#pragma once

#include "api/commands.hpp"
#include "platform/audio_host.hpp"
#include "bridge/dispatcher.hpp"
#include "base/crash_log.hpp"
#include "dictation/commands.hpp"
#include "dictation/context/records.hpp"
#include "history/store.hpp"
#include "app/main_window.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"
#include "text/snippets.hpp"

namespace fenlo::commands {

// The bodies the tables define themselves: frontend log, connectivity, the permission answers
// that have nothing to ask on this system, and the meeting prompt dismissal.
void bind_inline_commands(Dispatcher& dispatcher, CommandState& state);

// show_main_window, focus_main_window, hide_tray_popup, end_meeting_account_change.
void bind_window_commands(Dispatcher& dispatcher, WindowContext& windows);

void bind_diagnostic_commands(Dispatcher& dispatcher, DiagnosticLog& log);

// check_microphone_permission, request_microphone_access, open_microphone_settings,
// set_title_bar_colors.
void bind_platform_commands(Dispatcher& dispatcher, platform::Platform& platform);

// list_audio_devices.
void bind_audio_commands(Dispatcher& dispatcher, audio_host::Host& host);

void bind_settings_commands(Dispatcher& dispatcher, settings::SettingsStore& store,
                            settings::SettingsCommands& commands, snippets::Snippets& snippets);

// get_dictation_history, delete_history_entry, clear_dictation_history, get_cumulative_stats.
void bind_history_commands(Dispatcher& dispatcher, history::HistoryStore& history);

// clear_user_session_state.
void bind_dictation_context_commands(Dispatcher& dispatcher, dictation::DictationContextRecords& records);

// The record readers of the settings records (Snippet) and of the small shell records.
void bind_record_readers(Dispatcher& dispatcher);

// The modules of this build whose commands the dispatcher serves; null ones are skipped. Add a
// member and its bind call here when a module lands.
struct Modules {
  CommandState* state = nullptr;
  WindowContext* windows = nullptr;
  DiagnosticLog* diagnostic_log = nullptr;
  platform::Platform* platform = nullptr;
  audio_host::Host* audio_host = nullptr;
  settings::SettingsStore* settings_store = nullptr;
  settings::SettingsCommands* settings = nullptr;
  snippets::Snippets* snippets = nullptr;
  ApiServices* api = nullptr;
  history::HistoryStore* history = nullptr;
  dictation::DictationCommands* dictation = nullptr;
  dictation::DictationContextRecords* dictation_context = nullptr;
};
void bind_modules(Dispatcher& dispatcher, const Modules& modules);

}  // namespace fenlo::commands
