// The committed transcript of a live recording: placing pieces on the recording's time line, the
// live view's text and segments, the uploads with their retries against the fake cloud, and the
// emitter that only speaks on change.
#include "meeting/live/transcript.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fakes/fake_auth.hpp"
#include "meeting/live/diarization.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/api_at_fake_cloud.hpp"
#include "support/clocks.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace fenlo::meeting::live {
namespace {

using namespace std::chrono_literals;
using stt::TranscriptSegment;
using stt::ScribeCommitted;

// Drives committed pieces through apply_committed_transcript and looks at both of its results: the
// shared LiveTranscript, read directly, and the upload, which the fake cloud's route parses into
// posted. Uploads run beside the test, so posted is complete once transcript_sends_in_flight is
// back at zero. The emitter test reads the same LiveTranscript through ctx and gathers what it
// emits in events. One mutex guards posted and events, because callbacks fill both while a test
// may be reading them.
class CommittedTranscript : public ::testing::Test {
 protected:
  // The route is registered before the cloud starts, and the client is built afterwards because it
  // is pointed at the running cloud. The session comes last since it takes the client.
  void SetUp() override {
    cloud.route("POST", "/api/realtime/sessions/{id}/transcript", [this](const fakes::Request& r) {
      std::lock_guard lock(mutex);
      posted.push_back(nlohmann::json::parse(r.body));
      return fakes::Response::json(nlohmann::json::object());
    });
    ASSERT_TRUE(cloud.start());
    api = test::api_at_fake_cloud(cloud, connection, fakes::make_account_token(me));
    ASSERT_TRUE(api);
    live = std::make_shared<LiveSession>(LiveSessionStart{.realtime_session_id = "rt-1", .session_id = "s-1", .api = api},
                                         clock.now());
  }
  // The route's handler writes into posted, so a request that is still running must end before the
  // fixture's members are destroyed. This watches the fixture's own session; a test that makes
  // another one has to wait for it itself.
  void TearDown() override { EXPECT_TRUE(sent_all()); }

  bool sent_all() {
    return test::eventually([&] { return live->transcript_sends_in_flight.load() == 0; }, 30s);
  }
  // Hands out a copy made under the lock, so a test can loop over it while a late upload still
  // adds to the original.
  std::vector<nlohmann::json> bodies() {
    std::lock_guard lock(mutex);
    return posted;
  }
  double transcript_clock() {
    std::lock_guard lock(live->transcript_clock_mutex);
    return live->transcript_clock;
  }

