// One tick's work by table: the mix, padding, the switch generation, voice framing, the level.
#include <gtest/gtest.h>

#include <limits>

#include "meeting/capture/mixer.hpp"
#include "meeting/capture/stats.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;

// A fixed base time. The tests hand their times in as arguments, so ages and limits are exact and
// nothing depends on real waiting.
const Clock::Instant kStart = Clock::Instant{} + 100h;

TEST(MixCaptureAudio, AveragesTheCommonLengthAndKeepsTheRest) {
  struct Case {
    float mic, system, mixed;
  };
  for (const auto& c : {Case{1.0f, 1.0f, 1.0f}, Case{1.0f, -1.0f, 0.0f}, Case{0.8f, 0.6f, 0.7f},
                        Case{-1.0f, -1.0f, -1.0f}}) {
    // Two microphone samples against one system sample: the common length is 1, so one average
    // comes out, such as (0.8 + 0.6) / 2 = 0.7. The call removes what it mixed from both queues,
    // and the unmatched 0.5 stays for a later tick.
    capture::PendingAudio p{{c.mic, 0.5f}, {c.system}};
    auto out = capture::mix_capture_audio(p, true, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0], c.mixed) << c.mic << " + " << c.system;
    EXPECT_EQ(p.mic, std::vector<float>{0.5f});
    EXPECT_TRUE(p.system.empty());
  }
}

