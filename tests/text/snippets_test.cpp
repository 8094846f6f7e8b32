// Snippet expansion rules and the synchronised list's states.
#include <gtest/gtest.h>

#include "settings/settings_fakes.hpp"
#include "text/snippets.hpp"

namespace fenlo::text {
namespace {

using settings::testing::read_file;
using settings::testing::StoreFixture;
using settings::testing::write_file;

// One row of the expansion table. In `expected`, nullopt means that no snippet applied, while an
// empty string is a real result: with an empty expansion for "um", the text "Um." gives "", but
// "hello there" without a matching trigger gives nullopt.
struct ExpandCase {
  std::string name;
  std::vector<Snippet> snippets;
  std::string text;
  std::optional<std::string> expected;
};

// Braced initialisers are evaluated left to right, so the id is built from `trigger` before
// `trigger` is moved from; swapping the two would give every id the bare "id-". Two snippets with
// one trigger share an id, as in the "btw" rows.
Snippet snip(std::string trigger, std::string expansion) {
  return Snippet{"id-" + trigger, std::move(trigger), std::move(expansion)};
}

TEST(Snippets, ExpandsByTable) {
  const Snippet addr = snip("my address", "1 Main St");
  // Several rows fix how competing matches are ranked: earliest start, then longer trigger, then
  // list order. In "new york city", "new york" starts at 0 and "york city" at 4, so the first wins
  // although it is listed second, and " city" is left over. The `snippets` order within a row
  // therefore matters.
  const std::vector<ExpandCase> cases = {
      {"whole text, spaces and period dropped", {addr}, "  My address.  ", "1 Main St"},
      {"whole text, closing run dropped", {snip("hello", "Hi")}, "Hello!!!", "Hi"},
      {"ellipsis and mixed run", {snip("hello", "Hi")}, "hello?\u2026,", "Hi"},
      {"inside a sentence", {addr}, "Send my address please", "Send 1 Main St please"},
      {"case-insensitive, punctuation kept", {addr}, "My ADDRESS, thanks", "1 Main St, thanks"},
      {"punctuation after a match in a longer text", {snip("hello", "Hi")}, "Hello!!! there",
       "Hi!!! there"},
      {"not inside a longer word", {snip("address", "X")}, "addresses myaddress", std::nullopt},
      {"a digit joins a word", {snip("abc", "X")}, "abc1", std::nullopt},
      {"apostrophe ends a word", {snip("don", "do not")}, "don't", "do not't"},
      {"underscore ends a word", {snip("id", "X")}, "user_id_field", "user_X_field"},
      {"hyphen ends a word", {snip("e", "E")}, "e-mail", "E-mail"},
      {"non-ASCII letters join words", {snip("caf", "X")}, "café caf", "café X"},
      {"Nl number joins a word", {snip("x", "Y")}, "x\u2163 x", "x\u2163 Y"},
      {"longer trigger at the same start wins",
       {snip("new york", "NY"), snip("new york city", "NYC")}, "I love new york city",
       "I love NYC"},
      {"earlier start wins over an overlap",
       {snip("york city", "YC"), snip("new york", "NY")}, "new york city", "NY city"},
      {"same trigger twice: earlier snippet wins", {snip("btw", "by the way"), snip("BTW", "B")},
       "so btw", "so by the way"},
      {"same trigger twice as whole text", {snip("btw", "one"), snip("btw", "two")}, "btw", "one"},
      {"one trigger twice in a text", {snip("btw", "by the way")}, "btw btw",
       "by the way by the way"},
      {"trigger with spaces around it", {snip("  brb ", "be right back")}, "ok brb", "ok be right back"},
      {"empty and blank triggers never match", {snip("", "X"), snip("   ", "Y")}, "a  b", std::nullopt},
      {"empty text", {addr}, "", std::nullopt},
      {"white space only", {addr}, " \t\u3000 ", std::nullopt},
      {"empty expansion removes the trigger", {snip("um", "")}, "well um ok", "well  ok"},
      {"empty expansion as whole text is a result", {snip("um", "")}, "Um.", ""},
      {"expansion keeps its own case", {snip("sig", "Best, ANNA")}, "SIG", "Best, ANNA"},
      {"nothing applies", {addr}, "hello there", std::nullopt},
      {"full lower-casing: one character to two", {snip("i\u0307stanbul", "IST")},
       "go \u0130stanbul now", "go IST now"},
      // Whole-text lower-casing turns a final capital sigma into a final sigma; each character
      // alone does not, so the trigger matches the whole text but not inside a longer one.
      {"final sigma: whole text", {snip("\u03bf\u03b4\u03bf\u03c2", "X")}, "\u039f\u0394\u039f\u03a3", "X"},
      {"final sigma: inside a text", {snip("\u03bf\u03b4\u03bf\u03c2", "X")},
       "\u039f\u0394\u039f\u03a3 \u03b1", std::nullopt},
  };
  for (const auto& c : cases) {
    // A non-fatal check, so one failing row does not hide the others; the row's name tells which
    // it was.
    EXPECT_EQ(apply_snippets(c.snippets, c.text), c.expected) << c.name;
  }
}

// Signed out until a test sets `account`. Tests change the field between calls and expect the next
// call to follow it.
struct FakeAccount : HistoryAccount {
  std::optional<std::string> current_history_account() override { return account; }
  std::optional<std::string> account;
};

// `account` must stay declared before `snippets`, which is constructed from it; `store` comes from
// the base and so exists before both.
struct SyncFixture : StoreFixture {
  FakeAccount account;
  Snippets snippets{store, account};
};

TEST(Snippets, LocalListAppliesWhateverAccountAndIsPendingUpload) {
  SyncFixture f;
  f.store.lock()->snippets = {snip("brb", "be right back")};
  // The clear ends each round, so the second round's expansion also proves that the first clear
  // left the list alone.
  for (auto key : {std::optional<std::string>{}, std::optional<std::string>{"a"}}) {
    f.account.account = key;
    EXPECT_EQ(f.snippets.expand_snippet("brb"), "be right back");
    f.snippets.clear_snippet_cache(key);
  }
  EXPECT_EQ(f.snippets.pending_snippet_upload(), (std::vector<Snippet>{snip("brb", "be right back")}));
  EXPECT_FALSE(std::filesystem::exists(f.path)) << "a local list is never cleared or saved";
}

TEST(Snippets, SyncedListBelongsToItsAccount) {
  SyncFixture f;
  f.store.lock()->snippets = {snip("local", "L")};

  // Nobody is signed in yet. The refusal must leave the store untouched, or the local list would
  // be lost before it was ever uploaded.
  EXPECT_EQ(f.snippets.set_synced_snippets({snip("brb", "B")}).error(), "Not signed in");
  EXPECT_EQ(f.store.snapshot().snippets, (std::vector<Snippet>{snip("local", "L")}));
  EXPECT_FALSE(f.store.snapshot().snippets_uploaded);

  f.account.account = "acct-a";
  ASSERT_TRUE(f.snippets.set_synced_snippets({snip("brb", "B")}).has_value());
  EXPECT_TRUE(f.snippets.pending_snippet_upload().empty());
  EXPECT_EQ(f.snippets.expand_snippet("brb"), "B");
  // Reads the file back, since a snapshot would only prove the change in memory.
  const auto saved = settings::settings_from_json_text(read_file(f.path));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->snippets_account, "acct-a");

