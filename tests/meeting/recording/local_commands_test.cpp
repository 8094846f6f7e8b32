// The commands over the recordings kept on this computer, answered by the core built from fake
// backends: which recordings each account sees, and what a running recording, a finalization or
// an upload keeps them from doing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "fakes/fake_auth.hpp"
#include "meeting/recording/module.hpp"
#include "support/api_at_fake_cloud.hpp"
#include "support/fake_core.hpp"

namespace fenlo::meeting {
namespace {

namespace fs = std::filesystem;
using desktop::json;

using test::owner_of;

// Runs the local recording commands against a core built from fakes. Tests write recordings
// straight into the store, hold the recording slot, a finalization or the upload lock through the
// module, then send commands with an account's token and check both the reply and what is left on
// disk.
class LocalRecordings : public ::testing::Test {
 protected:
  // The tests tell the two accounts apart by user id, so it is set to differ by one.
  LocalRecordings() { other.user_id = me.user_id + 1; }

  recording::Module& module() { return fake.core.recording(); }
  store::RecordingStore& store() { return module().store(); }

  // A recording folder with meta.json and the named audio file; ids follow the clock so the list
  // order (newest first) is the order of creation reversed.
  std::string add(std::optional<api::RecordingOwner> owner, std::string_view audio = "mixed.wav") {
    // The counter is raised first, so the first recording starts at 1'700'000'060 and the next at
    // 1'700'000'120. Whole minutes between them leave no ties for the newest-first order.
    auto when = Clock::WallTime(std::chrono::seconds(1'700'000'000 + 60 * ++made_));
    store::RecordingMeta meta;
    meta.format = 1;
    meta.session_id = make_recording_session_id(when);
    meta.owner = std::move(owner);
    meta.started_at = when;
    meta.duration_seconds = 1.0;
    auto dir = store().recording_session_dir(meta.session_id);
    EXPECT_TRUE(dir) << dir.error();
    // The folder has to exist before the audio file is opened, because an ofstream creates no
    // directories and would fail without a word.
    fs::create_directories(*dir);
    (audio == "mic.wav" ? meta.mic_path : meta.mixed_path) = *dir / audio;
    // Four bytes are no playable recording, but these tests only need the file to exist. The
    // temporary stream closes at the end of the statement, so the file is on disk before the
    // metadata is saved.
    std::ofstream(*dir / audio) << "RIFF";
    EXPECT_TRUE(store().save_recording_meta(*dir, meta));
    return meta.session_id;
  }

  Result<json> call(std::string command, json payload) { return fake.call(std::move(command), std::move(payload)); }
  json with_token(const fakes::FakeAccount& account, std::optional<std::string> session_id = std::nullopt) {
    json payload{{"token", fakes::make_account_token(account)}};
    if (session_id) payload["sessionId"] = *session_id;
    return payload;
  }
  // Keeps the order of the reply, so comparing the result also checks the sorting. A failed call
  // is reported and gives an empty list, since a fatal assertion cannot be used in a function that
  // returns a value.
  std::vector<std::string> listed(const fakes::FakeAccount& account) {
    std::vector<std::string> ids;
    auto list = call("get_meeting_recordings", with_token(account));
    EXPECT_TRUE(list) << list.error();
    if (list) {
      for (const auto& r : *list) ids.push_back(r.at("session_id").get<std::string>());
    }
    return ids;
  }
  // This reply is a plain array of ids, whereas the recordings list holds a record for each.
  std::vector<std::string> pending(const fakes::FakeAccount& account) {
    auto list = call("pending_automatic_recordings", with_token(account));
    EXPECT_TRUE(list) << list.error();
    return list ? list->get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  test::FakeCore fake;
  fakes::FakeAccount me;
  fakes::FakeAccount other;
  int made_ = 0;
};

TEST_F(LocalRecordings, ListsLeaveOutOtherAccountsBusyAndFinalizingRecordings) {
  auto mine = add(owner_of(me));
  auto ownerless = add(std::nullopt);
  auto theirs = add(owner_of(other));
  auto finalizing = add(owner_of(me));
  // All four are marked, so one missing from the pending list is missing because of its owner or
  // its finalization, not for want of a marker.
  for (const auto& id : {mine, ownerless, theirs, finalizing}) ASSERT_TRUE(store().mark_automatic_upload(id));
  std::promise<FinalizationOutcome> finalization;
  // The recording counts as finalizing while this promise is unfulfilled, so the value must not be
  // set before the checks below.
  module().finalizations().add(finalizing, finalization.get_future().share());

  EXPECT_EQ(listed(me), (std::vector<std::string>{ownerless, mine}));
  EXPECT_EQ(pending(me), (std::vector<std::string>{mine})) << "never an ownerless one";
  EXPECT_EQ(listed(other), (std::vector<std::string>{theirs, ownerless}));

  // The running recording's own folder is left out of both lists while it runs.
  auto running = module().slot().begin_recording_session({});
  ASSERT_TRUE(running);
  auto dir = store().recording_session_dir(*running);
  fs::create_directories(*dir);
  // The slot is taken without any audio running, so the test writes the metadata itself. With my
  // account as owner and a marker, the recording would appear in both lists if it were not
  // running.
  store::RecordingMeta meta{.format = 1,
                    .session_id = *running,
                    .owner = owner_of(me),
                    .started_at = Clock::WallTime(std::chrono::seconds(1'800'000'000)),
                    .duration_seconds = 1.0};
  ASSERT_TRUE(store().save_recording_meta(*dir, meta));
  ASSERT_TRUE(store().mark_automatic_upload(*running));
  EXPECT_EQ(listed(me), (std::vector<std::string>{ownerless, mine}));
  EXPECT_EQ(pending(me), (std::vector<std::string>{mine}));
  EXPECT_EQ(call("delete_meeting_recording", with_token(me, *running)).error(), "cannot delete an active recording");

  finalization.set_value(std::optional<std::string>("m-1"));
  ASSERT_TRUE(module().slot().end_recording_session());
  // The four are mine, ownerless, finalizing and running; the other account's recording stays
  // hidden.
  EXPECT_EQ(listed(me).size(), 4u) << "listed again once finalized and stopped";
  EXPECT_EQ(call("get_meeting_recordings", json{{"token", "not-a-token"}}).error(), "invalid account token");
}

TEST_F(LocalRecordings, ListsThousandsNewestFirstAsTheyAreWritten) {
  // Enough recordings that the reply's records are written on several threads.
  std::vector<std::string> expected, marked;
  for (int i = 0; i < 2200; ++i) {
    // Owners rotate with the index: remainder 0 is the other account, 1 is mine and 2 has none.
    // Inserting at the front turns creation order into newest first.
    auto id = add(i % 3 == 0 ? std::optional(owner_of(other)) : i % 3 == 1 ? std::optional(owner_of(me)) : std::nullopt);
    if (i % 3 != 0) expected.insert(expected.begin(), id);
    // Marks three neighbours in each hundred, one of each kind of owner: 66 markers in all, of
    // which 22 are mine and expected as pending.
    if (i % 100 < 3) {
      ASSERT_TRUE(store().mark_automatic_upload(id));
      if (i % 3 == 1) marked.insert(marked.begin(), id);  // only my own, never an ownerless one
    }
  }
  EXPECT_EQ(listed(me), expected);
  EXPECT_EQ(listed(me), expected) << "answered again from the kept list";
  EXPECT_EQ(pending(me), marked);
  EXPECT_EQ(pending(me), marked) << "answered again from the kept list";
}

TEST_F(LocalRecordings, DeleteRefusesBusyForeignAndUploadingRecordings) {
  auto ownerless = add(std::nullopt);
  auto theirs = add(owner_of(other));
  auto finalizing = add(owner_of(me));
  std::promise<FinalizationOutcome> finalization;
  module().finalizations().add(finalizing, finalization.get_future().share());

  {
    // The permit is held until the end of this block. Without the block, the delete of the same
    // recording further down would be refused too.
    auto upload = module().upload_lock().try_acquire();
    ASSERT_TRUE(upload);
    EXPECT_EQ(call("delete_meeting_recording", with_token(me, ownerless)).error(), "recording upload in progress");
  }
  // This one belongs to me, so the refusal comes from the finalization and not from the owner
  // check.
  EXPECT_EQ(call("delete_meeting_recording", with_token(me, finalizing)).error(), "cannot delete an active recording");
  EXPECT_EQ(call("delete_meeting_recording", with_token(me, theirs)).error(),
            "sign in to the original account and workspace to delete this recording");
  EXPECT_TRUE(fs::exists(*store().recording_session_dir(theirs)));

  EXPECT_EQ(*call("delete_meeting_recording", with_token(me, ownerless)), nullptr);
  EXPECT_FALSE(fs::exists(*store().recording_session_dir(ownerless)));
  EXPECT_TRUE(module().upload_lock().try_acquire()) << "the delete gave the permit back";
  // Fulfilled before it goes out of scope: destroying an unfulfilled promise would leave a
  // broken_promise error in the shared future the module was given.
  finalization.set_value(std::optional<std::string>());
}

TEST_F(LocalRecordings, RevealSelectsTheAudioFileThatExists) {
  // Only the microphone path is set in this metadata, so revealing it shows that a recording
  // without mixed.wav still resolves to a file.
  auto mic_only = add(owner_of(me), "mic.wav");
  auto ownerless = add(std::nullopt);
  auto theirs = add(owner_of(other));

  EXPECT_EQ(*call("reveal_meeting_recording", with_token(me, mic_only)), nullptr);
  EXPECT_EQ(*call("reveal_meeting_recording", with_token(me, ownerless)), nullptr);
  auto dir = *store().recording_session_dir(mic_only);
  // Fatal on a mismatch, because the next check indexes into the list.
  ASSERT_EQ(fake.platform.revealed.size(), 2u);
  EXPECT_EQ(fake.platform.revealed[0], "explorer.exe /select,\"" + (dir / "mic.wav").string() + "\"");

  EXPECT_EQ(call("reveal_meeting_recording", with_token(me, theirs)).error(),
            "sign in to the original account and workspace to open this recording");
  // The metadata still names mic.wav, so the error below comes from looking for the file on disk.
  fs::remove(dir / "mic.wav");
  EXPECT_EQ(call("reveal_meeting_recording", with_token(me, mic_only)).error(), "the recording's audio file is missing");
  // The ownerless recording still has its audio, so the call gets as far as the platform, whose
  // failure text comes back behind a prefix.
  fake.platform.reveal_failure = "access denied";
  EXPECT_EQ(call("reveal_meeting_recording", with_token(me, ownerless)).error(), "open File Explorer: access denied");
}

TEST_F(LocalRecordings, CompletesOnlyUploadedRecordingsOfTheAccount) {
  auto mine = add(owner_of(me));
  auto ownerless = add(std::nullopt);
  for (const auto& id : {mine, ownerless}) ASSERT_TRUE(store().mark_automatic_upload(id));

  for (const auto& id : {mine, ownerless}) {
    // A marker alone does not allow completion, and the refusal must leave it in place so that the
    // recording stays pending.
    EXPECT_EQ(call("complete_automatic_recording", with_token(me, id)).error(),
              "recording has not been uploaded by this account");
    EXPECT_TRUE(store().has_automatic_upload_marker(id));
  }
  ASSERT_TRUE(store().mark_uploaded(mine, "meeting-1"));
  // Tried while the marker is still there and the upload is recorded, so only the account can be
  // the reason for the refusal.
  EXPECT_EQ(call("complete_automatic_recording", with_token(other, mine)).error(),
            "recording has not been uploaded by this account");
  EXPECT_EQ(*call("complete_automatic_recording", with_token(me, mine)), nullptr);
  EXPECT_FALSE(store().has_automatic_upload_marker(mine));
}

TEST_F(LocalRecordings, IsMeetingRecordingFollowsTheSlot) {
  EXPECT_EQ(*call("is_meeting_recording", json::object()), false);
  // Taking the slot directly is enough to change the answer; no audio has to run, and the command
  // needs no token.
  ASSERT_TRUE(module().slot().begin_recording_session({}));
  EXPECT_EQ(*call("is_meeting_recording", json::object()), true);
}

}  // namespace
}  // namespace fenlo::meeting
