// The fvad-style wrapper over the fetched WebRTC detector.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/fvad.hpp"

namespace fenlo::audio {
namespace {

// Drives the voice detector through its C-style handle: first its return codes for settings and
// frame lengths, then its decisions on synthetic sound. A refused value answers -1, and an
// accepted silent frame answers 0.
TEST(Fvad, RefusesBadSettingsAndFrameLengths) {
  FvadHandle vad(fvad_new());
  ASSERT_TRUE(vad);
  EXPECT_EQ(fvad_set_mode(vad.get(), 4), -1);
  EXPECT_EQ(fvad_set_mode(vad.get(), 0), 0);
  EXPECT_EQ(fvad_set_sample_rate(vad.get(), 44100), -1);
  EXPECT_EQ(fvad_set_sample_rate(vad.get(), 16000), 0);
  std::vector<std::int16_t> frame(480, 0);
  EXPECT_EQ(fvad_process(vad.get(), frame.data(), 321), -1);
  // At 16000 Hz these lengths are 10, 20 and 30 ms.
  for (std::size_t length : {160u, 320u, 480u}) EXPECT_EQ(fvad_process(vad.get(), frame.data(), length), 0) << length;
}

TEST(Fvad, TellsAVoicedSoundFromSilence) {
  FvadHandle vad(fvad_new());
  fvad_set_sample_rate(vad.get(), 16000);
  // A voiced vowel-like sound: 150 Hz with its harmonics, loud.
  std::vector<std::int16_t> voiced(320);
  int voice_frames = 0;
  for (int f = 0; f < 50; ++f) {
    for (std::size_t i = 0; i < voiced.size(); ++i) {
      // Time runs on across frames, frame 1 starting at 320 / 16000 = 0.02 s, so the wave has no
      // jump at frame borders.
      const double t = static_cast<double>(f * 320 + static_cast<int>(i)) / 16000.0;
      double v = 0.0;
      for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 150.0 * h * t) / h;
      voiced[i] = static_cast<std::int16_t>(v * 6000.0);
    }
    voice_frames += fvad_process(vad.get(), voiced.data(), voiced.size());
  }
  // More than half of the 50 frames, one second in all, must count as voice.
  EXPECT_GT(voice_frames, 25);
  std::vector<std::int16_t> silence(320, 0);
  fvad_reset(vad.get());
  fvad_set_sample_rate(vad.get(), 16000);
  for (int f = 0; f < 10; ++f) EXPECT_EQ(fvad_process(vad.get(), silence.data(), silence.size()), 0);
}

}  // namespace
}  // namespace fenlo::audio
