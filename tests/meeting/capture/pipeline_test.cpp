// The pipeline thread on the fake audio host, on a clock that runs 20 times faster than real
// time: the stop sequence, its failure paths, the idle-sleep block and the switch lock's reach.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/log_capture.hpp"
#include "meeting/capture/pipeline.hpp"
#include "meeting/store/wav_file.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "platform/fake/fake_idle_sleep.hpp"
#include "support/scaled_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::AudioDevice;

using test::eventually;

// A recording of one pipeline: fake devices at 16 kHz mono (so no resampling blurs the values),
// a real mixed.wav in a temporary folder, and an append the test can fail, block or break.
struct Pipeline {
  // At twenty times real speed, the three-second wait for a hung microphone costs about 150 ms of
  // test time, and a real sleep of 20 ms lets 400 ms pass for the pipeline.
  std::shared_ptr<test::ScaledClock> clock = std::make_shared<test::ScaledClock>(20);
  std::shared_ptr<platform::fake::AudioHost> host = std::make_shared<platform::fake::AudioHost>();
  std::shared_ptr<AudioDevice> mic = std::make_shared<AudioDevice>("Mic", StreamConfig{1, 16000, SampleFormat::F32});
  std::shared_ptr<AudioDevice> speakers =
      std::make_shared<AudioDevice>("Speakers", StreamConfig{1, 16000, SampleFormat::F32});
  std::shared_ptr<platform::fake::IdleSleepBlocker> idle = std::make_shared<platform::fake::IdleSleepBlocker>();
  // Needs the clock for its start time. Members are initialized in the order they are declared, so
  // the clock has to stay above it.
  std::shared_ptr<capture::CaptureStats> stats = std::make_shared<capture::CaptureStats>(clock->now());
  std::shared_ptr<capture::SystemAudioSwitch> sw = std::make_shared<capture::SystemAudioSwitch>();
  capture::CaptureFlags flags;
  std::shared_ptr<std::atomic<float>> level = std::make_shared<std::atomic<float>>(0.0f);
  test::TempDir dir;

  // What the append saw, call by call; and how it behaves.
  std::mutex mutex;
  // Guarded by the mutex above: the append adds to it while a test reads it. The index of an entry
  // is the call number handed to on_append.
  std::vector<std::vector<float>> appends;
  // Replace it before start(): the append calls it without holding the mutex, so that a blocking
  // hook doesn't lock the test out of the list of appends.
  std::function<Result<void>(std::size_t call)> on_append = [](std::size_t) -> Result<void> { return {}; };
  std::atomic<int> speech_ticks{0};
  std::optional<capture::CapturePipeline> pipeline;
  std::atomic<bool> feeding{false};
  std::thread feeder;

  // Leaves system audio inactive in the stats. A test that wants both sources has to enable the
  // switch and mark the stats active again before start().
  Pipeline() {
    host->set_input_devices({mic});
    host->set_default_input(mic);
    host->set_default_output(speakers);
    capture::set_system_audio_active(*stats, false, clock->now());
    // The pipeline's end waits for this flag, so it is raised here for the tests that are not
    // about that wait.
    flags.live_setup_done->store(true);
  }
  // Also cleans up when a failed ASSERT leaves the test early. The feeder goes first, because
  // destroying a joinable std::thread ends the process. The pipeline is joined before the members
  // die, since its append uses this object.
  ~Pipeline() {
    stop_feeding();
    flags.capture_stop_flag->store(true);
    if (pipeline) capture::join_capture_pipeline(*pipeline, *clock);
  }

  std::filesystem::path wav() const { return dir.path() / "mixed.wav"; }

