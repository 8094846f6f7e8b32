// Applying a recording's folder choice, against the fake cloud over real sockets on 127.0.0.1.
#include "meeting/upload/folder_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_folders.hpp"
#include "fakes/fake_realtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::meeting {
namespace {

using fakes::FakeRealtime;

// Each test saves a folder choice in a real store, sets what the fake folder list and the fake
// notebooks answer, runs `sync()`, and then checks both the stored choice and the requests that
// reached the cloud.
struct FolderSync : ::testing::Test {
  void SetUp() override {
    realtime = FakeRealtime::install(cloud);
    folders = fakes::FakeFolders::install(cloud);
    // The client's base URL is taken from the cloud after it has started, so it names the server
    // that is really listening.
    ASSERT_TRUE(cloud.start());
    auto built = api::build_api_client(connection, fakes::make_account_token(fakes::FakeAccount{}), "v1");
    ASSERT_TRUE(built);
    api = std::make_shared<api::ApiClient>(std::move(*built));
    api->base_url = cloud.http_url();
    std::filesystem::create_directories(data.path() / "recordings" / session);
  }

  // By default the choice is saved as pending. Passing `synced` as true stands for a choice that
  // was already applied.
  void choose(store::RecordingFolder folder, bool synced = false) {
    ASSERT_TRUE(store.save_recording_folder(session, store::FolderSelection{std::move(folder), synced}));
  }
  // Both the load and the selection inside it are dereferenced unchecked, so a choice must have
  // been saved first.
  store::FolderSelection stored() { return **store.load_recording_folder(session); }
  // The notebook id holds a space and a slash on purpose: it reaches the right path only when
  // encoded, as nb%201%2Fx.
  Result<void> sync() { return upload::sync_recording_folder(store, lock, session, *api, "nb 1/x"); }
  std::size_t requests() { return cloud.requests().size(); }

  test::TempDir data;
  FakeClock clock;
  persist::FileWriter writer;
  store::RecordingStore store{data.path(), writer, clock};
  // One lock serves every `sync()` of a test, which is what makes two syncs running at once take
  // turns.
  upload::FolderLock lock;
  std::string session = "2026-01-15_10-00-00_abcd";
  fakes::FakeCloud cloud;
  std::shared_ptr<FakeRealtime> realtime;
  std::shared_ptr<fakes::FakeFolders> folders;
  api::ApiConnection connection;
  std::shared_ptr<api::ApiClient> api;
};

// The request count is read once at the end, so it covers both the session without a choice and
// the one whose choice is already synced.
TEST_F(FolderSync, NothingToDoMakesNoRequest) {
  EXPECT_TRUE(sync()) << "no folder.json";
  choose({"42", "Sales", "team/"}, true);
  EXPECT_TRUE(sync());
  EXPECT_EQ(requests(), 0u);
}

TEST_F(FolderSync, RefreshesTheChoiceAndMovesTheNotebook) {
  realtime->set_notebook("nb 1/x", {});
  choose({"42", "old name", "old/"});
  // The reply lists ids as numbers while the stored choice keeps "42" as text. Folder 7 comes
  // first, so taking the first entry instead of matching the id would fail.
  folders->set_tree({{"folders", {{{"id", 7}, {"name", "x"}, {"folder_prefix", "x/"}},
                                  {{"id", 42}, {"name", "Sales"}, {"folder_prefix", "team//"}}}}});
  ASSERT_TRUE(sync());
  EXPECT_EQ(stored(), (store::FolderSelection{{"42", "Sales", "team//"}, true}));
  // The stored prefix stays as the server sent it, but the move target drops the trailing slashes
  // and adds the id: "team//" and "42" become "team/42".
  EXPECT_EQ(realtime->notebook("nb 1/x").folder_prefix, "team/42");
  auto tree = cloud.requests_to("/api/asset-tree");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].query, "folderId=42&foldersOnly=1");
  EXPECT_TRUE(tree[0].header("authorization"));
  ASSERT_EQ(cloud.requests_to("/api/notebooks/nb%201%2Fx").size(), 1u) << "the notebook id is percent-encoded";
}

