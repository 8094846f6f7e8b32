// Consent-store snapshots to microphone users and the yes/no answers built on them.
#include <gtest/gtest.h>

#include "detection/microphone.hpp"
#include "platform/fake/fake_consent_store.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_window_list.hpp"

namespace fenlo::detection {
namespace {

using Apps = std::vector<apps::MeetingApplication>;

// Runs the real MicrophoneUse over fake parts. Members are built in declaration order and the
// later ones take the earlier ones, so the store and the desktop must stay above the microphone.
struct MicrophoneFixture : ::testing::Test {
  platform::fake::FakePlatform os;
  platform::fake::FakeWindowList windows;  // own executable: C:\Program Files\Fenlo\Fenlo.exe
  platform::fake::FakeConsentStore store;
  platform::Applications applications{os};
  apps::Desktop desktop{windows, &applications};
  MicrophoneUse microphone{store, desktop};

  // A failed ASSERT in a helper leaves only the helper: the test is marked failed but goes on with
  // the previous snapshot.
  void snapshot(std::string_view json) { ASSERT_TRUE(store.set_snapshot(json)) << json; }
};

struct ScanCase {
  std::string_view name;
  std::string_view snapshot;
  // Empty when the store could not be read, which is a different answer from a list without
  // applications.
  std::optional<Apps> apps;
};

// A row counts as in use only when its start is a nonzero number and its stop is present and zero.
// Package names are cut at the underscore: "Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe" gives
// the lower-case id "microsoft.windowssoundrecorder" and, from the part after the dot, the name
// "WindowsSoundRecorder". Desktop names hold a path with '#' for each backslash, so
// "C:#Tools#Rec.com" is reported as "C:\Tools\Rec.com", while a path ending in .exe is named by
// its file name alone.
const ScanCase kScans[] = {
    {"unreadable store", "null", std::nullopt},
    {"empty store", R"({"packaged": [], "nonPackaged": []})", Apps{}},
    {"teams row", R"({"packaged": [{"name": "MSTeams_8wekyb3d8bbwe", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})",
     Apps{{"teams", "Microsoft Teams"}}},
    {"dotted package",
     R"({"packaged": [{"name": "Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})",
     Apps{{"microsoft.windowssoundrecorder", "WindowsSoundRecorder"}}},
    {"plain package", R"({"packaged": [{"name": "Recorder", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})",
     Apps{{"recorder", "Recorder"}}},
    {"package ending in a dot", R"({"packaged": [{"name": "Vendor._x", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})",
     Apps{{"vendor.", ""}}},
    {"NonPackaged is not a package",
     R"({"packaged": [{"name": "NonPackaged", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})", Apps{}},
    {"stopped", R"({"packaged": [{"name": "A", "LastUsedTimeStart": 5, "LastUsedTimeStop": 6}]})", Apps{}},
    {"stop missing", R"({"packaged": [{"name": "A", "LastUsedTimeStart": 5}]})", Apps{}},
    {"never started", R"({"packaged": [{"name": "A", "LastUsedTimeStart": 0, "LastUsedTimeStop": 0}]})", Apps{}},
    {"dword values", R"({"packaged": [{"name": "A", "LastUsedTimeStart": {"REG_DWORD": 5}, "LastUsedTimeStop": 0}]})",
     Apps{}},
    {"string values", R"({"packaged": [{"name": "A", "LastUsedTimeStart": 5, "LastUsedTimeStop": "0"}]})", Apps{}},
    {"desktop program",
     R"({"nonPackaged": [{"name": "C:#Program Files#Zoom#bin#Zoom.exe", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})",
     Apps{{"zoom", "Zoom"}}},
    {"desktop path without exe",
     R"({"nonPackaged": [{"name": "C:#Tools#Rec.com", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})",
     Apps{{"rec", "C:\\Tools\\Rec.com"}}},
    {"NonPackaged key unreadable",
     R"({"packaged": [{"name": "A_1", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}], "nonPackaged": null})",
     Apps{{"a", "A"}}},
    {"packaged first, repeats kept",
     R"({"packaged": [{"name": "MSTeams_1", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}],
         "nonPackaged": [{"name": "C:#x#ms-teams.exe", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})",
     Apps{{"teams", "Microsoft Teams"}, {"teams", "ms-teams"}}},
};

