// A meeting recording end to end whose speech-to-text socket stays down for longer than the
// replay ring holds, on the fake sound server (tests/support/meeting_rig.hpp without PulseAudio),
// so that it also runs where the Linux sound backend is not built.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "meeting/live/session.hpp"
#include "meeting/recording/module.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rig.hpp"
#include "support/waits.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using test::MeetingRig;

// Noise no stretch of which repeats, so a match of samples is a match of position too.
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  for (auto& v : out) {
    seed = seed * 1'664'525u + 1'013'904'223u;
    v = 0.25f * (static_cast<float>(seed >> 8) / 16'777'216.0f - 0.5f);
  }
  return out;
}

TEST(MeetingEndToEnd, ASocketDownLongerThanTheReplayRingAsksForTheFallback) {
  test::LogCapture log{live::kCommandsTarget};
  // The fake sound server's microphone, fed by the test: the three minutes of the gap go by in
  // seconds.
  MeetingRig rig;
  ASSERT_TRUE(rig.ready()) << "the fake cloud did not start";
  auto mic = std::make_shared<platform::fake::AudioDevice>(
      "Mic", platform::StreamConfig{1, 16'000, platform::SampleFormat::F32});
  rig.core->audio_host->set_input_devices({mic});
  rig.core->audio_host->set_default_input(mic);
  rig.stt->script({fakes::SttAwaitAudio{.chunks = 1},
                   fakes::SttSend{fakes::stt_committed("Before the long gap.", 0.25, 1.25)},
                   fakes::SttAwaitAudio{.chunks = 20}, fakes::SttDrop{}});

  auto started = rig.start("Long gap", true, false);
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->at("session_id").get<std::string>();
  auto live = rig.core->core.recording().live_sessions().find_live_session(id);
  ASSERT_TRUE(live);
  ASSERT_TRUE(rig.stt->wait_until([](const auto& c) { return !c.empty(); }, 30s));
  rig.refuse_tokens.store(true);
  rig.stt->script({fakes::SttAwaitAudio{.chunks = 1},
                   fakes::SttSend{fakes::stt_committed("After the long gap.", 0.5, 1.5)}});

  // Real time until the first connection has committed a piece and gone.
  const auto sound = noise(200 * 16'000, 7);
  std::size_t fed = 0;
  auto feed = [&](std::size_t n) {
    for (const std::size_t end = std::min(sound.size(), fed + n); fed < end;) {
      const std::size_t piece = std::min<std::size_t>(1'600, end - fed);
      ASSERT_TRUE(mic->deliver(std::span<const float>(sound).subspan(fed, piece)));
      fed += piece;
    }
  };
  ASSERT_TRUE(test::eventually([&] {
    feed(800);
    std::this_thread::sleep_for(50ms);
    return log.contains("[scribe] unexpected close — signalling reconnect");
  }, 60s));
  ASSERT_EQ(rig.last_segments().size(), 1u);
  // Then more than the ring holds, as fast as the pipeline takes it, while no connection can be made.
  feed(sound.size());
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(live->replay_mutex);
    return live->replay.dropped + live->replay.samples.size() == sound.size();
  }, 120s)) << "the pipeline took everything";
  ASSERT_TRUE(test::eventually([&] { return log.contains("[scribe-reconnect] token mint failed (attempt 1)"); }, 30s));
  rig.refuse_tokens.store(false);
  ASSERT_TRUE(test::eventually([&] { return rig.last_segments().size() == 2; }, 90s)) << rig.last_segments().dump();
  EXPECT_TRUE(log.contains("[scribe-reconnect] gap exceeds 180s replay window — full re-transcription required"));
  // On a slow machine the second segment can come before the replay's end has gone out: the
  // whole ring reaches the service before the stop.
  ASSERT_TRUE(test::eventually([&] { return rig.stt_audio(1).size() >= 2 * live::kReplaySamples; }, 90s));
  auto stopped = rig.stop(id);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, MeetingRig::kMeetingId);

  const auto stops = rig.realtime->stops(MeetingRig::kRealtimeId);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].value("fallbackMode", false), true) << "the transcript has a hole the service must fill";

  // The new connection heard the ring, the file's last 180 s, and its times count from there.
  const auto pcm = test::wav_pcm_bytes(rig.recording_dir(id) / "mixed.wav");
  ASSERT_EQ(pcm.size(), 2 * sound.size());
  const auto segments = rig.last_segments();
  ASSERT_EQ(segments.size(), 2u);
  test::expect_continuous(segments);
  const double offset = segments[1].at("start").get<double>() - 0.5;
  const auto first = static_cast<std::size_t>(std::lround(offset * 16'000.0));
  EXPECT_EQ(first, sound.size() - live::kReplaySamples) << "the replay began at the ring's oldest sample";
  EXPECT_DOUBLE_EQ(segments[1].at("end").get<double>(), offset + 1.5);
  const auto after = rig.stt_audio(1);
  EXPECT_EQ(after.size(), pcm.size() - 2 * first);
  EXPECT_TRUE(after == pcm.substr(2 * first, after.size())) << "the replay is the file from its first sample";
}

}  // namespace
}  // namespace fenlo::meeting
