// The live audio on its way to the service, against the fake cloud over real sockets: the cut
// into numbered batches, the backlog of a late session, the replay ring's cap, the first send's
// retries and its status rules, the memory cap read back from mixed.wav, and the sender's pauses.
#include "meeting/live/audio_batches.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/base64.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_realtime.hpp"
#include "meeting/live/drain.hpp"
#include "meeting/live/feed.hpp"
#include "support/api_at_fake_cloud.hpp"
#include "support/clocks.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace fenlo::meeting::live {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRealtime;

// A sawtooth from -0.5 up to 0.4995 that starts over every 2,000 samples. Neither a chunk of
// 16,384 samples nor a batch of 81,920 is a multiple of 2,000, so swapped neighbours change the
// bytes and fail a comparison. Passing from continues the wave where an earlier call ended.
std::vector<float> ramp(std::size_t n, std::size_t from = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(((from + i) % 2000) / 2000.0 - 0.5);
  return out;
}

// Plays the part of the pipeline: it owns the leftover samples and the primed flag that
// feed_live_audio works with, and places a live session in the slot where the live side looks for
// it. Sends run in the background, so a test feeds, waits with settled(), and then looks at the
// session, the store or the fake service.
class AudioBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.start());
    fake = FakeRealtime::install(cloud);
    api = test::api_at_fake_cloud(cloud, connection, fakes::make_account_token(me));
    ASSERT_TRUE(api);
    api->owner = test::owner_of(me);
    new_recording("rt-1");
  }
  // A fresh recording and live session in the slot (the clock moves on for a new id).
  void new_recording(std::string realtime_id) {
    clock.advance(1s);
    // The leftover samples and the primed flag belong to one session; kept over, they would mix
    // the previous recording's audio into the new one.
    pending.clear();
    primed = false;
    session_id = make_recording_session_id(clock.wall_now());
    auto writer = store.create_recording({.session_id = session_id, .started_at = clock.wall_now()}, std::nullopt);
    ASSERT_TRUE(writer);
    recording.emplace(std::move(*writer));
    live = std::make_shared<LiveSession>(
        LiveSessionStart{.realtime_session_id = realtime_id, .session_id = session_id, .api = api}, clock.now());
    slot.put(live);
  }
  // Background sends use the session, and through it the API client, so they must have ended
  // before the fixture's members are destroyed.
  void TearDown() override {
    live->stopped->store(true);
    ASSERT_TRUE(test::eventually([&] { return live->audio_sends_in_flight.load() == 0; }));
  }

  // Feeds like the pipeline: the samples go to mixed.wav and to the live side.
  void feed(std::span<const float> samples, bool drop = false) {
    // Goes to mixed.wav first, so a batch that later loses its audio in memory can be read back
    // from the file.
    ASSERT_TRUE(store.append_recording_samples(*recording, samples));
    feed_live_audio(&ctx, session_id, pending, samples, primed, drop);
  }
  // Zero in flight means that the first sends have ended, not that they succeeded. Batches the
  // service did not take are still counted by pending_batches().
  bool settled(std::chrono::milliseconds limit = 10s) {
    return test::eventually([&] { return live->audio_sends_in_flight.load() == 0; }, limit);
  }
  std::size_t pending_batches() {
    std::lock_guard lock(live->pending_batches_mutex);
    return live->pending_batches.size();
  }
  // Uses the same encoder as the code under test, so byte comparisons check order and
  // completeness. The encoding itself is checked by Pcm16ClampsScalesAndTruncates.
  std::string pcm_of(std::span<const float> samples) { return encode_pcm16(samples); }

  fakes::FakeCloud cloud;
  std::shared_ptr<FakeRealtime> fake;
  api::ApiConnection connection;
  fakes::FakeAccount me;
  std::shared_ptr<api::ApiClient> api;
  // The store is built from data, file_writer and clock, and ctx points at runtime, clock, store
  // and slot, so those have to be declared ahead of their users.
  test::StepClock clock{test::StepClock::kThreaded};
  test::TempDir data;
  persist::FileWriter file_writer;
  store::RecordingStore store{data.path(), file_writer, clock};
  SystemClock real_clock;  // the runtime's bounded joins at teardown
  Runtime runtime{nullptr, nullptr, real_clock};
  LiveSessionSlot slot;
  LiveFeedContext ctx{.runtime = &runtime, .clock = &clock, .store = &store, .slot = &slot};
  std::string session_id;
  // Optional so that a test can move the writer out to finalize the WAV and then clear it.
  std::optional<store::RecordingWriter> recording;
  std::shared_ptr<LiveSession> live;
  std::vector<float> pending;
  bool primed = false;
};

