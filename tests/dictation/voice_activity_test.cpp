/*
 * Checks voice activity detection at three levels: the step function on a bare state, the detector
 * with its settings, and the level read that also depends on the listening state and the recorder.
 * Tones and constant buffers give levels that can be worked out by hand, a phrase spoken by
 * espeak-ng gives a natural signal, and a fake microphone feeds the recorder. The detector smooths
 * over its last ten levels, so the order and number of reads decide the expected values.
 */
#include "dictation/voice_activity.hpp"

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "dictation/dictation_fixture.hpp"
#include "audio/resample.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

// A sine's RMS is its amplitude divided by the square root of two, so amplitude 0.3 measures about
// 0.212. The expected levels in the tests below rest on this.
std::vector<float> tone(std::size_t n, float amp, double freq = 440, std::uint32_t rate = 16000) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * i / rate));
  }
  return out;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/fenlo-vad-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(VoiceActivity, ParametersFromTheSettings) {
  // The expected frames are ten per second of silence, rounded down: 0.25 s gives 2.5 and so 2.
  // Negative and NaN seconds give 0, and a huge value stops at the largest integer instead of
  // overflowing. The threshold is 0.001 plus 0.05 times the sensitivity, so 0.3 gives 0.016.
  struct Case { float seconds, sensitivity; std::uint64_t frames; float threshold; };
  const Case cases[] = {
      {3.0f, 0.3f, 30, 0.016f}, {3.0f, 0.0f, 30, 0.001f}, {3.0f, 1.0f, 30, 0.051f},
      {0.25f, 0.3f, 2, 0.016f}, {-1.0f, 0.3f, 0, 0.016f}, {NAN, 0.3f, 0, 0.016f},
      {1e30f, 0.3f, UINT64_MAX, 0.016f},
  };
  for (const auto& c : cases) {
    VoiceActivityDetector d;
    d.update_vad_settings(c.seconds, c.sensitivity);
    auto s = d.snapshot();
    EXPECT_EQ(s.silence_frames_needed, c.frames) << c.seconds;
    EXPECT_FLOAT_EQ(s.threshold, c.threshold) << c.sensitivity;
    EXPECT_EQ(s.max_levels, 10u);
    EXPECT_EQ(s.min_speech_frames, 10u);
  }
  VoiceActivityDetector fresh;  // built-in start values before any settings
  EXPECT_EQ(fresh.snapshot().silence_frames_needed, 30u);
  EXPECT_FLOAT_EQ(fresh.snapshot().threshold, 0.01f);
}

TEST(VoiceActivity, AutoStopNeedsSpeechThenSilence) {
  VadState s;
  // Silence alone never proposes a stop.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(measure_voice_activity(s, constant(256, 0)).should_auto_stop);
  s = VadState{};
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(measure_voice_activity(s, tone(256, 0.3f)).is_speech);
  EXPECT_EQ(s.speech_frames, 10u);
  // The loud frames fade out of the 10-frame mean only gradually.
  int still_speech = 0;
  AudioLevel last;
  for (int i = 0; i < 40; ++i) {
    last = measure_voice_activity(s, constant(256, 0));
    if (last.is_speech) ++still_speech;
  }
  // After nine silent reads one loud value of about 0.212 is left among ten, a mean near 0.021
  // that still counts as speech. The tenth silent read pushes it out.
  EXPECT_EQ(still_speech, 9);  // the mean drops to 0 once all ten loud values are gone
  // 40 silent reads less the 9 that still counted as speech. At 100 ms a frame that makes the 3100
  // ms below, just past the 30 frames needed for a stop.
  EXPECT_EQ(s.silence_frames, 31u);
  EXPECT_TRUE(last.should_auto_stop);
  EXPECT_EQ(last.silence_duration_ms, 3100u);
  const auto loud = measure_voice_activity(s, constant(256, 0.5f));
  EXPECT_EQ(s.silence_frames, 0u);
  // Ten tone reads, nine fading ones and this loud one. The silence in between did not reset the
  // speech count, while one loud read does reset the silence count.
  EXPECT_EQ(s.speech_frames, 20u);  // the fading frames counted as speech too
  EXPECT_FALSE(loud.should_auto_stop);
  VadState fresh;
  EXPECT_EQ(measure_voice_activity(fresh, constant(256, 2.0f)).level, 1.0f);  // capped
}

