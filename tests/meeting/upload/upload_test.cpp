// The upload of a finished recording end to end against the fake cloud over real sockets.
#include "meeting/upload/upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_folders.hpp"
#include "fakes/fake_realtime.hpp"
#include "meeting/session.hpp"
#include "meeting/upload/recovery_upload.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::meeting {
namespace {

using fakes::FakeRealtime;

struct Upload : ::testing::Test {
  void SetUp() override {
    realtime = FakeRealtime::install(cloud);
    fakes::FakeFolders::install_recover(cloud);
    ASSERT_TRUE(cloud.start());
    account.backend_public_url = cloud.http_url();
    connection.set_api_base_url(cloud.http_url());
    token = fakes::make_account_token(account);
    auto writer = store.create_recording({.session_id = session, .started_at = clock.wall_now()}, std::nullopt);
    ASSERT_TRUE(writer);
    std::vector<float> samples(16'000, 0.25f);
    ASSERT_TRUE(store.append_recording_samples(*writer, samples));
    ASSERT_TRUE(store.finalize_recording_wav(std::move(*writer)));
    ASSERT_TRUE(store.mark_automatic_upload(session));
  }
  Result<upload::UploadedMeeting> upload(std::optional<std::string> title = std::nullopt) {
    return upload::upload_recording(env, upload::UploadRequest{.session_id = session, .token = token, .api_version = "8.0.0",
                                               .folder_prefix = "team/", .title = title});
  }
  store::RecordingMeta stored() { return *store.load_recording(session); }
  std::size_t calls(std::string_view path) { return cloud.requests_to(path).size(); }

  test::TempDir data;
  FakeClock clock;
  persist::FileWriter writer;
  store::RecordingStore store{data.path(), writer, clock};
  upload::FolderLock folder_lock;
  std::string session = make_recording_session_id(clock.wall_now());
  fakes::FakeCloud cloud;
  std::shared_ptr<FakeRealtime> realtime;
  api::ApiConnection connection;
  fakes::FakeAccount account;
  std::string token;
  int prunes = 0;
  upload::UploadEnv env{.store = store, .folder_lock = folder_lock, .clock = clock, .connection = connection,
                .spawn_recording_prune = [this] { ++prunes; }};
};

TEST_F(Upload, ANewServerRecordingGetsTheFileAndTheNotes) {
  ASSERT_TRUE(store.persist_meeting_notes(session, "Decisions\n- ship it"));
  auto uploaded = upload();
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(uploaded->id, "meeting-1");
  EXPECT_EQ(uploaded->notebook_id, "notebook-1");
  auto created = nlohmann::json::parse(cloud.requests_to("/api/realtime/sessions").at(0).body);
  EXPECT_EQ(created["title"], "Möte");
  EXPECT_EQ(created["language"], "swe");
  EXPECT_EQ(created["folderId"], "team");
  EXPECT_EQ(calls("/api/realtime/recordings/meeting-1/recover"), 1u);
  auto notes = realtime->notebook("notebook-1").context;
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["identifier"], "live_notes_notebook-1");
  EXPECT_EQ(notes[0]["metadata"]["text"], "Decisions\n- ship it");
  auto meta = stored();
  EXPECT_EQ(meta.uploaded_meeting_id, "meeting-1");
  EXPECT_TRUE(meta.owner) << "stamped before the server recording was made";
  EXPECT_TRUE(meta.realtime->audio_complete);
  EXPECT_EQ(prunes, 1);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "recordings" / session / "automatic-upload"));

  // Again: the stored meeting at once, nothing sent.
  cloud.clear_requests();
  auto again = upload();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (upload::UploadedMeeting{"meeting-1", "notebook-1", std::nullopt}));
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(prunes, 1);
}

TEST_F(Upload, GuardsComeBeforeAnyRequest) {
  fakes::FakeAccount other = account;
  other.workspace_id = 8;
  ASSERT_TRUE(store.set_recording_owner(session, *api::decode_recording_owner_from_token(fakes::make_account_token(other))));
  EXPECT_EQ(upload().error(), upload::kOriginalAccountRequired);

  ASSERT_TRUE(store.set_recording_owner(session, *api::decode_recording_owner_from_token(token)));
  connection.set_api_base_url("https://elsewhere.example");
  EXPECT_EQ(upload().error(), upload::kSignInToOriginalServer);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Upload, ARefusedServerRecordingIsReplacedOnceThenTheRefusalStands) {
  test::LogCapture logs(upload::kUploadTarget);
  cloud.inject("POST", "/api/realtime/recordings/{meeting}/recover", fakes::Fault::with_status(403, "refused"), 2);
  auto failed = upload("Weekly");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "upload failed (403 Forbidden): refused");
  EXPECT_EQ(calls("/api/realtime/sessions"), 2u) << "one new server recording after the first refusal";
  EXPECT_TRUE(logs.contains("[upload] server recording no longer accepts this audio (403); creating a new one"));
  auto requests = cloud.requests_to("/api/realtime/sessions");
  EXPECT_NE(nlohmann::json::parse(requests[0].body)["clientRecordingId"],
            nlohmann::json::parse(requests[1].body)["clientRecordingId"]);

  cloud.clear_requests();
  auto resumed = upload("Weekly");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(calls("/api/realtime/sessions"), 0u) << "the stored link is the target";
  EXPECT_EQ(stored().uploaded_meeting_id, resumed->id);
}

TEST_F(Upload, BlankNotesNeedNoNotebookAndACompleteLinkSendsNoAudio) {
  ASSERT_TRUE(store.persist_meeting_notes(session, " \n\t "));
  ASSERT_TRUE(store.set_recording_owner(session, *api::decode_recording_owner_from_token(token)));
  ASSERT_TRUE(store.save_recording_recovery_link(
      session, store::RealtimeRecording{.session_id = "rt-9", .meeting_id = "m-9", .api_base = cloud.http_url(),
                                 .audio_complete = true}));
  auto uploaded = upload();
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(uploaded->id, "m-9");
  EXPECT_EQ(uploaded->notebook_id, std::nullopt);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(stored().uploaded_meeting_id, "m-9");
}

}  // namespace
}  // namespace fenlo::meeting
