/*
 * Checks the recording store against a real folder tree, where each recording has a folder for its
 * meta.json, audio, notes, transcript, folder choice and upload marker. The tests follow a
 * recording from creation through appended samples and finalizing to listing, upload, retention
 * and deletion. They also lay out damaged, foreign or oversized files to see what is repaired,
 * refused or left alone. The fixture supplies the store, its writer, a fake clock and helpers that
 * build folders. The fake clock moves when a test moves it, but file times come from the real file
 * system.
 */
#include "meeting/store/storage.hpp"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "base/log.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace fenlo::meeting::store {
namespace {

using namespace std::chrono_literals;
using test::slurp;
using test::wav_bytes;
using test::write_bytes;
namespace fs = std::filesystem;

const std::string kId = "0a1b2c3d-0000-4abc-8def-0123456789ab";
// The two owners differ in their last field alone, so a check that ignored it would take Bob for
// Alice.
const RecordingOwner kAlice{1, 2, "t", "https://a.example"};
const RecordingOwner kBob{1, 2, "t", "https://b.example"};

struct Store : test::StoreFixture, ::testing::Test {};

// An id has to name one direct child of the recordings folder, and two dots are refused even
// inside a name. It need not look like a session id: abc is accepted here, while create_recording
// asks for the full shape.
TEST_F(Store, SessionIdsMustBeOnePlainName) {
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "C:abc", "\\abc", "/abc", "a/", "x..y"}) {
    auto r = store.recording_session_dir(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid recording session id");
  }
  EXPECT_EQ(*store.recording_session_dir("abc"), recordings / "abc");
  // Without a home directory a path lookup fails, but listing answers with an empty list instead
  // of an error.
  RecordingStore homeless(std::nullopt, writer, clock);
  EXPECT_EQ(homeless.recording_session_dir("abc").error(), "could not resolve home directory");
  EXPECT_TRUE(homeless.list_recordings().empty());
}

