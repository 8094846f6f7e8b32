/*
 * These tests drive the recorder with fake hosts and devices, so audio, faults and hangs arrive
 * exactly when a test asks for them. The first two call the sample callbacks directly on a
 * RecordingState; the later ones go through AudioRecorder, whose own thread opens the device,
 * plays the stream and closes it on a stop. A test first waits until the fake device plays, then
 * delivers samples, and reads them back as streamed chunks or as the stopped recording. Positions
 * are counted at 16 kHz from the start of the recording, whatever rate the device runs at. Hooks
 * that block in the device's pause show what a stop does when that thread hangs.
 */
#include "audio/recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include "support/log_capture.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "support/waits.hpp"

namespace fenlo::audio {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;
using namespace std::chrono_literals;

using test::eventually;

// The recorder is declared last on purpose: members are destroyed in reverse order, so it goes
// while the diagnostics list and mutex that its callback reaches through `this` still exist.
struct Fixture {
  std::shared_ptr<platform::fake::AudioHost> host = std::make_shared<platform::fake::AudioHost>();
  std::shared_ptr<platform::fake::AudioDevice> mic =
      std::make_shared<platform::fake::AudioDevice>("Built-in Microphone");
  std::shared_ptr<platform::fake::AudioDevice> usb =
      std::make_shared<platform::fake::AudioDevice>("USB Headset");
  std::vector<std::string> diagnostics;
  std::mutex diag_mutex;
  AudioRecorder recorder;

  // `stop_timeout` bounds how long a stop waits for the recording thread before detaching it; the
  // tests with a hanging device pass their own value.
  explicit Fixture(std::chrono::milliseconds stop_timeout = AudioRecorder::kStopTimeout)
      : recorder(host, std::make_shared<SystemClock>(),
                 [this](std::string_view m) {
                   // The recording thread writes these messages while the test runs on its own
                   // thread, hence the lock.
                   std::lock_guard l(diag_mutex);
                   diagnostics.emplace_back(m);
                 },
                 stop_timeout) {
    // The recorder exists before the host has devices, which works because they are looked up when
    // a recording starts. Tests rely on this to swap the default device between recordings.
    host->set_input_devices({mic, usb});
    host->set_default_input(mic);
  }

