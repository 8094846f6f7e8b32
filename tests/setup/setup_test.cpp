/*
 * Runs the app's start-up sequence against steps that do no real work. A Recorder builds the step
 * callbacks, setup_app calls them, and the names they push into one shared list show what ran and
 * in which order. Tests change a Recorder field first, such as the hotkey or a failing result, and
 * then compare the list and the captured log lines. The last test drives the history retention
 * loop on its own io_context, so the test decides when the loop may run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/log_capture.hpp"
#include "app/setup.hpp"

namespace fenlo::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// Fills every step with a recorder, so the tests read the order the steps ran in.
struct Recorder {
  // Steps and diagnostic lines share this list, so a comparison also fixes where each diagnostic
  // line falls between the steps.
  std::vector<std::string> calls;
  std::optional<std::string> relaunch_word;
  std::string hotkey = "CommandOrControl+Alt+D";
  // An empty Result<void> means success; a test assigns fail(...) to one of these before the run
  // to make that step fail.
  Result<void> log_plugin = {};
  Result<void> shortcut = {};
  Result<void> tray = {};
  Result<void> deep_links = {};
  std::vector<std::string> registered;
  LogPluginSettings log_settings;

  // The callbacks capture this, so the Recorder must stay alive and in place for as long as the
  // returned steps may be called.
  SetupSteps steps() {
    SetupSteps s;
    s.version = "1.2.3";
    // Captures name by value, because the parameter is gone by the time the step runs.
    auto note = [this](std::string name) { return [this, name] { calls.push_back(name); }; };
    s.append_diagnostic_log = [this](std::string_view line) { calls.push_back("diag: " + std::string(line)); };
    s.register_log_plugin = [this](const LogPluginSettings& settings) {
      calls.push_back("log plugin");
      log_settings = settings;
      return log_plugin;
    };
    s.take_quiet_relaunch_marker = [this] {
      calls.push_back("quiet marker");
      return relaunch_word;
    };
    s.hide_main_window = note("hide main");
    s.minimize_main_window = note("minimize main");
    s.hide_main_window_to_tray = note("main to tray");
    s.fill_history_app_handle = note("history handle");
    s.create_meeting_overlay = note("meeting overlay");
    s.ensure_dictation_overlay = note("dictation overlay");
    s.start_meeting_detector = note("meeting detector");
    s.start_mic_monitor = note("mic monitor");
    s.register_sleep_notifications = note("sleep notifications");
    s.spawn_recording_prune = note("recording prune");
    // Leaves no entry of its own; the value read shows up in the "Hotkey loaded" diagnostic line.
    s.read_hotkey_setting = [this] { return hotkey; };
    s.start_ctrl_win_hook = note("ctrl+win hook");
    // A simple rule is enough here: text with a '+' is valid, so "ctrl_win" and "not an
    // accelerator" both fail it.
    s.is_valid_accelerator = [](std::string_view a) { return a.find('+') != std::string_view::npos; };
    s.register_global_shortcut = [this](std::string_view a) {
      calls.push_back("register " + std::string(a));
      return shortcut;
    };
    s.create_tray = [this] {
      calls.push_back("tray");
      return tray;
    };
    s.register_deep_link_schemes = [this] {
      calls.push_back("deep-link schemes");
      return deep_links;
    };
    // Returns null, so these runs also show that setup carries on to the later steps without a
    // webview or a window.
    s.main_webview = [this] {
      calls.push_back("main webview");
      return nullptr;
    };
    s.main_screen_window = [this] {
      calls.push_back("main window fit");
      return nullptr;
    };
    s.subscribe_deep_links = note("deep-link listener");
    return s;
  }
};

TEST(Setup, RunsEveryStepInOrder) {
  Recorder r;
  testing::LogCapture log("fenlo_lib");
  ASSERT_TRUE(setup_app(r.steps()));
  // ElementsAre demands the exact list, so an added, missing or moved step fails here and the list
  // must be updated with it.
  EXPECT_THAT(r.calls,
              ElementsAre("diag: Setup starting...", "log plugin", "diag: Log plugin initialized", "quiet marker",
                          "history handle", "meeting overlay", "dictation overlay", "meeting detector",
                          "mic monitor", "sleep notifications", "recording prune",
                          "diag: Hotkey loaded: CommandOrControl+Alt+D", "register CommandOrControl+Alt+D",
                          "diag: Shortcuts registered", "tray", "deep-link schemes", "main webview",
                          "main window fit", "deep-link listener", "diag: Setup complete"));
  EXPECT_THAT(log.lines(), ElementsAre("info Fenlo 1.2.3 starting",
                                       "info Registered global shortcut: CommandOrControl+Alt+D"));
  EXPECT_EQ(r.log_settings.level, spdlog::level::info);
  EXPECT_EQ(r.log_settings.network_targets.size(), 6u);
  EXPECT_EQ(r.log_settings.max_file_size, 5'000'000u);
  EXPECT_EQ(r.log_settings.kept_files, 5u);
}

// The first half stops after two entries, because the log plugin's error is returned at once. The
// second half fails three later steps together and still expects success, with one log line for
// each failure.
TEST(Setup, OnlyALogPluginFailureStopsIt) {
  Recorder r;
  r.log_plugin = fail("plugin refused");
  EXPECT_EQ(setup_app(r.steps()).error(), "plugin refused");
  EXPECT_THAT(r.calls, ElementsAre("diag: Setup starting...", "log plugin"));

  Recorder rest;
  rest.shortcut = fail("already taken");
  rest.tray = fail("no tray host");
  rest.deep_links = fail("no desktop file");
  testing::LogCapture log("fenlo_lib");
  ASSERT_TRUE(setup_app(rest.steps()));
  // IsSupersetOf ignores order and extra entries; what matters is that the steps after each
  // failure still ran.
  EXPECT_THAT(rest.calls, IsSupersetOf({"diag: Shortcuts registered", "deep-link schemes", "main webview",
                                        "diag: Setup complete"}));
  EXPECT_THAT(log.lines(), IsSupersetOf({"error Failed to register global shortcut: already taken",
                                         "error Failed to initialize tray: no tray host",
                                         "warning Failed to register zidodad-ozarozi:// links: no desktop file"}));
}

TEST(Setup, HotkeyCtrlWinStartsTheHookAndBadAcceleratorsFallBack) {
  Recorder ctrl_win;
  ctrl_win.hotkey = "ctrl_win";
  ASSERT_TRUE(setup_app(ctrl_win.steps()));
  EXPECT_THAT(ctrl_win.calls, IsSupersetOf({"diag: Hotkey loaded: ctrl_win", "ctrl+win hook",
                                            "diag: Shortcuts registered"}));
  // Counts entries that begin with "register", which are the shortcut registrations. "diag:
  // Shortcuts registered" begins with "diag" and is not counted.
  EXPECT_EQ(std::count_if(ctrl_win.calls.begin(), ctrl_win.calls.end(),
                          [](const std::string& c) { return c.starts_with("register"); }),
            0);

  // Without a '+' the setting is refused and the built-in shortcut is registered instead, while
  // the diagnostic line still shows the text as stored.
  Recorder bad;
  bad.hotkey = "not an accelerator";
  ASSERT_TRUE(setup_app(bad.steps()));
  EXPECT_THAT(bad.calls, IsSupersetOf({"diag: Hotkey loaded: not an accelerator",
                                       "register CommandOrControl+Shift+Space"}));
  EXPECT_EQ(bad.hotkey, "not an accelerator");
}

TEST(Setup, QuietRelaunchWordsByTable) {
  struct Case {
    std::optional<std::string> word;
    std::optional<std::string> action;
  };
  // Words match by exact case, so "Hidden" moves no window. Like "focused" it is still logged,
  // since the log line depends on a word being present and not on its being known.
  const std::vector<Case> cases = {{"hidden", "hide main"},   {"minimized", "minimize main"},
                                   {"tray", "main to tray"},  {"focused", std::nullopt},
                                   {"Hidden", std::nullopt},  {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    Recorder r;
    r.relaunch_word = c.word;
    testing::LogCapture log("fenlo_lib");
    ASSERT_TRUE(setup_app(r.steps()));
    auto marker = std::find(r.calls.begin(), r.calls.end(), "quiet marker");
    ASSERT_NE(marker, r.calls.end());
    // The window action must come straight after the marker is read. When there is none, the next
    // entry is the following step, "history handle".
    EXPECT_EQ(*(marker + 1), c.action.value_or("history handle")) << c.word.value_or("none");
    auto lines = log.lines();
    bool logged = std::find(lines.begin(), lines.end(),
                            "info [updates] relaunched quietly (" + c.word.value_or("") + ")") != lines.end();
    EXPECT_EQ(logged, c.word.has_value());
  }
}

// A default SetupSteps has no callbacks set, so this passes only if setup_app checks each step
// before calling it.
TEST(Setup, MissingStepsAreSkipped) {
  SetupSteps empty;
  EXPECT_TRUE(setup_app(empty));
}

TEST(HistoryRetention, PrunesAtOnceThenWaitsForThePeriod) {
  boost::asio::io_context io;
  std::vector<std::optional<std::uint32_t>> pruned;
  // Stays empty, so the first pass hands std::nullopt to prune_history; the callback is called
  // even when no number of days is set.
  std::optional<std::uint32_t> days;
  Recorder r;
  auto steps = r.steps();
  // The loop is spawned on this context, which nobody runs until poll() below.
  steps.runtime = io.get_executor();
  steps.read_history_retention_days = [&] { return days; };
  steps.prune_history = [&](std::optional<std::uint32_t> d) { pruned.push_back(d); };
  ASSERT_TRUE(setup_app(steps));
  EXPECT_TRUE(pruned.empty());  // spawned, not run inside setup
  // poll() runs what is ready and returns without waiting for timers, so the six-hour wait costs
  // the test no time.
  io.poll();
  EXPECT_EQ(pruned, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));
  io.poll();
  EXPECT_EQ(pruned.size(), 1u);  // the next pass is six hours away

  // With a short period the loop keeps going and reads the setting each pass.
  boost::asio::io_context fast;
  std::vector<std::optional<std::uint32_t>> passes;
  // Rises by one on each read, so passes of 1, 2, 3 prove one fresh read before each prune.
  std::uint32_t value = 0;
  boost::asio::co_spawn(
      fast,
      run_history_retention_loop([&]() -> std::optional<std::uint32_t> { return ++value; },
                                 [&](std::optional<std::uint32_t> d) {
                                   passes.push_back(d);
                                   // The loop has no end of its own; stopping the context in the
                                   // third pass is what lets run() return.
                                   if (passes.size() == 3) fast.stop();
                                 },
                                 std::chrono::milliseconds(1)),
      boost::asio::detached);
  fast.run();
  EXPECT_EQ(passes, (std::vector<std::optional<std::uint32_t>>{1u, 2u, 3u}));
}

}  // namespace
}  // namespace fenlo::setup
