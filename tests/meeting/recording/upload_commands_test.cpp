// The upload and folder commands through the dispatcher of the core built from fake backends,
// against the fake cloud over real sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_folders.hpp"
#include "fakes/fake_realtime.hpp"
#include "meeting/recording/module.hpp"
#include "meeting/session.hpp"
#include "support/fake_core.hpp"

namespace fenlo::meeting {
namespace {

using desktop::json;

// Records short recordings straight into the store of a fake core, then uploads them or gives them
// a folder through the dispatcher. The cloud's address goes into the account, the token and the
// core alike, so that all three name one server. Faults injected into the cloud make an upload
// slow or make it fail, and the tests then look at the answers, the requests that arrived and the
// marker file on disk. Whether a recording has an owner decides part of the outcome, so record()
// can leave it out.
struct UploadCommands : ::testing::Test {
  void SetUp() override {
    realtime = fakes::FakeRealtime::install(cloud);
    fakes::FakeFolders::install_recover(cloud);
    ASSERT_TRUE(cloud.start());
    // The address is read from the running cloud, and the token is made after the account has it;
    // a token made earlier would carry the old address.
    me.backend_public_url = cloud.http_url();
    token = fakes::make_account_token(me);
    fake.core.api().set_api_base_url(cloud.http_url());
  }
  std::string record(bool owned) {
    auto& store = fake.core.recording().store();
    // Moves on two seconds so that recordings made in one test differ in start time, from which
    // their ids are made.
    static_cast<FakeClock&>(fake.clock()).advance(std::chrono::seconds(2));
    auto id = make_recording_session_id(fake.clock().wall_now());
    auto writer = store.create_recording({.session_id = id, .started_at = fake.clock().wall_now()}, std::nullopt);
    EXPECT_TRUE(writer);
    // One second of audio at 16 kHz.
    std::vector<float> samples(16'000, 0.1f);
    EXPECT_TRUE(store.append_recording_samples(*writer, samples));
    EXPECT_TRUE(store.finalize_recording_wav(std::move(*writer)));
    // The owner is decoded from the same token that upload() sends, so the two match.
    if (owned) EXPECT_TRUE(store.set_recording_owner(id, *api::decode_recording_owner_from_token(token)));
    return id;
  }
  Result<json> upload(const std::string& id) {
    return fake.call("upload_meeting_recording",
                     json{{"sessionId", id}, {"token", token}, {"folderPrefix", "team/"}, {"apiVersion", "8.0.0"}});
  }
  // Looks for the marker file itself instead of asking the store. The id must belong to an
  // existing recording, since the folder is dereferenced unchecked.
  bool marked(const std::string& id) {
    return std::filesystem::exists(*fake.core.recording().store().recording_session_dir(id) / "automatic-upload");
  }

  // Declared before the core, so it is destroyed after it and the core does not outlive its
  // server.
  fakes::FakeCloud cloud;
  std::shared_ptr<fakes::FakeRealtime> realtime;
  fakes::FakeAccount me;
  std::string token;
  test::FakeCore fake;
};

TEST_F(UploadCommands, TwoUploadsOfOneRecordingRunOneAfterTheOther) {
  auto id = record(true);
  // The delay keeps the first upload in flight long enough for the second to arrive and have to
  // wait.
  cloud.inject("POST", "/api/realtime/recordings/{meeting}/recover", fakes::Fault::slow(std::chrono::milliseconds(300)), 1);
  auto first = std::async(std::launch::async, [&] { return upload(id); });
  auto second = std::async(std::launch::async, [&] { return upload(id); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->at("id"), "meeting-1");
  EXPECT_EQ(b->at("id"), "meeting-1");
  EXPECT_EQ(a->at("notebook_id"), b->at("notebook_id"));
  // Just one of the two answers has a null status. The test cannot know which thread went first,
  // so it compares the two and does not name one.
  EXPECT_NE(a->at("status").is_null(), b->at("status").is_null()) << "the second answers the stored meeting";
  EXPECT_EQ(cloud.requests_to("/api/realtime/recordings/meeting-1/recover").size(), 1u)
      << "the second found the recording uploaded";
}

TEST_F(UploadCommands, AFailedUploadOffersAnOwnedRecordingAgain) {
  // Fails at the creation of the server session, before any audio can be sent.
  cloud.inject("POST", "/api/realtime/sessions", fakes::Fault::with_status(500, "down"));
  auto owned = record(true);
  EXPECT_FALSE(upload(owned));
  EXPECT_TRUE(marked(owned));
  auto ownerless = record(false);
  auto failed = upload(ownerless);
  ASSERT_FALSE(failed);
  // The text joins the step, the HTTP status and the body given to the fault above.
  EXPECT_EQ(failed.error(), "create_session 500 Internal Server Error \u2014 down");
  EXPECT_TRUE(marked(ownerless)) << "stamped with the account just before the server recording was asked for";
}

TEST_F(UploadCommands, AFolderIsChosenForARecordingNotUploadedYet) {
  auto id = record(true);
  json folder{{"id", "42"}, {"name", "Sales"}, {"folder_prefix", "team/"}};
  // An empty folder id counts as no folder, even with a name and a prefix present.
  auto missing = fake.call("set_meeting_folder", json{{"sessionId", id}, {"token", token}, {"apiVersion", "8.0.0"},
                                                      {"folder", {{"id", ""}, {"name", "x"}, {"folder_prefix", "p/"}}}});
  EXPECT_EQ(missing.error(), "recording folder missing");
  auto chosen = fake.call("set_meeting_folder",
                          json{{"sessionId", id}, {"token", token}, {"apiVersion", "8.0.0"}, {"folder", folder}});
  ASSERT_TRUE(chosen) << chosen.error();
  // Not synced, because the recording has no meeting on the server yet; the choice is just stored
  // with the recording.
  EXPECT_EQ(*chosen, (json{{"folder", folder}, {"synced", false}}));
  EXPECT_EQ(**fake.core.recording().store().load_recording_folder(id),
            (store::FolderSelection{{"42", "Sales", "team/"}, false}));
  auto events = fake.emitted();
  EXPECT_NE(std::find(events.begin(), events.end(), "meeting-view://refresh"), events.end());

  // A copy with another user id keeps the same server, so the refusal rests on the account and not
  // on the address.
  fakes::FakeAccount other = me;
  other.user_id = 1;
  EXPECT_EQ(fake.call("set_meeting_folder", json{{"sessionId", id}, {"token", fakes::make_account_token(other)},
                                                 {"apiVersion", "8.0.0"}, {"folder", folder}})
                .error(),
            "sign in to the original account and workspace to move this recording");
}

}  // namespace
}  // namespace fenlo::meeting
