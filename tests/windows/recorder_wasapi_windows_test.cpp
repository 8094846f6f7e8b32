// The dictation recorder on the WASAPI audio host under Wine, against the private PulseAudio of
// with_private_pulse.sh: it records the spoken phrase of the default and of a named microphone
// (16 kHz through the resampler, on FFTW3 cross-built for MinGW), writes its step markers, falls
// back to the default for a name it does not find, and a stop gives up on a thread stuck in the
// driver while the next recording starts clean.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder.hpp"
#include "base/clock.hpp"
#include "platform/windows/wasapi_audio_host.hpp"
#include "support/hanging_audio_host.hpp"
#include "support/log_capture.hpp"
#include "windows/speech_phrase.hpp"

namespace fenlo::platform::windows {
namespace {

using namespace std::chrono_literals;
using fenlo::testing::read_speech;
using fenlo::testing::tail_correlation;
using fenlo::testing::to_16k_mono;

class RecorderOnWasapi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto phrase = read_speech();
    ASSERT_TRUE(phrase) << "FENLO_TEST_SPEECH_WAV is not readable (run through with_private_pulse.sh)";
    phrase16_ = to_16k_mono(*phrase, 1, 48000);
    ASSERT_NE(host_->default_input_device(), nullptr) << "no default capture device";
  }

  // A recorder on the WASAPI host; `hang` makes its streams hang in pause (see HangingHost).
  std::unique_ptr<audio::AudioRecorder> recorder(std::chrono::milliseconds stop_timeout = audio::AudioRecorder::kStopTimeout,
                                                 std::shared_ptr<std::atomic<bool>> hang = nullptr) {
    std::shared_ptr<platform::Host> host = host_;
    if (hang) host = std::make_shared<test::HangingHost>(host_, std::move(hang), clock_);
    return std::make_unique<audio::AudioRecorder>(
        host, clock_,
        [this](std::string_view message) {
          std::lock_guard lock(diag_mutex_);
          diagnostics_.emplace_back(message);
        },
        stop_timeout);
  }

  // Records for `span` of real time (the device runs in real time) and stops.
  audio::StoppedRecording record(audio::AudioRecorder& r, const std::optional<std::string>& device,
                                 std::chrono::milliseconds span = 2500ms) {
    auto started = r.start_recording(device);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    std::this_thread::sleep_for(span);
    EXPECT_TRUE(r.is_recording()) << "the device could not be opened";
    auto stopped = r.stop_recording();
    EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
    return stopped ? std::move(*stopped) : audio::StoppedRecording{};
  }

  // Whether some window of a 16 kHz recording holds the phrase; the windows' correlations are
  // printed when none does.
  ::testing::AssertionResult holds_phrase(const std::vector<float>& samples) {
    auto all = fenlo::testing::window_correlations(samples, phrase16_);
    std::string listed;
    for (double c : all) {
      if (c > 0.9) return ::testing::AssertionSuccess();
      listed += fmt::format(" {:.3f}", c);
    }
    return ::testing::AssertionFailure() << samples.size() / 16000.0 << " s, window correlations:" << listed;
  }

  std::vector<std::string> diagnostics() {
    std::lock_guard lock(diag_mutex_);
    return diagnostics_;
  }

  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
  // Holds the clock by reference: declared after it, so it goes first.
  std::shared_ptr<WasapiAudioHost> host_ = std::make_shared<WasapiAudioHost>(*clock_);
  std::vector<float> phrase16_;
  std::mutex diag_mutex_;
  std::vector<std::string> diagnostics_;
};

TEST_F(RecorderOnWasapi, RecordsTheDefaultMicrophoneAndStops) {
  auto config = host_->default_input_device()->default_input_config();
  ASSERT_TRUE(config) << config.error();
  auto r = recorder();
  ASSERT_TRUE(r->start_recording(std::nullopt));
  EXPECT_EQ(r->start_recording(std::nullopt).error(), "Already recording");
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(r->is_recording());
  auto stopped = r->stop_recording();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->sample_rate, config->sample_rate);
  EXPECT_EQ(stopped->start_16k, 0u);
  EXPECT_GT(stopped->samples.size(), 32000u) << "the recording holds too little";
  const double correlation = tail_correlation(stopped->samples, phrase16_, 0);
  std::printf("note: %.2f s at 16 kHz from %u Hz x %u, correlation %.3f\n", stopped->samples.size() / 16000.0,
              config->sample_rate, config->channels, correlation);
  EXPECT_TRUE(holds_phrase(stopped->samples));
  EXPECT_EQ(diagnostics(), (std::vector<std::string>{"run_recording: calling stream.play()",
                                                     "run_recording: stream.play() OK, waiting for stop signal",
                                                     "run_recording: stop signal received, pausing stream",
                                                     "run_recording: stream paused, dropping",
                                                     "run_recording: stream dropped OK"}));
  EXPECT_FALSE(r->is_recording());
  EXPECT_EQ(r->stop_recording().error(), "Not recording");
}

TEST_F(RecorderOnWasapi, PicksTheNamedMicrophoneOrFallsBackToTheDefault) {
  auto default_name = host_->default_input_device()->name();
  ASSERT_TRUE(default_name) << default_name.error();
  struct Case {
    std::string device;
    const char* logged;
  };
  for (const Case& c : {Case{*default_name, "Input device selected (custom=true)"},
                        Case{"No such microphone", "Selected audio device not found, using default"}}) {
    SCOPED_TRACE(c.device);
    test::LogCapture logs("fenlo_lib::audio");
    auto r = recorder();
    auto stopped = record(*r, c.device);
    EXPECT_TRUE(logs.contains(c.logged));
    EXPECT_TRUE(holds_phrase(stopped.samples));
  }
}

TEST_F(RecorderOnWasapi, AStopGivesUpOnAThreadStuckInTheDriverAndTheNextRecordingIsClean) {
  test::LogCapture logs("fenlo_lib::audio");
  // true: the next stream hangs in pause; the flag then turns false until the test releases it.
  auto hang = std::make_shared<std::atomic<bool>>(true);
  auto r = recorder(300ms, hang);

  ASSERT_TRUE(r->start_recording(std::nullopt));
  std::this_thread::sleep_for(2500ms);
  const auto before = std::chrono::steady_clock::now();
  auto first = r->stop_recording();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(holds_phrase(first->samples));
  EXPECT_TRUE(logs.contains("did not stop in time; detaching it"));
  EXPECT_FALSE(r->is_recording());

  // The stuck thread still holds its WASAPI stream; the next recording opens its own and starts
  // with an empty buffer. Released meanwhile, the old thread's end does not end this recording.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->start_recording(std::nullopt));
  std::this_thread::sleep_for(1000ms);
  hang->store(true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(r->is_recording());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto second = r->stop_recording();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->start_16k, 0u);
  EXPECT_LT(second->samples.size() / 16000.0, elapsed + 0.5) << "the second recording holds some of the first";
  EXPECT_TRUE(holds_phrase(second->samples));
}

}  // namespace
}  // namespace fenlo::platform::windows
