/*
 * Drives the system-audio capture end to end against a fake audio host, with time measured on a
 * stepping test clock. In the worker tests, a switch, a stop flag and a stats object are shared
 * with the worker thread: the test flips the switch, the worker opens a stream on the host's
 * default device, the test pushes float frames into that device, and tagged chunks come back
 * through a channel. Because the worker runs on its own thread, tests poll for a state before they
 * check anything that depends on it. Two further tests call the loopback layer directly, without a
 * worker, to see how a failed start is reported.
 */
#include "meeting/capture/system_audio.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/clocks.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "support/waits.hpp"

namespace fenlo::meeting {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;
using namespace std::chrono_literals;

using test::eventually;

// Records when the worker looks for the playback device, in virtual seconds.
class RecordingHost : public platform::fake::AudioHost {
 public:
  explicit RecordingHost(std::shared_ptr<test::StepClock> clock) : clock_(std::move(clock)) {}
  // The lookup is recorded before the base class answers, so a lookup that finds no device still
  // counts. The inner scope releases the lock before that call.
  std::shared_ptr<platform::Device> default_output_device() override {
    {
      std::lock_guard l(m_);
      lookups_.push_back(clock_->seconds());
    }
    return platform::fake::AudioHost::default_output_device();
  }
  // Returns a copy taken under the lock, since the worker may append while the test is reading.
  std::vector<double> lookups() {
    std::lock_guard l(m_);
    return lookups_;
  }

 private:
  std::shared_ptr<test::StepClock> clock_;
  std::mutex m_;
  std::vector<double> lookups_;
};

// The stats start "heard" at this instant, so a later one shows that audio was heard.
const Clock::Instant kNeverHeard = Clock::Instant{};

// Member order matters: host is built from clock, so clock has to be declared first. The worker is
// created later by start(), which lets a test change the device or the switch beforehand.
struct Worker {
  std::shared_ptr<test::StepClock> clock = std::make_shared<test::StepClock>(test::StepClock::kThreaded);
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(clock);
  std::shared_ptr<platform::fake::AudioDevice> speakers =
      std::make_shared<platform::fake::AudioDevice>("Speakers",
                                                    StreamConfig{2, 48000, SampleFormat::F32});
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<capture::CaptureStats> stats = std::make_shared<capture::CaptureStats>(kNeverHeard);
  std::shared_ptr<capture::SystemAudioSwitch> sw = std::make_shared<capture::SystemAudioSwitch>();
  std::optional<capture::SystemCaptureWorker> worker;

  Worker() {
    host->set_default_output(speakers);
    stats->system_state = capture::CaptureSourceState::Starting;
  }
  // ASSERT_TRUE leaves just this function when it fails, and the test body runs on. The destructor
  // therefore checks whether worker holds a value.
  void start() {
    worker = capture::start_system_capture(stop, stats, sw, capture::LoopbackEnv{host, clock});
    ASSERT_TRUE(worker.has_value());
  }
  // Raises the stop flag, then waits for the thread to finish before joining, so a worker that
  // hangs shows up as a failed expectation. This runs before the members are destroyed, while the
  // clock, host and stats are still there for the thread.
  ~Worker() {
    stop->store(true);
    if (worker) {
      EXPECT_TRUE(eventually([&] { return worker->thread.finished(); }));
      EXPECT_TRUE(worker->thread.join_if_finished());
    }
  }
  capture::CaptureSourceState state() {
    std::lock_guard l(stats->system_mutex);
    return stats->system_state;
  }
  // Takes what is queued right now and returns without waiting; an empty result means no chunk has
  // arrived yet. Callers poll it and collect the results, because a drained chunk is gone from the
  // channel.
  std::vector<capture::TaggedSystemAudioChunk> drain() {
    std::vector<capture::TaggedSystemAudioChunk> got;
    capture::TaggedSystemAudioChunk c;
    while (worker->chunks.try_recv(c) == RecvStatus::Value) got.push_back(std::move(c));
    return got;
  }
  // The device takes interleaved samples, so two floats make one stereo frame: 3,072 frames are
  // 6,144 floats. The vector is a temporary that lives until deliver() returns.
  bool deliver_stereo(std::size_t frames, float value) {
    return speakers->deliver(std::span<const float>(std::vector<float>(frames * 2, value)));
  }
};

TEST(SystemCapture, StartsOnlyWhileSwitchedOnAndForwardsTaggedChunks) {
  Worker w;
  w.start();
  // That nothing happens can't be polled for, so the worker gets 50 ms of real time in which it
  // could wrongly open a stream or look for a device.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.speakers->streams_built(), 0);
  EXPECT_TRUE(w.host->lookups().empty());

  w.sw->set_enabled(true);
  ASSERT_TRUE(eventually([&] { return w.speakers->is_playing(); }));
  ASSERT_TRUE(eventually([&] { return w.state() == capture::CaptureSourceState::Ready; }));
  EXPECT_EQ(w.speakers->last_stream_config(), (StreamConfig{2, 48000, SampleFormat::F32}));

  // 48 kHz stereo: 512 samples for the first 3,072 frames, then 1,024 per 3,072.
  w.deliver_stereo(3072, 0.0f);
  // At 48 kHz, 3,072 frames are 1,024 samples at 16 kHz. The first delivery yields 512 because the
  // resampler's delay is discarded once; from the second on the full 1,024 arrive.
  w.deliver_stereo(3072, 0.0f);
  std::vector<capture::TaggedSystemAudioChunk> got;
  // One poll may catch a single chunk, so chunks are gathered across polls until both are there.
  ASSERT_TRUE(eventually([&] {
    for (auto& c : w.drain()) got.push_back(std::move(c));
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0].samples.size(), 512u);
  EXPECT_EQ(got[1].samples.size(), 1024u);
  EXPECT_EQ(got[0].generation, 1u);
  EXPECT_EQ(got[0].sample_rate, 16000u);
  {
    // The scope ends the lock before the louder audio below is delivered, so the test doesn't hold
    // level_mutex while the capture side works.
    std::lock_guard l(w.stats->level_mutex);
    EXPECT_EQ(w.stats->last_heard_at, kNeverHeard);  // silence is forwarded, not "heard"
  }
  w.deliver_stereo(3072, 0.1f);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(w.stats->level_mutex);
    return w.stats->last_heard_at != kNeverHeard;
  }));
}