  fakes::FakeCloud cloud;
  api::ApiConnection connection;
  fakes::FakeAccount me;
  std::shared_ptr<api::ApiClient> api;
  test::StepClock clock{test::StepClock::kThreaded};
  test::TempDir data;
  persist::FileWriter file_writer;
  store::RecordingStore store{data.path(), file_writer, clock};
  SystemClock real_clock;  // the runtime's bounded joins at teardown
  Runtime runtime{nullptr, nullptr, real_clock};
  stt::LiveTranscript transcript;
  // ordered_json keeps the keys in the order they were inserted, which lets a test compare dump()
  // with a literal text.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::mutex mutex;
  std::vector<nlohmann::json> posted;
  // Holds pointers to members declared above it, so it has to stay below them: they are then
  // constructed before it and destroyed after it.
  LiveFeedContext ctx{.runtime = &runtime,
                      .clock = &clock,
                      .store = &store,
                      .transcript = [this] { return &transcript; },
                      .emit_to_all = [this](std::string_view e, const nlohmann::ordered_json& p) {
                        std::lock_guard lock(mutex);
                        events.emplace_back(std::string(e), p);
                      }};
  std::shared_ptr<LiveSession> live;
};

TEST_F(CommittedTranscript, PlacesPiecesOnTheRecordingsTimeLine) {
  struct Case {
    const char* name;
    std::optional<double> start, end;
    // Applies to a piece's own times, not to times taken from arrival: the third case carries 10.0
    // and still lands at 4.0 to 6.0.
    double offset;
    Clock::Duration arrive_after;  // since the previous piece
    double want_start, want_end;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"own times plus the offset", 0.2, 3.0, 95.5, 0s, 95.7, 98.5},
      {"reversed: the arrival clock, from the previous arrival", 2.0, 1.5, 0.0, 4s, 0.0, 4.0},
      {"no times", std::nullopt, std::nullopt, 10.0, 2s, 4.0, 6.0},
      {"NaN", nan, 1.0, 0.0, 1s, 6.0, 7.0},
      {"infinite", 1.0, HUGE_VAL, 0.0, 1s, 7.0, 8.0},
      {"earlier than the clock: it does not go back", 1.0, 2.0, 0.0, 0s, 1.0, 2.0},
  };
  // The rows share one session and build on each other. An arrival-timed piece spans from the
  // previous arrival to its own, so after waits of 0 s, 4 s and 2 s the NaN row, 1 s later, runs
  // from 6.0 to 7.0. Moving or adding a row shifts the values expected after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(c.arrive_after);
    const auto before = transcript.segments().size();
    apply_committed_transcript(ctx, live, ScribeCommitted{.start_time = c.start, .end_time = c.end, .text = "x"},
                               c.offset);
    auto segments = transcript.segments();
    ASSERT_EQ(segments.size(), before + 1);
    EXPECT_NEAR(*segments.back().start, c.want_start, 1e-9);
    EXPECT_NEAR(*segments.back().end, c.want_end, 1e-9);
  }
  // The first row's end, 3.0 + 95.5, is still the largest; the later ends of 4.0, 6.0, 7.0, 8.0
  // and 2.0 do not pull the clock back.
  EXPECT_NEAR(transcript_clock(), 98.5, 1e-9) << "only grows";
}

TEST_F(CommittedTranscript, JoinsTrimmedTextShowsNoBlankAndSendsEverySegment) {
  // The partial text is what the view shows before a piece is committed. The commit has to clear
  // it, or the same words would appear twice.
  transcript.set_partial("Wor");
  apply_committed_transcript(ctx, live, {.start_time = 0.0, .end_time = 1.0, .text = "Hello"}, 0.0);
  EXPECT_EQ(transcript.partial(), "");
  // The offset of 10.0 moves the piece from 1.0-2.0 to 11.0-12.0 and its word from 1.1 to 11.1.
  // The blanks around the text are trimmed for the view but kept in the upload, so the two results
  // differ on purpose.
  apply_committed_transcript(ctx, live,
                             {.start_time = 1.0, .end_time = 2.0, .text = "  World. ",
                              .words = {{.text = "World.", .start = 1.1, .end = 1.9}}, .language_code = "en"},
                             10.0);
  apply_committed_transcript(ctx, live, {.start_time = 3.0, .end_time = 4.0, .text = "   "}, 0.0);
  EXPECT_EQ(transcript.committed(), "Hello World.");
  ASSERT_EQ(transcript.segments().size(), 2u) << "a blank piece is not shown";
  EXPECT_EQ(to_json(transcript.segments()[1]).dump(), R"({"text":"World.","start":11.0,"end":12.0})")
      << "no speaker key without speaker turns";
  ASSERT_TRUE(sent_all());
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u) << "the blank piece is still sent";
  // Compared as a set, and searched by text below, so the check does not depend on the order in
  // which the uploads arrive.
  std::set<std::string> texts;
  for (const auto& b : sent) texts.insert(b["text"].get<std::string>());
  EXPECT_EQ(texts, (std::set<std::string>{"Hello", "  World. ", "   "}));
  for (const auto& b : sent) {
    if (b["text"] != "  World. ") continue;
    EXPECT_EQ(b["languageCode"], "en");
    EXPECT_EQ(b["words"][0]["start"], 11.1) << "words are shifted by the offset";
  }
  for (const auto& b : sent) {
    if (b["text"] == "Hello") {
      // The "Hello" piece named no language, and its upload then carries "sv".
      EXPECT_EQ(b["languageCode"], "sv");
    }
  }
}

