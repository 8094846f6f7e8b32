// The settings store (load fallbacks, saving) and the bodies of the settings commands.
#include <array>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/state_files.hpp"
#include "settings/settings.hpp"
#include "base/strict_json.hpp"
#include "platform/text.hpp"

namespace fenlo::settings {

namespace {

constexpr std::string_view kLogTarget = "fenlo_lib::settings";

auto log() { return logger(kLogTarget); }

// Either failure comes back as plain text, so `load_settings` sees bad UTF-8 the same way as a
// failed read: the file counts as unreadable and stays in place at load, unlike one that reads
// well but does not parse.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = persist::read_file(path);
  if (!bytes) return fail(persist::os_error_text(bytes.error()));
  if (!strict_json::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

// Old files said how a meeting recording ends in two booleans; the mode replaces them.
void fold_legacy_auto_stop(Settings& s) {
  // An absent key is an empty optional, which equals neither false nor true, so a file without the
  // old keys keeps the mode it was read with. The first test wins: on_end false with on_silence
  // true gives `never`, not `quick`.
  if (s.meeting_auto_stop_on_end == false) {
    s.meeting_auto_stop = AutoStopMode::never;
  } else if (s.meeting_auto_stop_on_silence == true) {
    s.meeting_auto_stop = AutoStopMode::quick;
  }
}

}  // namespace

std::filesystem::path get_settings_path() {
  return persist::default_data_folder().value_or(std::filesystem::path(".") / ".fenlo") /
         "settings.json";
}

Loaded load_settings(const std::filesystem::path& path, Clock& clock,
                     const std::vector<std::string>& preferred_ui_languages) {
  Loaded loaded;
  std::error_code ec;
  // The error_code overload keeps a failed query from throwing. With an error or no file, control
  // drops to the defaults below and both flags of `loaded` stay unset.
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status)) {
    auto text = read_text_file(path);
    if (!text) {
      log()->warn("Failed to read settings: {}", text.error());
      loaded.unreadable = true;
    } else if (auto parsed = settings_from_json_text(*text); !parsed) {
      log()->warn("Failed to parse settings: {}", parsed.error());
      // Still in place, it is kept before the first save like a file that could not be read.
      loaded.moved_aside = persist::move_corrupt_file_aside(path, clock);
      if (!loaded.moved_aside) loaded.unreadable = true;
    } else {
      loaded.settings = std::move(*parsed);
      // Push-to-talk is forced on whatever the file says; `update_settings` and `update_hotkey` do
      // the same before they save.
      loaded.settings.push_to_talk = true;
      fold_legacy_auto_stop(loaded.settings);
      log()->info("Loaded settings");
      return loaded;
    }
  }
  log()->info("Using default settings");
  // Reached on each path except a successful parse. `unreadable` and `moved_aside` keep what was
  // recorded above, so the store still learns why it got defaults.
  loaded.settings = create_default_settings(preferred_ui_languages);
  return loaded;
}

Result<void> save_settings(persist::FileWriter& writer, const std::filesystem::path& path,
                           const Settings& settings) {
  const std::string text = settings_to_pretty_json_text(settings);
  if (auto written = writer.write_file_atomically(path, text, false); !written) {
    return fail("Failed to write settings: " + persist::os_error_text(written.error()));
  }
  log()->info("Saved settings");
  return {};
}

// ---- Store ----------------------------------------------------------------------------------

SettingsStore::SettingsStore(std::filesystem::path path, persist::FileWriter& writer, Clock& clock,
                             LanguagesSource preferred_ui_languages)
    : path_(std::move(path)),
      writer_(writer),
      clock_(clock),
      preferred_ui_languages_(std::move(preferred_ui_languages)) {}

// Precondition: the store's record is already loaded and `lock` holds its mutex. The pointer goes
// into the store's optional, so the record must be changed by assigning through it, and a `Locked`
// must not outlive its store.
SettingsStore::Locked::Locked(SettingsStore& store, std::unique_lock<std::mutex> lock)
    : store_(&store), lock_(std::move(lock)), settings_(&*store.settings_) {}

Result<void> SettingsStore::Locked::save() { return store_->save_locked(); }

SettingsStore::Locked SettingsStore::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Loading happens under the mutex, so threads racing for the first access read the file once.
  // The languages source is called here with the mutex held, even when the file turns out to be
  // good; it must not call back into the store, since std::mutex is not recursive.
  if (!settings_) {
    auto loaded = load_settings(path_, clock_, preferred_ui_languages_());
    settings_ = std::move(loaded.settings);
    unreadable_file_in_place_ = loaded.unreadable;
    moved_aside_ = std::move(loaded.moved_aside);
  }
  return Locked(*this, std::move(lock));
}

