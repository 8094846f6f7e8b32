// The composition root built from fake backends: the modules' order and events, and that the
// features hear what they subscribed to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "bridge/event_table.hpp"
#include "fakes/fake_auth.hpp"
#include "history/store.hpp"
#include "meeting/module.hpp"
#include "meeting/recording/module.hpp"
#include "support/fake_core.hpp"

namespace fenlo {
namespace {

// std::count returns a signed number; the cast lets it be compared with unsigned literals.
std::size_t count(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// Reads the module list of a core that has not been started, so the order and the declared events
// are fixed when it is built. Adding, moving or renaming a module means changing the list below.
TEST(Core, ModulesStartInTheSetupOrderAndEachEventHasOneSender) {
  test::FakeCore fake;
  std::vector<std::string_view> names;
  std::map<std::string_view, int> senders;
  for (auto* module : fake.core.modules()) {
    names.push_back(module->name());
    // Counts how many modules declare each event. Two modules with the same event would give 2 and
    // fail below.
    for (auto event : module->events()) ++senders[event];
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"settings", "snippets", "audio", "meeting", "capture",
                                                  "meeting/recording", "meeting/live", "updates", "history", "meeting/recording/overlay", "dictation", "meeting/detection",
                                                  "apps", "meeting/recording/sleep", "meeting/recording/prune", "hotkey", "tray", "app", "app/quit", "api", "history-retention"}));
  for (auto event : {"settings-updated", "meeting-prompt-cleared", "dictation-history-changed",
                     "dictation-state-changed", "dictation-complete"}) {
    // An event nobody declares is looked up as 0, so a lost sender fails here; the loop after it
    // would only notice events that were declared.
    EXPECT_EQ(senders[event], 1) << event;
  }
  for (const auto& [event, count] : senders) EXPECT_EQ(count, 1) << event;
  // What a module says it sends is what the contract gives the interface.
  const auto table = bridge::event_table();
  for (const auto& [event, count] : senders) EXPECT_TRUE(table.declares(event)) << event;
}

TEST(Core, StartSweepsTheRecordingsAKilledRecordingLeftBehind) {
  test::FakeCore fake;
  // Has to exist before start, because the sweep is part of starting.
  const auto folder = fake.data.path() / "recordings" / "s1";
  std::filesystem::create_directories(folder);
  for (const char* name : {"mixed.wav", "mixed.wav.tmp"}) std::ofstream(folder / name) << "RIFF";
  ASSERT_TRUE(fake.core.start());
  // Waits for the pruning work to end, so the checks do not run ahead of the deletion.
  fake.core.recording().prune().join_all();
  EXPECT_FALSE(std::filesystem::exists(folder / "mixed.wav.tmp"));
  // Only the unfinished .tmp file goes; the finished recording next to it stays.
  EXPECT_TRUE(std::filesystem::exists(folder / "mixed.wav"));
}

TEST(Core, HistoryChangesReachTheWindowsOnceStarted) {
  test::FakeCore fake;
  fakes::FakeAccount first;
  fakes::FakeAccount second;
  // A different user id makes the later switch a real change of account.
  second.user_id = first.user_id + 1;
  fake.core.history().switch_history_account(fakes::make_account_token(first));
  // The switch itself is allowed before start, but its event reaches no window and is not sent
  // later either: the count after the second switch is 1, not 2.
  EXPECT_EQ(count(fake.emitted(), history::kHistoryChangedEvent), 0u) << "no application handle before setup";

  ASSERT_TRUE(fake.core.start());
  fake.core.history().switch_history_account(fakes::make_account_token(second));
  EXPECT_EQ(count(fake.emitted(), history::kHistoryChangedEvent), 1u);
}

TEST(Core, SettingsChangesReachTheFeaturesThatObserveThem) {
  test::FakeCore fake;
  ASSERT_TRUE(fake.core.start());
  // Sets the dismissed flag first, so that the check after the update shows it being cleared.
  ASSERT_TRUE(fake.call("dismiss_meeting_prompt"));
  ASSERT_TRUE(fake.call("update_settings",
                        {{"settings", {{"ignored_meeting_apps", {{{"bundle_id", "b"}, {"name", "N"}}}}}}}));
  EXPECT_FALSE(fake.core.meeting().meeting_prompt_dismissed()) << "a change of the ignored applications clears it";
  auto events = fake.emitted();
  auto cleared = std::find(events.begin(), events.end(), "meeting-prompt-cleared");
  auto updated = std::find(events.begin(), events.end(), "settings-updated");
  ASSERT_NE(cleared, events.end());
  ASSERT_NE(updated, events.end());
  // The meeting feature reacts while the update is still being handled, so its event comes before
  // the general one. Reversing the two would change what the windows see first.
  EXPECT_LT(cleared, updated);

  // Nobody hears of a reset.
  const auto before = fake.emitted().size();
  ASSERT_TRUE(fake.call("reset_settings"));
  // Compares the total number of events, so any event at all sent by the reset would fail here.
  EXPECT_EQ(fake.emitted().size(), before);
}

}  // namespace
}  // namespace fenlo
