// Finishing the live server recording and creating a new one for an upload, against the fake
// cloud over real sockets, on a recording laid out by the store.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_realtime.hpp"
#include "meeting/upload/live_reuse.hpp"
#include "meeting/upload/new_recording.hpp"
#include "meeting/upload/recovery_upload.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::meeting {
namespace {

using fakes::FakeRealtime;
using fakes::RealtimeScript;

// `record` lays out a finished recording with its live link, `realtime` scripts the server's
// answers, and `stored()` reads the link back from disk. Tests compare the outcome with what was
// saved, since a later attempt starts from the saved link.
struct UploadSteps : ::testing::Test {
  void SetUp() override {
    realtime = FakeRealtime::install(cloud);
    // Both values are read on each request, so a test can change the meeting's status after the
    // server has started.
    cloud.route("GET", "/api/meeting/{id}", [this](const fakes::Request&) {
      return fakes::Response::text(status_answer, status_code, "application/json");
    });
    ASSERT_TRUE(cloud.start());
    auto built = api::build_api_client(connection, fakes::make_account_token(fakes::FakeAccount{}), "v1");
    ASSERT_TRUE(built);
    api = std::make_shared<api::ApiClient>(std::move(*built));
    api->base_url = cloud.http_url();
  }
  // A recording of `units` batch units of audio whose live link lists `missing`.
  store::RealtimeRecording record(std::uint32_t units, std::vector<std::pair<std::uint32_t, std::uint32_t>> missing,
                           bool stream_complete = true, std::uint32_t chunk_total = 0, std::size_t extra = 0) {
    // The session id is fixed for the whole test, so the earlier folder is removed to let one test
    // record several times.
    std::filesystem::remove_all(data.path() / "recordings" / session);
    auto writer = store.create_recording({.session_id = session, .started_at = clock.wall_now()}, std::nullopt);
    EXPECT_TRUE(writer) << writer.error();
    // One batch unit is 16384 samples, and `extra` adds a shorter one at the end: 6 units and 8000
    // extra samples make 106304.
    std::vector<float> samples(16'384 * units + extra, 0.25f);
    EXPECT_TRUE(store.append_recording_samples(*writer, samples));
    EXPECT_TRUE(store.finalize_recording_wav(std::move(*writer)));
    // A `chunk_total` of 0 means exactly `units`. A larger total claims batches beyond the full
    // ones, whether or not there is audio for them.
    store::RealtimeRecording link{.session_id = "rt-1", .meeting_id = "m-1", .api_base = api->base_url,
                           .notebook_id = "nb-1", .stream_complete = stream_complete,
                           .missing_chunks = std::move(missing), .chunk_total = chunk_total ? chunk_total : units};
    EXPECT_TRUE(store.save_recording_recovery_link(session, link));
    return link;
  }
  // This needs a saved link: neither the loaded recording nor its `realtime` is checked before
  // use.
  store::RealtimeRecording stored() { return *store.load_recording(session)->realtime; }

  test::TempDir data;
  FakeClock clock;
  persist::FileWriter writer;
  store::RecordingStore store{data.path(), writer, clock};
  std::string session = make_recording_session_id(clock.wall_now());
  fakes::FakeCloud cloud;
  std::shared_ptr<FakeRealtime> realtime;
  api::ApiConnection connection;
  std::shared_ptr<api::ApiClient> api;
  std::string status_answer = R"({"meeting":{"id":"m-1","status":"processing"}})";
  unsigned status_code = 200;
};

TEST_F(UploadSteps, ResendsTheMissingBatchesThenStops) {
  // Each pair is a first batch and a count, so {1, 2} means 1 and 2, and {5, 2} means 5 and 6.
  // Batch 6 has 8000 of its 16384 samples, which is allowed because it is the last of the 7.
  auto link = record(6, {{1, 2}, {5, 2}}, true, 7, 8'000);
  realtime->script(FakeRealtime::Call::stop, {.flag = true});
  auto outcome = upload::reuse_live_recording(store, session, link, *api);
  ASSERT_TRUE(std::holds_alternative<upload::LiveRecordingComplete>(outcome));
  auto chunks = realtime->chunks("rt-1");
  EXPECT_EQ(chunks.size(), 4u) << "units 1, 2, 5 and the short 6, padded";
  // The caller's link is updated in place as well as the saved one, so the two must agree
  // afterwards.
  EXPECT_TRUE(link.missing_chunks.empty());
  EXPECT_TRUE(link.audio_complete);
  EXPECT_TRUE(stored().audio_complete);
  EXPECT_TRUE(stored().missing_chunks.empty());
  ASSERT_EQ(realtime->stops("rt-1").size(), 1u);
  EXPECT_EQ(realtime->stops("rt-1")[0].dump(), R"({"audioComplete":true,"diarizationClean":false,"fallbackMode":false})");
}

TEST_F(UploadSteps, WhenTheWholeFileMustGoAfterAll) {
  {
    // With the stream incomplete, the empty list does not mean that nothing is missing, so the
    // whole file goes without asking the server.
    auto link = record(2, {}, false);
    EXPECT_TRUE(std::holds_alternative<upload::UploadWholeFile>(upload::reuse_live_recording(store, session, link, *api)));
    EXPECT_TRUE(cloud.requests().empty()) << "unknown gaps make no request";
  }
  {
    test::LogCapture logs(upload::kUploadTarget);
    // Two units cover batches 0 and 1, but the list also names batch 2. With a total of 5 the last
    // batch is 4, so batch 2 may not be short and cannot be padded like the one in the test above.
    auto link = record(2, {{0, 1}, {1, 2}}, true, 5);
    EXPECT_TRUE(std::holds_alternative<upload::UploadWholeFile>(upload::reuse_live_recording(store, session, link, *api)))
        << "an earlier batch that runs short";
    EXPECT_TRUE(logs.contains("[upload] missing live audio cannot be resent: "));
  }
  {
    test::LogCapture logs(upload::kUploadTarget);
    auto link = record(3, {{0, 1}, {1, 1}, {2, 1}});
    // Scripted answers are used in order: batch 0 is accepted and batch 1 gets the 404. Batch 0
    // has left the saved list by then, while 1 and 2 remain.
    realtime->script(FakeRealtime::Call::audio, {});
    realtime->script(FakeRealtime::Call::audio, {.status = 404});
    EXPECT_TRUE(std::holds_alternative<upload::UploadWholeFile>(upload::reuse_live_recording(store, session, link, *api)));
    EXPECT_EQ(stored().missing_chunks, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {2, 1}}));
    EXPECT_TRUE(logs.contains("[upload] live recording no longer accepts audio (404)"));
  }
  {
    auto link = record(1, {{0, 1}});
    // The request itself succeeds here, but the answer says that the batch was ignored. That must
    // not count as delivered.
    realtime->script(FakeRealtime::Call::audio, {.flag = true});
    EXPECT_TRUE(std::holds_alternative<upload::UploadWholeFile>(upload::reuse_live_recording(store, session, link, *api)));
    EXPECT_EQ(stored().missing_chunks.size(), 1u) << "an ignored batch stays listed";
  }
}

TEST_F(UploadSteps, RetryableFailuresEndTheUploadForNow) {
  auto link = record(2, {{0, 1}, {1, 1}});
  // A 503 may pass, so the outcome is an error and not a switch to the whole file. Only one
  // failure is scripted, yet both batches stay listed: sending ends at the first failure and a
  // later attempt can resend them.
  realtime->script(FakeRealtime::Call::audio, {.status = 503, .body = "busy"});
  auto outcome = upload::reuse_live_recording(store, session, link, *api);
  ASSERT_TRUE(std::holds_alternative<live::RealtimeApiError>(outcome));
  EXPECT_EQ(std::get<live::RealtimeApiError>(outcome).message, "send_audio 503 Service Unavailable \u2014 busy");
  EXPECT_EQ(stored().missing_chunks.size(), 2u);
}

TEST_F(UploadSteps, AStopRefusedForGoodFallsBackToTheStatusCheck) {
  struct Case {
    std::string status;
    bool complete;
  };
  // After a 410 for the stop, the meeting's own status decides. Only "processing" shows that the
  // server has the recording; the other three lead to sending the whole file.
  for (const auto& c : std::vector<Case>{{"processing", true}, {"live", false}, {"failed", false}, {"error", false}}) {
    // Each case needs a fresh link, because the run before it may have changed the saved one.
    auto link = record(1, {});
    realtime->script(FakeRealtime::Call::stop, {.status = 410});
    status_answer = nlohmann::json{{"meeting", {{"id", "m-1"}, {"status", c.status}}}}.dump();
    auto outcome = upload::reuse_live_recording(store, session, link, *api);
    EXPECT_EQ(std::holds_alternative<upload::LiveRecordingComplete>(outcome), c.complete) << c.status;
    EXPECT_EQ(std::holds_alternative<upload::UploadWholeFile>(outcome), !c.complete) << c.status;
  }
}

TEST_F(UploadSteps, NewServerRecordingInTheChosenOrDefaultFolder) {
  record(1, {});
  store::RecordingMeta meta = *store.load_recording(session);
  // Without a meeting URL the request must leave the field out, as checked below.
  meta.meeting_url.reset();
  meta.calendar_invite_id.reset();
  // "///" is empty once its slashes are stripped, so there is no folder to use and the call ends
  // before any request.
  EXPECT_EQ(std::get<live::RealtimeApiError>(upload::create_upload_recording(store, session, meta, "T", "swe", "///", *api, false)).message,
            "no-folder");
  EXPECT_TRUE(cloud.requests_to("/api/realtime/sessions").empty());

  auto created = upload::create_upload_recording(store, session, meta, "T", "swe", "team//", *api, false);
  ASSERT_TRUE(std::holds_alternative<store::RealtimeRecording>(created));
  auto body = nlohmann::json::parse(cloud.requests_to("/api/realtime/sessions").back().body);
  EXPECT_EQ(body["folderId"], "team");
  EXPECT_EQ(body["live"], false);
  // The session id stands in when the recording has no client id of its own.
  EXPECT_EQ(body["clientRecordingId"], meta.client_recording_id.value_or(session));
  EXPECT_FALSE(body.contains("meetingUrl"));
  // The new link replaces the one saved by `record`, so later steps work on the new server
  // recording.
  EXPECT_EQ(stored(), std::get<store::RealtimeRecording>(created));
  EXPECT_EQ(stored().api_base, api->base_url);

  // From here a chosen folder is tried before the default one. Its path is built from prefix and
  // id, so "sales/" and "42" give "sales/42".
  ASSERT_TRUE(store.save_recording_folder(session, {{"42", "Sales", "sales/"}, true}));
  test::LogCapture logs(upload::kUploadTarget);
  realtime->script(FakeRealtime::Call::create, {.status = 403});
  ASSERT_TRUE(std::holds_alternative<store::RealtimeRecording>(
      upload::create_upload_recording(store, session, meta, "T", "swe", "team", *api, false)));
  auto tries = cloud.requests_to("/api/realtime/sessions");
  // The last two requests belong to this call: the chosen folder, refused with the scripted 403,
  // and then the default folder.
  EXPECT_EQ(nlohmann::json::parse(tries[tries.size() - 2].body)["folderId"], "sales/42");
  EXPECT_EQ(nlohmann::json::parse(tries.back().body)["folderId"], "team");
  EXPECT_TRUE(logs.contains("[upload] selected folder rejected the recording; using the default folder"));

  // The default now equals the chosen path, so there is nothing else to try and the 403 leads to a
  // request for a fresh client id.
  realtime->script(FakeRealtime::Call::create, {.status = 403});
  EXPECT_TRUE(std::holds_alternative<upload::FreshClientIdNeeded>(
      upload::create_upload_recording(store, session, meta, "T", "swe", "sales/42", *api, false)))
      << "the same folder is not tried twice";
  // An empty default again leaves just the chosen folder. With the last argument true, the same
  // refusal comes back as an error with its status instead of asking for a fresh client id.
  realtime->script(FakeRealtime::Call::create, {.status = 403});
  EXPECT_EQ(std::get<live::RealtimeApiError>(upload::create_upload_recording(store, session, meta, "T", "swe", "", *api, true)).status,
            403);
}

}  // namespace
}  // namespace fenlo::meeting