  // Returns void because ASSERT_TRUE leaves its function with a plain return. The devices, flags
  // and hooks have to be set by now.
  void start() {
    auto writer = store::WavWriter::create(wav());
    ASSERT_TRUE(writer);
    capture::LocalRecording recording{store::RecordingWriter{std::move(*writer)},
                             [this](store::RecordingWriter& w, std::span<const float> samples) -> Result<void> {
                               std::size_t call = 0;
                               {
                                 // The lock covers only the bookkeeping. Held across on_append, it
                                 // would block append_calls() just when a test wants to look at a
                                 // stuck write.
                                 std::lock_guard lock(mutex);
                                 call = appends.size();
                                 // Recorded before the hook runs, so a call that fails, throws or
                                 // blocks is counted although none of its samples reach the file.
                                 appends.emplace_back(samples.begin(), samples.end());
                               }
                               // A failure returns before the write, so the file holds exactly the
                               // samples of the calls that passed the hook.
                               if (auto r = on_append(call); !r) return r;
                               std::vector<std::int16_t> pcm;
                               for (float s : samples) pcm.push_back(to_pcm16(s));
                               return w.wav_writer.write_samples(pcm);
                             },
                             [](store::RecordingWriter w) { return w.wav_writer.flush(); }};
    capture::CaptureEnv env{host, clock, idle, std::make_shared<capture::MeetingMicName>(), level,
                   [this](std::string_view) { ++speech_ticks; }, nullptr,
                   [] { return [](std::span<const std::int16_t>) { return 0; }; }};
    auto spawned = capture::spawn_capture_pipeline("0123456789abcdef", flags, std::move(recording), stats, sw, env);
    ASSERT_TRUE(spawned);
    pipeline.emplace(std::move(*spawned));
  }