// Format 0 marks metadata put together from the folder: the id is the folder's name and the start
// is the audio file's time. The duration stays 0 although the file holds 16000 samples, one second
// at 16 kHz.
TEST_F(Store, MissingMetadataIsRebuiltFromAudioWithoutWriting) {
  write_bytes(folder("abc") / "system.wav", wav_bytes(16000, 16000));
  auto m = store.load_recording_meta(folder("abc"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->format, 0u);
  EXPECT_EQ(m->session_id, "abc");
  EXPECT_EQ(m->mixed_path, fs::path("system.wav"));
  EXPECT_EQ(m->duration_seconds, 0.0);
  EXPECT_FALSE(m->owner);
  EXPECT_GT(m->started_at, WallTime{});  // the audio file's creation time
  EXPECT_FALSE(fs::exists(folder("abc") / "meta.json"));

  fs::create_directories(folder("empty"));
  EXPECT_EQ(store.load_recording_meta(folder("empty")).error(), "failed to read meta.json: not found");
}

TEST_F(Store, DamagedMetadataIsSalvagedSavedAndEveryDamagedCopyKept) {
  fenlo::test::LogCapture log;
  write_bytes(folder("abc") / "mixed.wav", wav_bytes(16000, 16000));
  // Each field is judged by itself. The owner has a text user_id and lacks the other fields, so it
  // is dropped; uploaded_meeting_id is a number and becomes empty; platform, client_recording_id
  // and the start time are kept. Unknown keys, at the top and inside realtime, land in extra. The
  // stored duration of 3 is not taken over, and the result has 0.
  const std::string damaged =
      R"({"format": 1, "session_id": "abc", "owner": {"user_id": "1"}, "started_at": [1700000000, 0],
          "duration_seconds": 3, "platform": "zoom", "uploaded_meeting_id": 7, "client_recording_id": "c",
          "realtime": {"session_id": "ls", "meeting_id": "lm", "api_base": "b", "keep": 1}, "custom": [1]})";
  write_bytes(folder("abc") / "meta.json", damaged);
  auto m = store.load_recording_meta(folder("abc"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->format, 1u);
  EXPECT_FALSE(m->owner);
  EXPECT_EQ(m->started_at, WallTime(1700000000s));
  EXPECT_EQ(m->duration_seconds, 0.0);
  EXPECT_EQ(m->platform, "zoom");
  EXPECT_FALSE(m->uploaded_meeting_id);
  EXPECT_EQ(m->client_recording_id, "c");
  ASSERT_TRUE(m->realtime);
  EXPECT_EQ(m->realtime->extra.at("keep"), 1);
  EXPECT_EQ(m->extra.at("custom"), ordered_json::array({1}));
  EXPECT_EQ(slurp(folder("abc") / "meta.json.unreadable"), damaged);
  // The salvage is the new meta.json: the next load reads it as it is.
  auto again = store.load_recording_meta(folder("abc"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  EXPECT_NE(log.text().find("warning [recordings] recording metadata unreadable; rebuilding from audio"),
            std::string::npos);

  // A second damage keeps the first damaged copy and adds its own.
  write_bytes(folder("abc") / "meta.json", "{\"session_id\": ");
  ASSERT_TRUE(store.load_recording_meta(folder("abc")));
  EXPECT_EQ(slurp(folder("abc") / "meta.json.unreadable"), damaged);
  EXPECT_EQ(slurp(folder("abc") / "meta.json.unreadable-2"), "{\"session_id\": ");

  // Nesting past what the reader accepts: the salvage neither recurses through it nor keeps it,
  // so the rebuilt file reads back and the next load moves nothing aside.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  write_bytes(folder("abc") / "meta.json",
              R"({"platform": "zoom", "owner": )" + deep + R"(, "custom": )" + deep + "}");
  auto salvaged = store.load_recording_meta(folder("abc"));
  ASSERT_TRUE(salvaged) << salvaged.error();
  EXPECT_EQ(salvaged->platform, "zoom");
  EXPECT_FALSE(salvaged->owner);
  EXPECT_FALSE(salvaged->extra.contains("custom"));
  ASSERT_TRUE(store.load_recording_meta(folder("abc")));
  // The first two copies have no suffix and -2, so this third damage would take -3. A -4 would
  // mean that the load just above had found the repaired file unreadable.
  EXPECT_FALSE(fs::exists(folder("abc") / "meta.json.unreadable-4"));

  // Without audio nothing can be rebuilt.
  write_bytes(folder("gone") / "meta.json", "{");
  EXPECT_TRUE(store.load_recording_meta(folder("gone")).error().starts_with("failed to parse meta.json: EOF"));
}

TEST_F(Store, CreateRecordingWritesHeaderAndFirstMetadataAndNeverReusesAFolder) {
  clock.set_wall(WallTime(1700000000s));
  NewRecording rec{kId, clock.wall_now(), "", "zoom", std::nullopt, std::nullopt, std::nullopt};
  auto w = store.create_recording(rec, kAlice);
  ASSERT_TRUE(w) << w.error();
  const std::string wav = slurp(folder(kId) / "mixed.wav");
  // 44 bytes are the bare WAV header, which states no data yet. With meta.json beside it the
  // recording can be loaded from the start.
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  auto info = read_wav_info(folder(kId) / "mixed.wav");
  EXPECT_EQ(info->data_size, 0u);
  auto m = store.load_recording_meta(folder(kId));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->owner, kAlice);
  EXPECT_EQ(m->notes, "");
  EXPECT_EQ(m->mixed_path, fs::path("mixed.wav"));

  // A second start with the same id fails, because the folder already holds audio and metadata.
  auto twice = store.create_recording(rec, kAlice);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("create recording directory: File exists")) << twice.error();

  // Notes typed and the upload marker set before the start created the folder: it is adopted, but
  // not once anything else is in it.
  rec.session_id = "0a1b2c3d-0000-4abc-8def-000000000001";
  ASSERT_TRUE(store.save_recording_notes(folder(rec.session_id), "typed early"));
  ASSERT_TRUE(store.mark_automatic_upload(rec.session_id));
  // Adopting the folder keeps the typed text even though the new recording brings empty notes of
  // its own.
  auto early = store.create_recording(rec, kAlice);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(slurp(folder(rec.session_id) / "notes.txt"), "typed early");
  write_bytes(folder("0a1b2c3d-0000-4abc-8def-000000000002") / "transcript.txt", "x");
  rec.session_id = "0a1b2c3d-0000-4abc-8def-000000000002";
  EXPECT_TRUE(store.create_recording(rec, kAlice).error().starts_with("create recording directory: File exists"));
  rec.session_id = "not-a-session-id";
  EXPECT_EQ(store.create_recording(rec, kAlice).error(), "invalid recording session id");
}

// Samples become 16-bit values by scaling with 32767, cutting toward zero and clamping: 0.5 gives
// 16383, -1 gives -32767, 2 gives 32767 and NaN gives 0. The header follows at intervals of one
// second on the store's clock, so in between it states less audio than was appended.
TEST_F(Store, AppendedSamplesAreClampedAndTheHeaderFollowsOnceASecond) {
  auto w = store.create_recording(NewRecording{kId, clock.wall_now(), "", {}, {}, {}, {}}, std::nullopt);
  ASSERT_TRUE(w);
  const float samples[] = {0.5f, -0.5f, 1.0f, -1.0f, 2.0f, std::nanf("")};
  ASSERT_TRUE(store.append_recording_samples(*w, samples));
  clock.advance(900ms);
  ASSERT_TRUE(store.append_recording_samples(*w, std::vector<float>(16000 - 6, 0.25f)));
  EXPECT_EQ(read_wav_info(folder(kId) / "mixed.wav")->data_size, 0u);
  clock.advance(100ms);
  // An append without samples is enough to bring the header up to date once the second is over: 6
  // + 15994 = 16000 samples make 32000 bytes.
  ASSERT_TRUE(store.append_recording_samples(*w, {}));
  auto info = read_wav_info(folder(kId) / "mixed.wav");
  EXPECT_EQ(info->data_size, 32000u);
  const std::string wav = slurp(folder(kId) / "mixed.wav");
  ASSERT_EQ(wav.size(), 32044u);
  std::uint32_t riff;
  std::memcpy(&riff, wav.data() + 4, 4);
  // The RIFF size leaves out its own first 8 bytes: 44 + 32000 - 8 = 32036.
  EXPECT_EQ(riff, 32036u);
  std::int16_t first[6];
  std::memcpy(first, wav.data() + 44, sizeof first);
  EXPECT_EQ(std::vector<std::int16_t>(first, first + 6), (std::vector<std::int16_t>{16383, -16383, 32767, -32767, 32767, 0}));

  ASSERT_TRUE(store.append_recording_samples(*w, std::vector<float>(100, 0.1f)));
  // The clock has not moved since the last header update, so finalizing has to write the header
  // itself: 32000 + 200 bytes.
  ASSERT_TRUE(store.finalize_recording_wav(std::move(*w)));
  EXPECT_EQ(read_wav_info(folder(kId) / "mixed.wav")->data_size, 32200u);
}

