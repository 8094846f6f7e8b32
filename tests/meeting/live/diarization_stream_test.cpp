// The diarization stream against the fake cloud over real sockets on 127.0.0.1.
#include "meeting/live/diarization_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api/connection.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_diarization.hpp"
#include "support/log_capture.hpp"
#include "support/waits.hpp"

namespace fenlo::meeting {
namespace {

using Script = fakes::DiarizationConnectionScript;

std::string event(std::string_view type, double timestamp, std::string_view speaker) {
  return nlohmann::json{{"type", type}, {"data", {{"timestamp", timestamp}, {"speaker", speaker}}}}.dump();
}

// Counts lines, not occurrences, so an expected 1 also proves that the message wasn't repeated.
std::size_t count_lines(const test::LogCapture& logs, std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Each test gets a fake cloud and a diarization state for session "rt-7", the id that appears in
// the request paths. The stream runs in the background: audio is fed into the state, and speaker
// turns, flags and log lines are read back from it.
struct StreamFixture : ::testing::Test {
  void SetUp() override {
    fakes::install_diarization(cloud, fake);
    ASSERT_TRUE(cloud.start());
    auto built = api::build_api_client(connection, fakes::make_account_token(fakes::FakeAccount{}), "v1");
    ASSERT_TRUE(built);
    api = std::make_shared<api::ApiClient>(std::move(*built));
    // The client is built first and then pointed at the fake, whose address is known once it has
    // started.
    api->base_url = cloud.http_url();
    state = live::new_diarization_state(api, "rt-7");
  }
  // The stream stops before the cloud it talks to. For tests that stop the stream themselves this
  // is a second stop, which has to be harmless.
  void TearDown() override {
    live::stop_diarization_stream(*state);
    cloud.stop();
  }
  // By default the system clock runs. Tests about reconnecting pass a FakeClock, on which a wait
  // lasts until the test advances it.
  live::DiarizationEnv env(std::shared_ptr<Clock> c = std::make_shared<SystemClock>()) {
    return live::DiarizationEnv{.clock = std::move(c), .finish_limit = std::chrono::milliseconds(2'000)};
  }
  // A set outbox stands for an open connection. After an interruption this can only tell a new
  // connection from the old one if the outbox was cleared in between.
  bool connected() {
    return test::eventually([&] {
      std::lock_guard lock(state->outbox_mutex);
      return state->outbox != nullptr;
    });
  }

  fakes::FakeCloud cloud;
  std::shared_ptr<fakes::FakeDiarization> fake = std::make_shared<fakes::FakeDiarization>();
  api::ApiConnection connection;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<live::DiarizationState> state;
};

TEST_F(StreamFixture, StreamsBufferedAudioTurnsEventsIntoTurnsAndDrainsOnStop) {
  // The 32,000 samples fed first fill 20 frames of 1,600 samples, so the events go out once both
  // the audio buffered before the start and the audio fed after it have arrived.
  fake->scripts = {Script{.events = {event("diarization_speaker_start", 0.5, "SPEAKER_0"),
                                     event("diarization_speaker_end", 1.0, "SPEAKER_0"),
                                     event("diarization_speaker_start", 1.0, "SPEAKER_1")},
                          .after_frames = 20}};
  // 2 s of audio before the connection, of which 1 s was fed before the stream was started.
  live::feed_diarization_audio(*state, std::vector<float>(16'000, 0.1f));
  live::start_diarization_stream(state, env());
  live::feed_diarization_audio(*state, std::vector<float>(16'000, 0.1f));
  ASSERT_TRUE(connected());
  EXPECT_TRUE(state->connected_once);
  // Both turns must be in before the stop, or the checks below would depend on timing.
  EXPECT_TRUE(test::eventually([&] { return live::copy_speaker_turns(*state).size() == 2; }));
  // Half a frame: it can't leave as a full frame and has to be padded and sent by the stop, as the
  // 21st.
  live::feed_diarization_audio(*state, std::vector<float>(800, 0.2f));

  live::stop_diarization_stream(*state);
  EXPECT_TRUE(state->drained);
  EXPECT_FALSE(state->degraded);
  EXPECT_TRUE(diarization_clean(*state));
  auto turns = live::copy_speaker_turns(*state);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], (live::SpeakerTurn{"SPEAKER_0", 0.5, 1.0}));
  EXPECT_EQ(turns[1].speaker, "SPEAKER_1");
  // 16,000 + 16,000 + 800 samples are 2.05 s. The open turn ends there and not at 2.1 s, so the
  // padding of the last frame doesn't count as audio.
  EXPECT_EQ(turns[1].end, 32'800 / 16'000.0) << "open turns close at the end of the audio";

  auto connections = fake->connections();
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_EQ(connections[0].binary_frames.size(), 21u);
  EXPECT_EQ(connections[0].binary_frames.back().size(), live::kDiarizationFrameBytes) << "the 800-sample tail, padded";
  // The end-of-stream message is the one text frame on the connection; audio goes out as binary
  // frames.
  EXPECT_EQ(connections[0].text_frames, (std::vector<std::string>{std::string(live::kDiarizationEndOfStream)}));
  auto session_calls = cloud.requests_to("/api/realtime/sessions/rt-7/diarization-session");
  ASSERT_EQ(session_calls.size(), 1u);
  EXPECT_EQ(session_calls[0].method, "POST");
  EXPECT_TRUE(session_calls[0].header("authorization"));
}

TEST_F(StreamFixture, UnavailableMeansNoConnectionNoRetryAndNoAudio) {
  test::LogCapture logs(live::kDiarizationTarget);
  fake->available = false;
  live::start_diarization_stream(state, env());
  // Waits for the flag first, because audio fed before the service has answered may still be
  // buffered.
  ASSERT_TRUE(test::eventually([&] { return state->disabled.load(); }));
  live::feed_diarization_audio(*state, std::vector<float>(1'600));
  EXPECT_TRUE(state->inner.pending.empty());
  EXPECT_TRUE(fake->connections().empty());
  EXPECT_EQ(cloud.requests_to("/api/realtime/sessions/rt-7/diarization-session").size(), 1u);
  EXPECT_EQ(count_lines(logs, "[diarization] unavailable — recording continues without live speakers"), 1u);
}

TEST_F(StreamFixture, ACloseBeforeTheEndOfStreamIsAnInterruptionAndRenumbersTheNextConnection) {
  test::LogCapture logs(live::kDiarizationTarget);
  // The first connection uses up SPEAKER_0 and SPEAKER_1 and closes after one frame. The second
  // starts again at SPEAKER_0, which may be someone else, so it has to appear as SPEAKER_2.
  fake->scripts = {Script{.events = {event("diarization_speaker_start", 0, "SPEAKER_0"),
                                     event("diarization_speaker_start", 0.1, "SPEAKER_1")},
                          .after_frames = 1,
                          .end = Script::End::close_early},
                   Script{.events = {event("diarization_speaker_start", 0, "SPEAKER_0")}, .after_frames = 1}};
  auto clock = std::make_shared<FakeClock>();
  live::start_diarization_stream(state, env(clock));
  ASSERT_TRUE(connected());
  live::feed_diarization_audio(*state, std::vector<float>(1'600));
  // The sleeper is the stream waiting to reconnect. It stays asleep until the clock is advanced,
  // so the flag and the log can be checked in a steady state.
  ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(10))) << "waiting to reconnect";
  EXPECT_TRUE(state->degraded);
  EXPECT_EQ(count_lines(logs, "[diarization] stream interrupted: server closed before completing the stream"), 1u);
  clock->advance(std::chrono::milliseconds(2'000));
  ASSERT_TRUE(connected());
  // One full frame of 1,600 samples, which the second script needs before it sends its event.
  live::feed_diarization_audio(*state, std::vector<float>(1'600));
  ASSERT_TRUE(test::eventually([&] { return live::copy_speaker_turns(*state).size() == 3; }));
  EXPECT_EQ(live::copy_speaker_turns(*state)[2].speaker, "SPEAKER_2");
}

TEST_F(StreamFixture, SixRefusedHandshakesWaitLongerEachTimeThenGiveUp) {
  test::LogCapture logs(live::kDiarizationTarget);
  // Only the handshake is refused. The session request before it succeeds, so counting those
  // requests counts the attempts.
  cloud.inject("GET", "/diarization/{id}", fakes::Fault::with_status(403), 6);
  auto clock = std::make_shared<FakeClock>();
  live::start_diarization_stream(state, env(clock));
  std::size_t attempts = 0;
  auto session_path = "/api/realtime/sessions/rt-7/diarization-session";
  // Each wait is about 1.7 times the one before: 2,000 ms, 3,400 ms, and so on up to 16,704 ms.
  // Five waits lie between six attempts.
  for (std::int64_t wait : {2'000, 3'400, 5'779, 9'825, 16'704}) {
    ++attempts;
    // Both conditions are needed: the request arrives before the stream goes to sleep, and a
    // sleeper alone doesn't say which attempt it follows. Advancing too early would miss the wait.
    ASSERT_TRUE(test::eventually(
        [&] { return cloud.requests_to(session_path).size() == attempts && clock->sleepers() == 1; }))
        << wait;
    clock->advance(std::chrono::milliseconds(wait - 1));
    // Real time in which a stream that wakes 1 ms too soon would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clock->sleepers(), 1u) << "still waiting 1 ms before " << wait;
    clock->advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(test::eventually([&] { return state->disabled.load(); }));
  EXPECT_EQ(cloud.requests_to(session_path).size(), 6u);
  EXPECT_EQ(count_lines(logs, "[diarization] giving up after 5 reconnect attempts"), 1u);
  EXPECT_FALSE(state->connected_once);
}

TEST_F(StreamFixture, AServiceThatNeverClosesAfterTheEndOfStreamIsCutOffByTheStop) {
  test::LogCapture logs(live::kDiarizationTarget);
  // The service keeps the connection open after the end of the stream, so the stop has to give up
  // by itself. env() sets a finish limit of 2,000 ms on the system clock, so this passes in real
  // time.
  fake->scripts = {Script{.end = Script::End::never_close}};
  live::start_diarization_stream(state, env());
  ASSERT_TRUE(connected());
  live::stop_diarization_stream(*state);
  // A stop that is cut off counts as degraded and not drained, because the service may not have
  // reported its last turns.
  EXPECT_TRUE(state->degraded);
  EXPECT_FALSE(state->drained);
  EXPECT_EQ(count_lines(logs, "[diarization] stop did not drain — offline speaker processing required"), 1u);
}

TEST_F(StreamFixture, SessionErrorsAreInterruptionsWithTheirTexts) {
  test::LogCapture logs(live::kDiarizationTarget);
  // The session request succeeds but its answer carries no URL, so the failure comes before a
  // connection is tried.
  fake->include_url = false;
  auto clock = std::make_shared<FakeClock>();
  live::start_diarization_stream(state, env(clock));
  ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(10)));
  EXPECT_EQ(count_lines(logs, "[diarization] stream interrupted: missing diarization URL"), 1u);
  // Set while the stream sleeps, so it meets the next attempt, which starts after 2,000 ms. The
  // log line must then carry the status, its reason phrase and the body "nope".
  cloud.inject("POST", "/api/realtime/sessions/{id}/diarization-session", fakes::Fault::with_status(404, "nope"), 1);
  clock->advance(std::chrono::milliseconds(2'000));
  ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(10)));
  EXPECT_TRUE(test::eventually([&] {
    return count_lines(logs, "[diarization] stream interrupted: diarization_session 404 Not Found — nope") == 1;
  }));
}

}  // namespace
}  // namespace fenlo::meeting
