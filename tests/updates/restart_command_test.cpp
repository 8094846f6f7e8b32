// `restart_app` through the core's dispatcher on the headless backend, with a fake installer and
// clock, and the update channels of the fake cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "app/quit_module.hpp"
#include "update_fixture.hpp"

namespace fenlo::updates {
namespace {

using desktop::json;
using namespace std::chrono_literals;

// Drives the `restart_app` command from the request to its outcome: a refusal, a cancelled quit,
// an install or a relaunch. The fixture builds a core with a visible `main` window and a user who
// has been away long enough, then plays the page that must answer the quit request while the
// command waits. Tests arrange the fakes first, call `restart`, and then read events, dialogs,
// installer calls, the marker file and the two flags that keep a second restart or quit out.
// Events and dialogs pile up within one core, so a test that needs fresh counts calls `make_core`
// again, and has to download the update again after it.
class RestartTest : public UpdateFixture {
 protected:
  void make_core() override {
    UpdateFixture::make_core();
    desktop::WindowConfig main;
    main.label = "main";
    main.visible = true;
    ASSERT_TRUE(fake->app->create_window(main).has_value());
    // One second past the 600 s that a quiet moment asks for, so quiet restarts pass by default
    // and a test has to lower it to see a refusal.
    fake->platform.idle = 601'000ms;  // away from the keyboard
    // Ids kept from an earlier core would make the page ignore a request of the new core that
    // carries the same number.
    answered_.clear();
    while_waiting = [this] { play_main_page(); };
  }
  // The page of `main` answers each quit request at once: saved, or not everything saved.
  void play_main_page() {
    // The event list is a record that is read from its start on each call, so requests already
    // answered turn up again.
    for (const auto& e : fake->app->events()) {
      if (e.event != "app-quit-requested") continue;
      const auto id = e.payload.get<std::uint64_t>();
      // `insert` reports false in `second` for an id already in the set, which keeps each request
      // to a single answer.
      if (!answered_.insert(id).second) continue;
      auto& handshake = fake->core.quit().handshake();
      // Two steps, in this order: the page first says it has seen the request, then reports
      // whether its notes are saved.
      EXPECT_TRUE(handshake.acknowledge_app_quit("main", id).has_value());
      EXPECT_TRUE(handshake.complete_app_quit("main", id, notes_saved).has_value());
    }
  }
  // A failed download turns into a null json, which differs from the expected answer, so the check
  // covers both failure and a wrong version.
  void download_update() {
    publish(kStable, "0.9.0", "new build");
    ASSERT_EQ(download(kStable).value_or(json()), to_json(AppUpdateDownload{"0.9.0", true}));
  }
  Result<json> restart(json payload = json::object()) { return call_from("main", "restart_app", std::move(payload)); }
  std::filesystem::path marker() const { return fake->data.path() / "quiet-relaunch"; }
  // No file gives nullopt and an empty file gives an empty string, so the two cases stay apart.
  std::optional<std::string> marker_word() const {
    std::ifstream in(marker(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Counts since the core was made, not since the last call: two restarts in one test add up.
  std::size_t emitted(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : fake->app->events()) n += e.event == name ? 1 : 0;
    return n;
  }
  std::atomic<bool>& quit_in_progress() { return fake->core.quit().flow().quit_in_progress(); }
  // Asks the gate as a starting dictation would; an error means a restart is pending. When the
  // gate is free, the hold it returns is dropped at the end of the expression, so asking does not
  // block a later restart.
  bool restart_reserved() { return !fake->core.dictation_module().restart().ensure_no_restart_pending().has_value(); }

  // Read at the moment the page answers, so a test may change it between two restarts.
  bool notes_saved = true;

 private:
  std::set<std::uint64_t> answered_;
};

TEST_F(RestartTest, PlainRestartRelaunchesWithoutAMarker) {
  auto got = restart();
  ASSERT_TRUE(got.has_value()) << got.error();
  // Success carries a JSON null as its answer.
  EXPECT_EQ(*got, nullptr);
  EXPECT_TRUE(fake->app->restart_requested());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(fake->installer.calls().empty());
  // The page was asked to save its notes first.
  EXPECT_EQ(emitted("app-quit-requested"), 1u);
  EXPECT_EQ(emitted("app-quit-cancelled"), 0u);
  // The process is going: the reservation and the quit's own flag stay, so neither a second
  // restart nor a quit starts.
  EXPECT_TRUE(restart_reserved());
  EXPECT_TRUE(quit_in_progress().load());
  // The quit flag refuses this one before a new handshake begins, which is why the request count
  // stays at 1.
  EXPECT_EQ(restart().error(), "Quit preparation is already running");
  EXPECT_EQ(emitted("app-quit-requested"), 1u);
}

TEST_F(RestartTest, ARunningQuitRefusesTheRestartBeforeThePageIsAsked) {
  // Set by hand to stand for a quit under way. The refused restart must leave it set, because
  // clearing a flag it did not take would let another quit start beside the running one.
  quit_in_progress() = true;
  EXPECT_EQ(restart().error(), "Quit preparation is already running");
  EXPECT_EQ(emitted("app-quit-requested"), 0u);
  EXPECT_TRUE(quit_in_progress().load());  // still the quit's
  EXPECT_FALSE(fake->app->restart_requested());
}

TEST_F(RestartTest, UnsavedNotesAskTheUserAndCancelKeepsTheAppRunning) {
  notes_saved = false;
  // One answer for each restart below: the first is cancelled, the second goes on.
  fake->app->queue_confirm_answers({false, true});
  auto got = restart();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Save notes before restarting");
  // Both must be cleared after the cancel, or the next restart would be refused as already
  // running.
  EXPECT_FALSE(quit_in_progress().load());
  EXPECT_FALSE(restart_reserved());
  EXPECT_FALSE(fake->app->restart_requested());
  EXPECT_EQ(emitted("app-quit-cancelled"), 1u);  // the handshake's own

  // "Restart anyway" goes on with the restart.
  ASSERT_TRUE(restart().has_value());
  EXPECT_TRUE(fake->app->restart_requested());
  std::vector<std::string> asked;
  for (const auto& d : fake->app->dialogs_shown()) asked.push_back(d.kind + ":" + d.title + ":" + d.ok_label);
  EXPECT_EQ(asked, (std::vector<std::string>{"warning:Fenlo:Restart anyway", "warning:Fenlo:Restart anyway"}));

  // A quiet restart never asks: it gives up.
  make_core();
  notes_saved = false;
  // Without a downloaded version the quiet restart would stop at the quiet moment check and never
  // reach the unsaved notes.
  download_update();
  EXPECT_EQ(restart({{"reason", "quiet"}}).error(), "Save notes before restarting");
  EXPECT_TRUE(fake->app->dialogs_shown().empty());
  EXPECT_TRUE(fake->installer.calls().empty());
}

TEST_F(RestartTest, UpdateWithNothingStoredStaysRunning) {
  for (int attempt = 0; attempt < 2; ++attempt) {  // the flags were cleared: the same answer again
    auto got = restart({{"reason", "update"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "No update to install");
  }
  // The missing update is noticed only after the page was asked, so each of the two attempts has
  // to call its quit off.
  EXPECT_EQ(emitted("app-quit-cancelled"), 2u);
  EXPECT_FALSE(restart_reserved());
  EXPECT_FALSE(fake->app->restart_requested());
}

TEST_F(RestartTest, UpdateInstallsThenRelaunches) {
  download_update();
  ASSERT_TRUE(restart({{"reason", "update"}}).has_value());
  ASSERT_EQ(fake->installer.calls().size(), 1u);
  EXPECT_EQ(fake->installer.calls()[0].package, "new build");
  EXPECT_TRUE(fake->app->restart_requested());
}

TEST_F(RestartTest, RefusedWhileWorkRuns) {
  download_update();
  // Held until the test ends, so both rounds below meet a running operation.
  auto permit = fake->core.recording().slot().operation_lock().try_acquire();
  for (json reason : {json("restart"), json("quiet")}) {
    auto got = restart({{"reason", reason}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), reason == "quiet" ? "Not a quiet moment"
                                             : "Wait for recording and saving to finish before restarting");
  }
  std::size_t dialogs = 0;
  for (const auto& c : fake->app->calls()) dialogs += c == "dialog.message:Fenlo" ? 1 : 0;
  EXPECT_EQ(dialogs, 1u);  // for the plain restart only
  EXPECT_FALSE(fake->app->restart_requested());
}

TEST_F(RestartTest, QuietNeedsAQuietMoment) {
  download_update();
  // 5 min is 300,000 ms, half of the 600,000 ms needed.
  fake->platform.idle = 5min;
  auto got = restart({{"reason", "quiet"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Not a quiet moment");
  // The refusal comes before the handshake, so there is no quit to call off.
  EXPECT_EQ(emitted("app-quit-cancelled"), 0u);
  EXPECT_TRUE(fake->installer.calls().empty());
}

TEST_F(RestartTest, QuietInstallFailureIsRememberedUntilAnotherVersion) {
  download_update();
  fake->installer.fail_with("disk full");
  auto got = restart({{"reason", "quiet"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "disk full");
  // A marker left behind would make the next start, if it came soon enough, act as if a quiet
  // restart had taken place.
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(restart_reserved());
  EXPECT_EQ(store().failed_quiet_update_version(), "0.9.0");
  // The installer is still set to fail, but it is not reached: the downloaded 0.9.0 equals the
  // version remembered as failed, so the moment no longer counts as quiet.
  EXPECT_EQ(restart({{"reason", "quiet"}}).error(), "Not a quiet moment");

  // Another version makes quiet restarts possible again.
  fake->installer.fail_with(std::nullopt);
  publish(kStable, "0.9.1", "newer build");
  ASSERT_EQ(download(kStable).value_or(json()), to_json(AppUpdateDownload{"0.9.1", true}));
  EXPECT_TRUE(restart({{"reason", "quiet"}}).has_value());
  EXPECT_TRUE(fake->app->restart_requested());
}

TEST_F(RestartTest, QuietRestartLeavesTheWindowStateWord) {
  struct Case {
    const char* word;
    std::function<void(RestartTest&)> arrange;
  };
  // The last case arranges nothing: a window that is shown, but neither focused, minimized nor in
  // the tray, gives "visible".
  const Case cases[] = {
      {"tray", [](RestartTest& t) { t.fake->windows.main_window_in_tray = true; }},
      {"minimized", [](RestartTest& t) { (void)t.fake->app->window("main")->minimize(); }},
      {"hidden", [](RestartTest& t) { (void)t.fake->app->window("main")->hide(); }},
      {"focused", [](RestartTest& t) { t.fake->windows.main_window_focused = true; }},
      {"visible", [](RestartTest&) {}},
  };
  for (const auto& c : cases) {
    // Each case needs its own core, since the window state and the restart request of the case
    // before would otherwise remain.
    make_core();
    download_update();
    c.arrange(*this);
    auto got = restart({{"reason", "quiet"}});
    ASSERT_TRUE(got.has_value()) << c.word << ": " << got.error();
    EXPECT_EQ(marker_word(), c.word);
  }
}

TEST_F(RestartTest, ReasonAsStringOrOneKeyObjectAndNothingElse) {
  // Nothing is downloaded here, so this error proves that the reason was understood and the
  // command got as far as the install step.
  for (json reason : {json("update"), json{{"update", nullptr}}}) {
    EXPECT_EQ(restart({{"reason", reason}}).error(), "No update to install") << reason.dump();
  }
  struct Case {
    json reason;
    std::string error;
  };
  const Case refused[] = {
      {"later", "unknown variant `later`, expected one of `restart`, `update`, `quiet`"},
      {json{{"later", nullptr}}, "unknown variant `later`, expected one of `restart`, `update`, `quiet`"},
      {json{{"quiet", nullptr}, {"update", nullptr}}, "invalid type: map, expected enum RestartReason"},
      {5, "invalid type: 5, expected enum RestartReason"},
  };
  for (const auto& c : refused) {
    auto got = restart({{"reason", c.reason}});
    ASSERT_FALSE(got.has_value()) << c.reason.dump();
    // Only a part of the message is compared, so text around it does not matter.
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
  // The four refused reasons fail before any handshake, so they add no cancel.
  EXPECT_EQ(emitted("app-quit-cancelled"), 2u);  // only the two that ran
  EXPECT_FALSE(fake->app->restart_requested());
}

TEST_F(RestartTest, StartUpPutsMainBackAsTheMarkerSays) {
  for (std::string word : {"tray", "minimized", "focused"}) {
    make_core();
    { std::ofstream(marker(), std::ios::binary) << word; }
    // Written just now on the core's clock.
    std::filesystem::last_write_time(
        marker(), std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                      fake->clock().wall_now() - 3s)));
    // The marker has to be in place, with its time set, before this call. It is 3 s old on the
    // core's clock, well under the 120 s limit.
    ASSERT_TRUE(fake->core.start().has_value());
    fake->app->run_pending();  // what the start posted to the main thread
    EXPECT_FALSE(std::filesystem::exists(marker()));
    auto main = fake->app->window("main");
    // "tray" and "minimized" count as quiet relaunches and "focused" does not. A minimized window
    // still reports itself visible; only the tray hides it.
    EXPECT_EQ(fake->windows.relaunched_quietly.load(), word != "focused") << word;
    EXPECT_EQ(fake->windows.main_window_in_tray.load(), word == "tray") << word;
    EXPECT_EQ(main->visible(), word != "tray") << word;
    EXPECT_EQ(main->minimized(), word == "minimized") << word;
  }
}

}  // namespace
}  // namespace fenlo::updates