std::optional<std::filesystem::path> SettingsStore::take_moved_aside() {
  // Going through `lock()` makes sure the load has run, and holding the result guards
  // `moved_aside_` during the exchange.
  auto locked = lock();
  return std::exchange(moved_aside_, std::nullopt);
}

// The temporary `Locked` lives until the end of the full expression, so the copy is made while the
// mutex is still held.
Settings SettingsStore::snapshot() { return *lock(); }

void SettingsStore::observe(ChangeStage stage, SettingsObserver observer) {
  std::lock_guard guard(observers_mutex_);
  observers_.emplace_back(stage, std::move(observer));
}

void SettingsStore::notify(ChangeStage stage, const SettingsChange& change) {
  // The matching observers are copied out so that none runs under `observers_mutex_`. An observer
  // may therefore subscribe another, which is first heard at the next notification. Observers of
  // `UnderLock` must not lock the store, because their caller already holds that mutex.
  std::vector<SettingsObserver> told;
  {
    std::lock_guard guard(observers_mutex_);
    for (const auto& [at, observer] : observers_) {
      if (at == stage) told.push_back(observer);
    }
  }
  for (const auto& observer : told) observer(change);
}

Settings SettingsStore::defaults() const {
  // Takes no lock and never touches the stored record, which is what lets `reset_settings` call it
  // while holding the settings lock.
  return create_default_settings(preferred_ui_languages_());
}

Result<void> SettingsStore::save_locked() {
  // A file that could not be read may still hold the user's settings: keep it under a
  // quarantine name rather than overwrite it with what the store holds.
  if (unreadable_file_in_place_) {
    // While the move keeps failing, each save is refused and the flag stays set, so the next save
    // tries again. It is cleared only once the file has been preserved.
    if (!persist::preserve_unreadable_file(path_, clock_)) {
      return fail("Failed to write settings: the unreadable settings file could not be moved aside");
    }
    unreadable_file_in_place_ = false;
  }
  return save_settings(writer_, path_, *settings_);
}

// ---- Commands -------------------------------------------------------------------------------

namespace {

// `update_settings` skips these keys in the incoming object, so the stored values survive a client
// sending back a stale record. The hotkey, vocabulary and overlay position have commands of their
// own below.
constexpr std::array<std::string_view, 7> kProtectedKeys = {
    "hotkey",           "snippets",          "vocabulary",          "push_to_talk",
    "snippets_account", "snippets_uploaded", "meeting_overlay_position"};

bool is_protected(std::string_view key) {
  for (auto k : kProtectedKeys) {
    if (k == key) return true;
  }
  return false;
}

// This value selects the keyboard hook instead of a registered accelerator, and must match the
// first entry of `get_hotkey_options`.
constexpr std::string_view kCtrlWin = "ctrl_win";

}  // namespace

SettingsCommands::SettingsCommands(SettingsStore& store) : store_(store) {}

void tell_meeting_prompt(const SettingsChange& change, const MeetingPromptControls& controls) {
  if (!change.meeting_overlay_wanted) controls.hide_meeting_overlay();
  if (!change.ignored_apps_changed) return;
  controls.clear_meeting_prompt_dismissed();
  // During a recording the dismissal is still cleared, but the overlay stays up unless a show
  // switch is off. With a switch off, changed applications and no recording, the overlay is hidden
  // twice, so hiding has to tolerate repetition.
  if (controls.meeting_recording_in_progress()) return;
  controls.announce_prompt_cleared();
  controls.hide_meeting_overlay();
}

Result<void> SettingsCommands::update_settings(const Json& incoming) {
  if (!incoming.is_object()) return fail("settings must be an object");

  auto locked = store_.lock();
  // Starting from the stored record allows partial input: {"theme": "dark"} changes the theme and
  // keeps the rest. The merge is shallow, so an incoming array or nested object replaces the
  // stored one whole.
  Json merged = serialize_settings_to_value(*locked);
  for (const auto& [key, value] : incoming.items()) {
    if (is_protected(key)) continue;
    merged[key] = value;
  }
  // The merged whole is validated before the record is touched, so a bad value in one key rejects
  // the update and changes nothing.
  auto next = settings_from_json_value(merged);
  if (!next) return fail("Invalid settings: " + next.error());
  next->push_to_talk = true;

  // The old language, the backup and the comparison of ignored applications must all be taken
  // before the assignment below, which overwrites the record and moves out of `next`.
  const std::string old_language = locked->language;
  Settings backup = *locked;
  const bool ignored_apps_changed = locked->ignored_meeting_apps != next->ignored_meeting_apps;

  *locked = std::move(*next);
  // A failed save puts the backup back, so memory does not run ahead of the file, and no observer
  // is told.
  if (auto saved = locked.save(); !saved) {
    *locked = std::move(backup);
    return saved;
  }
  const bool overlay_wanted = locked->show_meeting_prompt && locked->show_meeting_overlay;
  const bool language_changed = locked->language != old_language;
  // Lock order: the settings lock before the voice-activity detector's.
  store_.notify(ChangeStage::UnderLock, {*locked, ignored_apps_changed, language_changed, overlay_wanted});
  // `SettingsChange` holds only a reference, so the later stages need a copy that no other thread
  // can alter and that outlives the calls.
  const Settings copy = *locked;
  // From here observers may lock the store themselves; `locked` must not be used again.
  locked.unlock();

  const SettingsChange change{copy, ignored_apps_changed, language_changed, overlay_wanted};
  store_.notify(ChangeStage::HistoryRetention, change);
  store_.notify(ChangeStage::MeetingPrompt, change);
  store_.notify(ChangeStage::Announcement, change);
  store_.notify(ChangeStage::Tray, change);
  return {};
}