TEST_F(Store, CheckpointReadsByTable) {
  // The header covers ten full units of 16384 samples plus 100, and the file holds 5000 samples
  // beyond that. Those lie past the header's count and must not show up in what is read.
  const std::uint32_t covered = 10 * 16384 + 100;
  write_bytes(folder("r") / "mixed.wav", wav_bytes(covered, covered + 5000));
  write_bytes(folder("stereo") / "mixed.wav", wav_bytes(100, 100, 2));
  write_bytes(folder("fast") / "mixed.wav", wav_bytes(100, 100, 1, 48000));
  struct Case {
    std::string_view id;
    std::uint32_t first, count;
    bool zero_fill;
    std::string_view error;  // empty: success
    std::size_t bytes;
    std::uint64_t unit = 16384;
  };
  // Unit 10 starts at sample 163840 and has 100 covered samples, so it needs zero fill to reach
  // 32768 bytes. Unit 11 starts at 180224, past the covered 163940, and zero fill cannot stand in
  // for a unit with no audio at all. A count of 0 succeeds even there, but the format is still
  // checked: the stereo and 48 kHz files fail with count 0.
  const Case cases[] = {
      {"r", 2, 1, false, "", 32768},
      {"r", 10, 1, true, "", 32768},
      {"r", 10, 1, false, "recording checkpoint does not contain the requested audio", 0},
      {"r", 11, 1, true, "recording checkpoint does not contain the requested audio", 0},
      {"r", 11, 0, false, "", 0},
      {"stereo", 0, 0, false, "recording checkpoint has an unexpected format", 0},
      {"fast", 0, 0, false, "recording checkpoint has an unexpected format", 0},
      {"none", 0, 1, false, "open recording checkpoint: No such file or directory (os error 2)", 0},
      {"..", 0, 1, false, "invalid recording session id", 0},
      // Zero fill of a unit whose byte size does not fit in 64 bits.
      {"r", 0, 1, true, "recording checkpoint is too large to read", 0, 1ull << 63},
  };
  for (const auto& c : cases) {
    auto r = store.read_recording_checkpoint(c.id, c.first, c.count, c.unit, c.zero_fill);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.id << c.first << r.error();
      EXPECT_EQ(r->size(), c.bytes);
    } else {
      ASSERT_FALSE(r) << c.id << c.first;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto unit2 = *store.read_recording_checkpoint("r", 2, 1, 16384, false);
  std::int16_t s;
  std::memcpy(&s, unit2.data(), 2);
  // Sample 32768 opens unit 2. The expected value is the sample index modulo 30000, here 2768,
  // which shows that the read starts at the right offset.
  EXPECT_EQ(s, static_cast<std::int16_t>(32768 % 30000));
  auto tail = *store.read_recording_checkpoint("r", 10, 1, 16384, true);
  EXPECT_EQ(tail.substr(200), std::string(32768 - 200, '\0'));
  EXPECT_NE(tail.substr(0, 200), std::string(200, '\0'));
}

// wav_bytes takes the sample count the header states, then the count really present. With 0
// stated, the length comes from the file: 16000 samples are 1 s. With 16000 stated and 48000
// present the answer is 1 s, not 3. An unreadable or absent file counts as 0 instead of raising an
// error.
TEST_F(Store, DurationTrustsTheFileOnlyWhileTheHeaderStatesNoData) {
  RecordingMeta m = meta_for("d");
  write_bytes(folder("d") / "mixed.wav", wav_bytes(0, 16000));
  EXPECT_EQ(store.recording_wav_duration(folder("d"), m), 1.0);
  write_bytes(folder("d") / "mixed.wav", wav_bytes(16000, 48000));
  EXPECT_EQ(store.recording_wav_duration(folder("d"), m), 1.0);
  write_bytes(folder("d") / "mixed.wav", "not a wav");
  EXPECT_EQ(store.recording_wav_duration(folder("d"), m), 0.0);
  fs::remove(folder("d") / "mixed.wav");
  EXPECT_EQ(store.recording_wav_duration(folder("d"), m), 0.0);
}

TEST_F(Store, StoredAudioPathsCannotLeaveTheRecordingFolder) {
  RecordingMeta m = meta_for("p");
  lay_out(m, 1.0);
  write_bytes(tmp.path() / "elsewhere" / "secret.wav", wav_bytes(16000, 16000));
  write_bytes(recordings / "other" / "mixed.wav", wav_bytes(16000, 16000));
  struct Case {
    fs::path stored;
    std::optional<fs::path> found;
  };
  // A stored path is used if it leads into the recording's own folder. Otherwise its bare file
  // name is looked up there: /gone/folder/mixed.wav is found as mixed.wav, while secret.wav has no
  // namesake in the folder.
  const Case cases[] = {
      {"mixed.wav", folder("p") / "mixed.wav"},
      {folder("p") / "mixed.wav", folder("p") / "mixed.wav"},
      {tmp.path() / "elsewhere" / "secret.wav", std::nullopt},
      {"../other/mixed.wav", folder("p") / "mixed.wav"},  // refused; its file name is found here
      {"/gone/folder/mixed.wav", folder("p") / "mixed.wav"},
      {"../../../elsewhere/secret.wav", std::nullopt},
  };
  for (const auto& c : cases) {
    m.mixed_path = c.stored;
    EXPECT_EQ(store.find_recording_audio(folder("p"), m), c.found) << c.stored;
  }
  // A link inside the folder that leads outside it is refused too.
  std::error_code link_error;
  // The link's name would pass a plain comparison of paths, so the check has to follow it to its
  // target. Where links cannot be created, the rest is skipped.
  fs::create_symlink(tmp.path() / "elsewhere" / "secret.wav", folder("p") / "link.wav", link_error);
  if (link_error) GTEST_SKIP() << "no symbolic links on this system: " << link_error.message();
  m.mixed_path = fs::path("link.wav");
  EXPECT_EQ(store.find_recording_audio(folder("p"), m), std::nullopt);
}

TEST_F(Store, NotesAtStopPreferTheFileUnlessTheLastEditFailed) {
  // 960000 samples at 16 kHz are the 60 s expected below. A failed ASSERT in here returns from the
  // lambda, not from the test.
  auto make = [&](const std::string& id) {
    auto w = store.create_recording(NewRecording{id, clock.wall_now(), "initial", {}, {}, {}, {}}, kAlice);
    ASSERT_TRUE(w);
    ASSERT_TRUE(store.append_recording_samples(*w, std::vector<float>(960000, 0.1f)));
    ASSERT_TRUE(store.finalize_recording_wav(std::move(*w)));
  };
  const std::string a = "0a1b2c3d-0000-4abc-8def-00000000000a";
  const std::string b = "0a1b2c3d-0000-4abc-8def-00000000000b";
  const std::string c = "0a1b2c3d-0000-4abc-8def-00000000000c";
  make(a);
  make(b);
  make(c);
  // A was written successfully, so the file wins over the B handed in at the stop.
  ASSERT_TRUE(store.persist_meeting_notes(a, "A"));
  auto ma = store.finalize_recording_files(a, std::string("hello"), std::string("B"));
  ASSERT_TRUE(ma) << ma.error();
  EXPECT_EQ(ma->notes, "A");
  EXPECT_EQ(ma->transcript, "hello");
  EXPECT_EQ(ma->duration_seconds, 60.0);
  EXPECT_EQ(slurp(folder(a) / "transcript.txt"), "hello");

  // An empty transcript is kept in the metadata but gets no file. With neither a notes file nor
  // notes in memory, the result has none.
  auto mb = store.finalize_recording_files(b, std::string(""), std::nullopt);
  ASSERT_TRUE(mb);
  EXPECT_EQ(mb->notes, std::nullopt);  // the initial notes of meta.json do not survive
  EXPECT_EQ(mb->transcript, "");
  EXPECT_FALSE(fs::exists(folder(b) / "transcript.txt"));

  // An edit that could not be written: the notes in memory are newer than notes.txt.
  ASSERT_TRUE(store.persist_meeting_notes(c, "old"));
  // The store writes through a temporary file whose name holds the process id and a sequence
  // number. A directory under the name the next write will use makes that write fail, so no other
  // write may come between this line and the failing one.
  const fs::path squatter = folder(c) / (".notes.txt.tmp-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(writer.next_sequence()));
  fs::create_directories(squatter);
  EXPECT_TRUE(store.persist_meeting_notes(c, "newest").error().starts_with("save recording notes: "));
  fs::remove(squatter);
  // The store remembers that the last edit failed: this time the text from memory wins over the
  // old text in the file, and notes.txt is brought up to date.
  auto mc = store.finalize_recording_files(c, std::nullopt, std::string("newest"));
  ASSERT_TRUE(mc) << mc.error();
  EXPECT_EQ(mc->notes, "newest");
  EXPECT_EQ(slurp(folder(c) / "notes.txt"), "newest");
}

TEST_F(Store, MarkersAndUploadState) {
  EXPECT_FALSE(store.has_automatic_upload_marker("gone"));
  // Marking creates the folder if needed, and the marker is an empty file whose existence carries
  // the meaning. Clearing it twice succeeds.
  ASSERT_TRUE(store.mark_automatic_upload("gone"));
  EXPECT_TRUE(store.has_automatic_upload_marker("gone"));
  EXPECT_EQ(fs::file_size(folder("gone") / "automatic-upload"), 0u);
  ASSERT_TRUE(store.clear_automatic_upload_marker("gone"));
  ASSERT_TRUE(store.clear_automatic_upload_marker("gone"));

  RecordingMeta m = meta_for("up");
  m.owner = kAlice;
  lay_out(m, 1.0);
  ASSERT_TRUE(store.mark_automatic_upload("up"));
  // Completing needs a recorded upload and the same owner. If either is missing the marker stays,
  // and with it the pending upload.
  EXPECT_EQ(store.complete_automatic_upload("up", kAlice).error(), "recording has not been uploaded by this account");
  clock.set_wall(WallTime(1800000000s));
  ASSERT_TRUE(store.mark_uploaded("up", "meeting-9"));
  EXPECT_EQ(store.complete_automatic_upload("up", kBob).error(), "recording has not been uploaded by this account");
  EXPECT_TRUE(store.has_automatic_upload_marker("up"));
  ASSERT_TRUE(store.complete_automatic_upload("up", kAlice));
  EXPECT_FALSE(store.has_automatic_upload_marker("up"));
  EXPECT_EQ(store.load_recording("up")->uploaded_at, WallTime(1800000000s));

  ASSERT_TRUE(store.delete_recording_dir("up"));
  EXPECT_FALSE(fs::exists(folder("up")));
  // Deleting a folder that is already gone is a success, while an id that is no plain name is
  // still refused.
  EXPECT_TRUE(store.delete_recording_dir("up"));
  EXPECT_EQ(store.delete_recording_dir("..").error(), "invalid recording session id");
}

TEST_F(Store, ListShowsLoadableRecordingsNewestFirst) {
  fenlo::test::LogCapture log;
  // The second argument of meta_for is the start time that decides the order; that of lay_out is
  // the seconds of audio.
  lay_out(meta_for("older", 100), 1.0);
  lay_out(meta_for("newer", 200), 2.0);
  lay_out(meta_for("same-a", 150), 1.0);
  // A recording without audio stays out of the list but can still be loaded by its id, with
  // duration 0.
  lay_out(meta_for("no-audio", 300), 0.0);
  RecordingMeta stored_zero = meta_for("zero", 50);
  lay_out(stored_zero, 1.0);  // duration 0 in meta.json: measured from the audio
  // The folder is called mislabelled but its metadata names another session. Listing it would show
  // an id that has no folder, so it is skipped and logged.
  lay_out(meta_for("impostor", 400), 1.0, "mislabelled");
  write_bytes(folder("corrupt") / "meta.json", "{oops");
  write_bytes(folder("corrupt") / "mixed.wav", wav_bytes(16000, 16000));
  write_bytes(recordings / "stray-file", "x");
  // Notes in notes.txt take precedence over those in meta.json.
  write_bytes(folder("noted") / "notes.txt", "from file");
  {
    RecordingMeta n = meta_for("noted", 120);
    n.notes = "from meta";
    lay_out(n, 1.0);
  }
  auto list = store.list_recordings();
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.session_id);
  // The corrupt folder is rebuilt with the audio file's creation time: the newest of all.
  EXPECT_EQ(ids, (std::vector<std::string>{"corrupt", "newer", "same-a", "noted", "older", "zero"}));
  EXPECT_EQ(list[1].duration_seconds, 2.0);
  EXPECT_EQ(list[3].notes, "from file");
  EXPECT_EQ(list[5].duration_seconds, 1.0);
  EXPECT_NE(log.text().find("skipping folder mislabelled whose metadata names session impostor"), std::string::npos);
  EXPECT_TRUE(store.load_recording("no-audio"));
  EXPECT_EQ(store.load_recording("no-audio")->duration_seconds, 0.0);

  // Account filters.
  std::vector<RecordingMeta> recs;
  RecordingMeta mine = meta_for("mine"), theirs = meta_for("theirs"), nobody = meta_for("nobody");
  mine.owner = kAlice;
  theirs.owner = kBob;
  recs = {mine, theirs, nobody};
  const std::string excluded[] = {"nobody"};
  // A recording without an owner passes the account filter, so Alice would get mine and nobody;
  // the exclusion list takes nobody out.
  auto shown = filter_recordings_for_account(recs, excluded, kAlice);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].session_id, "mine");
  EXPECT_EQ(filter_recordings_for_account(recs, {}, kAlice).size(), 2u);
}