// The delay doubles from 2 s and is capped: 2, 4, 8, 16, then 30 where doubling would give 32, and
// 30 again. The delays are virtual seconds, so the 90 s pass quickly on the stepping clock.
TEST(SystemCapture, RetriesWithAGrowingDelayWhileThereIsNoPlaybackDevice) {
  test::LogCapture logs("fenlo_lib::meeting::system_capture");
  Worker w;
  w.host->set_default_output(nullptr);
  w.sw->set_enabled(true);
  w.start();
  // Seven lookups are needed to measure six gaps. The 20 s is a limit in real time.
  ASSERT_TRUE(eventually([&] { return w.host->lookups().size() >= 7; }, 20s));
  w.stop->store(true);
  const auto at = w.host->lookups();
  const double expected[] = {2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(at[i + 1] - at[i], expected[i], 0.01) << i;
  EXPECT_TRUE(logs.contains(
      "[capture] system audio unavailable: device unavailable: no playback device"));
  EXPECT_TRUE(logs.contains("[capture] restarting system audio capture"));
  EXPECT_EQ(w.state(), capture::CaptureSourceState::Recovering);
  // Taken after the call to state(), which locks the same mutex itself. It is also released before
  // ~Worker waits for the thread, as locals are destroyed in reverse order.
  std::lock_guard l(w.stats->system_mutex);
  EXPECT_TRUE(w.stats->system_interrupted);
}

// The cases follow the opening of a stream step by step: reading the format, checking the sample
// type, creating the resampler, building the stream, starting it. Whichever step fails, the
// control must read as not running and no stream may stay open, even where the failure comes after
// the build.
TEST(SystemCapture, LoopbackOpenFailuresCarryTheirTexts) {
  struct Case {
    std::function<void(platform::fake::AudioDevice&)> setup;
    const char* text;
  };
  const Case cases[] = {
      {[](auto& d) { d.set_config(fail("no mix format")); }, "playback format: no mix format"},
      {[](auto& d) { d.set_config(StreamConfig{2, 48000, SampleFormat::I16}); },
       "unsupported playback format I16"},
      {[](auto& d) { d.set_config(StreamConfig{2, 0, SampleFormat::F32}); },
       "create resampler: "},
      {[](auto& d) { d.set_build_error("exclusive"); }, "open loopback: exclusive"},
      {[](auto& d) { d.set_play_error("denied"); }, "start loopback: denied"},
  };
  // Clock, host and device are new for each case, so a fault set on one device can't reach the
  // next case.
  for (const auto& c : cases) {
    auto clock = std::make_shared<test::StepClock>(test::StepClock::kThreaded);
    auto host = std::make_shared<platform::fake::AudioHost>();
    auto dev = std::make_shared<platform::fake::AudioDevice>("Speakers");
    host->set_default_output(dev);
    c.setup(*dev);
    auto control = capture::new_loopback_control(capture::LoopbackEnv{host, clock});
    auto started = capture::start_loopback_capture(control);
    ASSERT_FALSE(started.has_value()) << c.text;
    // Only the start of the message is compared, because the resampler case leaves the rest of its
    // text open.
    EXPECT_TRUE(started.error().message.starts_with(c.text)) << started.error().message;
    EXPECT_FALSE(control.running->load());
    EXPECT_FALSE(dev->has_open_stream());
  }
}

// A driver that fails by throwing when asked for the playback device.
class FaultingHost : public platform::fake::AudioHost {
 public:
  std::shared_ptr<platform::Device> default_output_device() override { throw std::runtime_error("driver fault"); }
};

// An exception that escapes a plain std::thread ends the whole process, so the fault has to be
// contained within the loopback thread. The caller gets the timeout text and not "driver fault":
// the starter learns only that no start was reported.
TEST(SystemCapture, AFaultInsideTheLoopbackSupervisorEndsOnlyItsThread) {
  auto clock = std::make_shared<test::StepClock>(test::StepClock::kThreaded);
  auto control = capture::new_loopback_control(capture::LoopbackEnv{std::make_shared<FaultingHost>(), clock});
  auto started = capture::start_loopback_capture(control);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "loopback did not start in time");
  EXPECT_FALSE(control.running->load());
  EXPECT_TRUE(control.thread.finished());
  EXPECT_EQ(control.thread.name(), "fenlo-loopback");
}