  // Starts a recording and waits until the device plays. A failed assertion in here returns from
  // this helper only; the calling test goes on.
  void start(const std::optional<std::string>& name = std::nullopt,
             platform::fake::AudioDevice* expect = nullptr) {
    ASSERT_TRUE(recorder.start_recording(name).has_value());
    auto* dev = expect ? expect : mic.get();
    // A successful start says only that the recording was begun; the device is opened afterwards
    // on another thread. Samples delivered before it plays would have no stream to go to.
    ASSERT_TRUE(eventually([&] { return dev->is_playing(); }));
  }
};

// At 16 kHz mono the conversion passes samples through, so the buffer shows the scaling itself.
TEST(RecorderCallbacks, ConvertIntegerSamplesToUnitRange) {
  RecordingState s;
  ASSERT_TRUE(begin_conversion(s, 16000, 1));
  s.is_recording = true;
  const std::int16_t i16[] = {-32768, 0, 16384, 32767};
  // The minimum is spelled as a subtraction because 2147483648 does not fit an int. Divided by
  // 2^31, 1 << 30 gives 0.5, and the maximum rounds to exactly 1.0 as a float, unlike the 16-bit
  // maximum, which stays at 32767/32768.
  const std::int32_t i32[] = {2147483647, -2147483647 - 1, 1 << 30};
  on_input_data_i16(s, i16);
  on_input_data_i32(s, i32);
  const std::vector<float> expected{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f, 1.0f, -1.0f, 0.5f};
  EXPECT_EQ(s.samples, expected);
  s.is_recording = false;
  on_input_data_i16(s, i16);
  EXPECT_EQ(s.samples.size(), expected.size());  // an ended recording takes nothing
}

TEST(RecorderCallbacks, TrimsTheOldestSamplesOncePastTheCap) {
  RecordingState s;
  ASSERT_TRUE(begin_conversion(s, 16000, 1));
  s.is_recording = true;
  std::atomic<std::uint64_t> count{0};
  std::vector<float> start(kMaxBufferedSamples, 0.0f);
  start[kTrimSamples] = 0.75f;  // becomes the first retained sample
  // This fills the buffer exactly to the cap, and a full buffer is not yet trimmed; the single
  // sample that follows takes it over.
  on_input_data_f32(s, count, start);
  EXPECT_EQ(s.trimmed_offset, 0u);
  on_input_data_f32(s, count, std::vector<float>(1, 0.5f));
  // The cap is 11,520,000 samples, so 11,520,001 less the 2,880,000 trimmed leaves 8,640,001.
  EXPECT_EQ(s.samples.size(), 8'640'001u);
  EXPECT_EQ(s.trimmed_offset, 2'880'000u);
  EXPECT_EQ(s.samples_start, 2'880'000u);
  EXPECT_EQ(s.samples.front(), 0.75f);
  EXPECT_EQ(s.samples.back(), 0.5f);
  // With 8,640,002 samples the buffer is far below the cap again, so the offset stays put.
  // Trimming in large blocks keeps the cost of moving the buffer off most callbacks.
  on_input_data_f32(s, count, std::vector<float>(1, 0.5f));
  EXPECT_EQ(s.trimmed_offset, 2'880'000u);
}

TEST(Recorder, RecordsTheDefaultDeviceAndWritesTheStepMarkers) {
  Fixture f;
  f.start();
  EXPECT_EQ(f.recorder.start_recording(std::nullopt).error(), "Already recording");
  ASSERT_TRUE(f.mic->deliver(std::span<const float>(std::vector<float>(48000, 0.25f))));
  // The length follows from the input received, 48,000 / 3, and not from what the converter has
  // released so far; it is exact even while the converter still holds back its last samples.
  EXPECT_EQ(f.recorder.get_recorded_len_16k(), 16000u);
  EXPECT_FLOAT_EQ(f.recorder.get_recording_duration_secs(), 1.0f);
  auto stopped = f.recorder.stop_recording();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->samples.size(), 16000u);
  // This is the rate of the device; the samples themselves are at 16 kHz, as their count for one
  // second shows.
  EXPECT_EQ(stopped->sample_rate, 48000u);
  EXPECT_EQ(stopped->start_16k, 0u);
  // The middle of the recording is compared, away from the edges where the filter also covers the
  // silence outside the signal.
  EXPECT_NEAR(stopped->samples[8000], 0.25f, 1e-3);
  EXPECT_FALSE(f.mic->has_open_stream());
  // The whole list is compared, so a missing, extra or reordered marker fails. Reading it without
  // the mutex relies on the stop having waited for the thread that writes it.
  EXPECT_EQ(f.diagnostics, (std::vector<std::string>{
                               "run_recording: calling stream.play()",
                               "run_recording: stream.play() OK, waiting for stop signal",
                               "run_recording: stop signal received, pausing stream",
                               "run_recording: stream paused, dropping",
                               "run_recording: stream dropped OK"}));
  EXPECT_EQ(f.recorder.stop_recording().error(), "Not recording");
  EXPECT_EQ(f.recorder.get_recorded_len_16k(), 0u);
  EXPECT_FALSE(f.recorder.get_recent_samples_16k(512).has_value());
}