// A huge meta.json or notes.txt (a file copied in by hand, a runaway writer) is refused at its
// bound before a byte of it is read: the listing neither stalls nor loads it into memory.
TEST_F(Store, OversizedTextFilesAreRefusedAtTheirBound) {
  fenlo::test::LogCapture log;
  auto grow = [](const fs::path& p, std::uintmax_t size) {
    if (!fs::exists(p)) write_bytes(p, "");
    fs::resize_file(p, size);  // sparse: costs no disk
  };
  RecordingMeta noted = meta_for("big-notes", 200);
  noted.notes = "as loaded";
  lay_out(noted, 1.0);
  // One byte over the limit in notes.txt costs the file's notes alone: the recording stays listed
  // with the notes of meta.json. The same in meta.json drops the recording from the list, although
  // it has audio and the latest start. A notes file of exactly the limit is read in full.
  grow(folder("big-notes") / "notes.txt", kMaxNotesBytes + 1);
  lay_out(meta_for("big-meta", 300), 1.0);
  grow(folder("big-meta") / "meta.json", kMaxMetaBytes + 1);
  lay_out(meta_for("at-bound", 100), 1.0);
  {
    std::string notes(kMaxNotesBytes, 'n');
    write_bytes(folder("at-bound") / "notes.txt", notes);
  }

  auto list = store.list_recordings();
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"big-notes", "at-bound"}));
  EXPECT_EQ(list[0].notes, "as loaded");
  EXPECT_EQ(list[1].notes->size(), kMaxNotesBytes);
  EXPECT_NE(log.text().find("[recordings] notes checkpoint unavailable: read recording notes: File too large"),
            std::string::npos);

  // Nothing is rebuilt over a meta.json that is only too large, and it stays as it was.
  auto loaded = store.load_recording("big-meta");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("failed to read meta.json: File too large")) << loaded.error();
  EXPECT_EQ(fs::file_size(folder("big-meta") / "meta.json"), kMaxMetaBytes + 1);
  EXPECT_FALSE(fs::exists(folder("big-meta") / "meta.json.unreadable"));
}

