/*
 * These tests check the conversion of captured audio to another sample rate: the averaging of
 * channels, the one-shot resampler and the streaming one. A streaming resampler is created for a
 * pair of rates, fed pieces of whatever size, and consumed by a final call that returns what it
 * still holds. It works in fixed chunks, keeps the remainder for the next push and drops its
 * start-up delay, so the tests look at output counts as well as values. Both ways are then
 * measured on sine tones for level, rejection and phase.
 */
#include "audio/resample.hpp"

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fenlo::audio {
namespace {

std::vector<float> tone(double freq, std::uint32_t rate, std::size_t n, double amp = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  }
  return out;
}

// Sums in double so that very small residues are not lost to float rounding; an empty span gives 0
// instead of dividing by zero.
double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / s.size());
}

// Magnitude of the signal's component at `freq` (a single-bin DFT).
double magnitude_at(std::span<const float> s, double freq, std::uint32_t rate) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    re += s[i] * std::cos(2 * std::numbers::pi * freq * i / rate);
    im -= s[i] * std::sin(2 * std::numbers::pi * freq * i / rate);
  }
  // The factor 2 / n turns the sum into the amplitude of the sine: a tone of amplitude 0.5 over
  // whole cycles gives 0.5.
  return 2 * std::hypot(re, im) / s.size();
}