TEST(Recorder, PicksTheNamedDeviceOrFallsBackToTheDefault) {
  // One capture spans the three blocks, so each message looked for has to be specific to its own
  // block.
  test::LogCapture logs("fenlo_lib::audio");
  {
    Fixture f;
    f.start("USB Headset", f.usb.get());
    EXPECT_FALSE(f.mic->has_open_stream());
    EXPECT_TRUE(logs.contains("Input device selected (custom=true)"));
    ASSERT_TRUE(f.recorder.stop_recording().has_value());
  }
  {
    Fixture f;
    f.start("usb headset");  // names match byte for byte only
    EXPECT_TRUE(logs.contains("Selected audio device not found, using default"));
    ASSERT_TRUE(f.recorder.stop_recording().has_value());
  }
  {
    // When the devices cannot be listed, the name cannot be matched either; the default device is
    // used and the recording still starts.
    Fixture f;
    f.host->set_enumeration_error("no enumeration");
    f.start("USB Headset");
    ASSERT_TRUE(f.recorder.stop_recording().has_value());
  }
}

TEST(Recorder, DeviceFailuresEndTheRecordingAndAllowTheNextStart) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> setup;
    const char* logged;
  };
  // The cases fail at successive points of opening a device: finding it, reading its
  // configuration, building the stream and playing it. Their messages differ, so one log capture
  // can serve the whole loop.
  const Case cases[] = {
      {"no device", [](Fixture& f) { f.host->set_default_input(nullptr); },
       "Recording error: No input device available"},
      {"format",
       [](Fixture& f) { f.mic->set_config(StreamConfig{1, 48000, SampleFormat::Other}); },
       "Recording error: Unsupported sample format"},
      {"config", [](Fixture& f) { f.mic->set_config(fail("config gone")); },
       "Recording error: config gone"},
      {"build", [](Fixture& f) { f.mic->set_build_error("busy"); }, "Recording error: busy"},
      {"play", [](Fixture& f) { f.mic->set_play_error("denied"); }, "Recording error: denied"},
  };
  test::LogCapture logs("fenlo_lib::audio");
  for (const auto& c : cases) {
    Fixture f;
    c.setup(f);
    // The start succeeds even with a faulty device, because the fault is met later on the
    // recording thread. It shows in the log and in is_recording() turning false.
    ASSERT_TRUE(f.recorder.start_recording(std::nullopt).has_value()) << c.what;
    ASSERT_TRUE(eventually([&] { return !f.recorder.is_recording(); })) << c.what;
    EXPECT_TRUE(logs.contains(c.logged)) << c.what;
    // This matters most in the play case, where a stream had already been built and has to be
    // dropped again.
    EXPECT_FALSE(f.mic->has_open_stream()) << c.what;
    EXPECT_EQ(f.recorder.stop_recording().error(), "Not recording") << c.what;
    EXPECT_FALSE(f.recorder.take_recorded_chunks().has_value()) << c.what;
    // The device comes back: the next start works.
    f.host->set_default_input(f.mic);
    // Each setting is restored regardless of the case, since the loop does not know which one the
    // setup changed.
    f.mic->set_config(StreamConfig{1, 48000, SampleFormat::F32});
    f.mic->set_build_error(std::nullopt);
    f.mic->set_play_error(std::nullopt);
    f.start();
    EXPECT_TRUE(f.recorder.stop_recording().has_value()) << c.what;
  }
}

TEST(Recorder, AStreamErrorKeepsWhatWasCaptured) {
  test::LogCapture logs("fenlo_lib::audio");
  Fixture f;
  f.start();
  f.mic->deliver(std::span<const float>(std::vector<float>(4800, 0.1f)));
  f.mic->fail_stream("device unplugged");
  EXPECT_TRUE(logs.contains("Audio stream error: device unplugged"));
  // The error does not end the recording by itself; it stays open until the user's stop collects
  // the 4,800 / 3 = 1,600 samples captured before it.
  EXPECT_TRUE(f.recorder.is_recording());
  auto stopped = f.recorder.stop_recording();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->samples.size(), 1600u);
}

// Every chunk waiting on `chunks`, checked to follow on from `from` without gap or overlap;
// answers their samples one after the other.
std::vector<float> drain_contiguous(RecordedChunks& chunks, std::uint64_t from) {
  std::vector<float> out;
  RecordedChunk chunk;
  // The loop ends on Timeout as well as on Closed, so it serves both a running recording and one
  // that has ended, and it does not wait for more audio.
  while (chunks.try_recv(chunk) == RecvStatus::Value) {
    EXPECT_EQ(chunk.start_16k, from + out.size());
    out.insert(out.end(), chunk.samples.begin(), chunk.samples.end());
  }
  return out;
}