TEST_F(Store, PendingAutomaticUploadsSkipBusyAndForeignRecordings) {
  RecordingSessionSlot slot(clock);
  FinalizationRegistry registry;
  std::vector<RecordingMeta> recs;
  for (const char* id : {"a", "b", "c", "d"}) {
    RecordingMeta m = meta_for(id);
    m.owner = std::string(id) == "d" ? kBob : kAlice;
    lay_out(m, 1.0);
    ASSERT_TRUE(store.mark_automatic_upload(id));
    recs.push_back(m);
  }
  RecordingMeta unmarked = meta_for("e");
  unmarked.owner = kAlice;
  recs.push_back(unmarked);
  // b is marked and belongs to Alice, but its finalization is still running, so it has to wait. d
  // belongs to Bob and e has no marker, which keeps both out of either result.
  std::promise<FinalizationOutcome> finishing;
  registry.add("b", finishing.get_future().share());
  EXPECT_EQ(store.select_pending_automatic_uploads(recs, kAlice, registry, slot), (std::vector<std::string>{"a", "c"}));
  // An outcome without a meeting id still counts as completed, so b is selected from here on.
  finishing.set_value(std::optional<std::string>{});
  EXPECT_EQ(store.select_pending_automatic_uploads(recs, kAlice, registry, slot),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Store, RetentionSweepByTable) {
  // Real wall time: one case is dated by meta.json's modification time.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  clock.set_wall(now);
  struct Case {
    std::string id;
    std::function<void(RecordingMeta&)> shape;
    bool deleted;
  };
  // The limit is 7 days, 604800 s, and reaching it is enough: one second less keeps the recording.
  // Age alone does not delete: a missing meeting id, an unfinished recovery link, format 2 or a
  // place in the skip list each keep the recording, and so does an upload time in the future.
  const std::vector<Case> cases = {
      {"young", [&](RecordingMeta& m) { m.uploaded_meeting_id = "x"; m.uploaded_at = now - 604799s; }, false},
      {"old", [&](RecordingMeta& m) { m.uploaded_meeting_id = "x"; m.uploaded_at = now - 604800s; }, true},
      {"never-uploaded", [&](RecordingMeta& m) { m.uploaded_at = now - 3000000s; }, false},
      {"link-incomplete", [&](RecordingMeta& m) {
         m.uploaded_meeting_id = "x";
         m.uploaded_at = now - 3000000s;
         m.realtime = RealtimeRecording{"s", "m", "b", {}, false, true, {}, 0, false, {}};
       }, false},
      {"link-complete", [&](RecordingMeta& m) {
         m.uploaded_meeting_id = "x";
         m.uploaded_at = now - 3000000s;
         m.realtime = RealtimeRecording{"s", "m", "b", {}, true, true, {}, 0, false, {}};
       }, true},
      {"format-2", [&](RecordingMeta& m) { m.format = 2; m.uploaded_meeting_id = "x"; m.uploaded_at = now - 3000000s; }, false},
      {"future", [&](RecordingMeta& m) { m.uploaded_meeting_id = "x"; m.uploaded_at = now + 10s; }, false},
      {"skipped", [&](RecordingMeta& m) { m.uploaded_meeting_id = "x"; m.uploaded_at = now - 3000000s; }, false},
  };
  for (const auto& c : cases) {
    RecordingMeta m = meta_for(c.id);
    c.shape(m);
    lay_out(m, 1.0);
  }
  RecordingMeta other = meta_for("other-id");
  other.uploaded_meeting_id = "x";
  other.uploaded_at = now - 3000000s;
  // The folder's name and the id in its metadata disagree, so it is left alone although its age
  // would allow deletion.
  lay_out(other, 1.0, "renamed");
  // The sweep must leave a damaged meta.json where it is, with no copy set aside.
  write_bytes(folder("damaged") / "meta.json", "{");
  // A temporary file goes when the finished file stands beside it, as a.wav does for a.wav.tmp.
  // b.wav.tmp and a.tmp have no such partner, and a.wav.tmp.old does not end in .tmp.
  write_bytes(folder("young") / "a.wav", "x");
  write_bytes(folder("young") / "a.wav.tmp", "x");
  write_bytes(folder("young") / "b.wav.tmp", "x");
  write_bytes(folder("young") / "a.tmp", "x");
  write_bytes(folder("young") / "a.wav.tmp.old", "x");
  write_bytes(folder("skipped") / "a.wav", "x");
  write_bytes(folder("skipped") / "a.wav.tmp", "x");
  // No uploaded_at: meta.json's modification time counts.
  RecordingMeta by_mtime = meta_for("by-mtime");
  by_mtime.uploaded_meeting_id = "x";
  lay_out(by_mtime, 1.0);
  // Eight days back is past the limit of seven. The next recording keeps its fresh file time and
  // so stays.
  fs::last_write_time(folder("by-mtime") / "meta.json", fs::file_time_type::clock::now() - 24h * 8);
  RecordingMeta by_mtime_kept = meta_for("by-mtime-young");
  by_mtime_kept.uploaded_meeting_id = "x";
  lay_out(by_mtime_kept, 1.0);

  fenlo::test::LogCapture log;
  const std::string skip[] = {"skipped"};
  // Three are removed: old, link-complete and by-mtime. The result counts recordings; the
  // temporary file appears in the log line alone.
  EXPECT_EQ(store.sweep_recording_retention(skip), 3u);
  EXPECT_FALSE(fs::exists(folder("by-mtime")));
  EXPECT_TRUE(fs::exists(folder("by-mtime-young")));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder(c.id)), !c.deleted) << c.id;
  EXPECT_TRUE(fs::exists(folder("renamed")));
  EXPECT_TRUE(fs::exists(folder("damaged") / "meta.json"));
  EXPECT_FALSE(fs::exists(folder("damaged") / "meta.json.unreadable"));
  EXPECT_FALSE(fs::exists(folder("young") / "a.wav.tmp"));
  for (const char* kept : {"b.wav.tmp", "a.tmp", "a.wav.tmp.old"}) EXPECT_TRUE(fs::exists(folder("young") / kept)) << kept;
  EXPECT_TRUE(fs::exists(folder("skipped") / "a.wav.tmp"));
  EXPECT_NE(log.text().find("info [recordings] removed 3 uploaded recordings past retention and 1 temporary files"),
            std::string::npos)
      << log.text();

  std::string before = log.text();
  // A sweep that finds nothing to do returns 0 and logs nothing.
  EXPECT_EQ(store.sweep_recording_retention(skip), 0u);
  EXPECT_EQ(log.text(), before);
}