TEST_F(CommittedTranscript, UploadRetriesThenGivesUpAndGoesOn) {
  test::LogCapture log(kCommandsTarget);
  // Four faults are exactly the attempts one segment gets: "first" uses them all up and "second"
  // meets a working route.
  cloud.inject("POST", "/api/realtime/sessions/{id}/transcript", fakes::Fault::with_status(500, "down"), 4);
  // One count covers the whole list, not one per segment. send_transcript_segment has to take it
  // back, or TearDown would wait in vain.
  live->transcript_sends_in_flight.fetch_add(1);  // as apply_committed_transcript counts it
  send_transcript_segment(ctx, *live,
                          {RealtimeSegment{.client_segment_id = "a", .text = "first"},
                           RealtimeSegment{.client_segment_id = "b", .text = "second"}});
  // The first three failures are debug lines and the fourth becomes the warning. The character
  // count tells the segments apart in the log: 5 for "first", 6 for "second".
  for (int a = 1; a <= 3; ++a) {
    EXPECT_TRUE(log.contains(fmt::format("debug [scribe] /transcript attempt {}/4 failed (5 chars): send_transcript 500", a)));
  }
  EXPECT_TRUE(log.contains("warning [scribe] /transcript failed after 4 attempts (5 chars): send_transcript 500"));
  // The segment that was given up leaves a gap in the service's transcript, so the session is
  // flagged to have all of it transcribed again.
  EXPECT_TRUE(live->needs_full_retranscription.load());
  EXPECT_TRUE(log.contains("info [scribe] /transcript ok: 6 chars (0.00s-0.00s, 0 words, speaker=false)"));
  // The injected answers do not reach the handler that fills posted, so the four failed attempts
  // leave no body and "second" is the single one.
  ASSERT_EQ(bodies().size(), 1u);

  struct Case {
    std::string body;
    bool ok;
  };
  // With a successful status, the one answer that counts as a refusal is a JSON boolean true under
  // "ignored". The string "true", a body that is not JSON and an empty body all pass as delivered.
  const Case answers[] = {{R"({"ignored":true})", false}, {R"({"ignored":"true"})", true}, {"not json", true}, {"", true}};
  for (const auto& c : answers) {
    // Replaces the handler from SetUp. It refers to the loop's c, so the request has to finish
    // within the same round, as the direct call below does.
    cloud.route("POST", "/api/realtime/sessions/{id}/transcript",
                [&](const fakes::Request&) { return fakes::Response::text(c.body); });
    auto r = post_transcript_segment(*api, "rt-1", RealtimeSegment{.client_segment_id = "c", .text = "t"});
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_EQ(r.error().message, "send_transcript ignored because session is completed");
    }
  }
}