std::vector<float> tone(std::size_t n, std::uint32_t rate) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / rate));
  return out;
}

// A 48 kHz mono recording whose buffer is trimmed once: the chunks, a late consumer's first
// chunk and the stopped recording all count positions from the start of the recording.
TEST(Recorder, ChunksAndTheStoppedRecordingSharePositionsAcrossATrim) {
  Fixture f;
  f.start();
  // Taken before any audio arrives, this consumer receives the stream from position 0, including
  // the part that the trim later removes from the buffer.
  auto early = f.recorder.take_recorded_chunks();
  ASSERT_TRUE(early.has_value());
  // Ten seconds of 440 Hz are 4,400 whole cycles, so the block can be repeated without a jump
  // where two copies meet.
  const std::vector<float> period = tone(480'000, 48000);
  // 24 blocks of 480,000 samples are exactly the cap of 11,520,000; the one extra sample below
  // sets off the trim.
  for (int i = 0; i < 24; ++i) f.mic->deliver(std::span<const float>(period));
  f.mic->deliver(std::span<const float>(std::vector<float>(1, 0.0f)));  // 11,520,001 samples
  // 11,520,001 frames at 48 kHz: ceil(3,840,000.33) positions, the trim notwithstanding.
  EXPECT_EQ(f.recorder.get_recorded_len_16k(), 3'840'001u);
  const std::vector<float> streamed = drain_contiguous(*early, 0);
  EXPECT_GT(streamed.size(), 3'830'000u);  // all but the converter's last samples

  const std::uint64_t trimmed_16k = 960'000;  // 2,880,000 / 3
  // A later consumer is first given what the buffer still holds, so its first chunk begins at the
  // trimmed position and not at 0.
  auto late = f.recorder.take_recorded_chunks();
  ASSERT_TRUE(late.has_value());
  RecordedChunk chunk;
  EXPECT_EQ(early->try_recv(chunk), RecvStatus::Closed);  // the late consumer took over
  const std::vector<float> backlog = drain_contiguous(*late, trimmed_16k);
  // Both consumers end at the same position, the last sample the converter released, so they
  // differ by just the trimmed part.
  ASSERT_EQ(backlog.size(), streamed.size() - trimmed_16k);
  EXPECT_TRUE(std::equal(backlog.begin(), backlog.end(), streamed.begin() + trimmed_16k));
  EXPECT_EQ(f.recorder.get_recent_samples_16k(512)->size(), 512u);

  auto stopped = f.recorder.stop_recording();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->start_16k, trimmed_16k);
  EXPECT_EQ(stopped->samples.size(), 2'880'000u);  // 3,840,000 in all, rounded
  // The backlog is a prefix of the stopped recording: the stop only adds the converter's remaining
  // samples after it and does not convert the earlier audio again.
  EXPECT_TRUE(std::equal(backlog.begin(), backlog.end(), stopped->samples.begin()));
  EXPECT_EQ(late->try_recv(chunk), RecvStatus::Closed);
}