TEST_F(Store, FolderChoice) {
  fs::create_directories(folder("f"));
  // No stored choice is a success with an empty value, while an unreadable file is an error; the
  // double dereference further down unwraps these two layers.
  EXPECT_EQ(*store.load_recording_folder("f"), std::nullopt);
  ASSERT_TRUE(store.reset_recording_folder_sync("f"));
  EXPECT_FALSE(fs::exists(folder("f") / "folder.json"));
  FolderSelection sel{{"42", "Sales", "sales/"}, true};
  ASSERT_TRUE(store.save_recording_folder("f", sel));
  EXPECT_EQ(slurp(folder("f") / "folder.json"),
            R"({"folder":{"id":"42","name":"Sales","folder_prefix":"sales/"},"synced":true})");
  ASSERT_TRUE(store.reset_recording_folder_sync("f"));
  EXPECT_EQ((*store.load_recording_folder("f"))->synced, false);
  // Resetting a choice that is already unsynced must not rewrite the file; the unchanged
  // modification time shows it.
  auto mtime = fs::last_write_time(folder("f") / "folder.json");
  ASSERT_TRUE(store.reset_recording_folder_sync("f"));
  EXPECT_EQ(fs::last_write_time(folder("f") / "folder.json"), mtime);

  // The refused texts are an empty file, a missing synced, a folder array one element short and a
  // repeated key. The form by position, tried afterwards, is accepted with the fields in the same
  // order as in the object.
  for (std::string_view bad : {"", "{\"folder\":{\"id\":\"1\",\"name\":\"n\",\"folder_prefix\":\"p\"}}",
                               "{\"folder\":[\"1\",\"n\"],\"synced\":true}", "{\"folder\":[\"1\",\"n\",\"p\"],\"synced\":true,\"synced\":true}"}) {
    write_bytes(folder("f") / "folder.json", bad);
    auto r = store.load_recording_folder("f");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("read recording folder: ")) << r.error();
  }
  write_bytes(folder("f") / "folder.json", R"([["1","n","p"],false])");
  EXPECT_EQ(**store.load_recording_folder("f"), (FolderSelection{{"1", "n", "p"}, false}));

  // A folder with an empty prefix is passed over, so the search goes on to the second folder with
  // id 42. The text must match the number as it prints, which rules out a leading zero, a sign and
  // a trailing space.
  std::vector<Folder> tree = {{42, "empty prefix", ""}, {7, "seven", "s/"}, {42, "second", "x/"}};
  EXPECT_EQ(find_folder_by_id(tree, "42")->name, "second");
  for (std::string_view miss : {"042", "+42", "42 "}) EXPECT_FALSE(find_folder_by_id(tree, miss)) << miss;
  EXPECT_FALSE(find_folder_by_id({}, "42"));
}

