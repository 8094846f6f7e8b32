// The list of recordings kept in memory answers what a fresh listing of the folders answers, after
// the store's own writes and after changes made by other programs, and reads again only what
// changed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "meeting/store/recording_list.hpp"
#include "store_fixture.hpp"

namespace fenlo::meeting::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ids(const std::vector<store::RecordingMeta>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.session_id);
  return out;
}

// Files written by a test are seconds old at most: with no settle time the list trusts their
// stamps, as it trusts those of folders written long ago.
struct KeptList : ::testing::Test, StoreFixture {
  KeptList() { store.kept_list().set_settle_time(0ns); }

  void expect_same_as_fresh() {
    auto kept = store.list_kept_recordings();
    auto fresh = store.list_recordings();
    EXPECT_EQ(kept, fresh);
  }
};

TEST_F(KeptList, AnswersAsAFreshListingThroughChangesAndReadsOnlyWhatChanged) {
  for (int i = 0; i < 40; ++i) lay_out(meta_for("rec-" + std::to_string(i), 1700000000 + (i % 5) * 60), 1.0);
  write_bytes(recordings / "stray.txt", "not a recording");
  expect_same_as_fresh();
  EXPECT_EQ(store.list_kept_recordings().size(), 40u);
  EXPECT_EQ(store.kept_list().last_reads(), 0u) << "nothing changed since the first listing";

  // The store's own writes: notes, metadata, a deleted recording.
  ASSERT_TRUE(store.persist_meeting_notes("rec-3", "new notes"));
  ASSERT_TRUE(store.mark_uploaded("rec-4", "m-4"));
  ASSERT_TRUE(store.delete_recording_dir("rec-5"));
  auto after = store.list_kept_recordings();
  EXPECT_EQ(store.kept_list().last_reads(), 2u);
  EXPECT_EQ(after, store.list_recordings());
  EXPECT_EQ(after.size(), 39u);

  // Another program: notes edited in place, a new folder, a folder's metadata replaced, audio
  // appended to a recording whose stored length is 0.
  {
    std::ofstream(folder("rec-7") / "notes.txt", std::ios::app) << "typed elsewhere";
  }
  lay_out(meta_for("rec-new", 1800000000), 2.0);
  auto moved = meta_for("rec-8", 1600000000);
  write_bytes(folder("rec-8") / "meta.json", *store::encode_recording_meta(moved));
  auto growing = meta_for("rec-9");
  growing.duration_seconds = 0.0;
  write_bytes(folder("rec-9") / "meta.json", *store::encode_recording_meta(growing));
  expect_same_as_fresh();
  // An older recording whose only audio is mic.wav, its length read from there.
  auto older = meta_for("rec-10");
  older.duration_seconds = 0.0;
  older.mixed_path.reset();
  older.mic_path = fs::path("mic.wav");
  write_bytes(folder("rec-10") / "meta.json", *store::encode_recording_meta(older));
  write_bytes(folder("rec-10") / "mic.wav", wav_bytes(0, 16000));  // a header never rewritten
  expect_same_as_fresh();
  write_bytes(folder("rec-9") / "mixed.wav", wav_bytes(48000, 48000));
  {
    std::ofstream(folder("rec-10") / "mic.wav", std::ios::app | std::ios::binary) << std::string(32000, '\0');
  }
  auto listed = store.list_kept_recordings();
  EXPECT_EQ(listed, store.list_recordings());
  EXPECT_EQ(ids(listed).front(), "rec-new");
  EXPECT_EQ(ids(listed).back(), "rec-8");
  std::map<std::string, store::RecordingMeta> by_id;
  for (const auto& r : listed) by_id[r.session_id] = r;
  EXPECT_EQ(by_id.at("rec-7").notes, "typed elsewhere");
  EXPECT_EQ(by_id.at("rec-9").duration_seconds, 3.0);
  EXPECT_EQ(by_id.at("rec-10").duration_seconds, 2.0);

  // A folder turned into a plain file and the whole recordings folder gone.
  fs::remove_all(folder("rec-1"));
  write_bytes(folder("rec-1"), "now a file");
  expect_same_as_fresh();
  fs::remove_all(recordings);
  EXPECT_TRUE(store.list_kept_recordings().empty());
}

TEST(KeptListSettle, ReadsAgainAFolderChangedWithinTheSettleTime) {
  StoreFixture f;  // the default settle time
  f.lay_out(f.meta_for("rec-a"), 1.0);
  write_bytes(f.folder("rec-a") / "notes.txt", "first");
  EXPECT_EQ(f.store.list_kept_recordings().at(0).notes, "first");
  // Same size, written within the same tick of the file system's clock: the stamp may not move.
  {
    std::fstream notes(f.folder("rec-a") / "notes.txt", std::ios::in | std::ios::out | std::ios::binary);
    notes << "again";
  }
  EXPECT_EQ(f.store.list_kept_recordings().at(0).notes, "again");
  EXPECT_EQ(f.store.kept_list().last_reads(), 1u);
}

}  // namespace
}  // namespace fenlo::meeting::test