TEST(MixCaptureAudio, FollowsTheWorkerAndTheSwitch) {
  // Without a system audio worker there is no second side to wait for, so the microphone passes
  // through whole and at full volume.
  capture::PendingAudio only_mic{{0.1f, 0.2f, 0.3f}, {}};
  EXPECT_EQ(capture::mix_capture_audio(only_mic, false, true), (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_TRUE(only_mic.mic.empty());

  // With the worker running and the switch on, an empty system queue makes the common length 0.
  // The microphone samples stay queued until system audio or padding arrives.
  capture::PendingAudio waiting{{0.1f, 0.2f}, {}};
  EXPECT_TRUE(capture::mix_capture_audio(waiting, true, true).empty());
  EXPECT_EQ(waiting.mic.size(), 2u);

  // With the switch off the common length still decides how much leaves, here 2 of 3, but the
  // system samples are used up without being heard: 0.1 comes out unchanged rather than averaged
  // with 0.9.
  capture::PendingAudio off{{0.1f, 0.2f, 0.3f}, {0.9f, 0.9f}};
  EXPECT_EQ(capture::mix_capture_audio(off, true, false), (std::vector<float>{0.1f, 0.2f}));
  EXPECT_EQ(off.mic, std::vector<float>{0.3f});
  EXPECT_TRUE(off.system.empty());
}

TEST(Padding, StartsOnlyAfterMoreThanHalfASecondOfSilence) {
  struct Case {
    bool worker, enabled;
    Clock::Duration mic_age, system_age;
    bool pad;
  };
  const Case cases[] = {
      {true, true, 500ms, 500ms, false},   // exactly 0.5 s is still live
      {true, true, 501ms, 0ms, true},
      {true, true, 0ms, 501ms, true},
      {true, false, 0ms, 0ms, true},       // switched off: the microphone alone moves on
      {false, false, 10s, 10s, false},     // no worker: nothing to pad against
  };
  const auto now = kStart + 20s;
  for (const auto& c : cases) {
    // The ages are turned into last-arrival times. Either side being late is enough to pad, as the
    // second and third rows show.
    EXPECT_EQ(capture::should_pad(c.worker, c.enabled, now, now - c.mic_age, now - c.system_age), c.pad)
        << c.mic_age.count() << " " << c.system_age.count();
  }
  // Zeros go on the end of the shorter queue until the lengths match, here two on the microphone
  // side; the longer queue is left as it is.
  capture::PendingAudio p{{0.5f}, {0.1f, 0.2f, 0.3f}};
  capture::pad_shorter(p);
  EXPECT_EQ(p.mic, (std::vector<float>{0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(p.system.size(), 3u);
}

TEST(AudioLevel, RisesQuicklyAndFallsSlowly) {
  const float loud[] = {-0.6f, 0.2f};
  const float soft[] = {0.3f};
  // The peaks of both sources are added, 0.6 + 0.3 = 0.9, with the sign ignored. A rising level
  // takes three quarters of the new value, giving 0.675 from a start of 0.
  EXPECT_FLOAT_EQ(capture::next_audio_level(0.0f, loud, soft), 0.9f * 0.75f);
  // A falling level takes only 0.35 of the new value: 0.105 + 0.52 = 0.625. The empty system
  // buffer adds a peak of 0.
  EXPECT_FLOAT_EQ(capture::next_audio_level(0.8f, soft, {}), 0.3f * 0.35f + 0.8f * 0.65f);
  EXPECT_FLOAT_EQ(capture::next_audio_level(0.5f, loud, loud), 1.0f * 0.75f + 0.5f * 0.25f);  // capped at 1.0
}

TEST(CaptureEnergy, MeanSquareCountsBrokenSamplesAsSilence) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Case {
    std::vector<float> samples;
    double expected;
  };
  // Broken samples add nothing to the sum but still count in the length: two ones among six
  // samples give 2/6, not 2/3. The square of the largest float would overflow a float, so the sum
  // has to be kept in double.
  const Case cases[] = {
      {{}, 0.0},
      {{0.5f, -0.5f, 0.5f, -0.5f, 0.5f}, 0.25},  // a tail past the groups of four
      {{1.0f, kNaN, kInf, -kInf, 1.0f, 0.0f}, 2.0 / 6.0},
      {{kMax, 0.0f}, 0.5 * double(kMax) * double(kMax)},  // finite in double
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(capture::mean_square(c.samples), c.expected) << c.samples.size();
}

TEST(VoiceFraming, ConvertsTruncatesAndCarriesPartialFrames) {
  // Input is limited to the range -1 to 1 and scaled by 32767, so the lowest result is -32767 and
  // not -32768. For 0.99999 the product is about 32766.67, and the fraction is cut off.
  EXPECT_EQ(capture::to_detector_sample(1.5f), 32767);
  EXPECT_EQ(capture::to_detector_sample(-1.5f), -32767);
  EXPECT_EQ(capture::to_detector_sample(0.99999f), 32766);   // truncated, not rounded
  EXPECT_EQ(capture::to_detector_sample(-0.00002f), 0);
  EXPECT_EQ(capture::to_detector_sample(std::numeric_limits<float>::quiet_NaN()), 0);  // a broken sample is silence
  EXPECT_EQ(capture::to_detector_sample(std::numeric_limits<float>::infinity()), 32767);
  EXPECT_EQ(capture::to_detector_sample(-std::numeric_limits<float>::infinity()), -32767);

  std::vector<std::vector<std::int16_t>> frames;
  capture::VoiceFramer framer([&](std::span<const std::int16_t> f) {
    // Each frame is copied because the span is only a view of the framer's samples. The 0 returned
    // means no voice, so push() answers false below.
    frames.emplace_back(f.begin(), f.end());
    return 0;
  });
  // 300 samples do not fill a frame of 320, so they are kept and the detector is not called.
  EXPECT_FALSE(framer.push(std::vector<float>(300, 0.5f)));
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(framer.push(std::vector<float>(400, 0.25f)));  // completes one frame, one more, 60 left
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].size(), capture::kVoiceFrame);
  // The join between the two pushes: sample 299 is the last of the first push, sample 300 the
  // first of the second. No sample is lost or repeated there.
  EXPECT_EQ(frames[0][299], capture::to_detector_sample(0.5f));
  EXPECT_EQ(frames[0][300], capture::to_detector_sample(0.25f));
  EXPECT_EQ(framer.partial(), 60u);
}

TEST(VoiceFraming, ADetectorErrorCountsAsVoice) {
  // 1 is the detector's answer for voice and -1 its error. Both must give true, even for a frame
  // of zeros, so a failing detector cannot make speech pass for silence.
  for (int answer : {1, -1}) {
    capture::VoiceFramer framer([answer](std::span<const std::int16_t>) { return answer; });
    EXPECT_TRUE(framer.push(std::vector<float>(capture::kVoiceFrame, 0.0f))) << answer;
  }
}

// Detectors that report which source classified a frame.
struct Detectors {
  // Detector ids in the order in which frames reached them. The detectors hold a pointer to this
  // object, so it has to be declared before the mixer that calls them.
  std::vector<int> order;
  int made = 0;
  capture::VoiceFramer::Factory factory() {
    return [this] {
      // The id is fixed when the detector is made. A mixer makes the microphone's first and the
      // system's second, so 0 and 1 name the sources until a switch makes a new one.
      const int id = made++;
      return [this, id](std::span<const std::int16_t>) {
        order.push_back(id);
        return 0;
      };
    };
  }
};

TEST(CaptureMixer, ASwitchSilencesPendingSystemAudioAndDropsStaleChunks) {
  Detectors detectors;
  capture::CaptureMixer mixer(kStart, 0, true, detectors.factory());
  auto [tx, rx] = make_channel<capture::TaggedSystemAudioChunk>();
  // The last field is the generation under which the chunk was captured. At 16 kHz no resampling
  // is needed, so three samples in are three samples pending.
  tx.send({{0.4f, 0.4f, 0.4f}, {}, 16000, 0});
  mixer.take_system_audio(&rx, true, 0, kStart);
  ASSERT_EQ(mixer.pending().system.size(), 3u);

  // Switched off: generation 1. What was pending turns to silence of the same length, and a
  // chunk captured under generation 0 is dropped.
  mixer.follow_generation(1);
  EXPECT_EQ(mixer.pending().system, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(detectors.made, 3) << "a fresh system detector";
  tx.send({{0.9f}, {}, 16000, 0});
  EXPECT_TRUE(mixer.take_system_audio(&rx, false, 1, kStart).empty());

  auto [mic_tx, mic_rx] = make_channel<capture::MeetingMicChunk>();
  // Four samples against the three silent ones still pending: the system side must be padded by
  // one for all four to leave in this tick. Averaging with the silence would give 0.1, so 0.2
  // shows that the microphone goes out unmixed.
  mic_tx.send({{0.2f, 0.2f, 0.2f, 0.2f}, 1, 16000});
  mixer.take_mic_audio(&mic_rx, kStart);
  auto out = mixer.pad_and_mix(false, kStart);
  EXPECT_EQ(out, (std::vector<float>{0.2f, 0.2f, 0.2f, 0.2f})) << "the microphone alone while off";

  // Switched on again: only chunks of the new generation count.
  mixer.follow_generation(2);
  tx.send({{0.9f}, {}, 16000, 1});
  tx.send({{0.6f, 0.6f}, {}, 16000, 2});
  // Both queued chunks are read in one call. The one tagged 1 is discarded without ending the
  // read, and the one tagged 2 behind it gets through.
  EXPECT_EQ(mixer.take_system_audio(&rx, true, 2, kStart), (std::vector<float>{0.6f, 0.6f}));
}

TEST(CaptureMixer, ClassifiesMicrophoneFramesBeforeSystemFrames) {
  Detectors detectors;
  capture::CaptureMixer mixer(kStart, 0, true, detectors.factory());
  // Two microphone frames and one system frame in one call: the order 0, 0, 1 shows that the
  // microphone's frames are finished first and that each source keeps its own detector.
  EXPECT_FALSE(mixer.detect_voice(std::vector<float>(capture::kVoiceFrame * 2, 0.1f), std::vector<float>(capture::kVoiceFrame, 0.1f)));
  EXPECT_EQ(detectors.order, (std::vector<int>{0, 0, 1}));
}

TEST(CaptureMixer, ANewStreamFlushesTheOldResamplerFirst) {
  capture::CaptureMixer mixer(kStart, 0, false, [] { return [](std::span<const std::int16_t>) { return 0; }; });
  auto [tx, rx] = make_channel<capture::MeetingMicChunk>();
  // 48 kHz: a streaming resampler holds back part of what it was given until finished.
  tx.send({std::vector<float>(4800, 0.1f), 1, 48000});
  auto first = mixer.take_mic_audio(&rx, kStart);
  // 4800 samples at 48 kHz are 0.1 s, or 1600 samples at 16 kHz. Fewer come out for now because
  // the resampler still holds the tail.
  EXPECT_LT(first.size(), 1600u);
  tx.send({std::vector<float>(1600, 0.2f), 2, 16000});  // reopened at 16 kHz
  // The changed stream number makes the mixer finish the old resampler before it takes the new
  // samples. The held tail therefore comes first in this result, and its last sample belongs to
  // the new stream.
  auto second = mixer.take_mic_audio(&rx, kStart);
  EXPECT_EQ(first.size() + second.size(), 1600u + 1600u) << "every sample of the first stream came out";
  EXPECT_NEAR(second.back(), 0.2f, 1e-6);
  // Taking audio returns the new samples and also queues them, so draining yields the total of
  // both calls.
  EXPECT_EQ(mixer.drain(true).size(), 3200u);
}

}  // namespace
}  // namespace fenlo::meeting