// Samples are clamped to -1..1, multiplied by 32,767 and cut towards zero: 0.5 gives 16,383.5 and
// becomes 16,383, -0.5 becomes -16,383, and 2.0 becomes 32,767. The lowest value is thus -32,767,
// not -32,768. NaN becomes 0.
TEST(AudioBatchCodec, Pcm16ClampsScalesAndTruncates) {
  const std::vector<float> in{0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, std::nanf("")};
  const std::vector<std::int16_t> want{0, 32767, -32767, 32767, -32767, 16383, -16383, 0};
  const auto bytes = encode_pcm16(in);
  ASSERT_EQ(bytes.size(), 2 * in.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The low byte comes first. The casts to uint8_t keep a negative char from being sign-extended
    // and overwriting the high byte.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                             (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    EXPECT_EQ(v, want[i]) << i;
  }
}

// A batch is 81,920 samples, cut into five chunks of 16,384, and next_chunk_index counts chunks,
// so three batches bring it to 15. The last 20,000 samples need two chunks, 32,768 samples, of
// which 12,768 are silence.
TEST_F(AudioBatches, CutsFullBatchesWithAscendingIndicesAndPadsTheLast) {
  auto audio = ramp(3 * kBatchSamples + 20'000);
  std::span<const float> all(audio);
  feed(all.subspan(0, kBatchSamples - 1));
  EXPECT_EQ(live->next_chunk_index.load(), 0u) << "81,919 samples cut no batch";
  feed(all.subspan(kBatchSamples - 1, 1));
  EXPECT_EQ(live->next_chunk_index.load(), 5u);
  EXPECT_TRUE(pending.empty());
  feed(all.subspan(kBatchSamples, 2 * kBatchSamples + 20'000));
  EXPECT_EQ(live->next_chunk_index.load(), 15u);
  EXPECT_EQ(pending.size(), 20'000u);
  queue_last_audio_batch(&ctx, session_id, pending);
  EXPECT_EQ(live->next_chunk_index.load(), 17u) << "20,000 samples are padded to two chunks";
  ASSERT_TRUE(settled());
  EXPECT_EQ(pending_batches(), 0u);

  auto chunks = fake->chunks("rt-1");
  ASSERT_EQ(chunks.size(), 17u);
  std::string got;
  // Joining the chunks gives back the audio only if they come out in ascending index order, so
  // this checks the numbering as well.
  for (const auto& [index, pcm] : chunks) got += pcm;
  auto padded = audio;
  padded.resize(17 * store::kChunkSamples, 0.0f);
  EXPECT_EQ(got, pcm_of(padded)) << "the service holds the audio, the last batch padded with silence";
}

TEST_F(AudioBatches, BacklogOfALateSessionIsStreamedOnceAndCut) {
  // With an empty slot there is no session to send to, and the feed has to keep the samples in
  // pending.
  slot.clear();
  auto audio = ramp(12 * 16'000);
  for (std::size_t at = 0; at < audio.size(); at += 800) feed(std::span<const float>(audio).subspan(at, 800));
  EXPECT_EQ(pending.size(), audio.size()) << "audio waits while the start may still set a session up";
  EXPECT_FALSE(primed);
  slot.put(live);
  const std::vector<float> tick(800, 0.25f);
  // The first feed that finds the session takes over the backlog: 192,000 waiting samples plus 800
  // make 192,800. That is two full batches, 163,840 samples or ten chunks, with 28,960 left to
  // wait.
  feed(tick);
  {
    std::lock_guard lock(live->replay_mutex);
    EXPECT_EQ(live->replay.samples.size(), audio.size() + tick.size()) << "the backlog and the tick, once";
  }
  EXPECT_EQ(live->next_chunk_index.load(), 10u) << "two batches at once";
  // Now that the session is primed, this tick may add just its own 800 samples to the replay;
  // streaming the backlog again would add 192,000 more.
  feed(tick);
  std::lock_guard lock(live->replay_mutex);
  EXPECT_EQ(live->replay.samples.size(), audio.size() + 2 * tick.size());
}

TEST_F(AudioBatches, ReplayRingStaysWithinThreeMinutes) {
  live->live_audio_stopped.store(true);  // only the ring matters here
  primed = true;
  const std::vector<float> second(16'000, 0.1f);
  // 190 s at 16,000 samples per second are fed into a ring of 180 s. The oldest 10 s, 160,000
  // samples, fall out and are counted in dropped.
  for (int s = 0; s < 190; ++s) stream_live_samples(*live, second);
  std::lock_guard lock(live->replay_mutex);
  EXPECT_EQ(live->replay.samples.size(), kReplaySamples);
  EXPECT_EQ(live->replay.dropped, 10u * 16'000);
}

TEST_F(AudioBatches, RetriesWithGrowingPausesThenLogsSuccess) {
  test::LogCapture log(kCommandsTarget);
  // Three failures for four attempts: the last attempt succeeds, so the batch is acknowledged
  // without help from the sender.
  cloud.inject("POST", "/api/realtime/sessions/{id}/audio", fakes::Fault::with_status(500, "busy"), 3);
  auto audio = ramp(kBatchSamples);
  feed(audio);
  ASSERT_TRUE(settled());
  EXPECT_EQ(pending_batches(), 0u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(log.contains(fmt::format("debug [realtime] send_audio chunk 0 attempt {}/4 failed: send_audio 500", attempt)))
        << attempt;
  }
  EXPECT_TRUE(log.contains("info [realtime] send_audio chunk 0 ok on attempt 4"));
  std::vector<Clock::Duration> pauses;
  // The clock records other sleeps too; those under 100 ms are left out, so that only the retry
  // pauses remain, doubling from 500 ms.
  for (auto d : clock.sleeps()) if (d >= 100ms) pauses.push_back(d);
  EXPECT_EQ(pauses, (std::vector<Clock::Duration>{500ms, 1s, 2s}));
}

// Three answers that end live sending in different ways. An ignored chunk stops live audio without
// marking the recording; a 404 stops it, rejects the session and leaves the upload marker; a 401
// also leaves the marker, but live audio isn't stopped and the session waits for sign-in. In all
// three the batch is kept.
TEST_F(AudioBatches, StatusRulesOfTheFirstSend) {
  struct Case {
    const char* name;
    fakes::Fault fault;
    bool live_audio_stopped;
    bool marker;
    bool awaiting_sign_in;
  };
  const Case cases[] = {
      {"ignored", {}, true, false, false},
      {"404", fakes::Fault::with_status(404, "gone"), true, true, false},
      {"401", fakes::Fault::with_status(401, "no"), false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags stay set on a session and the marker is looked up by session id, so each case
    // needs a new recording.
    new_recording("rt-rule-" + std::to_string(n++));
    if (std::string_view(c.name) == "ignored") {
      fake->script(FakeRealtime::Call::audio, {.flag = true});
    } else {
      // Injected without a count, the fault answers each retry until clear_faults() removes it. It
      // is cleared only after the sends have settled, so no late retry gets through.
      cloud.inject("POST", "/api/realtime/sessions/{id}/audio", c.fault);
    }
    feed(ramp(kBatchSamples));
    ASSERT_TRUE(settled());
    cloud.clear_faults();
    EXPECT_EQ(pending_batches(), 1u) << "the batch stays for the upload";
    EXPECT_EQ(live->live_audio_stopped.load(), c.live_audio_stopped);
    EXPECT_EQ(live->rejected.load(), c.marker);
    EXPECT_EQ(is_awaiting_sign_in(*live), c.awaiting_sign_in);
    EXPECT_EQ(store.has_automatic_upload_marker(session_id), c.marker);
  }
}

TEST_F(AudioBatches, MemoryCapReleasesTheOldestAndResendReadsMixedWav) {
  cloud.inject("POST", "/api/realtime/sessions/{id}/audio", fakes::Fault::with_status(503));
  // Each batch is about 218 KiB of base64: well over 64 MiB after 310 batches. Every one is
  // sent four times before it is kept: 32 batches are 128 requests of that size, which a loaded
  // machine (and more so an emulated socket layer) takes far longer than one batch to answer.
  const std::size_t batches = 310;
  const auto bound = 120s;
  auto audio = ramp(batches * kBatchSamples);
  for (std::size_t b = 0; b < batches; ++b) {
    feed(std::span<const float>(audio).subspan(b * kBatchSamples, kBatchSamples));
    // Waits after every 32nd batch, which limits how many large requests are open at once. 310
    // isn't a multiple of 32, so the last 22 batches are covered by the wait after the loop.
    if (b % 32 == 31) {
      ASSERT_TRUE(settled(bound));
    }
  }
  ASSERT_TRUE(settled(bound));
  // One more batch triggers the cap with nothing older in flight.
  cloud.clear_faults();
  // Four failures are exactly the four attempts of the extra batch: it is kept like the others,
  // and the drain rounds below meet a service that accepts.
  cloud.inject("POST", "/api/realtime/sessions/{id}/audio", fakes::Fault::with_status(503), 4);
  auto more = ramp(kBatchSamples, batches * kBatchSamples);
  feed(more);
  ASSERT_TRUE(settled(bound));
  std::size_t held = 0;
  std::size_t released_first = 0;
  {
    std::lock_guard lock(live->pending_batches_mutex);
    // Releasing a batch drops its audio but not its entry, so all 311 batches are still listed and
    // can be sent again.
    ASSERT_EQ(live->pending_batches.size(), batches + 1);
    ASSERT_FALSE(live->pending_batches.begin()->second.audio) << "the oldest lost its audio first";
    // Walks from the oldest batch on. held stays 0 until the first batch that still has audio, so
    // released_first counts the unbroken run of released batches at the front.
    for (const auto& [index, batch] : live->pending_batches) {
      if (batch.audio) held += (*batch.audio)->size();
      else if (held == 0) released_first++;
    }
  }
  EXPECT_LE(held, kPendingAudioCap);
  EXPECT_GT(released_first, 0u);
  // The WAV is finalized before the drain, which has to read the released batches from it.
  ASSERT_TRUE(store.finalize_recording_wav(std::move(*recording)));
  recording.reset();

  // The promise turns the callback into a wait, so the next round starts only after the last one
  // has reported. The limit of 40 rounds keeps a drain that makes no progress from looping
  // forever.
  for (int r = 0; r < 40 && pending_batches() > 0; ++r) {
    std::promise<void> p;
    auto f = p.get_future();
    start_audio_drain_round(runtime.blocking_executor(), live, store, [&p](DrainRound) { p.set_value(); });
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  }
  EXPECT_EQ(pending_batches(), 0u);
  auto chunks = fake->chunks("rt-1");
  std::string got;
  for (const auto& [index, pcm] : chunks) got += pcm;
  audio.insert(audio.end(), more.begin(), more.end());
  EXPECT_EQ(got, pcm_of(audio)) << "released batches were read back from mixed.wav byte for byte";
}

// Failing rounds double the wait up to 60 s: 5 s grows to 10, 20, 40, then 60 in place of 80. An
// acknowledged round returns to 1 s and an idle one to 5 s, however long the wait was; a round
// without progress doubles too, 1 s to 2 s.
TEST(AudioBatchSender, PausesGrowWhileRoundsFail) {
  Clock::Duration wait = 5s;
  std::vector<Clock::Duration> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(wait = next_sender_wait(wait, SenderRound::awaiting_sign_in));
  EXPECT_EQ(seen, (std::vector<Clock::Duration>{10s, 20s, 40s, 60s, 60s}));
  EXPECT_EQ(next_sender_wait(60s, SenderRound::acknowledged), 1s);
  EXPECT_EQ(next_sender_wait(60s, SenderRound::nothing_pending), 5s);
  EXPECT_EQ(next_sender_wait(1s, SenderRound::no_progress), 2s);
}

TEST_F(AudioBatches, SenderResendsAfterTransientFailuresUntilTheServiceHoldsEverything) {
  // Twelve failures, four attempts for each of three batches, so the first sends use them up and
  // leave all three pending.
  cloud.inject("POST", "/api/realtime/sessions/{id}/audio", fakes::Fault::with_status(502), 4 * 3);
  auto audio = ramp(3 * kBatchSamples);
  feed(audio);
  ASSERT_TRUE(settled());
  EXPECT_EQ(pending_batches(), 3u);
  // Started only after the first sends have ended, so whatever the service receives from here on
  // is the sender's work.
  boost::asio::co_spawn(runtime.executor(), run_audio_batch_sender(ctx, live), boost::asio::detached);
  ASSERT_TRUE(test::eventually([&] { return pending_batches() == 0; }, 30s));
  std::string got;
  for (const auto& [index, pcm] : fake->chunks("rt-1")) got += pcm;
  EXPECT_EQ(got, pcm_of(audio));
}

}  // namespace
}  // namespace fenlo::meeting::live