// The tree is accepted as objects or as arrays by position, where the nested brackets stand for
// the document, its folder list and one folder. Unknown keys are ignored. Ids are unsigned 64-bit
// numbers: 18446744073709551615 is the largest, and one more is refused, not rounded.
TEST(FolderTree, ReadByTheFolderRules) {
  EXPECT_EQ(*decode_folder_tree(R"({"folders":[{"id":42,"name":"Sales","folder_prefix":"team/","extra":1}],"x":null})"),
            (std::vector<Folder>{{42, "Sales", "team/"}}));
  EXPECT_EQ(*decode_folder_tree(R"([[[18446744073709551615,"n","p"]]])"),
            (std::vector<Folder>{{18446744073709551615ull, "n", "p"}}));
  EXPECT_EQ(*decode_folder_tree(R"({"folders":[]})"), std::vector<Folder>{});
  for (std::string_view bad : {R"({"folders":[{"id":"42","name":"n","folder_prefix":"p"}]})",
                               R"({"folders":[{"id":18446744073709551616,"name":"n","folder_prefix":"p"}]})",
                               R"({"folders":[{"id":-1,"name":"n","folder_prefix":"p"}]})",
                               R"({"folders":[{"id":1.5,"name":"n","folder_prefix":"p"}]})",
                               R"({"folders":[{"id":1,"name":null,"folder_prefix":"p"}]})",
                               R"({"folders":[{"id":1,"name":"n"}]})",
                               R"({"folders":[{"id":1,"id":2,"name":"n","folder_prefix":"p"}]})",
                               R"({"folders":[],"folders":[]})",
                               R"({"folders":null})",
                               R"({})",
                               R"([[1,"n","p"],[]])",
                               R"([[[1,"n"]]])",
                               "not json"}) {
    EXPECT_FALSE(decode_folder_tree(bad)) << bad;
  }
}