Result<Settings> SettingsCommands::reset_settings() {
  auto locked = store_.lock();
  *locked = store_.defaults();
  if (auto saved = locked.save(); !saved) return fail(saved.error());
  return *locked;
}

Result<void> SettingsCommands::save_meeting_overlay_position(double x, double y) {
  auto locked = store_.lock();
  locked->meeting_overlay_position = MeetingOverlayPosition{x, y};
  return locked.save();
}

Result<void> SettingsCommands::update_hotkey(DictationHotkey& hotkey, const std::string& new_hotkey) {
  // The temporary lock ends with this statement, so the hotkey service is never called with the
  // settings mutex held.
  std::string old_hotkey = store_.lock()->hotkey;

  const bool new_is_hook = new_hotkey == kCtrlWin;
  if (!new_is_hook) {
    // Checked before the old hotkey is retired, so a malformed one leaves the working shortcut in
    // place.
    if (auto parsed = hotkey.parse_accelerator(new_hotkey); !parsed) {
      return fail("Invalid hotkey format: " + parsed.error());
    }
  }

  const bool old_is_hook = old_hotkey == kCtrlWin;
  // A stored hotkey that is neither the hook nor parseable has nothing to unregister, and nothing
  // to restore if the new one fails.
  const bool old_parses = !old_is_hook && hotkey.parse_accelerator(old_hotkey).has_value();
  if (old_is_hook) {
    hotkey.stop_ctrl_win_hook();
  } else if (old_parses) {
    if (auto gone = hotkey.unregister_accelerator(old_hotkey); !gone) {
      log()->warn("Failed to unregister old hotkey: {}", gone.error());
    }
  }

  if (new_is_hook) {
    hotkey.start_ctrl_win_hook();
  } else if (auto registered = hotkey.register_accelerator(new_hotkey); !registered) {
    // The old shortcut is already gone at this point, so it is put back by the same route it was
    // retired, and the stored hotkey stays as it was.
    if (old_is_hook) {
      hotkey.start_ctrl_win_hook();
    } else if (old_parses) {
      (void)hotkey.register_accelerator(old_hotkey);
    }
    return fail("Failed to register hotkey: " + registered.error());
  }

  auto locked = store_.lock();
  locked->hotkey = new_hotkey;
  locked->push_to_talk = true;
  if (auto saved = locked.save(); !saved) return saved;
  const Settings copy = *locked;
  locked.unlock();
  log()->info("Updated hotkey to: {}", new_hotkey);
  // Only the announcement stage hears of a new hotkey, with the change flags at their defaults.
  store_.notify(ChangeStage::Announcement, {copy});
  return {};
}

std::vector<HotkeyOption> SettingsCommands::get_hotkey_options() {
  return {{"ctrl_win", "Ctrl + Win"}, {"CommandOrControl+Shift+Space", "Ctrl + Shift + Space"}};
}

std::vector<Snippet> SettingsCommands::get_snippets() { return store_.lock()->snippets; }

std::vector<std::string> SettingsCommands::get_vocabulary() { return store_.lock()->vocabulary; }

Result<void> SettingsCommands::set_vocabulary(const std::vector<std::string>& words) {
  std::vector<std::string> cleaned;
  // Words are trimmed and blank ones dropped before the lock is taken; order and duplicates are
  // kept. For example, " foo ", "  ", "foo" becomes "foo", "foo".
  for (const auto& word : words) {
    const auto trimmed = platform::trim_unicode_whitespace(word);
    if (!trimmed.empty()) cleaned.emplace_back(trimmed);
  }
  auto locked = store_.lock();
  locked->vocabulary = std::move(cleaned);
  if (auto saved = locked.save(); !saved) return saved;
  log()->info("Updated vocabulary: {} entries", locked->vocabulary.size());
  return {};
}

}  // namespace fenlo::settings
