// The user's settings: the one `Settings` record, its small nested records, the JSON forms
// (settings.json, the compact reply/event text and the JSON value used by the update merge), the
// process-wide store with its load fallbacks, and the bodies of the settings commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/state_files.hpp"
#include "base/result.hpp"

namespace fenlo::settings {

using Json = nlohmann::ordered_json;

// ---- Nested records -------------------------------------------------------------------------

enum class AutoStopMode { quick, ask, never };
std::string_view to_string(AutoStopMode mode);

struct Snippet {
  std::string id;
  std::string trigger;
  std::string expansion;
  bool operator==(const Snippet&) const = default;
};

struct MeetingApplication {
  std::string bundle_id;
  std::string name;
  bool operator==(const MeetingApplication&) const = default;
};

struct MeetingOverlayPosition {
  double x = 0;
  double y = 0;
  bool operator==(const MeetingOverlayPosition&) const = default;
};

// Only ever written (command replies).
struct HotkeyOption {
  std::string value;
  std::string label;
  bool operator==(const HotkeyOption&) const = default;
};

struct AudioDevice {
  std::string name;
  bool operator==(const AudioDevice&) const = default;
};

// ---- The record -----------------------------------------------------------------------------

// Field order is binding: it is the key order of every written form and the position order of
// the array form. Initialisers are the values of a new record (the language aside, which
// `create_default_settings` chooses); readers use their own defaults for absent keys.
struct Settings {
  bool auto_stop_enabled = true;
  float auto_stop_silence_seconds = 3.0F;
  float vad_sensitivity = 0.3F;
  bool auto_inject = true;
  bool sound_feedback = true;
  std::string language = "en";
  std::optional<bool> language_chosen = false;
  std::string hotkey = "ctrl_win";
  bool push_to_talk = true;
  bool onboarding_completed = false;
  std::optional<bool> dictation_onboarding_completed;
  std::optional<std::string> audio_device;
  bool meeting_record_system_audio = true;
  std::vector<Snippet> snippets;
  bool snippets_uploaded = false;
  std::optional<std::string> snippets_account;
  std::vector<std::string> vocabulary;
  bool smart_mode_enabled = true;
  std::optional<std::string> default_meeting_folder_prefix;
  bool show_meetings_in_tray = true;
  std::string theme = "system";
  bool show_meeting_overlay = true;
  bool show_meeting_prompt = true;
  AutoStopMode meeting_auto_stop = AutoStopMode::ask;
  std::optional<std::uint32_t> meeting_max_recording_hours = 3;
  // Read from old files and folded into `meeting_auto_stop` at load; never written.
  std::optional<bool> meeting_auto_stop_on_end;
  std::optional<bool> meeting_auto_stop_on_silence;
  std::vector<MeetingApplication> ignored_meeting_apps;
  std::optional<MeetingOverlayPosition> meeting_overlay_position;
  std::optional<std::uint32_t> history_retention_days = 30;

  bool operator==(const Settings&) const = default;
};

// The nineteen language codes a new record may hold.
extern const std::vector<std::string_view> kSupportedLanguages;

// `tag` is lower-case with hyphens; the comparison is byte for byte.
bool is_traditional_chinese_locale(std::string_view tag);

// The default language for the user's preferred UI languages (in preference order), else "en".
std::string choose_default_language(const std::vector<std::string>& preferred_ui_languages);

Settings create_default_settings(const std::vector<std::string>& preferred_ui_languages);

// ---- JSON forms -----------------------------------------------------------------------------

// Readers. Errors are the exact texts callers show; the text reader adds " at line L column C".
Result<Settings> settings_from_json_text(std::string_view text);
Result<Settings> settings_from_json_value(const Json& value);
Result<std::vector<Snippet>> snippets_from_json_value(const Json& value);

// Writers: the 28 written keys in field order.
Json serialize_settings_to_value(const Settings& settings);
std::string settings_to_json_text(const Settings& settings);         // compact
std::string settings_to_pretty_json_text(const Settings& settings);  // the file form

// Compact JSON of the nested records, for command replies.
Json to_json(const Snippet& snippet);
Json to_json(const MeetingApplication& app);
Json to_json(const MeetingOverlayPosition& position);
Json to_json(const HotkeyOption& option);
Json to_json(const AudioDevice& device);
std::string to_json_text(const std::vector<Snippet>& snippets);
std::string to_json_text(const std::vector<HotkeyOption>& options);

// ---- Store ----------------------------------------------------------------------------------

// `.fenlo/settings.json` below the user's profile folder ("." when it cannot be found).
std::filesystem::path get_settings_path();

// Reads the file with the fallbacks: missing or unreadable gives the defaults, a file that does
// not parse is moved aside first. Never writes. `unreadable` is set when a file exists that could
// not be read as text (it is left in place).
struct Loaded {
  Settings settings;
  bool unreadable = false;
  // Where a file that did not parse was moved.
  std::optional<std::filesystem::path> moved_aside;
};
Loaded load_settings(const std::filesystem::path& path, Clock& clock,
                     const std::vector<std::string>& preferred_ui_languages);

// Writes the record's pretty text to `path` atomically.
Result<void> save_settings(persist::FileWriter& writer, const std::filesystem::path& path,
                           const Settings& settings);

// Who hears of a change that `update_settings` made, in the order they hear it. Only the first
// stage runs while the settings lock is held (it comes before the lock of whoever listens there);
// the others run after the lock was released.
enum class ChangeStage {
  UnderLock,         // the voice-activity detector
  HistoryRetention,  // the history prunes by the new retention period
  MeetingPrompt,     // the meeting overlay and prompt (see tell_meeting_prompt)
  Announcement,      // `settings-updated` to every window
  Tray,              // the tray's labels follow `language`
};

struct SettingsChange {
  // The new record (under the lock the stored one, afterwards a copy).
  const Settings& settings;
  bool ignored_apps_changed = false;
  bool language_changed = false;
  // Both `show_meeting_prompt` and `show_meeting_overlay` are on.
  bool meeting_overlay_wanted = true;
};
using SettingsObserver = std::function<void(const SettingsChange&)>;

// The one record of the process and the mutex that guards it. The file is read on first access,
// never again; every change is saved whole while the lock is held. Features subscribe to the
// changes the settings commands announce; nobody is told of a change made any other way.
class SettingsStore {
 public:
  using LanguagesSource = std::function<std::vector<std::string>()>;