// The three checkpoint updates work on an existing recovery link. Without one they fail and leave
// meta.json byte for byte as it was.
TEST_F(Store, RecoveryLinkUpdates) {
  lay_out(meta_for("r"), 1.0);
  const std::string before = slurp(folder("r") / "meta.json");
  EXPECT_EQ(store.save_live_stream_checkpoint("r", {}, 3, false).error(), "recording recovery link missing");
  EXPECT_EQ(store.save_audio_upload_checkpoint("r", std::nullopt).error(), "recording recovery link missing");
  EXPECT_EQ(store.clear_missing_audio_batch("r", 0).error(), "recording recovery link missing");
  EXPECT_EQ(slurp(folder("r") / "meta.json"), before);

  RealtimeRecording link{"ls", "lm", "https://api", std::nullopt, false, false, {}, 0, false, {}};
  link.extra["kept"] = "yes";
  ASSERT_TRUE(store.save_recording_recovery_link("r", link));
  // {10, 5} is listed twice and both entries are stored. Clearing batch 10 removes both by their
  // start, leaving {0, 5}; clearing 0 empties the list, and the stream then counts as complete.
  ASSERT_TRUE(store.save_live_stream_checkpoint("r", {{0, 5}, {10, 5}, {10, 5}}, 20, true));
  auto m = store.load_recording("r");
  EXPECT_EQ(m->realtime->missing_chunks.size(), 3u);
  EXPECT_FALSE(m->realtime->stream_complete);
  EXPECT_TRUE(m->realtime->fallback_mode);
  ASSERT_TRUE(store.clear_missing_audio_batch("r", 10));
  EXPECT_EQ(store.load_recording("r")->realtime->missing_chunks, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 5}}));
  ASSERT_TRUE(store.clear_missing_audio_batch("r", 0));
  EXPECT_TRUE(store.load_recording("r")->realtime->stream_complete);
  // Saving this checkpoint marks the audio complete even without a notebook id, which a later call
  // can add. Unknown keys of the link survive these rewrites.
  ASSERT_TRUE(store.save_audio_upload_checkpoint("r", std::nullopt));
  m = store.load_recording("r");
  EXPECT_EQ(m->realtime->notebook_id, std::nullopt);
  EXPECT_TRUE(m->realtime->audio_complete);
  EXPECT_EQ(m->realtime->extra.at("kept"), "yes");
  ASSERT_TRUE(store.save_audio_upload_checkpoint("r", std::string("nb")));
  EXPECT_EQ(store.load_recording("r")->realtime->notebook_id, "nb");
  ASSERT_TRUE(store.set_recording_owner("r", kBob));
  EXPECT_EQ(store.load_recording("r")->owner, kBob);

  // Each call stores a new id, and the recovery link is gone afterwards, so calling it again is
  // not harmless.
  auto id1 = store.assign_client_recording_id("r");
  auto id2 = store.assign_client_recording_id("r");
  ASSERT_TRUE(id1 && id2);
  EXPECT_NE(*id1, *id2);
  m = store.load_recording("r");
  EXPECT_EQ(m->client_recording_id, *id2);
  EXPECT_FALSE(m->realtime);
  EXPECT_FALSE(store.assign_client_recording_id(".."));
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = *store.new_client_recording_id();  // the fake clock stands still: the counter differs
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);

  // Without a SipHash the operation fails and the stored id stays; it never falls back to one
  // fixed value.
  OSSL_LIB_CTX* empty = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* null_provider = OSSL_PROVIDER_load(empty, "null");
  store.use_crypto_library(empty);
  auto failed = store.assign_client_recording_id("r");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not generate a client recording id: SipHash unavailable");
  EXPECT_EQ(store.load_recording("r")->client_recording_id, *id2);
  // The store has to let go of the context before it is freed; nullptr selects OpenSSL's default
  // context. The provider is unloaded before the context it was loaded into.
  store.use_crypto_library(nullptr);
  OSSL_PROVIDER_unload(null_provider);
  OSSL_LIB_CTX_free(empty);
}

}  // namespace
}  // namespace fenlo::meeting::store
