// The live transcription connection and the live setup of a started recording, against the fake
// cloud (realtime endpoints, the token and heartbeat calls) and the fake speech-to-text WebSocket
// over real sockets: the language codes, the back-off, the replay with the time offset of the
// first replayed sample, the outcomes of the setup and a dropped connection's one reconnect.
#include "meeting/recording/live_setup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_realtime.hpp"
#include "fakes/fake_stt.hpp"
#include "meeting/live/feed.hpp"
#include "meeting/live/transcription.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRealtime;
using fakes::FakeStt;

TEST(LiveTranscription, LanguageCodesAndBackOff) {
  const std::pair<const char*, const char*> codes[] = {
      {"swe", "sv"}, {"deu", "de"}, {"nor", "no"}, {"kor", "ko"}, {"SWE", "SWE"},
      {"de-AT", "de-AT"}, {"sv", "sv"}, {"", ""}, {"swed", "swed"},
  };
  for (const auto& [in, out] : codes) EXPECT_EQ(live::to_scribe_language_code(in), out) << in;
  std::vector<long> waits;
  for (std::uint32_t a = 0; a < 11; ++a) waits.push_back(static_cast<long>(live::reconnect_wait(a).count()));
  EXPECT_EQ(waits, (std::vector<long>{1000, 1500, 2250, 3375, 5062, 7593, 11390, 17085, 25628, 30000, 30000}));
  EXPECT_EQ(live::reconnect_wait(1000).count(), 30000);
}

class LiveSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.route("POST", "/api/realtime/sessions/{id}/elevenlabs-token", [this](const fakes::Request&) {
      ++tokens;
      nlohmann::json answer = {{"token", "stt-token"}};
      if (token_language) answer["language"] = *token_language;
      return fakes::Response::json(answer);
    });
    cloud.route("POST", "/api/realtime/sessions/{id}/heartbeat",
                [](const fakes::Request&) { return fakes::Response::json(nlohmann::json::object()); });
    cloud.route("POST", "/api/realtime/sessions/{id}/transcript",
                [](const fakes::Request&) { return fakes::Response::json(nlohmann::json::object()); });
    ASSERT_TRUE(cloud.start());
    realtime = FakeRealtime::install(cloud);
    stt = FakeStt::install(cloud, "stt-token");
    connection.set_api_base_url(cloud.http_url());
    session_id = make_recording_session_id(clock.wall_now());
    auto writer = store.create_recording({.session_id = session_id, .started_at = clock.wall_now()}, std::nullopt);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(store.finalize_recording_wav(std::move(*writer)));
    peers.ctx.scribe_endpoint = [port = cloud.port()] {
      return *stt::ScribeEndpoint::plain(fmt::format("127.0.0.1:{}", port));
    };
    peers.ctx.transcript = [this] { return &transcript; };
    peers.ctx.shutdown = shutdown.get_token();
    peers.start_diarization = [](const std::shared_ptr<live::DiarizationState>&, live::DiarizationEnv) {};
  }
  void TearDown() override {
    // A reconnect task waits on its signal: wake it so it sees the stop and ends before the
    // runtime does (its frame holds the session that holds the signal).
    if (auto live = slot.find_live_session(session_id)) made.push_back(live);
    for (auto& live : made) {
      live->stopped->store(true);
      live->reconnect_signal->raise();
    }
    shutdown.request_stop();
    std::this_thread::sleep_for(200ms);
    runtime.shutdown(5s);
  }

  recording::LiveSetupOutcome set_up(recording::MeetingRecordingStartArgs args, std::string language = "swe") {
    auto done = boost::asio::co_spawn(runtime.executor(), set_up_live_session(peers, session_id, args, language, nullptr),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    return done.get();
  }
  recording::MeetingRecordingStartArgs signed_in() {
    return {.token = fakes::make_account_token(me), .folder_prefix = "/team", .api_version = "8.0.0"};
  }
  std::shared_ptr<live::LiveSession> bare_live() {
    auto built = api::build_api_client(connection, fakes::make_account_token(me), "8.0.0");
    EXPECT_TRUE(built);
    auto live = std::make_shared<live::LiveSession>(
        live::LiveSessionStart{.realtime_session_id = "rt-x",
                         .session_id = session_id,
                         .api = std::make_shared<api::ApiClient>(std::move(*built))},
        clock.now());
    made.push_back(live);
    return live;
  }
  Result<void> connect(const std::shared_ptr<live::LiveSession>& live, std::optional<double> start) {
    auto done = boost::asio::co_spawn(
        runtime.executor(), live::connect_live_transcription(peers.ctx, live, "stt-token", "sv", {}, start),
        boost::asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    return done.get();
  }
  static std::vector<float> tone(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>((i % 1600) / 1600.0 - 0.5);
    return out;
  }
  std::string replayed_pcm(std::size_t connection = 0) {
    std::string all;
    auto c = stt->connections();
    if (c.size() <= connection) return all;
    for (const auto& a : c[connection].audio) all += a;
    return all;
  }

  fakes::FakeCloud cloud;
  // A member, so the runtime's threads are gone (TearDown) before the capture is.
  test::LogCapture log{live::kCommandsTarget};
  std::shared_ptr<FakeRealtime> realtime;
  std::shared_ptr<FakeStt> stt;
  api::ApiConnection connection;
  fakes::FakeAccount me;
  FakeClock clock;
  SystemClock real_clock;
  test::TempDir data;
  persist::FileWriter file_writer;
  store::RecordingStore store{data.path(), file_writer, clock};
  Runtime runtime{nullptr, nullptr, real_clock};
  live::LiveSessionSlot slot;
  upload::FolderLock folder_lock;
  stt::LiveTranscript transcript;
  std::stop_source shutdown;
  std::vector<std::shared_ptr<live::LiveSession>> made;
  std::atomic<int> tokens{0};
  // What the fake's speech-to-text tokens say of the language; none: they name none.
  std::optional<std::string> token_language = "deu";
  recording::LiveSetupPeers peers{.ctx = {.runtime = &runtime, .clock = &clock, .store = &store, .slot = &slot},
                       .api = connection,
                       .folder_lock = folder_lock,
                       .diarization = {}};
  std::string session_id;
};

TEST_F(LiveSetup, OutcomesBeforeTheLiveSessionExists) {
  auto blank = signed_in();
  blank.folder_prefix = "   ";
  auto none = set_up(blank);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(cloud.requests().empty()) << "a blank folder makes no call";
  EXPECT_TRUE(log.lines().empty());

  cloud.inject("POST", "/api/realtime/sessions", fakes::Fault::with_status(401, "no"), 1);
  auto refused = set_up(signed_in());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("create_session 401")) << refused.error();
  EXPECT_EQ(slot.find_live_session(session_id), nullptr);
}

TEST_F(LiveSetup, ATokenFailureKeepsTheLiveSessionAndItsAudio) {
  cloud.inject("POST", "/api/realtime/sessions/{id}/elevenlabs-token", fakes::Fault::with_status(500, "down"), 1);
  realtime->set_next_session("rt-7", "meeting-7", "nb-7");
  auto outcome = set_up(signed_in());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, std::optional<std::string>("meeting-7"));
  auto live = slot.find_live_session(session_id);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->connected.load());
  EXPECT_TRUE(live->needs_full_retranscription.load());
  EXPECT_TRUE(log.contains("[realtime] live transcription unavailable; retaining audio and retrying: elevenlabs_token: "
                           "elevenlabs_token 500"));
  auto meta = store.load_recording(session_id);
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_TRUE(meta->realtime);
  EXPECT_EQ(meta->realtime->session_id, "rt-7");

  // Live audio still goes out.
  std::vector<float> pending;
  bool primed = false;
  auto audio = tone(live::kBatchSamples);
  live::feed_live_audio(&peers.ctx, session_id, pending, audio, primed, false);
  ASSERT_TRUE(test::eventually([&] { return realtime->chunks("rt-7").size() == 5; }));

  // The reconnect task woken by the failure connects after its first wait, with the token's language.
  ASSERT_TRUE(clock.wait_for_sleepers(3, 10s)) << "the sender, the heartbeat and the reconnect wait";
  clock.advance(1s);
  ASSERT_TRUE(test::eventually([&] { return live->connected.load(); }, 20s));
  ASSERT_TRUE(test::eventually([&] { return stt->connections().size() == 1; }));
  auto c = stt->connections();
  EXPECT_NE(std::find(c[0].query.begin(), c[0].query.end(), std::pair<std::string, std::string>{"language_code", "de"}),
            c[0].query.end());
}

