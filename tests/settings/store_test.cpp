// The settings store on real files, and the settings commands against recording peers.
#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "settings_fakes.hpp"
#include "support/quarantine.hpp"

namespace fenlo::settings {
namespace {

using testing::listing;
using testing::Peers;
using testing::read_file;
using testing::StoreFixture;
using testing::write_file;

// Leaves out `push_to_talk`, which file_with() adds, so that a test can choose its value without
// writing the key twice.
const std::string kRequired =
    R"("auto_stop_enabled":true,"auto_stop_silence_seconds":3,"vad_sensitivity":0.3,)"
    R"("auto_inject":true,"sound_feedback":true,"language":"en","hotkey":"ctrl_win",)"
    R"("onboarding_completed":false)";

// Both arguments are spliced in as raw JSON text, so `extra` may hold legacy keys or bytes that
// are not valid UTF-8.
std::string file_with(std::string_view extra, std::string_view push_to_talk = "true") {
  return "{" + kRequired + ",\"push_to_talk\":" + std::string(push_to_talk) +
         (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

// The folder has to exist, because listing() throws when it cannot open it.
bool has_quarantined_copy(const std::filesystem::path& folder) {
  for (const auto& name : listing(folder)) {
    if (name.starts_with("settings.json.corrupt-")) return true;
  }
  return false;
}

// Gives the first match in sorted order, so it suits tests that leave a single copy. An empty
// result can mean either no copy or an empty one.
std::string quarantined_content(const std::filesystem::path& folder) {
  for (const auto& name : listing(folder)) {
    if (name.starts_with("settings.json.corrupt-")) return read_file(folder / name);
  }
  return {};
}

TEST(SettingsStore, WithoutFileHoldsDefaultsAndWritesNothingUntilSaved) {
  StoreFixture f;
  EXPECT_EQ(f.store.snapshot(), create_default_settings({"de-DE"}));
  EXPECT_EQ(f.store.snapshot().language, "de");
  // Neither building the store nor taking a snapshot creates the `.fenlo` folder; the save below
  // has to create it together with the file.
  EXPECT_FALSE(std::filesystem::exists(f.path.parent_path()));
  ASSERT_TRUE(f.store.lock().save().has_value());
  EXPECT_EQ(read_file(f.path), settings_to_pretty_json_text(create_default_settings({"de-DE"})));
}

// When `on_end` is given as true or false it decides the mode: false gives `never` even with
// `on_silence` true. Without it, `on_silence` true gives `quick` and overrides an explicit
// `"meeting_auto_stop":"never"`. With neither key, the mode in the file stands.
TEST(SettingsStore, LoadCorrectsPushToTalkAndFoldsLegacyAutoStop) {
  struct Case {
    std::string legacy;
    AutoStopMode expected;
  };
  const std::vector<Case> cases = {
      {R"("meeting_auto_stop_on_end":false,"meeting_auto_stop_on_silence":true)", AutoStopMode::never},
      {R"("meeting_auto_stop_on_end":true,"meeting_auto_stop_on_silence":true)", AutoStopMode::quick},
      {R"("meeting_auto_stop_on_silence":true,"meeting_auto_stop":"never")", AutoStopMode::quick},
      {R"("meeting_auto_stop_on_end":null,"meeting_auto_stop_on_silence":false,"meeting_auto_stop":"never")",
       AutoStopMode::never},
      {R"("meeting_auto_stop":"never")", AutoStopMode::never},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    const std::string text = file_with(c.legacy, "false");
    // The store already exists at this point, so these tests rely on it reading the file at the
    // first snapshot and not in its constructor.
    write_file(f.path, text);
    const Settings s = f.store.snapshot();
    EXPECT_EQ(s.meeting_auto_stop, c.expected) << c.legacy;
    // Every file here says `false`, yet the loaded record says true. The correction is made in
    // memory, and the file keeps its old text until a save.
    EXPECT_TRUE(s.push_to_talk);
    EXPECT_EQ(read_file(f.path), text) << "loading never writes";
  }
}

TEST(SettingsStore, FileThatDoesNotParseIsMovedAsideAndReplacedAtNextSave) {
  // The second text loses the 20 characters after the brace, which are `"auto_stop_enabled":`.
  // What remains starts with `{true,"auto_stop_silence_seconds"`, which is not JSON because an
  // object key must be a string.
  for (const std::string& bad : {std::string("not json"), file_with("").erase(1, 20)}) {
    StoreFixture f;
    write_file(f.path, bad);
    // This first snapshot triggers the load, which moves the file aside; the checks on the folder
    // have to come after it.
    EXPECT_EQ(f.store.snapshot(), create_default_settings({"de-DE"}));
    EXPECT_FALSE(std::filesystem::exists(f.path));
    EXPECT_EQ(quarantined_content(f.path.parent_path()), bad);
    ASSERT_TRUE(f.store.lock().save().has_value());
    EXPECT_TRUE(settings_from_json_text(read_file(f.path)).has_value());
  }
}

// A file that cannot be read as text stays in place at load; the first save keeps it under a
// quarantine name instead of overwriting it.
TEST(SettingsStore, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  StoreFixture f;
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file fails as text before its JSON is
  // looked at.
  const std::string invalid_utf8 = file_with("\"theme\":\"\xff\xfe\"");
  write_file(f.path, invalid_utf8);
  EXPECT_EQ(f.store.snapshot(), create_default_settings({"de-DE"}));
  EXPECT_EQ(read_file(f.path), invalid_utf8);
  EXPECT_FALSE(has_quarantined_copy(f.path.parent_path()));

  ASSERT_TRUE(f.store.lock().save().has_value());
  EXPECT_EQ(quarantined_content(f.path.parent_path()), invalid_utf8);
  EXPECT_TRUE(settings_from_json_text(read_file(f.path)).has_value());
  // Later saves replace the new file as usual.
  ASSERT_TRUE(f.store.lock().save().has_value());
  // One settings file and one quarantined copy: the second save must not move the store's own good
  // file aside.
  EXPECT_EQ(listing(f.path.parent_path()).size(), 2U);
}

// When the file that does not parse cannot be moved aside at load, no save replaces it until it
// has been kept.
TEST(SettingsStore, FileThatCouldNotBeMovedAsideIsNeverSavedOver) {
  StoreFixture f;
  write_file(f.path, "not json");
  // Has to run before the first snapshot, since that is when the load tries to move the file.
  fenlo::test::occupy_quarantine_names(f.path, f.clock);
  // The failed move does not stop the load: the store still answers with defaults, while the file
  // on disk is untouched.
  EXPECT_EQ(f.store.snapshot(), create_default_settings({"de-DE"}));
  EXPECT_EQ(f.store.lock().save().error(),
            "Failed to write settings: the unreadable settings file could not be moved aside");
  EXPECT_EQ(read_file(f.path), "not json");

  fenlo::test::free_quarantine_names(f.path, f.clock);
  // The same store tries the move again at this save. It must therefore remember from the load
  // that the file has yet to be kept, and not give up after the first refusal.
  ASSERT_TRUE(f.store.lock().save().has_value());
  EXPECT_EQ(quarantined_content(f.path.parent_path()), "not json");
  EXPECT_TRUE(settings_from_json_text(read_file(f.path)).has_value());
}

// Peers and store for the command tests, loaded from a known file.
struct CommandsFixture : StoreFixture {
  // The members below are built before this body runs, so the observers are already subscribed
  // when the snapshot loads the file. Loading announces nothing, and the journal is still empty
  // when a test starts.
  explicit CommandsFixture(std::string_view extra = "") {
    write_file(path, file_with(extra));
    before = store.snapshot();
    file_before = read_file(path);
  }
  // The observers capture the address of this object, so it has to stay where it was built and
  // must not be copied or moved. It is also destroyed before the store, which belongs to the base
  // class.
  Peers peers{store};
  SettingsCommands commands{store};
  Settings before;
  std::string file_before;
};

// The incoming keys are laid over the current record and the result is read as a whole. That is
// why `command_mode_enabled` alone is a duplicate: the record already holds `smart_mode_enabled`.
// It is also why a valid `theme` is not applied when `language` beside it is null.
TEST(SettingsCommands, UpdateRefusalsLeaveStoreAndFileUnchanged) {
  struct Case {
    std::string name;
    Json incoming;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"list", Json::array({1}), "settings must be an object"},
      {"string", "x", "settings must be an object"},
      {"null", nullptr, "settings must be an object"},
      {"language null", {{"theme", "dark"}, {"language", nullptr}},
       "Invalid settings: invalid type: null, expected a string"},
      {"alias beside the field", {{"command_mode_enabled", false}},
       "Invalid settings: duplicate field `smart_mode_enabled`"},
      {"float beyond f32", {{"vad_sensitivity", 1e39}}, ""},
      {"bad nested record", {{"ignored_meeting_apps", Json::array({{{"bundle_id", "b"}}})}},
       "Invalid settings: missing field `name`"},
  };
  for (const auto& c : cases) {
    CommandsFixture f;
    auto result = f.commands.update_settings(c.incoming);
    ASSERT_FALSE(result.has_value()) << c.name;
    // An empty `error` pins just the start of the message, leaving the printed form of the number
    // open.
    const std::string expected =
        c.error.empty() ? "Invalid settings: invalid value: floating point" : c.error;
    EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
    EXPECT_EQ(f.store.snapshot(), f.before) << c.name;
    EXPECT_EQ(read_file(f.path), f.file_before) << c.name;
    EXPECT_TRUE(f.peers.journal.calls.empty()) << c.name;
  }
}

TEST(SettingsCommands, UpdateWhoseSaveFailsRestoresTheRecordAndTellsNobody) {
  testing::TempFolder folder;
  // A plain file stands where the settings folder would be, so the folder cannot be created and
  // the save has to fail. CommandsFixture does not fit here, because it writes a settings file
  // first.
  write_file(folder.path() / "not-a-folder", "");
  persist::FileWriter writer;
  FakeClock clock;
  SettingsStore store(folder.path() / "not-a-folder" / "settings.json", writer, clock,
                      [] { return std::vector<std::string>{}; });
  Peers peers(store);
  SettingsCommands commands(store);
  const Settings before = store.snapshot();
  auto result = commands.update_settings({{"theme", "dark"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to write settings: ")) << result.error();
  // The new theme must not stay in memory once the save has failed, or the store and the disk
  // would disagree.
  EXPECT_EQ(store.snapshot(), before);
  EXPECT_TRUE(peers.journal.calls.empty());
}

TEST(SettingsCommands, UpdateRunsTheLaterStepsInOrder) {
  CommandsFixture f;
  // Mixes keys that take effect with the protected `hotkey` and `push_to_talk` and an unknown key;
  // the last three are passed over without failing the update.
  Json incoming = {{"language", "sv"},
                   {"show_meeting_prompt", false},
                   {"ignored_meeting_apps", Json::array({{{"bundle_id", "b"}, {"name", "N"}}})},
                   {"history_retention_days", 7},
                   {"push_to_talk", false},
                   {"hotkey", "Alt+X"},
                   {"snippets", Json::array()},
                   {"no_such_setting", 1}};
  ASSERT_TRUE(f.commands.update_settings(incoming).has_value());
  // The order follows the stages: under the lock, retention, meeting prompt, announcement, tray.
  // std::to_string prints six decimals, hence `3.000000 0.300000`. The overlay is hidden twice in
  // this one update, and both calls are pinned.
  EXPECT_EQ(f.peers.journal.calls,
            (std::vector<std::string>{"vad 3.000000 0.300000", "prune 7", "hide overlay",
                                      "clear dismissed", "emit meeting-prompt-cleared",
                                      "hide overlay", "emit settings-updated", "refresh tray"}));
  const Settings after = f.store.snapshot();
  EXPECT_EQ(after.language, "sv");
  EXPECT_EQ(after.hotkey, "ctrl_win") << "protected keys are skipped";
  EXPECT_TRUE(after.push_to_talk);
  // Two events were emitted: the cleared prompt came first with the payload `null`, and the
  // settings came last with the whole new record, not just the changed keys.
  EXPECT_EQ(f.peers.events.payloads.back(), settings_to_json_text(after));
  EXPECT_EQ(f.peers.events.payloads.front(), "null");
  EXPECT_EQ(read_file(f.path), settings_to_pretty_json_text(after));
}

TEST(SettingsCommands, UpdateTellsOnlyWhatChanged) {
  {
    CommandsFixture f;
    ASSERT_TRUE(f.commands.update_settings({{"theme", "dark"}}).has_value());
    // The voice detection values and the retention are passed on even though just the theme
    // changed. The meeting prompt and tray steps leave no trace, because nothing they react to
    // changed.
    EXPECT_EQ(f.peers.journal.calls, (std::vector<std::string>{"vad 3.000000 0.300000", "prune 30",
                                                               "emit settings-updated"}));
  }
  {
    // A reordering of the ignored applications counts as a change; during a recording the
    // prompt is not cleared and the overlay stays.
    CommandsFixture f(R"("ignored_meeting_apps":[["a","A"],["b","B"]])");
    f.peers.flags.recording = true;
    // The inner Json::array calls are needed: a braced list of pairs that start with a string
    // would become an object, `{"b":"B","a":"A"}`, and not a list of records.
    Json reordered = {{"ignored_meeting_apps", Json::array({Json::array({"b", "B"}), Json::array({"a", "A"})})}};
    ASSERT_TRUE(f.commands.update_settings(reordered).has_value());
    EXPECT_EQ(f.peers.journal.calls,
              (std::vector<std::string>{"vad 3.000000 0.300000", "prune 30", "clear dismissed",
                                        "emit settings-updated"}));
  }
}

TEST(SettingsCommands, UpdateDropsLegacyFieldsUnlessGiven) {
  CommandsFixture f(R"("meeting_auto_stop_on_silence":true)");
  // Loading folds the legacy value into the mode but also keeps the field itself, so there is
  // something for the update to drop.
  ASSERT_TRUE(f.store.snapshot().meeting_auto_stop_on_silence.has_value());
  ASSERT_TRUE(f.commands.update_settings({{"theme", "dark"}}).has_value());
  EXPECT_FALSE(f.store.snapshot().meeting_auto_stop_on_silence.has_value());
  // The mode `quick` came from the legacy key at load and has to outlive it; otherwise the update
  // would lose the user's choice.
  EXPECT_EQ(f.store.snapshot().meeting_auto_stop, AutoStopMode::quick);
}

TEST(SettingsCommands, HotkeyChangeRetiresTheOldAndInstallsTheNew) {
  CommandsFixture f;
  ASSERT_TRUE(f.commands.update_hotkey(f.peers.hotkey, "CommandOrControl+Shift+Space").has_value());
  ASSERT_TRUE(f.commands.update_hotkey(f.peers.hotkey, "ctrl_win").has_value());
  // In both directions the old shortcut is retired before the new one is installed. `ctrl_win`
  // runs through the hook and the others through registration, so the calls come in different
  // pairs. A hotkey change announces the new settings but does not run the voice detection or
  // retention steps.
  EXPECT_EQ(f.peers.journal.calls,
            (std::vector<std::string>{"stop hook", "register CommandOrControl+Shift+Space",
                                      "emit settings-updated", "unregister CommandOrControl+Shift+Space",
                                      "start hook", "emit settings-updated"}));
  EXPECT_EQ(f.store.snapshot().hotkey, "ctrl_win");
  EXPECT_TRUE(f.peers.hotkey.registered.empty());
  EXPECT_TRUE(settings_from_json_text(read_file(f.path))->hotkey == "ctrl_win");
}

TEST(SettingsCommands, HotkeyFailuresKeepTheOldOneWorking) {
  CommandsFixture f;
  ASSERT_TRUE(f.commands.update_hotkey(f.peers.hotkey, "Alt+K").has_value());
  // Drops the calls made while setting up `Alt+K`, so the lists below show just the failing
  // attempts.
  f.peers.journal.calls.clear();

  auto invalid = f.commands.update_hotkey(f.peers.hotkey, "Shift+");
  EXPECT_EQ(invalid.error(), "Invalid hotkey format: unknown shortcut Shift+");
  // The format is checked before the old shortcut is touched, so a refused text causes no calls at
  // all.
  EXPECT_TRUE(f.peers.journal.calls.empty());

  f.peers.hotkey.taken.insert("Ctrl+Q");
  auto taken = f.commands.update_hotkey(f.peers.hotkey, "Ctrl+Q");
  EXPECT_EQ(taken.error(), "Failed to register hotkey: already registered");
  // The old shortcut is already gone when registering `Ctrl+Q` fails, so it has to be registered
  // again. Without that last call the user would be left with no working shortcut.
  EXPECT_EQ(f.peers.journal.calls,
            (std::vector<std::string>{"unregister Alt+K", "register Ctrl+Q", "register Alt+K"}));
  EXPECT_EQ(f.peers.hotkey.registered, (std::set<std::string>{"Alt+K"}));
  EXPECT_EQ(f.store.snapshot().hotkey, "Alt+K");
}

TEST(SettingsCommands, SmallerCommands) {
  CommandsFixture f;
  // Words are trimmed, including the ideographic space U+3000 and the no-break space U+00A0, and
  // blank ones are dropped. Order and duplicates stay, so five entries become three.
  ASSERT_TRUE(f.commands.set_vocabulary({" Acme ", "", "  ", "Acme", "\u3000Zeta\u00a0"}).has_value());
  EXPECT_EQ(f.commands.get_vocabulary(), (std::vector<std::string>{"Acme", "Acme", "Zeta"}));

  ASSERT_TRUE(f.commands.save_meeting_overlay_position(10, 20).has_value());
  EXPECT_EQ(f.store.snapshot().meeting_overlay_position, (MeetingOverlayPosition{10.0, 20.0}));
  EXPECT_NE(read_file(f.path).find("\"x\": 10.0"), std::string::npos);

  auto reset = f.commands.reset_settings();
  ASSERT_TRUE(reset.has_value());
  // The reset asks for the preferred languages again, so the language becomes `de` and not the
  // `en` from the file. The vocabulary and overlay position saved above are gone too.
  EXPECT_EQ(*reset, create_default_settings({"de-DE"}));
  EXPECT_EQ(read_file(f.path), settings_to_pretty_json_text(*reset));
  EXPECT_TRUE(f.peers.journal.calls.empty()) << "none of these tells anyone";

  EXPECT_EQ(to_json_text(SettingsCommands::get_hotkey_options()),
            R"([{"value":"ctrl_win","label":"Ctrl + Win"},)"
            R"({"value":"CommandOrControl+Shift+Space","label":"Ctrl + Shift + Space"}])");
}

}  // namespace
}  // namespace fenlo::settings