  SettingsStore(std::filesystem::path path, persist::FileWriter& writer, Clock& clock,
                LanguagesSource preferred_ui_languages);

  // Exclusive access to the record. `save()` writes the record as it is now.
  class Locked {
   public:
    Settings& operator*() { return *settings_; }
    Settings* operator->() { return settings_; }
    Result<void> save();
    void unlock() { lock_.unlock(); }

   private:
    friend class SettingsStore;
    Locked(SettingsStore& store, std::unique_lock<std::mutex> lock);
    SettingsStore* store_;
    std::unique_lock<std::mutex> lock_;
    Settings* settings_;
  };

  Locked lock();
  Settings snapshot();
  // Where the load moved a settings file that did not parse (so the user starts afresh), once:
  // later calls answer nothing. Loads the file when nothing has yet.
  std::optional<std::filesystem::path> take_moved_aside();

  // Subscribes to one stage of the announced changes. Features subscribe while they are built,
  // before any command runs; observers of a stage hear in the order they subscribed.
  void observe(ChangeStage stage, SettingsObserver observer);
  // Tells the observers of `stage`; the settings commands call it in the stages' order.
  void notify(ChangeStage stage, const SettingsChange& change);
  Settings defaults() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Result<void> save_locked();

  std::filesystem::path path_;
  persist::FileWriter& writer_;
  Clock& clock_;
  LanguagesSource preferred_ui_languages_;
  std::mutex mutex_;
  std::optional<Settings> settings_;
  // A file that existed but could not be read: it is moved aside before the first save replaces it.
  bool unreadable_file_in_place_ = false;
  std::optional<std::filesystem::path> moved_aside_;
  // Guards only the list; taken after the settings lock for the first stage.
  std::mutex observers_mutex_;
  std::vector<std::pair<ChangeStage, SettingsObserver>> observers_;
};

// ---- Who acts on settings changes ---------------------------------------------------------------

// What the meeting overlay and prompt do of a change, in order: hide the overlay when a show
// switch is off; when the ignored applications changed, clear the prompt's dismissal and, unless
// a meeting is being recorded, announce the cleared prompt and hide the overlay.
struct MeetingPromptControls {
  std::function<void()> hide_meeting_overlay;
  std::function<void()> clear_meeting_prompt_dismissed;
  std::function<bool()> meeting_recording_in_progress;
  std::function<void()> announce_prompt_cleared;
};
void tell_meeting_prompt(const SettingsChange& change, const MeetingPromptControls& controls);

// The dictation shortcut: the Ctrl+Win hook and the global-shortcut service's accelerators.
class DictationHotkey {
 public:
  virtual ~DictationHotkey() = default;
  virtual void start_ctrl_win_hook() = 0;
  virtual void stop_ctrl_win_hook() = 0;
  // Each answers the service's own error text on failure.
  virtual Result<void> parse_accelerator(std::string_view accelerator) = 0;
  virtual Result<void> register_accelerator(std::string_view accelerator) = 0;
  virtual Result<void> unregister_accelerator(std::string_view accelerator) = 0;
};

// Events to every window; the payload is JSON text. A failed emit is the emitter's to ignore.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit_to_all(std::string_view event, std::string payload_json) = 0;
};

inline constexpr std::string_view kSettingsUpdatedEvent = "settings-updated";
inline constexpr std::string_view kMeetingPromptClearedEvent = "meeting-prompt-cleared";

// ---- Commands -------------------------------------------------------------------------------

// The bodies of the settings commands. A change is announced through the store's stages;
// `reset_settings` and the smaller commands announce nothing.
class SettingsCommands {
 public:
  explicit SettingsCommands(SettingsStore& store);

  Result<void> update_settings(const Json& incoming);
  Result<Settings> reset_settings();
  Result<void> save_meeting_overlay_position(double x, double y);
  // Retires the old hotkey and installs the new one on `hotkey`, then stores it.
  Result<void> update_hotkey(DictationHotkey& hotkey, const std::string& new_hotkey);
  static std::vector<HotkeyOption> get_hotkey_options();
  std::vector<Snippet> get_snippets();
  std::vector<std::string> get_vocabulary();
  Result<void> set_vocabulary(const std::vector<std::string>& words);

 private:
  SettingsStore& store_;
};

}  // namespace fenlo::settings