TEST(VoiceActivity, SpokenWordsCountAsSpeech) {
  TempDir dir;
  const auto wav = dir.path / "speech.wav";
  const std::string cmd = "espeak-ng -w '" + wav.string() + "' 'one two three four five' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  // One float per frame, which fits a mono file: sf_readf_float writes a float for each channel of
  // each frame.
  std::vector<float> raw(static_cast<std::size_t>(info.frames));
  sf_readf_float(f, raw.data(), info.frames);
  sf_close(f);
  const auto speech = audio::resample_to_rate(raw, static_cast<std::uint32_t>(info.samplerate), 16000);

  VoiceActivityDetector d;
  d.update_vad_settings(3.0f, 0.3f);
  // One level read per 100 ms of audio, as the overlay polls.
  std::size_t speech_reads = 0, reads = 0;
  // 1600 samples are 100 ms at 16 kHz, and each read measures the 256 samples that end there.
  // Starting at 1600 keeps the window inside the buffer: the first one begins at 1344.
  for (std::size_t at = 1600; at <= speech.size(); at += 1600, ++reads) {
    if (d.measure(std::span<const float>(speech.data() + at - 256, 256)).is_speech) ++speech_reads;
  }
  EXPECT_GE(speech_reads, reads / 2);
  AudioLevel after{};
  // At most nine of these reads can still count as speech while the old levels fade, which leaves
  // at least 31 silent ones for the 30 needed.
  for (int i = 0; i < 40; ++i) after = d.measure(constant(256, 0));
  EXPECT_TRUE(after.should_auto_stop);
}

TEST(VoiceActivity, AudioLevelOnlyWhileListening) {
  DictationFixture f;
  VoiceActivityDetector d;
  EXPECT_FALSE(get_audio_level(f.records.manager, f.recorder, d).has_value());  // idle
  f.listen();
  EXPECT_FALSE(get_audio_level(f.records.manager, f.recorder, d).has_value());  // no recording
  {
    ASSERT_TRUE(f.recorder.start_recording(std::nullopt).has_value());
  }
  // Waits in real time, for about a second at most, until the fake microphone is playing, since
  // samples are delivered to it below.
  for (int i = 0; i < 500 && !f.mic->is_playing(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(get_audio_level(f.records.manager, f.recorder, d).has_value());  // empty buffer

  // Loud first, then 256 quiet samples at 16 kHz: only the newest 256 are measured.
  f.mic->deliver(std::span<const float>(tone(4800, 0.5f, 440, 48000)));
  // 4800 samples at 48 kHz are 100 ms, or 1600 samples at 16 kHz, so the newest 256 lie wholly
  // within the tone.
  auto loud = get_audio_level(f.records.manager, f.recorder, d);
  ASSERT_TRUE(loud.has_value());
  EXPECT_NEAR(loud->level, 0.5f / std::sqrt(2.0f), 0.02f);  // raw RMS, not the smoothed mean
  EXPECT_TRUE(loud->is_speech);
  f.mic->deliver(std::span<const float>(constant(768, 0.0f)));
  // The 768 quiet samples shrink to 256 at 16 kHz, just enough to fill the measured window. The
  // level is checked against a small bound because resampling can carry a little of the tone over
  // the edge.
  auto quiet = get_audio_level(f.records.manager, f.recorder, d);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_LT(quiet->level, 0.05f);
  // The mean of about 0.354 and nearly 0 is close to 0.18, far above the threshold, although the
  // reported level is that of the quiet read alone.
  EXPECT_TRUE(quiet->is_speech);  // the detector still remembers the loud read
  // The three earlier calls that returned nothing added no level.
  EXPECT_EQ(d.snapshot().levels.size(), 2u);

  // The recorder is still running here, so the missing level below comes from the listening state
  // alone.
  ASSERT_TRUE(f.on_sequence([&f] { return f.records.manager.try_stop_listening(); }));
  EXPECT_FALSE(get_audio_level(f.records.manager, f.recorder, d).has_value());
  EXPECT_EQ(d.snapshot().levels.size(), 2u);  // not advanced outside listening
  ASSERT_TRUE(f.recorder.stop_recording().has_value());
}

TEST(VoiceActivity, SavedSettingsApplyAtStart) {
  TempDir dir;
  auto saved = settings::create_default_settings({});
  saved.auto_stop_silence_seconds = 0.25f;
  saved.vad_sensitivity = 1.0f;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // store is created.
  std::ofstream(dir.path / "settings.json") << settings::settings_to_pretty_json_text(saved);
  persist::FileWriter writer;
  test::StepClock clock;
  settings::SettingsStore store(dir.path / "settings.json", writer, clock,
                                [] { return std::vector<std::string>{}; });
  VoiceActivityDetector d;
  apply_saved_vad_settings(store, d);
  // Both values differ from the detector's start values of 30 and 0.01, so they can only come from
  // the saved file.
  EXPECT_EQ(d.snapshot().silence_frames_needed, 2u);
  EXPECT_FLOAT_EQ(d.snapshot().threshold, 0.051f);
}

TEST(VoiceActivity, LevelSerialisesInDeclaredOrder) {
  EXPECT_EQ(to_json(AudioLevel{0.25f, true, 300, false}).dump(),
            R"({"level":0.25,"is_speech":true,"silence_duration_ms":300,"should_auto_stop":false})");
}

}  // namespace
}  // namespace fenlo::dictation