// Streams the input in pieces and appends the final flush. `piece` must be at least 1 for a
// non-empty input, or the loop would not advance; the last piece may be shorter.
std::vector<float> stream_all(std::uint32_t in_rate, std::uint32_t out_rate,
                              std::span<const float> in, std::size_t piece) {
  auto rs = new_streaming_resampler(in_rate, out_rate);
  EXPECT_TRUE(rs.has_value());
  std::vector<float> out;
  for (std::size_t i = 0; i < in.size(); i += piece) {
    push_resampler_input(*rs, in.subspan(i, std::min(piece, in.size() - i)), out);
  }
  auto rest = finish_resampler(std::move(*rs));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(Downmix, AveragesFramesAndDividesAShortLastFrameByTheChannelCount) {
  // The lone 5 counts as a stereo frame with a silent second channel: 5 / 2 = 2.5, not 5.
  EXPECT_EQ(downmix_to_mono(std::vector<float>{1, 3, 5}, 2), (std::vector<float>{2, 2.5}));
  EXPECT_EQ(downmix_to_mono(std::vector<float>{1, 2, 3, 4, 5, 6}, 3), (std::vector<float>{2, 5}));
  EXPECT_EQ(downmix_to_mono(std::vector<float>{0.25f, -1}, 1), (std::vector<float>{0.25f, -1}));
  EXPECT_TRUE(downmix_to_mono({}, 2).empty());
}

TEST(ResampleToRate, OutputCountsFollowTheRatioRoundedToNearest) {
  struct Case { std::size_t in; std::uint32_t from, to; std::size_t out; };
  // One frame at a third of the rate is 0.33 and rounds to 0, two are 0.67 and round to 1, and 5
  // frames from 22,050 Hz are 3.63, rounded to 4.
  const Case cases[] = {
      {48000, 48000, 16000, 16000}, {44100, 44100, 16000, 16000}, {1, 48000, 16000, 0},
      {2, 48000, 16000, 1},         {0, 48000, 16000, 0},         {8000, 8000, 16000, 16000},
      {441, 44100, 16000, 160},     {5, 22050, 16000, 4},
  };
  for (const auto& c : cases) {
    std::vector<float> in(c.in, 0.1f);
    EXPECT_EQ(resample_to_rate(in, c.from, c.to).size(), c.out) << c.in << " " << c.from;
  }
}

TEST(ResampleToRate, EqualRatesAndEngineFailuresReturnTheInputUnchanged) {
  const std::vector<float> in{0.5f, -0.25f, 1.0f};
  // The one-shot function has no error result, so a caller cannot tell a failed conversion from
  // equal rates by the samples alone.
  EXPECT_EQ(resample_to_rate(in, 16000, 16000), in);
  EXPECT_EQ(resample_to_rate(in, 48000, 0), in);  // no engine for a ratio of 0
  EXPECT_EQ(resample_to_rate(in, 0, 16000), in);
}

TEST(ResampleToRate, KeepsAConstantSignalConstant) {
  std::vector<float> in(4800, 0.5f);
  auto out = resample_to_rate(in, 48000, 16000);
  ASSERT_EQ(out.size(), 1600u);
  // The first and last 40 samples are skipped, because there the filter also covers the silence
  // outside the signal.
  for (std::size_t i = 40; i < out.size() - 40; ++i) ASSERT_NEAR(out[i], 0.5f, 1e-4) << i;
}

TEST(StreamingResampler, ChunkSizesAndDelayFollowTheRates) {
  struct Case { std::uint32_t in, out; std::size_t chunk_in, chunk_out; };
  // A chunk is a whole multiple of the reduced ratio, here the smallest whose output reaches 1,024
  // frames. For 44,100 to 16,000 the ratio is 441:160; six times 160 is 960, too few, so seven
  // gives 3,087 in and 1,120 out.
  const Case cases[] = {{48000, 16000, 3072, 1024}, {44100, 16000, 3087, 1120},
                        {16000, 48000, 342, 1026}, {8000, 16000, 512, 1024}};
  for (const auto& c : cases) {
    auto rs = new_streaming_resampler(c.in, c.out);
    ASSERT_TRUE(rs.has_value());
    EXPECT_EQ(rs->chunk_frames, c.chunk_in) << c.in;
    EXPECT_EQ(rs->resampler->output_frames_max(), c.chunk_out) << c.in;
    // The delay is half an output chunk; that many frames are dropped from the start of the output
    // to line it up with the input.
    EXPECT_EQ(rs->delay_frames_left, c.chunk_out / 2) << c.in;
  }
}

TEST(StreamingResampler, PushesReleaseWholeChunksMinusTheDelay) {
  auto rs = new_streaming_resampler(48000, 16000);
  ASSERT_TRUE(rs.has_value());
  EXPECT_TRUE(push_resampler_input(*rs, std::vector<float>(3071, 0.1f)).empty());
  // The single frame completes the 3,072-frame chunk. Of its 1,024 output frames the first 512 are
  // the delay, so 512 come out; the next chunk comes out whole.
  EXPECT_EQ(push_resampler_input(*rs, std::vector<float>(1, 0.1f)).size(), 512u);
  EXPECT_EQ(push_resampler_input(*rs, std::vector<float>(3072, 0.1f)).size(), 1024u);
  EXPECT_EQ(push_resampler_input(*rs, std::vector<float>(5000, 0.1f)).size(), 1024u);
  // 5,000 frames hold one chunk and leave 1,928 waiting for the next push. `total_in` counts those
  // too, while `total_out` counts only what was released after the delay.
  EXPECT_EQ(rs->pending_input.size(), 5000u - 3072u);
  EXPECT_EQ(rs->total_in, 3071u + 1 + 3072 + 5000);
  EXPECT_EQ(rs->total_out, 512u + 1024 + 1024);
}

TEST(StreamingResampler, FinishBringsTheTotalToTheScaledInputLength) {
  struct Case { std::uint32_t in, out; std::size_t pushed; std::size_t piece; std::size_t total; };
  // An input shorter than a chunk comes out entirely at the finish: 1,000 / 3 rounds to 333. With
  // 3,072 frames the push releases 512 and the finish supplies the other 512; 100,000 × 160 / 441
  // rounds to 36,281.
  const Case cases[] = {
      {48000, 16000, 1000, 1000, 333},     {48000, 16000, 1500, 1500, 500},
      {48000, 16000, 0, 1, 0},             {48000, 16000, 3072, 3072, 1024},
      {44100, 16000, 44100, 441, 16000},   {44100, 16000, 100000, 4096, 36281},
      {16000, 48000, 1001, 100, 3003},     {16000, 16000, 777, 100, 777},
  };
  for (const auto& c : cases) {
    std::vector<float> in(c.pushed, 0.2f);
    EXPECT_EQ(stream_all(c.in, c.out, in, c.piece).size(), c.total) << c.in << " " << c.pushed;
  }
}

// The callback path takes interleaved audio straight in; it must give what the two steps give.
TEST(StreamingResampler, InterleavedPushEqualsDownmixThenPush) {
  struct Case { std::uint32_t in_rate; std::uint16_t channels; std::size_t piece; };
  // A piece of 7 values cuts stereo frames in half, so each push ends in a short frame and both
  // ways must average it alike. The 16,000 Hz case covers downmixing without a resampler.
  const Case cases[] = {{48000, 2, 960}, {44100, 3, 1323}, {16000, 2, 320}, {48000, 2, 7}};
  for (const auto& c : cases) {
    std::vector<float> interleaved(20000);
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
      interleaved[i] = static_cast<float>(std::sin(0.37 * i) * 0.6);
    }
    auto fused = new_streaming_resampler(c.in_rate, 16000);
    auto apart = new_streaming_resampler(c.in_rate, 16000);
    ASSERT_TRUE(fused && apart);
    std::vector<float> fused_out, apart_out;
    for (std::size_t i = 0; i < interleaved.size(); i += c.piece) {
      const auto period = std::span<const float>(interleaved).subspan(
          i, std::min(c.piece, interleaved.size() - i));
      push_resampler_input(*fused, period, c.channels, fused_out);
      push_resampler_input(*apart, downmix_to_mono(period, c.channels), apart_out);
    }
    EXPECT_EQ(fused->total_in, apart->total_in) << c.in_rate;
    EXPECT_EQ(fused_out, apart_out) << c.in_rate << " " << c.channels;
    // Comparing the flush as well shows that both resamplers held the same waiting input, not just
    // that they released the same output.
    EXPECT_EQ(finish_resampler(std::move(*fused)), finish_resampler(std::move(*apart)));
  }
}

