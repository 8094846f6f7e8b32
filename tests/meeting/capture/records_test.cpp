// The capture records: health rules by table, the microphone callback's bookkeeping, the
// health answer's JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meeting/capture/microphone.hpp"
#include "meeting/capture/stats.hpp"
#include "support/clocks.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using State = capture::CaptureSourceState;

// Well away from the zero instant, so a time that was never set cannot pass for the start.
const Clock::Instant kStart = Clock::Instant{} + 100h;

struct HealthCase {
  const char* name;
  Clock::Duration elapsed;          // since the start
  // Empty means that no callback has come at all, which is judged by the time since the start
  // instead.
  std::optional<Clock::Duration> mic_data_at;  // a callback at this time after the start
  bool mic_stalled;
  // Disabled also decides how the case is set up: the source is then switched off rather than
  // started.
  State system_at_start;
  State microphone;
  State system;
  bool interrupted;
  bool quiet;
};

// Rows come in pairs around each limit, 4.9 and 5 s, 9.9 and 10 s, 59.9 and 60 s, and a limit
// counts as reached at exact equality. The later rows have a recent callback, so that the
// microphone's own limit doesn't interfere.
const HealthCase kHealth[] = {
    {"1 s without a callback", 1s, {}, false, State::Starting, State::Starting, State::Starting, false, false},
    {"4.9 s without a callback", 4900ms, {}, false, State::Ready, State::Starting, State::Ready, false, false},
    {"5 s without a callback", 5s, {}, false, State::Ready, State::Recovering, State::Ready, false, false},
    {"a callback 4 s ago", 6s, 2s, false, State::Ready, State::Receiving, State::Ready, false, false},
    {"a stalled microphone", 1s, 500ms, true, State::Ready, State::Recovering, State::Ready, false, false},
    {"system starting for 9.9 s", 9900ms, 9s, false, State::Starting, State::Receiving, State::Starting, false, false},
    {"system starting for 10 s", 10s, 9s, false, State::Starting, State::Receiving, State::Recovering, true, false},
    {"system switched off", 30s, 29s, false, State::Disabled, State::Receiving, State::Disabled, false, false},
    {"nothing heard for 59.9 s", 59900ms, 59s, false, State::Ready, State::Receiving, State::Ready, false, false},
    {"nothing heard for 60 s", 60s, 59s, false, State::Ready, State::Receiving, State::Ready, false, true},
};

TEST(CaptureHealth, FollowsTheTimingRules) {
  for (const auto& c : kHealth) {
    capture::CaptureStats stats(kStart);
    capture::set_system_audio_active(stats, c.system_at_start != State::Disabled, kStart);
    // Activating the source leaves it Starting, so Ready has to be written by hand.
    if (c.system_at_start == State::Ready) stats.system_state = State::Ready;
    // No other thread knows these stats, so the fields are set without their mutexes.
    if (c.mic_data_at) stats.mic_last_data = kStart + *c.mic_data_at;
    stats.mic_stalled = c.mic_stalled;
    const auto health = capture::compute_capture_health(stats, "s-1", kStart + c.elapsed);
    EXPECT_EQ(health.microphone, c.microphone) << c.name;
    EXPECT_EQ(health.system, c.system) << c.name;
    EXPECT_EQ(health.interrupted, c.interrupted) << c.name;
    EXPECT_EQ(health.quiet, c.quiet) << c.name;
  }
}

TEST(CaptureHealth, SerializesInTheRecordsKeyOrder) {
  capture::CaptureStats stats(kStart);
  stats.checkpoint_failed.store(true);
  // No time has passed, so without this mark the microphone would read as starting; the mark alone
  // turns it to recovering and sets interrupted.
  capture::mark_mic_interrupted(stats);
  const auto json = to_json(capture::compute_capture_health(stats, "abc", kStart));
  // Compares the text, not parsed values, so a change in the order of the keys fails too.
  EXPECT_EQ(json.dump(),
            R"({"session_id":"abc","microphone":"recovering","system":"starting","interrupted":true,)"
            R"("quiet":false,"checkpoint_failed":true})");
}

TEST(CaptureStats, SystemInterruptionLeavesASwitchedOffSourceAlone) {
  capture::CaptureStats stats(kStart);
  capture::set_system_audio_active(stats, false, kStart);
  // On a source that is switched off this changes nothing; otherwise a recording without system
  // audio would be reported as interrupted.
  capture::mark_system_interrupted(stats, kStart + 1s);
  EXPECT_EQ(stats.system_state, State::Disabled);
  EXPECT_FALSE(stats.system_interrupted);
  capture::set_system_audio_active(stats, true, kStart + 2s);
  capture::mark_system_interrupted(stats, kStart + 3s);
  EXPECT_EQ(stats.system_state, State::Recovering);
  // The interruption also restarts the time of the last change, which had been set at 2 s by the
  // activation.
  EXPECT_EQ(stats.system_changed_at, kStart + 3s);
  EXPECT_TRUE(stats.system_interrupted);
}

std::shared_ptr<test::StepClock> at_start() {
  auto clock = std::make_shared<test::StepClock>();
  // Moves by the difference, so the clock reads kStart whatever time it began with.
  clock->advance(kStart - clock->now());
  return clock;
}