TEST_F(LiveSetup, AReconnectWhoseTokenNamesNoLanguageKeepsTheStartsLanguage) {
  token_language.reset();
  cloud.inject("POST", "/api/realtime/sessions/{id}/elevenlabs-token", fakes::Fault::with_status(500, "down"), 1);
  ASSERT_TRUE(set_up(signed_in(), "eng"));
  auto live = slot.find_live_session(session_id);
  ASSERT_TRUE(live);
  ASSERT_FALSE(live->connected.load());
  ASSERT_TRUE(clock.wait_for_sleepers(3, 10s)) << "the sender, the heartbeat and the reconnect wait";
  clock.advance(1s);
  ASSERT_TRUE(test::eventually([&] { return live->connected.load(); }, 20s));
  ASSERT_TRUE(test::eventually([&] { return stt->connections().size() == 1; }));
  auto c = stt->connections();
  EXPECT_NE(std::find(c[0].query.begin(), c[0].query.end(), std::pair<std::string, std::string>{"language_code", "en"}),
            c[0].query.end());
}

TEST_F(LiveSetup, ReplayStartsAtTheFirstSampleTheRingStillHolds) {
  stt->script({fakes::SttAwaitAudio{.chunks = 1}, fakes::SttSend{fakes::stt_committed("hi", 0.5, 1.0)}});
  auto live = bare_live();
  // 200 s of audio: the ring holds the last 180 s, from 20 s on.
  const auto second = tone(16'000);
  for (int s = 0; s < 200; ++s) live::stream_live_samples(*live, second);
  ASSERT_EQ(live->replay.dropped, 320'000u);
  ASSERT_TRUE(connect(live, 0.0));
  EXPECT_TRUE(live->connected.load());
  EXPECT_TRUE(live->needs_full_retranscription.load());
  EXPECT_TRUE(log.contains("[scribe-reconnect] gap exceeds 180s replay window"));
  ASSERT_TRUE(stt->wait_until([](const auto& c) { return !c.empty() && c[0].audio.size() >= 176; }));
  EXPECT_EQ(replayed_pcm().size(), live::kReplaySamples * 2) << "the whole ring";
  ASSERT_TRUE(test::eventually([&] { return transcript.segments().size() == 1; }));
  EXPECT_NEAR(*transcript.segments()[0].start, 20.5, 1e-9) << "times count from the first replayed sample";
}

TEST_F(LiveSetup, ReplayCoversOnlyTheGapAfterTheLastCommit) {
  auto live = bare_live();
  const auto all = tone(100 * 16'000);
  live::stream_live_samples(*live, all);
  ASSERT_TRUE(connect(live, 95.5));
  EXPECT_FALSE(live->needs_full_retranscription.load());
  EXPECT_TRUE(log.contains("[scribe-reconnect] replaying 4.50s of gap audio from 95.50s"));
  ASSERT_TRUE(stt->wait_until([](const auto& c) {
    std::size_t bytes = 0;
    for (const auto& a : c.empty() ? std::vector<std::string>{} : c[0].audio) bytes += a.size();
    return bytes >= 72'000 * 2;
  }));
  EXPECT_EQ(replayed_pcm(), live::encode_pcm16(std::span<const float>(all).subspan(all.size() - 72'000)));
}

TEST_F(LiveSetup, ADroppedConnectionGetsOneReconnectThatReplaysFromTheLastCommit) {
  stt->script({fakes::SttAwaitAudio{.chunks = 1}, fakes::SttSend{fakes::stt_committed("one", 0.0, 2.0)},
               fakes::SttPause{200ms}, fakes::SttDrop{}});
  realtime->set_next_session("rt-9", "meeting-9", "nb-9");
  std::vector<float> pending;
  bool primed = false;
  ASSERT_TRUE(set_up(signed_in()));
  auto live = slot.find_live_session(session_id);
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->connected.load());
  // The fake takes its script when it serves a connection, which may come after the client saw
  // the handshake: only then is the script for the next one given.
  ASSERT_TRUE(test::eventually([&] { return stt->connections().size() == 1; }));
  stt->script({});  // the next connection only listens
  live::feed_live_audio(&peers.ctx, session_id, pending, tone(3 * 16'000), primed, false);
  // The close is seen by its line: the flag it drops may be up again by the time a test looks.
  ASSERT_TRUE(
      test::eventually([&] { return log.contains("[scribe] unexpected close — signalling reconnect"); }, 20s));
  live->reconnect_signal->raise();  // a second raise during the cycle adds nothing
  ASSERT_TRUE(clock.wait_for_sleepers(3, 10s));
  // On a loaded machine the reconnect may reach its 1 s wait after the others: move time on in
  // steps until it has reconnected (the sender's first round and the heartbeat are further off).
  bool reconnected = false;
  for (int step = 0; step < 4 && !reconnected; ++step) {
    clock.advance(1s);
    reconnected = test::eventually(
        [&] { return log.contains("[scribe-reconnect] success after 1 attempts (offset 2.00s)"); }, 10s);
  }
  ASSERT_TRUE(reconnected);
  EXPECT_TRUE(live->connected.load());
  EXPECT_TRUE(log.contains("[scribe-reconnect] replaying 1.00s of gap audio from 2.00s"));
  EXPECT_FALSE(live->needs_full_retranscription.load()) << "the replay covered the gap";
  // As above, the fake may list the connection a moment after the client saw its handshake.
  EXPECT_TRUE(test::eventually([&] { return stt->connections().size() == 2; })) << stt->connections().size();
  EXPECT_EQ(tokens.load(), 2);
  std::size_t starts = 0;
  for (const auto& line : log.lines()) starts += line.find("[scribe-reconnect] starting") != std::string::npos;
  EXPECT_LE(starts, 2u);
}


TEST_F(LiveSetup, ARefusedTokenEndsRetriesAndAStopDuringTheWaitAborts) {
  cloud.route("POST", "/api/realtime/sessions/{id}/elevenlabs-token", [this](const fakes::Request&) {
    ++tokens;
    return fakes::Response::text("gone", 404);
  });
  auto live = bare_live();
  boost::asio::co_spawn(runtime.executor(), live::run_scribe_reconnect(peers.ctx, live), boost::asio::detached);
  live->reconnect_signal->raise();
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  clock.advance(1s);
  ASSERT_TRUE(test::eventually(
      [&] { return log.contains("[scribe-reconnect] paused; live transcription needs a new sign-in"); }, 20s));
  EXPECT_TRUE(log.contains("[scribe-reconnect] backend refused live transcription (Some(404)); stopping retries"));
  EXPECT_TRUE(live->transcription_refused.load());
  EXPECT_TRUE(live->needs_full_retranscription.load());
  EXPECT_TRUE(store.has_automatic_upload_marker(session_id));
  EXPECT_EQ(tokens.load(), 1);

  // Later signals pause at once, without asking the service.
  live->reconnect_signal->raise();
  ASSERT_TRUE(test::eventually([&] {
    std::size_t paused = 0;
    for (const auto& line : log.lines()) paused += line.find("paused; live transcription") != std::string::npos;
    return paused == 2;
  }));
  EXPECT_EQ(tokens.load(), 1);

  // A fresh session whose cycle is stopped while it waits.
  auto other = bare_live();
  boost::asio::co_spawn(runtime.executor(), live::run_scribe_reconnect(peers.ctx, other), boost::asio::detached);
  other->reconnect_signal->raise();
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  other->stopped->store(true);
  clock.advance(1s);
  ASSERT_TRUE(test::eventually([&] { return log.contains("[scribe-reconnect] aborting (recording stopped)"); }));
  EXPECT_EQ(tokens.load(), 1);
}

}  // namespace
}  // namespace fenlo::meeting