TEST(Recorder, ConvertsStereoAndFractionalRatesInPieces) {
  {
    Fixture f;
    f.mic->set_config(StreamConfig{2, 48000, SampleFormat::I16});
    f.start();
    auto chunks = f.recorder.take_recorded_chunks();
    ASSERT_TRUE(chunks.has_value());
    // 96,000 interleaved values in two channels are 48,000 frames, which is one second; the length
    // and duration below count frames, not values.
    f.mic->deliver(std::span<const std::int16_t>(std::vector<std::int16_t>(96'000, 1000)));
    const std::vector<float> streamed = drain_contiguous(*chunks, 0);
    ASSERT_GT(streamed.size(), 8000u);
    EXPECT_NEAR(streamed[4000], 1000.0f / 32768.0f, 1e-4);
    EXPECT_FLOAT_EQ(f.recorder.get_recording_duration_secs(), 1.0f);
    auto stopped = f.recorder.stop_recording();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->samples.size(), 16000u);
    // The stopped recording is longer than what was streamed, because the stop flushes the
    // converter. The three-iterator comparison checks just the streamed part.
    EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), stopped->samples.begin()));
  }
  {
    Fixture f;
    f.mic->set_config(StreamConfig{1, 44100, SampleFormat::I32});
    f.start();
    auto chunks = f.recorder.take_recorded_chunks();
    ASSERT_TRUE(chunks.has_value());
    RecordedChunk chunk;
    // Timeout means that the recording is live but has no data yet; Closed would tell the consumer
    // to give up.
    EXPECT_EQ(chunks->try_recv(chunk), RecvStatus::Timeout);  // nothing recorded yet
    EXPECT_FALSE(f.recorder.get_recent_samples_16k(512).has_value());  // empty buffer
    f.mic->deliver(std::span<const std::int32_t>(std::vector<std::int32_t>(44100, 1 << 20)));
    const std::vector<float> streamed = drain_contiguous(*chunks, 0);
    EXPECT_EQ(f.recorder.get_recorded_len_16k(), 16000u);
    auto stopped = f.recorder.stop_recording();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->samples.size(), 16000u);
    EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), stopped->samples.begin()));
  }
}

// A driver that hangs in pause must not freeze the commands that share the recorder's lock,
// and the thread left behind must not touch the next recording.
TEST(Recorder, AHangingThreadIsDetachedAndTheNextRecordingIsClean) {
  test::LogCapture logs("fenlo_lib::audio");
  // A short timeout makes the stop give up on the stuck thread quickly, well within the two
  // seconds allowed below.
  Fixture f(200ms);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The hook runs inside the device's pause and blocks the recording thread there until the test
  // sets `release`.
  f.mic->set_pause_hook([&] {
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
  });
  f.start();
  f.mic->deliver(std::span<const float>(std::vector<float>(4800, 0.5f)));
  const auto before = std::chrono::steady_clock::now();
  auto first = f.recorder.stop_recording();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(first.has_value());
  // The samples captured before the hang are still handed over, with the converter flushed: 4,800
  // / 3 = 1,600.
  EXPECT_EQ(first->samples.size(), 1600u);
  EXPECT_TRUE(logs.contains("did not stop in time; detaching it"));
  EXPECT_FALSE(f.recorder.is_recording());

  // The hung stream is still open; a second device records the next dictation.
  f.host->set_default_input(f.usb);
  f.start(std::nullopt, f.usb.get());
  f.usb->deliver(std::span<const float>(std::vector<float>(9600, -0.5f)));
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  // Only the old thread can close the microphone's stream, so its closing shows that this thread
  // got past the pause while the second recording was running.
  ASSERT_TRUE(eventually([&] { return !f.mic->has_open_stream(); }));
  EXPECT_TRUE(f.recorder.is_recording());  // the old thread's exit did not end this one
  auto second = f.recorder.stop_recording();
  ASSERT_TRUE(second.has_value());
  // 9,600 / 3 = 3,200 samples, all from the second device; anything left over from the first
  // recording would change the count.
  EXPECT_EQ(second->samples.size(), 3200u);
  EXPECT_NEAR(second->samples[1600], -0.5f, 1e-3);
}