// Streams open on different threads (loopback, meeting microphone); building their engines at
// the same time must neither race nor change what they compute.
TEST(StreamingResampler, EnginesBuiltOnSeveralThreadsAtOnceAgree) {
  const auto in = tone(1000, 44100, 20000);
  const auto expected = stream_all(44100, 16000, in, 441);
  // The vector has its full size before the threads start, so the references they hold stay valid,
  // and each thread writes only its own element.
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      // Each round builds a new engine, which gives the threads repeated chances to overlap during
      // construction.
      for (int i = 0; i < 10; ++i) result = stream_all(44100, 16000, in, 441);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(StreamingResampler, PassThroughReturnsEveryPushUnchanged) {
  auto rs = new_streaming_resampler(16000, 16000);
  ASSERT_TRUE(rs.has_value());
  // A null engine marks equal rates: nothing is buffered or delayed, so the finish has nothing
  // left to return.
  EXPECT_EQ(rs->resampler, nullptr);
  const std::vector<float> in{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(push_resampler_input(*rs, in), in);
  EXPECT_TRUE(finish_resampler(std::move(*rs)).empty());
}

TEST(StreamingResampler, ZeroRateFailsWithTheCreateText) {
  for (auto [in, out] : {std::pair{0u, 16000u}, std::pair{48000u, 0u}}) {
    auto rs = new_streaming_resampler(in, out);
    ASSERT_FALSE(rs.has_value());
    EXPECT_TRUE(rs.error().starts_with("create resampler: ")) << rs.error();
  }
}

// What the filters give: a 1 kHz tone keeps its frequency and level, a 12 kHz tone (above the
// 8 kHz output Nyquist frequency) is removed instead of folding back to 4 kHz. The bounds sit
// a few dB under what the filters measured (one-shot 97 dB, streaming 148 dB).
TEST(ResamplerQuality, PassesOneKilohertzAndRejectsTwelveKilohertz) {
  const std::size_t n = 48000;
  const auto low = tone(1000, 48000, n);
  const auto high = tone(12000, 48000, n);
  struct Path { const char* name; std::vector<float> low, high; double min_rejection_db; };
  const Path paths[] = {
      {"one-shot", resample_to_rate(low, 48000, 16000), resample_to_rate(high, 48000, 16000), 95},
      {"streaming", stream_all(48000, 16000, low, 480), stream_all(48000, 16000, high, 480), 140},
  };
  for (const auto& p : paths) {
    ASSERT_EQ(p.low.size(), 16000u) << p.name;
    // Skip the edges, where the signal starts and stops abruptly.
    const std::span<const float> mid_low(p.low.data() + 1600, 12800);
    // The 12,800 samples kept are 0.8 s, which holds exactly 800 cycles of 1,000 Hz and 808 of
    // 1,010 Hz. With whole cycles a clean tone does not leak into the neighbouring frequency
    // checked below.
    const std::span<const float> mid_high(p.high.data() + 1600, 12800);
    EXPECT_NEAR(magnitude_at(mid_low, 1000, 16000), 0.5, 0.005) << p.name;
    EXPECT_LT(magnitude_at(mid_low, 1010, 16000), 0.01) << p.name;
    // 0.5 / √2 is the RMS of the input tone, so this is the level lost on the way. At 95 dB the
    // residue has to stay below about 6.3e-6.
    const double rejection_db = 20 * std::log10(0.5 / std::sqrt(2.0) / rms(mid_high));
    EXPECT_GT(rejection_db, p.min_rejection_db) << p.name;
  }
}

// The streaming path compensates its delay: the output lines up with the input.
TEST(ResamplerQuality, StreamingOutputIsInPhaseWithTheInput) {
  const auto in = tone(1000, 48000, 48000);
  const auto out = stream_all(48000, 16000, in, 1000);
  const auto expected = tone(1000, 16000, 16000);
  // One sample of misalignment would be 1/16 of a cycle, an error of up to about 0.2, far above
  // the tolerance. The step of 97 is one more than six cycles of 16 samples, so the checks move
  // through every phase of the tone.
  for (std::size_t i = 1600; i < 14400; i += 97) ASSERT_NEAR(out[i], expected[i], 2e-3) << i;
}

}  // namespace
}  // namespace fenlo::audio
