// The native texts of the tray menu, its tooltip and the quit and restart dialogs. These are drawn
// by the core, not by the web interface, so the core carries its own catalogue: 19 language
// tables of 40 texts each, compiled in (one reviewable data file per language in strings/).
// The language is resolved from the `language` setting at every use, so a change of the setting
// shows at the next text drawn without anything being told.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "app/quit_flow.hpp"
#include "app/restart_command.hpp"

namespace fenlo::settings {
class SettingsStore;
}

namespace fenlo::tray {

inline constexpr std::size_t kTrayLanguageCount = 19;
inline constexpr std::size_t kTrayTextCount = 40;

// Entry indexes; every table holds them in this order.
enum class TrayText : std::uint8_t {
  RecordingLabel,          // "Recording..."
  TranscribingLabel,       // "Transcribing…"
  ProcessingLabel,         // "Processing…"
  InsertingLabel,          // "Inserting text…"
  MinutesUnit,             // "min"
  HoursUnit,               // "h"
  NoMeetingsToday,         // "No meetings today"
  TodayHeader,             // "Today"
  RecordLabel,             // "Record"
  StopRecordingLabel,      // "Stop recording"
  MicrophoneLabel,         // "Microphone"
  SystemDefaultLabel,      // "System default"
  CopyLastDictationLabel,  // "Copy last dictation"
  OpenAppLabel,            // "Open Fenlo"
  SettingsLabel,           // "Settings"
  HelpCenterLabel,         // "Help center"
  CheckForUpdatesLabel,    // "Check for updates"
  CloseWindowLabel,        // "Close window"
  QuitAppLabel,            // "Quit Fenlo"
  StartsNowLabel,          // "Starts now"
  StartsInLabel,           // "Starts in {duration}"
  EndsInLabel,             // "Ends in {duration}"
  StartingNowShort,        // "starting now"
  InDurationShort,         // "in {duration}"
  DurationLeftShort,       // "{duration} left"
  DurationOverShort,       // "{duration} over"
  QuitTitle,
  QuitMessage,
  QuitNotesUnsaved,
  QuitRecordingSlow,
  QuitNotResponding,
  QuitAnywayButton,
  QuitRecordingFailed,
  RestartBlockedMessage,
  RestartNotesUnsaved,
  RestartAnywayButton,
  QuitButton,
  CancelButton,
  // What the start tells the user (a message box, with the system's error under it).
  CannotSaveMessage,     // "{folder}": the data folder
  SettingsResetMessage,  // "{path}": where the unreadable settings file went
};

struct LanguageTable {
  std::string_view code;  // also the help centre's path code
  std::array<std::string_view, kTrayTextCount> texts;
  // Entries whose text is the English one on purpose (a unit or a loan word), one bit each; any
  // other entry equal to English is a missing translation.
  std::uint64_t same_as_english = 0;
};

constexpr std::uint64_t same_as_english(std::initializer_list<int> entries) {
  std::uint64_t bits = 0;
  for (int e : entries) bits |= std::uint64_t{1} << e;
  return bits;
}

// Language indexes the other parts of the tray name.
inline constexpr std::size_t kSwedish = 0;
inline constexpr std::size_t kEnglish = 1;
inline constexpr std::size_t kDanish = 2;

// The tables in index order: 0 sv, 1 en, 2 da, 3 no, 4 de, 5 es, 6 fr, 7 nl, 8 it, 9 pt-pt,
// 10 pt-br, 11 fi, 12 ja, 13 ru, 14 pl, 15 tr, 16 uk, 17 ko, 18 zh.
const std::array<LanguageTable, kTrayLanguageCount>& tray_strings();

std::string_view tray_text(std::size_t language, TrayText entry);

// The table for an interface language tag ("sv", "en-US", "pt_BR", ...); anything it cannot
// place gives Swedish, traditional Chinese gives English (there is no traditional-script table).
std::size_t native_language_index(std::string_view language_setting);

// The same for the `language` setting as it is now; the settings lock is held only to copy it.
std::size_t resolve_native_language(settings::SettingsStore& settings);

// The quit and restart dialogs' texts in the language the `language` setting names now.
app::QuitTexts quit_texts(settings::SettingsStore& settings);
app::RestartTexts restart_texts(settings::SettingsStore& settings);

}  // namespace fenlo::tray
