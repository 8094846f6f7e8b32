/*
 * Checks the dictation history from its text formats up to a real store working on a temporary
 * folder. The format tests compare the free functions with texts and hashes written out in full.
 * The fixture tests seed files first and then switch account, because the switch is what loads
 * them; after that they add, prune or delete, and compare the listed entries and totals with the
 * bytes on disk. Stores made by one fixture share its folder, clock, writer and settings, so a
 * second store stands for a restart of the program.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/fake_auth.hpp"
#include "history/store.hpp"
#include "support/quarantine.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are, which the exact comparisons need. A file that cannot be
// opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text has left the stream's
  // buffer before a store looks at the file.
  std::ofstream(p, std::ios::binary) << text;
}
// Matches by prefix because the rest of the name varies. The folder must exist: this form of the
// iterator throws otherwise.
std::vector<fs::path> quarantined(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(std::string(name) + ".corrupt-")) out.push_back(e.path());
  }
  return out;
}

HistoryEntry entry(std::string text, std::string timestamp = "2026-01-15T10:00:00+00:00", float seconds = 1.5f) {
  HistoryEntry e;
  // Taken before the text is moved away below. The id depends on the text's length alone, so "a"
  // and "b" both get "1_1"; the delete tests rely on such shared ids.
  e.id = "1_" + std::to_string(text.size());
  e.text = std::move(text);
  e.duration_seconds = seconds;
  e.injected = true;
  e.language = "en";
  e.timestamp = std::move(timestamp);
  return e;
}

struct Events : settings::EventEmitter {
  std::vector<std::string> emitted;
  void emit_to_all(std::string_view event, std::string payload) override {
    // Name and payload are joined into one string, so a single vector comparison checks content,
    // order and number of events.
    emitted.push_back(std::string(event) + ":" + payload);
  }
};

class HistoryTest : public ::testing::Test {
 protected:
  // Runs after every member is initialised, so the store can be given references to them.
  HistoryTest() { store = make_store(); }

  // Only the store's memory is new on each call; the files and the shared parts stay. The
  // callbacks capture the fixture, so a store must not outlive it.
  std::unique_ptr<HistoryStore> make_store() {
    HistoryContext context{writer, clock};
    context.settings = &settings;
    context.data_folder = [this] { return std::optional<fs::path>(data()); };
    context.clear_snippet_cache = [this](const std::optional<std::string>& key) {
      // A clear without an account is recorded too, under a marker that cannot be mistaken for a
      // hashed key.
      snippet_clears.push_back(key.value_or("<none>"));
    };
    auto s = std::make_unique<HistoryStore>(context);
    s->set_event_emitter(&events);
    return s;
  }
  fs::path data() const { return dir.path() / ".fenlo"; }
  fs::path folder(const std::string& key) const { return data() / "history" / key; }
  void set_retention(std::optional<std::uint32_t> days) {
    // The lock is held until this function returns, so the store can take the settings afterwards
    // without waiting on the test itself.
    auto locked = settings.lock();
    locked->history_retention_days = days;
  }
  // The account is passed explicitly and need not be the current one, which lets a test finish a
  // dictation for an account already switched away from.
  void add(std::optional<std::string> account, std::string text, float seconds = 2.0f) {
    store->add_history_entry(account, std::move(text), std::nullopt, false, std::nullopt, seconds, true, "en",
                             std::nullopt);
  }

  // First member, because the settings path is built from it; it is also destroyed last, after the
  // store and settings that use the folder.
  test::TempDir dir;
  FakeClock clock;
  persist::FileWriter writer;
  settings::SettingsStore settings{dir.path() / "settings.json", writer, clock, [] { return std::vector<std::string>{"en"}; }};
  Events events;
  std::vector<std::string> snippet_clears;
  // Declared after the writer, clock, settings and events it refers to, so they are still alive
  // when it is destroyed.
  std::unique_ptr<HistoryStore> store;

  fakes::FakeAccount alice_account{};
  fakes::FakeAccount bob_account{43, 7, "tenant-fake", "https://backend.fake.test"};
  std::string alice_token = fakes::make_account_token(alice_account);
  std::string bob_token = fakes::make_account_token(bob_account);
  // Written out instead of computed: the key names a folder on disk, so a changed hash would leave
  // existing histories unfound, and comparing two computed values would not show it.
  std::string alice = "15b1a5baff782ca8f2d6a6b989914753e3d534e43e57f4fa183b60aac5a51461";
  std::string bob = account_key(api::RecordingOwner{43, 7, "tenant-fake", "https://backend.fake.test"});
};

TEST(HistoryFormat, AccountKeyHashesTheFourOwnerFields) {
  api::RecordingOwner owner{42, 7, "tenant-fake", "https://backend.fake.test"};
  EXPECT_EQ(account_key(owner), "15b1a5baff782ca8f2d6a6b989914753e3d534e43e57f4fa183b60aac5a51461");
  // A negative and a zero id pin how the numbers are turned into text before hashing.
  EXPECT_EQ(account_key(api::RecordingOwner{-5, 0, "t", "https://x"}),
            "e7bbd75f7ced7fa23369836137befd867ce63b38fa2814f9d418db9df54f7808");
  // Each row differs from the owner in one field only, down to the last letter of the tenant or
  // the URL scheme, so a field left out of the hash gives an equal key and fails.
  const api::RecordingOwner changed[] = {{43, 7, "tenant-fake", "https://backend.fake.test"},
                                    {42, 8, "tenant-fake", "https://backend.fake.test"},
                                    {42, 7, "tenant-fakf", "https://backend.fake.test"},
                                    {42, 7, "tenant-fake", "http://backend.fake.test"}};
  for (const auto& o : changed) EXPECT_NE(account_key(o), account_key(owner)) << o.user_id << o.backend_public_url;
}

TEST(HistoryFormat, WordsTimestampsAndInstants) {
  // Runs of blanks count as one gap, and the no-break and ideographic spaces separate words too:
  // the fourth text holds a, b, c and d. Punctuation does not split, so "a-b,c" is one word.
  const std::pair<std::string_view, std::size_t> words[] = {
      {"", 0}, {"   one   two  three  ", 3}, {"\xf0\x9f\x98\x80", 1}, {"a\nb\u00a0c\u3000d", 4}, {"a-b,c", 1}};
  for (auto [text, n] : words) EXPECT_EQ(count_words(text), n) << text;

  using namespace std::chrono;
  const Clock::WallTime base = sys_days{2026y / January / 15} + 10h + 5min + 3s;
  // The fraction is left out when zero, else written with 3, 6 or 9 digits, the fewest that lose
  // nothing: 120 us becomes .000120.
  EXPECT_EQ(rfc3339_utc(base), "2026-01-15T10:05:03+00:00");
  EXPECT_EQ(rfc3339_utc(base + 120ms), "2026-01-15T10:05:03.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + 120us), "2026-01-15T10:05:03.000120+00:00");
  EXPECT_EQ(rfc3339_utc(base + 7ns), "2026-01-15T10:05:03.000000007+00:00");

  const auto at = parse_rfc3339("2026-01-15T10:05:03+00:00");
  ASSERT_TRUE(at);
  // Equality is by instant, not by text: 12:05:03 at +02:00 is 10:05:03 UTC.
  EXPECT_EQ(parse_rfc3339("2026-01-15T12:05:03+02:00"), at);
  EXPECT_EQ(parse_rfc3339("2026-01-15t10:05:03Z"), at);
  // Fraction digits count from the left, so .5 is 500,000,000 ns and not 5.
  EXPECT_EQ(parse_rfc3339("2026-01-15T10:05:03.5Z")->nanos, 500'000'000u);
  // Refused in turn: no offset, a day February lacks, free words, an offset without its colon, a
  // trailing blank, and empty text.
  for (std::string_view bad : {"2026-01-15T10:05:03", "2026-02-30T10:05:03Z", "yesterday", "2026-01-15T10:05:03+0200",
                               "2026-01-15T10:05:03Z ", ""}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(HistoryFormat, FilesAreWrittenExactly) {
  // 0.3f is not exactly 0.3; widened to double it would print as 0.30000001192..., so the expected
  // 0.3 below shows that the float's own shortest form is written.
  auto e = entry("hi", "2026-01-15T10:00:00.250+00:00", 0.3f);
  e.raw_text = "hi";
  e.target_app = "Notes";
  // Unset optional fields are written as null, not left out, and the file ends without a newline.
  EXPECT_EQ(history_file_text({e}),
            "{\n  \"entries\": [\n    {\n      \"id\": \"1_2\",\n      \"text\": \"hi\",\n      \"raw_text\": \"hi\",\n"
            "      \"polished\": false,\n      \"polish_context\": null,\n      \"duration_seconds\": 0.3,\n"
            "      \"injected\": true,\n      \"language\": \"en\",\n"
            "      \"timestamp\": \"2026-01-15T10:00:00.250+00:00\",\n      \"target_app\": \"Notes\",\n"
            "      \"command_mode\": false,\n      \"command_instruction\": null,\n"
            "      \"command_original_text\": null\n    }\n  ]\n}");
  EXPECT_EQ(history_file_text({}), "{\n  \"entries\": []\n}");
  EXPECT_EQ(stats_file_text({3, 10, 4.5}),
            "{\n  \"total_dictations\": 3,\n  \"total_words\": 10,\n  \"total_seconds\": 4.5\n}");
  auto back = parse_history_file(history_file_text({e}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, std::vector<HistoryEntry>{e});

  // Joined from each entry's own text, the file is the list written out as one document.
  auto multi = entry("caf\u00e9 \"quoted\"\nnext line \U0001F600", "2026-01-15T10:00:00+00:00", 2.0f);
  multi.polished = true;
  multi.command_mode = true;
  multi.command_instruction = "shorter";
  // The lists put the awkward entry last and first, and end one with an empty text, so the
  // separators and indentation are checked on both sides of it.
  for (const auto& list : {std::vector<HistoryEntry>{e, multi}, std::vector<HistoryEntry>{multi, e, entry("")}}) {
    strict_json::ordered_json entries = strict_json::ordered_json::array();
    for (const auto& item : list) entries.push_back(to_json(item));
    strict_json::ordered_json file = strict_json::ordered_json::object();
    file["entries"] = std::move(entries);
    EXPECT_EQ(history_file_text(list), strict_json::dump(file, 2));
  }
}

TEST_F(HistoryTest, AddsPerAccountAndKeepsAcrossRestarts) {
  // The id and timestamp expected below follow from this instant: 1234 ms past midnight gives the
  // milliseconds since 1970, 1768435201234, and the time 00:00:01.234.
  clock.set_wall(std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::milliseconds(1234));
  store->switch_history_account(alice_token);
  EXPECT_EQ(store->current_history_account(), alice);
  add(alice, "hello   there world", 2.5f);
  // Neither this nor the blank text below may be recorded; the list of one entry and the total of
  // one dictation prove it.
  add(std::nullopt, "no account");
  add(alice, " \n\t ");

  auto listed = store->get_dictation_history(std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].text, "hello   there world");
  // The part after the underscore is the text's length with its inner blanks: 5 + 3 + 5 + 1 + 5 =
  // 19.
  EXPECT_EQ(listed[0].id, "1768435201234_19");
  EXPECT_EQ(listed[0].timestamp, "2026-01-15T00:00:01.234+00:00");
  EXPECT_EQ(store->get_cumulative_stats(), (CumulativeStats{1, 3, 2.5}));

  auto restarted = make_store();
  restarted->switch_history_account(alice_token);
  EXPECT_EQ(restarted->get_dictation_history(std::nullopt), listed);
  EXPECT_EQ(restarted->get_cumulative_stats(), (CumulativeStats{1, 3, 2.5}));
  EXPECT_EQ(read(folder(alice) / "history.json"), history_file_text(listed));

  // Bob's account is separate; a dictation of Alice finishing after the switch lands in her files.
  store->switch_history_account(bob_token);
  EXPECT_TRUE(store->get_dictation_history(std::nullopt).empty());
  add(alice, "late one");
  EXPECT_TRUE(store->get_dictation_history(std::nullopt).empty());
  // Bob's totals must stay at zero too, although Alice's files on disk have just changed.
  EXPECT_EQ(store->get_cumulative_stats(), CumulativeStats{});
  auto alices = parse_history_file(read(folder(alice) / "history.json"));
  ASSERT_TRUE(alices);
  EXPECT_EQ(alices->front().text, "late one");
  // The late dictation is added to the totals saved earlier, giving 2; starting afresh for an
  // account that is not loaded would give 1.
  EXPECT_EQ(parse_stats_file(read(folder(alice) / "stats.json"))->total_dictations, 2u);
}

TEST_F(HistoryTest, SwitchesEmitOncePerChange) {
  // Of four switches only two change the account: none to Alice, then Alice to none. The
  // unreadable token already counts as no account, so the last call emits nothing. The snippet
  // cache is cleared on all four.
  store->switch_history_account(alice_token);
  store->switch_history_account(alice_token);
  store->switch_history_account(std::string("not a token"));
  store->switch_history_account(std::nullopt);
  EXPECT_EQ(events.emitted, (std::vector<std::string>{"dictation-history-changed:null", "dictation-history-changed:null"}));
  EXPECT_EQ(snippet_clears, (std::vector<std::string>{alice, alice, "<none>", "<none>"}));
  EXPECT_FALSE(store->current_history_account());
  EXPECT_EQ(store->delete_history_entry("x"), Result<void>{});  // nothing loaded: nothing written
  EXPECT_FALSE(fs::exists(data() / "history"));
}

TEST_F(HistoryTest, KeepsTheNewestTenThousand) {
  std::vector<HistoryEntry> many;
  for (int i = 0; i < 10'000; ++i) many.push_back(entry("w" + std::to_string(i)));
  write(folder(alice) / "history.json", history_file_text(many));
  store->switch_history_account(alice_token);
  EXPECT_EQ(store->get_cumulative_stats().total_dictations, 10'000u);  // seeded from the history
  add(alice, "newest");
  auto all = store->get_dictation_history(20'000);
  ASSERT_EQ(all.size(), 10'000u);
  EXPECT_EQ(all.front().text, "newest");
  // The list is newest first: w0 leads the seeded file and w9999 is its oldest, so one addition
  // pushes out w9999 and leaves w9998 at the end.
  EXPECT_EQ(all.back().text, "w9998");
  // Totals count dictations made, not entries kept, so the dropped entry is not subtracted.
  EXPECT_EQ(store->get_cumulative_stats().total_dictations, 10'001u);
  // Without a limit 20 entries are returned, while an explicit 0 means none and not the default.
  EXPECT_EQ(store->get_dictation_history(std::nullopt).size(), 20u);
  EXPECT_TRUE(store->get_dictation_history(0).empty());
  EXPECT_EQ(read(folder(alice) / "history.json"), history_file_text(all));

  // Writes after the first reuse the kept text of the other entries: the file stays what the list holds.
  add(alice, "after the cap");
  // Index 5 is w4 from the first listing. Its id "1_2" is shared by w0 to w9, so this removes ten
  // entries at once, and the kept texts must drop the same ten.
  ASSERT_TRUE(store->delete_history_entry(all[5].id));
  add(alice, "after a delete");
  EXPECT_EQ(read(folder(alice) / "history.json"), history_file_text(store->get_dictation_history(20'000)));
}

TEST_F(HistoryTest, PrunesByRetentionAndKeepsTotals) {
  using namespace std::chrono;
  clock.set_wall(sys_days{2026y / January / 15} + 10h);
  // Seven days before the clock is January 8, 10:00 UTC. "edge" lies exactly on it and stays;
  // "old" is 09:59:59 UTC, one second too early; "odd" has no readable date and is kept.
  write(folder(alice) / "history.json",
        history_file_text({entry("fresh", "2026-01-09T10:00:00+00:00"), entry("odd", "last tuesday"),
                           entry("edge", "2026-01-08T10:00:00+00:00"), entry("old", "2026-01-08T11:59:59+02:00")}));
  write(folder(alice) / "stats.json", stats_file_text({9, 9, 9.0}));
  // Set before the switch: with a retention of 0 the load must leave all four entries, even the
  // one older than a week.
  set_retention(0);
  store->switch_history_account(alice_token);
  EXPECT_EQ(store->get_dictation_history(std::nullopt).size(), 4u);

  store->prune_history(7);
  std::vector<std::string> left;
  for (const auto& e : store->get_dictation_history(std::nullopt)) left.push_back(e.text);
  EXPECT_EQ(left, (std::vector<std::string>{"fresh", "odd", "edge"}));
  EXPECT_EQ(store->get_cumulative_stats(), (CumulativeStats{9, 9, 9.0}));
  EXPECT_EQ(read(folder(alice) / "history.json"), history_file_text(store->get_dictation_history(std::nullopt)));
  // This many days, almost 11 million years, does not fit in 64-bit nanoseconds, which reach about
  // 292 years; a wrapped cut-off could wrongly delete entries.
  store->prune_history(4'000'000'000u);  // a cut-off before any date: nothing goes
  EXPECT_EQ(store->get_dictation_history(std::nullopt).size(), 3u);
  add(alice, "after the prune");
  EXPECT_EQ(read(folder(alice) / "history.json"), history_file_text(store->get_dictation_history(std::nullopt)));
}

TEST_F(HistoryTest, CorruptAndUnreadableFilesArePreservedAside) {
  // One entry without `language` spoils the whole list; non-zero totals are still used.
  write(folder(alice) / "history.json", R"({"entries":[{"id":"1","text":"a","duration_seconds":1,"injected":true,"timestamp":"x"}]})");
  write(folder(alice) / "stats.json", stats_file_text({5, 6, 7.0}));
  store->switch_history_account(alice_token);
  EXPECT_TRUE(store->get_dictation_history(std::nullopt).empty());
  EXPECT_EQ(store->get_cumulative_stats(), (CumulativeStats{5, 6, 7.0}));
  ASSERT_EQ(quarantined(folder(alice), "history.json").size(), 1u);
  EXPECT_NE(read(quarantined(folder(alice), "history.json")[0]).find("\"timestamp\":\"x\""), std::string::npos);

  // Files that cannot be read at all (a folder in the way, bytes that are not UTF-8) go aside
  // too, before the next dictation writes fresh ones.
  fs::create_directories(folder(bob) / "history.json" / "inner");
  // The byte 0xff cannot occur in UTF-8, so the file fails as text before its JSON matters. The
  // copy set aside must still hold that byte.
  write(folder(bob) / "stats.json", "{\"total_dictations\": 1, \xff}");
  store->switch_history_account(bob_token);
  add(bob, "first words");
  const auto bob_folder = folder(bob);
  EXPECT_EQ(quarantined(bob_folder, "history.json").size(), 1u);
  EXPECT_TRUE(fs::is_directory(quarantined(bob_folder, "history.json")[0] / "inner"));
  ASSERT_EQ(quarantined(bob_folder, "stats.json").size(), 1u);
  EXPECT_EQ(read(quarantined(bob_folder, "stats.json")[0]), "{\"total_dictations\": 1, \xff}");
  EXPECT_EQ(parse_history_file(read(bob_folder / "history.json"))->size(), 1u);
  // The unreadable totals are not guessed at: counting restarts with this one dictation of two
  // words and 2.0 seconds.
  EXPECT_EQ(store->get_cumulative_stats(), (CumulativeStats{1, 2, 2.0}));
}

TEST_F(HistoryTest, FilesThatCouldNotBeMovedAsideAreNeverSavedOver) {
  write(folder(alice) / "history.json", "{bad history");
  write(folder(alice) / "stats.json", "{bad stats");
  // With the names taken, moving the bad file aside fails. The store must then skip the save,
  // since writing would destroy the only copy.
  test::occupy_quarantine_names(folder(alice) / "history.json", clock);
  test::occupy_quarantine_names(folder(alice) / "stats.json", clock);
  store->switch_history_account(alice_token);
  add(alice, "words");
  EXPECT_EQ(read(folder(alice) / "history.json"), "{bad history");
  EXPECT_EQ(read(folder(alice) / "stats.json"), "{bad stats");

  // Once the names are free, the next save keeps the old files first.
  test::free_quarantine_names(folder(alice) / "history.json", clock);
  test::free_quarantine_names(folder(alice) / "stats.json", clock);
  add(alice, "more words");
  ASSERT_EQ(quarantined(folder(alice), "history.json").size(), 1u);
  EXPECT_EQ(read(quarantined(folder(alice), "history.json")[0]), "{bad history");
  ASSERT_EQ(quarantined(folder(alice), "stats.json").size(), 1u);
  EXPECT_EQ(read(quarantined(folder(alice), "stats.json")[0]), "{bad stats");
  // Both entries arrive: "words" stayed in memory while saving was held back, and the first save
  // that succeeds writes it along with the new one.
  EXPECT_EQ(parse_history_file(read(folder(alice) / "history.json"))->size(), 2u);
}

TEST_F(HistoryTest, EmptyStatsAreSeededFromHistoryAndWrittenBack) {
  write(folder(alice) / "history.json", history_file_text({entry("one two", "t", 1.5f), entry("three", "t", 0.25f)}));
  // Totals of zero beside a non-empty history count as missing and are rebuilt from the entries: 2
  // dictations, 2 + 1 words, 1.5 + 0.25 seconds.
  write(folder(alice) / "stats.json", stats_file_text({0, 0, 0.0}));
  store->switch_history_account(alice_token);
  EXPECT_EQ(store->get_cumulative_stats(), (CumulativeStats{2, 3, 1.75}));
  // No dictation was added, so the switch itself must have saved the rebuilt totals.
  EXPECT_EQ(read(folder(alice) / "stats.json"), stats_file_text({2, 3, 1.75}));
}

TEST_F(HistoryTest, LegacyFilesMoveToTheFirstAccountOnly) {
  write(data() / "history.json", history_file_text({entry("legacy")}));
  write(data() / "stats.json", stats_file_text({1, 1, 1.5}));
  // The first account to load takes the old files out of the data folder. They are moved, not
  // copied, so Bob finds nothing to inherit below.
  store->switch_history_account(alice_token);
  EXPECT_EQ(store->get_dictation_history(std::nullopt).size(), 1u);
  EXPECT_FALSE(fs::exists(data() / "history.json"));
  EXPECT_TRUE(fs::exists(folder(alice) / "stats.json"));
  store->switch_history_account(bob_token);
  EXPECT_TRUE(store->get_dictation_history(std::nullopt).empty());

  // An account with its own history leaves a legacy file where it is.
  write(data() / "history.json", history_file_text({entry("legacy 2")}));
  store->switch_history_account(alice_token);
  EXPECT_EQ(store->get_dictation_history(std::nullopt)[0].text, "legacy");
  EXPECT_TRUE(fs::exists(data() / "history.json"));
}

TEST_F(HistoryTest, DeleteAndClear) {
  write(folder(alice) / "history.json", history_file_text({entry("a"), entry("b"), entry("cc")}));
  store->switch_history_account(alice_token);
  // Deleting removes every entry with the id, not just the first match; only "cc", whose id is
  // "1_2", remains.
  ASSERT_TRUE(store->delete_history_entry("1_1"));  // "a" and "b" share the id
  auto left = store->get_dictation_history(std::nullopt);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "cc");
  const auto totals = store->get_cumulative_stats();
  ASSERT_TRUE(store->clear_dictation_history());
  EXPECT_TRUE(store->get_dictation_history(std::nullopt).empty());
  // Clearing empties the list but leaves the totals alone, and the file is rewritten with an empty
  // list instead of being removed.
  EXPECT_EQ(store->get_cumulative_stats(), totals);
  EXPECT_EQ(read(folder(alice) / "history.json"), "{\n  \"entries\": []\n}");
  // The reply is a bare array, unlike the file, which wraps its list in an object.
  EXPECT_EQ(history_reply_json(left).front(), '[');
}

TEST_F(HistoryTest, NonFiniteDurationIsRecordedAsZero) {
  store->switch_history_account(alice_token);
  // JSON has no NaN, so writing the value through would leave a file without a usable number. The
  // second store reads from disk, which proves the zero was saved and not just held in memory.
  add(alice, "odd clock", std::numeric_limits<float>::quiet_NaN());
  auto restarted = make_store();
  restarted->switch_history_account(alice_token);
  ASSERT_EQ(restarted->get_dictation_history(std::nullopt).size(), 1u);
  EXPECT_EQ(restarted->get_dictation_history(std::nullopt)[0].duration_seconds, 0.0f);
}

}  // namespace
}  // namespace fenlo::history
