// What a recording's audio file states against what it holds: a header left behind by a crash
// is brought up to the samples on disk, a file cut short reads only what it holds, a full disk
// is never reported as a saved recording, the 32-bit sizes never wrap, and one unreadable entry
// does not end a listing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "meeting/store/folder_entries.hpp"
#include "store_fixture.hpp"

namespace fenlo::meeting::store {
namespace {

using namespace std::chrono_literals;
using test::slurp;
using test::wav_bytes;
using test::write_bytes;
namespace fs = std::filesystem;

// Builds WAV files whose headers disagree with their contents, or makes writes fail, and checks
// what the recording store reports, reads and repairs. The tests rely on a 44-byte header followed
// by 16-bit mono samples at 16 kHz, so sizes, sample counts and seconds can be worked out from one
// another. Damage comes from bytes written straight to disk, from a child process with a file-size
// limit, from a lowered limit in the writer, and from a folder listing that fails on a chosen
// name. Results are read back from the raw file as well as through the store.
const std::string kId = "0a1b2c3d-0000-4abc-8def-0123456789ab";

struct AudioFile : test::StoreFixture, ::testing::Test {
  // Dated by the fixture's fake clock, so the start time agrees with the ticks a test adds later.
  NewRecording fresh(std::string id = kId) { return NewRecording{std::move(id), clock.wall_now(), "", {}, {}, {}, {}}; }
};

// Copies the bytes because the offset need not be aligned. The value comes out in the machine's
// byte order, which matches the file on a little-endian machine. The tests read offset 4, the RIFF
// size, and offset 40, the size of the sample data; the string must hold four bytes from there.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST_F(AudioFile, ACrashedRecordingsHeaderIsBroughtUpToItsSamplesBeforeItIsListed) {
  struct Case {
    std::string id;
    // Both are counted in samples: what the header claims, and what really follows it.
    std::uint32_t header, body;
    std::string tail;            // bytes after the whole samples
    std::uint32_t header_after;  // samples the header states once listed
    double seconds;
  };
  // In the second case the header claims 16000 samples while 24000 and a stray byte follow. The
  // header rises to 24000, the odd byte is not counted, and the duration is 24000 / 16000 = 1.5 s.
  const Case cases[] = {
      {"killed-before-first-flush", 0, 9600, "", 9600, 0.6},
      {"killed-mid-sample", 16000, 24000, "x", 24000, 1.5},
      {"up-to-date", 16000, 16000, "", 16000, 1.0},
      // Shorter than its header: never truncated, read as what it holds.
      {"cut-short", 32000, 16000, "", 32000, 1.0},
  };
  for (const auto& c : cases) {
    lay_out(meta_for(c.id), 0);
    // Replaces the audio file of the folder just laid out, leaving its metadata as a crash would.
    write_bytes(folder(c.id) / "mixed.wav", wav_bytes(c.header, c.body) + c.tail);
  }
  // Listing brings the headers up to date, so the files are examined after it.
  const auto listed = store.list_recordings();
  ASSERT_EQ(listed.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string bytes = slurp(folder(c.id) / "mixed.wav");
    EXPECT_EQ(bytes.size(), 44 + 2 * std::size_t{c.body} + c.tail.size()) << "the samples are never touched";
    // For 24000 samples this is 48000 bytes of data, and the RIFF size, which also counts the 36
    // header bytes after its own field, is 48036.
    EXPECT_EQ(u32_at(bytes, 40), 2 * c.header_after);
    EXPECT_EQ(u32_at(bytes, 4), 36 + 2 * c.header_after);
    auto loaded = store.load_recording(c.id);
    ASSERT_TRUE(loaded) << loaded.error();
    // Follows the samples present: the file cut short keeps a header for 32000 samples, or 2 s,
    // but gives 1.0.
    EXPECT_DOUBLE_EQ(loaded->duration_seconds, c.seconds);
  }
}

TEST_F(AudioFile, TheRecordingThisRunWritesIsLeftToItsWriter) {
  lay_out(meta_for("old"), 0);
  write_bytes(folder("old") / "mixed.wav", wav_bytes(0, 1600));
  auto w = store.create_recording(fresh(), std::nullopt);
  ASSERT_TRUE(w) << w.error();
  std::vector<float> half_second(8000, 0.25f);
  ASSERT_TRUE(store.append_recording_samples(*w, half_second));
  // Writes the header for the first 8000 samples, which is the 16000 bytes expected after the
  // repair.
  ASSERT_TRUE(w->wav_writer.flush());
  std::vector<float> more(8000, 0.25f);
  ASSERT_TRUE(store.append_recording_samples(*w, more));  // buffered, partly on disk, not flushed
  // The open recording has samples beyond its last flush, so it looks just like a crashed one. A
  // repair that touched it would write to a file its writer still owns.
  EXPECT_EQ(store.repair_recording_headers(), 1u) << "only the earlier run's recording";
  EXPECT_EQ(u32_at(slurp(folder("old") / "mixed.wav"), 40), 3200u);
  EXPECT_EQ(u32_at(slurp(folder(kId) / "mixed.wav"), 40), 16000u) << "its writer's last flush";
  EXPECT_EQ(store.repair_recording_headers(), 0u) << "once per run";
  ASSERT_TRUE(store.finalize_recording_wav(std::move(*w)));
  // Finalizing covers both halves: 16000 samples, 32000 bytes.
  EXPECT_EQ(u32_at(slurp(folder(kId) / "mixed.wav"), 40), 32000u);
}

TEST_F(AudioFile, AFileShorterThanItsHeaderReadsOnlyWhatItHolds) {
  // A finalized 10 s recording cut back to its header, and one cut inside its second unit.
  write_bytes(folder("empty") / "mixed.wav", wav_bytes(160000, 0));
  // Holds one whole unit, then 100 samples of the second and half a sample more.
  write_bytes(folder("cut") / "mixed.wav", wav_bytes(160000, 16384 + 100) + "x");
  struct Case {
    std::string_view id;
    std::uint32_t first, count;
    bool zero_fill;
    bool ok;
  };
  // Filling with zeros completes a last unit that has at least some audio; it does not invent
  // whole units. So unit 1 of the cut file can be filled, while unit 2, or nine units from the
  // start, is refused. A request for no units succeeds even on the empty file.
  const Case cases[] = {
      {"empty", 0, 1, false, false}, {"empty", 0, 1, true, false}, {"empty", 3, 1, true, false},
      {"empty", 0, 0, false, true},  {"cut", 0, 1, false, true},   {"cut", 1, 1, false, false},
      {"cut", 1, 1, true, true},     {"cut", 2, 1, true, false},   {"cut", 0, 9, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << c.first << "+" << c.count << " fill " << c.zero_fill);
    auto r = store.read_recording_checkpoint(c.id, c.first, c.count, kChunkSamples, c.zero_fill);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      // The answer has the full size asked for, with two bytes to a sample, also where part of it
      // was filled.
      EXPECT_EQ(r->size(), 2 * kChunkSamples * c.count);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "recording checkpoint does not contain the requested audio");
    }
  }
  auto tail = *store.read_recording_checkpoint("cut", 1, 1, kChunkSamples, true);
  // The 100 samples left in this unit take 200 bytes. The stray byte lies right after them and
  // must come out as zero, since it is not a whole sample.
  EXPECT_NE(tail.substr(0, 200), std::string(200, '\0'));
  EXPECT_EQ(tail.substr(200), std::string(2 * kChunkSamples - 200, '\0'));

  RecordingMeta m = meta_for("empty");
  EXPECT_EQ(store.recording_wav_duration(folder("empty"), m), 0.0);
  // Worked out from the file's size, not from the 10 s its header states: 16484 / 16000 is a
  // little over 1.03 s.
  EXPECT_DOUBLE_EQ(store.recording_wav_duration(folder("cut"), m), (16384 + 100) / 16000.0);
}

