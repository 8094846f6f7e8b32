// A recording of two hours, simulated on the fake audio host with the live side against the fake
// cloud (support/long_recording.hpp). Resident memory must stay flat once the replay ring is
// full, and with the audio endpoint failing the batches' audio in memory must stop at its cap
// while resends read mixed.wav. Each case prints its figures.
//
// FENLO_LONG_RECORDING_MINUTES sets the length in minutes (at least 30, when the batch cap has
// filled); the sanitizer builds default to 35.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "support/long_recording.hpp"

namespace fenlo::meeting {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultMinutes = 35;
#else
constexpr int kDefaultMinutes = 120;
#endif

constexpr std::size_t kSampleEveryMinutes = 10;

int recording_minutes() {
  if (const char* v = std::getenv("FENLO_LONG_RECORDING_MINUTES")) {
    const int n = std::atoi(v);
    if (n >= 30) return n;  // the batch cap fills after some 26 minutes
  }
  return kDefaultMinutes;
}

using Figures = LongRecordingRig::Figures;

class LongRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto failed = rig.start();
    ASSERT_FALSE(failed) << *failed;
  }
  void TearDown() override { EXPECT_TRUE(rig.stop()) << "audio sends still in flight after the stop"; }

  Figures record() {
    auto f = rig.record();
    EXPECT_TRUE(f) << "the pipeline did not start or join";
    return f.value_or(Figures{});
  }

  // What the recording holds at every mark stays within its bounds: the batches the service has
  // not yet acknowledged, their audio, and the replay ring. (The resident figure is printed, not
  // asserted: the load of the machine and the allocator move it.)
  void expect_flat(const Figures& f, std::size_t batches, std::size_t batch_audio) {
    ASSERT_GE(f.samples.size(), 3u);
    for (const auto& s : f.samples) {
      EXPECT_LE(s.pending_batches, batches) << "minute " << s.minute;
      EXPECT_LE(s.held_batch_audio, batch_audio) << "minute " << s.minute;
      EXPECT_LE(s.replay_samples, live::kReplaySamples) << "minute " << s.minute;
    }
  }

  LongRecordingRig rig{recording_minutes(), kSampleEveryMinutes};
};

TEST_F(LongRecording, MemoryStaysFlatWhileTheServiceAcknowledges) {
  const auto f = record();
  rig.print("acknowledging service", f);
  // Acknowledged batches and their audio leave the map. The simulated clock runs far ahead of real
  // time, so how many batches await their answer at a mark depends on how fast the loopback
  // service answers on a loaded machine (two on an idle one): the bound is a few batches (a 5 s
  // batch is some 213 KiB of base64), where batches that never left would pile up into the
  // hundreds over the recording.
  constexpr std::size_t kAwaitingAnswer = 8;
  expect_flat(f, kAwaitingAnswer, kAwaitingAnswer * 224'000);
  EXPECT_GE(f.mixed_samples, std::uint64_t(rig.minutes) * 60 * capture::kMixRate - capture::kMixRate);
  EXPECT_EQ(rig.resends_differing.load(), 0u);
  EXPECT_GT(rig.stt_bytes(), 0u);
  EXPECT_GT(rig.diarization_frames.load(), 0u);
}

TEST_F(LongRecording, FailingAudioEndpointHoldsTheBatchCapAndResendsReadMixedWav) {
  rig.failing = true;
  const auto f = record();
  rig.print("audio endpoint failing", f);
  std::size_t held_max = 0;
  for (const auto& s : f.samples) held_max = std::max(held_max, s.held_batch_audio);
  // Some four batches may be in flight (their audio cannot be released) beyond the cap.
  EXPECT_LE(held_max, live::kPendingAudioCap + 4 * 224'000);
  EXPECT_GE(f.samples.back().held_batch_audio, live::kPendingAudioCap - 2 * 224'000) << "the cap is reached, not undershot";
  EXPECT_GT(rig.resends_matching.load(), 0u);
  EXPECT_EQ(rig.resends_differing.load(), 0u) << "a resend's audio differs from mixed.wav";

  // After the stop the oldest batches have no audio in memory: one drain round with the service
  // back reads them from the finished mixed.wav. The sender and the last first sends end first,
  // so the round's requests are the only ones.
  rig.live->stopped->store(true);
  ASSERT_TRUE(test::eventually([&] { return rig.live->audio_sends_in_flight.load() == 0; }, 60s));
  std::vector<std::uint32_t> released;
  {
    std::lock_guard lock(rig.live->pending_batches_mutex);
    for (const auto& [index, batch] : rig.live->pending_batches) {
      if (!batch.audio && !batch.in_flight) released.push_back(index);
    }
  }
  ASSERT_GE(released.size(), 16u);
  rig.failing = false;
  rig.check_every_body = true;
  const auto matching_before = rig.resends_matching.load();
  std::promise<live::DrainRound> round;
  live::start_audio_drain_round(rig.runtime.blocking_executor(), rig.live, rig.store,
                          [&round](live::DrainRound r) { round.set_value(r); });
  auto done = round.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get(), live::DrainRound::acknowledged);
  EXPECT_EQ(rig.resends_matching.load() - matching_before, 16u);
  EXPECT_EQ(rig.resends_differing.load(), 0u);
  std::lock_guard lock(rig.live->pending_batches_mutex);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_FALSE(rig.live->pending_batches.contains(released[i])) << released[i];
}

}  // namespace
}  // namespace fenlo::meeting