  // Real-time audio in the clock's time: 20 ms of each source per real millisecond.
  void feed(float mic_value, float system_value) {
    // Set before the thread starts; otherwise its loop could read false and end without delivering
    // anything.
    feeding = true;
    feeder = std::thread([this, mic_value, system_value] {
      // 320 samples at 16,000 a second are 20 ms of audio, which the scaled clock passes in one
      // real millisecond.
      const std::vector<float> m(320, mic_value), s(320, system_value);
      while (feeding) {
        mic->deliver(std::span<const float>(m));
        speakers->deliver(std::span<const float>(s));
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Can be called without a feed and more than once: a thread that never started or is already
  // joined is not joinable. stop() and the destructor both rely on this.
  void stop_feeding() {
    feeding = false;
    if (feeder.joinable()) feeder.join();
  }
  std::size_t append_calls() {
    std::lock_guard lock(mutex);
    return appends.size();
  }
  // Only after a successful start(), because the pipeline is dereferenced. The destructor later
  // joins the same pipeline a second time.
  capture::PipelineJoin stop() {
    stop_feeding();
    flags.capture_stop_flag->store(true);
    return capture::join_capture_pipeline(*pipeline, *clock);
  }
};

TEST(CapturePipeline, MixesTheMicrophoneIntoTheFileAndFinalizesIt) {
  // Declared before the pipeline, so it listens from the first line and, as locals die in reverse
  // order, outlives the pipeline's destructor.
  test::LogCapture logs("fenlo_lib::meeting::commands");
  test::LogCapture power("fenlo_lib::meeting::windows_power");
  Pipeline p;
  p.start();
  ASSERT_TRUE(eventually([&] { return p.mic->is_playing(); }));
  p.feed(0.25f, 0.0f);
  ASSERT_TRUE(eventually([&] { return p.append_calls() > 20; }));
  // The level is smoothed over the mix, and on a slow machine padded silence holds it down a while.
  EXPECT_TRUE(eventually([&] { return p.level->load() > 0.1f; })) << p.level->load();
  const auto joined = p.stop();
  ASSERT_TRUE(joined.joined);
  EXPECT_TRUE(p.flags.capture_finished->load());
  EXPECT_FALSE(p.flags.capture_failed->load()) << "a stop is no failure";
  EXPECT_FALSE(p.stats->checkpoint_failed.load());
  EXPECT_EQ(p.level->load(), 0.0f);
  auto info = store::read_wav_info(p.wav());
  ASSERT_TRUE(info);
  // 16-bit samples take two bytes each: 16,000 samples make 32,000 bytes. The count the join
  // answers and the header on disk have to agree.
  EXPECT_EQ(info->data_size, *joined.mixed_samples * 2);
  EXPECT_GT(*joined.mixed_samples, 0u);
  EXPECT_EQ(p.idle->calls(), (std::vector<std::string>{"prevent", "allow"}));
  EXPECT_TRUE(logs.contains("[capture] pipeline starting for 0123456789abcdef"));
  EXPECT_TRUE(logs.contains("[capture] pipeline done: "));
  EXPECT_TRUE(logs.contains("[mic] capture stream released"));
  EXPECT_TRUE(power.contains("[meeting] idle sleep prevention started"));
  EXPECT_TRUE(power.contains("[meeting] idle sleep prevention released"));
  std::lock_guard lock(p.mutex);
  // With the system source off the microphone keeps its full level. Mixed with a silent second
  // source it would be (0.25 + 0) / 2 = 0.125.
  for (auto& a : p.appends) {
    for (float s : a) ASSERT_NEAR(s, 0.25f, 1e-6) << "switched off: the microphone alone";
  }
}

TEST(CapturePipeline, AFailedAppendStopsWritingAndLeavesTheRecordingUnfinished) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  Pipeline p;
  // Only the first call fails. Later ones would succeed, so a count that stays at one shows that
  // the pipeline itself gave up writing.
  p.on_append = [](std::size_t call) -> Result<void> {
    if (call == 0) return fail("write recording WAV: No space left on device");
    return {};
  };
  p.start();
  p.feed(0.1f, 0.0f);
  ASSERT_TRUE(eventually([&] { return p.stats->checkpoint_failed.load(); }));
  EXPECT_TRUE(capture::compute_capture_health(*p.stats, "s", p.clock->now()).checkpoint_failed);
  // About 400 ms on the scaled clock, time enough for further ticks to attempt a write if they
  // were going to.
  std::this_thread::sleep_for(20ms);
  const auto joined = p.stop();
  EXPECT_TRUE(joined.joined);
  EXPECT_EQ(p.append_calls(), 1u) << "no tick writes again";
  // The join succeeds and yet the recording isn't finished: an orderly end of the thread alone
  // does not raise this flag.
  EXPECT_FALSE(p.flags.capture_finished->load());
  EXPECT_TRUE(logs.contains(
      "[capture] local recording checkpoint failed: write recording WAV: No space left on device"));
  EXPECT_TRUE(store::read_wav_info(p.wav()).has_value()) << "closing the writer left a readable header";
}

TEST(CapturePipeline, AnExceptionInATickEndsAbnormallyAndTheFileStillReads) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  Pipeline p;
  p.on_append = [](std::size_t call) -> Result<void> {
    if (call == 5) throw std::runtime_error("disk driver fault");
    return {};
  };
  p.start();
  p.feed(0.3f, 0.0f);
  // The test has not asked for a stop, so both flags checked next were raised by the pipeline.
  ASSERT_TRUE(eventually([&] { return p.pipeline->thread.finished(); }));
  EXPECT_TRUE(p.flags.capture_stop_flag->load()) << "the sources are told to end";
  EXPECT_TRUE(p.flags.capture_failed->load()) << "so the safeguards keep watching and warn";
  // The thread is over, yet the answer is false and has no count: joined stands for a normal end,
  // not merely for a thread that has gone.
  EXPECT_EQ(p.stop(), (capture::PipelineJoin{false, std::nullopt}));
  EXPECT_FALSE(p.flags.capture_finished->load());
  EXPECT_TRUE(logs.contains("[capture] pipeline failed: disk driver fault"));
  {
    std::lock_guard lock(p.stats->mic_mutex);
    EXPECT_TRUE(p.stats->mic_interrupted);
  }
  EXPECT_EQ(capture::compute_capture_health(*p.stats, "s", p.clock->now()).system, capture::CaptureSourceState::Disabled)
      << "a switched-off system source stays disabled";
  // The idle-sleep block is given back on the exception path too.
  EXPECT_EQ(p.idle->calls(), (std::vector<std::string>{"prevent", "allow"}));
  std::size_t written = 0;
  {
    std::lock_guard lock(p.mutex);
    // Calls 0 to 4 reached the file. Call 5 is in the list as well but threw before its write, so
    // it is left out of the sum.
    for (std::size_t i = 0; i < 5; ++i) written += p.appends[i].size();
  }
  auto info = store::read_wav_info(p.wav());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->data_size, written * 2) << "the header covers every sample written";
}

TEST(CapturePipeline, AHungMicrophoneThreadIsDetachedAfterThreeSeconds) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  Pipeline p;
  // Shared with the hook instead of captured by reference, because the detached thread may still
  // read it once the test's locals are gone.
  auto release = std::make_shared<std::atomic<bool>>(false);
  p.mic->set_pause_hook([release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  p.start();
  ASSERT_TRUE(eventually([&] { return p.mic->is_playing(); }));
  // Taken before the stop, so the difference below includes the whole wait for the hung thread.
  const auto before = p.clock->now();
  const auto joined = p.stop();
  EXPECT_TRUE(joined.joined);
  EXPECT_TRUE(p.flags.capture_finished->load());
  EXPECT_GE(p.clock->now() - before, 3s);
  EXPECT_TRUE(logs.contains("[capture] microphone capture did not stop in time; detaching it"));
  release->store(true);  // the detached thread ends on its own, touching only what it owns
  // Its last line must be written before this test's log capture goes away.
  EXPECT_TRUE(eventually([&] { return logs.contains("[mic] capture stream released"); }));
}

TEST(CapturePipeline, RefusedIdleSleepBlockIsNotReleased) {
  test::LogCapture power("fenlo_lib::meeting::windows_power");
  Pipeline p;
  p.idle->set_refuse(true);
  p.start();
  EXPECT_TRUE(p.stop().joined);
  // A lone "prevent": after a refusal there is nothing to give back, so no "allow" may follow.
  EXPECT_EQ(p.idle->calls(), std::vector<std::string>{"prevent"});
  EXPECT_TRUE(power.contains("[meeting] could not prevent idle sleep"));
}

TEST(CapturePipeline, TheLastLiveFeedWaitsForTheLiveSetup) {
  Pipeline p;
  p.flags.live_setup_done->store(false);
  p.start();
  ASSERT_TRUE(eventually([&] { return p.mic->is_playing(); }));
  // Raised directly instead of through stop(), which would go straight into the join; the test has
  // to look at the state between the two.
  p.flags.capture_stop_flag->store(true);
  ASSERT_TRUE(eventually([&] { return p.flags.capture_finished->load() && !p.idle->held(); }));
  // 600 ms on the scaled clock, in which a pipeline that ignored the missing live setup would have
  // ended.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(p.pipeline->thread.finished()) << "mixed.wav is done, the live feed still waits";
  p.flags.live_setup_done->store(true);
  EXPECT_TRUE(capture::join_capture_pipeline(*p.pipeline, *p.clock).joined);
}

// The switch is not held across the write: a slow disk must not hold up a switch of system audio.
TEST(CapturePipeline, ASwitchDoesNotWaitForABlockedWriteAndTheNextMixFollowsIt) {
  Pipeline p;
  p.sw->set_enabled(true);  // generation 1
  capture::set_system_audio_active(*p.stats, true, p.clock->now());
  // A handshake of three: the test arms block, the append answers with blocked once it is stuck,
  // and release lets it go on.
  std::atomic<bool> block{false}, blocked{false}, release{false};
  p.on_append = [&](std::size_t) -> Result<void> {
    if (block.load()) {
      blocked = true;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      // Disarmed after one use, so that the appends after the blocked one run through.
      block = false;
    }
    return {};
  };
  p.start();
  ASSERT_TRUE(eventually([&] { return p.speakers->is_playing() && p.mic->is_playing(); }));
  p.feed(0.2f, 0.6f);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(p.mutex);
    for (auto& a : p.appends) {
      for (float s : a) {
        // (0.2 + 0.6) / 2 = 0.4. Searched for rather than expected in the first append, which may
        // hold only one of the sources.
        if (std::fabs(s - 0.4f) < 1e-6) return true;
      }
    }
    return false;
  })) << "both sources mixed";
  block = true;
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  // The blocked call entered itself in the list before it got stuck, and no other can follow it
  // yet, so it is the last entry.
  const std::size_t blocked_call = p.append_calls() - 1;
  // Switched from another thread, so that a switch that had to wait would show as a timeout and
  // not hang the test.
  auto switched = std::async(std::launch::async, [&] { p.sw->set_enabled(false); });
  EXPECT_EQ(switched.wait_for(2s), std::future_status::ready) << "the switch is free during the write";
  release = true;
  // More than blocked_call + 10 entries means at least ten appends after the blocked one.
  ASSERT_TRUE(eventually([&] { return p.append_calls() > blocked_call + 10; }));
  p.stop();
  // Locked only after the stop: the append takes the same mutex, and holding it during the join
  // would keep the pipeline from ending.
  std::lock_guard lock(p.mutex);
  // The blocked call itself was mixed before the switch and may still hold 0.4, so the check
  // begins with the one after it.
  for (std::size_t i = blocked_call + 1; i < p.appends.size(); ++i) {
    for (float s : p.appends[i]) {
      ASSERT_TRUE(std::fabs(s - 0.2f) < 1e-6 || s == 0.0f) << "call " << i << ": " << s;
    }
  }
}