// What a child recording under a file-size limit saw: every append's outcome, then finalize's.
struct FullDisk {
  std::vector<std::string> appends;  // "ok" or the error
  std::string finalize;
};

// Records in a child process, because the size limit holds for a whole process and would otherwise
// hit the tests that follow. The child sends its results through a pipe as lines of text, and the
// parent sorts them back into a FullDisk.
FullDisk record_against_a_size_limit(const fs::path& data, rlim_t limit) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of ending the process
    rlimit lim{limit, limit};
    // The exit codes 3 and 4 tell a failed setup from a finished run. _exit skips the exit
    // handlers and buffered output copied from the test process.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    // Only the forking thread goes on in the child, so it builds its own clock, writer and store
    // instead of using the fixture's.
    FakeClock clock;
    persist::FileWriter writer;
    RecordingStore store(data, writer, clock);
    auto w = store.create_recording(NewRecording{kId, clock.wall_now(), "", {}, {}, {}, {}}, std::nullopt);
    if (!w) _exit(4);
    std::string report;
    // 800 samples are 50 ms, the same as the clock's step. Forty ticks come to 64000 bytes, well
    // beyond the limit used.
    std::vector<float> tick(800, 0.5f);
    for (int i = 0; i < 40; ++i) {
      clock.advance(50ms);
      // Goes on after a failure on purpose, to show what later appends answer.
      auto r = store.append_recording_samples(*w, tick);
      report += (r ? std::string("ok") : r.error()) + "\n";
    }
    auto f = store.finalize_recording_wav(std::move(*w));
    report += "finalize " + (f ? std::string("ok") : f.error()) + "\n";
    (void)!::write(fds[1], report.data(), report.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Reads until end of file, which comes once the child's end and the parent's copy of the write
  // end are closed. Reading before waitpid also keeps a child with a long report from blocking on
  // a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  FullDisk out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is nine characters long, so substr(9) leaves just the outcome.
    if (line.starts_with("finalize ")) {
      out.finalize = line.substr(9);
    } else {
      out.appends.push_back(line);
    }
  }
  return out;
}

