// A recording killed at a random moment must reopen as a valid recording holding every sample
// that reached its file, the ones past its last header flush included.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "meeting/store/storage.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::meeting::store {
namespace {

using namespace std::chrono_literals;

const std::string kId = "0a1b2c3d-0000-4abc-8def-0123456789ab";
constexpr std::size_t kTick = 800;  // 50 ms of 16 kHz audio

float pattern(std::uint64_t n) { return static_cast<float>(static_cast<int>(n % 2000) - 1000) / 1000.0f; }

struct Report {
  std::uint64_t written = 0;
  std::uint64_t flushed = 0;  // samples the header covered after the child's latest flush
};

[[noreturn]] void record_until_killed(const std::filesystem::path& data, int report_fd) {
  SystemClock clock;
  persist::FileWriter writer;
  RecordingStore store(data, writer, clock);
  auto w = store.create_recording(NewRecording{kId, clock.wall_now(), "", {}, {}, {}, {}}, std::nullopt);
  if (!w) _exit(3);
  Report r;
  std::vector<float> tick(kTick);
  while (true) {
    for (std::size_t i = 0; i < kTick; ++i) tick[i] = pattern(r.written + i);
    const auto flushed_before = w->last_flush;
    if (!store.append_recording_samples(*w, tick)) _exit(4);
    r.written += kTick;
    if (w->last_flush != flushed_before) r.flushed = r.written;
    if (::write(report_fd, &r, sizeof r) != sizeof r) _exit(5);
    std::this_thread::sleep_for(50ms);
  }
}

TEST(RecordingKill, ReopensWithEverySampleThatReachedTheFile) {
  fenlo::test::TempDir tmp;
  const auto data = tmp.path() / ".fenlo";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    record_until_killed(data, fds[1]);
  }
  ::close(fds[1]);
  std::random_device rd;
  const int extra_ticks = static_cast<int>(rd() % 40);
  Report last;
  int after_first_flush = -1;
  while (after_first_flush < extra_ticks) {
    Report r;
    ASSERT_EQ(::read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r)) << "recorder died early";
    last = r;
    if (last.flushed > 0) ++after_first_flush;
  }
  // Kill somewhere inside a tick, not only between ticks.
  std::this_thread::sleep_for(std::chrono::milliseconds(rd() % 50));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (Report r; ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);) last = r;
  ::close(fds[0]);

  FakeClock clock;
  persist::FileWriter writer;
  RecordingStore store(data, writer, clock);
  auto listed = store.list_recordings();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].session_id, kId);
  auto rec = store.load_recording(kId);
  ASSERT_TRUE(rec) << rec.error();
  auto info = read_wav_info(data / "recordings" / kId / "mixed.wav");
  ASSERT_TRUE(info);
  const std::uint64_t covered = info->data_size / 2;
  EXPECT_GE(covered, last.flushed);
  EXPECT_LE(covered, last.written + kTick);
  // Reopening brought the header up to every whole sample on disk: only what the killed
  // process still held in its write buffer is lost, not the second since its last flush.
  EXPECT_EQ(covered, (info->file_size - 44) / 2);
  EXPECT_LE(last.written - std::min(covered, last.written), WavWriter::kBufferBytes / 2);
  EXPECT_DOUBLE_EQ(rec->duration_seconds, static_cast<double>(covered) / 16000.0);

  const auto units = static_cast<std::uint32_t>(covered / kChunkSamples);
  auto audio = store.read_recording_checkpoint(kId, 0, units, kChunkSamples, false);
  ASSERT_TRUE(audio) << audio.error();
  for (std::uint64_t n = 0; n < std::uint64_t{units} * kChunkSamples; ++n) {
    std::int16_t s;
    std::memcpy(&s, audio->data() + 2 * n, 2);
    ASSERT_EQ(s, to_pcm16(pattern(n))) << "sample " << n;
  }
}

}  // namespace
}  // namespace fenlo::meeting::store