// The raw scan is compared in order and with repeats; dropping them is left to
// list_other_microphone_users().
TEST_F(MicrophoneFixture, ScansSnapshotsByTable) {
  for (const auto& c : kScans) {
    snapshot(c.snapshot);
    EXPECT_EQ(microphone.scan_microphone_consent_store(), c.apps) << c.name;
  }
}

TEST_F(MicrophoneFixture, OwnUseCountsAsUseButIsNotAnotherApplication) {
  // The path is that of the fake window list's own executable, which is how the entry is
  // recognised as the own application.
  snapshot(R"({"nonPackaged": [{"name": "C:#Program Files#Fenlo#Fenlo.exe", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})");
  // The application list leaves the own entry out, yet the flag beside it stays true. That is why
  // the two answers below differ: the yes/no one counts any use, the three-way state only that of
  // others.
  EXPECT_EQ(microphone.list_other_microphone_users(), (MicrophoneUsers{{}, true}));
  EXPECT_TRUE(microphone.is_microphone_in_use());
  EXPECT_EQ(microphone.get_microphone_use_state(), MicUseState::NotInUse);
}

TEST_F(MicrophoneFixture, KeepsThePackagedEntryOfOneApplication) {
  snapshot(R"({"packaged": [{"name": "MSTeams_1", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}],
               "nonPackaged": [{"name": "C:#x#ms-teams.exe", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0},
                               {"name": "C:#x#Zoom.exe", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})");
  // "MSTeams_1" and "ms-teams.exe" both resolve to the id "teams". The packaged entry is scanned
  // first and wins, so the name is "Microsoft Teams" and not "ms-teams".
  auto users = microphone.list_other_microphone_users();
  ASSERT_TRUE(users);
  EXPECT_EQ(users->apps, (Apps{{"teams", "Microsoft Teams"}, {"zoom", "Zoom"}}));
  // Only the id has to match; the differing name does not matter.
  EXPECT_EQ(microphone.get_microphone_use_by_app({"zoom", "other name"}), MicUseState::InUse);
  EXPECT_EQ(microphone.get_microphone_use_by_app({"slack", "Slack"}), MicUseState::NotInUse);
}

TEST_F(MicrophoneFixture, AnswersUnknownWhenTheStoreCannotBeRead) {
  snapshot(R"({"packaged": [], "nonPackaged": []})");
  // A readable store without entries is a definite no, unlike the null snapshot further down.
  EXPECT_EQ(microphone.list_other_microphone_users(), (MicrophoneUsers{{}, false}));
  EXPECT_EQ(microphone.get_microphone_use_state(), MicUseState::NotInUse);
  EXPECT_EQ(microphone.get_microphone_use_by_app({"zoom", ""}), MicUseState::NotInUse);

  snapshot("null");
  EXPECT_EQ(microphone.list_other_microphone_users(), std::nullopt);
  EXPECT_EQ(microphone.get_microphone_use_state(), MicUseState::Unknown);
  EXPECT_EQ(microphone.get_microphone_use_by_app({"zoom", ""}), MicUseState::Unknown);
  // A bool has no room for "unknown", so a store that stays unreadable reads as not in use.
  EXPECT_FALSE(microphone.is_microphone_in_use());

  // The yes/no answer scans once more when the first read fails.
  ASSERT_TRUE(store.queue_snapshot("null"));
  // The queued null is meant for the first read and this snapshot for the second, so a true answer
  // depends on the second scan.
  snapshot(R"({"packaged": [{"name": "A", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})");
  EXPECT_TRUE(microphone.is_microphone_in_use());
}

TEST(ConsentSnapshot, RefusesMalformedSnapshots) {
  // In turn: cut-off text, a top level that is not an object, a "packaged" that is not a list, and
  // an entry without a name. Leaving out a whole section is allowed, as many rows of kScans do,
  // and so is a plain null.
  for (std::string_view bad : {"{", "[]", R"({"packaged": {}})", R"({"packaged": [{"LastUsedTimeStart": 1}]})"}) {
    EXPECT_FALSE(platform::consent_entries_from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace fenlo::detection