  f.account.account = "acct-b";
  // The list is withheld here, not deleted: the store still holds its one entry when the size is
  // checked below.
  EXPECT_EQ(f.snippets.expand_snippet("brb"), std::nullopt);
  f.account.account.reset();
  EXPECT_EQ(f.snippets.expand_snippet("brb"), std::nullopt);

  // The same account keeps the list; another one (or none) clears it but stays synchronised.
  f.snippets.clear_snippet_cache("acct-a");
  // Nobody is signed in at this point, so the list survives because the key passed in matches the
  // stored account, not because of the current one.
  EXPECT_EQ(f.store.snapshot().snippets.size(), 1U);
  f.snippets.clear_snippet_cache(std::nullopt);
  const settings::Settings cleared = f.store.snapshot();
  EXPECT_TRUE(cleared.snippets.empty());
  EXPECT_FALSE(cleared.snippets_account.has_value());
  EXPECT_TRUE(cleared.snippets_uploaded);
  EXPECT_TRUE(f.snippets.pending_snippet_upload().empty());
  EXPECT_EQ(settings::settings_from_json_text(read_file(f.path))->snippets_account, std::nullopt);
}

TEST(Snippets, FailedSaveKeepsTheChangeInMemory) {
  settings::testing::TempFolder folder;
  // A plain file stands where the settings path needs a folder, so each save fails.
  write_file(folder.path() / "file", "");
  persist::FileWriter writer;
  FakeClock clock;
  settings::SettingsStore store(folder.path() / "file" / "settings.json", writer, clock,
                                [] { return std::vector<std::string>{}; });
  FakeAccount account;
  account.account = "a";
  Snippets snippets(store, account);
  auto synced = snippets.set_synced_snippets({snip("x", "y")});
  ASSERT_FALSE(synced.has_value());
  EXPECT_TRUE(synced.error().starts_with("Failed to write settings: ")) << synced.error();
  // The error reports only the save: the list already counts as synchronised in memory, so nothing
  // is offered for upload again.
  EXPECT_TRUE(store.snapshot().snippets_uploaded);
  EXPECT_TRUE(snippets.pending_snippet_upload().empty());

  // "b" is not the account the list was stored for, so the list is dropped from memory even though
  // the file still cannot be written.
  snippets.clear_snippet_cache("b");
  EXPECT_TRUE(store.snapshot().snippets.empty());
}

}  // namespace
}  // namespace fenlo::text
