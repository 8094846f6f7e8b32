// Capture through a real sound server: the microphone recorder and the system-audio loopback
// against a private PulseAudio with a virtual microphone and a null playback sink.

#include <cmath>
#include <condition_variable>

#include <gtest/gtest.h>

#include "audio/recorder.hpp"
#include "audio/pulse_server.hpp"
#include "meeting/capture/system_audio.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "support/hanging_audio_host.hpp"
#include "support/waits.hpp"
#include "support/wav_16k.hpp"

namespace fenlo {
namespace {

using namespace std::chrono_literals;

using test::best_correlation;
using test::read_wav_16k;


// Plays a spoken sentence into a private sound server and checks that recordings taken from it
// correlate with the source file. SetUp starts the server, makes the speech and connects the host
// that the tests record through. One test records the virtual microphone, one captures what the
// default output plays, and one makes a recorder thread hang and then records again. Short sleeps
// around playback give the streams time to start and to deliver their last samples.
class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::PulseServer>();
    ASSERT_TRUE(server_->ready()) << "pulseaudio did not start";
    speech_ = server_->speak("Testing the microphone recorder with a short sentence.", "speech.wav");
    source_ = read_wav_16k(speech_);
    // More than 16000 samples is over one second at 16 kHz, enough speech for the correlations and
    // for the length check of the last test.
    ASSERT_GT(source_.size(), 16000u);
    host_ = std::make_shared<platform::linux::PulseAudioHost>(server_->server());
  }
  void TearDown() override {
    // The host goes first, while the server it was opened on still exists.
    host_.reset();
    server_.reset();
  }

  std::unique_ptr<testing::PulseServer> server_;
  std::filesystem::path speech_;
  std::vector<float> source_;
  std::shared_ptr<platform::linux::PulseAudioHost> host_;
};

TEST_F(PulseCapture, RecorderCapturesTheMicrophone) {
  EXPECT_EQ(audio::list_input_devices(*host_), std::vector<std::string>{"TestMic"});
  audio::AudioRecorder recorder(host_, std::make_shared<SystemClock>(), nullptr);
  ASSERT_TRUE(recorder.start_recording(std::string("TestMic")).has_value());
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(recorder.is_recording());
  ASSERT_TRUE(server_->play(speech_, "micfeed"));
  std::this_thread::sleep_for(300ms);
  // The recording began before playback and goes on after it, so it must be longer than the
  // sentence alone.
  EXPECT_GT(recorder.get_recorded_len_16k(), source_.size());
  auto stopped = recorder.stop_recording();
  ASSERT_TRUE(stopped.has_value());
  // This is 48000 even though the samples are compared directly with the 16 kHz source.
  EXPECT_EQ(stopped->sample_rate, 48000u);
  EXPECT_GT(best_correlation(source_, stopped->samples), 0.9);
}

TEST_F(PulseCapture, LoopbackCapturesWhatTheDefaultOutputPlays) {
  EXPECT_EQ(meeting::capture::get_default_playback_device_name(*host_), "TestSpeakers");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stats = std::make_shared<meeting::capture::CaptureStats>(Clock::Instant{});
  auto sw = std::make_shared<meeting::capture::SystemAudioSwitch>();
  sw->set_enabled(true);
  auto worker = meeting::capture::start_system_capture(
      stop, stats, sw, meeting::capture::LoopbackEnv{host_, std::make_shared<SystemClock>()});
  ASSERT_TRUE(worker.has_value());
  // Playback waits for the capture to report Ready, since sound played before that could be
  // missed. The state is read under its mutex because the worker thread shares the stats.
  test::eventually([&] {
    std::lock_guard l(stats->system_mutex);
    return stats->system_state == meeting::capture::CaptureSourceState::Ready;
  }, 5s);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(server_->play(speech_));
  std::this_thread::sleep_for(500ms);
  stop->store(true);
  // The thread has to be finished before the join below, and the chunks are drained after that,
  // when the worker can add no more.
  ASSERT_TRUE(test::eventually([&] { return worker->thread.finished(); }));
  ASSERT_TRUE(worker->thread.join_if_finished());
  std::vector<float> captured;
  meeting::capture::TaggedSystemAudioChunk chunk;
  while (worker->chunks.try_recv(chunk) == RecvStatus::Value) {
    EXPECT_EQ(chunk.generation, 1u);
    captured.insert(captured.end(), chunk.samples.begin(), chunk.samples.end());
  }
  EXPECT_GT(captured.size(), source_.size());
  EXPECT_GT(best_correlation(source_, captured), 0.9);
  std::lock_guard l(stats->level_mutex);
  // The stats were created with the zero instant, so any other value shows that sound was noticed.
  EXPECT_NE(stats->last_heard_at, Clock::Instant{});
}

TEST_F(PulseCapture, AHangingRecorderThreadIsDetachedAndTheNextRecordingIsClean) {
  // true: the next stream built hangs in pause; the flag then turns false until released.
  auto hang = std::make_shared<std::atomic<bool>>(true);
  auto host = std::make_shared<test::HangingHost>(host_, hang);
  // The last argument is the 300 ms wait for the recorder thread. The stop below must return
  // within 2 s although that thread hangs.
  audio::AudioRecorder recorder(host, std::make_shared<SystemClock>(), nullptr, 300ms);

  ASSERT_TRUE(recorder.start_recording(std::nullopt).has_value());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server_->play(speech_, "micfeed"));
  const auto before = std::chrono::steady_clock::now();
  auto first = recorder.stop_recording();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(first.has_value());
  // The samples captured before the hang are still handed over.
  EXPECT_GT(best_correlation(source_, first->samples), 0.9);

  // The old thread still holds its stream; the new recording starts with an empty buffer.
  ASSERT_TRUE(recorder.start_recording(std::nullopt).has_value());
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->play(speech_, "micfeed"));
  hang->store(true);  // the stuck thread ends now, while the second recording runs
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(recorder.is_recording());
  // The clock started after the first 300 ms sleep of this recording, so 0.3 is added to cover it.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 0.3;
  auto second = recorder.stop_recording();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->start_16k, 0u);
  // The first recording holds over a second of speech, so carrying it over would exceed the half
  // second of slack.
  EXPECT_LT(second->samples.size() / 16000.0, elapsed + 0.5);  // none of the first recording
  EXPECT_GT(best_correlation(source_, second->samples), 0.9);
}

}  // namespace
}  // namespace fenlo