TEST(SystemCapture, AStreamErrorRestartsTheCaptureAfterTheDelay) {
  Worker w;
  w.sw->set_enabled(true);
  w.start();
  ASSERT_TRUE(eventually([&] { return w.speakers->is_playing(); }));
  // Read before the failure is raised, so the measured span covers the whole restart delay. The
  // check is "at least 2 s" because other sleeps may move the clock further.
  const double failed_at = w.clock->seconds();
  w.speakers->fail_stream("device removed");
  ASSERT_TRUE(eventually([&] { return w.state() == capture::CaptureSourceState::Recovering; }));
  ASSERT_TRUE(eventually([&] { return w.speakers->streams_built() == 2; }));
  ASSERT_TRUE(eventually([&] { return w.state() == capture::CaptureSourceState::Ready; }));
  EXPECT_GE(w.clock->seconds() - failed_at, 2.0);
}

TEST(SystemCapture, ANewSwitchGenerationRestartsAtOnceAndDropsOldChunks) {
  Worker w;
  w.sw->set_enabled(true);
  w.start();
  ASSERT_TRUE(eventually([&] { return w.speakers->is_playing(); }));
  // Each flip of the switch adds one to the generation: on is 1, off is 2, on again is 3.
  w.sw->set_enabled(false);
  w.sw->set_enabled(true);  // generation 3
  // is_playing() alone could still be true for the first stream, so the count of built streams
  // shows that this is the second one.
  ASSERT_TRUE(eventually([&] { return w.speakers->streams_built() == 2 && w.speakers->is_playing(); }));
  w.deliver_stereo(3072, 0.2f);
  std::vector<capture::TaggedSystemAudioChunk> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : w.drain()) got.push_back(std::move(c));
    return !got.empty();
  }));
  for (auto& c : got) EXPECT_EQ(c.generation, 3u);
}

// Two log targets are captured to tell the layers apart: the loopback reports the reopening, while
// the worker must not report a restart.
TEST(SystemCapture, ADefaultDeviceChangeReopensInsideTheSupervisor) {
  test::LogCapture logs("fenlo_lib::meeting::windows_audio");
  test::LogCapture worker_logs("fenlo_lib::meeting::system_capture");
  Worker w;
  w.sw->set_enabled(true);
  w.start();
  ASSERT_TRUE(eventually([&] { return w.speakers->is_playing(); }));
  auto headset = std::make_shared<platform::fake::AudioDevice>(
      "Headset", StreamConfig{1, 44100, SampleFormat::F32});
  w.host->set_default_output(headset);
  ASSERT_TRUE(eventually([&] { return headset->is_playing(); }));
  EXPECT_FALSE(w.speakers->has_open_stream());
  EXPECT_TRUE(logs.contains("[loopback] default playback device changed; reopening"));
  EXPECT_FALSE(worker_logs.contains("restarting system audio capture"));
  // The headset is mono, so 3,087 floats are 3,087 frames: 0.07 s at 44.1 kHz, or 1,120 samples at
  // 16 kHz. Half of them go to the new resampler's delay, which leaves 560.
  headset->deliver(std::span<const float>(std::vector<float>(3087, 0.1f)));
  std::vector<capture::TaggedSystemAudioChunk> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : w.drain()) got.push_back(std::move(c));
    return !got.empty();
  }));
  EXPECT_EQ(got[0].samples.size(), 560u);  // a new resampler: its delay discarded again
}

TEST(SystemCapture, TheWorkerEndsWhenThePipelineIsGone) {
  Worker w;
  w.sw->set_enabled(true);
  w.start();
  ASSERT_TRUE(eventually([&] { return w.speakers->is_playing(); }));
  { auto gone = std::move(w.worker->chunks); }
  // The block above destroyed the receiving end of the channel, so the chunk made from this audio
  // has nowhere to go.
  w.deliver_stereo(3072, 0.1f);
  auto& thread = w.worker->thread;
  ASSERT_TRUE(eventually([&] { return !w.speakers->has_open_stream(); }));
  ASSERT_TRUE(eventually([&] { return thread.finished(); }));  // the worker ended on its own
  // ~Worker joins once more, so join_if_finished() has to return true for a thread that is already
  // joined.
  EXPECT_TRUE(thread.join_if_finished());
  // The stop flag is still down, which shows that the lost receiver ended the worker and not a
  // requested stop.
  EXPECT_FALSE(w.stop->load());
}

}  // namespace
}  // namespace fenlo::meeting