TEST_F(AudioFile, AFullDiskIsNeverSavedAsAWholeRecording) {
  // Leaves 19956 bytes for audio, or 9978 samples. The 13th tick passes that, though buffering may
  // delay the first error.
  constexpr rlim_t kLimit = 20000;
  const FullDisk seen = record_against_a_size_limit(data, kLimit);
  ASSERT_EQ(seen.appends.size(), 40u);
  const auto first_error = std::find_if(seen.appends.begin(), seen.appends.end(), [](auto& a) { return a != "ok"; });
  ASSERT_NE(first_error, seen.appends.end()) << "the limit was reached";
  EXPECT_EQ(*first_error, "write recording WAV: File too large (os error 27)");
  // Success after a lost write would leave a gap in the audio that nobody was told of.
  for (auto it = first_error; it != seen.appends.end(); ++it) EXPECT_NE(*it, "ok") << "a lost write stays lost";
  EXPECT_EQ(seen.finalize, "finalize recording WAV: File too large (os error 27)");

  const std::string bytes = slurp(folder(kId) / "mixed.wav");
  ASSERT_EQ(bytes.size(), kLimit);
  EXPECT_EQ(u32_at(bytes, 40), kLimit - 44) << "the header states exactly what the file holds";
  EXPECT_EQ(u32_at(bytes, 4), kLimit - 8);
  auto audio = store.read_recording_checkpoint(kId, 0, 0, 1, false);
  ASSERT_TRUE(audio);
  // With a unit of one sample, the whole file can be asked for by its sample count, which a larger
  // unit would not divide evenly.
  auto all = store.read_recording_checkpoint(kId, 0, (kLimit - 44) / 2, 1, false);
  ASSERT_TRUE(all) << all.error();
  for (std::size_t i = 0; i < all->size(); i += 2) {
    std::int16_t s;
    std::memcpy(&s, all->data() + i, 2);
    // What did reach the disk must be intact up to the last sample, with none torn or shifted.
    ASSERT_EQ(s, to_pcm16(0.5f)) << i;
  }
}

