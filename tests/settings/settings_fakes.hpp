// Recording observers of the settings changes, a recording hotkey, and a private folder per
// test for the real settings file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/state_files.hpp"
#include "support/temp_dir.hpp"
#include "settings/settings.hpp"

namespace fenlo::settings::testing {

// Every peer call lands in one ordered journal so tests can check the order of the later steps.
struct Journal {
  std::vector<std::string> calls;
};

// What the meeting detector and recorder answer.
struct FakeMeetingFlags {
  bool recording = false;
};

// Accepts accelerators of the form "A+B..." with no empty part; registration fails for any
// accelerator listed in `taken`.
struct FakeHotkey : DictationHotkey {
  explicit FakeHotkey(Journal& j) : journal(j) {}
  void start_ctrl_win_hook() override {
    hook_running = true;
    journal.calls.push_back("start hook");
  }
  void stop_ctrl_win_hook() override {
    hook_running = false;
    journal.calls.push_back("stop hook");
  }
  Result<void> parse_accelerator(std::string_view a) override {
    if (a.empty() || a.find('+') == std::string_view::npos || a.ends_with('+')) {
      return fail("unknown shortcut " + std::string(a));
    }
    return {};
  }
  Result<void> register_accelerator(std::string_view a) override {
    journal.calls.push_back("register " + std::string(a));
    if (taken.contains(std::string(a))) return fail("already registered");
    registered.insert(std::string(a));
    return {};
  }
  Result<void> unregister_accelerator(std::string_view a) override {
    journal.calls.push_back("unregister " + std::string(a));
    registered.erase(std::string(a));
    return {};
  }
  Journal& journal;
  bool hook_running = false;
  std::set<std::string> registered;
  std::set<std::string> taken;
};

struct FakeEvents : EventEmitter {
  explicit FakeEvents(Journal& j) : journal(j) {}
  void emit_to_all(std::string_view event, std::string payload) override {
    journal.calls.push_back("emit " + std::string(event));
    payloads.push_back(std::move(payload));
  }
  Journal& journal;
  std::vector<std::string> payloads;
};

// Subscribes recording observers to every stage of `store`'s announced changes, the meeting
// stage through the real meeting-prompt steps.
struct Peers {
  explicit Peers(SettingsStore& store) {
    store.observe(ChangeStage::UnderLock, [this](const SettingsChange& c) {
      journal.calls.push_back("vad " + std::to_string(c.settings.auto_stop_silence_seconds) + " " +
                              std::to_string(c.settings.vad_sensitivity));
    });
    store.observe(ChangeStage::HistoryRetention, [this](const SettingsChange& c) {
      const auto& days = c.settings.history_retention_days;
      journal.calls.push_back("prune " + (days ? std::to_string(*days) : std::string("none")));
    });
    store.observe(ChangeStage::MeetingPrompt, [this](const SettingsChange& c) {
      tell_meeting_prompt(c, {.hide_meeting_overlay = [this] { journal.calls.push_back("hide overlay"); },
                              .clear_meeting_prompt_dismissed = [this] { journal.calls.push_back("clear dismissed"); },
                              .meeting_recording_in_progress = [this] { return flags.recording; },
                              .announce_prompt_cleared = [this] {
                                events.emit_to_all(kMeetingPromptClearedEvent, "null");
                              }});
    });
    store.observe(ChangeStage::Announcement, [this](const SettingsChange& c) {
      events.emit_to_all(kSettingsUpdatedEvent, settings_to_json_text(c.settings));
    });
    store.observe(ChangeStage::Tray, [this](const SettingsChange& c) {
      if (c.language_changed) journal.calls.push_back("refresh tray");
    });
  }
  Journal journal;
  FakeMeetingFlags flags;
  FakeHotkey hotkey{journal};
  FakeEvents events{journal};
};

class TempFolder {
 public:
  TempFolder() : path_(fenlo::test::make_temp_folder("fenlo-settings-")) {}
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names of the files in a folder.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A store over <folder>/.fenlo/settings.json with a fixed preferred language.
struct StoreFixture {
  TempFolder folder;
  std::filesystem::path path = folder.path() / ".fenlo" / "settings.json";
  persist::FileWriter writer;
  FakeClock clock;
  SettingsStore store{path, writer, clock, [] { return std::vector<std::string>{"de-DE"}; }};
};

}  // namespace fenlo::settings::testing