TEST_F(FolderSync, AGoneFolderIsGivenUpWithoutAMove) {
  test::LogCapture logs(upload::kFolderTarget);
  // A folder listed with an empty prefix counts as gone, just like one missing from the list. Its
  // new name "n" is not taken over: the old name and prefix stay, and the choice is marked synced
  // so that it is not tried again.
  for (auto gone : {nlohmann::json{{"folders", {{{"id", 42}, {"name", "n"}, {"folder_prefix", ""}}}}},
                    nlohmann::json{{"folders", nlohmann::json::array()}}}) {
    // The previous round left the choice synced, so it has to be made pending again or the next
    // sync would do nothing.
    choose({"42", "Sales", "team/"});
    folders->set_tree(gone);
    ASSERT_TRUE(sync());
    EXPECT_EQ(stored(), (store::FolderSelection{{"42", "Sales", "team/"}, true}));
  }
  choose({"42", "Sales", "team/"});
  folders->set_status(404);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(stored().synced);
  EXPECT_TRUE(cloud.requests_to("/api/notebooks/nb%201%2Fx").empty());
  EXPECT_TRUE(logs.contains("[folder] selected folder is gone or inaccessible; keeping the default folder"));
}

TEST_F(FolderSync, FailuresLeaveTheChoicePending) {
  choose({"42", "Sales", "team/"});
  // Here the id is text instead of a number, which makes the whole reply unreadable even though
  // the digits match. The stored choice keeps its old prefix "team/" and stays pending.
  folders->set_tree({{"folders", {{{"id", "42"}, {"name", "Sales"}, {"folder_prefix", "t/"}}}}});
  auto unreadable = sync();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("read recording folder response: ")) << unreadable.error();
  EXPECT_EQ(stored(), (store::FolderSelection{{"42", "Sales", "team/"}, false}));

  folders->set_status(500);
  EXPECT_EQ(sync().error(), "refresh recording folder: 500 Internal Server Error");

  folders->set_status(200);
  folders->set_tree({{"folders", {{{"id", 42}, {"name", "New"}, {"folder_prefix", "new/"}}}}});
  // The refresh now succeeds and the move alone fails. The new name and prefix are saved before
  // the move, so they survive its failure while `synced` stays false.
  realtime->script(FakeRealtime::Call::move, {.status = 500, .body = "later"});
  auto moved = sync();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "move recording notebook 500 Internal Server Error \u2014 later");
  EXPECT_EQ(stored(), (store::FolderSelection{{"42", "New", "new/"}, false})) << "the refresh is kept";

  test::LogCapture logs(upload::kFolderTarget);
  // Unlike the 500 above, a 404 for the move is final: sync succeeds, the choice is marked synced
  // and the recording keeps its folder.
  realtime->script(FakeRealtime::Call::move, {.status = 404});
  ASSERT_TRUE(sync());
  EXPECT_TRUE(stored().synced);
  EXPECT_TRUE(logs.contains("[folder] recording cannot be moved to the selected folder (404); keeping its folder"));
}

TEST_F(FolderSync, ASecondSyncWaitsAndThenHasNothingToDo) {
  realtime->set_notebook("nb 1/x", {});
  choose({"42", "Sales", "team/"});
  folders->set_tree({{"folders", {{{"id", 42}, {"name", "Sales"}, {"folder_prefix", "team/"}}}}});
  // The delay keeps the sync that holds the lock busy long enough for the other to arrive and
  // wait.
  cloud.inject("GET", "/api/asset-tree", fakes::Fault::slow(std::chrono::milliseconds(300)), 1);
  // The async policy starts both at once on their own threads; deferred calls would run one after
  // the other in `get()` and prove nothing about the lock. Whichever goes second must read the
  // choice after it gets the lock, or there would be two list requests and two moves.
  auto first = std::async(std::launch::async, [&] { return sync(); });
  auto second = std::async(std::launch::async, [&] { return sync(); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(cloud.requests_to("/api/asset-tree").size(), 1u);
  EXPECT_EQ(cloud.requests_to("/api/notebooks/nb%201%2Fx").size(), 1u);
}

}  // namespace
}  // namespace fenlo::meeting