TEST_F(AudioFile, TheWriterStopsBeforeTheSizesWouldPassThirtyTwoBits) {
  // The RIFF size is the data size plus 36, so it is the first of the two fields that would
  // overflow.
  static_assert(WavWriter::kMaxDataBytes + 36 <= 0xFFFFFFFFull);
  // An even limit cannot split a 16-bit sample.
  static_assert(WavWriter::kMaxDataBytes % 2 == 0);
  auto w = store.create_recording(fresh(), std::nullopt);
  ASSERT_TRUE(w) << w.error();
  // Lowers the limit so that the case can be reached without writing gigabytes.
  w->wav_writer.limit_data_bytes(32000);  // 1 s
  std::vector<float> tick(800, -0.5f);
  std::string error;
  int ticks = 0;
  for (; ticks < 40 && error.empty(); ++ticks) {
    clock.advance(50ms);
    if (auto r = store.append_recording_samples(*w, tick); !r) error = r.error();
  }
  EXPECT_EQ(error, "write recording WAV: the recording has reached the largest size a WAV file can state");
  // Twenty ticks of 1600 bytes fill the 32000 exactly. The 21st fails, and the count includes it
  // because the loop increments before it tests the error.
  EXPECT_EQ(ticks, 21) << "the tick that passes the limit fails";
  // Unlike on a full disk, finalizing succeeds here: the refused tick was reported, and all that
  // was accepted is in the file.
  ASSERT_TRUE(store.finalize_recording_wav(std::move(*w)));
  const std::string bytes = slurp(folder(kId) / "mixed.wav");
  EXPECT_EQ(bytes.size(), 44u + 32000u);
  EXPECT_EQ(u32_at(bytes, 40), 32000u);
  EXPECT_EQ(u32_at(bytes, 4), 32036u);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder(kId))) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"meta.json", "mixed.wav"})) << "one file, no continuation";
  auto loaded = store.load_recording(kId);
  ASSERT_TRUE(loaded);
  EXPECT_DOUBLE_EQ(loaded->duration_seconds, 1.0);
}

// A listing that fails on the entry named `bad` and lists the rest of the real folder.
struct FailingOnOne final : FolderListing {
  std::string bad;
  std::unique_ptr<FolderListing> real = system_folder_listing();
  explicit FailingOnOne(std::string b) : bad(std::move(b)) {}
  Result<void> open(const fs::path& dir) override { return real->open(dir); }
  // The real entry is taken first and then replaced by an error, so the next call moves on to the
  // following one. The end of the listing and real errors pass through unchanged.
  std::optional<Result<std::string>> next() override {
    auto e = real->next();
    if (e && *e && **e == bad) return Result<std::string>(fail("Input/output error (os error 5)"));
    return e;
  }
};

TEST_F(AudioFile, OneUnreadableEntryDoesNotEndAListingOrASweep) {
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  for (const auto& id : ids) {
    RecordingMeta m = meta_for(id);
    m.uploaded_meeting_id = "m-" + id;
    // Uploaded, and one second past the retention period, so the sweep would remove all four if it
    // could read them.
    m.uploaded_at = clock.wall_now() - std::chrono::seconds(kRetentionSeconds + 1);
    lay_out(m, 1.0);
  }
  // Handed over as a factory, so the listing and the sweep each get a fresh one that fails on the
  // same entry.
  store.use_folder_listing([] { return std::make_unique<FailingOnOne>("b"); });
  auto listed = store.list_recordings();
  std::vector<std::string> names;
  for (const auto& r : listed) names.push_back(r.session_id);
  // A folder is listed in no fixed order, so names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));

  EXPECT_EQ(store.sweep_recording_retention({}), 3u);
  EXPECT_TRUE(fs::exists(folder("b"))) << "the entry that could not be read is left alone";
  EXPECT_FALSE(fs::exists(folder("c")));
}

TEST(FolderEntries, ReportsTheFailedEntryAndGoesOn) {
  fenlo::test::TempDir tmp;
  for (const char* name : {"one", "two", "three"}) test::write_bytes(tmp.path() / name, "");
  std::vector<std::string> seen, skipped;
  // Still true with an entry skipped: the result tells whether the folder could be listed, and the
  // second callback gets the error of the entry.
  EXPECT_TRUE(for_each_folder_entry([] { return std::make_unique<FailingOnOne>("two"); }, tmp.path(),
                                    [&](const fs::path& p) { seen.push_back(p.filename().string()); },
                                    [&](const std::string& e) { skipped.push_back(e); }));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"Input/output error (os error 5)"}));
  skipped.clear();
  // A folder that cannot be opened gives false, with its error going to the same callback and no
  // entry being visited.
  EXPECT_FALSE(for_each_folder_entry({}, tmp.path() / "missing", [&](const fs::path&) { FAIL(); },
                                     [&](const std::string& e) { skipped.push_back(e); }));
  EXPECT_EQ(skipped, (std::vector<std::string>{"No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace fenlo::meeting::store
