// The meeting microphone thread on the fake audio host, driven round by round on a fake clock.
#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.hpp"
#include "meeting/capture/microphone.hpp"
#include "platform/fake/fake_audio_host.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using platform::fake::AudioDevice;

// A fake clock that also counts the sleeps begun, so the test can tell when the thread has
// finished a round and sleeps again.
class RoundClock final : public Clock {
 public:
  // The time reads and the sleep go to the same fake clock, so the thread's idea of elapsed time
  // moves only when the test advances it.
  WallTime wall_now() override { return fake.wall_now(); }
  Instant now() override { return fake.now(); }
  void sleep_for(Duration d) override {
    // Counted before the fake sleep begins. A thread that has just been counted may therefore not
    // be registered as a sleeper yet, which is why round() checks both.
    ++begun;
    fake.sleep_for(d);
  }
  // Lets the sleeping thread run one round of `d` and waits until it sleeps again.
  bool round(Duration d = 100ms) {
    // Read before the advance. Taken afterwards, it could already include the sleep that ends this
    // round, and the loop below would wait for one more that never comes.
    const auto before = begun.load();
    fake.advance(d);
    // The limit is in real time because the fake clock stands still here. A thread that has exited
    // or hangs makes the round fail after 5 s instead of blocking the test run.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The sleeper count alone could still show the sleep that the advance is about to end, and the
    // counter alone could be seen before the new sleep is registered. Together they mean that the
    // round's work is done.
    while (!(begun.load() > before && fake.sleepers() >= 1)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  FakeClock fake;
  // Atomic because the capture thread increments it while the test thread polls it.
  std::atomic<int> begun{0};
};

// Holds all that the capture thread shares with a test. Construction only prepares the devices, so
// a test can still change the chosen name or the device list before start(). The clock is declared
// ahead of the stats, whose initialiser reads it.
struct MicThread {
  std::shared_ptr<RoundClock> clock = std::make_shared<RoundClock>();
  std::shared_ptr<platform::fake::AudioHost> host = std::make_shared<platform::fake::AudioHost>();
  std::shared_ptr<AudioDevice> usb = std::make_shared<AudioDevice>("USB Mic");
  // Stereo at 44.1 kHz, unlike the USB device's mono 48 kHz, so a chunk's rate and sample count
  // tell which device it came from.
  std::shared_ptr<AudioDevice> builtin =
      std::make_shared<AudioDevice>("Built-in", platform::StreamConfig{2, 44100, platform::SampleFormat::F32});
  std::shared_ptr<capture::MeetingMicName> name = std::make_shared<capture::MeetingMicName>();
  std::shared_ptr<capture::CaptureStats> stats = std::make_shared<capture::CaptureStats>(clock->now());
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<Receiver<capture::MeetingMicChunk>> chunks;
  std::thread thread;

  MicThread() {
    host->set_input_devices({usb, builtin});
    host->set_default_input(builtin);
  }
  void start() {
    auto [tx, rx] = make_channel<capture::MeetingMicChunk>();
    chunks.emplace(std::move(rx));
    // Once the first sleeper is seen, the thread has made its first attempt to open a device, so
    // tests can check the result as soon as start() returns.
    thread = std::thread(capture::run_meeting_mic_capture, tx, stats, stop, capture::MicCaptureEnv{host, clock, name});
    EXPECT_TRUE(clock->fake.wait_for_sleepers(1));
  }
  void rounds(int n) {
    // A failed ASSERT leaves this helper but not the calling test, which carries on with its next
    // line.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(clock->round());
  }
  bool stalled() {
    std::lock_guard lock(stats->mic_mutex);
    return stats->mic_stalled;
  }
  // The flag is set before the clock moves, so the sleeper woken by the advance finds it set. The
  // join is needed because destroying a joinable std::thread ends the process; a test that never
  // called start() has nothing to join.
  ~MicThread() {
    stop->store(true);
    clock->fake.advance(100ms);
    if (thread.joinable()) thread.join();
  }
};

TEST(MeetingMicThread, OpensTheChosenDeviceAndFollowsAnUnplugAtTheNextCheck) {
  MicThread t;
  t.name->set("USB Mic");
  t.start();
  ASSERT_TRUE(t.usb->is_playing());
  EXPECT_EQ(t.usb->last_stream_config(), (platform::StreamConfig{1, 48000, platform::SampleFormat::F32}));
  const float buffer[] = {0.1f, 0.2f};
  ASSERT_TRUE(t.usb->deliver(std::span<const float>(buffer)));

  t.host->set_input_devices({t.builtin});  // unplugged
  // Nine rounds of 100 ms end at 0.9 s, just short of the check; the tenth reaches 1 s and moves
  // the stream to the default device.
  t.rounds(9);
  EXPECT_TRUE(t.usb->has_open_stream()) << "the device list is read once a second";
  t.rounds(1);
  EXPECT_FALSE(t.usb->has_open_stream());
  ASSERT_TRUE(t.builtin->is_playing());
  // One stereo frame: the two channels become the single mono sample expected in the second chunk.
  const float stereo[] = {0.2f, 0.4f};
  ASSERT_TRUE(t.builtin->deliver(std::span<const float>(stereo)));
  capture::MeetingMicChunk first, second;
  ASSERT_EQ(t.chunks->try_recv(first), RecvStatus::Value);
  ASSERT_EQ(t.chunks->try_recv(second), RecvStatus::Value);
  // The generation goes up with each stream opened, which lets the receiver tell the two devices'
  // chunks apart even though they share one channel.
  EXPECT_EQ(first.stream_generation, 1u);
  EXPECT_EQ(first.sample_rate, 48000u);
  EXPECT_EQ(second.stream_generation, 2u);
  EXPECT_EQ(second.sample_rate, 44100u);
  EXPECT_EQ(second.samples.size(), 1u);

  // Nothing left: the thread runs without a stream, the microphone stalled.
  t.host->set_input_devices({});
  t.host->set_default_input(nullptr);
  t.rounds(10);
  EXPECT_FALSE(t.builtin->has_open_stream());
  EXPECT_TRUE(t.stalled());
}

TEST(MeetingMicThread, RepeatedStreamErrorsReopenAtMostOncePerSecond) {
  // Declared before the thread's owner and so destroyed after it: the thread has been joined by
  // the time the capture goes away.
  test::LogCapture logs("fenlo_lib::meeting::commands");
  MicThread t;
  t.start();
  for (int i = 0; i < 30; ++i) {
    // Each error is raised while the thread sleeps, so it is waiting when the round begins. Thirty
    // rounds make 3 s, with an error pending in every one.
    t.builtin->fail_stream("device vanished");
    ASSERT_TRUE(t.clock->round());
  }
  EXPECT_EQ(t.builtin->streams_built(), 4) << "opened, then reopened at 1 s, 2 s and 3 s";
  EXPECT_TRUE(logs.contains("[mic] stream error: device vanished"));
  EXPECT_TRUE(logs.contains("[mic] reopening capture device"));
}

TEST(MeetingMicThread, AChoiceSwitchesAtTheNextRoundAndAnUnknownNameFallsBackToTheDefault) {
  MicThread t;
  t.name->set("USB Mic");
  t.start();
  // These rounds put the change at 0.3 s, away from a whole second. The switch one round later
  // thus shows that a new name does not wait for the device check.
  t.rounds(3);
  t.name->set(std::nullopt);  // set_meeting_mic(null)
  t.rounds(1);
  EXPECT_FALSE(t.usb->has_open_stream());
  EXPECT_TRUE(t.builtin->is_playing());

  t.name->set("No Such Mic");
  t.rounds(1);
  // The first build came from clearing the name, the second from the unknown one. A changed name
  // reopens the stream even when it resolves to the device already in use.
  EXPECT_EQ(t.builtin->streams_built(), 2) << "the new name reopens, on the default device";
  const float buffer[] = {0.1f, 0.1f};
  // Three seconds cover several device checks, in each of which the wanted name still differs from
  // the name of the open device. The buffers keep the stream from looking silent meanwhile.
  for (int i = 0; i < 30; ++i) {
    t.builtin->deliver(std::span<const float>(buffer));
    ASSERT_TRUE(t.clock->round());
  }
  EXPECT_EQ(t.builtin->streams_built(), 2) << "the same default device is not reopened";
}

TEST(MeetingMicThread, StartsWithoutADeviceAndOpensOneOnceItAppears) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  MicThread t;
  // Both the list and the default are emptied before the start, so the very first open finds
  // nothing and the thread has to keep running without a stream.
  t.host->set_input_devices({});
  t.host->set_default_input(nullptr);
  t.start();
  EXPECT_TRUE(logs.contains("[mic] no input device available"));
  EXPECT_TRUE(t.stalled());
  t.host->set_input_devices({t.builtin});
  t.host->set_default_input(t.builtin);
  t.rounds(10);
  EXPECT_TRUE(t.builtin->is_playing());
}

TEST(MeetingMicThread, ASilentDeviceIsReopenedAfterMoreThanFourSeconds) {
  MicThread t;
  t.start();
  // 49 rounds make 4.9 s, which counts as 4 whole seconds and is not more than four. The fiftieth
  // makes it 5, and the stream is reopened.
  t.rounds(49);
  EXPECT_EQ(t.builtin->streams_built(), 1) << "4 whole seconds without a callback are still healthy";
  t.rounds(1);
  EXPECT_EQ(t.builtin->streams_built(), 2);
  // The capture thread shares these fields, hence the lock. It is declared after the fixture and
  // so released before the fixture's destructor joins the thread.
  std::lock_guard lock(t.stats->mic_mutex);
  EXPECT_TRUE(t.stats->mic_interrupted) << "reopened after at least 5 s of silence";
}

}  // namespace
}  // namespace fenlo::meeting