TEST(JoinCapturePipeline, DetachesAPipelineThatDoesNotStopWithinTenSeconds) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  FakeClock clock;
  // The lambda keeps its own reference, so the flag stays valid for the detached thread after the
  // test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  capture::CapturePipeline hung{NamedThread("fenlo-recorder-x", nullptr,
                                   [release](std::stop_token) {
                                     while (!release->load()) std::this_thread::sleep_for(1ms);
                                   }),
                       std::make_shared<capture::PipelineOutcome>()};
  // The join sleeps on the fake clock, so it runs on another thread while this one moves the time.
  auto joined = std::async(std::launch::async, [&] { return capture::join_capture_pipeline(hung, clock); });
  // Advance only once the join is asleep; time moved earlier would not count towards its wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9980ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 9.98 s have passed and it must still be waiting; the last 20 ms complete the ten seconds.
  EXPECT_EQ(joined.wait_for(20ms), std::future_status::timeout);
  clock.advance(20ms);
  EXPECT_EQ(joined.get(), (capture::PipelineJoin{false, std::nullopt}));
  EXPECT_TRUE(logs.contains("[capture] pipeline did not stop in time; detaching it"));
  // Lets the detached thread leave its loop; nobody joins it any more.
  release->store(true);
}

TEST(JoinCapturePipeline, AnswersTheCountOfANormalEnd) {
  FakeClock clock;
  auto outcome = std::make_shared<capture::PipelineOutcome>();
  outcome->mixed_samples = 48000;
  // With this set, the join hands on the count stored above.
  outcome->ended_normally = true;
  capture::CapturePipeline done{NamedThread("fenlo-recorder-y", nullptr, [](std::stop_token) {}), outcome};
  ASSERT_TRUE(eventually([&] { return done.thread.finished(); }));  // the fake clock never moves here
  EXPECT_EQ(capture::join_capture_pipeline(done, clock), (capture::PipelineJoin{true, 48000}));
}

}  // namespace
}  // namespace fenlo::meeting