TEST_F(CommittedTranscript, EmitterSpeaksOnlyOnChangeAndEndsWithItsFlag) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  test::StepClock slow{{std::chrono::milliseconds(5), std::chrono::milliseconds(0)}};
  // Only the clock differs in the copy; its other pointers still lead to the fixture's transcript
  // and events.
  LiveFeedContext paced = ctx;
  paced.clock = &slow;
  // The future lets the test wait for the coroutine's end, which must come before the local clock
  // it sleeps on goes out of scope.
  auto emitter = boost::asio::co_spawn(runtime.executor(), run_transcript_state_emitter(paced, "s-1", stop),
                                       boost::asio::use_future);
  auto count = [&] {
    std::lock_guard lock(mutex);
    return events.size();
  };
  // Recorded sleeps show that the emitter has gone round several times, so the missing events mean
  // it compared and kept quiet, not that it had yet to start.
  ASSERT_TRUE(test::eventually([&] { return slow.sleeps().size() > 5; }));
  EXPECT_EQ(count(), 0u) << "nothing while the texts are unchanged";
  transcript.set_partial("hel");
  // Waiting for the first event before the next change keeps the two changes from being seen in
  // one round and merged into one event.
  ASSERT_TRUE(test::eventually([&] { return count() == 1; }));
  // Committing fills the committed text and clears the partial one, yet both changes come out as a
  // single event.
  transcript.append_committed("Hello", {TranscriptSegment{"Hello", 0.0, 1.0, std::string("A")}});
  ASSERT_TRUE(test::eventually([&] { return count() == 2; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events[0].first, "meeting-transcript-state");
    EXPECT_EQ(events[0].second.dump(), R"({"committed":"","partial":"hel","segments":[],"session_id":"s-1"})");
    EXPECT_EQ(events[1].second.dump(),
              R"({"committed":"Hello","partial":"","segments":[{"text":"Hello","start":0.0,"end":1.0,"speaker":"A"}],"session_id":"s-1"})");
  }
  stop->store(true);
  // Leaves a change waiting behind the flag, so an emitter that looked at the texts before its
  // flag would emit a third event.
  transcript.set_partial("later");
  // The emitter ends on its flag before its clock goes.
  ASSERT_EQ(emitter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(count(), 2u) << "no event after the stop flag";
}


TEST_F(CommittedTranscript, SpeakerTurnsSplitThePieceBySentence) {
  // Speaker turns live in the session's diarization state, which the fixture's session does not
  // have, so this test brings its own.
  auto with_speakers = std::make_shared<LiveSession>(
      LiveSessionStart{.realtime_session_id = "rt-1",
                       .session_id = "s-1",
                       .api = api,
                       .diarization = std::make_shared<DiarizationState>(api, "rt-1")},
      clock.now());
  {
    std::lock_guard lock(with_speakers->diarization->inner_mutex);
    // B's turn has no end yet, as for someone still speaking; a sentence after 12.0 must still be
    // given to B.
    with_speakers->diarization->inner.turns = {{"A", 10.0, 12.0}, {"B", 12.0, std::nullopt}};
  }
  // Puts the diarized audio at 20 s of 16 kHz samples, past the piece's end at 14.0 on the
  // recording's line.
  with_speakers->diarization->total_samples.store(20 * 16'000);
  // With the offset of 10.0 the first sentence covers 10.0-11.0, inside A's turn, and the second
  // 12.5-13.5, inside B's. The change of speaker at 12.0 falls into the blank between them, which
  // runs from 11.0 to 12.5.
  apply_committed_transcript(ctx, with_speakers,
                             {.start_time = 0.0,
                              .end_time = 4.0,
                              .text = "Hi there. Bye now.",
                              // The service lists the blanks between words as words of their own.
                              .words = {{.text = "Hi", .start = 0.0, .end = 0.5},
                                        {.text = " ", .start = 0.5, .end = 0.6, .type = "spacing"},
                                        {.text = "there.", .start = 0.6, .end = 1.0},
                                        {.text = " ", .start = 1.0, .end = 2.5, .type = "spacing"},
                                        {.text = "Bye", .start = 2.5, .end = 3.0},
                                        {.text = " ", .start = 3.0, .end = 3.1, .type = "spacing"},
                                        {.text = "now.", .start = 3.1, .end = 3.5}}},
                             10.0);
  auto segments = transcript.segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speaker, std::optional<std::string>("A"));
  EXPECT_EQ(segments[1].speaker, std::optional<std::string>("B"));
  EXPECT_EQ(transcript.committed(), "Hi there. Bye now.");
  // TearDown watches the fixture's session only, so the uploads of this one are awaited here.
  EXPECT_TRUE(test::eventually([&] { return with_speakers->transcript_sends_in_flight.load() == 0; }));
}

}  // namespace
}  // namespace fenlo::meeting::live