// A stream context whose chunks the test reads back.
struct MicCallback {
  std::shared_ptr<test::StepClock> clock = at_start();
  std::shared_ptr<capture::CaptureStats> stats = std::make_shared<capture::CaptureStats>(kStart);
  std::pair<Sender<capture::MeetingMicChunk>, Receiver<capture::MeetingMicChunk>> channel = make_channel<capture::MeetingMicChunk>();
  // Two channels, stream generation 3, 48 kHz. It uses the channel, stats and clock, which
  // therefore have to be declared above it.
  capture::MicStreamContext context{channel.first, stats, clock, std::make_shared<std::atomic<bool>>(false), 2, 3, 48000};

  // Empties the queue, so each call returns only what has arrived since the one before.
  std::vector<capture::MeetingMicChunk> chunks() {
    std::vector<capture::MeetingMicChunk> out;
    capture::MeetingMicChunk c;
    while (channel.second.try_recv(c) == RecvStatus::Value) out.push_back(std::move(c));
    return out;
  }
  bool heard_at(Clock::Instant t) {
    std::lock_guard lock(stats->level_mutex);
    return stats->last_heard_at == t;
  }
};

TEST(MeetingMicCallback, DownMixesAndTagsEachBuffer) {
  MicCallback cb;
  const float stereo[] = {0.2f, 0.4f, 0.6f};  // the short last frame is divided by 2 as well
  capture::on_meeting_mic_data(cb.context, stereo);
  capture::on_meeting_mic_data(cb.context, {});  // ignored
  auto chunks = cb.chunks();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].samples.size(), 2u);
  // (0.2 + 0.4) / 2 = 0.3 for the full frame and 0.6 / 2 = 0.3 for the one that lacks its second
  // sample.
  EXPECT_FLOAT_EQ(chunks[0].samples[0], 0.3f);
  EXPECT_FLOAT_EQ(chunks[0].samples[1], 0.3f);
  EXPECT_EQ(chunks[0].stream_generation, 3u);
  EXPECT_EQ(chunks[0].sample_rate, 48000u);

  cb.context.channels = 1;
  const float mono[] = {0.5f, -0.5f};
  capture::on_meeting_mic_data(cb.context, mono);
  EXPECT_EQ(cb.chunks()[0].samples, (std::vector<float>{0.5f, -0.5f}));
}

TEST(MeetingMicCallback, EnergyGateIsStrictAndCountsNonFiniteValues) {
  capture::CaptureStats stats(kStart);
  // Exactly at the gate is not heard, so the time stays at the start; the next double above it is
  // enough.
  capture::note_heard(stats, 1e-6, kStart + 1s);
  EXPECT_EQ(stats.last_heard_at, kStart);
  capture::note_heard(stats, std::nextafter(1e-6, 1.0), kStart + 2s);
  EXPECT_EQ(stats.last_heard_at, kStart + 2s);

  MicCallback cb;
  cb.context.channels = 1;
  const float inf = std::numeric_limits<float>::infinity();
  // 0.0014^2 = 1.96e-6: heard alone, not once the infinity counts in the mean.
  const float with_inf[] = {inf, 0.0014f};
  cb.clock->advance(1s);
  // The infinity adds nothing to the energy but counts as a sample: 1.96e-6 / 2 = 0.98e-6, just
  // under the gate.
  capture::on_meeting_mic_data(cb.context, with_inf);
  EXPECT_TRUE(cb.heard_at(kStart));
  const float alone[] = {0.0014f};
  capture::on_meeting_mic_data(cb.context, alone);
  EXPECT_TRUE(cb.heard_at(kStart + 1s));
}

TEST(MeetingMicCallback, AGapOfFiveWholeSecondsMarksTheMicrophoneInterrupted) {
  struct Gap {
    Clock::Duration gap;
    bool interrupted;
  };
  for (const auto& g : {Gap{4900ms, false}, Gap{5s, true}}) {
    MicCallback cb;
    cb.clock->advance(1s);
    // Silence on purpose: the gap is measured between callbacks, however quiet they are.
    const float buffer[] = {0.0f, 0.0f};
    capture::on_meeting_mic_data(cb.context, buffer);
    // Set by hand to show that the next callback clears it, even when the gap was long enough to
    // count as an interruption.
    cb.stats->mic_stalled = true;
    cb.clock->advance(g.gap);
    capture::on_meeting_mic_data(cb.context, buffer);
    std::lock_guard lock(cb.stats->mic_mutex);
    EXPECT_EQ(cb.stats->mic_interrupted, g.interrupted) << g.gap.count();
    EXPECT_FALSE(cb.stats->mic_stalled);
    EXPECT_EQ(cb.stats->mic_last_data, cb.clock->now());
  }
}

TEST(MeetingMicCallback, AStreamErrorMarksTheStreamFailedAndTheMicrophoneStalled) {
  MicCallback cb;
  capture::on_meeting_mic_error(cb.context, "device lost");
  // Kept in the stream's context, apart from the shared stats, which get their own marks from the
  // same error.
  EXPECT_TRUE(cb.context.stream_failed->load());
  std::lock_guard lock(cb.stats->mic_mutex);
  EXPECT_TRUE(cb.stats->mic_stalled);
  EXPECT_TRUE(cb.stats->mic_interrupted);
}

}  // namespace
}  // namespace fenlo::meeting