TEST(Recorder, AThreadLeftRunningByItsRecorderWritesNothingMoreToTheLentLog) {
  auto host = std::make_shared<platform::fake::AudioHost>();
  auto mic = std::make_shared<platform::fake::AudioDevice>("Built-in Microphone");
  host->set_input_devices({mic});
  host->set_default_input(mic);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  mic->set_pause_hook([&] {
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
  });
  // The log the recorder is lent: it is marked gone when the recorder's owner frees it.
  struct Lent {
    std::mutex mutex;
    bool gone = false;
    std::vector<std::string> lines;
    std::vector<std::string> after_gone;
  };
  // The callback holds its own reference to the log, so a late line from the detached thread lands
  // in `after_gone`, where it can be seen, instead of in freed memory.
  auto lent = std::make_shared<Lent>();
  {
    AudioRecorder recorder(host, std::make_shared<SystemClock>(), [lent](std::string_view line) {
      std::lock_guard l(lent->mutex);
      (lent->gone ? lent->after_gone : lent->lines).emplace_back(line);
    });
    ASSERT_TRUE(recorder.start_recording(std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return mic->is_playing(); }));
    // The second line is written after the device begins to play, so waiting for is_playing()
    // alone could leave it still on its way.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(lent->mutex);
      return lent->lines.size() == 2;
    }));
  }  // the owner goes; its thread is about to be stuck in the device's pause
  {
    std::lock_guard l(lent->mutex);
    lent->gone = true;
  }
  // The thread goes on once the device lets it, past the pause and the stream's drop.
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  // The marker for a finished pause comes before the stream is dropped. Once the stream is gone, a
  // thread that still wrote to the log would have left at least that line.
  ASSERT_TRUE(eventually([&] { return !mic->has_open_stream(); }));
  std::lock_guard l(lent->mutex);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(lent->after_gone.empty()) << lent->after_gone.front();
}

TEST(Recorder, ReadingsFromOtherThreadsDoNotWaitBehindAStop) {
  // The timeout exceeds the ten-second waits below, so the first stop is still waiting for its
  // thread when the readings are judged, and does not detach it early.
  Fixture f(30s);
  std::mutex m;
  std::condition_variable cv;
  bool stuck = false;
  bool release = false;
  f.mic->set_pause_hook([&] {
    std::unique_lock l(m);
    stuck = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  f.start();
  f.mic->deliver(std::span<const float>(std::vector<float>(4800, 0.5f)));
  auto stopped = std::async(std::launch::async, [&] { return f.recorder.stop_recording(); });
  {
    std::unique_lock l(m);
    // Waiting for the hook makes sure that the stop is really held up in the device before the
    // other calls begin.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return stuck; }));
  }
  // The stop waits for its thread, stuck in the device; readings and a second stop meanwhile:
  auto read = std::async(std::launch::async, [&] {
    return std::pair{f.recorder.get_recording_duration_secs(), f.recorder.get_recorded_len_16k()};
  });
  auto second_stop = std::async(std::launch::async, [&] { return f.recorder.stop_recording(); });
  const bool read_at_once = read.wait_for(10s) == std::future_status::ready;
  // A second stop that did not queue behind the first would have returned well within these 50 ms.
  const bool second_waited = second_stop.wait_for(50ms) == std::future_status::timeout;
  {
    std::lock_guard l(m);
    // The device is released before the results are asserted: a future from std::async waits in
    // its destructor, so returning early would block on the stuck stop.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(read_at_once);
  EXPECT_GT(read.get().second, 0u);
  ASSERT_TRUE(stopped.get().has_value());
  EXPECT_TRUE(second_waited);
  EXPECT_EQ(second_stop.get().error(), "Not recording");  // after the first, not beside it
  EXPECT_FALSE(f.recorder.is_recording());
}

TEST(Recorder, ListsReadableDeviceNamesInHostOrder) {
  Fixture f;
  EXPECT_EQ(list_input_devices(*f.host),
            (std::vector<std::string>{"Built-in Microphone", "USB Headset"}));
  // A device whose name cannot be read is left out without hiding the others, while a failed
  // enumeration gives an empty list.
  f.mic->set_name_error("gone");
  EXPECT_EQ(list_input_devices(*f.host), (std::vector<std::string>{"USB Headset"}));
  f.host->set_enumeration_error("no host");
  EXPECT_TRUE(list_input_devices(*f.host).empty());
}

}  // namespace
}  // namespace fenlo::audio
